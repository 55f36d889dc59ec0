// The append buffer keeps its bytes in chunks that never move; reads across
// chunk boundaries must see one continuous store.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "storage/AppendBuffer.h"
#include "storage/ScratchDirectory.h"

namespace tavrin::storage {
namespace {

TEST(AppendBufferTest, ReadsAcrossChunkBoundariesSeeContinuousBytes) {
    AppendBuffer buffer;
    // Appends of odd sizes that fill several chunks (64 KiB, 128 KiB, …).
    std::vector<uint8_t> all;
    for (size_t size : {1u, 65'534u, 3u, 200'000u, 70'000u}) {
        std::vector<uint8_t> piece(size);
        std::iota(piece.begin(), piece.end(), static_cast<uint8_t>(all.size() * 7));
        auto range = buffer.append(piece);
        EXPECT_EQ(range, (ByteRange{all.size(), all.size() + size}));
        all.insert(all.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(buffer.count(), all.size());

    for (uint64_t lower : {0ull, 65'530ull, 65'536ull, 196'600ull, 196'608ull}) {
        const ByteRange range{lower, std::min<uint64_t>(lower + 70'000, all.size())};
        std::vector<uint8_t> copy(range.count());
        ASSERT_EQ(buffer.copyBytes(range, copy.data()), range.count()) << lower;
        EXPECT_TRUE(
            std::equal(copy.begin(), copy.end(), all.begin() + static_cast<ptrdiff_t>(lower)))
            << lower;
        EXPECT_TRUE(buffer.equals(range, copy)) << lower;
        EXPECT_EQ(buffer.byte(lower), all[lower]);
    }
    // Clamped and empty reads.
    std::vector<uint8_t> tail(10);
    EXPECT_EQ(buffer.copyBytes({all.size() - 4, all.size() + 6}, tail.data()), 4u);
    EXPECT_EQ(buffer.copyBytes({all.size(), all.size() + 1}, tail.data()), 0u);
    EXPECT_EQ(buffer.byte(all.size()), std::nullopt);
    EXPECT_FALSE(buffer.equals({all.size() - 1, all.size() + 1}, std::vector<uint8_t>(2)));
    EXPECT_TRUE(buffer.equals({5, 5}, {}));
}

TEST(AppendBufferTest, TextAcrossAChunkBoundaryDecodesWhole) {
    AppendBuffer buffer;
    buffer.append(std::vector<uint8_t>(AppendBuffer::kInitialCapacity - 1, 'a'));
    buffer.append("\xc3\xa9!");  // the two-byte character straddles the boundary
    const uint64_t at = AppendBuffer::kInitialCapacity - 1;
    EXPECT_EQ(buffer.string({at, at + 3}, DetectedEncoding::utf8), "\xc3\xa9!");
}

TEST(AppendBufferTest, AFilledReservationSpansChunksAndEndsAtAShortFill) {
    AppendBuffer buffer;
    buffer.append(std::vector<uint8_t>(65'000, 'a'));
    // 200,000 bytes from offset 65,000 cross the first chunk (64 KiB) and
    // fill part of the next two; the writer is told each piece in order.
    std::vector<size_t> pieces;
    uint8_t next = 0;
    auto range = buffer.appendFilledBy(200'000, [&](uint8_t* into, size_t count) {
        pieces.push_back(count);
        for (size_t i = 0; i < count; ++i) into[i] = next++;
        return count;
    });
    EXPECT_EQ(range, (ByteRange{65'000, 265'000}));
    EXPECT_EQ(pieces, (std::vector<size_t>{536, 131'072, 68'392}));
    std::vector<uint8_t> copy(range.count());
    ASSERT_EQ(buffer.copyBytes(range, copy.data()), copy.size());
    for (size_t i = 0; i < copy.size(); ++i) ASSERT_EQ(copy[i], static_cast<uint8_t>(i)) << i;

    // A short fill (the file ended early) hands out only what was written,
    // and what is appended afterwards does not overlap the reservation.
    pieces.clear();
    auto shorter = buffer.appendFilledBy(100'000, [&](uint8_t* into, size_t count) {
        pieces.push_back(count);
        std::fill_n(into, 10, 'z');
        return size_t{10};
    });
    EXPECT_EQ(shorter, (ByteRange{265'000, 265'010}));
    EXPECT_EQ(pieces.size(), 1u);
    auto after = buffer.append(std::string_view("tail"));
    EXPECT_EQ(after.lower, 365'000u);
    EXPECT_EQ(buffer.string(shorter, DetectedEncoding::utf8), std::string(10, 'z'));
    EXPECT_EQ(buffer.string(after, DetectedEncoding::utf8), "tail");
}

// A followed log's bytes go to chunks in an unnamed scratch file whose older
// pages are given back to the system: every byte must read back as written,
// also from those chunks and across their edges.
TEST(AppendBufferTest, ChunksKeptInAScratchFileReadBackWhatWasWritten) {
    auto scratch = ScratchDirectory::url();
    ASSERT_TRUE(scratch.has_value());
    auto files = [&] {
        return std::distance(std::filesystem::directory_iterator(*scratch),
                             std::filesystem::directory_iterator());
    };
    const auto filesBefore = files();
    auto pattern = [](uint64_t at) { return static_cast<uint8_t>((at * 131) ^ (at >> 20)); };

    auto buffer = std::make_unique<AppendBuffer>();
    buffer->keepChunksInScratchFile();
    // The heap chunks up to 8 MiB (about 16 MiB in all), then four of 16 MiB
    // in the file, the last one partly filled: by appends, by fills and by
    // lists of parts (written to the file, not through the mapping).
    constexpr uint64_t kTotal = 70ull << 20;
    std::vector<uint8_t> piece;
    for (uint64_t at = 0; at < kTotal;) {
        const uint64_t size = std::min<uint64_t>(1'000'003, kTotal - at);
        if ((at / size) % 3 == 0) {
            piece.resize(size);
            for (size_t i = 0; i < size; ++i) piece[i] = pattern(at + i);
            ASSERT_EQ(buffer->append(piece).upper, at + size);
        } else if ((at / size) % 3 == 1) {
            piece.resize(size);
            for (size_t i = 0; i < size; ++i) piece[i] = pattern(at + i);
            const std::string_view all(reinterpret_cast<const char*>(piece.data()), size);
            const std::string_view parts[] = {all.substr(0, 7), all.substr(7, 0),
                                              all.substr(7, size / 2), all.substr(7 + size / 2)};
            ASSERT_EQ(buffer->appendParts(parts), (ByteRange{at, at + size}));
        } else {
            uint64_t filled = at;
            buffer->appendFilledBy(size, [&](uint8_t* into, size_t count) {
                for (size_t i = 0; i < count; ++i) into[i] = pattern(filled + i);
                filled += count;
                return count;
            });
        }
        at += size;
    }
    EXPECT_EQ(buffer->scratchChunkCount(), 4u);
    EXPECT_FALSE(buffer->scratchFallback());
    EXPECT_EQ(files(), filesBefore) << "the scratch file has no name";

    const uint64_t firstScratch = 0xFF0000;  // 64 KiB × (2^8 − 1)
    const uint64_t chunk = AppendBuffer::kMaxChunkBytes;
    for (uint64_t lower : {uint64_t{0}, firstScratch - 100, firstScratch + chunk - 7,
                           firstScratch + 2 * chunk + 12'345, kTotal - 5'000}) {
        SCOPED_TRACE(lower);
        const ByteRange range{lower, std::min(lower + 200'000, kTotal)};
        std::vector<uint8_t> copy(range.count());
        ASSERT_EQ(buffer->copyBytes(range, copy.data()), copy.size());
        for (size_t i = 0; i < copy.size(); ++i) ASSERT_EQ(copy[i], pattern(lower + i)) << i;
        EXPECT_EQ(buffer->byte(lower), pattern(lower));
    }
    buffer.reset();
    EXPECT_EQ(files(), filesBefore);
}

// Resident kilobytes of this process's shared writable mappings (the scratch
// chunks are the only large ones).
int64_t sharedWritableResidentKiB() {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool shared = false;
    int64_t total = 0;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first, second;
        fields >> first >> second;
        if (first.find('-') != std::string::npos && second.size() == 4) {
            shared = second == "rw-s";
        } else if (first == "Rss:" && shared) {
            total += std::stoll(second);
        }
    }
    return total;
}

// Fills larger than a chunk (a batch replace hands over one step of several
// blocks at once) leave only the two newest scratch chunks in memory: pages
// given back before a chunk was filled came back with the fill, so part of
// every chunk stayed and memory grew with the text.
TEST(AppendBufferTest, LargeFillsKeepOnlyTheNewestScratchChunksInMemory) {
    const int64_t before = sharedWritableResidentKiB();
    AppendBuffer buffer;
    buffer.keepChunksInScratchFile();
    constexpr size_t kFill = 25u << 20;
    const std::string fill(kFill / 2, 'x');
    for (int i = 0; i < 6; ++i) {
        if (i % 2 == 0) {
            buffer.appendFilledBy(kFill, [](uint8_t* into, size_t count) {
                std::memset(into, 'x', count);
                return count;
            });
        } else {
            const std::string_view parts[] = {fill, fill};
            buffer.appendParts(parts);
        }
    }
    ASSERT_GE(buffer.scratchChunkCount(), 7u);
    const int64_t chunkKiB = AppendBuffer::kMaxChunkBytes >> 10;
    EXPECT_LE(sharedWritableResidentKiB() - before, 2 * chunkKiB);
    std::vector<uint8_t> copy(1000);
    ASSERT_EQ(buffer.copyBytes({100u << 20, (100u << 20) + 1000}, copy.data()), 1000u);
    EXPECT_EQ(copy, std::vector<uint8_t>(1000, 'x'));
}

}  // namespace
}  // namespace tavrin::storage

namespace tavrin::storage {
namespace {

TEST(AppendBufferTest, AdoptedBuffersJoinTheStoreWithoutGapsAroundThem) {
    const size_t big = AppendBuffer::kAdoptMinimumBytes;
    std::string all;
    auto pattern = [](size_t size, int seed) {
        std::string s(size, '\0');
        for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + seed) & 0xFF);
        return s;
    };
    AppendBuffer buffer;
    // Adopted into an empty store, after a partly used chunk, next to a
    // copied small one, and followed by appends and a filled reservation.
    const std::pair<bool, std::string> steps[] = {
        {true, pattern(big + 3, 1)}, {false, pattern(1'000, 2)},
        {true, pattern(big, 3)},     {true, pattern(big - 1, 4)},  // under the minimum: copied
        {false, pattern(70'000, 5)},
    };
    for (const auto& [adopt, bytes] : steps) {
        const auto range = adopt ? buffer.adopt(bytes) : buffer.append(std::string_view(bytes));
        EXPECT_EQ(range, (ByteRange{all.size(), all.size() + bytes.size()}));
        all += bytes;
    }
    const auto filled = buffer.appendFilledBy(20'000, [](uint8_t* into, size_t count) {
        std::fill_n(into, count, uint8_t{'f'});
        return count;
    });
    EXPECT_EQ(filled.lower, all.size());
    all += std::string(filled.count(), 'f');
    ASSERT_EQ(buffer.count(), all.size());

    // Every read across the seams sees the bytes as appended.
    const uint64_t seams[] = {
        0, big - 2, big + 3, big + 1'003, 2 * big + 1'000, 3 * big + 900, all.size() - 10};
    for (uint64_t lower : seams) {
        const ByteRange range{lower, std::min<uint64_t>(lower + big + 100, all.size())};
        std::string copy(range.count(), '\0');
        ASSERT_EQ(buffer.copyBytes(range, reinterpret_cast<uint8_t*>(copy.data())), copy.size());
        EXPECT_TRUE(copy == all.substr(range.lower, range.count())) << lower;
        EXPECT_TRUE(buffer.equals(
            range, std::span(reinterpret_cast<const uint8_t*>(copy.data()), copy.size())));
        EXPECT_EQ(buffer.byte(lower), static_cast<uint8_t>(all[lower]));
    }
}

}  // namespace
}  // namespace tavrin::storage

namespace tavrin::storage {
namespace {

// When the scratch file cannot have the space of a chunk (a full disk), that
// chunk stays on the heap: no byte is lost, the reason is kept, and a later
// chunk goes to the file again once there is room.
TEST(AppendBufferTest, AChunkWithoutScratchSpaceStaysOnTheHeapWithItsBytes) {
    struct Case {
        const char* name;
        std::vector<int> failingAttempts;  // of the four scratch chunks, in order
        size_t scratchChunks;
        uint64_t episodes;
    };
    const Case cases[] = {
        {"full throughout", {0, 1, 2, 3}, 0, 1},
        {"full, then room again", {0}, 3, 1},
        {"full twice", {1, 3}, 2, 2},
    };
    constexpr uint64_t kTotal = 0xFF0000 + 3 * AppendBuffer::kMaxChunkBytes + 1'000;
    std::vector<uint8_t> all(kTotal);
    for (uint64_t i = 0; i < kTotal; ++i) all[i] = static_cast<uint8_t>((i * 167) ^ (i >> 17));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int attempt = 0;
        setScratchSpaceHook([&](int fd, int64_t offset, int64_t length) {
            if (std::ranges::count(c.failingAttempts, attempt++) > 0) {
                errno = ENOSPC;
                return -1;
            }
            return ::fallocate(fd, 0, offset, length);
        });
        AppendBuffer buffer;
        buffer.keepChunksInScratchFile();
        for (uint64_t at = 0; at < kTotal;) {
            const auto size = static_cast<size_t>(std::min<uint64_t>(3'000'017, kTotal - at));
            ASSERT_EQ(buffer.append(std::span(all.data() + at, size)).upper, at + size);
            at += size;
        }
        setScratchSpaceHook(nullptr);
        EXPECT_EQ(attempt, 4);
        EXPECT_EQ(buffer.scratchChunkCount(), c.scratchChunks);
        const auto fallback = buffer.scratchFallback();
        ASSERT_TRUE(fallback);
        EXPECT_EQ(fallback->error, ENOSPC);
        EXPECT_EQ(fallback->episodes, c.episodes);
        std::vector<uint8_t> copy(kTotal);
        ASSERT_EQ(buffer.copyBytes({0, kTotal}, copy.data()), kTotal);
        EXPECT_TRUE(copy == all);
    }
}

}  // namespace
}  // namespace tavrin::storage
