#pragma once
// Highlight markers matched live against the text of drawn lines. A literal
// marker is a plain search; a regular-expression marker runs under the regex
// layer's time limit, and one that takes longer than 50 ms (or is stopped)
// on two evaluations in a row is switched off for 10 seconds with one notice.
// Main thread only. No Qt.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lognav/MarkerStore.h"
#include "platform/ObserverList.h"
#include "text/Regex.h"

namespace tavrin::render {

// One marker's hits in a line's text: UTF-8 offsets of the decoded text.
struct MarkerRange {
    size_t offset = 0;
    size_t length = 0;
    bool operator==(const MarkerRange&) const = default;
};

struct MarkerHits {
    lognav::Marker marker;
    std::vector<MarkerRange> ranges;
};

class HighlightMarkers : public std::enable_shared_from_this<HighlightMarkers> {
public:
    static constexpr size_t kMaxRangesPerLine = 200;
    static constexpr double kBudgetMilliseconds = 50.0;
    static constexpr double kDisabledSeconds = 10.0;
    // ICU's own limit (its match steps) behind the 50 ms stop check.
    static constexpr int32_t kRegexStepLimit = 2'000;

    struct CompiledMarker {
        lognav::Marker marker;
        std::shared_ptr<const text::Regex> regex;          // regular-expression markers
        std::shared_ptr<const text::Regex> foldedLiteral;  // case-insensitive literals beyond ASCII
        std::unique_ptr<text::RegexMatcher> matcher;
    };

    // Rebuilds the compiled list when the store's version moved; that also
    // re-enables every switched-off pattern.
    void compileMarkersIfNeeded(const lognav::MarkerStore& store);
    const std::vector<CompiledMarker>& compiledMarkers() const { return compiled_; }
    int64_t compiledMarkersVersion() const { return compiledVersion_; }

    // The hits of every active marker in one line's decoded text, in marker
    // order; markers without hits are left out.
    std::vector<MarkerHits> hits(std::string_view lineText);

    // Appends literal hits (at most kMaxRangesPerLine in the list).
    static void appendLiteralMarkerRanges(std::string_view text, std::string_view pattern,
                                          bool caseSensitive, std::vector<MarkerRange>& into,
                                          text::RegexMatcher* foldedMatcher = nullptr);
    // Records one timed evaluation; true when the pattern was just switched off.
    bool recordMarkerTime(const std::string& pattern, const lognav::Marker& marker,
                          double milliseconds);

    std::map<std::string, uint64_t> disabledMarkerPatterns;
    std::map<std::string, int64_t> markerOverBudgetStreak;
    platform::ObserverList<HighlightMarkers, lognav::Marker> onMarkerDisabled;

private:
    void notifyMarkerDisabled(const lognav::Marker& marker);

    std::vector<CompiledMarker> compiled_;
    int64_t compiledVersion_ = -1;
};

}  // namespace tavrin::render
