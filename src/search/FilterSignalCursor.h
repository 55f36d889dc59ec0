#pragma once
// Carries log signals (severity and timestamp) through an in-order scan of
// lines, so that the continuation lines of a multi-line log record can take
// the severity and timestamp of the record's head line.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "search/FilterSeams.h"

namespace tavrin::search::FilterEngine {

inline constexpr int64_t kRecordLookbackLines = 4096;
inline constexpr int64_t kRecordLookbackBytes = 1'048'576;
inline constexpr size_t kTimestampPrefixBytes = 160;
inline constexpr size_t kClassificationPrefixBytes = 4097;

// Where timestamp scanning of a line's first bytes starts: after a UTF-8
// byte-order mark, spaces and tabs, and one "[".
size_t timestampScanOffset(const uint8_t* bytes, size_t count);

struct SignalCursor {
    SharedSeverityRules rules;
    std::shared_ptr<const LogTimestampConverter> settings;  // the document's timestamp format
    bool recordScoped = false;
    bool tracksTimestamps = false;
    const FilterDocument* pieceSnapshot = nullptr;  // absent for sources that are not a document
    std::vector<uint8_t> retainedHead;
    int64_t line = -1;
    int64_t lineStart = 0;
    std::optional<LogDate> ownTimestamp;
    std::optional<LogSeverity> ownSeverity;
    int64_t headLine = -1;
    int64_t headStart = 0;  // head range start ..< headEnd
    int64_t headEnd = 0;
    std::optional<LogDate> headTimestamp;
    std::optional<LogSeverity> headSeverity;
    int64_t pendingFrom = -1;
    std::vector<uint64_t> chunkBounds;
    int64_t chunkStartLine = 0;

    // Finds the head for a scan that starts at `target` (start offset `start`).
    void seek(int64_t target, const FilterDocument& lines, const FilterDocument& pieces,
              int64_t start);
    // Moves onto a line about to be evaluated.
    void enter(int64_t lineNumber, int64_t start, const uint8_t* bytes, size_t count);
    // Moves onto a line that is not evaluated but may be a head.
    void observe(int64_t lineNumber, int64_t start, const uint8_t* bytes, size_t count);
    // Moves onto a line without reading it (lines a fast path passed over).
    void passOver(int64_t lineNumber, int64_t start);
    // Looks for a head among the lines passed over since `pendingFrom`.
    void resolvePending(const uint8_t* buffer, const uint8_t* bufferEnd, bool noBufferReads,
                        int64_t bufferStart);
    bool canInheritFromHead() const;
    LogSeverity headSeverityFor(const uint8_t* buffer, const uint8_t* bufferEnd,
                                int64_t bufferStart);
    // Severity and timestamp of the current line, whose bytes are `lineBytes`
    // (inside the buffer [buffer, bufferEnd) that starts at `bufferStart`).
    LogSeverity effectiveSeverity(const uint8_t* lineBytes, size_t lineLength,
                                  const uint8_t* buffer, const uint8_t* bufferEnd,
                                  int64_t bufferStart);
    std::optional<LogDate> effectiveTimestamp();

private:
    std::optional<LogDate> timestampOf(const uint8_t* bytes, size_t count) const;
    void becomeHead(int64_t lineNumber, int64_t start, const uint8_t* bytes, size_t count,
                    LogDate t);
};

}  // namespace tavrin::search::FilterEngine
