#include "storage/DiskBackedLineOffsets.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Log.h"
#include "platform/SystemError.h"
#include "storage/ScratchDirectory.h"

namespace tavrin::storage {

namespace {

std::mutex hooksMutex;
DiskBackedLineOffsetsHooks hooks;

DiskBackedLineOffsetsHooks currentHooks() {
    std::lock_guard lock(hooksMutex);
    return hooks;
}

int preallocate(int fd, off_t offset, off_t length) {
    auto h = currentHooks();
    if (h.preallocate) return h.preallocate(fd, offset, length);
    int error = ::posix_fallocate(fd, offset, length);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

int truncateTo(int fd, off_t length) {
    auto h = currentHooks();
    if (h.ftruncate) return h.ftruncate(fd, length);
    return ::ftruncate(fd, length);
}

void* mapShared(size_t length, int fd) {
    auto h = currentHooks();
    if (h.mapShared) return h.mapShared(length, fd);
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
}

// Preallocation is tried twice (the second attempt stands in for the
// non-contiguous retry of other systems).
int preallocateWithRetry(int fd, off_t offset, off_t length) {
    if (preallocate(fd, offset, length) == 0) return 0;
    return preallocate(fd, offset, length);
}

}  // namespace

void setDiskBackedLineOffsetsHooks(DiskBackedLineOffsetsHooks h) {
    std::lock_guard lock(hooksMutex);
    hooks = std::move(h);
}

void clearDiskBackedLineOffsetsHooks() {
    setDiskBackedLineOffsetsHooks({});
}

std::string LineOffsetStorageError::description() const {
    std::string text = platform::errorText(errorNumber);
    switch (kind) {
        case Kind::open:
            return "open(" + path + ") failed: " + text;
        case Kind::ftruncate:
            return "ftruncate failed: " + text;
        case Kind::mmap:
            return "mmap (line index) failed: " + text;
        case Kind::preallocate:
            return "preallocate failed: " + text;
    }
    return {};
}

std::expected<std::shared_ptr<DiskBackedLineOffsets>, LineOffsetStorageError>
DiskBackedLineOffsets::create(const std::filesystem::path& url, int64_t initialCapacity) {
    using Kind = LineOffsetStorageError::Kind;
    const int64_t capacity = std::max(initialCapacity, kMinimumCapacity);
    const std::string path = url.string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(LineOffsetStorageError{Kind::open, errno, path});
    ScratchDirectory::removeAtExit(url);
    auto fail = [&](Kind kind) {
        int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        ScratchDirectory::forgetAtExit(url);
        return std::unexpected(LineOffsetStorageError{kind, error, {}});
    };
    const off_t bytes = static_cast<off_t>(capacity) * 8;
    if (preallocateWithRetry(fd, 0, bytes) != 0) return fail(Kind::preallocate);
    if (truncateTo(fd, bytes) != 0) return fail(Kind::ftruncate);
    void* base = mapShared(static_cast<size_t>(bytes), fd);
    if (base == MAP_FAILED || base == nullptr) return fail(Kind::mmap);
    return std::shared_ptr<DiskBackedLineOffsets>(
        new DiskBackedLineOffsets(url, fd, static_cast<uint64_t*>(base), capacity));
}

DiskBackedLineOffsets::DiskBackedLineOffsets(std::filesystem::path url, int fd, uint64_t* base,
                                             int64_t capacity)
    : scratchURL_(std::move(url)), fd_(fd), basePtr_(base), capacity_(capacity) {}

DiskBackedLineOffsets::~DiskBackedLineOffsets() {
    unmapLocked();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(scratchURL_.c_str());
    ScratchDirectory::forgetAtExit(scratchURL_);
}

void DiskBackedLineOffsets::unmapLocked() {
    if (mapped_ && basePtr_ != nullptr && capacity_ > 0) {
        ::munmap(basePtr_, static_cast<size_t>(capacity_) * 8);
    }
    basePtr_ = nullptr;
}

bool DiskBackedLineOffsets::growLocked(int64_t needed, bool exact) {
    if (needed <= capacity_ && mapped_) return true;
    int64_t c = capacity_ > kMinimumCapacity ? capacity_ : kMinimumCapacity;
    if (exact) {
        c = std::max(c, needed);
    } else {
        while (c < needed) c = c * 3 / 2;
    }
    const int64_t oldCapacity = mapped_ ? capacity_ : 0;
    auto failed = [&](const char* step) {
        std::string text = platform::errorText(errno);
        platform::logf("[Tavrin] line-index scratch grow failed ({}): {}", step, text);
        growthFailure_ = std::string(step) + " failed: " + text;
        return false;
    };
    if (c > oldCapacity) {
        if (preallocateWithRetry(fd_, static_cast<off_t>(oldCapacity) * 8,
                                 static_cast<off_t>(c - oldCapacity) * 8) != 0) {
            return failed("preallocate");
        }
    }
    if (truncateTo(fd_, static_cast<off_t>(c) * 8) != 0) return failed("ftruncate");
    unmapLocked();
    void* base = mapShared(static_cast<size_t>(c) * 8, fd_);
    if (base != MAP_FAILED && base != nullptr) {
        basePtr_ = static_cast<uint64_t*>(base);
        capacity_ = c;
        mapped_ = true;
        return true;
    }
    int mapError = errno;
    std::string text = platform::errorText(mapError);
    platform::logf("[Tavrin] line-index scratch grow failed (mmap): {}", text);
    growthFailure_ = "mmap (line index) failed: " + text;
    if (oldCapacity > 0) {
        void* again = mapShared(static_cast<size_t>(oldCapacity) * 8, fd_);
        if (again != MAP_FAILED && again != nullptr) {
            basePtr_ = static_cast<uint64_t*>(again);
            capacity_ = oldCapacity;
            mapped_ = true;
            return false;
        }
    }
    // The old mapping is gone too: the entries are lost.
    basePtr_ = &fallbackBlock_;
    mapped_ = false;
    capacity_ = 0;
    entryCount_ = 0;
    shifts_.clear();
    intact_ = false;
    return false;
}

WriterFirstSharedMutex::WriterFirstSharedMutex() {
    pthread_rwlockattr_t attributes;
    pthread_rwlockattr_init(&attributes);
    pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attributes);
    pthread_rwlockattr_destroy(&attributes);
}

WriterFirstSharedMutex::~WriterFirstSharedMutex() {
    pthread_rwlock_destroy(&lock_);
}

void DiskBackedLineOffsets::writeEntriesLocked(int64_t at, std::span<const uint64_t> entries) {
    // Whole pages written through the descriptor skip the zero-fill that a
    // first write through the shared mapping costs per page; the mapping
    // shows the same page cache. Short ranges, the fallback block and
    // failed writes go through memory.
    const size_t bytes = entries.size() * 8;
    if (mapped_ && bytes >= kWriteThroughBytes) {
        size_t done = 0;
        const auto* source = reinterpret_cast<const char*>(entries.data());
        while (done < bytes) {
            ssize_t n =
                ::pwrite(fd_, source + done, bytes - done, static_cast<off_t>(at * 8 + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done == bytes) return;
    }
    std::memcpy(basePtr_ + at, entries.data(), bytes);
}

void DiskBackedLineOffsets::addInPlaceLocked(int64_t lower, int64_t upper, uint64_t amount) {
    // The ends of shifted runs are scattered over the file: written through
    // the descriptor, they cost a call each instead of a write fault per
    // page of the shared mapping (which the kernel takes again after every
    // writeback).
    std::array<uint64_t, LineOffsetBlockShifts::kBlockEntries> buffer;
    while (lower < upper) {
        const auto n = static_cast<size_t>(std::min<int64_t>(upper - lower, buffer.size()));
        for (size_t k = 0; k < n; ++k)
            buffer[k] = basePtr_[lower + static_cast<int64_t>(k)] + amount;
        bool written = false;
        if (mapped_) {
            ssize_t done;
            do {
                done = ::pwrite(fd_, buffer.data(), n * 8, static_cast<off_t>(lower) * 8);
            } while (done < 0 && errno == EINTR);
            written = done == static_cast<ssize_t>(n * 8);
        }
        if (!written) std::memcpy(basePtr_ + lower, buffer.data(), n * 8);
        lower += static_cast<int64_t>(n);
    }
}

int64_t DiskBackedLineOffsets::count() const {
    std::shared_lock lock(lock_);
    return entryCount_;
}

int64_t DiskBackedLineOffsets::capacity() const {
    std::shared_lock lock(lock_);
    return capacity_;
}

uint64_t DiskBackedLineOffsets::offset(int64_t i) const {
    std::shared_lock lock(lock_);
    if (entryCount_ == 0) return 0;
    if (i < 0 || i >= entryCount_) i = entryCount_ - 1;
    return shifts_.value(basePtr_, i);
}

bool DiskBackedLineOffsets::append(std::span<const uint64_t> entries) {
    if (entries.empty()) return true;
    std::unique_lock lock(lock_);
    const int64_t needed = entryCount_ + static_cast<int64_t>(entries.size());
    if (needed > capacity_ || !mapped_) {
        if (!growLocked(needed)) return false;
    }
    // The entries join a block whose shift must not apply to them.
    shifts_.materializeFrom(basePtr_, entryCount_, entryCount_);
    writeEntriesLocked(entryCount_, entries);
    entryCount_ = needed;
    return true;
}

std::optional<int64_t> DiskBackedLineOffsets::replace(int64_t lo, int64_t hi,
                                                      std::span<const uint64_t> entries,
                                                      int64_t shift) {
    std::unique_lock lock(lock_);
    if (lo < 0 || hi < lo || hi > entryCount_) std::abort();
    const int64_t k = static_cast<int64_t>(entries.size());
    const int64_t m = entryCount_ - (hi - lo) + k;
    if (m > capacity_ || (!mapped_ && m > 0)) {
        if (!growLocked(m)) return std::nullopt;
    }
    if (m == 0) {
        entryCount_ = 0;
        shifts_.clear();
        return 0;
    }
    // The entries from lo on move to other blocks: their shifts go with them.
    shifts_.materializeFrom(basePtr_, entryCount_, lo);
    std::memmove(basePtr_ + lo + k, basePtr_ + hi, static_cast<size_t>(entryCount_ - hi) * 8);
    if (k > 0) std::memcpy(basePtr_ + lo, entries.data(), static_cast<size_t>(k) * 8);
    entryCount_ = m;
    shifts_.add(m, lo + k, m, shift, [this](int64_t lower, int64_t upper, uint64_t amount) {
        addInPlaceLocked(lower, upper, amount);
    });
    return m;
}

void DiskBackedLineOffsets::applyShifts(std::span<const std::pair<int64_t, int64_t>> shifts) {
    if (shifts.empty()) return;
    std::unique_lock lock(lock_);
    forEachShiftRun(shifts, entryCount_, [&](int64_t from, int64_t to, int64_t sum) {
        shifts_.add(entryCount_, from, to, sum,
                    [this](int64_t lower, int64_t upper, uint64_t amount) {
                        addInPlaceLocked(lower, upper, amount);
                    });
    });
}

std::vector<uint64_t> DiskBackedLineOffsets::offsets(int64_t lower, int64_t upper) const {
    std::shared_lock lock(lock_);
    lower = std::clamp<int64_t>(lower, 0, entryCount_);
    upper = std::clamp<int64_t>(upper, 0, entryCount_);
    if (lower >= upper) return {};
    std::vector<uint64_t> out(basePtr_ + lower, basePtr_ + upper);
    shifts_.applyToCopy(out.data(), lower, upper);
    return out;
}

void DiskBackedLineOffsets::reserve(int64_t entries) {
    std::unique_lock lock(lock_);
    if (!mapped_ || entries <= capacity_) return;
    (void)growLocked(entries, true);
}

void DiskBackedLineOffsets::removeAll() {
    std::unique_lock lock(lock_);
    entryCount_ = 0;
    shifts_.clear();
}

std::optional<std::string> DiskBackedLineOffsets::growthFailure() const {
    std::shared_lock lock(lock_);
    return growthFailure_;
}

bool DiskBackedLineOffsets::isIntact() const {
    std::shared_lock lock(lock_);
    return intact_;
}

}  // namespace tavrin::storage
