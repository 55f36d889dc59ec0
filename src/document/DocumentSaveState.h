#pragma once
// A document's side of saving: the save bracket (edits are refused between
// its begin and end; who waits for its end; which documents are saving
// now), the working copy a save leaves for the reload after it and what
// that reload kept, the crash-recovery journal that auto-save writes, and
// what the save road (DocumentSaving) reads and marks of the storage. The
// document owns it (doc.saveState()); the document's beginSave, endSave and
// isSaveInProgress are its bracket.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "persistence/SaveCoordinator.h"
#include "storage/EncodingDetector.h"
#include "storage/FileIdentity.h"
#include "storage/PieceTable.h"
#include "storage/UndoStore.h"

namespace tavrin::persistence {
class AutoSaveCoordinator;
class AutoSaveSource;
}  // namespace tavrin::persistence

namespace tavrin::document {

namespace fs = std::filesystem;
class DocumentStorage;
class TavrinDocument;

class DocumentSaveState {
public:
    // Auto-save writes the recovery journal this often (seconds).
    static constexpr double kAutoSaveInterval = 30.0;

    explicit DocumentSaveState(DocumentStorage& storage) : storage_(storage) {}
    ~DocumentSaveState();
    DocumentSaveState(const DocumentSaveState&) = delete;
    DocumentSaveState& operator=(const DocumentSaveState&) = delete;

    // ---- The bracket ----
    bool isInProgress() const;
    // Documents between beginSave() and endSave(); quitting waits until it
    // is empty.
    static std::vector<std::shared_ptr<TavrinDocument>>& documentsSaving();

    // ---- The reload after a save ----
    // The last reload after a save kept the finished line index (no new
    // build is needed) / mapped the working copy the save left.
    bool lastSwapAdoptedIndex() const;
    bool lastSwapReusedWorkingCopy() const;

    // ---- What the save road reads and marks ----
    // The store whose save points a save marks and whose edits it patches in.
    storage::UndoStore& undoStore();
    storage::PieceTableSnapshot pieces() const;
    // The encoding of the mapped bytes and where their text starts (after a
    // byte-order mark).
    storage::DetectedEncoding bufferEncoding() const;
    uint64_t contentStart() const;
    // The mapped file as it was when mapped.
    persistence::ExternalChangeBaseline mappingBaseline() const;
    // A transcoded document's source file as it was loaded or last written.
    const std::optional<storage::FileIdentity>& sourceIdentity() const;
    // The user chose to save a document whose edits its encoding cannot
    // represent: the document is UTF-8 from now on.
    void targetUTF8();

    // ---- The recovery journal ----
    bool isAutoSaving() const;
    std::optional<fs::path> recoveryJournalURL() const;
    // Writes the journal now; its file, when there is one.
    std::optional<fs::path> journalNow();
    // The user throws the unsaved edits away: the journal goes.
    void discardRecoveryJournal();

    // ---- For the document ----
    // Opens the bracket for `document` (kept in documentsSaving()).
    void begin(std::shared_ptr<TavrinDocument> document);
    // Closes it: the document leaves documentsSaving() and those waiting
    // for the end are resumed.
    void end(const TavrinDocument& document);
    // Calls `resume` at once when no save runs, else when the bracket ends.
    void waitForCompletion(std::function<void()> resume);
    // The working copy a save left for the reload after it, with the
    // identity of the file it stands for.
    void offerWorkingCopy(fs::path copy, std::optional<storage::FileIdentity> writtenIdentity);
    // The offered copy for the reload, when there is one (taken).
    std::optional<fs::path> takeWorkingCopy();
    const std::optional<storage::FileIdentity>& offeredIdentity() const { return offeredIdentity_; }
    // The reload is over: a copy it did not take is dropped (not removed).
    void reloadEnded(bool reloaded);
    // Removes the offered copy's file.
    void discardOfferedWorkingCopy();
    void noteSwap(bool adoptedIndex) { lastSwapAdoptedIndex_ = adoptedIndex; }
    void noteWorkingCopy(bool reused) { lastSwapReusedWorkingCopy_ = reused; }
    // Auto-save for `source` (once).
    void startAutoSave(std::weak_ptr<persistence::AutoSaveSource> source);
    void stopAutoSave();
    // Auto-save goes; with `discardJournal` its journal too.
    void endAutoSave(bool discardJournal);

private:
    DocumentStorage& storage_;
    bool inProgress_ = false;
    std::vector<std::function<void()>> completionWaiters_;
    std::optional<fs::path> offeredWorkingCopy_;
    std::optional<storage::FileIdentity> offeredIdentity_;
    bool lastSwapReusedWorkingCopy_ = false;
    bool lastSwapAdoptedIndex_ = false;
    std::shared_ptr<persistence::AutoSaveCoordinator> autoSave_;
};

}  // namespace tavrin::document
