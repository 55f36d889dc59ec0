#include "document/DocumentSaving.h"

#include "document/TavrinDocument.h"

namespace tavrin::document {

namespace AutoSaveRecovery = persistence::AutoSaveRecovery;
using persistence::ExternalChangeBaseline;
using persistence::TranscodedSource;

DocumentSaving::DocumentSaving(std::shared_ptr<TavrinDocument> document,
                               uint64_t workingCopyReplacementCount)
    : document_(std::move(document)), workingCopyReplacementCount_(workingCopyReplacementCount) {}

bool DocumentSaving::isReadOnly() const {
    return document_->isReadOnly();
}
bool DocumentSaving::isSaveInProgress() const {
    return document_->isSaveInProgress();
}
void DocumentSaving::beginSave() {
    document_->beginSave();
}
void DocumentSaving::endSave() {
    document_->endSave();
}
storage::UndoStore& DocumentSaving::undoStore() {
    return document_->saveState().undoStore();
}
storage::PieceTableSnapshot DocumentSaving::snapshot() const {
    return document_->saveState().pieces();
}
fs::path DocumentSaving::url() const {
    return document_->url();
}
storage::DetectedEncoding DocumentSaving::bufferEncoding() const {
    return document_->saveState().bufferEncoding();
}
uint64_t DocumentSaving::contentStart() const {
    return document_->saveState().contentStart();
}

void DocumentSaving::targetUTF8() {
    document_->saveState().targetUTF8();
}

std::optional<TranscodedSource> DocumentSaving::transcodedSource() const {
    if (!document_->transcodeScratchURL()) return std::nullopt;
    // The file the current working copy stands for (no file has inode 0).
    return TranscodedSource{
        document_->sourceEncoding(), workingCopyReplacementCount_,
        document_->sourceHasByteOrderMark(),
        document_->saveState().sourceIdentity().value_or(storage::FileIdentity{})};
}

ExternalChangeBaseline DocumentSaving::mappingBaseline() const {
    return document_->saveState().mappingBaseline();
}

// "Keep Mine" lets a save replace the file only while the file is still the
// one the user decided about; a later change withdraws it.
bool DocumentSaving::isExternalOverwriteAuthorized() {
    return document_->externalChanges().authorizeExternalOverwrite();
}

bool DocumentSaving::isTailMode() const {
    return document_->openMode().kind == LargeFileOpenMode::Kind::tail;
}

bool DocumentSaving::isTornDown() const {
    return document_->isTornDown();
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
    return document_->saveState().journalNow();
}

void DocumentSaving::discardRecoveryJournal() {
    document_->saveState().discardRecoveryJournal();
}

void DocumentSaving::persistSidecarsNow() {
    document_->bookmarks().persistSidecarsNow();
}

}  // namespace tavrin::document
