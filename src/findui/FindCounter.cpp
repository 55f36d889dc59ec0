/*
 * Turns the find controller's state into a short status text and a tone. Both text functions test
 * the state in a fixed order: a compile error, then a running search, then a timeout, and after
 * these the match list. The first condition that holds decides the text, so moving a test changes
 * what the user reads. The controller is only read, so a caller has to ask again once its state
 * has changed.
 */
#include "findui/FindCounter.h"

#include <cmath>

#include "platform/ByteCountFormatter.h"
#include "search/SearchEngine.h"

namespace tavrin::findui {

namespace {

std::string grouped(int64_t value) {
    return platform::formatGroupedInteger(value);
}

std::string progressText(const FindController& c, const char* suffix) {
    // Until the run has reported progress there is neither a percentage nor a count to show.
    if (!c.searchProgress) return "Searching\u2026";
    return "Searching\u2026 " + std::to_string(searchPercent(*c.searchProgress)) + "% \u00B7 " +
           grouped(c.searchProgress->matchesSoFar) + suffix;
}

// A result taken before bytes were appended at the tail says so.
std::string outdated(const FindController& c, std::string text) {
    if (c.resultIsOutdated) text += " (outdated)";
    return text;
}

}  // namespace

int64_t searchPercent(const search::SearchProgress& progress) {
    // Keeps the division below from dividing by zero. It is done in double, as whole numbers would
    // give 0 until the last line: 1 of 8 lines is 12.5, shown as 13.
    if (progress.totalLines < 1) return 0;
    return static_cast<int64_t>(std::round(static_cast<double>(progress.linesScanned) /
                                           static_cast<double>(progress.totalLines) * 100.0));
}

CounterText findBarCounterText(const FindController& c, bool queryFieldHasText) {
    const auto count = static_cast<int64_t>(c.matchVector().size());
    if (c.compileError) return {"Invalid regex: " + *c.compileError, CounterTone::red};
    // Tested before the list is looked at, so matches still held during a run are not presented as
    // its result.
    if (c.isSearching) return {progressText(c, ""), CounterTone::secondary};
    if (c.timedOut) {
        if (count > 0) return {grouped(count) + " (timed out)", CounterTone::orange};
        return {"Timed out", CounterTone::orange};
    }
    // Here the total found and the number of matches held differ, so both are shown. The index
    // counts from 0: index 4 reads "5 of".
    if (c.truncated) {
        std::string text;
        if (c.currentMatchIndex) text = std::to_string(*c.currentMatchIndex + 1) + " of ";
        text +=
            grouped(c.totalMatchCount) + " matches \u00B7 first " + grouped(count) + " highlighted";
        return {outdated(c, text), CounterTone::orange};
    }
    if (count > 0) {
        if (c.currentMatchIndex)
            return {outdated(c, std::to_string(*c.currentMatchIndex + 1) + " of " + grouped(count)),
                    CounterTone::secondary};
        return {outdated(c, grouped(count) + " matches"), CounterTone::secondary};
    }
    return {queryFieldHasText ? "Not found" : "", CounterTone::secondary};
}

CounterText advancedFindSummaryText(const FindController& c) {
    const auto count = static_cast<int64_t>(c.matchVector().size());
    if (c.compileError) return {"Invalid regex: " + *c.compileError, CounterTone::red};
    if (c.isSearching) return {progressText(c, " so far"), CounterTone::secondary};
    if (c.timedOut) {
        if (count > 0) return {grouped(count) + " matches (timed out)", CounterTone::orange};
        return {"Timed out", CounterTone::orange};
    }
    // Comes before the truncated case, unlike in the bar's counter. An empty query gives a single
    // space, not an empty string.
    if (count == 0) return {c.options.query.empty() ? " " : "Not found", CounterTone::secondary};
    if (c.truncated) {
        return {grouped(c.totalMatchCount) + " matches \u00B7 first " + grouped(count) +
                    " highlighted (over the " + grouped(search::SearchEngine::kMatchCap) +
                    " cap; Replace All needs a narrower query)",
                CounterTone::orange};
    }
    return {
        outdated(c, grouped(count) + (count == 1 ? " match" : " matches") + " on " +
                        grouped(c.matchLineCount) + (c.matchLineCount == 1 ? " line" : " lines")),
        CounterTone::secondary};
}

}  // namespace tavrin::findui
