#pragma once
// What the filter engine uses of its neighbours, in one place: the log
// severity and timestamp services, the cancellation token and progress
// helpers shared with the search engine, the word-character test, and the
// document snapshots it reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lognav/CompiledLogSeverityRules.h"
#include "lognav/LogSeverity.h"
#include "lognav/LogTimestampFormat.h"
#include "lognav/LogTimestampSettings.h"
#include "search/SearchCancellation.h"
#include "search/SearchQuery.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::search {

using lognav::CompiledLogSeverityRules;
using lognav::LogFilterContext;
using lognav::LogSeverity;
using lognav::LogSeverityRange;
using lognav::LogSeverityRules;
using lognav::LogTimestampConverter;
using lognav::LogTimestampFormat;
using lognav::LogTimestampSettings;
using lognav::LogTimeWindow;
using LogDate = lognav::LogInstant;
using SharedSeverityRules = std::shared_ptr<const CompiledLogSeverityRules>;

inline bool severityInRange(const LogSeverityRange& range, LogSeverity s) {
    return range.minimum <= s && s <= range.maximum;
}

inline SharedSeverityRules compileSeverityRules(const LogSeverityRules& rules) {
    return std::make_shared<const CompiledLogSeverityRules>(rules);
}
// The process-wide compiled empty rule list (built-in level words only).
inline const SharedSeverityRules& emptySeverityRules() {
    return CompiledLogSeverityRules::empty();
}

inline LogSeverity classifySeverity(const CompiledLogSeverityRules& rules, const uint8_t* bytes,
                                    size_t count) {
    if (bytes == nullptr || count == 0) return LogSeverity::none;
    return rules.classify(bytes, count);
}

// The stamp that starts exactly at `from` in `bytes[0 ..< count]`, as an instant.
inline std::optional<LogDate> scanTimestamp(const LogTimestampConverter& converter,
                                            const uint8_t* bytes, size_t count, size_t from) {
    const auto fields = lognav::scan(converter.settings().format, bytes, count, from);
    if (!fields) return std::nullopt;
    return converter.date(*fields);
}

inline bool isWordScalar(std::span<const uint8_t> bytes) {
    return isWordScalar(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The document as a filter run reads it: a byte source and its line starts,
// as they were when the run began.
class FilterDocument {
public:
    virtual ~FilterDocument() = default;
    virtual uint64_t version() const = 0;
    virtual uint64_t totalLength() const = 0;
    virtual int64_t lineCount() const = 0;
    // Copy of the bytes in [from, to), possibly short when the file shrank.
    virtual std::vector<uint8_t> bytes(uint64_t from, uint64_t to) const = 0;
    // The same into `destination` (room for to - from bytes); the count written.
    virtual size_t copyBytes(uint64_t from, uint64_t to, uint8_t* destination) const {
        const auto copy = bytes(from, to);
        std::copy(copy.begin(), copy.end(), destination);
        return copy.size();
    }
    // Start offsets of lines [from, to), or none when no longer available.
    virtual std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const = 0;
    // End of a line (start of the next, or the document end for the last).
    virtual std::optional<uint64_t> lineEnd(int64_t line) const = 0;
    // True when the line index was rebuilt or folded since the view was taken.
    virtual bool isStale() const { return false; }
};

// A document's piece-table and line-index snapshots behind that interface.
class SnapshotFilterDocument final : public FilterDocument {
public:
    SnapshotFilterDocument(storage::PieceTableSnapshot pieces, storage::LineIndexSnapshot lines)
        : pieces_(std::move(pieces)), lines_(std::move(lines)) {}
    uint64_t version() const override { return pieces_.version; }
    uint64_t totalLength() const override { return pieces_.totalLength; }
    int64_t lineCount() const override { return lines_.lineCount(); }
    std::vector<uint8_t> bytes(uint64_t from, uint64_t to) const override {
        return pieces_.bytes({from, to});
    }
    size_t copyBytes(uint64_t from, uint64_t to, uint8_t* destination) const override {
        return pieces_.copyBytes({from, std::min(to, pieces_.totalLength)}, destination);
    }
    std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const override {
        return lines_.lineStarts({from, to});
    }
    std::optional<uint64_t> lineEnd(int64_t line) const override { return lines_.lineEnd(line); }
    bool isStale() const override {
        return lines_.epochBox && lines_.epochBox->value.load() != lines_.epoch;
    }
    const storage::PieceTableSnapshot& pieces() const { return pieces_; }
    const storage::LineIndexSnapshot& lines() const { return lines_; }

private:
    storage::PieceTableSnapshot pieces_;
    storage::LineIndexSnapshot lines_;
};

}  // namespace tavrin::search
