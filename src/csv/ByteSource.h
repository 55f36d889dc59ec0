#pragma once
// What the CSV engines read: the bytes of a document snapshot through the
// storage layer's one reader interface (a storage::DocumentSnapshot in the
// editor). Tools and tests read a file or memory through the two small
// readers below.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CancellationToken.h"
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

// Another reader seen by a walk that may be stopped: once the token is
// cancelled every read comes back empty, so the walk ends as it does when the
// bytes run out (a buffer or file it was writing is then dropped by it). With
// `progress`, the furthest byte read so far is reported as a fraction of the
// length, at most once per thousandth; the calls are serialised, so readers
// on several threads may share it. Either may be absent.
class InterruptibleByteSource final : public storage::SnapshotReader {
public:
    InterruptibleByteSource(const ByteSource& source, const platform::CancellationToken* cancel,
                            std::function<void(double)> progress = {})
        : source_(source), cancel_(cancel), progress_(std::move(progress)) {}
    uint64_t totalLength() const override { return source_.totalLength(); }
    uint64_t version() const override { return source_.version(); }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override;
    using SnapshotReader::read;
    bool cancelled() const { return cancel_ && cancel_->isCancelled(); }

private:
    const ByteSource& source_;
    const platform::CancellationToken* cancel_;
    std::function<void(double)> progress_;
    mutable std::atomic<int> reportedPermille_{-1};
    mutable std::mutex progressLock_;
};

}  // namespace tavrin::csv
