#pragma once
// One read-only mapping of a file, shared by the document and every snapshot
// reading it. The mapping never grows; a validated length follows the file
// down when it shrinks on disk, and every read stays inside it. Reads of the
// mapped bytes go through guarded copies or pread, so a file truncated under
// a reader gives short reads instead of a crash.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "storage/ByteRange.h"
#include "storage/FileOpen.h"

namespace tavrin::storage {

struct MMapError {
    enum class Kind { openFailed, statFailed, mmapFailed, empty, notAFile };
    Kind kind = Kind::openFailed;
    std::string path;                       // openFailed, notAFile
    int errorNumber = 0;                    // openFailed, statFailed, mmapFailed
    FileKind fileKind = FileKind::regular;  // notAFile

    bool operator==(const MMapError&) const = default;
    // "open(<path>) failed: <text>", "fstat failed: <text>",
    // "mmap failed: <text>", "file is empty", and for a folder, pipe, device
    // or socket the message of notAFileMessage().
    std::string description() const;
};

class MMapWrapper {
public:
    // Maps the whole file read-only. An empty file maps one anonymous byte.
    // Anything but a regular file is refused (notAFile) without waiting on
    // it or reading from it.
    static std::expected<std::shared_ptr<MMapWrapper>, MMapError> open(
        const std::filesystem::path& url);

    ~MMapWrapper();
    MMapWrapper(const MMapWrapper&) = delete;
    MMapWrapper& operator=(const MMapWrapper&) = delete;

    const std::filesystem::path url;
    const uint64_t length;  // st_size at mapping time
    const uint64_t inode;
    const timespec mtime;
    const int fd;  // open read-only for the object's life
    const uint8_t* const base;
    const size_t mappedLength;  // length, or 1 for an empty file

    // Bytes that may be read now: starts at `length`, only ever decreases.
    // Re-checks the file size with fstat at most once per 100 ms.
    uint64_t validatedLength();

    // A borrowed view of the mapped bytes of lower..<upper, clamped to the
    // validated length; empty when lower is at or past it. The memory may
    // vanish if the file is truncated later: read it only with guardedCopy()
    // (or use copyBytes/readBytes below).
    std::span<const uint8_t> bytes(ByteRange range);

    // Copies file bytes lower..<upper (clamped to the validated length) into
    // `destination` through a guarded copy; returns the count copied. A bus
    // error lowers the validated length at once and returns short.
    size_t copyBytes(ByteRange range, uint8_t* destination);

    // The same against a validated length the caller read earlier (one
    // check for a read that spans many pieces).
    size_t copyBytes(ByteRange range, uint8_t* destination, uint64_t validated);

    // The same through pread(2) on the descriptor: faster than faulting in a
    // fresh mapping for bulk scans, and short at end of file.
    size_t readBytes(ByteRange range, uint8_t* destination);

    // One byte through a guarded read; absent at or past the validated length
    // or when the read faults.
    std::optional<uint8_t> byte(uint64_t offset);

    // Re-reads the size now, whatever the time since the last check; used
    // when a read came back short.
    uint64_t revalidateNow();

    // The minimum time between two fstat checks.
    static constexpr uint64_t kRevalidationIntervalNs = 100'000'000;

private:
    MMapWrapper(std::filesystem::path url, uint64_t length, uint64_t inode, timespec mtime, int fd,
                const uint8_t* base, size_t mappedLength);

    std::mutex revalidationLock_;
    uint64_t validatedLength_;
    uint64_t lastValidationNs_ = 0;
};

}  // namespace tavrin::storage
