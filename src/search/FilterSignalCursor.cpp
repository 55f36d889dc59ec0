/*
 * Works out the severity and timestamp of the current line while a filter walks through a
 * document. In record scope, a line lacking its own value can inherit from the head, the nearest
 * earlier line that starts with a timestamp, within limits on lines and bytes. The walk first
 * moves the cursor with enter, observe or passOver, then asks for effective values; seek finds a
 * head when the walk starts mid-document. Passed-over lines are not read at once: the cursor notes
 * where they began and searches them backwards when an answer depends on them.
 */
#include "search/FilterSignalCursor.h"

#include <algorithm>

namespace tavrin::search::FilterEngine {

// Skips a UTF-8 byte order mark, blanks and one opening bracket, so "  [2024-01-02" yields 3. A
// blank line yields count, as does a lone bracket at the end, which the caller treats as no stamp.
size_t timestampScanOffset(const uint8_t* bytes, size_t count) {
    size_t at = 0;
    if (count >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) at = 3;
    while (at < count && (bytes[at] == ' ' || bytes[at] == '\t')) ++at;
    if (at == count) return count;
    if (bytes[at] == '[') ++at;
    return at;
}

std::optional<LogDate> SignalCursor::timestampOf(const uint8_t* bytes, size_t count) const {
    if (!settings || bytes == nullptr || count == 0) return std::nullopt;
    // A stamp has to lie within this prefix, which keeps the cost per line fixed however long the
    // line is.
    count = std::min(count, kTimestampPrefixBytes);
    const size_t offset = timestampScanOffset(bytes, count);
    if (offset >= count) return std::nullopt;
    return scanTimestamp(*settings, bytes, count, offset);
}

void SignalCursor::becomeHead(int64_t lineNumber, int64_t start, const uint8_t* bytes, size_t count,
                              LogDate t) {
    headLine = lineNumber;
    headStart = start;
    headEnd = start + static_cast<int64_t>(count);
    headTimestamp = t;
    // The severity belonged to the former head; headSeverityFor works out the new one on demand.
    headSeverity.reset();
    // This head is nearer than any line passed over before it, so that search is no longer needed.
    pendingFrom = -1;
    // With no snapshot to read the head from later, its first bytes have to be copied while the
    // caller's pointer is at hand.
    if (pieceSnapshot == nullptr)
        retainedHead.assign(bytes, bytes + std::min(count, kClassificationPrefixBytes));
}

void SignalCursor::enter(int64_t lineNumber, int64_t start, const uint8_t* bytes, size_t count) {
    line = lineNumber;
    lineStart = start;
    ownSeverity.reset();
    ownTimestamp.reset();
    if (tracksTimestamps && settings && count > 0) {
        if (const auto t = timestampOf(bytes, count)) {
            ownTimestamp = t;
            // A line without a stamp leaves the head untouched, which is how continuation lines
            // stay tied to their record.
            if (recordScoped) becomeHead(lineNumber, start, bytes, count, *t);
        }
    }
}

void SignalCursor::observe(int64_t lineNumber, int64_t start, const uint8_t* bytes, size_t count) {
    line = lineNumber;
    lineStart = start;
    // No head needs keeping up to date in this case, so the timestamp scan is skipped.
    if (!(tracksTimestamps && recordScoped)) return;
    ownSeverity.reset();
    ownTimestamp.reset();
    if (settings && count > 0) {
        if (const auto t = timestampOf(bytes, count)) {
            ownTimestamp = t;
            becomeHead(lineNumber, start, bytes, count, *t);
        }
    }
}

void SignalCursor::passOver(int64_t lineNumber, int64_t start) {
    line = lineNumber;
    lineStart = start;
    ownSeverity.reset();
    ownTimestamp.reset();
    // Keeps the first line of a run: passing over 10, 11 and 12 leaves 10 here, and a query at 13
    // then searches 12 down to 10.
    if (recordScoped && tracksTimestamps && pendingFrom == -1) pendingFrom = lineNumber;
}

// Looks for a head among the lines before target, nearest first; target itself is not examined. If
// no stamp turns up within the limits, the head fields stay as they were.
void SignalCursor::seek(int64_t target, const FilterDocument& lines, const FilterDocument& pieces,
                        int64_t start) {
    if (!(recordScoped && tracksTimestamps && settings && target >= 1)) return;
    const int64_t lo = std::max<int64_t>(target - kRecordLookbackLines, 0);
    const auto starts = lines.lineStarts(lo, target);
    // The loop indexes one start per line from lo up to target, so a short or missing result ends
    // the search.
    if (!starts || static_cast<int64_t>(starts->size()) != target - lo) return;
    for (int64_t k = target - 1; k >= lo; --k) {
        const auto s = static_cast<int64_t>((*starts)[static_cast<size_t>(k - lo)]);
        // A line ends where the next begins. The starts stop before target, so the last line takes
        // its end from the start argument.
        const int64_t e = k + 1 == target
                              ? start
                              : static_cast<int64_t>((*starts)[static_cast<size_t>(k + 1 - lo)]);
        // Going backwards the distance only grows, so once one line is too far away the earlier
        // ones are too.
        if (start >= s && start - s > kRecordLookbackBytes) return;
        if (s >= e) continue;
        const auto prefix =
            pieces.bytes(static_cast<uint64_t>(s),
                         static_cast<uint64_t>(std::min<int64_t>(s + kTimestampPrefixBytes, e)));
        if (const auto t = timestampOf(prefix.data(), prefix.size())) {
            headLine = k;
            headStart = s;
            headEnd = e;
            headTimestamp = t;
            headSeverity.reset();
            return;
        }
    }
}

// Searches the passed-over lines backwards from the current one. Any stamp found is nearer than
// the existing head, because a new head clears pendingFrom; if there is none, the old head
// remains.
void SignalCursor::resolvePending(const uint8_t* buffer, const uint8_t* bufferEnd,
                                  bool noBufferReads, int64_t bufferStart) {
    if (pendingFrom < 0) return;
    if (!settings || pendingFrom >= line) {
        pendingFrom = -1;
        return;
    }
    const int64_t bufferLength = buffer != nullptr ? bufferEnd - buffer : 0;
    for (int64_t k = line - 1; k >= pendingFrom; --k) {
        const int64_t index = k - chunkStartLine;
        // Line index needs two neighbouring bounds, its start and its end, so the last bound alone
        // does not describe a line.
        if (index < 0 || index + 1 >= static_cast<int64_t>(chunkBounds.size())) break;
        const auto s = static_cast<int64_t>(chunkBounds[static_cast<size_t>(index)]);
        const auto e = static_cast<int64_t>(chunkBounds[static_cast<size_t>(index + 1)]);
        if (lineStart >= s && lineStart - s > kRecordLookbackBytes) break;
        if (s != e) {
            const int64_t prefixEnd = std::min<int64_t>(s + kTimestampPrefixBytes, e);
            std::optional<LogDate> t;
            // The buffer serves only if it holds the whole prefix. With a buffer covering 1000 to
            // 1500, a prefix from 1480 to 1510 has to come from the snapshot.
            if (!noBufferReads && buffer != nullptr && s >= bufferStart &&
                prefixEnd <= bufferStart + bufferLength) {
                t = timestampOf(buffer + (s - bufferStart), static_cast<size_t>(prefixEnd - s));
            } else if (pieceSnapshot != nullptr) {
                const auto prefix = pieceSnapshot->bytes(static_cast<uint64_t>(s),
                                                         static_cast<uint64_t>(prefixEnd));
                t = timestampOf(prefix.data(), prefix.size());
            }
            if (t) {
                headLine = k;
                headStart = s;
                headEnd = e;
                headTimestamp = t;
                headSeverity.reset();
                break;
            }
        }
        // k - 1 is the next candidate; stop when it precedes the run or lies more than
        // kRecordLookbackLines back.
        if (k - 1 < pendingFrom || line - (k - 1) >= kRecordLookbackLines + 1) break;
    }
    // Cleared even without a match, so later queries on this line do not repeat the search.
    pendingFrom = -1;
}

// A line with its own stamp starts a record and does not inherit. Others need a head strictly
// before them and within both limits, which are checked again here because the head may have been
// set many lines ago.
bool SignalCursor::canInheritFromHead() const {
    return recordScoped && !ownTimestamp && headLine >= 0 && line - headLine > 0 &&
           line - headLine <= kRecordLookbackLines && headStart <= lineStart &&
           lineStart - headStart <= kRecordLookbackBytes;
}

LogSeverity SignalCursor::headSeverityFor(const uint8_t* buffer, const uint8_t* bufferEnd,
                                          int64_t bufferStart) {
    // The answer is kept until the head changes, so the lines of a record share one
    // classification. A result of none is kept too.
    if (headSeverity) return *headSeverity;
    LogSeverity s = LogSeverity::none;
    const int64_t limit = std::min<int64_t>(headEnd - headStart, kClassificationPrefixBytes);
    if (pieceSnapshot != nullptr) {
        const int64_t bufferLength = buffer != nullptr ? bufferEnd - buffer : 0;
        // Reading from the snapshot is avoided when the whole head line is already in the buffer.
        if (headStart >= bufferStart && headEnd <= bufferStart + bufferLength) {
            if (buffer != nullptr && headEnd > headStart)
                s = classifySeverity(*rules, buffer + (headStart - bufferStart),
                                     static_cast<size_t>(limit));
        } else if (limit > 0) {
            const auto bytes = pieceSnapshot->bytes(static_cast<uint64_t>(headStart),
                                                    static_cast<uint64_t>(headStart + limit));
            s = classifySeverity(*rules, bytes.data(), bytes.size());
        }
    } else {
        s = classifySeverity(*rules, retainedHead.data(), retainedHead.size());
    }
    headSeverity = s;
    return s;
}

LogSeverity SignalCursor::effectiveSeverity(const uint8_t* lineBytes, size_t lineLength,
                                            const uint8_t* buffer, const uint8_t* bufferEnd,
                                            int64_t bufferStart) {
    // Worked out once per line; moving on with enter or passOver clears it.
    if (!ownSeverity) {
        ownSeverity = lineLength == 0 || lineBytes == nullptr
                          ? LogSeverity::none
                          : classifySeverity(*rules, lineBytes,
                                             std::min(lineLength, kClassificationPrefixBytes));
    }
    if (*ownSeverity != LogSeverity::none) return *ownSeverity;
    if (!recordScoped) return LogSeverity::none;
    // Must come before canInheritFromHead, since a passed-over line may turn out to be the nearer
    // head.
    if (!ownTimestamp) resolvePending(buffer, bufferEnd, false, bufferStart);
    return canInheritFromHead() ? headSeverityFor(buffer, bufferEnd, bufferStart)
                                : LogSeverity::none;
}

std::optional<LogDate> SignalCursor::effectiveTimestamp() {
    if (ownTimestamp) return ownTimestamp;
    if (!recordScoped) return std::nullopt;
    // No buffer is at hand here, so passed-over lines are read through the snapshot if there is
    // one.
    resolvePending(nullptr, nullptr, true, 0);
    return canInheritFromHead() ? headTimestamp : std::nullopt;
}

}  // namespace tavrin::search::FilterEngine
