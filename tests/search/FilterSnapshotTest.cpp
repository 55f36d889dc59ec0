// The filter run over a real piece table and line index.

#include <gtest/gtest.h>

#include "FilterTestSupport.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/StorageTestSupport.h"

namespace tavrin::search {
namespace {

using namespace filtertest;

class FilterSnapshotTest : public test::ManualLoopTest {};

TEST_F(FilterSnapshotTest, RunsOverDocumentSnapshots) {
    test::TempDir dir;
    std::string log;
    for (int i = 0; i < 3000; ++i)
        log += (i % 7 == 0   ? "2024-03-07 12:00:00 ERROR failed\n"
                : i % 5 == 0 ? "  at health check\n"
                             : "INFO ok\n");
    auto table = storage::testing::tableOver(dir, log);
    auto index = storage::InMemoryLineIndex::make(table);
    std::vector<storage::LineIndexSnapshot> published;
    index->startBuild([&](const storage::LineIndexSnapshot& s) { published.push_back(s); });
    ASSERT_TRUE(loop().runUntil([&] { return !published.empty() && published.back().isComplete; }));

    auto options =
        joined({text("ERROR"), text("health", true, false, true)}, FilterCombinator::and_);
    options.severityGate = LogSeverityRange{LogSeverity::error, LogSeverity::fatal};
    options.logContext = isoContext();
    const auto outcome = FilterEngine::filter(table->snapshot(), published.back(), options, 3,
                                              std::make_shared<SearchCancellation>());
    const auto expected = FilterEngine::filter(MemoryDocument(log), options, 3,
                                               std::make_shared<SearchCancellation>());
    ASSERT_TRUE(outcome.projection);
    EXPECT_FALSE(outcome.stale);
    EXPECT_EQ(outcome.snapshotVersion, table->snapshot().version);
    EXPECT_EQ(outcome.matchingLineCount, expected.matchingLineCount);
    EXPECT_GT(outcome.matchingLineCount, 0);
    for (int64_t l = 0; l < expected.projection->bitset().lineCount(); ++l)
        ASSERT_EQ(outcome.projection->isVisible(l), expected.projection->isVisible(l)) << l;
}

}  // namespace
}  // namespace tavrin::search
