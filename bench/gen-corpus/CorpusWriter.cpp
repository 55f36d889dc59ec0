#include "CorpusWriter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::gencorpus {

bool FdSink::write(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, std::min<size_t>(size, size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            errorNumber_ = errno;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Blocks in flight: workers generate ahead of the writer by at most this many blocks
// per thread, which bounds memory to a few blocks (~5 MB each) per thread.
constexpr unsigned kBlocksPerThreadInFlight = 2;
constexpr unsigned kMinSlots = 4;

class BlockPipeline {
public:
    // Generates blocks 0 to blockLimit - 1 at most.
    BlockPipeline(const BlockGenerator& generator, unsigned threads, uint64_t blockLimit)
        : generator_(generator),
          slots_(std::max(kMinSlots, threads * kBlocksPerThreadInFlight)),
          blockLimit_(blockLimit) {
        for (unsigned i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
    }

    ~BlockPipeline() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        freed_.notify_all();
        for (auto& worker : workers_) worker.join();
    }

    // Waits for block `index`; blocks must be taken and released in order.
    const OutputBlock& take(uint64_t index) {
        Slot& slot = slots_[index % slots_.size()];
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return slot.ready && slot.index == index; });
        return slot.block;
    }

    void release(uint64_t index) {
        {
            std::lock_guard lock(mutex_);
            slots_[index % slots_.size()].ready = false;
            released_ = index + 1;
        }
        freed_.notify_all();
    }

    size_t capacity() const { return slots_.size(); }

private:
    struct Slot {
        OutputBlock block;
        uint64_t index = 0;
        bool ready = false;
    };

    void work() {
        for (;;) {
            std::unique_lock lock(mutex_);
            const uint64_t index = next_++;
            if (index >= blockLimit_) return;
            freed_.wait(lock, [&] { return stopping_ || index < released_ + slots_.size(); });
            if (stopping_) return;
            lock.unlock();
            Slot& slot = slots_[index % slots_.size()];
            generator_.generate(index, slot.block);
            lock.lock();
            slot.index = index;
            slot.ready = true;
            lock.unlock();
            ready_.notify_all();
        }
    }

    const BlockGenerator& generator_;
    std::vector<Slot> slots_;
    uint64_t blockLimit_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable freed_;
    uint64_t next_ = 0;
    uint64_t released_ = 0;
    bool stopping_ = false;
};

// Writes the last `remaining` bytes from the held-back blocks: whole records up to the
// latest boundary that a filler record can complete, then the filler.
bool finish(const BlockGenerator& generator, const std::vector<const OutputBlock*>& tail,
            size_t remaining, ByteSink& sink) {
    struct Candidate {
        size_t offset;  // from the start of the tail
        int64_t tag;
    };
    std::vector<Candidate> candidates;
    size_t base = 0;
    for (const OutputBlock* block : tail) {
        for (const CutPoint& cut : block->cuts) {
            if (base + cut.offset > remaining) break;
            candidates.push_back({base + cut.offset, cut.tag});
        }
        base += block->bytes.size();
    }

    auto writePrefix = [&](size_t length) {
        for (const OutputBlock* block : tail) {
            const size_t n = std::min(length, block->bytes.size());
            if (n > 0 && !sink.write(block->bytes.data(), n)) return false;
            length -= n;
        }
        return true;
    };

    ByteBuffer filler;
    for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
        const size_t gap = remaining - it->offset;
        if (gap == 0) return writePrefix(it->offset);
        filler.clear();
        if (generator.pad(it->tag, gap, filler)) {
            return writePrefix(it->offset) && sink.write(filler.data(), filler.size());
        }
    }
    // Too small for any record: cut the text and end it with a line break.
    std::string bytes;
    for (const OutputBlock* block : tail) bytes.append(block->bytes.view());
    bytes.resize(remaining);
    if (!bytes.empty()) bytes.back() = '\n';
    return sink.write(bytes.data(), bytes.size());
}

}  // namespace

bool CorpusWriter::write(const BlockGenerator& generator, uint64_t size, unsigned threads,
                         ByteSink& sink) {
    if (size == 0) return true;
    // Enough blocks to cover the size and the filler's look-ahead even if every block
    // were as small as it can be.
    const uint64_t blockLimit = (size + kMaxFillerReserve) / generator.minimumBlockBytes() + 1;
    BlockPipeline pipeline(generator, std::max(1u, threads), blockLimit);
    uint64_t written = 0;
    for (uint64_t index = 0; index < blockLimit; ++index) {
        const OutputBlock& block = pipeline.take(index);
        if (written + block.bytes.size() + kMaxFillerReserve <= size) {
            if (!sink.write(block.bytes.data(), block.bytes.size())) return false;
            written += block.bytes.size();
            pipeline.release(index);
            continue;
        }
        // The end lies in this block or within reach of the filler after it: hold
        // blocks back until they cover the rest of the file.
        std::vector<const OutputBlock*> tail{&block};
        uint64_t covered = block.bytes.size();
        const uint64_t remaining = size - written;
        while (covered < remaining) {
            // Cannot happen while blocks respect their minimum size.
            if (tail.size() == pipeline.capacity() || index + tail.size() >= blockLimit)
                return false;
            const OutputBlock& next = pipeline.take(index + tail.size());
            tail.push_back(&next);
            covered += next.bytes.size();
        }
        return finish(generator, tail, static_cast<size_t>(remaining), sink);
    }
    return false;  // blocks smaller than the generator promised
}

}  // namespace tavrin::gencorpus
