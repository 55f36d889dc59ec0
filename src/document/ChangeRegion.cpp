/*
 * Works out what changed in a document by comparing the order of its pieces with the order of the
 * original file. regions walks the whole piece list and keeps the original offset it expects next,
 * so that appended text, a jump ahead or a step back each shows up as a change. flags answers a
 * narrower question for one range, starting at the piece that holds its first byte. Both work from
 * the snapshot alone and keep nothing between calls.
 */
#include "document/ChangeRegion.h"

#include <algorithm>
#include <optional>

namespace tavrin::document {

using storage::ByteRange;
using storage::Piece;
using storage::PieceSource;

// An appended run stays open until the next original piece tells how much text it replaced. With
// 100 original bytes and the pieces original 0..<10, 5 appended bytes, original 20..<100, the run
// 10..<15 is reported as edited with original range 10..<20.
std::vector<ChangeRegion> ChangeRegion::regions(const storage::PieceTableSnapshot& snapshot) {
    std::vector<ChangeRegion> out;
    if (!snapshot.list || !snapshot.originalBuffer) return out;
    uint64_t docPos = 0;
    uint64_t expected = snapshot.originalBuffer->contentStart;
    std::optional<ByteRange> run;
    bool previousWasAppend = false;

    for (const auto& entry : snapshot.list->entries()) {
        for (const Piece& piece : entry.chunk->pieces) {
            uint64_t n = piece.length;
            if (piece.source == PieceSource::append) {
                if (run && previousWasAppend) {
                    run->upper = docPos + n;
                } else {
                    run = ByteRange{docPos, docPos + n};
                }
            } else if (piece.offset < expected) {
                // Original text that now stands before text it used to follow.
                if (previousWasAppend && run) {
                    out.push_back({*run, Kind::edited, {expected, expected}});
                    run.reset();
                }
                out.push_back({{docPos, docPos + n}, Kind::edited, {0, 0}});
                // The expected offset must not move back: if it is 50, a piece 10..<30 leaves it
                // at 50, so that a following piece at 50 is not taken for a jump.
                expected = std::max(expected, piece.offset + n);
            } else {
                if (previousWasAppend && run) {
                    out.push_back({*run, Kind::edited, {expected, piece.offset}});
                    run.reset();
                } else if (piece.offset != expected) {
                    out.push_back({{docPos, docPos}, Kind::deleted, {expected, piece.offset}});
                }
                expected = piece.offset + n;
            }
            docPos += n;
            previousWasAppend = piece.source == PieceSource::append;
        }
    }
    uint64_t end = std::max(expected, snapshot.originalBuffer->mmap->length);
    if (run) {
        out.push_back({*run, Kind::edited, {expected, end}});
    } else if (expected != end) {
        out.push_back({{docPos, docPos}, Kind::deleted, {expected, end}});
    }
    return out;
}

int ChangeRegion::flags(ByteRange lines, const storage::PieceTableSnapshot& snapshot) {
    if (!snapshot.list || snapshot.list->pieceCount() == 0) return 0;
    const uint64_t total = snapshot.list->totalLength();
    const uint64_t lo = lines.lower;
    const uint64_t hi = lines.upper;
    if (lo >= total) return 0;
    // An empty range is looked at as one byte. For 10..<20 in a text of 15 bytes the last offset
    // is 14; total is at least 1 here because lo is below it.
    const uint64_t lastOffset = std::min(total - 1, hi > lo ? hi - 1 : lo);

    const auto& entries = snapshot.list->entries();
    auto at = snapshot.list->locate(lo);
    // The piece before the first one, to see a deletion at its start.
    std::optional<Piece> previous;
    if (at.local > 0) {
        previous = entries[at.chunk].chunk->pieces[at.local - 1];
    } else if (at.chunk > 0) {
        previous = entries[at.chunk - 1].chunk->pieces.back();
    }

    int result = 0;
    uint64_t pieceStart = at.start;
    for (size_t c = at.chunk; c < entries.size(); ++c) {
        const auto& pieces = entries[c].chunk->pieces;
        for (size_t i = (c == at.chunk ? at.local : 0); i < pieces.size(); ++i) {
            if (pieceStart > lastOffset) return result;
            const Piece& piece = pieces[i];
            if (piece.source == PieceSource::append) result |= kFlagEdited;
            // Only two original neighbours make a deletion point; with appended text between them
            // the change counts as edited. The first piece may begin before lo, so the position of
            // the joint is checked too.
            if (previous && previous->source == PieceSource::original &&
                piece.source == PieceSource::original &&
                piece.offset != previous->offset + previous->length && lo <= pieceStart &&
                pieceStart < hi) {
                result |= kFlagDeleted;
            }
            if (result == (kFlagEdited | kFlagDeleted)) return result;
            previous = piece;
            pieceStart += piece.length;
        }
    }
    return result;
}

}  // namespace tavrin::document
