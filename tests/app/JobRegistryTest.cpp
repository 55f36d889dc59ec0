// The job registry: summaries capped and written once per job, progress
// after the end ignored, row texts (also for a fraction that is not a
// number) and cancellation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TestSupport.h"
#include "app/JobRegistry.h"
#include "platform/NotificationCenter.h"

namespace tavrin::test {
namespace {

using app::JobRegistry;

class JobRegistryTest : public ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        observer = platform::NotificationCenter::defaultCenter().addObserver(
            JobRegistry::kJobsChanged, [this](const platform::Notification&) { ++posts; });
    }
    void TearDown() override {
        platform::NotificationCenter::defaultCenter().removeObserver(observer);
        ManualLoopTest::TearDown();
    }
    std::shared_ptr<JobRegistry> registry = JobRegistry::make();
    int posts = 0;
    uint64_t observer = 0;
};

TEST_F(JobRegistryTest, SummariesAreCappedNewestFirstAndWrittenOnce) {
    for (int i = 1; i <= 6; ++i) registry->begin("job " + std::to_string(i))->finish();
    ASSERT_EQ(registry->recentSummaries().size(), 5u);
    EXPECT_EQ(registry->recentSummaries().front(), "job 6 \u2014 done");
    EXPECT_EQ(registry->recentSummaries().back(), "job 2 \u2014 done");

    // Ended twice, or cancelled and then reported done by its worker: one line.
    auto twice = registry->begin("twice");
    twice->finish("transcoded");
    twice->finish("failed");
    bool stopped = false;
    auto cancelled = registry->begin("cancelled", [&] { stopped = true; });
    cancelled->cancel();
    cancelled->finish("transcoded");
    EXPECT_TRUE(stopped);
    EXPECT_EQ(registry->recentSummaries()[0], "cancelled \u2014 cancelled");
    EXPECT_EQ(registry->recentSummaries()[1], "twice \u2014 transcoded");
    EXPECT_EQ(registry->recentSummaries()[2], "job 6 \u2014 done");
    EXPECT_TRUE(registry->jobs().empty());
    EXPECT_EQ(registry->summariesText().substr(0, 8), "Recent:\n");
    EXPECT_EQ(JobRegistry::make()->summariesText(), "");
}

TEST_F(JobRegistryTest, ProgressRowsAndLateReports) {
    auto first = registry->begin("Same");
    auto second = registry->begin("Same");
    ASSERT_EQ(registry->jobs().size(), 2u);
    const struct Case {
        double progress;
        const char* row;
    } cases[] = {
        {0.5, "Same \u2014 50%"},
        {0.999, "Same \u2014 99%"},
        {1.0, "Same \u2014 100%"},
        {std::nan(""), "Same"},
        {std::numeric_limits<double>::infinity(), "Same"},
    };
    EXPECT_EQ(JobRegistry::rowText(*first), "Same");  // nothing reported yet
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        first->report(c.progress);
        EXPECT_EQ(JobRegistry::rowText(*first), c.row);
    }
    // Two jobs of one title are distinct: ending one leaves the other.
    first->finish();
    ASSERT_EQ(registry->jobs().size(), 1u);
    EXPECT_EQ(registry->jobs().front(), second);

    const int before = posts;
    first->report(0.25);
    EXPECT_EQ(posts, before);
    EXPECT_FALSE(first->progress && *first->progress == 0.25);

    // A job whose registry is gone only changes itself.
    registry.reset();
    second->report(0.75);
    second->finish();
    EXPECT_TRUE(second->isFinished());
    EXPECT_EQ(posts, before);
}

}  // namespace
}  // namespace tavrin::test
