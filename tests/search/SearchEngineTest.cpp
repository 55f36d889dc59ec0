/*
 * Runs searches over texts in memory and checks the matches, their order and line numbers, the
 * counts, and the flags of cancelled, timed out, truncated and stale results. The fixture's run()
 * calls SearchEngine::run and has the result on return, while tests of SearchEngine::search pump
 * the manual loop until the completion has come. Tests of time limits and of cancelling midway
 * swap in a clock that steps at each reading, and the fixture's clock is set again after the run.
 * Tests that count stretches or progress take the number of chunks from RunPolicy::chunkPlan, as
 * it depends on the processors of the machine.
 */
#include "search/SearchEngine.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "SearchTestSupport.h"
#include "SteppingClock.h"
#include "TestSupport.h"
#include "platform/OwnerToken.h"
#include "platform/Queues.h"
#include "search/SearchScanners.h"

namespace tavrin::search {
namespace {

using tavrin::test::SteppingClock;
using test::MemoryBytes;
using test::MemoryLines;
using test::MemoryReader;
using Spans = std::vector<std::pair<uint64_t, uint64_t>>;

// Leaves out the line fields, so that a test can compare byte starts and lengths alone.
Spans spans(const SearchResult& result) {
    Spans out;
    for (const auto& m : result.matches) out.emplace_back(m.matchByteStart, m.matchByteLength);
    return out;
}

// The stepping clock of these tests starts at one second.
std::shared_ptr<SteppingClock> steppingClock(double stepSeconds) {
    return std::make_shared<SteppingClock>(stepSeconds, 1'000'000'000ULL);
}

class SearchEngineTest : public tavrin::test::ManualLoopTest {
protected:
    // Runs and checks the found stretches the run hands over while it goes:
    // in document order they follow one another from 0 to the end of the
    // text, and each holds exactly the result's matches that start in it.
    // Returns how many there were.
    size_t expectStretchesTileTheResult(const std::string& text, const SearchOptions& options) {
        MemoryBytes bytes(text);
        MemoryLines lines(text);
        platform::CancellationToken token;
        // Stretches can be handed over by several workers at once, so the list needs a lock.
        std::mutex lock;
        std::vector<SearchPartial> stretches;
        const SearchResult result =
            SearchEngine::run(SearchEngine::kMatchCap, options, MemoryReader(bytes, lines), token,
                              {}, [&](SearchPartial stretch) {
                                  std::lock_guard guard(lock);
                                  stretches.push_back(std::move(stretch));
                              });
        // Stretches arrive in the order the workers finish, not in document order.
        std::sort(stretches.begin(), stretches.end(),
                  [](const auto& a, const auto& b) { return a.byteStart < b.byteStart; });
        uint64_t at = 0;
        std::vector<SearchMatch> joined;
        for (const SearchPartial& stretch : stretches) {
            // Each stretch has to start where the one before ended: a gap would lose text, an
            // overlap could show a match twice.
            EXPECT_EQ(stretch.byteStart, at);
            EXPECT_LT(stretch.byteStart, stretch.byteEnd);
            joined.insert(joined.end(), stretch.matches.begin(), stretch.matches.end());
            // A match belongs to the stretch it starts in. Only its start is checked, as one that
            // spans lines may end past the stretch.
            for (const SearchMatch& m : stretch.matches) {
                EXPECT_GE(m.matchByteStart, stretch.byteStart);
                EXPECT_LT(m.matchByteStart, stretch.byteEnd);
            }
            at = stretch.byteEnd;
        }
        // Also catches a missing last stretch, which the checks inside the loop would not see.
        EXPECT_EQ(at, text.size()) << options.query;
        EXPECT_EQ(joined, result.matches) << options.query;
        return stretches.size();
    }

    // Searches with a token that nobody else holds, so a cancelled result can only come from the
    // run itself.
    SearchResult run(const std::string& text, SearchOptions options,
                     int64_t cap = SearchEngine::kMatchCap) {
        MemoryBytes bytes(text);
        MemoryLines lines(text);
        platform::CancellationToken token;
        return SearchEngine::run(cap, options, MemoryReader(bytes, lines), token);
    }
    // Runs with a clock of its own, restored afterwards.
    SearchResult runWithClock(std::shared_ptr<platform::Clock> clock, const MemoryBytes& bytes,
                              const MemoryLines& lines, platform::CancellationToken& token,
                              SearchOptions options) {
        // The clock is shared by the whole platform layer. It must be in place before the run
        // starts, as the run's first reading counts as its start time.
        platform::setClock(clock);
        SearchResult result =
            SearchEngine::run(SearchEngine::kMatchCap, options, MemoryReader(bytes, lines), token);
        platform::setClock(clock_);
        return result;
    }
};

std::string numberedLines(int count, std::string_view word) {
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "line " + std::to_string(i) + " " + std::string(word) + "\n";
    return text;
}

TEST_F(SearchEngineTest, ChunkPlanAndTimeAllowanceFollowTheDocumentSize) {
    struct Case {
        int64_t lines;
        unsigned processors;
        // The chunk length in lines, then the number of chunks. The plans fit four chunks per
        // processor with the length rounded up, but no less than 1,000 lines: 10,000 lines on 8
        // processors would come to 313 each and get ten chunks of 1,000 instead, while 1,000,001
        // lines get 31,251 each.
        RunPolicy::ChunkPlan expected;
    } cases[] = {
        {999, 8, {1000, 1}},
        {10000, 8, {1000, 10}},
        {1'000'000, 8, {31250, 32}},
        {1'000'001, 8, {31251, 32}},
        {5000, 0, {1250, 4}},  // no processor reported counts as one
        {0, 8, {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunPolicy::chunkPlan(c.lines, c.processors, SearchEngine::kMinimumChunkLines),
                  c.expected)
            << c.lines << " lines";

    // Ten seconds is the least. The 102.4 seconds for 1 GiB fit a tenth of a second per MiB, by
    // which 50 MiB would get only five and is held at ten.
    EXPECT_DOUBLE_EQ(RunPolicy::timeAllowance(0), 10.0);
    EXPECT_DOUBLE_EQ(RunPolicy::timeAllowance(50ULL << 20), 10.0);
    EXPECT_DOUBLE_EQ(RunPolicy::timeAllowance(1ULL << 30), 102.4);
}

TEST_F(SearchEngineTest, RunsThatEndBeforeScanningGiveTheEmptyOrCompileErrorResult) {
    const std::string text = "alpha\nbeta\n";
    // An empty query ends the run in both modes; as a regular expression it gives no compile error
    // either.
    for (bool regex : {false, true}) {
        const auto result = run(text, {.query = "", .regex = regex});
        EXPECT_TRUE(result.matches.empty());
        EXPECT_FALSE(result.cancelled);
        EXPECT_FALSE(result.compileError.has_value());
        EXPECT_EQ(result.totalMatchCount, 0);
    }
    const auto bad = run(text, {.query = "(unclosed", .regex = true});
    ASSERT_TRUE(bad.compileError.has_value());
    // Looks for one word only, so the rest of the message is free to change.
    EXPECT_NE(bad.compileError->find("parenthesis"), std::string::npos) << *bad.compileError;
    EXPECT_TRUE(bad.matches.empty());
    EXPECT_FALSE(bad.truncated);

    // A line-break needle longer than the document.
    EXPECT_EQ(run("a\nb", {.query = "a\\nb\\nc", .escapes = true}).totalMatchCount, 0);
}

TEST_F(SearchEngineTest, ADocumentWithoutIndexedLinesStillFindsLineBreakNeedles) {
    const std::string text = "foo\nbar foo\nbar";
    MemoryBytes bytes(text);
    // There are no lines to go through, so the searches that work line by line find nothing, and
    // that is not reported as a cancellation.
    const MemoryLines lines = MemoryLines::none();
    platform::CancellationToken token;
    for (const auto& options :
         {SearchOptions{.query = "foo", .caseSensitive = true},
          SearchOptions{.query = "fo+", .caseSensitive = true, .regex = true}}) {
        const auto result = SearchEngine::run(100, options, MemoryReader(bytes, lines), token);
        EXPECT_TRUE(result.matches.empty()) << options.query;
        EXPECT_FALSE(result.cancelled);
    }
    const auto result =
        SearchEngine::run(100, {.query = "foo\\nbar", .caseSensitive = true, .escapes = true},
                          MemoryReader(bytes, lines), token);
    // A needle with a line break is looked for in the bytes, so it is found without an index. Line
    // and line start are then 0 even for the match at byte 8.
    EXPECT_EQ(result.matches, (std::vector<SearchMatch>{{0, 0, 0, 7}, {0, 0, 8, 7}}));

    // While the index is still being built its last line has no known end
    // and is left out.
    const MemoryLines building(text, false);
    EXPECT_EQ(
        SearchEngine::run(100, {.query = "bar"}, MemoryReader(bytes, building), token).matches,
        (std::vector<SearchMatch>{{1, 4, 4, 3}}));
}

TEST_F(SearchEngineTest, LineBreakQueriesSpanLinesOnlyAsLiterals) {
    const std::string text = "one foo\nbar two\r\nthree\r\nfour";
    const auto literal = run(text, {.query = "foo\\nbar", .caseSensitive = true, .escapes = true});
    EXPECT_EQ(literal.matches, (std::vector<SearchMatch>{{0, 0, 4, 7}}));
    // The same text as a regular expression only ever sees one line.
    EXPECT_EQ(
        run(text, {.query = "foo\\nbar", .caseSensitive = true, .regex = true}).totalMatchCount, 0);
    // A CR LF pair alone takes the line-break run.
    const auto crlf = run(text, {.query = "\\r\\n", .escapes = true});
    // The breaks after "two" and "three" are found; the bare "\n" at byte 7 is not, since it has
    // no "\r" before it.
    EXPECT_EQ(spans(crlf), (Spans{{15, 2}, {22, 2}}));
    EXPECT_EQ(crlf.matches[1].line, 2);
    // The line start is that of "three", the line the break closes, not of the line after it.
    EXPECT_EQ(crlf.matches[1].lineByteStart, 17u);
    // Case-insensitive line-break queries fold ASCII only; one with a
    // non-ASCII byte matches its exact bytes.
    EXPECT_EQ(run("X\nY x\ny", {.query = "x\\ny", .escapes = true}).totalMatchCount, 2);
    // Upper and lower case of the accented letter differ in their second byte, so the lower-case
    // text at byte 5 is no match although the query ignores case.
    EXPECT_EQ(spans(run("\xC3\x89\nb \xC3\xA9\nb", {.query = "\xC3\x89\\nb", .escapes = true})),
              (Spans{{0, 4}}));
}

TEST_F(SearchEngineTest, LineBreakNeedleAcrossTheWindowBoundaryIsFoundOnce) {
    const size_t boundary = SearchEngine::kWindowBytes;
    std::string text(boundary + 4096, 'x');
    // A break every 100 bytes gives the match near the boundary a line start that can be worked
    // out.
    for (size_t i = 100; i < text.size(); i += 100) text[i] = '\n';
    // Two bytes of the needle lie in the first window and three in the next, so neither window
    // holds all of it.
    text.replace(boundary - 2, 5, "ab\ncd");  // straddles the first window's end
    text.replace(boundary + 1000, 5, "ab\ncd");
    const auto result = run(text, {.query = "ab\\ncd", .caseSensitive = true, .escapes = true});
    // Comparing the whole list also shows a match counted by both windows.
    EXPECT_EQ(spans(result), (Spans{{boundary - 2, 5}, {boundary + 1000, 5}}));
    // The line starts one past the last multiple of 100 before the match: a match at 250 would
    // have its line start at 201.
    EXPECT_EQ(result.matches[0].lineByteStart, boundary - 2 - (boundary - 2) % 100 + 1);
}

// The kept matches are exactly the first ones in document order, however
// the chunks' workers race: over the real cap, and small caps injected over
// many chunks, with matches only in the second half (the first chunks find
// nothing while the later ones find plenty).
TEST_F(SearchEngineTest, TheMatchCapKeepsTheFirstMatchesInDocumentOrder) {
    constexpr int64_t kPerLine = 100;
    struct Text {
        const char* name;
        int64_t emptyLines;  // lines without a match first
        int64_t lines;       // then lines of kPerLine matches
    };
    // Each text has 2,100,000 matches. In the second they all lie behind 21,000 lines without one,
    // so the early chunks have nothing to put under the cap.
    const Text texts[] = {{"dense", 0, 21000}, {"second half", 21000, 21000}};
    for (const auto& t : texts) {
        std::string text;
        text.reserve(static_cast<size_t>((t.emptyLines + t.lines) * (kPerLine + 1)));
        for (int64_t i = 0; i < t.emptyLines; ++i) text += std::string(kPerLine, 'b') + "\n";
        for (int64_t i = 0; i < t.lines; ++i) text += std::string(kPerLine, 'a') + "\n";
        const int64_t total = t.lines * kPerLine;
        // The last three caps lie around the total: only a cap below it may set the truncated
        // flag, and one above it must not add anything.
        for (const int64_t cap : {SearchEngine::kMatchCap, int64_t{1}, int64_t{4095}, int64_t{4097},
                                  int64_t{250'000}, total - 1, total, total + 1}) {
            SCOPED_TRACE(std::string(t.name) + ", cap " + std::to_string(cap));
            const auto result = run(text, {.query = "a", .caseSensitive = true}, cap);
            EXPECT_FALSE(result.cancelled);
            // The total counts every match, including those past the cap that are not kept.
            EXPECT_EQ(result.totalMatchCount, total);
            EXPECT_EQ(result.truncated, cap < total);
            ASSERT_EQ(static_cast<int64_t>(result.matches.size()), std::min(cap, total));
            // Counts differences and checks once, so a failure gives one number instead of a
            // message for each of up to millions of matches.
            size_t wrong = 0;
            for (size_t i = 0; i < result.matches.size(); ++i) {
                const auto line = t.emptyLines + static_cast<int64_t>(i) / kPerLine;
                const auto start = static_cast<uint64_t>(line * (kPerLine + 1)) + i % kPerLine;
                if (result.matches[i].matchByteStart != start || result.matches[i].line != line)
                    ++wrong;
            }
            EXPECT_EQ(wrong, 0u);
        }
    }

    // A negative cap counts as zero.
    const auto none = run("x a a\na", {.query = "a", .caseSensitive = true}, -5);
    // With nothing kept, the run still counts all three matches and reports that it left some out.
    EXPECT_TRUE(none.matches.empty());
    EXPECT_TRUE(none.truncated);
    EXPECT_EQ(none.totalMatchCount, 3);

    // The line-break run keeps exactly the first matches in document order.
    const auto first =
        run("a\na\na\na\n", {.query = "a\\n", .caseSensitive = true, .escapes = true}, 2);
    // Each match takes the break with it, so the next can start right behind, at byte 2.
    EXPECT_EQ(spans(first), (Spans{{0, 2}, {2, 2}}));
    EXPECT_EQ(first.totalMatchCount, 4);
}

TEST_F(SearchEngineTest, MatchesComeInDocumentOrderWithLineNumbersAcrossManyChunks) {
    const std::string text = numberedLines(20000, "hit");
    for (const auto& options : {SearchOptions{.query = "hit", .caseSensitive = true},
                                SearchOptions{.query = "h.t", .caseSensitive = true, .regex = true},
                                SearchOptions{.query = "HIT", .wholeWord = true}}) {
        const auto result = run(text, options);
        ASSERT_EQ(result.matches.size(), 20000u) << options.query;
        // Looks at every 997th line, which reaches places all over the document without checking
        // all 20,000.
        for (int64_t i = 0; i < 20000; i += 997) {
            const auto& m = result.matches[static_cast<size_t>(i)];
            EXPECT_EQ(m.line, i);
            // The length is that of "line " plus the digits of the number, so this fails if the
            // line start is off or belongs to another line.
            EXPECT_EQ(text.substr(m.lineByteStart, 5 + std::to_string(i).size()),
                      "line " + std::to_string(i));
            EXPECT_EQ(text.substr(m.matchByteStart, 3), "hit");
        }
        EXPECT_FALSE(result.truncated);
        EXPECT_FALSE(result.stale);
    }
}

// A run hands over every stretch of the document it finishes, with its
// matches, so that the find bar can move to matches already found while a
// large file is still being counted.
TEST_F(SearchEngineTest, FinishedStretchesAreHandedOverWithTheirMatches) {
    const std::string text = numberedLines(20000, "hit");
    // The number of chunks depends on the processors available, so it is asked for here and not
    // written down as a constant.
    const auto plan = RunPolicy::chunkPlan(20000, platform::activeProcessorCount(),
                                           SearchEngine::kMinimumChunkLines);
    // The last query matches nothing: a stretch without matches is handed over as well, since it
    // tells the receiver that this part is done.
    for (const auto& options :
         {SearchOptions{.query = "hit", .caseSensitive = true},
          SearchOptions{.query = "e 1\\d* h.t", .regex = true}, SearchOptions{.query = "zzz"}}) {
        EXPECT_EQ(expectStretchesTileTheResult(text, options),
                  static_cast<size_t>(plan.chunkCount));
    }
    // The run over line breaks hands over its windows.
    expectStretchesTileTheResult("a\nb\na\nb\n",
                                 {.query = "a\\nb", .caseSensitive = true, .escapes = true});

    // Posted to the main loop like progress, all before the completion.
    std::vector<std::string> events;
    // No lock is needed for these, unlike in the direct run, because the callbacks run on the main
    // loop.
    std::vector<SearchMatch> joined;
    std::optional<SearchResult> result;
    SearchEngine::search(
        SearchEngine::kMatchCap, {.query = "hit", .caseSensitive = true},
        std::make_shared<test::OwningMemoryReader>(text, 42),
        std::make_shared<platform::CancellationToken>(), {},
        [&](SearchResult r) {
            events.push_back("completion");
            result = std::move(r);
        },
        [&](SearchPartial stretch) {
            events.push_back("stretch");
            joined.insert(joined.end(), stretch.matches.begin(), stretch.matches.end());
        });
    // The callbacks wait for the loop, which has not been pumped since the search began.
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(loop().runUntil([&] { return result.has_value(); }));
    // One stretch for each chunk and one completion.
    EXPECT_EQ(events.size(), static_cast<size_t>(plan.chunkCount) + 1);
    EXPECT_EQ(events.back(), "completion");
    // Chunks finish in any order, and so do their posted stretches.
    std::sort(joined.begin(), joined.end(),
              [](const auto& a, const auto& b) { return a.matchByteStart < b.matchByteStart; });
    EXPECT_EQ(joined, result->matches);
}

TEST_F(SearchEngineTest, ChunksLongerThanOneBlockOfLineStartsKeepTheirLineNumbers) {
    // On one processor 300,000 lines make four chunks of 75,000 lines, each
    // read from the index in more than one block of line starts.
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Picks the first processor the process may already use, as asking for one outside its allowed
    // set would fail.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // Restores the affinity on leaving the test, also when a failed assertion returns early;
    // otherwise later tests in the process would stay on one processor.
    struct RestoreAffinity {
        cpu_set_t set;
        ~RestoreAffinity() { sched_setaffinity(0, sizeof set, &set); }
    } restore{saved};
    // Makes sure the pinning had its effect, since the positions of the hits below rest on chunks
    // of 75,000 lines.
    ASSERT_EQ(RunPolicy::chunkPlan(300000, platform::activeProcessorCount(),
                                   SearchEngine::kMinimumChunkLines)
                  .chunkLength,
              75000);

    std::string text;
    std::vector<int64_t> hitLines;
    for (int64_t line = 0; line < 300000; ++line) {
        const int64_t inChunk = line % 75000;
        // Besides lines spread over the text, puts hits on two neighbouring lines deep in each
        // chunk, 140,535 and 140,536 in the second one, so that a numbering slip between two
        // blocks shows. The very last line has one too.
        const bool hit = line % 9973 == 0 || inChunk == 65535 || inChunk == 65536 || line == 299999;
        text += hit ? "x hit\n" : "x\n";
        if (hit) hitLines.push_back(line);
    }
    // Gives the expected line starts; the search builds its own lines from the same text.
    MemoryLines lines(text);
    for (const auto& options :
         {SearchOptions{.query = "hit", .caseSensitive = true},
          SearchOptions{.query = "h.t", .caseSensitive = true, .regex = true}}) {
        const auto result = run(text, options);
        ASSERT_EQ(result.matches.size(), hitLines.size()) << options.query;
        for (size_t k = 0; k < hitLines.size(); ++k) {
            EXPECT_EQ(result.matches[k].line, hitLines[k]);
            EXPECT_EQ(result.matches[k].lineByteStart, *lines.lineStart(hitLines[k]));
            // The hit comes after "x ", two bytes into the line.
            EXPECT_EQ(result.matches[k].matchByteStart, *lines.lineStart(hitLines[k]) + 2);
        }
        // Each chunk hands over each block of line starts it finishes.
        EXPECT_EQ(expectStretchesTileTheResult(text, options), 8u);
    }
}

TEST_F(SearchEngineTest, WholeWordIsIgnoredByRegularExpressionsEvenAsNeedles) {
    // "cat" occurs inside "concat" and alone, and "dog" inside "dogs". The expressions count all
    // of these, while the literal with whole words on finds only the one that stands alone.
    const std::string text = "concat cat dogs\n";
    EXPECT_EQ(
        run(text, {.query = "cat|dog", .caseSensitive = true, .wholeWord = true, .regex = true})
            .totalMatchCount,
        3);
    EXPECT_EQ(run(text, {.query = "ca+t", .caseSensitive = true, .wholeWord = true, .regex = true})
                  .totalMatchCount,
              2);
    EXPECT_EQ(run(text, {.query = "cat", .caseSensitive = true, .wholeWord = true}).totalMatchCount,
              1);
}

TEST_F(SearchEngineTest, SearchPostsProgressThenExactlyOneCompletion) {
    const std::string text = numberedLines(12000, "x");
    std::vector<std::string> events;
    SearchProgress last;
    std::optional<SearchResult> result;
    SearchEngine::search(
        SearchEngine::kMatchCap, {.query = "x", .caseSensitive = true},
        std::make_shared<test::OwningMemoryReader>(text, 42),
        std::make_shared<platform::CancellationToken>(),
        [&](const SearchProgress& progress) {
            events.push_back("progress");
            // Keeps the latest report, so that the final one can be checked after the run.
            last = progress;
        },
        [&](const SearchResult& r) {
            events.push_back("completion");
            result = r;
        });
    EXPECT_TRUE(events.empty());  // nothing runs before the main loop does
    ASSERT_TRUE(loop().runUntil([&] { return result.has_value(); }));
    // The loop is pumped only until the result is there, so this shows that no progress was posted
    // after it.
    EXPECT_EQ(events.back(), "completion");
    EXPECT_EQ(std::count(events.begin(), events.end(), "completion"), 1);
    const auto plan = RunPolicy::chunkPlan(12000, platform::activeProcessorCount(),
                                           SearchEngine::kMinimumChunkLines);
    EXPECT_EQ(std::count(events.begin(), events.end(), "progress"),
              plan.chunkCount);  // one per chunk
    // Each line holds one match, so all three numbers of the final report come to 12,000.
    EXPECT_EQ(last, (SearchProgress{12000, 12000, 12000}));
    // The version given to the reader comes back with the result, which lets a receiver tell which
    // state of the document was searched.
    EXPECT_EQ(result->snapshotVersion, 42u);
    EXPECT_EQ(result->totalMatchCount, 12000);
}

TEST_F(SearchEngineTest, SearchReturnsAtOnceAndDeliversOnTheMainThread) {
    // The gate holds back reads until it is opened, so the run cannot finish before the checks
    // made right after the call.
    auto gated = std::make_shared<test::GatedReader>(
        std::make_shared<test::OwningMemoryReader>(numberedLines(5000, "x")));
    std::optional<SearchResult> result;
    bool onMainThread = false;
    SearchEngine::search(SearchEngine::kMatchCap, {.query = "x", .caseSensitive = true}, gated,
                         std::make_shared<platform::CancellationToken>(), {},
                         [&](const SearchResult& r) {
                             // Has to be noted inside the callback, as only there can the
                             // delivering thread be seen.
                             onMainThread = loop().isMainThread();
                             result = r;
                         });
    // Back here while the run still waits for its first read: the entry
    // started the run elsewhere instead of running it.
    EXPECT_FALSE(result.has_value());
    gated->open();
    ASSERT_TRUE(loop().runUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(gated->waitedTooLong());
    EXPECT_TRUE(onMainThread);
    EXPECT_EQ(result->totalMatchCount, 5000);
}

TEST_F(SearchEngineTest, AResultWhoseOwnerIsGoneIsDropped) {
    auto owner = std::make_unique<platform::OwnerToken>();
    int delivered = 0;
    bool posted = false;
    // The guard ties the callbacks to the owner: once the token is destroyed, calling them does
    // nothing.
    auto completion = owner->guard([&](const SearchResult&) { ++delivered; });
    auto progress = owner->guard([&](const SearchProgress&) { ++delivered; });
    auto gated = std::make_shared<test::GatedReader>(
        std::make_shared<test::OwningMemoryReader>(numberedLines(5000, "x")));
    // The outer completion is not guarded, so the test can tell that the result was posted
    // although the guarded callback inside it stays silent.
    SearchEngine::search(SearchEngine::kMatchCap, {.query = "x"}, gated,
                         std::make_shared<platform::CancellationToken>(), progress,
                         [&posted, completion](const SearchResult& r) mutable {
                             posted = true;
                             completion(r);
                         });
    // Must come before the gate is opened, so that the owner is surely gone when the result
    // arrives.
    owner.reset();  // the view that asked is closed while the run goes on
    gated->open();
    ASSERT_TRUE(loop().runUntil([&] { return posted; }));
    EXPECT_EQ(delivered, 0);
}

TEST_F(SearchEngineTest, ATokenCancelledBeforeTheStartFindsNothing) {
    const std::string text = numberedLines(3000, "x");
    MemoryBytes bytes(text);
    MemoryLines lines(text);
    // A plain literal, a regular expression and a needle with a line break, as each has to notice
    // the cancelled token.
    for (const auto& options :
         {SearchOptions{.query = "x"}, SearchOptions{.query = "x", .regex = true},
          SearchOptions{.query = "x\\n", .escapes = true}}) {
        platform::CancellationToken token;
        token.cancel();
        const auto result = SearchEngine::run(100, options, MemoryReader(bytes, lines), token);
        EXPECT_TRUE(result.cancelled) << options.query;
        // A run stopped by its owner is not reported as timed out, though both cases set the
        // cancelled flag.
        EXPECT_FALSE(result.timedOut);
        EXPECT_TRUE(result.matches.empty());
    }
    // The empty result reports no cancellation.
    platform::CancellationToken token;
    token.cancel();
    // An empty query gives its result before the token counts for anything.
    EXPECT_FALSE(
        SearchEngine::run(100, {.query = ""}, MemoryReader(bytes, lines), token).cancelled);
}

TEST_F(SearchEngineTest, CancellingDuringARunKeepsWhatWasFound) {
    // Three windows of the line-break run; the owner cancels while the
    // second is scanned.
    const std::string text = numberedLines(120000, std::string(60, '.') + " x");
    // The cancellation has to fall in the middle, so the text must be longer than two windows; it
    // has 8,888,890 bytes.
    ASSERT_GT(text.size(), 2 * SearchEngine::kWindowBytes);
    MemoryBytes bytes(text);
    MemoryLines lines(text);
    platform::CancellationToken token;
    // A step of zero keeps time standing still, so the run cannot time out and only the token can
    // stop it.
    auto clock = steppingClock(0.0);
    clock->onReading(3, [&] { token.cancel(); });  // start, window 1, window 2
    const auto result = runWithClock(clock, bytes, lines, token,
                                     {.query = "x\\n", .caseSensitive = true, .escapes = true});
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(result.timedOut);
    // The first window's matches are kept and counted, but the total stays below the 120,000 in
    // the text.
    EXPECT_GT(result.totalMatchCount, 0);
    EXPECT_LT(result.totalMatchCount, 120000);
}

TEST_F(SearchEngineTest, ARunThatExceedsItsAllowanceTimesOutAndCancelsItsToken) {
    const std::string text = numberedLines(120000, std::string(60, '.') + " x");  // three windows
    MemoryBytes bytes(text);
    MemoryLines lines(text);
    for (const auto& options :
         {SearchOptions{.query = "x", .caseSensitive = true},
          SearchOptions{.query = "x+", .caseSensitive = true, .regex = true},
          SearchOptions{.query = "x\\n", .caseSensitive = true, .escapes = true}}) {
        // A new token for each query, because a run that times out leaves its token cancelled.
        platform::CancellationToken token;
        // Every reading of the clock moves it by four seconds; the allowance is
        // ten, so the third window (or poll) is past it.
        const auto result = runWithClock(steppingClock(4.0), bytes, lines, token, options);
        EXPECT_TRUE(result.timedOut) << options.query;
        // Timing out also counts as cancelled, so a caller that checks only that flag still knows
        // the result is incomplete.
        EXPECT_TRUE(result.cancelled);
        EXPECT_TRUE(token.isCancelled());
        EXPECT_LT(result.totalMatchCount, 120000);
    }
}

TEST_F(SearchEngineTest, ACatastrophicPatternOnALongLineIsStoppedInsideTheMatch) {
    // Nested quantifiers over a long run of "a" that cannot match: without a
    // stop inside the matcher this would not end in any useful time.
    const std::string text = std::string(100000, 'a') + "!\n";
    MemoryBytes bytes(text);
    MemoryLines lines(text);
    const SearchOptions options{.query = "(a|aa)+$", .caseSensitive = true, .regex = true};

    platform::CancellationToken timedOutToken;
    // The text has a single line, so checks between lines could not stop the run; the clock passes
    // the allowance only if it is also read during the match.
    auto stepping = steppingClock(1.0);
    const auto timedOut = runWithClock(stepping, bytes, lines, timedOutToken, options);
    EXPECT_TRUE(timedOut.timedOut);
    EXPECT_TRUE(timedOut.cancelled);

    // The owner cancels while the match runs (after the start and the line poll).
    platform::CancellationToken token;
    // With time standing still, the run can end early only through the token.
    auto clock = steppingClock(0.0);
    clock->onReading(4, [&] { token.cancel(); });
    const auto cancelled = runWithClock(clock, bytes, lines, token, options);
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(cancelled.timedOut);
}

TEST_F(SearchEngineTest, ALineIndexThatMovedOnMakesTheResultStale) {
    const std::string text = numberedLines(5000, "x");
    MemoryBytes bytes(text);
    MemoryLines lines(text);
    platform::CancellationToken token;
    // Shows that the same text and reader setup give a usable result before the index moves.
    EXPECT_FALSE(SearchEngine::run(100, {.query = "x"}, MemoryReader(bytes, lines), token).stale);
    lines.moveEpoch();
    // Searches by line and across line breaks both have to notice the change.
    for (const auto& options :
         {SearchOptions{.query = "x"}, SearchOptions{.query = "x\\n", .escapes = true}}) {
        const auto result = SearchEngine::run(100, options, MemoryReader(bytes, lines), token);
        EXPECT_TRUE(result.stale) << options.query;
        // A stale result is a state of its own: the run was not stopped, but its line numbers no
        // longer fit the index.
        EXPECT_FALSE(result.cancelled);
    }
    // Every line holds an "x", yet a stale result gives no matches, so that a caller cannot use
    // positions from an older index.
    EXPECT_TRUE(
        SearchEngine::run(100, {.query = "x"}, MemoryReader(bytes, lines), token).matches.empty());
}

}  // namespace
}  // namespace tavrin::search
