// Saving, reverting, closing and the session record of the editor window.

#include <sys/stat.h>

#include <QRegularExpression>

#include <algorithm>
#include <cctype>
#include <limits>

#include "document/DocumentSaving.h"
#include "lognav/BookmarkSidecar.h"
#include "lognav/MarkerStore.h"
#include "platform/ByteCountFormatter.h"
#include "platform/Paths.h"
#include "storage/FileOpen.h"
#include "window/EditorWindowController.h"
#include "window/JobRunner.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/WindowFind.h"
#include "window/WindowLiveFiles.h"
#include "window/WindowLogNav.h"
#include "window/WindowPane.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

namespace {

std::string quoted(const std::string& name) {
    return "\u201c" + name + "\u201d";
}

// Changes the first byte only and returns empty text as it is. The cast is needed because toupper
// is undefined for negative char values.
std::string capitalised(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

// Whether `path` lies inside `folder`, compared by path components.
bool isInside(const fs::path& path, const fs::path& folder) {
    // The comparison is purely textual: "." and ".." are folded away, but symbolic links are not
    // followed.
    const fs::path a = path.lexically_normal();
    const fs::path b = folder.lexically_normal();
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing separator
        // Comparing whole components keeps /tmp/application from counting as inside /tmp/app,
        // which a plain prefix test would accept.
        if (ai == a.end() || *ai != *bi) return false;
    }
    // Something must remain after the folder's own components, so the folder itself is not inside
    // itself.
    return ai != a.end();
}

}  // namespace

std::string EditorWindowController::fileName() const {
    return document_->url().filename().string();
}

// Settles a pending quit review at most once; without one it does nothing, so the paths that end a
// close can call it freely. The completion is taken out of the member before it runs, so a call
// that comes back here finds nothing left to answer.
void EditorWindowController::answerQuitReview(bool answer) {
    if (!quitReviewCompletion) return;
    auto completion = std::move(quitReviewCompletion);
    // A moved-from std::function has no specified state, so it is emptied explicitly.
    quitReviewCompletion = nullptr;
    completion(answer);
}

// ---- Save ----

void EditorWindowController::saveDocument() {
    // An untitled or read-only document has no file to save over, so the user picks a destination
    // instead.
    if (document_->isUntitled() || document_->isReadOnly()) {
        presentSavePanel();
        return;
    }
    showMessage("Saving\u2026", true);
    // Set before the save starts and cleared by handleSaveResult on both its success and failure
    // paths. A new early return there must clear it too.
    isRefreshingAfterSave = true;
    QPointer<EditorWindowController> weakSelf = this;
    persistence::SaveCoordinator::save(saving_,
                                       [weakSelf](persistence::SaveCoordinator::SaveResult result) {
                                           if (weakSelf) weakSelf->handleSaveResult(result);
                                       });
}

// Reports the outcome of a plain save. A failure drops the "Saving…" message and the flag before
// its alert opens; a success refreshes the status while the flag is still set and clears it
// afterwards.
void EditorWindowController::handleSaveResult(
    const persistence::SaveCoordinator::SaveResult& result) {
    if (!result) {
        if (statusBar_) statusBar_->clearMessage();
        isRefreshingAfterSave = false;
        presentSaveError(result.error());
        return;
    }
    using Kind = persistence::SaveOutcome::Kind;
    switch (result->kind) {
        case Kind::wrote: {
            // Clamped to the largest signed 64-bit value, so the size cannot turn negative if it
            // is converted to a signed count.
            const uint64_t size = std::min<uint64_t>(
                result->bytesWritten, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
            const char* kind = result->strategy == persistence::SaveStrategy::inPlacePatch
                                   ? "in-place patch"
                                   : "atomic rewrite";
            showMessage("Saved " + platform::formatByteCount(size) + " (" + kind + ")");
            break;
        }
        case Kind::noChanges:
            showMessage("No changes to save");
            break;
        // The request joined a save already under way, so it has no written size of its own to
        // report.
        case Kind::coalescedIntoInFlightSave:
            break;
    }
    refreshStatus();
    isRefreshingAfterSave = false;
}

// Chooses an alert by the kind of error. The first two kinds can resume the save, so they leave a
// quit review pending until the user has chosen; the remaining kinds answer it with no at once.
// The closing argument decides whether a retry goes through saveAndClose or saveDocument.
void EditorWindowController::presentSaveError(const persistence::SaveError& error, bool closing) {
    using Kind = persistence::SaveError::Kind;
    QPointer<EditorWindowController> weakSelf = this;
    if (error.kind == Kind::replacementCharacters) {
        // Neither a plain failure nor a silent save: the user decides, and
        // a pending quit review is answered only by what follows.
        AlertRequest alert{"Save " + quoted(fileName()) + " with replacement characters?",
                           capitalised(error.description()) + ".",
                           {"Save Anyway", "Save As\u2026", "Cancel"},
                           {},
                           false};
        dialogs_->runAlert(window_, alert, [weakSelf, closing](int response) {
            if (!weakSelf) return;
            if (response == 0) {
                // Must be set before the retry, since the save has just been refused for want of
                // this permission.
                weakSelf->saving_->saveState.allowReplacementCharacters = true;
                if (closing) {
                    weakSelf->saveAndClose();
                } else {
                    weakSelf->saveDocument();
                }
            } else if (response == 1) {
                // The review stays pending here. Dismissing the panel or a failed Save As answers
                // no, while a successful one closes the window and so answers yes.
                weakSelf->presentSavePanel();
            } else {
                weakSelf->answerQuitReview(false);
            }
        });
        return;
    }

    if (error.kind == Kind::externallyModified) {
        // The error names Reload and Keep Mine: the alert offers both. Keep
        // Mine goes on with the save (and the close it was for); Reload
        // drops the edits for the file on disk.
        AlertRequest alert{"Couldn't save " + quoted(fileName()),
                           error.description(),
                           {"Keep Mine", "Reload", "Cancel"},
                           {},
                           false};
        dialogs_->runAlert(window_, alert, [weakSelf, closing](int response) {
            if (!weakSelf) return;
            if (response == 0) {
                // The external change has to be settled before the retry, because it is what
                // stopped the save.
                weakSelf->liveFiles_->keepMineOverExternalChange();
                if (closing) {
                    weakSelf->saveAndClose();
                } else {
                    weakSelf->saveDocument();
                }
                return;
            }
            // Reload and Cancel both abandon the close, so the quit is refused before the file is
            // read again.
            weakSelf->answerQuitReview(false);
            if (response == 1) weakSelf->liveFiles_->reloadOverExternalChange();
            if (weakSelf) weakSelf->refreshStatus();
        });
        return;
    }

    // None of the alerts below carries on with the close, so the quit is refused now rather than
    // held until the user answers. A Save As chosen from them still closes this window, but no
    // longer answers a review.
    answerQuitReview(false);
    if (error.kind == Kind::liveFileGrew) {
        AlertRequest alert{"This file is being appended to",
                           quoted(fileName()) +
                               " has grown since it was opened in tail mode, so saving over it "
                               "would drop the new lines. Save your edits as a new file instead.",
                           {"Save As\u2026", "Cancel"},
                           {},
                           false};
        dialogs_->runAlert(window_, alert, [weakSelf](int response) {
            if (weakSelf && response == 0) weakSelf->presentSavePanel();
        });
        return;
    }
    if (error.kind == Kind::sourceTruncated) {
        // Nothing can write the document whole any more: the way on is the
        // file as it now is.
        AlertRequest alert{"Couldn't save " + quoted(fileName()),
                           capitalised(error.description()) + ".",
                           {"Reload", "Cancel"},
                           {},
                           false};
        dialogs_->runAlert(window_, alert, [weakSelf](int response) {
            if (!weakSelf || weakSelf->isWindowClosed || response != 0) return;
            auto& document = *weakSelf->document_;
            // Tested when the user answers, not when the alert opens, because another save may
            // have started in between.
            if (document.isSaveInProgress()) return;
            if (document.reloadFromDisk(false)) {
                weakSelf->showMessage("Reloaded the file as it is on disk now");
            } else {
                weakSelf->showMessage(
                    "Reload failed \u2014 the file is no longer at its original path", true);
            }
            weakSelf->refreshStatus();
        });
        return;
    }
    if (error.kind == Kind::encodingIncompatible) {
        // For this kind of error the text field holds the encoding's name, which the alert shows
        // twice.
        const std::string& encoding = error.text;
        AlertRequest alert{"Can't save in " + encoding,
                           "Your edits contain characters that " + encoding +
                               " cannot represent. Save as UTF-8 instead? The file's on-disk "
                               "encoding will change.",
                           {"Save as UTF-8", "Cancel"},
                           {},
                           false};
        dialogs_->runAlert(window_, alert, [weakSelf](int response) {
            if (!weakSelf || response != 0) return;
            // The target changes first, so the retry writes UTF-8. It goes through saveDocument,
            // so the window stays open even when a close began the save.
            weakSelf->saving_->targetUTF8();
            weakSelf->saveDocument();
        });
        return;
    }
    AlertRequest alert{
        "Couldn't save " + quoted(fileName()), error.description(), {"OK"}, {}, false};
    dialogs_->runAlert(window_, alert, [](int) {});
}

void EditorWindowController::presentSavePanel() {
    if (!window_) return;
    SavePanelRequest request;
    if (document_->isUntitled()) {
        std::string extension = document_->url().extension().string();
        // The path's extension comes with its dot, and the name below adds one of its own. ".csv"
        // is cut to "csv" and gives "name.csv"; no extension gives "name.txt".
        if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
        request.suggestedName =
            document_->displayName() + "." + (extension.empty() ? "txt" : extension);
    } else {
        request.suggestedName = fileName();
        request.directory = document_->url().parent_path();
    }
    if (document_->transcodeScratchURL()) {
        request.message = "Saves a UTF-8 copy. The original file is " +
                          std::string(storage::displayName(document_->sourceEncoding())) + ".";
    }
    QPointer<EditorWindowController> weakSelf = this;
    dialogs_->runSavePanel(window_, request, [weakSelf](std::optional<fs::path> chosen) {
        if (!weakSelf) return;
        if (chosen) {
            weakSelf->saveAs(*chosen);
        } else {
            // Dismissing the panel refuses a pending quit. A chosen path leaves the review open
            // for saveAs to settle.
            weakSelf->answerQuitReview(false);
        }
    });
}

void EditorWindowController::saveAs(const fs::path& chosen) {
    // Resolved once at the start, so that the message, the write, the sidecar copies and the
    // reopening all use the same path.
    const fs::path destination = storage::canonicalFileURL(chosen);
    showMessage("Saving to " + destination.filename().string() + "\u2026", true);
    QPointer<EditorWindowController> weakSelf = this;
    auto document = document_;
    persistence::SaveCoordinator::saveAs(
        saving_, destination,
        [weakSelf, document, destination](persistence::SaveCoordinator::SaveAsResult result) {
            if (!weakSelf) return;
            if (!result) {
                // After a failure the window stays open with its document, so a waiting quit is
                // refused.
                weakSelf->showMessage("Save As failed: " + result.error().description());
                weakSelf->answerQuitReview(false);
                return;
            }
            weakSelf->statusBar_->clearMessage();
            document->removeUntitledBackingFile();
            // Bookmarks and changed markers are written out under the old path first. The copies
            // further down take the sidecars from there, so copying earlier would miss the latest
            // changes.
            document->persistBookmarksNow();
            auto& markers = document->markerStore();
            const std::string current = document->url().string();
            if (markers.isDirty()) {
                lognav::MarkerPersistence::save(markers.markers(), current);
                markers.setDirty(false);
            }
            // Both sidecars must be at the destination before openDocument runs, so that they are
            // already in place when the new window opens the file.
            lognav::BookmarkSidecar::copy(current, destination.string());
            lognav::MarkerPersistence::copySidecar(current, destination.string());
            // A quit review waiting on this window learns the answer from
            // the close; the saved file opens afresh in a new window.
            // The host outlives the close, which may end the window.
            const auto host = weakSelf->host_;
            // Closes without asking about unsaved changes, because closeWindow sets forceClose.
            weakSelf->closeWindow();
            host->openDocument(destination);
        });
}

// Refuses untitled documents and saves in flight twice over: here before asking, and for the save
// again once the user has answered, since one can start while the alert is open.
void EditorWindowController::revertToSaved() {
    if (document_->isUntitled() || document_->isSaveInProgress()) return;
    AlertRequest alert{"Revert to the last saved version of " + quoted(fileName()) + "?",
                       "Your unsaved changes will be discarded. This can't be undone.",
                       {"Revert", "Cancel"},
                       {},
                       false};
    QPointer<EditorWindowController> weakSelf = this;
    dialogs_->runAlert(window_, alert, [weakSelf](int response) {
        if (!weakSelf || response != 0) return;
        auto& document = *weakSelf->document_;
        if (document.isSaveInProgress()) {
            // The outcome is made up by hand only to obtain the document's own wording for an edit
            // refused during a save.
            weakSelf->showMessage(document.editUnavailableMessage(
                "Revert", document::EditOutcome{0, 0, true, false,
                                                document::EditStatus::refusedWhileSaving, 0}));
            return;
        }
        if (document.reloadFromDisk(false)) {
            // The old offsets belonged to the discarded text and may lie past the end of the
            // reloaded one, so the cursor goes to the start.
            weakSelf->editorView_->setSelection({0, 0});
            weakSelf->showMessage("Reverted to the saved version");
        } else {
            weakSelf->showMessage("Revert failed \u2014 the file is no longer at its original path",
                                  true);
        }
        weakSelf->refreshStatus();
    });
}

// Undo and redo share one path: refused while saving, then offered to the CSV mode, then applied
// to the active text view.
void EditorWindowController::routeUndoRedo(bool isUndo) {
    if (document_->isSaveInProgress()) {
        showMessage(isUndo ? "Undo is unavailable while saving \u2014 try again in a moment"
                           : "Redo is unavailable while saving \u2014 try again in a moment");
        return;
    }
    // A true answer means the CSV mode has taken the step on itself. Going on would apply a second
    // one.
    if (csvMode_ && csvMode_->routeBackgroundReplay(isUndo)) return;
    // Pairs with undoRedoApplied below: the CSV mode is told before and after the text changes. An
    // early return between the two would leave it with only the first call.
    if (csvMode_) csvMode_->prepareUndoRedo(isUndo);
    if (isUndo) {
        activeEditorView().undo();
    } else {
        activeEditorView().redo();
    }
    if (csvMode_) csvMode_->undoRedoApplied();
    refreshStatus();
}

// ---- Close ----

void EditorWindowController::closeWindow() {
    // Set before close(), so that windowShouldClose lets this close through without asking.
    forceClose = true;
    if (window_) window_->close();
}

// A forced close passes, and so does one with nothing unsaved. Unsaved changes bring up the
// question, and a save in flight refuses this close and arranges another for when it ends.
bool EditorWindowController::windowShouldClose() {
    if (forceClose) return true;
    if (!document_->isSaveInProgress()) {
        if (!hasUnsavedChanges()) return true;
        confirmSaveBeforeClose();
        // A presenter may answer at once: "Don't Save" then asked for a
        // close while this one is under way, which Qt ignores, so this one
        // goes ahead.
        return forceClose;
    }
    // Closing again during the wait must not register a second wait.
    if (!closeAwaitingSave) {
        closeAwaitingSave = true;
        showMessage("Saving\u2026 this window closes when the save finishes", true);
        startWaitThenClose();
    }
    return false;
}

// The answer arrives through answerQuitReview: yes from windowWillClose, no from a cancelled or
// failed save. The completion is stored first because closeWindow may finish, and so answer,
// before it returns.
void EditorWindowController::reviewUnsavedChangesForQuit(std::function<void(bool)> completion) {
    quitReviewCompletion = std::move(completion);
    if (!document_->isSaveInProgress()) {
        if (!hasUnsavedChanges()) {
            closeWindow();
        } else {
            confirmSaveBeforeClose();
        }
        return;
    }
    // An earlier close is already waiting for this save. Its ending settles the review too, by
    // closing the window or by answering no.
    if (closeAwaitingSave) return;
    closeAwaitingSave = true;
    showMessage("Saving\u2026 this window closes when the save finishes", true);
    startWaitThenClose();
}

void EditorWindowController::confirmSaveBeforeClose() {
    if (!window_) return;
    AlertRequest alert{
        "Do you want to save the changes made to " + quoted(document_->displayName()) + "?",
        "Your changes will be lost if you don't save them.",
        {"Save", "Don't Save", "Cancel"},
        {"", "Ctrl+D", ""},
        false};
    QPointer<EditorWindowController> weakSelf = this;
    dialogs_->runAlert(window_, alert, [weakSelf](int response) {
        if (weakSelf) weakSelf->handleCloseAlertResponse(response);
    });
}

// The responses follow the button order of the alert: 0 saves, 1 discards, and anything else
// refuses a pending quit.
void EditorWindowController::handleCloseAlertResponse(int response) {
    if (isWindowClosed) return;
    if (response == 0) {
        saveAndClose();
    } else if (response == 1) {
        // A save may have started while the alert was open. "Don't Save" then waits for it to
        // finish instead of closing in the middle of it.
        if (!document_->isSaveInProgress()) {
            closeWindow();
        } else {
            closeAfterSave();
        }
    } else {
        answerQuitReview(false);
    }
}

// Saves like saveDocument, but a success closes the window and an error is presented with closing
// set, so that a retry chosen there still ends in a close.
void EditorWindowController::saveAndClose() {
    if (document_->isUntitled() || document_->isReadOnly()) {
        presentSavePanel();
        return;
    }
    isRefreshingAfterSave = true;
    QPointer<EditorWindowController> weakSelf = this;
    auto document = document_;
    persistence::SaveCoordinator::save(
        saving_, [weakSelf, document](persistence::SaveCoordinator::SaveResult result) {
            if (!weakSelf) return;
            weakSelf->isRefreshingAfterSave = false;
            if (!result) {
                weakSelf->presentSaveError(result.error(), true);
                return;
            }
            // A save that wrote, or found nothing to write, can close at once. One that joined a
            // running save says nothing yet about the outcome, so the window waits and then looks
            // at whether changes remain.
            if (result->kind != persistence::SaveOutcome::Kind::coalescedIntoInFlightSave) {
                weakSelf->closeWindow();
                return;
            }
            document->waitForSaveCompletion([weakSelf] {
                if (!weakSelf || weakSelf->isWindowClosed) return;
                if (!weakSelf->hasUnsavedChanges()) {
                    weakSelf->closeWindow();
                } else {
                    // Changes left over after the wait keep the window open, so the quit is
                    // refused.
                    weakSelf->answerQuitReview(false);
                }
            });
        });
}

void EditorWindowController::closeAfterSave() {
    if (closeAwaitingSave) return;
    closeAwaitingSave = true;
    showMessage("Saving\u2026 this window closes when the save finishes", true);
    startWaitThenClose();
}

// Callers set closeAwaitingSave and show the message first. The wait receives no result, so
// success is judged by whether unsaved changes remain.
void EditorWindowController::startWaitThenClose() {
    QPointer<EditorWindowController> weakSelf = this;
    auto document = document_;
    document->waitForSaveCompletion([weakSelf] {
        if (!weakSelf || weakSelf->isWindowClosed) return;
        // Cleared before the outcome is looked at, so that if the window stays open a later close
        // can wait again.
        weakSelf->closeAwaitingSave = false;
        if (!weakSelf->hasUnsavedChanges()) {
            weakSelf->closeWindow();
            return;
        }
        weakSelf->showMessage(
            "Save didn't complete \u2014 the window stays open with your changes");
        weakSelf->answerQuitReview(false);
    });
}

// Runs once, since the flag is set before anything else. The window's parts are told to stop
// before the document is torn down, so they still have it while they finish. Parts that may not
// exist are tested for null.
void EditorWindowController::windowWillClose() {
    if (isWindowClosed) return;
    isWindowClosed = true;
    // Nothing of the document reaches the window any more.
    observers_.clear();
    liveFiles_->windowWillClose();
    if (jobs_) jobs_->close();
    if (filter_) filter_->windowWillClose();
    if (csvMode_) csvMode_->windowWillClose();
    if (logNav_) logNav_->windowWillClose();
    if (find_) find_->windowWillClose();
    document_->tearDown();
    if (onWindowWillClose) onWindowWillClose();
    // Comes last, so whoever waits for the review hears yes only after the document is torn down.
    // It does nothing if the review was already answered or none was asked for.
    answerQuitReview(true);
}

void EditorWindowController::windowDidBecomeKey() {
    if (isWindowClosed) return;
    editorView_->widget()->setFocus();
    if (liveFiles_->externalChangePromptDeferred) {
        // Cleared before the prompt is shown, so that the window regaining focus from it does not
        // present it a second time.
        liveFiles_->externalChangePromptDeferred = false;
        liveFiles_->presentExternalChangePrompt();
    }
}

// ---- Session ----

std::string frameString(const QRect& frame) {
    // Position first, then size: a frame at 10, 20 measuring 800 by 600 becomes "{{10, 20}, {800,
    // 600}}". parseFrameString reads this form back, so the two must change together.
    return "{{" + std::to_string(frame.x()) + ", " + std::to_string(frame.y()) + "}, {" +
           std::to_string(frame.width()) + ", " + std::to_string(frame.height()) + "}}";
}

std::optional<QRect> parseFrameString(const std::string& text) {
    // Compiled once and anchored at both ends, so stray text makes the whole string fail.
    // Positions may be negative and sizes may not. Decimals are accepted and rounded: "{{-8.4,
    // 20}, {800.6, 600}}" gives x -8 and width 801.
    static const QRegularExpression form(
        QStringLiteral(R"(^\{\{\s*(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)\s*\}\s*,\s*)"
                       R"(\{\s*(\d+(?:\.\d+)?)\s*,\s*(\d+(?:\.\d+)?)\s*\}\}$)"));
    const auto match = form.match(QString::fromStdString(text));
    if (!match.hasMatch()) return std::nullopt;
    return QRect(qRound(match.captured(1).toDouble()), qRound(match.captured(2).toDouble()),
                 qRound(match.captured(3).toDouble()), qRound(match.captured(4).toDouble()));
}

std::optional<SessionWindowState> EditorWindowController::sessionSnapshot() const {
    // Gives no record for an untitled document, nor for a file in the private temporary directory.
    if (document_->isUntitled()) return std::nullopt;
    const fs::path path = document_->url();
    if (const auto temporary = platform::privateTemporaryDirectory();
        temporary && isInside(path, *temporary)) {
        return std::nullopt;
    }
    SessionWindowState state;
    state.path = path.string();
    const auto persisted = document_->openMode().persisted();
    state.modeCode = persisted.code;
    state.modeByteStart = persisted.modeByteStart;
    state.modeByteEnd = persisted.modeByteEnd;
    state.modeLastBytes = persisted.modeLastBytes;
    // Only the head of the selection is kept, so a restored window shows a cursor there and not
    // the selected range.
    state.cursorByteOffset = editorView_->selection().head;
    state.scrollOffsetY = editorView_->scrollOffsetY();
    state.isCSVMode = isCSVModeActive;
    state.isWordWrap = wordWrapEnabled;
    state.windowFrame = window_ ? frameString(window_->geometry()) : "";
    struct stat st {};
    // If the file cannot be examined, size and time keep their defaults and the rest is still
    // recorded. The time is in fractional seconds: 5 s and 500,000,000 ns give 5.5.
    if (::stat(path.c_str(), &st) == 0) {
        state.fileSize = static_cast<uint64_t>(st.st_size);
        state.fileModificationTime =
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    }
    // Recorded only when an encoding was forced. The same goes for the timestamp settings below,
    // which are kept only when overridden.
    if (const auto forced = document_->forcedEncoding()) {
        state.sourceEncoding = std::string(storage::toRaw(*forced));
    }
    if (document_->isLogTimestampOverridden()) {
        state.logTimestampSettings = document_->logTimestampSettings();
    }
    return state;
}

void EditorWindowController::restoreSessionState(const SessionWindowState& state,
                                                 bool fileUnchanged) {
    if (!state.windowFrame.empty() && window_) {
        const auto frame = parseFrameString(state.windowFrame);
        // Both sides must be larger than the minimum. A frame that is too small or cannot be
        // parsed leaves the window's geometry alone.
        if (frame && frame->width() > kMinimumSessionFrame &&
            frame->height() > kMinimumSessionFrame) {
            window_->setGeometry(*frame);
        }
    }
    if (state.isCSVMode) {
        QPointer<EditorWindowController> weakSelf = this;
        // Entering CSV mode waits for a later turn of the main loop, so the rest of this method
        // runs first. The window may have gone by then, hence the test.
        platform::mainLoop().post([weakSelf] {
            if (weakSelf && !weakSelf->isWindowClosed) weakSelf->enterCSVMode(true);
        });
    }
    if (state.isWordWrap.value_or(false) && !wordWrapEnabled) setWordWrap(true);
    if (state.logTimestampSettings) document_->setLogTimestampOverride(state.logTimestampSettings);
    // A byte offset and a scroll position mean the same place only in the same content, so a
    // changed file starts at the top.
    if (fileUnchanged) {
        editorView_->setSelection({state.cursorByteOffset, state.cursorByteOffset});
        pendingSessionScrollY = state.scrollOffsetY;
        applyPendingSessionScroll();
    } else {
        showMessage("File changed since last session \u2014 starting at the top");
    }
}

// Scrolls as far as the view can reach now and keeps the request while that falls short, so a
// later call can finish it. Wanting 5000 with a maximum of 1200 scrolls to 1200 and stays pending;
// once the maximum is 4999.5, the target is within one unit and the request is dropped.
void EditorWindowController::applyPendingSessionScroll() {
    if (!pendingSessionScrollY) return;
    const double wanted = *pendingSessionScrollY;
    // The inner maximum keeps a negative limit from becoming the target.
    const double target = std::min(std::max(0.0, editorView_->maximumScrollOffsetY()), wanted);
    editorView_->setScrollOffsetY(target);
    if (wanted - 1.0 <= target) pendingSessionScrollY.reset();
}

}  // namespace tavrin::window
