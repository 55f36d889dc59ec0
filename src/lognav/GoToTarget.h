#pragma once
// The go-to field's grammar: one short text turned into a typed target (a
// line, a percentage of the file, a byte offset, a record, a time in the log
// or an offset from the caret's record), or a failure carrying the message
// the user sees. Pure functions; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin::lognav {

struct GoToTarget {
    // A time of day (no date) or a date and time, as typed.
    struct TimeTarget {
        std::optional<int64_t> year;
        std::optional<int64_t> month;
        std::optional<int64_t> day;
        int64_t hour = 0;
        int64_t minute = 0;
        int64_t second = 0;
        bool operator==(const TimeTarget&) const = default;
    };

    enum class Kind { line, percent, byte, record, time, timeOffset };

    struct ParseFailure {
        enum class Kind { timeOutOfRange, offsetInvalid, targetInvalid, empty, notRecognized };
        Kind kind = Kind::notRecognized;
        std::string message;  // empty for `empty` and `notRecognized`
        bool operator==(const ParseFailure&) const = default;
    };

    Kind kind = Kind::line;
    int64_t line = 0;    // line: 1-based; record: 1-based
    double percent = 0;  // percent: 0...100; timeOffset: seconds
    uint64_t byte = 0;   // byte: 0-based offset
    TimeTarget time;     // time
    bool operator==(const GoToTarget&) const = default;

    static GoToTarget makeLine(int64_t n) { return {Kind::line, n, 0, 0, {}}; }
    static GoToTarget makePercent(double p) { return {Kind::percent, 0, p, 0, {}}; }
    static GoToTarget makeByte(uint64_t b) { return {Kind::byte, 0, 0, b, {}}; }
    static GoToTarget makeRecord(int64_t r) { return {Kind::record, r, 0, 0, {}}; }
    static GoToTarget makeTime(TimeTarget t) { return {Kind::time, 0, 0, 0, t}; }
    static GoToTarget makeTimeOffset(double s) { return {Kind::timeOffset, 0, s, 0, {}}; }
    double offsetSeconds() const { return percent; }

    using Result = std::variant<GoToTarget, ParseFailure>;

    // The whole field: trims horizontal white space, lowercases, then tries
    // percent, byte, record, offset, line and time in that order.
    static Result parse(std::string_view text);
    // A time of day, a date and time, or (leading sign) an offset. Neither
    // trims nor lowercases; never answers `empty`.
    static Result parseTime(std::string_view text);
    // "+5m", "-30s", "+1.5h", "+1d"; the text starts with "+" or "-".
    static Result parseOffset(std::string_view text);
};

// The words the Go To dialog shows for the two failures without text.
inline constexpr std::string_view kGoToEmptyMessage =
    "Type a line, a percentage, a byte offset, a record or a time";
inline constexpr std::string_view kGoToNotRecognizedMessage =
    "Not a line, percentage, byte offset, record or time: try 42, 50%, b1234, r1234, 12:34:56, "
    "2026-09-04 12:34 or +5m";

// The message a failure shows in the Go To dialog.
std::string goToFailureMessage(const GoToTarget::ParseFailure& failure);

// Trims horizontal white space (tab and the space separators; line breaks
// stay) from both ends of UTF-8 text.
std::string_view trimHorizontalSpace(std::string_view text);

}  // namespace tavrin::lognav
