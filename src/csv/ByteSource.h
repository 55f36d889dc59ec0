#pragma once
// What the CSV engines read: the bytes of a document snapshot through the
// storage layer's one reader interface (a storage::DocumentSnapshot in the
// editor). Tools and tests read a file or memory through the two small
// readers below.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/SnapshotReader.h"

namespace tavrin::csv {

using ByteSource = storage::SnapshotReader;

// Bytes held in memory.
class MemoryByteSource final : public storage::SnapshotReader {
public:
    explicit MemoryByteSource(std::string bytes) : bytes_(std::move(bytes)) {}
    uint64_t totalLength() const override { return bytes_.size(); }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override;
    using SnapshotReader::read;

private:
    std::string bytes_;
};

// A file read with pread; the length is fixed when the source is opened.
class FileByteSource final : public storage::SnapshotReader {
public:
    static std::unique_ptr<FileByteSource> open(const std::string& path,
                                                std::string* error = nullptr);
    ~FileByteSource() override;
    uint64_t totalLength() const override { return length_; }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override;
    using SnapshotReader::read;

private:
    FileByteSource(int fd, uint64_t length) : fd_(fd), length_(length) {}
    int fd_;
    uint64_t length_;
};

}  // namespace tavrin::csv
