#pragma once
// Scans a region of a snapshot for a terminator byte ahead of its consumer:
// 1 MiB chunks are claimed one at a time by threads of the scan pool
// (platform::scanQueue(), at the process's weight) and by the consumer
// itself while it waits, each into a slot of a ring, and handed out in
// order. A slow thread holds up the consumer only when the consumer has
// caught up with it, instead of stopping every thread at a barrier per batch.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "storage/PieceTableSnapshot.h"

namespace tavrin::storage {

class LineScanAhead : public std::enable_shared_from_this<LineScanAhead> {
public:
    // Chunks of `chunkBytes` from `from` up to `end`, at most `window` chunks
    // scanned ahead of the consumer.
    static std::shared_ptr<LineScanAhead> start(PieceTableSnapshot table, uint64_t from,
                                                uint64_t end, uint8_t terminator,
                                                uint64_t chunkBytes, size_t window, size_t threads);
    ~LineScanAhead();

    // The next chunk in order: swaps its line starts (offset after each
    // terminator) into `starts` and returns the offset where the readable
    // part of the chunk ends. Returns the current position unchanged when
    // nothing more can be read (end reached, or an earlier chunk came back
    // short). Blocks until the chunk is scanned.
    uint64_t next(std::vector<uint64_t>& starts);
    // Offset of the next chunk to hand out.
    uint64_t position() const;
    bool isExhausted() const;
    // Stops claiming chunks; scans in progress finish and are dropped.
    void stop();

private:
    struct Slot {
        std::vector<uint64_t> starts;
        uint64_t got = 0;
        bool ready = false;
    };
    LineScanAhead() = default;
    bool scanOne();
    void scheduleLocked();

    PieceTableSnapshot table_;
    uint64_t base_ = 0;
    uint64_t end_ = 0;
    uint8_t terminator_ = 0x0A;
    uint64_t chunkBytes_ = 0;
    size_t window_ = 1;
    size_t threads_ = 1;

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Slot> slots_;
    uint64_t chunkCount_ = 0;
    uint64_t nextClaim_ = 0;
    uint64_t consumed_ = 0;
    size_t workers_ = 0;
    bool stopped_ = false;
};

}  // namespace tavrin::storage
