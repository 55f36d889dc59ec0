/*
 * Runs the filter engine on generated logs and compares its result, line by line, with a slow
 * reference evaluation. In the random test one generator first builds the log and then draws the
 * filters, so the number of draws spent on the log decides which filters follow. The other test
 * names one filter for each way of running and uses two million lines. Both go through the same
 * comparison helper, which stops at its first mismatch and leaves it to the caller to notice the
 * failure.
 */
#include <nlohmann/json.hpp>

// Every run strategy (trivial, any needle, all needles, per condition, line
// by line, gate pass) must give the same lines as a plain line-by-line
// evaluation.

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "FilterTestSupport.h"
#include "platform/Clock.h"

namespace tavrin::search {
namespace {

using namespace filtertest;

const std::vector<std::string> kWords = {"ERROR",  "error", "Error",  "WARN",  "INFO", "DEBUG",
                                         "health", "cat",   "concat", "cat_x", "caté", "ärger",
                                         "ÄRGER",  "x",     "foo",    "Foo",   "42",   "[req]",
                                         "a.b",    "FATAL", "-",      "retry"};

// Lines of a few words; some begin with a timestamp, some are continuation
// lines without one. No line is empty and the text has no final newline.
std::string generateLog(std::mt19937_64& rng, int64_t lines) {
    std::string out;
    out.reserve(static_cast<size_t>(lines) * 24);
    int64_t second = 0;
    for (int64_t l = 0; l < lines; ++l) {
        if (rng() % 3 == 0) {
            // Steps of 0 to 4 seconds let stamps repeat but not run backwards, until the hour
            // wraps after 24 hours with the date unchanged. A log of two million lines wraps
            // several times.
            second += static_cast<int64_t>(rng() % 5);
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "2024-03-07 %02d:%02d:%02d ",
                          static_cast<int>(second / 3600 % 24), static_cast<int>(second / 60 % 60),
                          static_cast<int>(second % 60));
            out += stamp;
        } else if (rng() % 4 == 0) {
            out += "  at ";
        }
        const int words = 1 + static_cast<int>(rng() % 4);
        for (int w = 0; w < words; ++w) {
            // One gap in five gets no blank, which glues words into ones such as "catfoo". Without
            // them whole-word rows would seldom differ from plain ones.
            if (w > 0) out += (rng() % 5 == 0) ? "" : " ";
            out += kWords[rng() % kWords.size()];
        }
        // The last line gets no break, because a final one would open an empty line, on which a
        // trivial filter and the line-by-line path give different results.
        if (l + 1 < lines) out += (rng() % 10 == 0) ? "\r\n" : "\n";
    }
    return out;
}

// Five of the ten draws fall to the default case, a plain word; every other case takes one draw in
// ten.
FilterCondition randomRow(std::mt19937_64& rng) {
    FilterCondition c;
    switch (rng() % 10) {
        case 0:
            c.query = "";
            break;
        case 1:
            c.query = "(cat|WARN)";
            c.regex = true;
            break;
        case 2:
            c.query = "^2024";
            c.regex = true;
            break;
        case 3:
            c.severity = LogSeverityRange{static_cast<LogSeverity>(rng() % 8), LogSeverity::fatal};
            break;
        case 4: {
            LogTimeWindow w;
            w.from = 1709769600.0 +
                     static_cast<double>(rng() % 200);  // 2024-03-07 00:00:00 UTC + a little
            // Half of the windows have no end. A drawn end may equal the start, but it does not
            // come before it.
            if (rng() % 2) w.to = *w.from + static_cast<double>(rng() % 120);
            w.toCoversWholeSecond = rng() % 2;
            c.timeWindow = w;
            break;
        }
        default:
            c.query = kWords[rng() % kWords.size()];
            break;
    }
    // The flags are drawn after the switch, so severity and time rows carry them as well as text
    // rows.
    c.caseSensitive = rng() % 2;
    c.wholeWord = rng() % 3 == 0;
    c.negate = rng() % 4 == 0;
    return c;
}

FilterOptions randomFilter(std::mt19937_64& rng, bool textOnly) {
    FilterOptions o;
    const int rows = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rows; ++r) {
        FilterCondition c = randomRow(rng);
        // The whole row is replaced, flags included, so nothing of the signal or expression stays
        // behind in a text-only filter.
        if (textOnly && (c.isSignal() || c.regex))
            c = text(kWords[rng() % kWords.size()], rng() % 2, rng() % 3 == 0, rng() % 5 == 0);
        o.conditions.push_back(c);
    }
    o.combinator = rng() % 2 ? FilterCombinator::and_ : FilterCombinator::or_;
    // The list may end up shorter than the number of gaps between rows: four rows have three gaps
    // but can get a single joiner. The engine and the reference must agree on the gaps left
    // without one.
    for (int r = 0; r + 1 < rows; ++r)
        if (rng() % 2)
            o.joiners.push_back(rng() % 2 ? FilterCombinator::and_ : FilterCombinator::or_);
    o.exclude = rng() % 4 == 0;
    if (rng() % 3 == 0)
        o.severityGate = LogSeverityRange{static_cast<LogSeverity>(rng() % 7), LogSeverity::fatal};
    o.recordScopedSignals = rng() % 3 != 0;
    o.logContext = isoContext();
    return o;
}

void expectSameAsReference(const MemoryDocument& document, const FilterOptions& options,
                           FilterEngine::RunLimits limits, const std::string& label) {
    // The limits reach only the engine, not the reference, so they may change how the text is read
    // but not which lines pass.
    const auto outcome = FilterEngine::filter(
        document, options, 0, std::make_shared<platform::CancellationToken>(), {}, limits);
    ASSERT_FALSE(outcome.compileError) << label;
    ASSERT_FALSE(outcome.cancelled) << label;
    const auto expected = referenceVisibility(document, options);
    if (!outcome.projection) {
        // Only a filter that constrains nothing makes no projection.
        ASSERT_FALSE(options.severityGate) << label;
        for (const auto& c : options.conditions) ASSERT_TRUE(c.isEmpty()) << label;
        return;
    }
    const auto& bits = outcome.projection->bitset();
    ASSERT_EQ(bits.lineCount(), document.lineCount()) << label;
    int64_t visible = 0;
    for (int64_t l = 0; l < document.lineCount(); ++l) {
        ASSERT_EQ(bits.isVisible(l), expected[static_cast<size_t>(l)])
            << label << " line " << l << ": " << document.lineText(l) << "\nfilter "
            << options.toJson().dump();
        visible += expected[static_cast<size_t>(l)] ? 1 : 0;
    }
    ASSERT_EQ(bits.visibleCount(), visible) << label;
    // The count is of lines the filter matched, which under exclude are the hidden ones: 10 lines
    // with 4 visible must report 6.
    ASSERT_EQ(outcome.matchingLineCount, options.exclude ? document.lineCount() - visible : visible)
        << label;
}

// The runs read their time allowance from a clock that stands still: these
// tests compare which lines pass, not how fast, and a slow build on a busy
// machine (a sanitizer's) otherwise outlasts the allowance and the run ends
// timed out with the lines it reached.
class FilterRunPropertyTest : public ::testing::Test {
protected:
    // The clock is global to the process, so TearDown has to take it out again or later tests
    // would run with time standing still.
    void SetUp() override { platform::setClock(std::make_shared<platform::ManualClock>()); }
    void TearDown() override { platform::setClock(nullptr); }
};

TEST_F(FilterRunPropertyTest, RandomFiltersMatchReferenceAcrossSmallWindows) {
    // The fixed seed lets a failing round be repeated under the same number.
    std::mt19937_64 rng(20240307);
    const MemoryDocument document(generateLog(rng, 30'000));
    for (int round = 0; round < 120; ++round) {
        // Even rounds draw text rows only, so the byte-matching strategies get 60 of the 120
        // rounds; with free choice, one expression or signal row would often rule them out.
        const FilterOptions options = randomFilter(rng, round % 2 == 0);
        // Small windows put many windows (and record heads) across chunk and
        // window borders.
        expectSameAsReference(document, options,
                              {.readWindowBytes = 1 + static_cast<int64_t>(rng() % 5000)},
                              "round " + std::to_string(round));
        // A failed ASSERT returns only from the helper, so without this check the loop would go on
        // and report each later round too.
        if (HasFatalFailure()) return;
    }
}

TEST_F(FilterRunPropertyTest, EachStrategyMatchesReferenceOnMillionsOfLines) {
    std::mt19937_64 rng(99);
    const MemoryDocument document(generateLog(rng, 2'000'000));
    // The log context is needed as well as the gate, because it lets lines without a stamp take
    // the severity of their record's head.
    FilterOptions gated = joined({text("ERROR"), text("cat", false, true)}, FilterCombinator::or_);
    gated.severityGate = LogSeverityRange{LogSeverity::warn, LogSeverity::fatal};
    gated.logContext = isoContext();
    FilterOptions excluded = joined({text("ERROR"), text("health")}, FilterCombinator::and_);
    excluded.exclude = true;
    const std::vector<std::pair<std::string, FilterOptions>> strategies = {
        {"trivial", joined({text(""), text("foo")}, FilterCombinator::or_)},
        {"any needle", joined({text("ERROR"), text("foo", false)}, FilterCombinator::or_)},
        {"all needles",
         joined({text("ERROR"), text("health", true, false, false)}, FilterCombinator::and_)},
        {"per condition",
         joined({text("ERROR"), text("health", true, false, true)}, FilterCombinator::and_)},
        {"per condition, mixed joiners",
         [] {
             auto o =
                 joined({text("WARN"), text("cat", true, true), text("x")}, FilterCombinator::and_);
             // Three rows have two gaps, and each gets its own joiner here, in place of the single
             // combinator passed above.
             o.joiners = {FilterCombinator::or_, FilterCombinator::and_};
             return o;
         }()},
        {"line by line", joined({regexRow("c[a]t"), text("ärger", false)}, FilterCombinator::or_)},
        {"line by line with signals",
         [] {
             auto o = joined({severityRow(LogSeverity::error, LogSeverity::fatal), text("retry")},
                             FilterCombinator::or_);
             o.logContext = isoContext();
             return o;
         }()},
        {"gate pass", gated},
        {"exclude", excluded},
    };
    for (const auto& [name, options] : strategies) {
        expectSameAsReference(document, options, {}, name);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace tavrin::search
