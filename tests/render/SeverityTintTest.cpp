#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "render/SeverityTint.h"

namespace tavrin::render {
namespace {

using lognav::LogSeverity;

SharedSeverityRules rules(std::vector<lognav::LogSeverityPattern> patterns) {
    lognav::LogSeverityRules r;
    r.patterns = std::move(patterns);
    return std::make_shared<const lognav::CompiledLogSeverityRules>(r);
}

lognav::LogSeverityPattern pattern(std::string text, bool regex, LogSeverity level) {
    lognav::LogSeverityPattern p;
    p.pattern = std::move(text);
    p.regex = regex;
    p.caseSensitive = true;
    p.level = level;
    return p;
}

class SeverityTintTest : public testing::CoreDocumentTest {};

TEST_F(SeverityTintTest, TwoSlowClassificationsInARowSuspendTheRegularExpressions) {
    struct Case {
        std::vector<double> milliseconds;
        bool suspended;
    };
    const std::vector<Case> cases = {
        {{60, 60}, true}, {{60, 40, 60}, false}, {{50, 50, 50}, false}, {{10, 51, 51}, true}};
    for (const auto& c : cases) {
        SeverityRegexBudget budget;
        const auto r = rules({pattern("a+b", true, LogSeverity::error)});
        for (double ms : c.milliseconds) budget.charge(r, ms);
        EXPECT_EQ(budget.isSuspended(), c.suspended) << c.milliseconds.size();
    }
}

TEST_F(SeverityTintTest, ASuspensionUsesTheLiteralsForTenSecondsAndEndsWithNewRules) {
    SeverityRegexBudget budget;
    const auto r = rules({pattern("ERR[0-9]", true, LogSeverity::fatal),
                          pattern("careful", false, LogSeverity::warn)});
    budget.charge(r, 60);
    EXPECT_TRUE(budget.charge(r, 60));
    const auto effective = budget.effectiveRules(r);
    ASSERT_NE(effective, r);
    EXPECT_TRUE(effective->regexes().empty());
    EXPECT_EQ(effective->classify("ERR1 careful"), LogSeverity::warn);
    EXPECT_EQ(effective->classify("ERR1 ERROR"), LogSeverity::error);  // built-in words remain
    EXPECT_EQ(budget.generation, 1u);

    // The same rules installed again keep the suspension; other rules end it.
    budget.resetIfRulesChanged(r);
    EXPECT_TRUE(budget.isSuspended());
    const auto edited = rules({pattern("ERR[0-9]", true, LogSeverity::error)});
    budget.resetIfRulesChanged(edited);
    EXPECT_FALSE(budget.isSuspended());
    EXPECT_EQ(budget.generation, 2u);

    // Ten seconds later the full rules are back.
    budget.charge(r, 60);
    budget.charge(r, 60);
    ASSERT_TRUE(budget.isSuspended());
    clock().advance(9.9);
    EXPECT_NE(budget.effectiveRules(r), r);
    clock().advance(0.2);
    EXPECT_EQ(budget.effectiveRules(r), r);
    EXPECT_FALSE(budget.isSuspended());
}

TEST_F(SeverityTintTest, AStoppedPatternCountsAsOverBudgetAndIsNoticedOnce) {
    // Exponential backtracking on every line: without the regex layer's
    // time limit each classification would hold the main thread for ages.
    std::string text;
    for (int i = 0; i < 6; ++i) text += std::string(40, 'a') + "!\n";
    auto doc = openText(text);
    const auto s = snapshotsOf(*doc);
    auto tint = std::make_shared<SeverityTint>();
    tint->logSeverityRules = rules({pattern("(a|aa)+$", true, LogSeverity::error)});
    int notices = 0;
    tint->onSeverityRegexSuspended = [&] { ++notices; };

    EXPECT_EQ(tint->severity(0, s.lines, s.pieces, SeverityTint::kDrawingMaxBytes),
              LogSeverity::none);
    EXPECT_FALSE(tint->severityBudget.isSuspended());
    EXPECT_EQ(tint->severityBudget.overBudgetStreak, 1);
    tint->severity(1, s.lines, s.pieces, SeverityTint::kDrawingMaxBytes);
    EXPECT_TRUE(tint->severityBudget.isSuspended());
    // While suspended the lines classify by literals alone, untimed.
    for (int64_t line = 2; line < 6; ++line) {
        tint->severity(line, s.lines, s.pieces, SeverityTint::kDrawingMaxBytes);
    }
    EXPECT_EQ(notices, 0);  // the notice hops through the main loop
    loop().runPending();
    EXPECT_EQ(notices, 1);
}

TEST_F(SeverityTintTest, SeveritiesAreCachedPerLineAndSnapshot) {
    auto doc = openText("2026 ERROR x\n2026 WARN y\nplain\n" + std::string(5000, 'x') + " ERROR\n");
    auto s = snapshotsOf(*doc);
    auto tint = std::make_shared<SeverityTint>();
    EXPECT_EQ(tint->severity(0, s.lines, s.pieces, 4097), LogSeverity::error);
    EXPECT_EQ(tint->severity(1, s.lines, s.pieces, 4097), LogSeverity::warn);
    EXPECT_EQ(tint->severity(2, s.lines, s.pieces, 4097), LogSeverity::none);
    // Bytes past the 4,097th never count.
    EXPECT_EQ(tint->severity(3, s.lines, s.pieces, 4097), LogSeverity::none);
    EXPECT_EQ(tint->cacheSize(), 4u);
    // Lines the snapshot cannot place are none and not cached.
    EXPECT_EQ(tint->severity(40, s.lines, s.pieces, 4097), LogSeverity::none);
    EXPECT_EQ(tint->cacheSize(), 4u);
    // A new budget generation empties the cache at the next classification.
    tint->severityBudget.generation += 1;
    tint->severity(0, s.lines, s.pieces, 4097);
    EXPECT_EQ(tint->cacheSize(), 1u);
}

TEST_F(SeverityTintTest, TheCacheIsEmptiedWholeAboveItsCap) {
    std::string text;
    for (int i = 0; i < 4200; ++i) text += "INFO line\n";
    auto doc = openText(text);
    auto s = snapshotsOf(*doc);
    auto tint = std::make_shared<SeverityTint>();
    for (int64_t line = 0; line <= 4096; ++line) tint->severity(line, s.lines, s.pieces, 4097);
    EXPECT_EQ(tint->cacheSize(), 4097u);
    tint->severity(4097, s.lines, s.pieces, 4097);
    EXPECT_EQ(tint->cacheSize(), 1u);
}

}  // namespace
}  // namespace tavrin::render
