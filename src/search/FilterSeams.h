#pragma once
// What the filter engine uses of its neighbours, in one place: the log
// severity and timestamp services, the cancellation token and progress
// helpers shared with the search engine, the word-character test, and the
// document snapshots it reads. Everything else in the filter code refers to
// these names only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrin::search {

// ---------------------------------------------------------------------------
// Log severity and timestamps.

enum class LogSeverity : uint8_t { none = 0, trace, debug, info, notice, warn, error, fatal };
std::optional<LogSeverity> logSeverityFromRaw(int64_t raw);
std::string_view displayName(LogSeverity level);

struct LogSeverityRange {
    LogSeverity minimum = LogSeverity::none;
    LogSeverity maximum = LogSeverity::fatal;
    bool operator==(const LogSeverityRange&) const = default;
    bool contains(LogSeverity s) const { return minimum <= s && s <= maximum; }
    std::string description() const;
};
std::optional<std::string_view> gateTitle(const LogSeverityRange& range);

struct LogSeverityPattern {
    std::string pattern;
    bool regex = false;
    bool caseSensitive = false;
    LogSeverity level = LogSeverity::none;
    bool operator==(const LogSeverityPattern&) const = default;
};
struct LogSeverityRules {
    std::vector<LogSeverityPattern> patterns;
    bool operator==(const LogSeverityRules&) const = default;
};

// Instants are seconds since 1970-01-01 00:00:00 UTC.
using LogDate = double;

struct LogTimeWindow {
    std::optional<LogDate> from;
    std::optional<LogDate> to;
    bool toCoversWholeSecond = false;
    bool operator==(const LogTimeWindow&) const = default;
    bool contains(LogDate t) const {
        if (from && t < *from) return false;
        if (to) {
            if (toCoversWholeSecond ? t >= *to + 1.0 : t > *to) return false;
        }
        return true;
    }
};

enum class LogTimestampFormat { iso8601, syslog, apache, apacheError, epochSeconds, epochMillis, mdySlash, dmySlash, ymdSlash };

struct LogTimestampSettings {
    LogTimestampFormat format = LogTimestampFormat::iso8601;
    std::optional<std::string> timeZoneIdentifier;
    int64_t syslogYear = 1970;
    std::optional<int> syslogReferenceMonth;
    std::optional<int> detectedZoneOffsetSeconds;
    bool operator==(const LogTimestampSettings&) const = default;
};

struct LogFilterContext {
    LogSeverityRules rules;
    std::optional<LogTimestampSettings> timestamp;
    bool operator==(const LogFilterContext&) const = default;
};

// Compiled severity rules; immutable after construction, shared by threads.
class CompiledLogSeverityRules;
using SharedSeverityRules = std::shared_ptr<const CompiledLogSeverityRules>;
SharedSeverityRules compileSeverityRules(const LogSeverityRules& rules);
// The process-wide compiled empty rule list (built-in level words only).
const SharedSeverityRules& emptySeverityRules();
LogSeverity classifySeverity(const CompiledLogSeverityRules& rules, const uint8_t* bytes, size_t count);

// The timestamp of the prefix `bytes[0 ..< count]` read at `from` with the
// settings' format, converted to an instant; none when no stamp starts there.
std::optional<LogDate> scanTimestamp(const LogTimestampSettings& settings, const uint8_t* bytes, size_t count,
                                     size_t from);

// ---------------------------------------------------------------------------
// Cancellation and progress shared with the search engine.

class SearchCancellation {
public:
    void cancel() {
        std::lock_guard lock(lock_);
        cancelled_ = true;
    }
    bool isCancelled() const {
        std::lock_guard lock(lock_);
        return cancelled_;
    }

private:
    mutable std::mutex lock_;
    bool cancelled_ = false;
};

class AtomicFlag {
public:
    void set() {
        std::lock_guard lock(lock_);
        value_ = true;
    }
    bool value() const {
        std::lock_guard lock(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

class ProgressTracker {
public:
    struct Totals {
        int64_t linesScanned = 0;
        int64_t totalLines = 0;
        int64_t matchesSoFar = 0;
    };
    explicit ProgressTracker(int64_t totalLines) : totalLines_(totalLines) {}
    Totals add(int64_t lines, int64_t matches) {
        std::lock_guard lock(lock_);
        linesScanned_ += lines;
        matchesSoFar_ += matches;
        return {linesScanned_, totalLines_, matchesSoFar_};
    }

private:
    std::mutex lock_;
    int64_t totalLines_;
    int64_t linesScanned_ = 0;
    int64_t matchesSoFar_ = 0;
};

// Whether the UTF-8 scalar at the start of `bytes` is a word character
// ("_", alphabetic, numeric; an ill-formed or empty sequence counts as one).
bool isWordScalar(std::span<const uint8_t> bytes);

// ---------------------------------------------------------------------------
// The document as the filter run reads it: a byte source and its line starts,
// as they were when the run began.

class FilterDocument {
public:
    virtual ~FilterDocument() = default;
    virtual uint64_t version() const = 0;
    virtual uint64_t totalLength() const = 0;
    virtual int64_t lineCount() const = 0;
    // Copy of the bytes in [from, to), possibly short when the file shrank.
    virtual std::vector<uint8_t> bytes(uint64_t from, uint64_t to) const = 0;
    // Start offsets of lines [from, to), or none when no longer available.
    virtual std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const = 0;
    // End of a line (start of the next, or the document end for the last).
    virtual std::optional<uint64_t> lineEnd(int64_t line) const = 0;
    // True when the line data was rebuilt since the run's view was taken.
    virtual bool isStale() const { return false; }
};

}  // namespace tavrin::search
