#pragma once
// Incident notes and incident windows: the plain-text table of bookmarked
// lines that the bookmarks panel copies, and the line windows around events
// that Extract Incident Window cuts out of a log (in lines or in seconds).
// Pure functions of values and snapshots; safe on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lognav/LogTimeNavigator.h"

namespace tavrin::lognav {

struct IncidentNotes {
    struct Row {
        int64_t line = 0;  // 1-based, as shown
        std::optional<std::string> time;
        std::optional<std::string> level;
        std::string text;
        std::optional<std::string> note;
        bool operator==(const Row&) const = default;
    };
    // Inclusive 0-based lines (first, last).
    using Window = std::pair<int64_t, int64_t>;

    // Largest before or after span of a window in seconds (366 days).
    static constexpr double kMaxWindowSeconds = 31'622'400;

    // The aligned table; empty for no rows. Every line ends with LF.
    static std::string table(std::span<const Row> rows, std::string_view title);
    // Tabs and line breaks become spaces; the character count stays.
    static std::string sanitize(std::string_view text);
    // At most `maxBytes` bytes of a line without a broken last character,
    // decoded with U+FFFD for invalid sequences.
    static std::string lineText(std::span<const uint8_t> bytes, int64_t maxBytes);
    static std::string lineText(std::string_view bytes, int64_t maxBytes) {
        return lineText(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                        maxBytes);
    }
    // Sorted by first line; overlapping and touching windows merged.
    static std::vector<Window> mergeWindows(std::vector<Window> windows);
    // "── <name>: lines <first> to <last> ──" and the line break.
    static std::string windowHeader(std::string_view name, int64_t startLine, int64_t endLine,
                                    std::string_view lineBreak);
    // Windows of `before` seconds before and `after` seconds after the time
    // of each event's record, merged.
    static std::vector<Window> timeWindows(std::span<const int64_t> events,
                                           const LogSnapshotLineSource& source,
                                           const LogTimestampConverter& converter, double before,
                                           double after);
};

}  // namespace tavrin::lognav
