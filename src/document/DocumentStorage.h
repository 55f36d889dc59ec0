#pragma once
// The storage of one document's loaded file: its mapping, the original and
// append buffers and the piece table over them, the line index over the
// window its open mode loads, the undo store, the idle compaction of the
// piece list, and what the text was read from (DocumentSource). The document
// owns it and hands it to the parts that work for it (its edits, history,
// tail, …); nothing else reaches it: views read the document's snapshots.
// A reload replaces the mapping, buffers, piece table and index, so holders
// ask for them each time instead of keeping them. Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "document/LargeFileOpenMode.h"
#include "storage/EncodingDetector.h"
#include "storage/FileIdentity.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"
#include "storage/SnapshotReader.h"
#include "storage/UndoStore.h"

namespace tavrin::storage {
class CompactionScheduler;
class MMapWrapper;
}  // namespace tavrin::storage

namespace tavrin::document {

namespace fs = std::filesystem;

// What the document's text was read from: the file's encoding and, for a
// legacy encoding, the UTF-8 working copy mapped instead of the file. A
// plain record: the document and its parts keep it up to date as they load,
// reload and save the file.
struct DocumentSource {
    // Detected (or forced) at open; UTF-8 once the user chose to save UTF-8.
    storage::DetectedEncoding encoding = storage::DetectedEncoding::utf8;
    std::optional<storage::DetectedEncoding> forcedEncoding;
    double encodingConfidence = 1.0;
    std::optional<storage::DetectedEncoding> encodingDamageSuspect;
    // The UTF-8 working copy mapped instead of the file (legacy encodings).
    std::optional<fs::path> workingCopy;
    // A transcoded source started with its byte-order mark.
    bool hadByteOrderMark = false;
    // Source sequences the working copy could not decode; a save warns
    // before it writes their replacement characters.
    uint64_t replacementCount = 0;
    // Length of the file on disk the content corresponds to.
    std::optional<uint64_t> lengthAtLoad;
    // The inode at the document's path when it was loaded.
    std::optional<uint64_t> inodeAtLoad;
    // A transcoded document's source file as its working copy was made from
    // it (the copy a save left stands for the file that save wrote): a save
    // replaces the file only while it is still this one, and a change seen
    // on disk is our own when the file is this one.
    std::optional<storage::FileIdentity> identityAtLoad;

    // The file is read as it is (no working copy is needed).
    bool isUTF8() const {
        return encoding == storage::DetectedEncoding::utf8 ||
               encoding == storage::DetectedEncoding::utf8WithBOM;
    }
};

// The size of a file by stat of its path; absent when stat fails.
std::optional<uint64_t> fileSizeAtPath(const fs::path& url);

class DocumentStorage {
public:
    explicit DocumentStorage(LargeFileOpenMode openMode);
    ~DocumentStorage();
    DocumentStorage(const DocumentStorage&) = delete;
    DocumentStorage& operator=(const DocumentStorage&) = delete;

    // ---- The loaded file ----
    // Takes `mapping` as the text: new original and append buffers and a new
    // piece table over them. The line index is given next (useLineIndex).
    void load(std::shared_ptr<storage::MMapWrapper> mapping,
              std::optional<storage::DetectedEncoding> bufferEncoding);
    const storage::MMapWrapper& mapping() const { return *mapping_; }
    const storage::OriginalBuffer& buffer() const { return *buffer_; }
    const std::shared_ptr<storage::PieceTable>& pieceTable() const { return pieceTable_; }
    const std::shared_ptr<storage::InMemoryLineIndex>& lineIndex() const { return lineIndex_; }
    void useLineIndex(std::shared_ptr<storage::InMemoryLineIndex> index);
    // A new line index over the window the open mode loads of the current
    // piece table (its build is not started).
    std::shared_ptr<storage::InMemoryLineIndex> makeLineIndex() const;
    storage::UndoStore& undoStore() const { return *undoStore_; }
    DocumentSource& source() { return source_; }
    const DocumentSource& source() const { return source_; }

    // The open mode: a slice's window and a tail's last bytes move with
    // what the document loads.
    const LargeFileOpenMode& openMode() const { return openMode_; }
    void setOpenMode(LargeFileOpenMode mode) { openMode_ = mode; }
    bool isTail() const { return openMode_.kind == LargeFileOpenMode::Kind::tail; }
    bool isSlice() const { return openMode_.kind == LargeFileOpenMode::Kind::windowedSlice; }

    // ---- Reading ----
    storage::DocumentSnapshot snapshot() const;
    // The byte that ends a line (a CR file's CR, else LF).
    uint8_t terminatorByte() const;
    // The part of the document the line index covers (whole-document offsets).
    storage::ByteRange loadedRange() const;

    // ---- Changes ----
    // Raised by every local change of content or loaded range (edits,
    // reloads, window growth); background results compare it.
    uint64_t localEditGeneration() const { return localEditGeneration_; }
    void noteLocalChange() { ++localEditGeneration_; }

    // Idle compaction of the piece list: started once the document can
    // change, told of every change, stopped at teardown.
    using TableProvider = std::function<std::shared_ptr<storage::PieceTable>()>;
    void startCompaction(TableProvider table);
    void stopCompaction();
    const storage::CompactionScheduler* compaction() const { return compaction_.get(); }
    void rearmCompaction() const;

    // Where a tail of `lastBytes` starts: the first line start after
    // length − lastBytes within 8 MiB, else exactly there.
    static uint64_t tailStart(const storage::PieceTable& pieceTable,
                              const storage::OriginalBuffer& buffer, uint64_t lastBytes);

private:
    std::shared_ptr<storage::MMapWrapper> mapping_;
    std::shared_ptr<storage::OriginalBuffer> buffer_;
    std::shared_ptr<storage::PieceTable> pieceTable_;
    std::shared_ptr<storage::InMemoryLineIndex> lineIndex_;
    const std::unique_ptr<storage::UndoStore> undoStore_;
    std::shared_ptr<storage::CompactionScheduler> compaction_;
    LargeFileOpenMode openMode_;
    DocumentSource source_;
    uint64_t localEditGeneration_ = 0;
};

}  // namespace tavrin::document
