/*
 * Turns the markers of a store into ready matchers and finds their hits in one line of text at a
 * time. Searching reads only the compiled list, so compileMarkersIfNeeded has to run first
 * whenever the store may have changed. Regular expressions are timed on each evaluation, and
 * recordMarkerTime decides from the result whether a pattern is switched off for a while. The
 * streaks and switch-off times live in maps keyed by pattern text, so markers with the same
 * pattern share them.
 */
#include "render/HighlightMarkers.h"

#include <algorithm>
#include <limits>

#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/ThreadChecks.h"
#include "text/AsciiCase.h"
#include "text/DecodeLineBytes.h"

namespace tavrin::render {

void HighlightMarkers::compileMarkersIfNeeded(const lognav::MarkerStore& store) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (store.version() == compiledVersion_) return;
    compiledVersion_ = store.version();
    // Streaks and switch-offs belong to the old marker list; clearing them gives edited patterns a
    // fresh start.
    disabledMarkerPatterns.clear();
    markerOverBudgetStreak.clear();
    compiled_.clear();
    for (const auto& marker : store.markers()) {
        if (marker.pattern.empty()) continue;
        CompiledMarker entry;
        entry.marker = marker;
        if (marker.regex) {
            text::RegexOptions options;
            options.unicodeWordBoundaries = true;
            options.caseInsensitive = !marker.caseSensitive;
            if (auto regex = text::Regex::compile(marker.pattern, options)) {
                entry.regex = *regex;
                entry.matcher = entry.regex->makeMatcher();
            }
        }
        // Also reached by a regular expression that failed to compile. ASCII patterns need no
        // matcher here, since lowercasing is enough for them.
        if (!entry.regex && !marker.caseSensitive && !text::isAscii(marker.pattern)) {
            // Case-insensitive text beyond ASCII: ICU's case folding.
            text::RegexOptions options;
            options.literal = true;
            options.caseInsensitive = true;
            options.unicodeWordBoundaries = false;
            if (auto literal = text::Regex::compile(marker.pattern, options)) {
                entry.foldedLiteral = *literal;
                entry.matcher = entry.foldedLiteral->makeMatcher();
            }
        }
        // An entry whose regular expression did not compile is kept without a regex, and hits then
        // searches for its pattern as plain text.
        compiled_.push_back(std::move(entry));
    }
}

void HighlightMarkers::appendLiteralMarkerRanges(std::string_view text, std::string_view pattern,
                                                 bool caseSensitive, std::vector<MarkerRange>& into,
                                                 text::RegexMatcher* foldedMatcher) {
    // The limit applies to the whole list, including ranges the caller had already put in it.
    if (pattern.empty() || into.size() >= kMaxRangesPerLine) return;
    if (!caseSensitive && !text::isAscii(text) && foldedMatcher) {
        foldedMatcher->reset(text);
        size_t position = 0;
        while (into.size() < kMaxRangesPerLine) {
            auto hit = foldedMatcher->findFrom(position);
            // A hit that does not move past the position would repeat forever, so it ends the
            // search.
            if (!hit || hit->end <= position) break;
            into.push_back({hit->start, hit->length()});
            position = hit->end;
        }
        return;
    }
    std::string foldedText;
    std::string foldedPattern;
    std::string_view haystack = text;
    std::string_view needle = pattern;
    if (!caseSensitive) {
        // Offsets found in the lowered copy are used for the original text as they are, which
        // works because ASCII lowercasing changes no lengths.
        foldedText = text::asciiLowercased(text);
        foldedPattern = text::asciiLowercased(pattern);
        haystack = foldedText;
        needle = foldedPattern;
    }
    size_t position = 0;
    while (into.size() < kMaxRangesPerLine) {
        const size_t hit = haystack.find(needle, position);
        if (hit == std::string_view::npos) break;
        into.push_back({hit, needle.size()});
        // Continues after the hit, so hits do not overlap: "aa" in "aaaa" gives offsets 0 and 2.
        position = hit + needle.size();
    }
}

std::vector<MarkerHits> HighlightMarkers::hits(std::string_view lineText) {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<MarkerHits> result;
    for (auto& entry : compiled_) {
        MarkerHits hit{entry.marker, {}};
        if (!entry.regex) {
            appendLiteralMarkerRanges(lineText, entry.marker.pattern, entry.marker.caseSensitive,
                                      hit.ranges, entry.matcher.get());
        } else {
            const std::string& pattern = entry.marker.pattern;
            if (auto off = disabledMarkerPatterns.find(pattern);
                off != disabledMarkerPatterns.end()) {
                // A switched-off pattern is passed over until 10 seconds have gone by. The
                // comparison below keeps the unsigned subtraction from wrapping if the clock reads
                // earlier than the stored time.
                const uint64_t now = platform::uptimeNanoseconds();
                const double elapsed =
                    now >= off->second ? static_cast<double>(now - off->second) / 1e9 : 0.0;
                if (elapsed < kDisabledSeconds) continue;
                disabledMarkerPatterns.erase(off);
                // Starts again from zero, so it takes two new overruns in a row to switch the
                // pattern off again.
                markerOverBudgetStreak[pattern] = 0;
            }
            const uint64_t start = platform::uptimeNanoseconds();
            // 50 ms times 1e6 is 50,000,000 ns. The deadline covers all matches in the line
            // together, not each one.
            const uint64_t deadline = start + static_cast<uint64_t>(kBudgetMilliseconds * 1e6);
            auto& matcher = *entry.matcher;
            matcher.setTimeLimit(kRegexStepLimit);
            matcher.setStopCheck([deadline] { return platform::uptimeNanoseconds() > deadline; });
            matcher.reset(lineText);
            bool stopped = false;
            while (hit.ranges.size() < kMaxRangesPerLine) {
                auto match = matcher.findNext();
                if (!match) {
                    // No match can mean the end of the line or a search cut short; only lastStop
                    // tells them apart.
                    stopped = matcher.lastStop() != text::RegexStop::none;
                    break;
                }
                // Empty matches, as from "x*", are dropped and do not count toward the limit, so
                // the loop relies on findNext to move on past them.
                if (match->length() >= 1) hit.ranges.push_back({match->start, match->length()});
            }
            // The matcher is kept for later lines, so this evaluation's deadline must not stay on
            // it.
            matcher.setStopCheck(nullptr);
            matcher.setTimeLimit(0);
            const uint64_t end = platform::uptimeNanoseconds();
            double milliseconds = end >= start ? static_cast<double>(end - start) / 1e6 : 0.0;
            // A match stopped by the time limit did not finish in budget.
            if (stopped) milliseconds = std::numeric_limits<double>::infinity();
            // When this evaluation switches the pattern off, its hits for the line are dropped
            // too. After a first overrun the ranges found so far are still returned.
            if (recordMarkerTime(pattern, entry.marker, milliseconds)) continue;
        }
        if (!hit.ranges.empty()) result.push_back(std::move(hit));
    }
    return result;
}

// Only consecutive overruns count: times of 60, 40, 70 and 80 ms give streaks of 1, 0, 1 and 2,
// and the last one switches the pattern off. Exactly 50 ms is within budget and resets the streak.
bool HighlightMarkers::recordMarkerTime(const std::string& pattern, const lognav::Marker& marker,
                                        double milliseconds) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto& streak = markerOverBudgetStreak[pattern];
    if (milliseconds > kBudgetMilliseconds) {
        ++streak;
    } else {
        streak = 0;
    }
    if (streak < 2) return false;
    disabledMarkerPatterns[pattern] = platform::uptimeNanoseconds();
    streak = 0;
    notifyMarkerDisabled(marker);
    return true;
}

void HighlightMarkers::notifyMarkerDisabled(const lognav::Marker& marker) {
    if (!platform::hasMainLoop()) return;
    // The notice holds the object weakly, so it does not prolong its life and does nothing once it
    // is gone. The marker is captured by value because the reference may point into compiled_,
    // which a recompile clears.
    std::weak_ptr<HighlightMarkers> weak = weak_from_this();
    platform::mainLoop().post([weak, marker] {
        auto self = weak.lock();
        if (self) self->onMarkerDisabled.notify(marker);
    });
}

}  // namespace tavrin::render
