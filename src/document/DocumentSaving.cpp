#include "document/DocumentSaving.h"

#include "document/TavrinDocument.h"
#include "lognav/MarkerStore.h"
#include "persistence/AutoSaveCoordinator.h"
#include "storage/MMapWrapper.h"

namespace tavrin::document {

namespace AutoSaveRecovery = persistence::AutoSaveRecovery;
using persistence::ExternalChangeBaseline;
using persistence::TranscodedSource;

DocumentSaving::DocumentSaving(std::shared_ptr<TavrinDocument> document,
                               uint64_t workingCopyReplacementCount)
    : document_(std::move(document)), workingCopyReplacementCount_(workingCopyReplacementCount) {}

bool DocumentSaving::isReadOnly() const {
    return document_->modeIsReadOnly;
}
bool DocumentSaving::isSaveInProgress() const {
    return document_->isSaveInProgress_;
}
void DocumentSaving::beginSave() {
    document_->beginSave();
}
void DocumentSaving::endSave() {
    document_->endSave();
}
storage::UndoStore& DocumentSaving::undoStore() {
    return *document_->undoStore_;
}
storage::PieceTableSnapshot DocumentSaving::snapshot() const {
    return document_->pieceTable->snapshot();
}
fs::path DocumentSaving::url() const {
    return document_->url_;
}
storage::DetectedEncoding DocumentSaving::bufferEncoding() const {
    return document_->buffer->encoding;
}
uint64_t DocumentSaving::contentStart() const {
    return document_->buffer->contentStart;
}

void DocumentSaving::targetUTF8() {
    document_->sourceEncoding_ = storage::DetectedEncoding::utf8;
    document_->encodingConfidence_ = 1.0;
    document_->encodingDamageSuspect_.reset();
}

std::optional<TranscodedSource> DocumentSaving::transcodedSource() const {
    if (!document_->transcodeScratchURL_) return std::nullopt;
    // The file the current working copy stands for (no file has inode 0).
    return TranscodedSource{document_->sourceEncoding_, workingCopyReplacementCount_,
                            document_->sourceHasByteOrderMark(),
                            document_->sourceIdentityAtLoad_.value_or(storage::FileIdentity{})};
}

ExternalChangeBaseline DocumentSaving::mappingBaseline() const {
    const auto& mmap = *document_->mmap;
    return {mmap.inode, static_cast<int64_t>(mmap.mtime.tv_sec),
            static_cast<int64_t>(mmap.mtime.tv_nsec)};
}

// "Keep Mine" lets a save replace the file only while the file is still the
// one the user decided about; a later change withdraws it.
bool DocumentSaving::isExternalOverwriteAuthorized() {
    return document_->authorizeExternalOverwrite();
}

bool DocumentSaving::isTailMode() const {
    return document_->openMode_.kind == LargeFileOpenMode::Kind::tail;
}

bool DocumentSaving::isTornDown() const {
    return document_->isTornDown_;
}

// Rebuilds the document from the file the save wrote. After a save the
// undo history stays; a transcoded document maps the UTF-8 copy the rewrite
// kept instead of converting the file again, and takes the identity of the
// file the save wrote as its source's.
bool DocumentSaving::reloadFromDisk(bool afterSave,
                                    const std::optional<fs::path>& nextWorkingCopy) {
    return document_->reloadFromDisk(afterSave, nextWorkingCopy, saveState.writtenIdentity);
}
bool DocumentSaving::adoptsNextWorkingCopy() const {
    return true;
}

std::optional<fs::path> DocumentSaving::recoveryJournalURL() const {
    return document_->recoveryJournalURL();
}

// The replacement characters of the working copy are the new file's own
// text once Save As wrote them: later saves have nothing more to lose.
void DocumentSaving::adoptSavedAsFile(const fs::path& destination) {
    document_->adoptSavedAsFile(destination);
    workingCopyReplacementCount_ = 0;
}

AutoSaveRecovery::ReplayCounts DocumentSaving::replayRecoveredEdits(
    const std::vector<storage::UndoEntry>& edits) {
    auto result = document_->history().replayRecoveredEdits(edits);
    return {result.applied, result.skipped, result.wasRefused()};
}

std::optional<fs::path> DocumentSaving::journalNow() {
    auto& coordinator = document_->autoSaveCoordinator;
    if (!coordinator) return std::nullopt;
    coordinator->tick(true);
    if (!coordinator->journalURL) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(*coordinator->journalURL, ec)) return std::nullopt;
    return coordinator->journalURL;
}

void DocumentSaving::discardRecoveryJournal() {
    if (auto& coordinator = document_->autoSaveCoordinator) coordinator->discardJournal();
}

void DocumentSaving::persistSidecarsNow() {
    document_->bookmarks().persistNow();
    auto& markers = document_->markerStore();
    if (!markers.isDirty()) return;
    lognav::MarkerPersistence::save(markers.markers(), document_->url().string());
    markers.setDirty(false);
    document_->bookmarks_.carryMarkerSidecarsAcrossMoves();
}

}  // namespace tavrin::document
