#include "persistence/SaveCoordinator.h"

#include "persistence/DurableFile.h"
#include "platform/Log.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "storage/ScratchDirectory.h"

namespace tavrin::persistence::SaveCoordinator {

namespace {

using Completion = std::function<void(SaveResult)>;

void runPass(const std::shared_ptr<SaveableDocument>& document, Completion completion);

// The inode and modification time the file must still have.
ExternalChangeBaseline baselineOf(SaveableDocument& document) {
    const SaveState& state = document.saveState;
    if (state.writtenIdentity) return ExternalChangeBaseline::of(*state.writtenIdentity);
    if (auto source = document.transcodedSource())
        return ExternalChangeBaseline::of(source->identityAtLoad);
    return document.mappingBaseline();
}

// True when nothing is at the path any more (deleted, or moved away by another
// program). A failed look-up for any other reason counts as present.
bool fileIsGone(const fs::path& path) {
    std::error_code error;
    return fs::status(path, error).type() == fs::file_type::not_found;
}

void removePendingPatchJournal(SaveState& state) {
    if (!state.patch.pendingJournal) return;
    removeFileAndSyncParent(*state.patch.pendingJournal);
    state.patch.pendingJournal.reset();
}

// After bytes reached the file: rebuild the document from it, move the save
// point and drop the recovery journal.
void settleAfterWrite(SaveableDocument& document,
                      const std::optional<storage::FileIdentity>& identityAfter,
                      const std::optional<fs::path>& nextWorkingCopy) {
    SaveState& state = document.saveState;
    state.writtenIdentity = identityAfter;
    bool reloaded = false;
    if (!document.isTornDown()) {
        reloaded = document.reloadFromDisk(true, nextWorkingCopy);
        if (!reloaded && !document.isTornDown())
            reloaded = document.reloadFromDisk(false, nextWorkingCopy);
    }
    if (reloaded) {
        state.writtenIdentity.reset();
    } else if (nextWorkingCopy) {
        storage::ScratchDirectory::removeItem(*nextWorkingCopy);
    }
    state.patch.wroteToDisk = false;
    state.patch.identityAfterWrite.reset();
    document.undoStore().markSavePoint();
    if (auto journal = document.recoveryJournalURL()) removeFileAndSyncParent(*journal);
}

// A pass ended with an outcome: run another when a Save arrived meanwhile and
// edits remain unsaved, else close the bracket and answer.
void finishPass(const std::shared_ptr<SaveableDocument>& document, SaveOutcome outcome,
                Completion completion) {
    SaveState& state = document->saveState;
    bool again = state.coalescedSaveRequested;
    state.coalescedSaveRequested = false;
    if (again && !document->undoStore().isAtSavePoint()) {
        runPass(document, std::move(completion));
        return;
    }
    document->endSave();
    completion(std::move(outcome));
}

void fail(const std::shared_ptr<SaveableDocument>& document, SaveError error,
          const Completion& completion) {
    document->endSave();
    completion(std::unexpected(std::move(error)));
}

void rewriteFinished(const std::shared_ptr<SaveableDocument>& document, InPlaceRejection rejection,
                     std::expected<AtomicRewrite::Result, SaveError> result,
                     Completion completion) {
    SaveState& state = document->saveState;
    if (!result) {
        auto kind = result.error().kind;
        // The file is someone else's now: a rollback to our pre-images would
        // overwrite it.
        if (kind == SaveError::Kind::externallyModified || kind == SaveError::Kind::liveFileGrew)
            removePendingPatchJournal(state);
        fail(document, result.error(), completion);
        return;
    }
    removePendingPatchJournal(state);
    settleAfterWrite(*document, result->identityAfter, result->nextWorkingCopy);
    finishPass(
        document,
        SaveOutcome::wrote(SaveStrategy::atomicRewrite, result->bytesWritten, std::move(rejection)),
        std::move(completion));
}

// The whole document as a rewrite of `target` writes it: in the document's
// encoding, with the byte-order mark exactly when its file has one.
AtomicRewrite::Request rewriteRequest(SaveableDocument& document, const fs::path& target) {
    AtomicRewrite::Request request;
    request.target = target;
    request.snapshot = document.snapshot();
    request.bufferEncoding = document.bufferEncoding();
    if (auto transcoded = document.transcodedSource()) {
        request.transcodedFrom = transcoded->encoding;
        request.byteOrderMark = transcoded->byteOrderMark;
        request.workingCopyReplacementCount = transcoded->replacementCount;
        request.allowReplacementCharacters = document.saveState.allowReplacementCharacters;
        if (document.adoptsNextWorkingCopy()) {
            if (auto scratch = storage::ScratchDirectory::url())
                request.nextWorkingCopyFolder = *scratch;
        }
    } else {
        // The mapping's text starts after the mark when the file has one.
        request.byteOrderMark = document.contentStart() > 0;
    }
    return request;
}

void runPass(const std::shared_ptr<SaveableDocument>& document, Completion completion) {
    SaveState& state = document->saveState;
    const auto transcoded = document->transcodedSource();
    InPlaceRejection rejection = InPlaceRejection::make(InPlaceRejection::Kind::transcodedDocument);
    const storage::UndoStore& undo = document->undoStore();
    // The patch writes the edits made since the save; after an undo past the
    // save point, or with the history dropped, there is no such list.
    const bool savePointReachable =
        !undo.savePointInvalidated &&
        static_cast<int64_t>(undo.undoStack.size()) >= undo.savePointDepth;
    if (!transcoded && !savePointReachable) {
        rejection = InPlaceRejection::make(InPlaceRejection::Kind::savePointUnreachable);
    } else if (!transcoded) {
        InPlacePatch::Request request;
        request.target = document->url();
        request.edits =
            InPlacePatch::unsavedPatchEdits(document->undoStore().entriesSinceSavePoint());
        request.contentStart = document->contentStart();
        request.baseline = baselineOf(*document);
        auto patched = InPlacePatch::patch(request, state.patch);
        if (patched) {
            settleAfterWrite(*document, state.patch.identityAfterWrite, std::nullopt);
            finishPass(document, SaveOutcome::wrote(SaveStrategy::inPlacePatch, *patched),
                       std::move(completion));
            return;
        }
        rejection = patched.error();
        // Bytes that reached the file moved its modification time: that is
        // the file later checks compare against.
        if (state.patch.wroteToDisk && state.patch.identityAfterWrite)
            state.writtenIdentity = state.patch.identityAfterWrite;
    }
    platform::log(rejectionLogLine(rejection));

    AtomicRewrite::Request request = rewriteRequest(*document, document->url());
    if (!document->isExternalOverwriteAuthorized()) request.checkAgainst = baselineOf(*document);
    request.tailMode = document->isTailMode();

    platform::globalQueue().async([document, request = std::move(request),
                                   rejection = std::move(rejection),
                                   completion = std::move(completion)]() mutable {
        auto result = AtomicRewrite::rewrite(request);
        platform::mainLoop().post([document, rejection = std::move(rejection),
                                   result = std::move(result),
                                   completion = std::move(completion)]() mutable {
            rewriteFinished(document, std::move(rejection), std::move(result),
                            std::move(completion));
        });
    });
}

}  // namespace

std::string rejectionLogLine(const InPlaceRejection& rejection) {
    return "[Tavrin] in-place patch rejected: " + rejection.description() +
           "; falling back to atomic rewrite";
}

void save(const std::shared_ptr<SaveableDocument>& document,
          std::function<void(SaveResult)> completion) {
    if (document->isReadOnly()) {
        completion(std::unexpected(SaveError::make(SaveError::Kind::readOnly)));
        return;
    }
    if (document->isSaveInProgress()) {
        document->saveState.coalescedSaveRequested = true;
        completion(SaveOutcome::coalesced());
        return;
    }
    // An unedited document whose file has gone is written again: Save is how
    // the user puts it back at its path.
    if (document->undoStore().isAtSavePoint() && !fileIsGone(document->url())) {
        completion(SaveOutcome::noChanges());
        return;
    }
    document->beginSave();
    runPass(document, std::move(completion));
}

void saveAs(const std::shared_ptr<SaveableDocument>& document, const fs::path& destination,
            std::function<void(SaveAsResult)> completion) {
    if (document->isSaveInProgress()) {
        completion(std::unexpected(SaveError::make(SaveError::Kind::saveInProgress)));
        return;
    }
    document->beginSave();
    AtomicRewrite::Request request = rewriteRequest(*document, destination);
    // The document's own file is not touched: what stands at the destination
    // is replaced whatever it is, and the bytes a working copy could not
    // decode go to the new file as replacement characters.
    request.allowReplacementCharacters = true;
    platform::globalQueue().async([document, destination, request = std::move(request),
                                   completion = std::move(completion)]() mutable {
        auto result = AtomicRewrite::rewrite(request);
        platform::mainLoop().post([document, destination, result = std::move(result),
                                   completion = std::move(completion)]() mutable {
            if (!result) {
                document->endSave();
                completion(std::unexpected(result.error()));
                return;
            }
            if (document->isTornDown()) {
                // Nobody reads the document any more: the file is written,
                // and that is all.
                if (result->nextWorkingCopy)
                    storage::ScratchDirectory::removeItem(*result->nextWorkingCopy);
            } else {
                // A patch journal left by a failed patch belongs to the
                // previous file: it stays on disk for the launch rollback.
                document->saveState.patch.pendingJournal.reset();
                document->adoptSavedAsFile(destination);
                settleAfterWrite(*document, result->identityAfter, result->nextWorkingCopy);
            }
            document->endSave();
            completion(result->bytesWritten);
        });
    });
}

}  // namespace tavrin::persistence::SaveCoordinator
