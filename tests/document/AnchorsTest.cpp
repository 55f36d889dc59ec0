// Ranges and lines registered with a document follow its edits, undo,
// redo, many-site edits, whole-text replacements and reloads, each by its
// rule; tables kept per line hear every change of lines, tables kept by
// byte offset every single edit; a dropped set is no longer moved.

#include <functional>
#include <optional>
#include <string>

#include "DocumentTestSupport.h"

namespace tavrin::document {
namespace {

using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

Ranges rangesOf(const AnchorSet& set) {
    Ranges out;
    for (const Anchor& a : set.anchors()) out.emplace_back(a.lower, a.upper);
    return out;
}

class AnchorsTest : public testing::DocumentTest {
protected:
    static constexpr std::string_view kText = "0123456789abcdefghij\nklmnopqrstuvwxyz\n";
};

TEST_F(AnchorsTest, RangesFollowEditsUndoAndRedoByTheirRule) {
    struct Case {
        const char* name;
        RangeRule rule;
        Ranges ranges;
        uint64_t offset, removed;
        std::string inserted;
        Ranges afterEdit, afterUndo, afterRedo;
    };
    const auto match = RangeRule::dropTouched;
    const auto stops = RangeRule::dropSetWhenTouched;
    const auto scope = RangeRule::stretchEnd;
    const auto follow = RangeRule::follow;
    const Ranges one{{10, 15}};
    const Case cases[] = {
        // A match goes when the edit touches it inside; an insertion at its
        // start moves it, at its end leaves it.
        {"match: insert before", match, one, 2, 0, "XY", {{12, 17}}, one, {{12, 17}}},
        {"match: insert at start", match, one, 10, 0, "XY", {{12, 17}}, one, {{12, 17}}},
        {"match: insert at end", match, one, 15, 0, "XY", one, one, one},
        {"match: insert inside", match, one, 12, 0, "XY", {}, {}, {}},
        {"match: delete across start", match, one, 8, 4, "", {}, {}, {}},
        {"match: delete before", match, one, 2, 3, "", {{7, 12}}, one, {{7, 12}}},
        {"match: same length before", match, one, 0, 2, "AB", one, one, one},
        {"match: edit after", match, one, 20, 2, "", one, one, one},
        // Snippet stops go together when any is touched (also at a
        // non-empty stop's end); an empty stop moves with an insertion at it.
        {"stops: insert before",
         stops,
         {{10, 15}, {20, 20}},
         2,
         0,
         "XY",
         {{12, 17}, {22, 22}},
         {{10, 15}, {20, 20}},
         {{12, 17}, {22, 22}}},
        {"stops: insert at an end", stops, {{10, 15}, {20, 20}}, 15, 0, "XY", {}, {}, {}},
        {"stops: insert inside", stops, {{10, 15}, {20, 20}}, 11, 0, "XY", {}, {}, {}},
        {"stops: insert at an empty stop",
         stops,
         {{10, 15}, {20, 20}},
         20,
         0,
         "XY",
         {{10, 15}, {22, 22}},
         {{10, 15}, {20, 20}},
         {{10, 15}, {22, 22}}},
        {"stops: delete after",
         stops,
         {{10, 15}, {20, 20}},
         30,
         2,
         "",
         {{10, 15}, {20, 20}},
         {{10, 15}, {20, 20}},
         {{10, 15}, {20, 20}}},
        // A scope stretches or shrinks its end for an edit inside or across
        // it, never below its start.
        {"scope: insert before", scope, one, 2, 0, "XY", {{12, 17}}, one, {{12, 17}}},
        {"scope: insert inside", scope, one, 12, 0, "XY", {{10, 17}}, one, {{10, 17}}},
        {"scope: insert at end", scope, one, 15, 0, "XY", one, one, one},
        {"scope: delete across end", scope, one, 13, 4, "", {{10, 11}}, {{10, 11}}, {{10, 11}}},
        {"scope: delete across it", scope, one, 8, 10, "", {{10, 10}}, {{10, 10}}, {{10, 10}}},
        // Carets and selections of a view not editing: each end stays at or
        // before the edit, moves after it, and stays where the text joins
        // inside a deletion.
        {"follow: insert before",
         follow,
         {{10, 15}, {20, 20}},
         2,
         0,
         "XY",
         {{12, 17}, {22, 22}},
         {{10, 15}, {20, 20}},
         {{12, 17}, {22, 22}}},
        {"follow: insert at a caret or an end",
         follow,
         {{10, 15}, {20, 20}},
         15,
         0,
         "XY",
         {{10, 15}, {22, 22}},
         {{10, 15}, {20, 20}},
         {{10, 15}, {22, 22}}},
        {"follow: insert at the caret",
         follow,
         {{20, 20}},
         20,
         0,
         "XY",
         {{20, 20}},
         {{20, 20}},
         {{20, 20}}},
        {"follow: delete across a start",
         follow,
         {{10, 15}, {20, 20}},
         8,
         4,
         "",
         {{8, 11}, {16, 16}},
         {{8, 15}, {20, 20}},
         {{8, 11}, {16, 16}}},
    };
    for (const Case& c : cases) {
        auto doc = openText(kText);
        ASSERT_TRUE(doc);
        auto set = doc->anchors().trackRanges(c.ranges, {.range = c.rule});
        int changes = 0;
        const auto changesToken = set->onChanged.add([&] { ++changes; });
        const auto outcome =
            doc->applyEdit({c.offset, c.offset + c.removed}, c.inserted, Selection{});
        ASSERT_TRUE(outcome.applied) << c.name;
        EXPECT_EQ(rangesOf(*set), c.afterEdit) << c.name;
        EXPECT_EQ(changes > 0, c.afterEdit != c.ranges) << c.name;
        ASSERT_TRUE(doc->history().undoBatch()) << c.name;
        EXPECT_EQ(rangesOf(*set), c.afterUndo) << c.name;
        ASSERT_TRUE(doc->history().redoBatch()) << c.name;
        EXPECT_EQ(rangesOf(*set), c.afterRedo) << c.name;
        doc->tearDown();
    }
}

TEST_F(AnchorsTest, AMovedMatchKeepsItsLineAndLineStart) {
    // A match at 24 on line 1 (which starts at 21).
    auto doc = openText(kText);
    ASSERT_TRUE(doc);
    auto set = doc->anchors().track({{24, 26, 1, 21, 0}}, {.range = RangeRule::dropTouched});
    struct Step {
        uint64_t offset, removed;
        std::string inserted;
        Anchor expected;
    };
    const Step steps[] = {
        {0, 0, "\n\n", {26, 28, 3, 23, 0}},  // two lines before it
        {24, 0, "X", {27, 29, 3, 23, 0}},    // earlier on its own line: the line start stays
        {22, 2, "", {25, 27, 2, 23, 0}},     // its line joined to the one before
    };
    for (const Step& s : steps) {
        ASSERT_TRUE(doc->applyEdit({s.offset, s.offset + s.removed}, s.inserted, {}).applied);
        ASSERT_EQ(set->anchors().size(), 1u);
        EXPECT_EQ(set->anchors()[0], s.expected) << s.offset;
    }
}

TEST_F(AnchorsTest, ManySiteEditsMoveOrDropSets) {
    auto doc = openText(kText);
    ASSERT_TRUE(doc);
    auto moving =
        doc->anchors().trackRanges(Ranges{{10, 15}, {30, 32}}, {.range = RangeRule::stretchEnd});
    auto dropping = doc->anchors().trackRanges(
        Ranges{{10, 15}}, {.range = RangeRule::dropTouched, .manySites = ManySiteRule::drop});
    // Two bytes in front, one inside the first range, three removed in
    // front of the second.
    const std::vector<storage::PieceTable::BulkEditSite> sites{
        {{0, 0}, bytes("AB")}, {{12, 12}, bytes("C")}, {{20, 23}, {}}};
    ASSERT_TRUE(doc->applyLineEdits(sites, "Sites", {}).applied);
    EXPECT_EQ(rangesOf(*moving), (Ranges{{12, 18}, {30, 32}}));
    EXPECT_TRUE(dropping->empty());
    // Undone and redone: site by site for a short batch.
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(rangesOf(*moving), (Ranges{{10, 15}, {30, 32}}));
    ASSERT_TRUE(doc->history().redoBatch());
    EXPECT_EQ(rangesOf(*moving), (Ranges{{12, 18}, {30, 32}}));

    // The compact road, and its undo.
    storage::CompactSites compact;
    compact.add(0, 2, bytes(""));
    compact.add(14, 0, bytes("DE"));
    ASSERT_TRUE(doc->applyCompactEdits(std::move(compact), "Compact", {}).applied);
    EXPECT_EQ(rangesOf(*moving), (Ranges{{10, 18}, {30, 32}}));
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(rangesOf(*moving), (Ranges{{12, 18}, {30, 32}}));
}

TEST_F(AnchorsTest, ManySitesMoveRangesAsTheSitesOneByOneFromTheLastDo) {
    // Pseudo-random sites and ranges (a fixed seed): the one pass over all
    // sites gives what the sites give applied singly from the last back.
    uint64_t seed = 12345;
    const auto next = [&](uint64_t bound) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return (seed >> 33) % bound;
    };
    auto doc = openText(kText);
    ASSERT_TRUE(doc);
    auto& registry = doc->anchors();
    for (int round = 0; round < 300; ++round) {
        std::vector<AnchorEdit> sites;
        uint64_t at = next(4);
        while (at < 200 && sites.size() < 6) {
            const AnchorEdit site{at, next(3) == 0 ? 0 : next(5), next(3) == 0 ? 0 : next(5)};
            sites.push_back(site);
            at = site.offset + site.removed + 1 + next(6);
        }
        Ranges ranges;
        uint64_t from = next(10);
        while (from < 200 && ranges.size() < 5) {
            const uint64_t to = from + next(8);
            ranges.emplace_back(from, to);
            from = to + next(10);
        }
        for (const RangeRule rule : {RangeRule::dropTouched, RangeRule::dropSetWhenTouched,
                                     RangeRule::stretchEnd, RangeRule::follow}) {
            auto together = registry.trackRanges(ranges, {.range = rule});
            registry.manySiteEdit(sites);
            const Ranges inOnePass = rangesOf(*together);
            together.reset();
            auto single = registry.trackRanges(ranges, {.range = rule});
            for (auto it = sites.rbegin(); it != sites.rend(); ++it) registry.edit(*it, 0);
            EXPECT_EQ(rangesOf(*single), inOnePass) << "round " << round;
        }
    }
}

TEST_F(AnchorsTest, WholeTextAndReloadDropOrClamp) {
    auto doc = openText(kText);
    ASSERT_TRUE(doc);
    auto dropped = doc->anchors().trackRanges(Ranges{{10, 15}}, {.range = RangeRule::dropTouched});
    auto kept = doc->anchors().trackRanges(
        Ranges{{2, 4}, {10, 30}},
        {.range = RangeRule::stretchEnd, .wholeText = WholeTextRule::keep});
    const auto restart = [&] {
        dropped = doc->anchors().trackRanges(Ranges{{10, 15}}, {.range = RangeRule::dropTouched});
    };

    // A whole-text replacement by 12 bytes, its undo and redo.
    const storage::ByteRange stored =
        doc->snapshot().pieces().appendBuffer->append("short text\n\n");
    const std::vector<storage::Piece> pieces{
        {storage::PieceSource::append, stored.lower, stored.count()}};
    ASSERT_TRUE(doc->replaceTextWithStored(pieces, doc->contentVersion(), "Replace", {}).applied);
    EXPECT_TRUE(dropped->empty());
    EXPECT_EQ(rangesOf(*kept), (Ranges{{2, 4}, {10, 12}}));
    restart();
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_TRUE(dropped->empty());
    EXPECT_EQ(rangesOf(*kept), (Ranges{{2, 4}, {10, 12}}));
    settleIndex(*doc);

    // A reload after a save keeps everything; one of a changed file applies
    // the rules.
    restart();
    ASSERT_TRUE(doc->reloadFromDisk(true));
    EXPECT_EQ(rangesOf(*dropped), (Ranges{{10, 15}}));
    test::writeFile(doc->url(), "tiny\n");
    ASSERT_TRUE(doc->reloadFromDisk(false));
    EXPECT_TRUE(dropped->empty());
    EXPECT_EQ(rangesOf(*kept), (Ranges{{2, 4}, {5, 5}}));
}

TEST_F(AnchorsTest, LinesFollowLineChangesByTheirRule) {
    struct Case {
        const char* name;
        int64_t line, removed, inserted;
        std::vector<int64_t> dropReplaced, clamped;
    };
    // Lines 1, 3, 5 and 7 registered.
    const Case cases[] = {
        {"lines added after line 0", 0, 0, 2, {3, 5, 7, 9}, {3, 5, 7, 9}},
        {"lines 3 and 4 joined to line 2", 2, 2, 0, {1, 3, 5}, {1, 3, 3, 5}},
        {"line 5 replaced by three", 4, 1, 3, {1, 3, 9}, {1, 3, 5, 9}},
        {"an edit after all", 8, 1, 0, {1, 3, 5, 7}, {1, 3, 5, 7}},
    };
    auto doc = openText(kText);
    ASSERT_TRUE(doc);
    for (const Case& c : cases) {
        auto dropping = doc->anchors().trackLines({1, 3, 5, 7}, LineRule::dropReplaced);
        auto clamping = doc->anchors().trackLines({1, 3, 5, 7}, LineRule::clampToEditedLine);
        doc->anchors().linesEdited(c.line, c.removed, c.inserted);
        EXPECT_EQ(dropping->lines(), c.dropReplaced) << c.name;
        EXPECT_EQ(clamping->lines(), c.clamped) << c.name;
    }

    // Through the document: a new line in front moves them, undo moves them
    // back, a many-site edit empties a set that goes with it.
    auto lines = doc->anchors().trackLines({1}, LineRule::dropReplaced);
    ASSERT_TRUE(doc->applyEdit({0, 0}, "new\n", {}).applied);
    EXPECT_EQ(lines->lines(), (std::vector<int64_t>{2}));
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(lines->lines(), (std::vector<int64_t>{1}));
    const std::vector<storage::PieceTable::BulkEditSite> sites{{{0, 0}, bytes("a\n")},
                                                               {{21, 21}, bytes("b\n")}};
    ASSERT_TRUE(doc->applyLineEdits(sites, "Sites", {}).applied);
    EXPECT_TRUE(lines->empty());
}

TEST_F(AnchorsTest, LinesThatFollowReportsRenumberDropAndCollapse) {
    using lognav::LineEdit;
    struct Case {
        const char* name;
        std::vector<int64_t> before;
        std::vector<LineEdit> edits;
        std::vector<int64_t> after;
        std::vector<size_t> ids;
    };
    const Case cases[] = {
        {"lines inserted at 10", {9, 10}, {{10, 0, 3, true}}, {9, 13}, {0, 1}},
        {"break typed in line 10", {10, 11}, {{10, 0, 1, false}}, {10, 12}, {0, 1}},
        {"line 11 joined to 10", {10, 11, 12}, {{10, 1, 0, false}}, {10, 11}, {0, 2}},
        {"three whole lines removed", {9, 10, 11, 12, 13}, {{10, 3, 0, true}}, {9, 10}, {0, 4}},
        {"four lines become two",
         {10, 11, 12, 13, 14},
         {{10, 4, 2, true}},
         {10, 11, 12},
         {0, 3, 4}},
        {"two lines become three", {10, 11, 12}, {{10, 2, 3, true}}, {10, 11, 13}, {0, 1, 2}},
        {"two edits shift cumulatively",
         {1, 5, 9},
         {{2, 0, 2, true}, {6, 1, 0, true}},
         {1, 7, 10},
         {0, 1, 2}},
        {"edit after every line", {1, 2}, {{5, 3, 0, true}}, {1, 2}, {0, 1}},
        {"edits within lines 3-8, then a break in 10",
         {2, 3, 5, 8, 9, 11},
         {{3, 0, 0, false, 6}, {10, 0, 1, false}},
         {2, 3, 5, 8, 9, 12},
         {0, 1, 2, 3, 4, 5}},
    };
    auto doc = openText(kText);
    ASSERT_TRUE(doc);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto many =
            doc->anchors().trackLines(c.before, LineRule::followReports, ManySiteRule::move);
        auto dropped =
            doc->anchors().trackLines(c.before, LineRule::followReports, ManySiteRule::drop);
        doc->anchors().manyLinesEdited(c.edits);
        EXPECT_EQ(many->lines(), c.after);
        EXPECT_EQ(many->ids(), c.ids);
        EXPECT_TRUE(dropped->empty());
        // One edit alone moves them the same way, through the single-edit
        // entry (its own numbering change is for the other rules).
        if (c.edits.size() != 1) continue;
        auto single = doc->anchors().trackLines(c.before, LineRule::followReports);
        doc->anchors().linesEdited(c.edits[0].line, c.edits[0].removed, c.edits[0].inserted,
                                   c.edits[0]);
        EXPECT_EQ(single->lines(), c.after);
    }

    // A set is told only when a line moved or went.
    auto lines = doc->anchors().trackLines({1, 2}, LineRule::followReports, ManySiteRule::move);
    int changes = 0;
    const auto token = lines->onChanged.add([&] { ++changes; });
    doc->anchors().linesEdited(5, 3, 0, LineEdit{5, 3, 0, true});
    doc->anchors().manyLinesEdited(std::vector<LineEdit>{{0, 0, 0, false, 3}});
    EXPECT_EQ(changes, 0);
    doc->anchors().linesEdited(0, 0, 1, LineEdit{0, 0, 1, true});
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(lines->lines(), (std::vector<int64_t>{2, 3}));
}

using Spans = std::vector<std::pair<int64_t, int64_t>>;

Spans spansOf(const LineSpanSet& set) {
    Spans out;
    for (const LineSpan& span : set.spans()) out.emplace_back(span.first, span.last);
    return out;
}

std::vector<LineSpan> lineSpans(const Spans& spans) {
    std::vector<LineSpan> out;
    for (size_t i = 0; i < spans.size(); ++i) out.push_back({spans[i].first, spans[i].second, i});
    return out;
}

TEST_F(AnchorsTest, SpansOfLinesKeepMoveOrGoWithSingleEdits) {
    struct Case {
        const char* name;
        int64_t line, removed, inserted;
        Spans expected;
    };
    const Spans start{{5, 12}, {7, 9}, {20, 25}};
    const Case cases[] = {
        {"within the first line", 5, 0, 0, start},
        {"within a line inside: both holding it go", 8, 0, 0, {{20, 25}}},
        {"lines added before", 2, 0, 3, {{8, 15}, {10, 12}, {23, 28}}},
        {"lines removed before", 2, 2, 0, {{3, 10}, {5, 7}, {18, 23}}},
        {"a line added between", 13, 0, 1, {{5, 12}, {7, 9}, {21, 26}}},
        // Joining the first line into the line before drops the span; the
        // span nested in it lies after the edit and moves.
        {"first line joined to the one before", 4, 1, 0, {{6, 8}, {19, 24}}},
        {"first line split", 5, 0, 1, {{8, 10}, {21, 26}}},
        {"lines removed after all", 30, 4, 0, start},
    };
    auto doc = openText(kText);
    ASSERT_TRUE(doc);
    for (const Case& c : cases) {
        auto set = doc->anchors().trackLineSpans(lineSpans(start));
        doc->anchors().linesEdited(c.line, c.removed, c.inserted);
        EXPECT_EQ(spansOf(*set), c.expected) << c.name;
    }
}

TEST_F(AnchorsTest, SpansGoThroughManySitesAsThroughTheSameEditsOneAtATime) {
    const Spans start{{5, 12}, {7, 9}, {20, 25}, {40, 50}, {60, 61}};
    using Edit = lognav::LineEdit;
    const std::vector<std::vector<Edit>> batches = {
        {{2, 0, 3}, {30, 1, 0}},
        {{5, 0, 0}, {20, 0, 0}, {45, 0, 0}},
        {{5, 0, 0}, {8, 0, 2}},  // the first-line edit does not shield a later one inside
        {{0, 0, 1}, {13, 2, 0}, {55, 0, 4}, {70, 0, 0}},
        {{39, 1, 0}},  // joins the first line 40 into line 39
        // Edits within a run of lines (one entry for a column edit):
        {{0, 0, 0, false, 6}, {20, 0, 0, false, 1}},  // ends at the first line 5
        {{0, 0, 0, false, 7}},                        // reaches line 6 of span 5-12
        {{9, 0, 0, false, 11}},                       // from a line inside to the start of 20-25
        {{13, 0, 0, false, 40}},                      // over every line of 20-25 and 40-50
        {{26, 0, 0, false, 14}, {42, 0, 1}, {61, 0, 0, false, 3}},  // between, a break, 60-61
        {{59, 0, 0, false, 2}},  // ends at the first line of the one-line span 60-61
    };
    auto doc = openText(kText);
    ASSERT_TRUE(doc);
    for (const auto& batch : batches) {
        auto together = doc->anchors().trackLineSpans(lineSpans(start));
        doc->anchors().manyLinesEdited(batch);
        const Spans afterBatch = spansOf(*together);
        together.reset();
        // One at a time, later edits first so that earlier line numbers hold.
        auto single = doc->anchors().trackLineSpans(lineSpans(start));
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
            for (int64_t line = it->lastLine(); line >= it->line; --line)
                doc->anchors().linesEdited(line, it->removed, it->inserted);
        }
        EXPECT_EQ(afterBatch, spansOf(*single)) << "batch starting at line " << batch.front().line;
    }
    auto unchanged = doc->anchors().trackLineSpans(lineSpans(start));
    doc->anchors().manyLinesEdited({});
    EXPECT_EQ(spansOf(*unchanged), start);
}

TEST_F(AnchorsTest, ADroppedSetIsNoLongerMoved) {
    auto doc = openText(kText);
    ASSERT_TRUE(doc);
    auto& registry = doc->anchors();
    const size_t before = registry.registeredCount();
    auto first = registry.trackRanges(Ranges{{10, 15}}, {.range = RangeRule::dropTouched});
    auto second = registry.trackRanges(Ranges{{10, 15}}, {.range = RangeRule::dropTouched});
    EXPECT_EQ(registry.registeredCount(), before + 2);
    // A set may drop itself, and another, from its callback.
    const auto dropping = first->onChanged.add([&] {
        first.reset();
        second.reset();
    });
    ASSERT_TRUE(doc->applyEdit({0, 0}, "X", {}).applied);
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(registry.registeredCount(), before);
    ASSERT_TRUE(doc->applyEdit({0, 0}, "Y", {}).applied);
}

TEST_F(AnchorsTest, SetsThatOutliveTheirRegistryAreDroppedQuietly) {
    auto registry = std::make_shared<AnchorRegistry>();
    auto ranges = registry->trackRanges(Ranges{{1, 2}}, {});
    auto lines = registry->trackLines({3}, LineRule::dropReplaced);
    auto spans = registry->trackLineSpans({LineSpan{1, 4, 0}});
    EXPECT_EQ(registry->registeredCount(), 3u);
    lines.reset();
    EXPECT_EQ(registry->registeredCount(), 2u);
    registry->edit({0, 0, 1}, 0);
    EXPECT_EQ(ranges->anchors().front().lower, 2u);
    // A feature may keep its sets after the document went.
    registry.reset();
    EXPECT_EQ(ranges->anchors().front().lower, 2u);
    ranges.reset();
    spans.reset();
}

// What a line table's follower heard, one entry per call.
class RecordingTable final : public LineTableFollower {
public:
    std::vector<std::string> heard;
    std::vector<lognav::LineEdit> reported;
    std::function<void()> onCall;

    void linesEdited(int64_t line, int64_t removed, int64_t inserted) override {
        heard.push_back("lines " + std::to_string(line) + " -" + std::to_string(removed) + " +" +
                        std::to_string(inserted));
        if (onCall) onCall();
    }
    void linesReported(std::span<const lognav::LineEdit> edits) override {
        heard.push_back("report of " + std::to_string(edits.size()));
        reported.assign(edits.begin(), edits.end());
        if (onCall) onCall();
    }
    void wholeTextReplaced() override {
        heard.push_back("whole text");
        if (onCall) onCall();
    }
    void linesLoadedAhead(int64_t count) override {
        heard.push_back("loaded ahead " + std::to_string(count));
        if (onCall) onCall();
    }
};

TEST_F(AnchorsTest, LinesLoadedAheadMoveEverythingKeptByLineWhateverItsRule) {
    auto registry = std::make_shared<AnchorRegistry>();
    const std::vector<int64_t> lines{0, 4, 9};
    std::vector<std::unique_ptr<LineAnchorSet>> sets;
    for (const LineRule rule :
         {LineRule::dropReplaced, LineRule::clampToEditedLine, LineRule::followReports})
        sets.push_back(registry->trackLines(lines, rule));
    auto spans = registry->trackLineSpans({{2, 5, 0}, {7, 8, 1}});
    auto byteSet = registry->trackRanges(std::vector<std::pair<uint64_t, uint64_t>>{{3, 6}},
                                         {.range = RangeRule::dropTouched});
    RecordingTable table;
    const auto registration = registry->trackLineTable(table);
    int notified = 0;
    std::vector<platform::ObserverToken> tokens;
    for (const auto& set : sets) tokens.push_back(set->onChanged.add([&] { ++notified; }));
    tokens.push_back(spans->onChanged.add([&] { ++notified; }));
    tokens.push_back(byteSet->onChanged.add([&] { ++notified; }));

    registry->linesLoadedAhead(13);
    for (const auto& set : sets) EXPECT_EQ(set->lines(), (std::vector<int64_t>{13, 17, 22}));
    EXPECT_EQ(spans->spans(), (std::vector<LineSpan>{{15, 18, 0}, {20, 21, 1}}));
    // Byte offsets stay: no text changed.
    EXPECT_EQ(rangesOf(*byteSet), (Ranges{{3, 6}}));
    EXPECT_EQ(notified, 4);
    EXPECT_EQ(table.heard, (std::vector<std::string>{"loaded ahead 13"}));

    // Nothing loaded: nothing moves, nobody is told.
    registry->linesLoadedAhead(0);
    EXPECT_EQ(notified, 4);
    EXPECT_EQ(table.heard.size(), 1u);
}

// What a byte table's follower heard, one entry per call.
class RecordingByteTable final : public ByteTableFollower {
public:
    std::vector<std::string> heard;
    std::function<void()> onCall;

    void bytesEdited(const AnchorEdit& edit) override {
        heard.push_back("bytes " + std::to_string(edit.offset) + " -" +
                        std::to_string(edit.removed) + " +" + std::to_string(edit.inserted));
        if (onCall) onCall();
    }
    void bytesUnfollowed() override {
        heard.push_back("unfollowed");
        if (onCall) onCall();
    }
};

TEST_F(AnchorsTest, TablesHearEachChangeOfTheTextByTheirKind) {
    using Heard = std::vector<std::string>;
    // The whole text replaced by two short lines, as a whole-text command does.
    const auto replaceWhole = [](TavrinDocument& doc) {
        const storage::ByteRange stored =
            doc.snapshot().pieces().appendBuffer->append("short\ntext\n");
        const std::vector<storage::Piece> pieces{
            {storage::PieceSource::append, stored.lower, stored.count()}};
        return doc.replaceTextWithStored(pieces, doc.contentVersion(), "Replace", {}).applied;
    };
    const std::vector<storage::PieceTable::BulkEditSite> sites{{{0, 0}, bytes("a\n")},
                                                               {{21, 21}, bytes("b\n")}};
    // What a table kept for every line and one kept by byte offset hear.
    struct Case {
        const char* name;
        std::function<bool(TavrinDocument&)> change;
        Heard lineTable;
        Heard byteTable;
    };
    const Case cases[] = {
        {"bytes replaced within a line",
         [](TavrinDocument& doc) {
             return doc.applyEdit({2, 4}, "XYZ", {}).applied;
         },
         {"lines 0 -0 +0"},
         {"bytes 2 -2 +3"}},
        {"lines inserted",
         [](TavrinDocument& doc) {
             return doc.applyEdit({0, 0}, "a\nb\n", {}).applied;
         },
         {"lines 0 -0 +2"},
         {"bytes 0 -0 +4"}},
        {"lines joined",
         [](TavrinDocument& doc) {
             return doc.applyEdit({20, 21}, "", {}).applied;
         },
         {"lines 0 -1 +0"},
         {"bytes 20 -1 +0"}},
        {"an insertion undone",
         [](TavrinDocument& doc) {
             return doc.applyEdit({0, 0}, "a\n", {}).applied && doc.history().undoBatch();
         },
         {"lines 0 -0 +1", "lines 0 -1 +0"},
         {"bytes 0 -0 +2", "bytes 0 -2 +0"}},
        {"a replacement undone and redone",
         [](TavrinDocument& doc) {
             return doc.applyEdit({2, 4}, "XYZ", {}).applied && doc.history().undoBatch() &&
                    doc.history().redoBatch();
         },
         {"lines 0 -0 +0", "lines 0 -0 +0", "lines 0 -0 +0"},
         {"bytes 2 -2 +3", "bytes 2 -3 +2", "bytes 2 -2 +3"}},
        {"many sites",
         [&](TavrinDocument& doc) { return doc.applyLineEdits(sites, "Sites", {}).applied; },
         {"report of 2"},
         {"unfollowed"}},
        {"the whole text replaced, and back",
         [&](TavrinDocument& doc) { return replaceWhole(doc) && doc.history().undoBatch(); },
         {"whole text", "whole text"},
         {"unfollowed", "unfollowed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto doc = openText(kText);
            ASSERT_TRUE(doc);
            std::vector<lognav::LineEdit> bulk;
            const auto bulkToken = doc->events().onBulkLinesEdited.add(
                [&](const std::vector<BulkLineEdit>& e) { bulk = e; });
            RecordingTable table;
            const auto registration = doc->anchors().trackLineTable(table);
            ASSERT_TRUE(c.change(*doc));
            EXPECT_EQ(table.heard, c.lineTable);
            // A many-site edit's report is passed on as the document's observers get it.
            EXPECT_EQ(table.reported, bulk);
        }
        {
            auto doc = openText(kText);
            ASSERT_TRUE(doc);
            RecordingByteTable table;
            const auto registration = doc->anchors().trackByteTable(table);
            // A byte table never makes the document list the sites of an edit.
            EXPECT_FALSE(doc->anchors().wantsSites());
            ASSERT_TRUE(c.change(*doc));
            EXPECT_EQ(table.heard, c.byteTable);
        }
    }
}

TEST_F(AnchorsTest, ADroppedLineTableIsNoLongerCalled) {
    auto registry = std::make_shared<AnchorRegistry>();
    const size_t before = registry->registeredCount();
    RecordingTable first, second;
    auto firstRegistration = registry->trackLineTable(first);
    auto secondRegistration = registry->trackLineTable(second);
    EXPECT_EQ(registry->registeredCount(), before + 2);

    // A follower may drop its own registration and another's while called.
    first.onCall = [&] {
        firstRegistration.reset();
        secondRegistration.reset();
    };
    registry->linesEdited(3, 0, 1);
    EXPECT_EQ(first.heard, (std::vector<std::string>{"lines 3 -0 +1"}));
    EXPECT_TRUE(second.heard.empty());
    EXPECT_EQ(registry->registeredCount(), before);
    registry->manyLinesEdited(std::vector<lognav::LineEdit>{{1, 0, 1}});
    registry->wholeTextReplaced(10);
    EXPECT_EQ(first.heard.size(), 1u);

    // A registration that outlives its registry is dropped quietly.
    auto outliving = registry->trackLineTable(second);
    registry.reset();
    outliving.reset();
    EXPECT_TRUE(second.heard.empty());
}

TEST_F(AnchorsTest, ADroppedByteTableIsNoLongerCalled) {
    auto registry = std::make_shared<AnchorRegistry>();
    const size_t before = registry->registeredCount();
    RecordingByteTable first, second;
    RecordingTable lines;
    auto firstRegistration = registry->trackByteTable(first);
    auto secondRegistration = registry->trackByteTable(second);
    const auto lineRegistration = registry->trackLineTable(lines);
    EXPECT_EQ(registry->registeredCount(), before + 3);

    // A follower may drop its own registration and another's while called.
    first.onCall = [&] {
        firstRegistration.reset();
        secondRegistration.reset();
    };
    registry->edit({3, 1, 2}, 0);
    EXPECT_EQ(first.heard, (std::vector<std::string>{"bytes 3 -1 +2"}));
    EXPECT_TRUE(second.heard.empty());
    // The line table registered beside them stays.
    EXPECT_EQ(registry->registeredCount(), before + 1);
    registry->manySiteEdit({});
    registry->wholeTextReplaced(10);
    EXPECT_EQ(first.heard.size(), 1u);
    EXPECT_EQ(lines.heard, (std::vector<std::string>{"whole text"}));

    // A registration that outlives its registry is dropped quietly.
    auto outliving = registry->trackByteTable(second);
    registry.reset();
    outliving.reset();
    EXPECT_TRUE(second.heard.empty());
}

TEST_F(AnchorsTest, AnEditAfterEveryRangeOfALongSetChangesNothing) {
    std::string text(40'000, '.');
    auto doc = openText(text);
    ASSERT_TRUE(doc);
    Ranges ranges;
    for (uint64_t i = 0; i < 10'000; ++i) ranges.emplace_back(i * 3, i * 3 + 2);
    auto set = doc->anchors().trackRanges(ranges, {.range = RangeRule::dropTouched});
    int changes = 0;
    const auto changesToken = set->onChanged.add([&] { ++changes; });
    ASSERT_TRUE(doc->applyEdit({35'000, 35'000}, "x", {}).applied);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(rangesOf(*set), ranges);
    // One in the middle drops the range it touches and moves the rest.
    ASSERT_TRUE(doc->applyEdit({3 * 5'000 + 1, 3 * 5'000 + 1}, "y", {}).applied);
    EXPECT_EQ(changes, 1);
    ASSERT_EQ(set->anchors().size(), 9'999u);
    EXPECT_EQ(set->anchors()[4'999].id, 4'999u);
    EXPECT_EQ(set->anchors()[5'000].id, 5'001u);
    EXPECT_EQ(set->anchors()[5'000].lower, 3 * 5'001u + 1);
}

}  // namespace
}  // namespace tavrin::document
