#pragma once
// The single road by which a document's edits reach its file. Save tries the
// in-place patch first and, when it is refused for any reason, logs why and
// falls back to the atomic rewrite; Save As always writes the whole document
// to the new place by the atomic rewrite, and the document then takes that
// file as its own, keeping its history.
//
// Both entries run on the main thread. The whole-document writes run on the
// global queue and finish on the main loop; a Save that arrives meanwhile is
// coalesced into the running one, a Save As is refused.
//
// The coordinator keeps no state of its own: what a save carries from one
// step to the next lives in the document's SaveState.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "persistence/AtomicRewrite.h"
#include "persistence/InPlacePatch.h"
#include "persistence/SaveOutcome.h"
#include "storage/DetectedEncoding.h"
#include "storage/FileIdentity.h"
#include "storage/PieceTableSnapshot.h"
#include "storage/UndoStore.h"

namespace tavrin::persistence {

namespace fs = std::filesystem;

// What the save road keeps with a document between its steps and saves.
struct SaveState {
    // A Save arrived while a save ran.
    bool coalescedSaveRequested = false;
    // The pending patch journal and what the last patch wrote.
    InPlacePatch::State patch;
    // The identity the file had right after this process last wrote it,
    // while the document has not remapped it: later external-change checks
    // compare against it instead of the mapping's.
    std::optional<storage::FileIdentity> writtenIdentity;
    // The user accepted replacement characters in a re-encoded save.
    bool allowReplacementCharacters = false;
};

// A document made from a file in another encoding, edited as a UTF-8 copy.
struct TranscodedSource {
    storage::DetectedEncoding encoding = storage::DetectedEncoding::utf8;
    // Source sequences the working copy could not decode.
    uint64_t replacementCount = 0;
    // The source started with its encoding's byte-order mark: saves write
    // one exactly then.
    bool byteOrderMark = false;
    // The source file's identity when the document loaded it.
    storage::FileIdentity identityAtLoad;
};

// What the save road needs of a document.
class SaveableDocument {
public:
    virtual ~SaveableDocument() = default;
    virtual bool isReadOnly() const = 0;
    virtual bool isSaveInProgress() const = 0;
    // Opens and closes the save bracket; edits are refused inside it.
    virtual void beginSave() = 0;
    virtual void endSave() = 0;
    virtual storage::UndoStore& undoStore() = 0;
    virtual storage::PieceTableSnapshot snapshot() const = 0;
    virtual fs::path url() const = 0;
    virtual storage::DetectedEncoding bufferEncoding() const = 0;
    virtual uint64_t contentStart() const = 0;
    virtual std::optional<TranscodedSource> transcodedSource() const = 0;
    // Inode and modification time of the file as the document mapped it.
    virtual ExternalChangeBaseline mappingBaseline() const = 0;
    // The user chose to keep the in-memory version over an external change
    // (and the file did not change again since).
    virtual bool isExternalOverwriteAuthorized() = 0;
    virtual bool isTailMode() const = 0;
    virtual bool isTornDown() const = 0;
    // Rebuilds the document from its file after a save; with afterSave the
    // undo history is kept. A transcoded document adopts the given working
    // copy. False when the document was not rebuilt.
    virtual bool reloadFromDisk(bool afterSave, const std::optional<fs::path>& nextWorkingCopy) = 0;
    // Whether reloadFromDisk can adopt a next working copy.
    virtual bool adoptsNextWorkingCopy() const = 0;
    // The document's recovery journal, when it has one.
    virtual std::optional<fs::path> recoveryJournalURL() const = 0;
    // Save As wrote the document to `destination`: from now on that is the
    // document's file (reloadFromDisk then maps it). The document keeps
    // everything else.
    virtual void adoptSavedAsFile(const fs::path& destination) = 0;

    SaveState saveState;
};

namespace SaveCoordinator {

using SaveResult = std::expected<SaveOutcome, SaveError>;
using SaveAsResult = std::expected<uint64_t, SaveError>;

// Saves the document; the completion runs once on the main thread (at once
// for an answer that needs no writing).
void save(const std::shared_ptr<SaveableDocument>& document,
          std::function<void(SaveResult)> completion);

// Writes the document to `destination` in its encoding (with a byte-order
// mark exactly when its file has one), then makes `destination` the
// document's file: the document maps it as after a save, its history stays
// and the save point moves there. A failure leaves the document as it was.
// The result is the number of bytes written.
void saveAs(const std::shared_ptr<SaveableDocument>& document, const fs::path& destination,
            std::function<void(SaveAsResult)> completion);

// The line logged when the in-place patch gives way.
std::string rejectionLogLine(const InPlaceRejection& rejection);

}  // namespace SaveCoordinator
}  // namespace tavrin::persistence
