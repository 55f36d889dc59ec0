/*
 * Finds line starts in a snapshot on several threads and hands them out in offset order. start()
 * cuts the region into chunks and queues tasks on the scan pool; a task, or next() when its chunk
 * is still unclaimed, calls scanOne(), which claims a chunk number, reads and scans it without the
 * lock, and marks its slot ready. next() takes the slots in order, which moves the window on and
 * lets scheduleLocked() add tasks. mutex_ guards the counters and ready flags; a claimed slot's
 * contents belong to the claiming thread until then.
 */
#include "storage/LineScanAhead.h"

#include <sys/mman.h>

#include <algorithm>

#include "platform/Queues.h"
#include "storage/TerminatorScanner.h"

namespace tavrin::storage {

namespace {

// One read buffer per pool thread, its pages populated in one call.
class ThreadBuffer {
public:
    explicit ThreadBuffer(size_t size) : size_(size) {
        void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p != MAP_FAILED) {
            data_ = static_cast<uint8_t*>(p);
        } else {
            fallback_.resize(size);
            data_ = fallback_.data();
        }
    }
    ~ThreadBuffer() {
        // An empty fallback_ tells that data_ came from mmap; otherwise the vector frees the
        // memory itself.
        if (fallback_.empty()) ::munmap(data_, size_);
    }
    ThreadBuffer(const ThreadBuffer&) = delete;
    ThreadBuffer& operator=(const ThreadBuffer&) = delete;
    uint8_t* data() { return data_; }
    size_t size() const { return size_; }

private:
    size_t size_;
    uint8_t* data_ = nullptr;
    std::vector<uint8_t> fallback_;
};

// The pointer holds until the same thread asks for a larger size, which replaces the buffer;
// smaller requests reuse it.
uint8_t* threadBuffer(size_t size) {
    thread_local std::unique_ptr<ThreadBuffer> buffer;
    if (!buffer || buffer->size() < size) buffer = std::make_unique<ThreadBuffer>(size);
    return buffer->data();
}

}  // namespace

std::shared_ptr<LineScanAhead> LineScanAhead::start(PieceTableSnapshot table, uint64_t from,
                                                    uint64_t end, uint8_t terminator,
                                                    uint64_t chunkBytes, size_t window,
                                                    size_t threads) {
    // The constructor is private, so make_shared cannot reach it.
    auto scan = std::shared_ptr<LineScanAhead>(new LineScanAhead());
    scan->table_ = std::move(table);
    scan->base_ = from;
    scan->end_ = std::max(from, end);
    scan->terminator_ = terminator;
    scan->chunkBytes_ = chunkBytes;
    scan->window_ = std::max<size_t>(1, window);
    scan->threads_ = std::max<size_t>(1, threads);
    scan->slots_.resize(scan->window_);
    // Rounds up: 2.5 MiB in chunks of 1 MiB gives 3. An empty region gives 0, and next() then
    // returns `from` at once. chunkBytes must not be 0.
    scan->chunkCount_ = (scan->end_ - from + chunkBytes - 1) / chunkBytes;
    std::lock_guard lock(scan->mutex_);
    scan->scheduleLocked();
    return scan;
}

LineScanAhead::~LineScanAhead() = default;

void LineScanAhead::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    ready_.notify_all();
}

uint64_t LineScanAhead::position() const {
    std::lock_guard lock(mutex_);
    return std::min(end_, base_ + consumed_ * chunkBytes_);
}

bool LineScanAhead::isExhausted() const {
    std::lock_guard lock(mutex_);
    return stopped_ || consumed_ >= chunkCount_;
}

// Keeps up to `threads_` tasks of the scan pool claiming chunks inside the
// window.
void LineScanAhead::scheduleLocked() {
    if (stopped_) return;
    const uint64_t limit = std::min(consumed_ + window_, chunkCount_);
    const uint64_t claimable = limit > nextClaim_ ? limit - nextClaim_ : 0;
    // A queued task does not keep the scan alive: if the consumer drops it first, the task finds
    // nothing to lock and returns.
    std::weak_ptr<LineScanAhead> weak = weak_from_this();
    // With window 8, 3 chunks consumed and 9 claimed, the limit is 11 and 2 chunks are claimable,
    // so one running worker gets one companion.
    while (workers_ < threads_ && workers_ < claimable) {
        ++workers_;
        platform::scanQueue().async([weak] {
            auto self = weak.lock();
            if (!self) return;
            while (self->scanOne()) {
            }
            std::lock_guard lock(self->mutex_);
            --self->workers_;
        });
    }
}

bool LineScanAhead::scanOne() {
    uint64_t chunk = 0;
    Slot* slot = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (stopped_ || nextClaim_ >= std::min(consumed_ + window_, chunkCount_)) return false;
        chunk = nextClaim_++;
        slot = &slots_[chunk % window_];
    }
    // The slot is ours: its previous chunk was consumed before this one
    // could be claimed, and the consumer reads it only once it is ready.
    const uint64_t lower = base_ + chunk * chunkBytes_;
    const uint64_t upper = std::min(end_, lower + chunkBytes_);
    uint8_t* buffer = threadBuffer(static_cast<size_t>(chunkBytes_));
    const size_t got = table_.copyBytes({lower, upper}, buffer);
    // The slot may hold the vector the consumer swapped in, with old entries; clearing it keeps
    // its capacity for this chunk.
    slot->starts.clear();
    scanTerminators(buffer, got, terminator_, lower, slot->starts);
    {
        std::lock_guard lock(mutex_);
        slot->got = got;
        slot->ready = true;
    }
    ready_.notify_all();
    return true;
}

uint64_t LineScanAhead::next(std::vector<uint64_t>& starts) {
    std::unique_lock lock(mutex_);
    for (;;) {
        const uint64_t at = std::min(end_, base_ + consumed_ * chunkBytes_);
        // Tested before the slot, so after stop() even a finished chunk is not handed out.
        if (stopped_ || consumed_ >= chunkCount_) return at;
        Slot& slot = slots_[consumed_ % window_];
        if (slot.ready) {
            slot.ready = false;
            starts.swap(slot.starts);
            const uint64_t expected = std::min(end_, at + chunkBytes_) - at;
            const uint64_t got = slot.got;
            ++consumed_;
            if (got < expected) {
                // The file lost its tail: nothing after this chunk is read.
                chunkCount_ = consumed_;
                stopped_ = true;
            }
            scheduleLocked();
            return at + got;
        }
        if (nextClaim_ < std::min(consumed_ + window_, chunkCount_)) {
            // Help instead of waiting: scan the next unclaimed chunk here.
            lock.unlock();
            scanOne();
            lock.lock();
            continue;
        }
        // Reached when another thread is still scanning this chunk and the window has nothing left
        // to claim. The loop checks everything again after waking, since a notification may be for
        // a later chunk.
        ready_.wait(lock);
    }
}

}  // namespace tavrin::storage
