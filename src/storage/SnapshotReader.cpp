/*
 * Reads bytes and line positions from a document snapshot. Single bytes and whole ranges are built
 * on one primitive, the read into a span, which may deliver less than asked. Line queries answer
 * absent by default; DocumentSnapshot answers them from its line data once hasLines() is true.
 */
#include "storage/SnapshotReader.h"

#include <algorithm>

namespace tavrin::storage {

std::optional<uint8_t> SnapshotReader::byte(uint64_t offset) const {
    uint8_t value = 0;
    if (read(offset, std::span<uint8_t>(&value, 1)) != 1) return std::nullopt;
    return value;
}

// Both ends are clamped first: with a length of 10, 8 to 20 asks for 2 bytes and can still return
// true. False means fewer bytes came than the clamped range holds.
bool SnapshotReader::read(uint64_t start, uint64_t end, std::vector<uint8_t>& out) const {
    const uint64_t length = totalLength();
    start = std::min(start, length);
    end = std::min(end, length);
    if (end <= start) {
        out.clear();
        return true;
    }
    const auto want = static_cast<size_t>(end - start);
    out.resize(want);
    const size_t got = read(start, std::span<uint8_t>(out.data(), want));
    // Cuts off the zeros resize() put in, which would otherwise pass for document bytes.
    out.resize(got);
    return got == want;
}

std::vector<uint8_t> SnapshotReader::bytes(uint64_t start, uint64_t end) const {
    std::vector<uint8_t> out;
    read(start, end, out);
    return out;
}

std::optional<std::vector<uint64_t>> SnapshotReader::lineStarts(int64_t, int64_t) const {
    return std::nullopt;
}
std::optional<uint64_t> SnapshotReader::lineStart(int64_t) const {
    return std::nullopt;
}
std::optional<uint64_t> SnapshotReader::lineEnd(int64_t) const {
    return std::nullopt;
}
std::optional<int64_t> SnapshotReader::lineContaining(uint64_t) const {
    return std::nullopt;
}

size_t DocumentSnapshot::read(uint64_t offset, std::span<uint8_t> out) const {
    return pieces_.copyBytes(ByteRange{offset, offset + out.size()}, out.data());
}

std::optional<std::vector<uint64_t>> DocumentSnapshot::lineStarts(int64_t from, int64_t to) const {
    if (!hasLines()) return std::nullopt;
    return lines_.lineStarts(LineRange{from, to});
}

std::optional<uint64_t> DocumentSnapshot::lineStart(int64_t line) const {
    if (!hasLines()) return std::nullopt;
    return lines_.lineStart(line);
}

std::optional<uint64_t> DocumentSnapshot::lineEnd(int64_t line) const {
    if (!hasLines()) return std::nullopt;
    return lines_.lineEnd(line);
}

// The end offset itself is absent: with a length of 10, 9 is the last offset looked up.
std::optional<int64_t> DocumentSnapshot::lineContaining(uint64_t offset) const {
    if (!hasLines() || offset >= pieces_.totalLength) return std::nullopt;
    return lines_.line(offset);
}

}  // namespace tavrin::storage
