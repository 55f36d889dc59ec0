// The benchmark hooks: the report line written by a child process that
// then ends with status 0, the quit delay's parsing, and a timed quit that
// runs the application's quit flow.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "TestSupport.h"
#include "app/BenchHarness.h"
#include "platform/MainLoop.h"

namespace tavrin::test {
namespace {

namespace Bench = app::BenchHarness;

// Time moves only when a test advances the manual loop. The variable belongs to the whole process,
// so it is removed after each test, a failed one included, and can't reach the next.
class BenchHarnessTest : public ManualLoopTest {
protected:
    void TearDown() override {
        ::unsetenv(Bench::kVariable);
        ManualLoopTest::TearDown();
    }
};

TEST_F(BenchHarnessTest, QuitDelays) {
    const struct Case {
        const char* value;
        std::optional<double> delay;
    } cases[] = {
        {"quit=2", 2.0},          {"quit=0.5", 0.5},          {"quit=1e-1", 0.1},
        {"quit=", std::nullopt},  {"quit=abc", std::nullopt}, {"quit=2s", std::nullopt},
        {"report", std::nullopt}, {"Quit=2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // The prefix must match in case, and all the text after it must be a number: "1e-1" gives
        // 0.1, while "2s" is refused for the letter left over.
        EXPECT_EQ(Bench::quitDelay(c.value), c.delay);
    }
}

TEST_F(BenchHarnessTest, TheQuitHookAsksForTheQuitAfterItsDelay) {
    int quits = 0;
    for (const char* value : {"", "Report", "quit=", "report"}) {
        ::setenv(Bench::kVariable, value, 1);
        Bench::scheduleQuitIfRequested([&] { ++quits; });
    }
    ::unsetenv(Bench::kVariable);
    Bench::scheduleQuitIfRequested([&] { ++quits; });
    // None of the values above holds a usable delay. Advancing far past a short one gives a quit
    // scheduled by mistake time to show.
    loop().advance(10.0);
    EXPECT_EQ(quits, 0);

    ::setenv(Bench::kVariable, "quit=0.5", 1);
    Bench::scheduleQuitIfRequested([&] { ++quits; });
    Bench::scheduleSessionReport([] { return std::vector<std::string>{}; });  // not "report"
    // The delay counts from the scheduling, not from the loop's start: 0.4 is still short of 0.5,
    // and 0.6 is past it.
    loop().advance(0.4);
    EXPECT_EQ(quits, 0);
    loop().advance(0.2);
    EXPECT_EQ(quits, 1);
}

TEST_F(BenchHarnessTest, ReportLine) {
    const auto line = Bench::reportLine({"/a.log", "/b.log"});
    ASSERT_EQ(line.back(), '\n');
    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json.size(), 3u);
    EXPECT_EQ(json["step"], "session_restore_report");
    EXPECT_EQ(json["restored"], 2);
    EXPECT_EQ(json["paths"], nlohmann::json::array({"/a.log", "/b.log"}));
    // No documents must give an empty array, not null.
    EXPECT_EQ(nlohmann::json::parse(Bench::reportLine({}))["paths"], nlohmann::json::array());
}

// The report ends the process: checked in a child.
TEST(BenchHarnessReport, WritesOneLineToStandardErrorAndExitsWithZero) {
    // In this style the child starts the test program afresh instead of going on from a fork,
    // which is safer if threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The marker printed at 1.4 must come before the report, so the report falls between 1.4 and
    // 1.6. If it didn't end the process, the abort would, and the exit status would not be 0.
    EXPECT_EXIT(
        {
            ::setenv(Bench::kVariable, "report", 1);
            auto clock = std::make_shared<platform::ManualClock>();
            auto loop = std::make_shared<platform::ManualMainLoop>(clock);
            platform::setMainLoop(loop);
            Bench::scheduleSessionReport([] { return std::vector<std::string>{"/x.log"}; });
            loop->advance(1.4);
            std::fputs("too early\n", stderr);
            loop->advance(0.2);
            std::abort();
        },
        ::testing::ExitedWithCode(0),
        "too "
        "early\n\\{\"paths\":\\[\"/"
        "x.log\"\\],\"restored\":1,\"step\":\"session_restore_report\"\\}");
}

}  // namespace
}  // namespace tavrin::test
