/*
 * Holds the structures over one loaded file and works out which part of it the line index covers.
 * A load puts a fresh piece table over the mapping; makeLineIndex then measures the window on that
 * table, and useLineIndex installs the result. Until that last step the previous index, or none
 * after a first load, is still in place, so snapshot and loadedRange must wait for it.
 */
#include "document/DocumentStorage.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "storage/AppendBuffer.h"
#include "storage/CompactionScheduler.h"
#include "storage/MMapWrapper.h"

namespace tavrin::document {

std::optional<uint64_t> fileSizeAtPath(const fs::path& url) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return std::nullopt;
    // st_size is signed, so a negative value is raised to 0 before the cast would turn it into a
    // huge size.
    return static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
}

DocumentStorage::DocumentStorage(LargeFileOpenMode openMode)
    : undoStore_(std::make_unique<storage::UndoStore>(
          storage::UndoStore::kDocumentFloorBytes, storage::UndoStore::kDocumentCeilingBytes,
          storage::UndoStore::kDocumentPercentOfReclaimable)),
      openMode_(openMode) {}

DocumentStorage::~DocumentStorage() = default;

void DocumentStorage::load(std::shared_ptr<storage::MMapWrapper> mapping,
                           std::optional<storage::DetectedEncoding> bufferEncoding) {
    mapping_ = std::move(mapping);
    // Reads the member because the parameter has just been moved from.
    buffer_ = std::make_shared<storage::OriginalBuffer>(mapping_, bufferEncoding);
    pieceTable_ =
        std::make_shared<storage::PieceTable>(buffer_, std::make_shared<storage::AppendBuffer>());
}

void DocumentStorage::useLineIndex(std::shared_ptr<storage::InMemoryLineIndex> index) {
    lineIndex_ = std::move(index);
}

std::shared_ptr<storage::InMemoryLineIndex> DocumentStorage::makeLineIndex() const {
    const uint64_t total = pieceTable_->totalLength();
    uint64_t windowStart = 0;
    uint64_t windowEnd = 0;
    // Only a slice clears this and passes a real end; a tail moves the start alone and leaves
    // windowEnd at 0.
    bool wholeDocument = true;
    switch (openMode_.kind) {
        case LargeFileOpenMode::Kind::windowedSlice: {
            auto range = openMode_.loadedRange(total, buffer_->lineEnding, {});
            windowStart = range.start;
            windowEnd = range.end.value_or(total);
            wholeDocument = false;
            break;
        }
        case LargeFileOpenMode::Kind::tail:
            windowStart = tailStart(*pieceTable_, *buffer_, openMode_.lastBytes);
            break;
        case LargeFileOpenMode::Kind::wholeFileVirtual:
        case LargeFileOpenMode::Kind::readOnlyInspect:
            break;
    }
    return storage::InMemoryLineIndex::make(pieceTable_, windowStart, windowEnd, wholeDocument);
}

storage::DocumentSnapshot DocumentStorage::snapshot() const {
    return storage::DocumentSnapshot(pieceTable_->snapshot(), lineIndex_->snapshot());
}

uint8_t DocumentStorage::terminatorByte() const {
    return buffer_->lineEnding == storage::LineEnding::cr ? 0x0D : 0x0A;
}

storage::ByteRange DocumentStorage::loadedRange() const {
    const auto lines = lineIndex_->snapshot();
    const uint64_t start = lines.windowStart;
    const uint64_t end =
        lineIndex_->windowIsBounded() ? lines.bufferLength() : pieceTable_->totalLength();
    // An end that falls before the start gives an empty range at start, not a reversed one.
    return {start, std::max(start, end)};
}

void DocumentStorage::startCompaction(TableProvider table) {
    // A second call keeps the running scheduler and drops the new provider; only stopCompaction
    // makes room for another.
    if (!compaction_) compaction_ = storage::CompactionScheduler::make(std::move(table));
}

void DocumentStorage::stopCompaction() {
    compaction_.reset();
}

void DocumentStorage::rearmCompaction() const {
    if (compaction_) compaction_->rearmIdleTimer();
}

uint64_t DocumentStorage::tailStart(const storage::PieceTable& pieceTable,
                                    const storage::OriginalBuffer& buffer, uint64_t lastBytes) {
    auto snapshot = pieceTable.snapshot();
    const uint64_t length = snapshot.totalLength;
    const uint64_t start =
        LargeFileOpenMode::tail(lastBytes).loadedRange(length, buffer.lineEnding, {}).start;
    // Offset 0 already begins a line; scanning from it would cut off the first one.
    if (start == 0) return 0;
    // The first line start within the scan limit, read a piece at a time: a
    // line ends within a few hundred bytes nearly always, and a catch-up
    // while following should not copy the whole limit each time.
    const uint8_t terminator = buffer.lineEnding == storage::LineEnding::cr ? '\r' : '\n';
    const uint64_t scanEnd = std::min(length, start + LargeFileOpenMode::kTailAlignmentScanBytes);
    std::vector<uint8_t> piece;
    uint64_t pieceBytes = 4096;
    for (uint64_t at = start; at < scanEnd;) {
        const uint64_t to = std::min(scanEnd, at + pieceBytes);
        piece.resize(static_cast<size_t>(to - at));
        const size_t got = snapshot.copyBytes({at, to}, piece.data());
        const auto* hit = static_cast<const uint8_t*>(std::memchr(piece.data(), terminator, got));
        // With at = 1000 and the terminator at index 24, the tail starts at 1025, just past it. A
        // terminator that is the document's last byte gives length, an empty tail.
        if (hit) return std::min(length, at + static_cast<uint64_t>(hit - piece.data()) + 1);
        // A short copy means no further bytes can be read, so the scan ends early.
        if (got < piece.size()) break;
        at = to;
        // Pieces grow from 4096 to 16384, 65536 and 262144 bytes, then stay at 1 MiB.
        pieceBytes = std::min<uint64_t>(pieceBytes * 4, 1 << 20);
    }
    return start;
}

}  // namespace tavrin::document
