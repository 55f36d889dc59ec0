#pragma once
// The read side of a document snapshot as the CSV engines see it: a total
// length and the bytes of any range, clamped to the length. The editor hands
// the engines a piece-table snapshot through PieceSnapshotSource; tools and
// tests use the file and memory sources.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::csv {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual int64_t totalLength() const = 0;
    // Replaces `out` with the bytes of [start, end), both clamped to the
    // length; an empty or reversed range gives an empty buffer. Returns false
    // when the bytes could not be read completely (the buffer then holds what
    // was read).
    bool read(int64_t start, int64_t end, std::vector<uint8_t>& out) const;

    std::vector<uint8_t> bytes(int64_t start, int64_t end) const {
        std::vector<uint8_t> out;
        read(start, end, out);
        return out;
    }

protected:
    // Copies `count` bytes from `start` (a range inside the length, not
    // empty) into `destination`; returns how many it could read.
    virtual size_t copy(int64_t start, size_t count, uint8_t* destination) const = 0;
};

// Bytes held in memory.
class MemoryByteSource final : public ByteSource {
public:
    explicit MemoryByteSource(std::string bytes) : bytes_(std::move(bytes)) {}
    int64_t totalLength() const override { return static_cast<int64_t>(bytes_.size()); }
    size_t copy(int64_t start, size_t count, uint8_t* destination) const override;

private:
    std::string bytes_;
};

// A file read with pread; the length is fixed when the source is opened.
class FileByteSource final : public ByteSource {
public:
    static std::unique_ptr<FileByteSource> open(const std::string& path,
                                                std::string* error = nullptr);
    ~FileByteSource() override;
    int64_t totalLength() const override { return length_; }
    size_t copy(int64_t start, size_t count, uint8_t* destination) const override;

private:
    FileByteSource(int fd, int64_t length) : fd_(fd), length_(length) {}
    int fd_;
    int64_t length_;
};

}  // namespace tavrin::csv
