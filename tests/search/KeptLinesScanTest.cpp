// Keeping or deleting matching lines in one pass must write what the filter
// run over the indexed document followed by the kept-lines writer writes, and
// report the same counts and runs of deleted lines.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

#include "search/FilterEngine.h"
#include "search/KeptLinesScan.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/SnapshotReader.h"
#include "storage/StorageTestSupport.h"

namespace tavrin::search {
namespace {

// Only the one row is set; exclude and the severity gate stay at their defaults, and tests that
// need them change the returned options.
FilterOptions rowOf(std::string query, bool regex = false, bool caseSensitive = true,
                    bool wholeWord = false) {
    FilterCondition c;
    c.query = std::move(query);
    c.regex = regex;
    c.caseSensitive = caseSensitive;
    c.wholeWord = wholeWord;
    FilterOptions o;
    o.conditions = {c};
    return o;
}

// What the two passes give: the filter's line bitset over the indexed
// document, then the lines whose bit equals the kept bit, and the runs of
// the others.
struct Reference {
    std::string kept;
    int64_t lineCount = 0;
    int64_t matching = 0;
    int64_t deleted = 0;
    // Deleted lines that follow one another share one range, so there can be fewer runs than
    // deleted lines.
    std::vector<storage::ByteRange> runs;
};

// Fixture that opens a text as an indexed snapshot and works out the expected result. The table
// and index members belong to the document opened last; a test that edits through them changes
// that one, not an earlier snapshot.
class KeptLinesScanTest : public tavrin::test::ManualLoopTest {
protected:
    // Each call takes a new file name, doc1.log, doc2.log and so on, so a document opened earlier
    // in the same test keeps its own file.
    std::shared_ptr<storage::DocumentSnapshot> open(std::string_view bytes) {
        table_ = storage::testing::tableOver(dir_, bytes, std::nullopt,
                                             "doc" + std::to_string(++files_) + ".log");
        index_ = storage::InMemoryLineIndex::make(table_);
        bool complete = false;
        index_->startBuild(
            [&complete](const storage::LineIndexSnapshot& s) { complete = s.isComplete; });
        // The build reports through the loop, which has to be pumped here. Waiting also keeps the
        // local flag alive while the callback holds a reference to it.
        EXPECT_TRUE(loop().runUntil([&] { return complete; }));
        return std::make_shared<storage::DocumentSnapshot>(table_->snapshot(), index_->snapshot());
    }

    static Reference twoPasses(const storage::DocumentSnapshot& document,
                               const FilterOptions& options, bool keepMatching) {
        Reference r;
        r.lineCount = document.lineCount();
        const auto outcome = FilterEngine::filter(document, options, 0, nullptr);
        // The bits start out false, so an outcome without a projection counts every line as not
        // matching.
        std::vector<bool> bits(static_cast<size_t>(r.lineCount), false);
        if (outcome.projection) {
            const auto& bitset = outcome.projection->bitset();
            for (int64_t l = 0; l < r.lineCount; ++l)
                bits[static_cast<size_t>(l)] = bitset.isVisible(l);
        }
        // The run being extended, empty while the last line seen was kept.
        std::optional<storage::ByteRange> open;
        for (int64_t l = 0; l < r.lineCount; ++l) {
            const uint64_t s = *document.lineStart(l);
            // A line without a known end is taken to reach the end of the document.
            const uint64_t e = document.lineEnd(l).value_or(document.totalLength());
            const bool bit = bits[static_cast<size_t>(l)];
            r.matching += bit ? 1 : 0;
            // With keepMatching the matching lines are kept; without it the same test keeps the
            // others, and the matching ones are deleted.
            if (bit == keepMatching) {
                const auto b = document.bytes(s, e);
                r.kept.append(b.begin(), b.end());
                // A kept line ends the run before it. For "a ERROR\nb\nc ERROR\n" with matching
                // lines kept, "b\n" gives the run from 8 to 10, pushed when the third line is
                // reached.
                if (open) r.runs.push_back(*open), open.reset();
                continue;
            }
            ++r.deleted;
            if (e <= s) continue;  // an empty document's line
            // A run is still open only if the line before was deleted too, so the two touch and
            // moving the upper bound is enough.
            if (open)
                open->upper = e;
            else
                open = storage::ByteRange{s, e};
        }
        // A run that reaches the end of the document has no kept line after it to close it.
        if (open) r.runs.push_back(*open);
        return r;
    }

    std::string readBack(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    tavrin::test::TempDir dir_;
    // Number of the document opened last; a test also rebuilds that document's file name from it
    // to cut the file short.
    int files_ = 0;
    std::shared_ptr<storage::PieceTable> table_;
    std::shared_ptr<storage::InMemoryLineIndex> index_;
};

std::string longLines() {
    std::string text;
    for (int i = 0; i < 40; ++i) {
        text += "line " + std::to_string(i) + (i % 3 == 0 ? " ERROR " : " info ");
        text += std::string(static_cast<size_t>(i * 37 % 300), 'x');
        text += i % 5 == 0 ? " error\n" : "\n";
    }
    return text;
}

// Runs each document, filter, side, unit size and write threshold against the two-pass reference.
// The counting passes are then followed by a second pass that writes from their recorded runs,
// which must give the same bytes.
TEST_F(KeptLinesScanTest, WritesWhatTheFilterAndTheKeptLinesWriterWrite) {
    const struct Document {
        const char* name;
        std::string text;
        // The byte the single pass takes as the end of a line. CR LF documents give '\n', which
        // closes their lines as well, and the '\r' stays part of the line.
        uint8_t terminator;
    } documents[] = {
        {"lf", "a ERROR\nb\nc ERROR\nERROR d\ne\nf\n", '\n'},
        {"crlf, no break at the end", "ERROR a\r\nb\r\nc\r\nERROR", '\n'},
        {"cr", "x\rERROR y\rz\rERROR", '\r'},
        {"invalid UTF-8", "ok \xFF ERROR\n\xC3 error \xC3\nplain\n\xFF\xFE\nlast ERR\xC3OR", '\n'},
        {"long lines across units", longLines(), '\n'},
        {"one line, no break", "just ERROR here", '\n'},
        {"empty", "", '\n'},
        {"every line matches", "ERROR\nERROR\nERROR\n", '\n'},
        {"no line matches", "a\nb\nc\n", '\n'},
    };
    const struct Filter {
        const char* name;
        FilterOptions options;
    } filters[] = {
        {"literal", rowOf("ERROR")},
        {"ignoring case", rowOf("error", false, false)},
        {"whole word", rowOf("ERROR", false, true, true)},
        {"regex", rowOf("^(ERROR|.*error)", true)},
        {"exclude",
         [] {
             auto o = rowOf("ERROR");
             // Excluding turns the filter's answer round, so the lines without "ERROR" are the
             // visible ones in the reference too.
             o.exclude = true;
             return o;
         }()},
    };
    for (const auto& d : documents) {
        const auto document = open(d.text);
        for (const auto& f : filters) {
            for (const bool keep : {true, false}) {
                const Reference expected = twoPasses(*document, f.options, keep);
                // Units of 7 and 64 bytes are shorter than many of the lines, while 1 MiB is
                // larger than each of these documents.
                for (const size_t unit : {size_t{7}, size_t{64}, size_t{1} << 20}) {
                    // A threshold of 0 writes in any case, 2 writes only when more than two runs
                    // are deleted, and the last one only counts.
                    for (const size_t after :
                         {size_t{0}, size_t{2}, KeptLinesLimits::kNeverWrite}) {
                        SCOPED_TRACE(std::string(d.name) + ", " + f.name +
                                     (keep ? ", keep" : ", delete") + ", unit " +
                                     std::to_string(unit) + ", write after " +
                                     std::to_string(after));
                        const auto path = dir_ / "out";
                        // Truncating matters because all combinations share one path: a pass that
                        // does not write must leave an empty file, not the output of the
                        // combination before.
                        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                        ASSERT_GE(fd, 0);
                        platform::CancellationToken token;
                        // A pass that never writes also keeps every run
                        // for the pass that writes after it.
                        const bool counting = after == KeptLinesLimits::kNeverWrite;
                        const auto got = FilterEngine::writeKeptLines(
                            *document, f.options, d.terminator, keep, fd, token,
                            {.unitBytes = unit,
                             .writeAfterRuns = after,
                             .keepRuns = 3,
                             .recordRuns = counting ? SIZE_MAX : 0});
                        ::close(fd);
                        ASSERT_TRUE(got.succeeded());
                        // Lines are counted when the output is not written.
                        const bool written = after == 0 || (after != KeptLinesLimits::kNeverWrite &&
                                                            expected.runs.size() > after);
                        // A pass that wrote may leave the line count negative, meaning not
                        // counted; if it does give a count, it has to be right.
                        if (!written || got.lineCount >= 0) {
                            EXPECT_EQ(got.lineCount, expected.lineCount);
                        }
                        EXPECT_EQ(got.matchingLineCount, expected.matching);
                        // When matching lines are deleted, the deleted count is the matching count
                        // and is known without counting lines. When they are kept, it is the rest
                        // of the lines and needs the line count.
                        if (!written || got.lineCount >= 0 || !keep) {
                            EXPECT_EQ(got.deletedLineCount, expected.deleted);
                        }
                        EXPECT_EQ(got.deletedRunCount, expected.runs.size());
                        // The pass was asked to report three runs at most, yet the run count above
                        // still covers all of them.
                        const size_t kept = std::min<size_t>(expected.runs.size(), 3);
                        EXPECT_EQ(got.deletedRuns,
                                  std::vector(expected.runs.begin(),
                                              expected.runs.begin() + static_cast<long>(kept)));
                        // The size of the kept text is reported even when nothing is written,
                        // unlike the written bytes below.
                        EXPECT_EQ(got.keptBytes, expected.kept.size());
                        EXPECT_EQ(got.written, written);
                        EXPECT_EQ(readBack(path), written ? expected.kept : "");
                        EXPECT_EQ(got.bytesWritten, written ? expected.kept.size() : 0);
                        if (!counting) continue;
                        // The empty document has no run to keep.
                        ASSERT_EQ(got.decisions != nullptr, !d.text.empty());
                        if (got.decisions == nullptr) continue;
                        // The recorded runs are complete, where the reported list stops at three:
                        // a writing pass needs every one of them to know what to leave out.
                        EXPECT_EQ(got.decisions->deletedRuns, expected.runs);
                        // The writing pass takes the runs instead of
                        // deciding the lines again, and reports what that
                        // pass would.
                        const int out = ::open(path.c_str(), O_WRONLY | O_TRUNC);
                        ASSERT_GE(out, 0);
                        const auto decided = FilterEngine::writeKeptLines(
                            *document, f.options, d.terminator, keep, out, token,
                            {.unitBytes = unit, .keepRuns = 3, .decided = got.decisions});
                        ::close(out);
                        ASSERT_TRUE(decided.succeeded());
                        EXPECT_TRUE(decided.written);
                        EXPECT_EQ(readBack(path), expected.kept);
                        EXPECT_EQ(decided.bytesWritten, expected.kept.size());
                        EXPECT_EQ(decided.keptBytes, expected.kept.size());
                        // Working from runs, the pass does not go over the lines and reports -1
                        // for their number. The matching count is still given.
                        EXPECT_EQ(decided.lineCount, -1);
                        EXPECT_EQ(decided.matchingLineCount, expected.matching);
                        // Only the deleting side can tell this number, as there it equals the
                        // matching count.
                        EXPECT_EQ(decided.deletedLineCount, keep ? -1 : expected.deleted);
                        EXPECT_EQ(decided.deletedRunCount, expected.runs.size());
                        EXPECT_EQ(decided.deletedRuns, got.deletedRuns);
                    }
                }
            }
        }
    }
}

// The units are written at their places from the file offset on, as one
// write from there would; the offset is left after them.
TEST_F(KeptLinesScanTest, WritesFromTheFileOffsetOn) {
    const auto document = open(longLines());
    const Reference expected = twoPasses(*document, rowOf("ERROR"), false);
    const auto path = dir_ / "out";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Moves the file offset to 5, so that output placed from the start of the file would overwrite
    // the head.
    ASSERT_EQ(::write(fd, "head\n", 5), 5);
    platform::CancellationToken token;
    // Units of 64 bytes split this document into many parts, each of which needs its own place
    // behind the head.
    const auto got = FilterEngine::writeKeptLines(*document, rowOf("ERROR"), '\n', false, fd, token,
                                                  {.unitBytes = 64});
    ASSERT_TRUE(got.succeeded());
    // The offset has to be moved past the whole output, or the tail written next would land on top
    // of it.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(5 + expected.kept.size()));
    ASSERT_EQ(::write(fd, "tail", 4), 4);
    ::close(fd);
    EXPECT_EQ(readBack(path), "head\n" + expected.kept + "tail");
}

// Runs kept by a counting pass are taken only by a pass over the same
// document, filter, terminator and side, and only when every run was kept;
// otherwise the lines are decided again.
TEST_F(KeptLinesScanTest, KeptRunsAreUsedOnlyWhereTheyApply) {
    const std::string text = longLines();
    const auto document = open(text);
    platform::CancellationToken token;
    // Counts for the side that keeps matching lines. A descriptor of -1 will do, as the threshold
    // keeps the pass from writing.
    const auto count = [&](const storage::SnapshotReader& doc, const FilterOptions& options,
                           size_t record) {
        return FilterEngine::writeKeptLines(doc, options, '\n', true, -1, token,
                                            {.unitBytes = 64,
                                             .writeAfterRuns = KeptLinesLimits::kNeverWrite,
                                             .recordRuns = record});
    };
    const auto counted = count(*document, rowOf("ERROR"), SIZE_MAX);
    ASSERT_NE(counted.decisions, nullptr);
    // Needed for the next check: keeping the "ERROR" lines of this text deletes 13 runs, so a
    // limit of 2 is sure to be passed.
    ASSERT_GT(counted.deletedRunCount, 2U);
    // Too many runs to keep: none are.
    EXPECT_EQ(count(*document, rowOf("ERROR"), 2).decisions, nullptr);

    FilterOptions excluding = rowOf("ERROR");
    excluding.exclude = true;
    // The document edited to the same length: a line that did not match
    // does.
    const auto editedDocument = [&] {
        // Opens the text a second time, so that the edit goes to a new table and the first
        // snapshot keeps its content.
        open(text);
        const uint64_t at = text.find("info ");
        table_->deleteRange({at, at + 5});
        table_->insert("ERROR", at);
        // This snapshot is made from the table alone, without a line index.
        return std::make_shared<storage::DocumentSnapshot>(table_->snapshot());
    }();
    // With equal lengths, the size alone cannot tell the two documents apart.
    ASSERT_EQ(editedDocument->totalLength(), document->totalLength());
    const auto editedCounted = count(*editedDocument, rowOf("ERROR"), SIZE_MAX);
    ASSERT_NE(editedCounted.decisions, nullptr);
    const struct Case {
        const char* name;
        std::shared_ptr<storage::DocumentSnapshot> document;
        FilterOptions options;
        uint8_t terminator;
        bool keep;
        std::shared_ptr<const KeptLinesDecisions> decided;
    } cases[] = {
        {"the same pass", document, rowOf("ERROR"), '\n', true, counted.decisions},
        {"another filter", document, rowOf("error"), '\n', true, counted.decisions},
        {"the filter excluding", document, excluding, '\n', true, counted.decisions},
        {"the other side", document, rowOf("ERROR"), '\n', false, counted.decisions},
        {"another terminator", document, rowOf("ERROR"), '\r', true, counted.decisions},
        {"another document", editedDocument, rowOf("ERROR"), '\n', true, counted.decisions},
        // Its bytes partly in the append buffer.
        {"the edited document's own", editedDocument, rowOf("ERROR"), '\n', true,
         editedCounted.decisions},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_ / "out";
        // Truncates, writes and reads back before it returns, so two calls can share the path in
        // whichever order they are evaluated.
        const auto write = [&](const KeptLinesLimits& limits) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            EXPECT_GE(fd, 0);
            const auto outcome = FilterEngine::writeKeptLines(*c.document, c.options, c.terminator,
                                                              c.keep, fd, token, limits);
            ::close(fd);
            EXPECT_TRUE(outcome.succeeded());
            return readBack(path);
        };
        // Offering the runs must not change the output. Taken for the other side, for example,
        // they would drop the very lines that side keeps.
        EXPECT_EQ(write({.unitBytes = 64, .decided = c.decided}), write({.unitBytes = 64}));
    }
}

TEST_F(KeptLinesScanTest, FailuresAreReportedNotTakenForAShortResult) {
    const auto document = open("a ERROR\nb\nc ERROR\n");
    platform::CancellationToken token;
    // A write that fails.
    const auto unwritable =
        FilterEngine::writeKeptLines(*document, rowOf("ERROR"), '\n', true, -1, token);
    // The error is the one the system gives for a descriptor that is not open.
    EXPECT_EQ(unwritable.error, EBADF);
    EXPECT_FALSE(unwritable.succeeded());
    // A file opened to append would take the parts in the order they are
    // written, not at their places.
    const auto appendPath = dir_ / "append";
    // On Linux a positioned write to a descriptor opened with O_APPEND goes to the end of the file
    // whatever offset it is given.
    const int appending = ::open(appendPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(appending, 0);
    const auto appended =
        FilterEngine::writeKeptLines(*document, rowOf("ERROR"), '\n', true, appending, token);
    ::close(appending);
    EXPECT_EQ(appended.error, EINVAL);
    // An invalid expression.
    const auto invalid =
        FilterEngine::writeKeptLines(*document, rowOf("(", true), '\n', true, -1, token);
    // The descriptor is again -1, but the expression is reported before an output is needed.
    EXPECT_TRUE(invalid.compileError.has_value());
    // A filter that needs the lines before each line.
    FilterOptions gated = rowOf("ERROR");
    gated.severityGate = LogSeverityRange{LogSeverity::error, LogSeverity::fatal};
    // Callers can ask this beforehand; a pass started all the same reports the filter as
    // unsupported.
    EXPECT_FALSE(FilterEngine::decidesLinesAlone(gated));
    EXPECT_TRUE(FilterEngine::decidesLinesAlone(rowOf("ERROR")));
    EXPECT_TRUE(FilterEngine::writeKeptLines(*document, gated, '\n', true, -1, token).unsupported);
    // A cancelled run writes nothing and says so.
    token.cancel();
    const auto cancelled = FilterEngine::writeKeptLines(*document, rowOf("ERROR"), '\n', true, -1,
                                                        token, {.unitBytes = 4});
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ(cancelled.bytesWritten, 0U);
}

// Writing from the runs of a counting pass fails as deciding again does: a
// file cut short on disk since is an error, not a shorter result, and so
// are an output that cannot be written or one opened to append; a
// cancelled pass says so.
TEST_F(KeptLinesScanTest, WritingFromKeptRunsReportsFailures) {
    std::string text;
    // Makes 144,890 bytes in which every third line matches, so runs to delete and lines to keep
    // alternate through the whole file.
    for (int i = 0; i < 12000; ++i)
        text += "line " + std::to_string(i) + (i % 3 ? "\n" : " ERROR\n");
    const struct Case {
        const char* name;
        size_t unitBytes;  // small: read through the mapping; large: read with pread
        bool shrink;
        bool append;
        bool cancel;
        int error;
        bool cancelled;
    } cases[] = {
        {"file cut short, small reads", 64, true, false, false, EIO, false},
        {"file cut short, large reads", 1 << 20, true, false, false, EIO, false},
        {"output opened to append", 64, false, true, false, EINVAL, false},
        {"cancelled", 64, false, false, true, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opened anew for each case, since a case may cut its file short.
        const auto document = open(text);
        ASSERT_GT(text.size(), 65'536U);
        platform::CancellationToken token;
        // Counts while the file is whole and the token is not cancelled, so that the failure can
        // only come from the writing pass.
        const auto counted =
            FilterEngine::writeKeptLines(*document, rowOf("ERROR"), '\n', true, -1, token,
                                         {.unitBytes = c.unitBytes,
                                          .writeAfterRuns = KeptLinesLimits::kNeverWrite,
                                          .recordRuns = SIZE_MAX});
        ASSERT_NE(counted.decisions, nullptr);
        // Whole pages are gone past the new end: reading them through the
        // mapping faults.
        if (c.shrink)
            std::filesystem::resize_file(dir_ / ("doc" + std::to_string(files_) + ".log"), 16'384);
        // Cancelled only now, after the runs were recorded; the cancelled case expects no error
        // number beside the flag.
        if (c.cancel) token.cancel();
        const auto path = dir_ / "out";
        // Appending is asked for only in the case that expects it to be refused.
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | (c.append ? O_APPEND : 0), 0600);
        ASSERT_GE(fd, 0);
        const auto got =
            FilterEngine::writeKeptLines(*document, rowOf("ERROR"), '\n', true, fd, token,
                                         {.unitBytes = c.unitBytes, .decided = counted.decisions});
        ::close(fd);
        EXPECT_FALSE(got.succeeded());
        EXPECT_EQ(got.error, c.error);
        EXPECT_EQ(got.cancelled, c.cancelled);
    }
    // An output that cannot be written.
    const auto document = open(text);
    platform::CancellationToken token;
    // Counting succeeds with a descriptor of -1; the same descriptor fails only once there is
    // something to write.
    const auto counted = FilterEngine::writeKeptLines(
        *document, rowOf("ERROR"), '\n', true, -1, token,
        {.writeAfterRuns = KeptLinesLimits::kNeverWrite, .recordRuns = SIZE_MAX});
    const auto unwritable = FilterEngine::writeKeptLines(*document, rowOf("ERROR"), '\n', true, -1,
                                                         token, {.decided = counted.decisions});
    EXPECT_EQ(unwritable.error, EBADF);
}

}  // namespace
}  // namespace tavrin::search
