#pragma once
// Time navigation over a log of any size: the time of the record that holds
// a line, the next stamped line below a line, and the first line stamped at
// or after a time. Only the first 160 bytes of a line are read; a line
// without a stamp belongs to the nearest stamped line above it; every walk is
// bounded in lines and bytes, and the search takes at most 64 steps. Pure
// over the snapshots handed in; safe on any thread.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lognav/LogTimestampSettings.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::lognav {

// The pair of snapshots that time navigation reads lines through.
struct LogSnapshotLineSource {
    storage::LineIndexSnapshot snapshot;
    storage::PieceTableSnapshot pieceSnapshot;
    // Batches of lines are read with one read of their bytes; false reads
    // every line on its own (both give the same answers).
    bool batchedReads = true;

    struct Prefix {
        uint64_t start = 0;
        std::vector<uint8_t> bytes;
    };

    int64_t lineCount() const { return snapshot.lineCount(); }
    // The first `maxBytes` bytes of a line; absent when the index does not
    // know where the line starts.
    std::optional<Prefix> prefix(int64_t line, size_t maxBytes) const;
    // Where a line's bytes end: the next line's start, else the index's
    // buffer length once complete, else the piece table's length.
    uint64_t lineEndForRead(int64_t line) const;
};

struct LogTimeNavigator {
    struct RecordProbe {
        std::optional<LogInstant> date;
        int64_t earliestExamined = 0;
        bool operator==(const RecordProbe&) const = default;
    };
    struct StampedLine {
        int64_t line = 0;
        LogInstant date = 0;
        bool operator==(const StampedLine&) const = default;
    };
    struct ForwardScan {
        std::optional<StampedLine> stamped;
        int64_t lastExamined = 0;
        bool operator==(const ForwardScan&) const = default;
    };
    struct Result {
        int64_t line = 0;
        int64_t probes = 0;
        std::optional<LogInstant> landedAt;
        bool nonMonotonic = false;
        bool operator==(const Result&) const = default;
    };
    // The probes of one search, in order, and whether they contradict each
    // other's time order.
    struct ProbeLog {
        std::vector<std::pair<int64_t, LogInstant>> entries;
        bool nonMonotonic = false;
    };
    // In-out state of a line walk.
    struct WalkState {
        bool stop = false;
        int64_t visited = 0;
        int64_t lastLine = 0;
    };

    static constexpr size_t kPrefixBytes = kTimestampLinePrefixLimit;
    static constexpr int64_t kMaxWalkLines = 4096;
    static constexpr uint64_t kMaxWalkBytes = 1'048'576;
    static constexpr uint64_t kMaxBatchSpan = 262'144;
    static constexpr int64_t kFirstBatch = 8;
    static constexpr int64_t kMaxSearchSteps = 64;
    static constexpr int64_t kLandingScanLines = 64;

    using Source = LogSnapshotLineSource;
    using Converter = LogTimestampConverter;

    // The stamp of the line's own prefix; no walking.
    static std::optional<LogInstant> timestamp(const Source& source, const Converter& converter,
                                               int64_t line);
    // The first stamped line among [from, from + max(limit, 1)).
    static std::optional<StampedLine> scanLineTimestamp(const Source& source,
                                                        const Converter& converter, int64_t from,
                                                        int64_t limit);
    // The time of the record that holds `line` (walking up to its head).
    static std::optional<RecordProbe> probeRecord(const Source& source, const Converter& converter,
                                                  int64_t line);
    // The first stamped line below `line`.
    static ForwardScan forwardScan(const Source& source, const Converter& converter, int64_t line);
    // The first line stamped at or after `target`; absent for an empty index.
    static std::optional<Result> firstLineAtOrAfter(const Source& source,
                                                    const Converter& converter, LogInstant target);

    // Line-by-line walkers over [lower, upper): walkLines goes down from
    // upper - 1 and stops at lines more than 1 MiB before the anchor;
    // forwardWalk goes up from lower and stops at lines more than 1 MiB after
    // it.
    static void walkLines(const Source& source, const Converter& converter,
                          storage::LineRange lines, uint64_t anchor, WalkState& state,
                          std::optional<LogInstant>& found);
    static void forwardWalk(const Source& source, const Converter& converter,
                            storage::LineRange lines, uint64_t anchor, WalkState& state,
                            std::optional<StampedLine>& found);
    // Appends one probe; sets nonMonotonic when it contradicts an earlier one.
    static void recordProbe(int64_t line, LogInstant date, ProbeLog& log);
};

}  // namespace tavrin::lognav
