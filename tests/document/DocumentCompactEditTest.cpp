// Many-site edits stored compactly: the column edits of large tables and any
// site list from kCompactSiteThreshold sites on.

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "DocumentTestSupport.h"

namespace tavrin::document {
namespace {

using storage::CompactSites;
using testing::DocumentTest;

class DocumentCompactEditTest : public DocumentTest {
protected:
    struct SiteSpec {
        uint64_t start;
        uint64_t removed;
        std::string inserted;
    };
    static CompactSites compactOf(const std::vector<SiteSpec>& specs) {
        CompactSites sites;
        for (const auto& s : specs) sites.add(s.start, s.removed, bytes(s.inserted));
        return sites;
    }
    static std::string appliedTo(std::string text, const CompactSites& sites) {
        for (size_t i = sites.size(); i-- > 0;) {
            const auto range = sites.range(i);
            const auto b = sites.inserted(i);
            text.replace(range.lower, range.count(), std::string(b.begin(), b.end()));
        }
        return text;
    }
};

// rows "id,name\n": 0-7 "1,alpha\n", 8-14 "2,beta\n", 15-22 "3,gamma\n", 23-31 "4,delta\r\n"
constexpr const char* kTable = "1,alpha\n2,beta\n3,gamma\n4,delta\r\n";

// Each edit: one undo step holding the sites compactly, the text and line
// starts right after it, after undo and after redo; a snapshot taken before
// keeps its text; the generation moves once per step; bookmarks (on lines 0
// and 3) stay through edits within lines, move with added lines and come
// back with undo. The line report joins edits within a run of lines into one
// entry.
TEST_F(DocumentCompactEditTest, EditUndoRedoKeepTextLinesAndEarlierSnapshots) {
    struct Case {
        const char* name;
        std::vector<SiteSpec> sites;
        std::vector<BulkLineEdit> report;
        std::vector<int64_t> bookmarksAfter;
        std::vector<int64_t> bookmarksUndone = {0, 3};
    };
    const Case cases[] = {
        {"column inserted",
         {{1, 0, ","}, {9, 0, ","}, {16, 0, ","}, {24, 0, ","}},
         {{0, 0, 0, false, 4}},
         {0, 3}},
        {"first column deleted",
         {{0, 2, ""}, {8, 2, ""}, {15, 2, ""}, {23, 2, ""}},
         {{0, 0, 0, false, 4}},
         {0, 3}},
        {"last column deleted",
         {{1, 6, ""}, {9, 5, ""}, {16, 6, ""}, {24, 6, ""}},
         {{0, 0, 0, false, 4}},
         {0, 3}},
        {"cells replaced",
         {{2, 5, "A"}, {10, 4, "BBBBBB"}, {17, 5, ""}},
         {{0, 0, 0, false, 3}},
         {0, 3}},
        {"cells of lines 0 and 2", {{2, 5, "A"}, {17, 5, ""}}, {{0, 0, 0}, {2, 0, 0}}, {0, 3}},
        {"line break added", {{7, 0, "\n"}}, {{0, 0, 1}}, {0, 4}},
        // A bookmark on a line joined to the one before goes, and undo does
        // not bring it back.
        {"line breaks removed and added",
         {{7, 1, ""}, {14, 1, " "}, {22, 1, "\n\n"}},
         {{0, 1, 0}, {1, 1, 0}, {2, 1, 2}},
         {0},
         {0}},
        {"appended after the last line", {{32, 0, "5,eps\n"}}, {{3, 0, 1}}, {0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = openText(kTable);
        const CompactSites sites = compactOf(c.sites);
        const std::string expected = appliedTo(kTable, sites);
        const auto before = doc->snapshot();
        const uint64_t generation = doc->localEditGeneration();
        std::vector<BulkLineEdit> reported;
        int bulkApplied = 0;
        observers.push_back(doc->events().onBulkLinesEdited.add(
            [&](const std::vector<BulkLineEdit>& e) { reported = e; }));
        observers.push_back(doc->events().onBulkEditApplied.add([&] { ++bulkApplied; }));
        const std::vector<int64_t> bookmarks{0, 3};
        doc->bookmarkStore().setLines(bookmarks, false);

        const auto outcome = doc->applyCompactEdits(sites, c.name, {0, 0});
        EXPECT_TRUE(outcome.applied);
        EXPECT_TRUE(outcome.undoable);
        EXPECT_EQ(outcome.sitesApplied, static_cast<int64_t>(sites.size()));
        EXPECT_EQ(outcome.netByteDelta,
                  static_cast<int64_t>(expected.size()) - static_cast<int64_t>(strlen(kTable)));
        EXPECT_EQ(outcome.caret, sites.starts[0] + sites.insertedLength(0));
        EXPECT_EQ(doc->localEditGeneration(), generation + 1);
        EXPECT_EQ(bulkApplied, 1);
        EXPECT_EQ(reported, c.report);
        EXPECT_EQ(doc->bookmarkStore().lines(), c.bookmarksAfter);
        ASSERT_EQ(doc->history().store().undoStack.size(), 1u);
        const auto& step = doc->history().store().undoStack.back();
        ASSERT_TRUE(step.compactSites);
        EXPECT_FALSE(step.batchSubEdits);
        EXPECT_EQ(step.description, c.name);
        EXPECT_EQ(text(*doc), expected);
        settleIndex(*doc);
        EXPECT_EQ(lineStarts(*doc), expectedStarts(expected));

        auto earlier = before.pieces();
        const auto old = earlier.bytes({0, earlier.totalLength});
        EXPECT_EQ(std::string(old.begin(), old.end()), kTable);

        EXPECT_EQ(doc->history().undoBatch(), (Selection{0, 0}));
        EXPECT_EQ(doc->localEditGeneration(), generation + 2);
        EXPECT_EQ(text(*doc), kTable);
        EXPECT_EQ(doc->bookmarkStore().lines(), c.bookmarksUndone);
        settleIndex(*doc);
        EXPECT_EQ(lineStarts(*doc), expectedStarts(kTable));

        ASSERT_TRUE(doc->history().redoBatch());
        EXPECT_EQ(text(*doc), expected);
        EXPECT_EQ(doc->bookmarkStore().lines(), c.bookmarksAfter);
        settleIndex(*doc);
        EXPECT_EQ(lineStarts(*doc), expectedStarts(expected));
        observers.clear();
    }
}

// A site list from the threshold on takes the compact road: one step whose
// weight is a few bytes a site, not a sub-edit each.
TEST_F(DocumentCompactEditTest, LongSiteListIsStoredCompactly) {
    const int rows = static_cast<int>(kCompactSiteThreshold) + 10;
    std::string original;
    for (int i = 0; i < rows; ++i) original += "row,value\n";
    auto doc = openText(original);
    std::vector<storage::PieceTable::BulkEditSite> sites;
    for (int i = 0; i < rows; ++i) {
        const uint64_t at = static_cast<uint64_t>(i) * 10 + 3;
        sites.push_back({{at, at}, bytes(",")});
    }
    const auto outcome = doc->applyLineEdits(sites, "Insert Column", {0, 0});
    EXPECT_EQ(outcome.sitesApplied, rows);
    const auto& step = doc->history().store().undoStack.back();
    ASSERT_TRUE(step.compactSites);
    EXPECT_EQ(step.compactSites->size(), static_cast<size_t>(rows));
    EXPECT_LT(step.memoryWeight(), int64_t{rows} * 9 + 1024);
    // The index moved in one pass: nothing pending, nothing rebuilt.
    EXPECT_TRUE(doc->snapshot().lines().isComplete);
    EXPECT_EQ(doc->makeDiagnostics().deltaCount, 0);
    const std::string edited = text(*doc);
    EXPECT_EQ(edited.substr(0, 21), "row,,value\nrow,,value");
    EXPECT_EQ(lineStarts(*doc), expectedStarts(edited));
    doc->history().undoBatch();
    EXPECT_EQ(text(*doc), original);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(original));
}

TEST_F(DocumentCompactEditTest, OverBudgetOrMalformedLists) {
    auto doc = openText(kTable);
    doc->applyEdit({0, 0}, "0", {0, 0});
    // Past the caller's budget: applied, the history dropped.
    auto outcome = doc->applyCompactEdits(compactOf({{2, 0, ","}, {10, 0, ","}}), "Insert Column",
                                          {0, 0}, UndoPreflight{10, 11});
    EXPECT_TRUE(outcome.applied);
    EXPECT_FALSE(outcome.undoable);
    EXPECT_FALSE(doc->history().undoBatch());
    settleIndex(*doc);
    EXPECT_EQ(text(*doc), "01,,alpha\n2,,beta\n3,gamma\n4,delta\r\n");

    // Overlapping sites: nothing happens.
    const std::string now = text(*doc);
    const auto generation = doc->localEditGeneration();
    outcome = doc->applyCompactEdits(compactOf({{0, 4, ""}, {2, 0, ","}}), "Bad", {0, 0});
    EXPECT_FALSE(outcome.applied);
    EXPECT_EQ(text(*doc), now);
    EXPECT_EQ(doc->localEditGeneration(), generation);

    // The same sites handed to the commit without the preparation's check
    // (the table's part, which takes the first site, worked out from them):
    // the commit checks them and nothing happens either.
    const auto base = doc->compactEditBase();
    TavrinDocument::PreparedCompactEdits unchecked;
    unchecked.sites = std::make_shared<const CompactSites>(compactOf({{0, 4, ""}, {2, 0, ","}}));
    unchecked.keptRemoved = true;
    unchecked.table = storage::PieceTable::prepareCompactEdit(base.pieces, *unchecked.sites);
    ASSERT_EQ(unchecked.table.result.sitesApplied, 1);
    unchecked.first = unchecked.last = 0;
    unchecked.lines = base.lines;
    outcome = doc->commitCompactEdits(std::move(unchecked), "Bad", {0, 0});
    EXPECT_FALSE(outcome.applied);
    EXPECT_EQ(text(*doc), now);
    EXPECT_EQ(doc->localEditGeneration(), generation);
}

// The preparation runs on another thread from the base the main thread
// took; the commit takes it in one step when nothing changed since: the
// same bytes, line starts and undo step as the edit made in one go.
TEST_F(DocumentCompactEditTest, PreparedEditCommitsWhenNothingChanged) {
    struct Case {
        const char* name;
        std::vector<SiteSpec> sites;
    };
    const Case cases[] = {
        {"column inserted (lines shifted)", {{1, 0, ","}, {9, 0, ","}, {16, 0, ","}, {24, 0, ","}}},
        {"last column deleted (lines shifted)", {{1, 6, ""}, {9, 5, ""}, {16, 6, ""}, {24, 6, ""}}},
        {"line breaks removed (index rebuilt)", {{7, 1, ""}, {22, 1, "\n\n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = openText(kTable);
        const CompactSites sites = compactOf(c.sites);
        const std::string expected = appliedTo(kTable, sites);
        int reports = 0;
        observers.push_back(doc->events().onBulkEditApplied.add([&] { ++reports; }));

        const auto base = doc->compactEditBase();
        TavrinDocument::PreparedCompactEdits prepared;
        std::thread worker(
            [&] { prepared = TavrinDocument::prepareCompactEdits(base, sites, true); });
        worker.join();
        EXPECT_EQ(text(*doc), kTable);  // nothing changes before the commit

        const auto outcome = doc->commitCompactEdits(std::move(prepared), c.name, {0, 0});
        EXPECT_TRUE(outcome.applied);
        EXPECT_TRUE(outcome.undoable);
        EXPECT_EQ(outcome.sitesApplied, static_cast<int64_t>(sites.size()));
        EXPECT_EQ(reports, 1);
        EXPECT_EQ(text(*doc), expected);
        settleIndex(*doc);
        EXPECT_EQ(lineStarts(*doc), expectedStarts(expected));
        ASSERT_EQ(doc->history().store().undoStack.size(), 1u);
        EXPECT_TRUE(doc->history().store().undoStack.back().compactSites);

        EXPECT_TRUE(doc->history().undoBatch());
        EXPECT_EQ(text(*doc), kTable);
        settleIndex(*doc);
        EXPECT_EQ(lineStarts(*doc), expectedStarts(kTable));
        observers.clear();
    }
}

// On a disk-backed or in-memory index the preparation writes the shifted
// line starts out ahead and the commit swaps them in: the index then equals
// a fresh scan of the text, for rows ending in LF or CR LF and a last row
// without a break, and undo and redo keep it so.
TEST_F(DocumentCompactEditTest, ColumnEditWithShiftsPreparedAheadMatchesAFreshScan) {
    for (const bool disk : {true, false}) {
        SCOPED_TRACE(disk ? "disk-backed index" : "in-memory index");
        struct DiskTier {
            explicit DiskTier(bool on) {
                if (!on) return;
                storage::setLineIndexTierBytesHook([](uint64_t covered) {
                    return std::max<uint64_t>(
                        covered, storage::InMemoryLineIndex::kDiskTierLineThreshold *
                                     storage::InMemoryLineIndex::kBytesPerLineEstimate);
                });
            }
            ~DiskTier() { storage::setLineIndexTierBytesHook(nullptr); }
        } diskTier(disk);
        struct Case {
            const char* name;
            const char* lineEnd;
            bool lastEnded;
            bool insert;  // a first column inserted, or the first column deleted
        };
        const Case cases[] = {
            {"LF, inserted", "\n", true, true},
            {"LF, deleted", "\n", true, false},
            {"CR LF, inserted", "\r\n", true, true},
            {"CR LF, deleted", "\r\n", true, false},
            {"last row unended, inserted", "\n", false, true},
            {"last row unended, deleted", "\n", false, false},
        };
        constexpr int kRows = 5000;  // a few chunks of the scratch file
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::string table;
            CompactSites sites;
            for (int r = 0; r < kRows; ++r) {
                const std::string first = "r" + std::to_string(r) + ",";
                if (c.insert) {
                    sites.add(table.size(), 0, bytes("new,"));
                } else {
                    sites.add(table.size(), first.size(), {});
                }
                table += first + "v" + std::to_string(r * 7);
                if (r + 1 < kRows || c.lastEnded) table += c.lineEnd;
            }
            const std::string expected = appliedTo(table, sites);
            auto doc = openText(table);
            settleIndex(*doc);
            if (disk) {
                ASSERT_EQ(doc->makeDiagnostics().indexTierName,
                          storage::InMemoryLineIndex::kTierDiskBacked);
            }
            // Whether the commit swapped the prepared starts in (a refusal
            // shifts them in place, with the same result).
            auto expectSwapped = [&](const TavrinDocument::PreparedCompactEdits& edits) {
                if (disk) {
                    EXPECT_TRUE(edits.preparedShifts);
                    return std::function<void()>([] {});
                }
                EXPECT_TRUE(edits.preparedMemoryShifts);
                auto held = edits.preparedMemoryShifts;
                return std::function<void()>([held] { EXPECT_TRUE(held && held->committed); });
            };

            const auto base = doc->compactEditBase();
            TavrinDocument::PreparedCompactEdits prepared;
            std::thread worker(
                [&] { prepared = TavrinDocument::prepareCompactEdits(base, sites, true); });
            worker.join();
            const auto swapped = expectSwapped(prepared);
            EXPECT_EQ(lineStarts(*doc), expectedStarts(table));  // nothing moves before the commit

            const auto outcome = doc->commitCompactEdits(std::move(prepared), c.name, {0, 0});
            ASSERT_TRUE(outcome.applied);
            swapped();
            EXPECT_EQ(text(*doc), expected);
            EXPECT_TRUE(doc->snapshot().lines().isComplete);  // shifted, not scanned again
            EXPECT_EQ(lineStarts(*doc), expectedStarts(expected));

            ASSERT_TRUE(doc->history().undoBatch());
            settleIndex(*doc);
            EXPECT_EQ(lineStarts(*doc), expectedStarts(table));
            ASSERT_TRUE(doc->history().redoBatch());
            settleIndex(*doc);
            EXPECT_EQ(text(*doc), expected);
            EXPECT_EQ(lineStarts(*doc), expectedStarts(expected));

            // Undo and redo prepared on another thread write their shifted
            // starts out ahead too.
            for (const bool undo : {true, false}) {
                SCOPED_TRACE(undo ? "undo prepared ahead" : "redo prepared ahead");
                auto replay = doc->history().compactReplayBase(undo);
                ASSERT_TRUE(replay);
                std::thread replayWorker([&] { DocumentHistory::prepareCompactReplay(*replay); });
                replayWorker.join();
                const auto replaySwapped = expectSwapped(replay->edits);
                EXPECT_EQ(doc->history().commitCompactReplay(std::move(*replay)).status,
                          EditStatus::applied);
                replaySwapped();
                const std::string& now = undo ? table : expected;
                EXPECT_EQ(text(*doc), now);
                EXPECT_TRUE(doc->snapshot().lines().isComplete);
                EXPECT_EQ(lineStarts(*doc), expectedStarts(now));
            }
        }
    }
}

// A prepared edit meets a document that moved on: another edit, a reload
// from disk (a new table whose version count starts again), or the
// document closed. The commit changes nothing and says why.
TEST_F(DocumentCompactEditTest, PreparedEditIsRefusedWhenTheDocumentChanged) {
    struct Case {
        const char* name;
        std::function<void(TavrinDocument&)> meanwhile;
        std::string textAfter;
    };
    const Case cases[] = {
        {"typed meanwhile",
         [](TavrinDocument& d) {
             d.applyEdit({0, 0}, "0", {0, 0});
         },
         std::string("0") + kTable},
        {"reloaded meanwhile",
         [](TavrinDocument& d) {
             test::writeFile(d.url(), "x,y\n");
             ASSERT_TRUE(d.reloadFromDisk(false));
         },
         "x,y\n"},
        {"closed meanwhile", [](TavrinDocument& d) { d.tearDown(); }, kTable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = openText(kTable);
        const auto base = doc->compactEditBase();
        auto prepared =
            TavrinDocument::prepareCompactEdits(base, compactOf({{1, 0, ","}, {9, 0, ","}}), true);
        c.meanwhile(*doc);
        const auto generation = doc->localEditGeneration();
        const auto undoSteps = doc->history().store().undoStack.size();
        int reports = 0;
        observers.push_back(doc->events().onBulkEditApplied.add([&] { ++reports; }));

        const auto outcome = doc->commitCompactEdits(std::move(prepared), "Insert Column", {0, 0});
        EXPECT_FALSE(outcome.applied);
        EXPECT_EQ(outcome.status, EditStatus::refusedDocumentChanged);
        EXPECT_EQ(doc->editUnavailableMessage("Insert Column", outcome),
                  "Insert Column cancelled \u2014 document changed");
        EXPECT_EQ(text(*doc), c.textAfter);
        EXPECT_EQ(doc->localEditGeneration(), generation);
        EXPECT_EQ(doc->history().store().undoStack.size(), undoSteps);
        EXPECT_EQ(reports, 0);
        observers.clear();
    }
}

// Undo and redo of a compact step prepared on another thread and committed
// afterwards leave the document exactly as the replay in one go does: the
// same bytes, line starts, undo and redo stacks, save point, generation,
// bookmarks and selection. An edit between the base and the commit refuses
// the replay and leaves the entry where it was.
TEST_F(DocumentCompactEditTest, ReplayPreparedOffTheMainThreadEqualsTheReplayInOneGo) {
    enum class Step { insertColumn, deleteColumn, joinRows, undo, redo, edit, undoCancelledByEdit };
    using enum Step;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"undo of an inserted column", {insertColumn, undo}},
        {"undo of a deleted column", {deleteColumn, undo}},
        {"redo", {insertColumn, undo, redo}},
        {"undo twice", {insertColumn, deleteColumn, undo, undo}},
        {"undo twice, redo twice", {deleteColumn, insertColumn, undo, undo, redo, redo}},
        {"undo after an edit", {insertColumn, edit, undo, undo}},
        {"an edit meanwhile cancels", {insertColumn, undoCancelledByEdit, undo}},
        {"an edit meanwhile cancels a redo", {deleteColumn, undo, undoCancelledByEdit}},
        {"lines joined and split (index rebuilt)", {joinRows, undo, redo, undo}},
    };
    const CompactSites inserted = compactOf({{1, 0, ","}, {9, 0, ","}, {16, 0, ","}, {24, 0, ","}});
    const CompactSites deleted = compactOf({{0, 2, ""}, {8, 2, ""}, {15, 2, ""}, {23, 2, ""}});
    const CompactSites joined = compactOf({{7, 1, ""}, {22, 1, "\n\n"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto inOneGo = openText(kTable);
        auto prepared = openText(kTable);
        for (auto* doc : {inOneGo.get(), prepared.get()})
            doc->bookmarkStore().setLines({0, 3}, false);
        int refused = 0;
        observers.push_back(
            prepared->events().onReplayRefused.add([&](const std::string&) { ++refused; }));
        for (size_t n = 0; n < c.steps.size(); ++n) {
            SCOPED_TRACE(n);
            const Step step = c.steps[n];
            // A typed row appended at the end leaves the column sites in place.
            auto type = [](TavrinDocument& doc) {
                doc.applyEdit({doc.snapshot().totalLength(), doc.snapshot().totalLength()}, "5,x\n",
                              {0, 0});
            };
            switch (step) {
                case insertColumn:
                case deleteColumn:
                case joinRows:
                    for (auto* doc : {inOneGo.get(), prepared.get()}) {
                        const auto& sites = step == insertColumn   ? inserted
                                            : step == deleteColumn ? deleted
                                                                   : joined;
                        ASSERT_TRUE(doc->applyCompactEdits(sites, "Column", {0, 0}).applied);
                    }
                    break;
                case edit:
                    for (auto* doc : {inOneGo.get(), prepared.get()}) type(*doc);
                    break;
                case undo:
                case redo: {
                    const bool isUndo = step == undo;
                    const auto expected =
                        isUndo ? inOneGo->history().undoBatch() : inOneGo->history().redoBatch();
                    // A typed entry is replayed in one go by both.
                    if (prepared->history().compactReplaySites(isUndo) == 0) {
                        EXPECT_EQ(isUndo ? prepared->history().undoBatch()
                                         : prepared->history().redoBatch(),
                                  expected);
                        break;
                    }
                    auto replay = prepared->history().compactReplayBase(isUndo);
                    ASSERT_TRUE(replay);
                    const std::string before = text(*prepared);
                    std::thread worker([&] { DocumentHistory::prepareCompactReplay(*replay); });
                    worker.join();
                    EXPECT_EQ(text(*prepared), before);  // nothing changes before the commit
                    const auto outcome =
                        prepared->history().commitCompactReplay(std::move(*replay));
                    EXPECT_EQ(outcome.status, EditStatus::applied);
                    EXPECT_EQ(outcome.selection, expected);
                    break;
                }
                case undoCancelledByEdit: {
                    const bool isUndo = prepared->history().compactReplaySites(true) > 0;
                    auto replay = prepared->history().compactReplayBase(isUndo);
                    ASSERT_TRUE(replay);
                    DocumentHistory::prepareCompactReplay(*replay);
                    for (auto* doc : {inOneGo.get(), prepared.get()}) type(*doc);
                    const auto generation = prepared->localEditGeneration();
                    const auto outcome =
                        prepared->history().commitCompactReplay(std::move(*replay));
                    EXPECT_EQ(outcome.status, EditStatus::refusedDocumentChanged);
                    EXPECT_FALSE(outcome.selection);
                    EXPECT_EQ(prepared->localEditGeneration(), generation);
                    break;
                }
            }
            EXPECT_EQ(text(*prepared), text(*inOneGo));
            EXPECT_EQ(prepared->localEditGeneration(), inOneGo->localEditGeneration());
            EXPECT_EQ(prepared->history().store().isAtSavePoint(),
                      inOneGo->history().store().isAtSavePoint());
            EXPECT_EQ(prepared->bookmarkStore().lines(), inOneGo->bookmarkStore().lines());
            const auto& a = prepared->history().store();
            const auto& b = inOneGo->history().store();
            ASSERT_EQ(a.undoStack.size(), b.undoStack.size());
            ASSERT_EQ(a.redoStack.size(), b.redoStack.size());
            for (size_t i = 0; i < a.undoStack.size(); ++i)
                EXPECT_EQ(a.undoStack[i].description, b.undoStack[i].description);
            for (size_t i = 0; i < a.redoStack.size(); ++i)
                EXPECT_EQ(a.redoStack[i].description, b.redoStack[i].description);
            EXPECT_EQ(prepared->snapshot().lines().lineCount(),
                      inOneGo->snapshot().lines().lineCount());
            settleIndex(*prepared);
            settleIndex(*inOneGo);
            EXPECT_EQ(lineStarts(*prepared), lineStarts(*inOneGo));
            EXPECT_EQ(lineStarts(*prepared), expectedStarts(text(*prepared)));
        }
        EXPECT_EQ(refused, 0);
        observers.clear();
    }
}

}  // namespace
}  // namespace tavrin::document
