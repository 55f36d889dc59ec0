#pragma once
// In-memory stand-ins for a document's snapshots: a byte string with a
// readable length that can shrink, its LF line starts with an epoch that can
// move on, and the reader the engines take, made of the two.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storage/SnapshotReader.h"

namespace tavrin::search::test {

class MemoryBytes {
public:
    explicit MemoryBytes(std::string text, uint64_t version = 1)
        : text_(std::move(text)), version_(version) {
        readable_ = text_.size();
    }
    uint64_t totalLength() const { return text_.size(); }
    uint64_t version() const { return version_; }
    size_t read(uint64_t offset, std::span<uint8_t> out) const {
        if (offset >= readable_) return 0;
        const size_t count = std::min<uint64_t>(out.size(), readable_ - offset);
        std::memcpy(out.data(), text_.data() + offset, count);
        return count;
    }
    // Bytes from here on read as absent (the file shrank on disk).
    void setReadableLength(uint64_t length) { readable_ = length; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    uint64_t version_;
    uint64_t readable_;
};

class MemoryLines {
public:
    // Lines end after every terminator (LF, or CR for a file of CR line
    // ends); a text that does not end in one has a last line up to its end.
    // `complete` false leaves the last line open.
    explicit MemoryLines(const std::string& text, bool complete = true, char terminator = '\n')
        : length_(text.size()), complete_(complete) {
        if (text.empty()) return;
        starts_.push_back(0);
        for (size_t i = 0; i < text.size(); ++i)
            if (text[i] == terminator && i + 1 < text.size()) starts_.push_back(i + 1);
    }
    static MemoryLines none() { return MemoryLines(std::string()); }

    int64_t lineCount() const { return static_cast<int64_t>(starts_.size()); }
    std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const {
        if (!isCurrent()) return std::nullopt;
        if (from < 0 || to > lineCount() || from > to) return std::nullopt;
        return std::vector<uint64_t>(starts_.begin() + from, starts_.begin() + to);
    }
    std::optional<uint64_t> lineStart(int64_t line) const {
        if (line < 0 || line >= lineCount()) return std::nullopt;
        return starts_[static_cast<size_t>(line)];
    }
    std::optional<uint64_t> lineEnd(int64_t line) const {
        if (line < 0 || line >= lineCount()) return std::nullopt;
        if (line + 1 < lineCount()) return starts_[static_cast<size_t>(line) + 1];
        if (!complete_) return std::nullopt;
        return length_;
    }
    std::optional<int64_t> lineContaining(uint64_t offset) const {
        if (starts_.empty() || offset >= length_) return std::nullopt;
        const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
        return it == starts_.begin() ? 0 : (it - starts_.begin()) - 1;
    }
    bool isCurrent() const { return epochMoved_.load() == false; }
    // The index is rebuilt: later reads of line starts fail.
    void moveEpoch() const { epochMoved_.store(true); }

private:
    std::vector<uint64_t> starts_;
    uint64_t length_ = 0;
    bool complete_ = true;
    mutable std::atomic<bool> epochMoved_{false};
};

// The reader of a run over the two halves, which tests vary apart.
class MemoryReader final : public storage::SnapshotReader {
public:
    MemoryReader(const MemoryBytes& bytes, const MemoryLines& lines)
        : bytes_(bytes), lines_(lines) {}
    uint64_t totalLength() const override { return bytes_.totalLength(); }
    uint64_t version() const override { return bytes_.version(); }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override {
        return bytes_.read(offset, out);
    }
    using SnapshotReader::read;
    int64_t lineCount() const override { return lines_.lineCount(); }
    std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const override {
        return lines_.lineStarts(from, to);
    }
    std::optional<uint64_t> lineStart(int64_t line) const override {
        return lines_.lineStart(line);
    }
    std::optional<uint64_t> lineEnd(int64_t line) const override { return lines_.lineEnd(line); }
    std::optional<int64_t> lineContaining(uint64_t offset) const override {
        return lines_.lineContaining(offset);
    }
    bool isCurrent() const override { return lines_.isCurrent(); }

private:
    const MemoryBytes& bytes_;
    const MemoryLines& lines_;
};

// The same, owning its halves: for runs that outlive the caller's frame.
class OwningMemoryReader final : public storage::SnapshotReader {
public:
    explicit OwningMemoryReader(std::string text, uint64_t version = 1)
        : bytes_(text, version), lines_(text), reader_(bytes_, lines_) {}
    MemoryBytes& bytes() { return bytes_; }
    const MemoryLines& lines() const { return lines_; }
    uint64_t totalLength() const override { return reader_.totalLength(); }
    uint64_t version() const override { return reader_.version(); }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override {
        return reader_.read(offset, out);
    }
    using SnapshotReader::read;
    int64_t lineCount() const override { return reader_.lineCount(); }
    std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const override {
        return reader_.lineStarts(from, to);
    }
    std::optional<uint64_t> lineStart(int64_t line) const override {
        return reader_.lineStart(line);
    }
    std::optional<uint64_t> lineEnd(int64_t line) const override { return reader_.lineEnd(line); }
    std::optional<int64_t> lineContaining(uint64_t offset) const override {
        return reader_.lineContaining(offset);
    }
    bool isCurrent() const override { return reader_.isCurrent(); }

private:
    MemoryBytes bytes_;
    MemoryLines lines_;
    MemoryReader reader_;
};

// Another reader whose reads wait until the test opens the gate: a run
// started over it cannot finish before open(). A read that waits 30 s gives
// up waiting and is reported by waitedTooLong() (an entry that blocked its
// caller instead of starting the run elsewhere).
class GatedReader final : public storage::SnapshotReader {
public:
    explicit GatedReader(std::shared_ptr<const storage::SnapshotReader> inner)
        : inner_(std::move(inner)) {}
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        opened_.notify_all();
    }
    bool waitedTooLong() const { return waitedTooLong_.load(); }

    uint64_t totalLength() const override { return inner_->totalLength(); }
    uint64_t version() const override { return inner_->version(); }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override {
        wait();
        return inner_->read(offset, out);
    }
    using SnapshotReader::read;
    int64_t lineCount() const override { return inner_->lineCount(); }
    std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const override {
        wait();
        return inner_->lineStarts(from, to);
    }
    std::optional<uint64_t> lineStart(int64_t line) const override {
        return inner_->lineStart(line);
    }
    std::optional<uint64_t> lineEnd(int64_t line) const override { return inner_->lineEnd(line); }
    std::optional<int64_t> lineContaining(uint64_t offset) const override {
        return inner_->lineContaining(offset);
    }
    bool isCurrent() const override { return inner_->isCurrent(); }

private:
    void wait() const {
        std::unique_lock lock(mutex_);
        if (!opened_.wait_for(lock, std::chrono::seconds(30), [this] { return open_; }))
            waitedTooLong_ = true;
    }
    std::shared_ptr<const storage::SnapshotReader> inner_;
    mutable std::mutex mutex_;
    mutable std::condition_variable opened_;
    bool open_ = false;
    mutable std::atomic<bool> waitedTooLong_{false};
};

}  // namespace tavrin::search::test
