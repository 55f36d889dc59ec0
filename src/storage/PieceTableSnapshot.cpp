#include "storage/PieceTableSnapshot.h"

#include <algorithm>

#include "storage/Utf8Validator.h"

namespace tavrin::storage {

std::vector<Piece> PieceTableSnapshot::pieces() const {
    return list ? list->flatten() : std::vector<Piece>{};
}

std::vector<uint64_t> PieceTableSnapshot::prefixLengths() const {
    return list ? list->prefixLengths() : std::vector<uint64_t>{};
}

size_t PieceTableSnapshot::pieceIndex(uint64_t offset) const {
    return list ? list->pieceIndex(offset) : 0;
}

size_t PieceTableSnapshot::copyBytes(ByteRange range, uint8_t* destination) const {
    if (!list || totalLength == 0) return 0;
    const uint64_t upper = std::min(range.upper, totalLength);
    if (upper <= range.lower) return 0;
    size_t written = 0;
    // One size check for the whole read: the length only ever goes down, and
    // a page lost after the check is caught by the guarded copy.
    MMapWrapper& mmap = *originalBuffer->mmap;
    std::optional<uint64_t> validated;
    list->forEachPart(range.lower, upper, [&](const Piece& piece, uint64_t start, uint64_t count) {
        if (piece.source == PieceSource::original) {
            ByteRange part{start, start + count};
            if (count >= kPreadThreshold) {
                written += mmap.readBytes(part, destination + written);
            } else {
                if (!validated) validated = mmap.validatedLength();
                written += mmap.copyBytes(part, destination + written, *validated);
            }
        } else {
            written += appendBuffer->copyBytes({start, start + count}, destination + written);
        }
        return true;
    });
    return written;
}

std::vector<uint8_t> PieceTableSnapshot::bytes(ByteRange range) const {
    const uint64_t upper = std::min(range.upper, totalLength);
    if (!list || upper <= range.lower) return {};
    std::vector<uint8_t> out(static_cast<size_t>(upper - range.lower));
    out.resize(copyBytes({range.lower, upper}, out.data()));
    return out;
}

std::string PieceTableSnapshot::string(ByteRange range) const {
    const uint64_t upper = std::min(range.upper, totalLength);
    if (!list || upper <= range.lower) return {};
    std::string out;
    out.reserve(static_cast<size_t>(upper - range.lower));
    std::vector<uint8_t> scratch;
    list->forEachPart(range.lower, upper, [&](const Piece& piece, uint64_t start, uint64_t count) {
        if (piece.source == PieceSource::original) {
            // Copied through the guarded path: the mapping may lose pages.
            scratch.resize(static_cast<size_t>(count));
            size_t n = originalBuffer->mmap->copyBytes({start, start + count}, scratch.data());
            out += decodeText(std::span(scratch.data(), n), originalBuffer->encoding);
        } else {
            out += appendBuffer->string({start, start + count}, encoding);
        }
        return true;
    });
    return out;
}

std::optional<uint8_t> PieceTableSnapshot::byte(uint64_t offset) const {
    if (!list || offset >= totalLength || list->pieceCount() == 0) return std::nullopt;
    PieceList::Location at = list->locate(offset);
    const Piece& piece = list->entries()[at.chunk].chunk->pieces[at.local];
    const uint64_t p = piece.offset + (offset - at.start);
    if (piece.source == PieceSource::append) return appendBuffer->byte(p);
    MMapWrapper& mmap = *originalBuffer->mmap;
    if (p >= mmap.length) return std::nullopt;
    if (p >= mmap.validatedLength()) return uint8_t{0};
    return mmap.byte(p).value_or(0);
}

std::optional<uint64_t> PieceTableSnapshot::scanBytes(ByteRange range) const {
    if (range.lower >= range.upper) return std::nullopt;
    Utf8Validator validator;
    std::vector<uint8_t> chunk;
    for (uint64_t at = range.lower; at < range.upper;) {
        uint64_t end = std::min(range.upper, at + kValidityScanChunk);
        chunk.resize(static_cast<size_t>(end - at));
        size_t n = copyBytes({at, end}, chunk.data());
        for (size_t i = 0; i < n; ++i) {
            if (auto bad = validator.feed(chunk[i], at + i)) return bad;
        }
        if (n < end - at) break;  // the rest of the range is not there to read
        at = end;
    }
    if (validator.isOpen()) return validator.openStart();
    return std::nullopt;
}

}  // namespace tavrin::storage
