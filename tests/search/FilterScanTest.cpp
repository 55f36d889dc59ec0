/*
 * Tests the two ways of filtering outside a full run: judging one line again after an edit, and
 * scanning the file on disk for hits outside the loaded slice. A line belongs to the slice when
 * its first byte lies in the range from lower up to, but not including, upper. Such lines are not
 * reported, though they can still lend their severity to later ones. Scans that skip or split work
 * are checked against slower ones that must find the same hits. The last tests start runs in the
 * background and turn the main loop by hand to receive their results.
 */
#include <nlohmann/json.hpp>

// Single-line re-evaluation after edits, and the scan outside a loaded slice.

#include <gtest/gtest.h>

#include <filesystem>

#include "FilterTestSupport.h"
#include "SearchTestSupport.h"
#include "TestSupport.h"
#include "platform/OwnerToken.h"

namespace tavrin::search {

// GoogleTest finds this printer through the type's namespace, so it stands outside the unnamed
// one. Failed comparisons of match lists then show lines and previews instead of raw bytes.
void PrintTo(const OutOfSliceMatch& match, std::ostream* out) {
    *out << "{line " << match.line << " at " << match.lineByteStart << ": \"" << match.preview
         << "\"}";
}

namespace {

using namespace filtertest;

// The expressions are compiled first because both the matchers and the finished predicate take
// them. The check is an EXPECT since ASSERT cannot be used in a function that returns a value.
FilterEngine::CompiledLinePredicate compiled(const FilterOptions& options) {
    const auto regexes = FilterEngine::compileRegexes(options);
    EXPECT_FALSE(regexes.error);
    return {FilterEngine::compile(options, regexes.regexes), options, regexes.regexes};
}

TEST(FilterIncrementalTest, EditedLineFollowsTheFilter) {
    for (const bool exclude : {false, true}) {
        auto options = joined({text("needle")}, FilterCombinator::or_);
        options.exclude = exclude;
        const MemoryDocument before("a\nplain\nc");
        auto outcome = FilterEngine::filter(before, options, 0,
                                            std::make_shared<platform::CancellationToken>());
        auto& bits = outcome.projection->bitset();
        ASSERT_EQ(bits.isVisible(1), exclude);
        const MemoryDocument after("a\nnow a needle\nc", 2);
        // The result is the line's new visibility, not whether it matched: with exclude on, the
        // line that now holds the word gives false.
        EXPECT_EQ(FilterEngine::reevaluateLine(after, compiled(options), 1, bits), !exclude);
        EXPECT_EQ(bits.isVisible(1), !exclude);
        // The bitset's count must follow the change in place. With exclude all 3 lines were
        // visible and 2 remain; without it the count goes from 0 to 1.
        EXPECT_EQ(bits.visibleCount(), exclude ? 2 : 1);
    }
}

TEST(FilterIncrementalTest, NewContinuationLineFindsItsHead) {
    auto options = joined({}, FilterCombinator::or_);
    options.severityGate = LogSeverityRange{LogSeverity::error, LogSeverity::fatal};
    options.logContext = isoContext();
    const MemoryDocument document(
        "2024-03-07 12:00:00 INFO a\n2024-03-07 12:00:01 ERROR b\n  at x\n  typed here");
    storage::LineVisibilityBitset bits(document.lineCount());
    EXPECT_TRUE(FilterEngine::reevaluateLine(document, compiled(options), 3, bits));
    EXPECT_FALSE(FilterEngine::reevaluateLine(document, compiled(options), 0, bits));
}

TEST(FilterIncrementalTest, EmptyRowsJoinedByOr) {
    const MemoryDocument document("cat\ndog\nbird");
    // Judges each line twice, by a full run and by the call for single lines, and wants both to
    // give the expected value. An edited line would otherwise change its visibility without its
    // text having a reason to.
    const auto agree = [&](const FilterOptions& options, std::vector<bool> expected) {
        const auto predicate = compiled(options);
        const auto outcome = FilterEngine::filter(document, options, 0,
                                                  std::make_shared<platform::CancellationToken>());
        for (int64_t l = 0; l < document.lineCount(); ++l) {
            const std::string line = document.lineText(l);
            // Each line gets a new cursor and cache, so no result can depend on the lines judged
            // before it.
            auto cursor = FilterEngine::makeSignalCursor(predicate.matchers, &document);
            FilterEngine::LineTextCache cache;
            const bool mark = FilterEngine::evaluateLines(
                {reinterpret_cast<const uint8_t*>(line.data()), line.size()}, nullptr, cursor, l, 0,
                predicate, cache);
            EXPECT_EQ(mark, expected[static_cast<size_t>(l)])
                << options.toJson().dump() << " line " << l;
            EXPECT_EQ(outcome.projection->isVisible(l), expected[static_cast<size_t>(l)])
                << "run, line " << l;
        }
    };
    // A regular expression row and an empty row: only the expression decides.
    agree(joined({regexRow("c.t"), text("")}, FilterCombinator::or_), {true, false, false});
    // A byte-matched row and an empty row: trivially true.
    agree(joined({text("cat"), text("")}, FilterCombinator::or_), {true, true, true});
}

TEST(FilterIncrementalTest, GateFromNoneLetsAnEmptyLinePass) {
    // The negated row accepts the empty line in both halves of the test, so only the gate can
    // change the result.
    auto options = joined({text("x", true, false, true)}, FilterCombinator::or_);
    options.severityGate = LogSeverityRange{LogSeverity::none, LogSeverity::warn};
    const auto predicate = compiled(options);
    auto cursor = FilterEngine::makeSignalCursor(predicate.matchers, nullptr);
    FilterEngine::LineTextCache cache;
    EXPECT_TRUE(FilterEngine::evaluateLine({}, nullptr, cursor, 0, 0, predicate, cache));
    // An empty line has severity none. Raising the minimum from none to trace leaves it just below
    // the gate.
    options.severityGate->minimum = LogSeverity::trace;
    const auto stricter = compiled(options);
    EXPECT_FALSE(FilterEngine::evaluateLine({}, nullptr, cursor, 0, 0, stricter, cache));
}

class OutOfSliceTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        tavrin::test::writeFile(path, content);
        return path.string();
    }
    // With both bounds at 0 the slice is empty, and the whole file is scanned. The call runs to
    // its end on the calling thread, so results and progress can be read right after it.
    WholeFileFilterScanResult scan(const FilterOptions& options, const std::string& path,
                                   int64_t lower = 0, int64_t upper = 0,
                                   storage::LineEnding ending = storage::LineEnding::lf,
                                   int64_t limit = 10'000,
                                   const std::function<void(double)>& progress = {}) {
        return FilterEngine::scanOutsideSliceNow(options, path, ending, lower, upper, limit, token_,
                                                 progress);
    }
    std::vector<int64_t> lines(const WholeFileFilterScanResult& result) {
        std::vector<int64_t> out;
        for (const auto& m : result.matches) out.push_back(m.line);
        return out;
    }
    tavrin::test::TempDir dir_;
    // Every call of scan() within a test shares this token, so once it is cancelled, later scans
    // need one of their own. GoogleTest builds a new fixture for each test, which brings a new
    // token.
    platform::CancellationToken token_;
};

TEST_F(OutOfSliceTest, EmptyFileMissingFileAndInvalidRegex) {
    // An empty file is a normal scan with no hits, whereas a file that cannot be opened sets
    // failed.
    const auto empty = scan(joined({text("a")}, FilterCombinator::or_), write("empty.log", ""));
    EXPECT_EQ(empty.totalMatchCount, 0);
    EXPECT_FALSE(empty.failed);
    EXPECT_FALSE(empty.cancelled);
    EXPECT_TRUE(
        scan(joined({text("a")}, FilterCombinator::or_), (dir_ / "missing.log").string()).failed);
    const auto invalid =
        scan(joined({regexRow("a(")}, FilterCombinator::or_), write("a.log", "a\n"));
    EXPECT_TRUE(invalid.failed);
    EXPECT_EQ(invalid.totalMatchCount, 0);
}

TEST_F(OutOfSliceTest, SliceBoundaries) {
    // Line starts: 0, 4, 8, 12, 16 ("hit\n" each), no final terminator.
    const auto path = write("b.log", "hit\nhit\nhit\nhit\nhit");
    const auto options = joined({text("hit")}, FilterCombinator::or_);
    // Slice [5, 12): line 1 starts one byte before it and is evaluated; line 2
    // starts inside; line 3 starts exactly at the upper bound.
    const auto result = scan(options, path, 5, 12);
    EXPECT_EQ(lines(result), (std::vector<int64_t>{0, 1, 3, 4}));
    EXPECT_EQ(result.matches[2].lineByteStart, 12);
    EXPECT_EQ(lines(scan(options, path, 4, 12)), (std::vector<int64_t>{0, 3, 4}));
}

TEST_F(OutOfSliceTest, CrlfLinesKeepTheirCarriageReturnButPreviewsDoNot) {
    const auto path = write("c.log", "one\r\ntwo\r\n");
    // The pattern can only match if the carriage return is still part of the line's text; "one"
    // fails it for its last letter.
    const auto result = scan(joined({regexRow("o\\r$")}, FilterCombinator::or_), path, 0, 0,
                             storage::LineEnding::crlf);
    EXPECT_EQ(lines(result), (std::vector<int64_t>{1}));
    EXPECT_EQ(result.matches[0].preview, "two");
    const auto cr = scan(joined({text("two")}, FilterCombinator::or_), write("d.log", "one\rtwo"),
                         0, 0, storage::LineEnding::cr);
    EXPECT_EQ(lines(cr), (std::vector<int64_t>{1}));
}

TEST_F(OutOfSliceTest, PreviewIsCutAt200Bytes) {
    const std::string longLine = "x" + std::string(299, 'a') + "\n";
    const std::string cutCharacter =
        std::string(199, 'b') + "é tail\n";  // é spans bytes 199 and 200
    // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
    // one.
    const std::string invalidByte =
        "a\xFF"
        "b \xC3\xA9\n";
    // The empty row matches everything, so each of the three lines yields a preview.
    const auto result = scan(joined({text("")}, FilterCombinator::or_),
                             write("e.log", longLine + cutCharacter + invalidByte));
    ASSERT_EQ(result.matches.size(), 3u);
    EXPECT_EQ(result.matches[0].preview, "x" + std::string(199, 'a'));
    // The cut after byte 199 leaves only the first half of the two-byte letter, which becomes the
    // replacement character. Its three bytes make this preview 202 bytes long, so the limit
    // applies before the repair.
    EXPECT_EQ(result.matches[1].preview, std::string(199, 'b') + "\xEF\xBF\xBD");
    EXPECT_EQ(result.matches[2].preview,
              "a\xEF\xBF\xBD"
              "b \xC3\xA9");
}

TEST_F(OutOfSliceTest, CollectsUpToTheLimitButCountsEveryHit) {
    std::string content;
    for (int i = 0; i < 25'000; ++i) content += "hit " + std::to_string(i) + "\n";
    const auto result = scan(joined({text("hit")}, FilterCombinator::or_), write("f.log", content));
    // The limit bounds only the matches that are kept, so the total can be larger than the list.
    EXPECT_EQ(result.totalMatchCount, 25'000);
    ASSERT_EQ(result.matches.size(), 10'000u);
    EXPECT_EQ(result.matches.back().line, 9'999);
    EXPECT_EQ(result.matches.back().preview, "hit 9999");
}

TEST_F(OutOfSliceTest, LongAndOverLongLines) {
    const auto options = joined({text("NEEDLE")}, FilterCombinator::or_);
    // A 3 MiB line inside one 8 MiB block is evaluated whole.
    const auto whole = scan(
        options, write("g.log", "start\n" + std::string(3 << 20, 'a') + "NEEDLE\nend NEEDLE\n"));
    EXPECT_EQ(lines(whole), (std::vector<int64_t>{1, 2}));

    // A line that starts 1.5 MiB before the end of the first block: only the
    // buffered part is evaluated, the rest up to its terminator is skipped.
    const size_t block = FilterEngine::kOutOfSliceBlockBytes;
    // 3 << 19 is 1.5 MiB, while the line itself is a little over 3 MiB, so about half of it lies
    // past the end of the block.
    const size_t lineStart = block - (3 << 19);
    std::string content(lineStart - 1, 'f');
    content += "\n";
    content += "HEAD NEEDLE " + std::string(3 << 20, 'z') + " NEEDLE-late\nnext NEEDLE\n";
    // The word searched for stands near the end of the long line, in the skipped part, so nothing
    // is found.
    const auto skipped =
        scan(joined({text("NEEDLE-late")}, FilterCombinator::or_), write("h.log", content));
    EXPECT_EQ(skipped.totalMatchCount, 0);
    const auto counted = scan(options, write("i.log", content));
    EXPECT_EQ(lines(counted), (std::vector<int64_t>{1, 2}));
    // "next NEEDLE" and its break are 12 bytes. The exact start and the line number 2 show that
    // skipped bytes and their break are still counted.
    EXPECT_EQ(counted.matches[1].lineByteStart, static_cast<int64_t>(content.size() - 12));
}

// The out-of-slice scan as it reads without skipping: every line outside the
// slice evaluated on its own bytes, every line inside it observed.
std::vector<std::pair<int64_t, int64_t>> evaluatedOneByOne(const FilterOptions& options,
                                                           const std::string& content,
                                                           int64_t lower, int64_t upper) {
    const auto predicate = compiled(options);
    auto cursor = FilterEngine::makeSignalCursor(predicate.matchers, nullptr);
    FilterEngine::LineTextCache cache;
    std::vector<std::pair<int64_t, int64_t>> hits;
    size_t at = 0;
    for (int64_t line = 0; at < content.size(); ++line) {
        const size_t lf = content.find('\n', at);
        // The range handed on includes the line feed, which a row may name. Because at then equals
        // the size after a final break, no empty line is added there.
        const size_t end = lf == std::string::npos ? content.size() : lf + 1;
        const auto* bytes = reinterpret_cast<const uint8_t*>(content.data()) + at;
        const auto start = static_cast<int64_t>(at);
        if (start >= lower && start < upper) {
            // A line in the slice is still shown to the cursor, since it may be the head whose
            // severity a later line takes.
            cursor.observe(line, start, bytes, end - at);
        } else {
            // The folded copy has the same length as the line, so positions in the two agree; rows
            // that ignore case can be matched against it.
            std::vector<uint8_t> folded(end - at);
            FilterEngine::foldAscii(bytes, end - at, folded.data());
            // With exclude on, the comparison turns the answer round, and lines that evaluate to
            // false become the hits.
            if (FilterEngine::evaluateLine({bytes, end - at}, folded.data(), cursor, line, start,
                                           predicate, cache) != options.exclude)
                hits.emplace_back(line, start);
        }
        at = end;
    }
    return hits;
}

TEST_F(OutOfSliceTest, LinesPassedOverForWantingALiteralAreThoseThatCannotMatch) {
    const std::string records =
        "2026-01-01 10:00:00 ERROR disk full\n"
        "  at frame ERROR\n"
        "2026-01-01 10:00:01 WARN disk slow\n"
        "2026-01-01 10:00:02 INFO error in lower case\n"
        "xERRORx glued\n"
        "\n"
        "2026-01-01 10:00:03 INFO café ÉRROR\n"
        "Error: mixed case, disk\n"
        "2026-01-01 10:00:04 ERROR boom\n"
        "  retry disk\n";
    // Long lines up to a line whose "ERROR" straddles the end of the first
    // read block, then the records again and a last line without a break.
    const size_t block = FilterEngine::kOutOfSliceBlockBytes;
    std::string content = records;
    // Lines of 1,000 bytes keep the number of lines in an 8 MiB block near 8,400. That is below
    // the default limit of 10,000 kept matches, so even the exclude case can be compared in full.
    const std::string filler = std::string(999, 'o') + "\n";
    while (content.size() + 2 * filler.size() < block) content += filler;
    // Ends this line exactly 20 bytes before the block's end. The loop above leaves at least 1,001
    // bytes free, so the length cannot drop below zero.
    content += std::string(block - 20 - content.size() - 1, 'p') + "\n";
    // 17 letters bring the word to 3 bytes before the end: "ERR" falls in the first block and "OR"
    // in the second.
    content += std::string(17, 'q') + "ERROR disk straddles\n";
    content += records + "tail ERROR";
    ASSERT_EQ(content.substr(block - 3, 5), "ERROR");
    const auto path = write("literals.log", content);

    const auto mixed = [] {
        auto o = joined({text("ERROR"), text("disk"), text("mixed")}, FilterCombinator::and_);
        // One joiner for each of the two gaps, so the rows read ERROR and disk or mixed.
        o.joiners = {FilterCombinator::and_, FilterCombinator::or_};
        return o;
    };
    const auto withContext = [](FilterOptions o) {
        o.logContext = isoContext();
        return o;
    };
    const auto excluded = [](FilterOptions o) {
        o.exclude = true;
        return o;
    };
    const auto gated = [&](FilterOptions o) {
        o.severityGate = LogSeverityRange{LogSeverity::warn, LogSeverity::fatal};
        return withContext(o);
    };
    const struct Case {
        const char* name;
        FilterOptions options;
    } cases[] = {
        {"literal", joined({text("ERROR")}, FilterCombinator::or_)},
        {"ignoring case", joined({text("error", false)}, FilterCombinator::or_)},
        {"whole word", joined({text("ERROR", true, true)}, FilterCombinator::or_)},
        {"and", joined({text("disk"), text("ERROR")}, FilterCombinator::and_)},
        {"or", joined({text("WARN"), text("glued", false)}, FilterCombinator::or_)},
        {"mixed joiners", mixed()},
        {"literal naming the break", joined({text("full\n")}, FilterCombinator::or_)},
        {"exclude", excluded(joined({text("ERROR")}, FilterCombinator::or_))},
        {"negated row",
         joined({text("ERROR", true, false, true), text("disk")}, FilterCombinator::and_)},
        {"regular expression", joined({regexRow("ERR?OR")}, FilterCombinator::or_)},
        {"gate", gated(joined({text("disk")}, FilterCombinator::or_))},
        {"severity row",
         withContext(joined({severityRow(LogSeverity::error, LogSeverity::fatal), text("glued")},
                            FilterCombinator::or_))},
        {"empty row or a literal", joined({text(""), text("ERROR")}, FilterCombinator::or_)},
        {"empty row and a literal", joined({text(""), text("ERROR")}, FilterCombinator::and_)},
        {"non-ASCII ignoring case", joined({text("érror", false)}, FilterCombinator::or_)},
    };
    // The second slice starts halfway through the first records and ends with the block. The
    // straddling line starts 20 bytes earlier, so it counts as inside, while the repeated records
    // after it are scanned.
    const std::pair<int64_t, int64_t> slices[] = {
        {0, 0}, {static_cast<int64_t>(records.size()) / 2, static_cast<int64_t>(block)}};
    for (const auto& c : cases) {
        for (const auto& [lower, upper] : slices) {
            const auto expected = evaluatedOneByOne(c.options, content, lower, upper);
            const auto result = scan(c.options, path, lower, upper);
            std::vector<std::pair<int64_t, int64_t>> found;
            // Both the line number and the byte start are compared, so a passage that was skipped
            // but miscounted shows up at the next hit.
            for (const auto& m : result.matches) found.emplace_back(m.line, m.lineByteStart);
            EXPECT_EQ(found, expected) << c.name << ", slice from " << lower;
            EXPECT_EQ(result.totalMatchCount, static_cast<int64_t>(expected.size())) << c.name;
        }
    }
}

// The scan split into units gives what the block-by-block scan gives, with
// blocks and units of a few bytes so that small files reach every edge:
// hits on either side of a unit end, a literal straddling one, a line that
// runs over several units and one cut at a block end, empty lines, CR LF,
// no final line break, slices, and limits on the kept hits.
TEST_F(OutOfSliceTest, SplitScanFindsWhatTheBlockByBlockScanFinds) {
    using Split = FilterEngine::OutOfSliceLimits::Split;
    // Sizes are picked against the units below. In "straddling units" the first word covers bytes
    // 13 to 17, so a unit of 8 or 16 bytes ends inside it, at 16.
    const struct Fixture {
        const char* name;
        std::string content;
        storage::LineEnding ending;
    } fixtures[] = {
        {"short lines", "ERROR a\nok\nERROR\n\n\nxERRORx\nerror b\nfine\nERROR c\nERR\nOR\n",
         storage::LineEnding::lf},
        {"straddling units",
         std::string(13, 'a') + "ERROR" + std::string(10, 'b') + "\n" + std::string(14, 'c') +
             "\nERROR\n" + std::string(30, 'd') + "ERROR\nend",
         storage::LineEnding::lf},
        {"long lines",
         "head ERROR\n" + std::string(50, 'x') + "ERROR late\n" + std::string(100, 'y') + "\n" +
             "ERROR " + std::string(120, 'z') + " tail ERROR\nlast ERROR",
         storage::LineEnding::lf},
        {"crlf", "one ERROR\r\n\r\ntwo\r\nERROR three\r\n" + std::string(40, 'e') + "\r\nError\r\n",
         storage::LineEnding::crlf},
        {"cr", "ERROR one\rtwo\r\rERROR" + std::string(70, 'r') + "\rthree ERROR",
         storage::LineEnding::cr},
        {"no line break", std::string(90, 'n') + "ERROR", storage::LineEnding::lf},
    };
    const struct Case {
        const char* name;
        FilterOptions options;
    } cases[] = {
        {"literal", joined({text("ERROR")}, FilterCombinator::or_)},
        {"ignoring case", joined({text("error", false)}, FilterCombinator::or_)},
        {"whole word", joined({text("ERROR", true, true)}, FilterCombinator::or_)},
        {"and", joined({text("ERROR"), text("a")}, FilterCombinator::and_)},
        {"regular expression", joined({regexRow("E.R+OR\\b")}, FilterCombinator::or_)},
        {"empty lines", joined({regexRow("^\\r?$")}, FilterCombinator::or_)},
        {"negated row", joined({text("ERROR", true, false, true)}, FilterCombinator::or_)},
    };
    for (const auto& fixture : fixtures) {
        const auto path = write("split.log", fixture.content);
        const auto size = static_cast<int64_t>(fixture.content.size());
        for (const auto& c : cases) {
            // In "straddling units" lines start at 0, 29, 44 and 50, among others. The slice from
            // 20 to 45 takes in those at 29 and 44, and the one at 50 is scanned again.
            for (const auto& [lower, upper] : {std::pair<int64_t, int64_t>{0, 0}, {20, 45}}) {
                for (const size_t unit : {8, 16, 64}) {
                    // A limit of 2 is often reached partway. The split scan must still keep the
                    // two hits that come first in the file and go on counting the rest.
                    for (const int64_t limit : {int64_t{2}, int64_t{100}}) {
                        FilterEngine::OutOfSliceLimits limits{64, 40, unit, Split::sequential};
                        const auto expected = FilterEngine::scanOutsideSliceNow(
                            c.options, path, fixture.ending, lower, upper, limit, token_, {},
                            limits);
                        // Only the way of splitting changes between the two scans; block and unit
                        // sizes stay the same, so any difference comes from the split.
                        limits.split = Split::parallel;
                        const auto result = FilterEngine::scanOutsideSliceNow(
                            c.options, path, fixture.ending, lower, upper, limit, token_, {},
                            limits);
                        const auto where = std::string(fixture.name) + ", " + c.name + ", unit " +
                                           std::to_string(unit) + ", slice " +
                                           std::to_string(lower) + ", limit " +
                                           std::to_string(limit) + ", size " + std::to_string(size);
                        EXPECT_EQ(result.matches, expected.matches) << where;
                        EXPECT_EQ(result.totalMatchCount, expected.totalMatchCount) << where;
                        EXPECT_FALSE(result.failed || result.cancelled || result.incomplete)
                            << where;
                    }
                }
            }
        }
    }
}

TEST_F(OutOfSliceTest, ExcludeWithGate) {
    auto options = joined({text("keep")}, FilterCombinator::or_);
    options.exclude = true;
    options.severityGate = LogSeverityRange{LogSeverity::warn, LogSeverity::fatal};
    const auto result =
        scan(options, write("j.log", "INFO other\nERROR other\nERROR keep\nWARN other"));
    EXPECT_EQ(lines(result), (std::vector<int64_t>{1, 3}));
}

TEST_F(OutOfSliceTest, HeadInsideTheSliceLendsItsSeverity) {
    auto options = joined({}, FilterCombinator::or_);
    options.severityGate = LogSeverityRange{LogSeverity::error, LogSeverity::fatal};
    options.logContext = isoContext();
    const std::string head = "2024-03-07 12:00:01 ERROR boom\n";
    const auto result =
        scan(options, write("k.log", head + "  at x\n2024-03-07 12:00:02 INFO ok\n  at y\n"), 0,
             static_cast<int64_t>(head.size()));
    EXPECT_EQ(lines(result), (std::vector<int64_t>{1}));
}

TEST_F(OutOfSliceTest, AFileTruncatedDuringTheScanMakesItIncomplete) {
    std::string content;
    while (content.size() < 3 * FilterEngine::kOutOfSliceBlockBytes) content += "hit line\n";
    const auto path = write("t.log", content);
    const auto options = joined({text("hit")}, FilterCombinator::or_);
    const auto whole = scan(options, path);
    EXPECT_FALSE(whole.incomplete);
    // Each line is 9 bytes, so the division is exact.
    EXPECT_EQ(whole.totalMatchCount, static_cast<int64_t>(content.size() / 9));

    // After the first block the file loses all but one more block.
    const auto truncated = scan(options, path, 0, 0, storage::LineEnding::lf, 10, [&](double) {
        // The callback runs between reads, so the file shrinks while the scan is under way.
        // Further calls set the same size again and change nothing.
        std::filesystem::resize_file(path, 2 * FilterEngine::kOutOfSliceBlockBytes);
    });
    EXPECT_FALSE(truncated.failed);
    EXPECT_TRUE(truncated.incomplete);
    EXPECT_NE(truncated.incompleteReason.find("truncated on disk"), std::string::npos);
    // Two blocks hold at most this many lines of 9 bytes; the 1 allows for a last line cut by the
    // truncation.
    EXPECT_LE(truncated.totalMatchCount,
              static_cast<int64_t>(2 * FilterEngine::kOutOfSliceBlockBytes / 9 + 1));
}

TEST_F(OutOfSliceTest, CancellationKeepsHitsSoFar) {
    std::string content;
    while (content.size() < 3 * FilterEngine::kOutOfSliceBlockBytes) content += "hit line\n";
    const auto path = write("l.log", content);
    int calls = 0;
    const auto result = scan(joined({text("hit")}, FilterCombinator::or_), path, 0, 0,
                             storage::LineEnding::lf, 10, [&](double) {
                                 ++calls;
                                 // Cancels from inside the first progress report. That no second
                                 // report follows shows that the token is looked at before more
                                 // blocks are reported.
                                 token_.cancel();
                             });
    EXPECT_TRUE(result.cancelled);
    EXPECT_EQ(calls, 1);
    // Hits from the block already scanned are kept, and one block sets the upper bound, again with
    // 1 for a cut line.
    EXPECT_GT(result.totalMatchCount, 0);
    EXPECT_LE(result.totalMatchCount,
              static_cast<int64_t>(FilterEngine::kOutOfSliceBlockBytes / 9 + 1));

    // Stopping on request is told apart from a file that came up short.
    EXPECT_FALSE(result.incomplete);

    // The fixture's token is already cancelled by now. This one is cancelled before the scan
    // begins, which must give no hits at all.
    platform::CancellationToken cancelled;
    cancelled.cancel();
    const auto early =
        FilterEngine::scanOutsideSliceNow(joined({text("hit")}, FilterCombinator::or_), path,
                                          storage::LineEnding::lf, 0, 0, 10, cancelled);
    EXPECT_TRUE(early.cancelled);
    EXPECT_EQ(early.totalMatchCount, 0);
}

}  // namespace
}  // namespace tavrin::search

namespace tavrin::search {
namespace {

using namespace filtertest;

class FilterAsyncTest : public tavrin::test::ManualLoopTest {};

TEST_F(FilterAsyncTest, FilterAsyncReturnsAtOnceAndDropsOutcomesOfOwnersThatAreGone) {
    // Reads wait until the reader is opened, so neither run can finish before the owner is
    // destroyed below.
    auto gated = std::make_shared<search::test::GatedReader>(
        std::make_shared<MemoryDocument>("a hit\nb\nc hit"));
    auto owner = std::make_unique<platform::OwnerToken>();
    std::optional<FilterOutcome> kept;
    bool dropped = true;
    bool posted = false;
    // The guard ties the callback to the owner's life: once the owner is gone, calling it does
    // nothing, and the flag keeps its first value.
    auto guarded = owner->guard([&](FilterOutcome) { dropped = false; });
    FilterEngine::filterAsync(gated, joined({text("hit")}, FilterCombinator::or_), 0,
                              std::make_shared<platform::CancellationToken>(), {},
                              [&](FilterOutcome result) { kept = std::move(result); });
    // The second run wraps the guarded callback in a plain one. The outer part records that the
    // result arrived, even though the inner part then drops it.
    FilterEngine::filterAsync(gated, joined({text("hit")}, FilterCombinator::or_), 0,
                              std::make_shared<platform::CancellationToken>(), {},
                              [&posted, guarded](FilterOutcome result) mutable {
                                  posted = true;
                                  guarded(std::move(result));
                              });
    // Both runs wait for their first read, and the entry returned.
    EXPECT_FALSE(kept.has_value());
    owner.reset();
    gated->open();
    // Waits for both results. Without posted, a true dropped could just mean that the second
    // result had not come yet.
    ASSERT_TRUE(loop().runUntil([&] { return kept.has_value() && posted; }));
    EXPECT_FALSE(gated->waitedTooLong());
    EXPECT_EQ(kept->matchingLineCount, 2);
    EXPECT_TRUE(dropped);
}

TEST_F(FilterAsyncTest, CompletionsArriveOnTheMainLoop) {
    auto document = std::make_shared<MemoryDocument>("a hit\nb\nc hit");
    std::optional<FilterOutcome> outcome;
    // The callback writes to a local by reference, so the loop has to deliver the result before
    // the test ends.
    FilterEngine::filterAsync(document, joined({text("hit")}, FilterCombinator::or_), 0,
                              std::make_shared<platform::CancellationToken>(), {},
                              [&](FilterOutcome result) { outcome = std::move(result); });
    EXPECT_FALSE(outcome);  // not before the main loop runs
    ASSERT_TRUE(loop().runUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->matchingLineCount, 2);

    tavrin::test::TempDir dir;
    tavrin::test::writeFile(dir / "x.log", "hit\nmiss\nhit\n");
    std::optional<WholeFileFilterScanResult> scan;
    std::vector<double> fractions;
    FilterEngine::scanOutsideSlice(
        joined({text("hit")}, FilterCombinator::or_), (dir / "x.log").string(),
        [&](WholeFileFilterScanResult result) { scan = std::move(result); },
        storage::LineEnding::lf, 0, 4, 10'000, std::make_shared<platform::CancellationToken>(),
        [&](double f) { fractions.push_back(f); });
    EXPECT_FALSE(scan);
    ASSERT_TRUE(loop().runUntil([&] { return scan.has_value(); }));
    // Lines start at 0, 4 and 9. The slice from 0 to 4 holds only the first, which leaves the hit
    // at 9.
    EXPECT_EQ(scan->totalMatchCount, 1);  // line 0 lies inside the slice
    // A file smaller than one block gives a single report, already at the full fraction.
    EXPECT_EQ(fractions, std::vector<double>{1.0});
}

}  // namespace
}  // namespace tavrin::search
