#pragma once
// Connects an open TavrinDocument to the save road and to the replay of
// recovered edits. A transcoded document's saves check that its source file
// is still the one the document holds (the one it loaded or last wrote)
// before they replace it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "persistence/AutoSaveRecovery.h"
#include "persistence/SaveCoordinator.h"

namespace tavrin::document {

namespace fs = std::filesystem;
class TavrinDocument;

class DocumentSaving final : public persistence::SaveableDocument,
                             public persistence::AutoSaveRecovery::ReplayTarget {
public:
    // `workingCopyReplacementCount`: source sequences the working copy could
    // not decode (from the transcoder's report when the copy was made).
    explicit DocumentSaving(std::shared_ptr<TavrinDocument> document,
                            uint64_t workingCopyReplacementCount = 0);

    const std::shared_ptr<TavrinDocument>& document() const { return document_; }

    // The user chose to save a document whose edits its encoding cannot
    // represent as UTF-8: the next save writes UTF-8.
    void targetUTF8();

    // SaveableDocument
    bool isReadOnly() const override;
    bool isSaveInProgress() const override;
    void beginSave() override;
    void endSave() override;
    storage::UndoStore& undoStore() override;
    storage::PieceTableSnapshot snapshot() const override;
    fs::path url() const override;
    storage::DetectedEncoding bufferEncoding() const override;
    uint64_t contentStart() const override;
    std::optional<persistence::TranscodedSource> transcodedSource() const override;
    persistence::ExternalChangeBaseline mappingBaseline() const override;
    bool isExternalOverwriteAuthorized() override;
    bool isTailMode() const override;
    bool isTornDown() const override;
    bool reloadFromDisk(bool afterSave, const std::optional<fs::path>& nextWorkingCopy) override;
    bool adoptsNextWorkingCopy() const override;
    std::optional<fs::path> recoveryJournalURL() const override;
    void adoptSavedAsFile(const fs::path& destination) override;

    // ReplayTarget
    persistence::AutoSaveRecovery::ReplayCounts replayRecoveredEdits(
        const std::vector<storage::UndoEntry>& edits) override;
    std::optional<fs::path> journalNow() override;

    // The user throws the unsaved edits away (quitting without saving): the
    // recovery journal goes, also the one a write still in flight would put
    // back.
    void discardRecoveryJournal();
    // Writes pending bookmarks and unsaved markers to their sidecars now
    // (the session is about to be written).
    void persistSidecarsNow();

private:
    std::shared_ptr<TavrinDocument> document_;
    uint64_t workingCopyReplacementCount_ = 0;
};

}  // namespace tavrin::document
