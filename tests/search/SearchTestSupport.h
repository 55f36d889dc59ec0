#pragma once
// In-memory stand-ins for a document's snapshots: a byte string, its LF line
// starts, a readable length that can shrink, and an epoch that can move on.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "search/SearchSources.h"

namespace tavrin::search::test {

class MemoryBytes final : public SearchBytesSource {
public:
    explicit MemoryBytes(std::string text, uint64_t version = 1)
        : text_(std::move(text)), version_(version) {
        readable_ = text_.size();
    }
    uint64_t totalLength() const override { return text_.size(); }
    uint64_t version() const override { return version_; }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset >= readable_) return 0;
        const size_t count = std::min<uint64_t>(out.size(), readable_ - offset);
        std::memcpy(out.data(), text_.data() + offset, count);
        return count;
    }
    std::optional<uint8_t> byte(uint64_t offset) const override {
        if (offset >= readable_) return std::nullopt;
        return static_cast<uint8_t>(text_[offset]);
    }
    // Bytes from here on read as absent (the file shrank on disk).
    void setReadableLength(uint64_t length) { readable_ = length; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
    uint64_t version_;
    uint64_t readable_;
};

class MemoryLines final : public SearchLineSource {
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

    int64_t lineCount() const override { return static_cast<int64_t>(starts_.size()); }
    std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const override {
        if (!isCurrent()) return std::nullopt;
        if (from < 0 || to > lineCount() || from > to) return std::nullopt;
        return std::vector<uint64_t>(starts_.begin() + from, starts_.begin() + to);
    }
    std::optional<uint64_t> lineStart(int64_t line) const override {
        if (line < 0 || line >= lineCount()) return std::nullopt;
        return starts_[static_cast<size_t>(line)];
    }
    std::optional<uint64_t> lineEnd(int64_t line) const override {
        if (line < 0 || line >= lineCount()) return std::nullopt;
        if (line + 1 < lineCount()) return starts_[static_cast<size_t>(line) + 1];
        if (!complete_) return std::nullopt;
        return length_;
    }
    std::optional<int64_t> lineContaining(uint64_t offset) const override {
        if (starts_.empty()) return std::nullopt;
        const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
        return it == starts_.begin() ? 0 : (it - starts_.begin()) - 1;
    }
    bool isCurrent() const override { return epochMoved_.load() == false; }
    // The index is rebuilt: later reads of line starts fail.
    void moveEpoch() const { epochMoved_.store(true); }

private:
    std::vector<uint64_t> starts_;
    uint64_t length_ = 0;
    bool complete_ = true;
    mutable std::atomic<bool> epochMoved_{false};
};

}  // namespace tavrin::search::test
