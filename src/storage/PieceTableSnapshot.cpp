#include "storage/PieceTableSnapshot.h"

#include <algorithm>

#include "storage/HugePages.h"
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
        size_t got;
        if (piece.source == PieceSource::original) {
            ByteRange part{start, start + count};
            if (count >= kPreadThreshold) {
                got = mmap.readBytes(part, destination + written);
            } else {
                if (!validated) validated = mmap.validatedLength();
                got = mmap.copyBytes(part, destination + written, *validated);
            }
        } else {
            got = appendBuffer->copyBytes({start, start + count}, destination + written);
        }
        written += got;
        // A piece cut short (the file shrank on disk) ends the read: the bytes
        // after it must not slide into its place.
        return got == count;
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
    if (isUTF8(encoding) && isUTF8(originalBuffer->encoding)) {
        // Each piece's part is decoded on its own, and a valid part decodes
        // to its own bytes: read them all straight into the result (large
        // file parts through pread) and rebuild only when a part is broken.
        std::string out;
        const auto count = static_cast<size_t>(upper - range.lower);
        // Room for a few replacement characters (a character cut at the end
        // of the range) without moving the whole text.
        out.reserve(count + 64);
        out.resize_and_overwrite(count, [&](char* buffer, size_t) {
            adviseHugePages(buffer, count);
            return copyBytes({range.lower, upper}, reinterpret_cast<uint8_t*>(buffer));
        });
        // Parts as (start, length) in the result.
        std::vector<std::pair<size_t, size_t>> parts;
        size_t at = 0;
        list->forEachPart(range.lower, upper, [&](const Piece&, uint64_t, uint64_t length) {
            const size_t n = std::min(static_cast<size_t>(length), out.size() - at);
            parts.emplace_back(at, n);
            at += n;
            return at < out.size();
        });
        auto span = [&](const std::string& text, size_t from, size_t n) {
            return std::span(reinterpret_cast<const uint8_t*>(text.data()) + from, n);
        };
        for (size_t i = 0; i < parts.size(); ++i) {
            const auto [start, n] = parts[i];
            const size_t valid = validUTF8Prefix(span(out, start, n));
            if (valid == n) continue;
            // The text up to the first broken sequence stands; the rest
            // (often a character cut at the end of the range) is decoded
            // again part by part.
            const size_t cut = start + valid;
            const std::string rest = out.substr(cut);
            out.resize(cut);
            out += repairUTF8(span(rest, 0, n - valid));
            for (size_t k = i + 1; k < parts.size(); ++k) {
                const auto [from, length] = parts[k];
                out += repairUTF8(span(rest, from - cut, length));
            }
            break;
        }
        return out;
    }
    std::string out;
    out.reserve(static_cast<size_t>(upper - range.lower));
    std::vector<uint8_t> scratch;
    list->forEachPart(range.lower, upper, [&](const Piece& piece, uint64_t start, uint64_t count) {
        if (piece.source == PieceSource::original) {
            scratch.resize(static_cast<size_t>(count));
            size_t n =
                count >= kPreadThreshold
                    ? originalBuffer->mmap->readBytes({start, start + count}, scratch.data())
                    : originalBuffer->mmap->copyBytes({start, start + count}, scratch.data());
            out += decodeText(std::span(scratch.data(), n), originalBuffer->encoding);
            return n == count;  // the file shrank: stop rather than splice text together
        }
        out += appendBuffer->string({start, start + count}, encoding);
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
