// The filter run over a real piece table and line index.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "FilterTestSupport.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/StorageTestSupport.h"

namespace tavrin::search {
namespace {

using namespace filtertest;

class FilterSnapshotTest : public tavrin::test::ManualLoopTest {};

// Runs the same options over storage snapshots and over a MemoryDocument of the same text, so a
// difference in the result comes from how the document is read.
TEST_F(FilterSnapshotTest, RunsOverDocumentSnapshots) {
    tavrin::test::TempDir dir;
    std::string log;
    // The test for 7 comes first, so i = 35, divisible by both 7 and 5, gives an ERROR line and
    // not a health check line.
    for (int i = 0; i < 3000; ++i)
        log += (i % 7 == 0   ? "2024-03-07 12:00:00 ERROR failed\n"
                : i % 5 == 0 ? "  at health check\n"
                             : "INFO ok\n");
    auto table = storage::testing::tableOver(dir, log);
    auto index = storage::InMemoryLineIndex::make(table);
    std::vector<storage::LineIndexSnapshot> published;
    index->startBuild([&](const storage::LineIndexSnapshot& s) { published.push_back(s); });
    // The build reports through the callback while the loop runs. The filter below reads
    // published.back(), so the wait lasts until that snapshot is complete.
    ASSERT_TRUE(loop().runUntil([&] { return !published.empty() && published.back().isComplete; }));

    auto options =
        joined({text("ERROR"), text("health", true, false, true)}, FilterCombinator::and_);
    options.severityGate = LogSeverityRange{LogSeverity::error, LogSeverity::fatal};
    options.logContext = isoContext();
    const auto outcome =
        FilterEngine::filter(storage::DocumentSnapshot(table->snapshot(), published.back()),
                             options, 3, std::make_shared<platform::CancellationToken>());
    const auto expected = FilterEngine::filter(MemoryDocument(log), options, 3,
                                               std::make_shared<platform::CancellationToken>());
    ASSERT_TRUE(outcome.projection);
    EXPECT_FALSE(outcome.stale);
    EXPECT_EQ(outcome.snapshotVersion, table->snapshot().version);
    EXPECT_EQ(outcome.matchingLineCount, expected.matchingLineCount);
    // Without this, two runs that both matched nothing would also agree.
    EXPECT_GT(outcome.matchingLineCount, 0);
    for (int64_t l = 0; l < expected.projection->bitset().lineCount(); ++l)
        ASSERT_EQ(outcome.projection->isVisible(l), expected.projection->isVisible(l)) << l;
}

TEST_F(FilterSnapshotTest, AFileTruncatedUnderTheSnapshotMakesTheRunIncomplete) {
    tavrin::test::TempDir dir;
    // Each line is 14 bytes, so the loop stops at 149797 lines or 2097158 bytes, just over 2 MiB.
    std::string log;
    while (log.size() < 2 * 1024 * 1024) log += "some key here\n";
    auto table = storage::testing::tableOver(dir, log);
    auto index = storage::InMemoryLineIndex::make(table);
    bool complete = false;
    index->startBuild([&](const storage::LineIndexSnapshot& s) { complete = s.isComplete; });
    ASSERT_TRUE(loop().runUntil([&] { return complete; }));
    // Taken once and used before and after the cut, so the line index still describes the
    // full-length text when the file is shorter.
    const auto lines = index->snapshot();
    const auto run = [&](const FilterOptions& options) {
        return FilterEngine::filter(storage::DocumentSnapshot(table->snapshot(), lines), options, 0,
                                    std::make_shared<platform::CancellationToken>());
    };
    // A literal row and a regex row, each matching every line, so both kinds of row meet the
    // missing bytes.
    const FilterOptions rows[] = {joined({text("key")}, FilterCombinator::or_),
                                  joined({regexRow("k.y here$")}, FilterCombinator::or_)};
    // Both runs must be complete before the cut, or the flag checked below would prove nothing.
    for (const auto& options : rows) EXPECT_FALSE(run(options).incomplete);

    std::filesystem::resize_file(dir / "file.txt", 1024 * 1024);
    for (const auto& options : rows) {
        const auto outcome = run(options);
        ASSERT_TRUE(outcome.projection);
        EXPECT_TRUE(outcome.incomplete) << options.toJson().dump();
        EXPECT_NE(outcome.incompleteReason.find("truncated on disk"), std::string::npos)
            << outcome.incompleteReason;
        EXPECT_GT(outcome.matchingLineCount, 0);
        // 1048576 / 14 gives 74898 whole lines with 4 bytes left over; the extra one allows for
        // that cut line.
        EXPECT_LE(outcome.matchingLineCount, 1024 * 1024 / 14 + 1);
    }
}

}  // namespace
}  // namespace tavrin::search
