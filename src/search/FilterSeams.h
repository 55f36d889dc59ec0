#pragma once
// What the filter engine uses of its neighbours, in one place: the log
// severity and timestamp services, the cancellation token and progress
// helpers shared with the search engine, the word-character test, and the
// snapshot reader it reads the document through.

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
#include "search/SearchHandle.h"
#include "storage/SnapshotReader.h"
#include "text/DecodeLineBytes.h"
#include "text/Regex.h"
#include "text/SearchQuery.h"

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
    return text::isWordScalar(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The document as a filter run reads it: bytes and line starts as they were
// when the run began.
using FilterDocument = storage::SnapshotReader;

}  // namespace tavrin::search
