/*
 * Saves, reverts and closes the window's document, asking the user where a step could lose edits.
 * Saves go through SaveCoordinator, and presentSaveError turns a failure into an alert whose
 * answers may retry, open the save panel, reload or give up. A closing flag travels with the
 * retries and the panel, so a write made for a close still ends in closeWindow. A quit review
 * parks its callback in quitReviewCompletion, and steps that abandon the close answer it with
 * false. Callbacks that use this object are wrapped by alive_, since alerts, panels and saves can
 * answer later.
 */
#include "window/WindowSaving.h"

#include <QMainWindow>

#include <algorithm>
#include <cctype>
#include <limits>

#include "document/DocumentSaving.h"
#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "platform/Paths.h"
#include "storage/FileOpen.h"
#include "window/StatusBarView.h"
#include "window/WindowDialogs.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace fs = std::filesystem;

namespace {

std::string quotedText(const std::string& name) {
    return "\u201c" + name + "\u201d";
}

std::string capitalised(std::string text) {
    // std::toupper is undefined for negative values, which a plain char can hold for non-ASCII
    // bytes, hence the cast. An empty string has no first byte to change.
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

WindowSaving::WindowSaving(WindowText& text, WindowMessages& messages, WindowShell& shell,
                           std::shared_ptr<document::DocumentSaving> documentSaving)
    : text_(text), messages_(messages), shell_(shell), documentSaving_(std::move(documentSaving)) {}

WindowSaving::~WindowSaving() = default;

void WindowSaving::answerQuitReview(bool answer) {
    // With no review pending this does nothing, so callers need not know whether a close came from
    // a quit.
    if (!quitReviewCompletion) return;
    // The slot is emptied before the call, so a completion that leads back here cannot be answered
    // twice, and one that starts a new review does not have it wiped.
    auto completion = std::move(quitReviewCompletion);
    quitReviewCompletion = nullptr;
    completion(answer);
}

// ---- Save ----

void WindowSaving::saveDocument() {
    // Done first, so an edit still open in a cell is part of what gets saved.
    text_.commitOpenCellEdit();
    // An untitled document has no file of its own yet and a read-only one cannot be written over,
    // so both need a new destination.
    if (text_.document()->isUntitled() || text_.document()->isReadOnly()) {
        presentSavePanel();
        return;
    }
    messages_.showMessage("Saving\u2026", true);
    // Raised before the save starts, so that a result delivered at once still finds it set and
    // clears it.
    isRefreshingAfterSave = true;
    persistence::SaveCoordinator::save(
        documentSaving_, alive_.guard([this](persistence::SaveCoordinator::SaveResult result) {
            handleSaveResult(result);
        }));
}

void WindowSaving::handleSaveResult(const persistence::SaveCoordinator::SaveResult& result) {
    if (!result) {
        if (text_.statusBar()) text_.statusBar()->clearMessage();
        // Lowered before the alert, because an answer such as Save Anyway starts a new save that
        // raises it again.
        isRefreshingAfterSave = false;
        presentSaveError(result.error());
        return;
    }
    using Kind = persistence::SaveOutcome::Kind;
    switch (result->kind) {
        case Kind::wrote: {
            // The count is unsigned, so it is capped at the largest signed 64-bit value before it
            // is formatted.
            const uint64_t size = std::min<uint64_t>(
                result->bytesWritten, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
            const char* kind = result->strategy == persistence::SaveStrategy::inPlacePatch
                                   ? "in-place patch"
                                   : "atomic rewrite";
            messages_.showMessage("Saved " + platform::formatByteCount(size) + " (" + kind + ")");
            break;
        }
        case Kind::noChanges:
            messages_.showMessage("No changes to save");
            break;
        // The request joined a save already running, so there is no size of its own to report.
        case Kind::coalescedIntoInFlightSave:
            break;
    }
    text_.refreshStatus();
    isRefreshingAfterSave = false;
}

// closing tells that the failed save was made for a close; retries then go through saveAndClose
// instead of saveDocument. The first two kinds return early and leave a quit review pending until
// their alert is answered.
void WindowSaving::presentSaveError(const persistence::SaveError& error, bool closing) {
    using Kind = persistence::SaveError::Kind;
    if (error.kind == Kind::replacementCharacters) {
        // Neither a plain failure nor a silent save: the user decides, and
        // a pending quit review is answered only by what follows.
        AlertRequest alert{
            "Save " + quotedText(shell_.fileName()) + " with replacement characters?",
            capitalised(error.description()) + ".",
            {"Save Anyway", "Save As\u2026", "Cancel"},
            {},
            false};
        messages_.runAlert(alert, alive_.guard([this, closing](int response) {
            if (response == 0) {
                // The permission is set on the same object that the retry hands to
                // SaveCoordinator, so it must be in place before the save starts again.
                documentSaving_->saveState.allowReplacementCharacters = true;
                if (closing) {
                    saveAndClose();
                } else {
                    saveDocument();
                }
            } else if (response == 1) {
                // The review stays open here, as the panel's own answer settles it.
                presentSavePanel(closing);
            } else {
                answerQuitReview(false);
            }
        }));
        return;
    }

    if (error.kind == Kind::externallyModified) {
        // The error names Reload and Keep Mine: the alert offers both. Keep
        // Mine goes on with the save (and the close it was for); Reload
        // drops the edits for the file on disk.
        AlertRequest alert{"Couldn't save " + quotedText(shell_.fileName()),
                           error.description(),
                           {"Keep Mine", "Reload", "Cancel"},
                           {},
                           false};
        messages_.runAlert(alert, alive_.guard([this, closing](int response) {
            if (response == 0) {
                // The answer goes out before the retry, which would otherwise start with the
                // change on disk still unanswered.
                onExternalChangeAnswered.notify(ExternalChangeAnswer::keepMine);
                if (closing) {
                    saveAndClose();
                } else {
                    saveDocument();
                }
                return;
            }
            // Reload and Cancel both give up the close, so the quit review hears no before any
            // reload begins.
            answerQuitReview(false);
            if (response == 1) onExternalChangeAnswered.notify(ExternalChangeAnswer::reload);
            text_.refreshStatus();
        }));
        return;
    }

    // For the kinds below, the quit is called off before an alert appears. The callback slot is
    // then empty, so later calls to answerQuitReview from these alerts do nothing.
    answerQuitReview(false);
    if (error.kind == Kind::liveFileGrew) {
        AlertRequest alert{"This file is being appended to",
                           quotedText(shell_.fileName()) +
                               " has grown since it was opened in tail mode, so saving over it "
                               "would drop the new lines. Save your edits as a new file instead.",
                           {"Save As\u2026", "Cancel"},
                           {},
                           false};
        messages_.runAlert(alert, alive_.guard([this](int response) {
            if (response == 0) presentSavePanel();
        }));
        return;
    }
    if (error.kind == Kind::sourceTruncated) {
        // Nothing can write the document whole any more: the way on is the
        // file as it now is.
        AlertRequest alert{"Couldn't save " + quotedText(shell_.fileName()),
                           capitalised(error.description()) + ".",
                           {"Reload", "Cancel"},
                           {},
                           false};
        messages_.runAlert(alert, alive_.guard([this](int response) {
            // The window may have closed, or another save may have begun, while the alert was
            // open; a reload must not run in either case.
            if (shell_.isClosed() || response != 0) return;
            auto& document = *text_.document();
            if (document.isSaveInProgress()) return;
            if (document.reloadFromDisk(false)) {
                messages_.showMessage("Reloaded the file as it is on disk now");
            } else {
                messages_.showError(
                    "Reload failed \u2014 the file is no longer at its original path", true);
            }
            text_.refreshStatus();
        }));
        return;
    }
    if (error.kind == Kind::encodingIncompatible) {
        // For this kind, error.text is the name of the encoding. The retry repeats the kind of
        // save that failed, so a save made for a close still closes the window.
        offerUTF8(error.text, alive_.guard([this, closing] {
            if (closing) {
                saveAndClose();
            } else {
                saveDocument();
            }
        }));
        return;
    }
    AlertRequest alert{
        "Couldn't save " + quotedText(shell_.fileName()), error.description(), {"OK"}, {}, false};
    // OK needs no action, and the handler touches no member, so it goes without the guard.
    messages_.runAlert(alert, [](int) {});
}

// The caller supplies the retry, which lets a plain save, a save for a close and a Save As share
// this question. It runs only on the first button; any other answer also ends a pending quit
// review.
void WindowSaving::offerUTF8(const std::string& encoding, std::function<void()> retry) {
    AlertRequest alert{"Can't save in " + encoding,
                       "Your edits contain characters that " + encoding +
                           " cannot represent. Save as UTF-8 instead? The file's on-disk "
                           "encoding will change.",
                       {"Save as UTF-8", "Cancel"},
                       {},
                       false};
    messages_.runAlert(alert, alive_.guard([this, retry = std::move(retry)](int response) {
        if (response != 0) {
            answerQuitReview(false);
            return;
        }
        // Switched before the retry, which would otherwise meet the same characters in the same
        // encoding.
        documentSaving_->targetUTF8();
        retry();
    }));
}

void WindowSaving::presentSavePanel(bool closing) {
    if (!shell_.window()) return;
    text_.commitOpenCellEdit();
    SavePanelRequest request;
    if (text_.document()->isUntitled()) {
        // The extension comes with its dot, which is dropped because the name adds one: ".csv" on
        // a document called Notes suggests Notes.csv, and no extension suggests Notes.txt.
        std::string extension = text_.document()->url().extension().string();
        if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
        request.suggestedName =
            text_.document()->displayName() + "." + (extension.empty() ? "txt" : extension);
    } else {
        // A document with a file starts from its own name and folder, which also serves a
        // read-only file being saved elsewhere.
        request.suggestedName = shell_.fileName();
        request.directory = text_.document()->url().parent_path();
    }
    // Dismissing the panel abandons the close it may have been opened for, so a waiting quit
    // review is told no.
    auto answered = alive_.guard([this, closing](std::optional<fs::path> chosen) {
        if (chosen) {
            saveAs(*chosen, closing);
        } else {
            answerQuitReview(false);
        }
    });
    messages_.dialogs()->runSavePanel(shell_.window(), request, std::move(answered));
}

void WindowSaving::saveAs(const fs::path& chosen, bool closing) {
    // The resolved path is captured by the callback, so a retry in UTF-8 writes to the same place
    // without asking again.
    const fs::path destination = storage::canonicalFileURL(chosen);
    messages_.showMessage("Saving to " + platform::displayPath(destination.filename()) + "\u2026",
                          true);
    // The reload that follows the write is the save's own.
    isRefreshingAfterSave = true;
    persistence::SaveCoordinator::saveAs(
        documentSaving_, destination,
        alive_.guard([this, destination,
                      closing](persistence::SaveCoordinator::SaveAsResult result) {
            // Lowered before the outcome is looked at, since the UTF-8 retry calls saveAs again,
            // which raises it anew.
            isRefreshingAfterSave = false;
            if (!result) {
                if (result.error().kind == persistence::SaveError::Kind::encodingIncompatible) {
                    if (text_.statusBar()) text_.statusBar()->clearMessage();
                    offerUTF8(result.error().text, alive_.guard([this, destination, closing] {
                        saveAs(destination, closing);
                    }));
                    return;
                }
                // Other failures are reported in the status area without an alert, and the window
                // stays open even if the save was for a close.
                messages_.showError("Save As failed: " + result.error().description());
                answerQuitReview(false);
                return;
            }
            // The document reads the new file now: the title, the status
            // line and the application's list of windows follow.
            shell_.documentFileChanged();
            // Here the result is the byte count itself, not an outcome with a kind and strategy as
            // in handleSaveResult.
            const uint64_t size = std::min<uint64_t>(
                *result, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
            messages_.showMessage("Saved " + platform::formatByteCount(size) + " (atomic rewrite)");
            text_.refreshStatus();
            // A close that asked for this save goes ahead (a quit review
            // learns the answer from the close).
            if (closing) shell_.closeWindow();
        }));
}

platform::ActionSpecs WindowSaving::actionSpecs() {
    // Static storage lets the returned value refer to the table after the call ends.
    static constexpr platform::ActionSpec kSpecs[] = {
        {kSaveDocumentAction, "Save", "Ctrl+S"},
        {kSaveDocumentAsAction, "Save As\u2026", "Ctrl+Shift+S"},
        {kRevertDocumentToSavedAction, "Revert to Saved"},
    };
    return kSpecs;
}

void WindowSaving::registerActions(ActionRegistry& registry) {
    // Save stays enabled for untitled and read-only documents too, because saveDocument sends
    // those to the panel.
    const auto always = [](int) { return ActionState{true}; };
    registry.add(kSaveDocumentAction, always, [this](int) { saveDocument(); });
    registry.add(kSaveDocumentAsAction, always, [this](int) { presentSavePanel(); });
    // Revert needs a file to go back to, changes to drop and no save running.
    registry.add(
        kRevertDocumentToSavedAction,
        [this](int) {
            const auto& doc = *text_.document();
            return ActionState{!doc.isUntitled() && doc.isDirty() && !doc.isSaveInProgress()};
        },
        [this](int) { revertToSaved(); });
}

void WindowSaving::revertToSaved() {
    // Checked again here because a direct call does not pass through the action's enabled state.
    if (text_.document()->isUntitled() || text_.document()->isSaveInProgress()) return;
    AlertRequest alert{"Revert to the last saved version of " + quotedText(shell_.fileName()) + "?",
                       "Your unsaved changes will be discarded. This can't be undone.",
                       {"Revert", "Cancel"},
                       {},
                       false};
    messages_.runAlert(alert, alive_.guard([this](int response) {
        if (response != 0) return;
        auto& document = *text_.document();
        // A save can start while the alert is open. Reverting is then refused, with the wording
        // taken from the document's message for edits refused during a save.
        if (document.isSaveInProgress()) {
            messages_.showWarning(document.editUnavailableMessage(
                "Revert", document::EditOutcome{0, 0, true, false,
                                                document::EditStatus::refusedWhileSaving, 0}));
            return;
        }
        if (document.reloadFromDisk(false)) {
            // The old offsets may lie past the end of the reloaded text, so the caret returns to
            // the start.
            text_.editorView().setSelection({0, 0});
            messages_.showMessage("Reverted to the saved version");
        } else {
            messages_.showError("Revert failed \u2014 the file is no longer at its original path",
                                true);
        }
        text_.refreshStatus();
    }));
}

// True lets the close go ahead now. False keeps the window open, and the alert's answer or the end
// of the running save may close it later.
bool WindowSaving::windowShouldClose() {
    if (shell_.closesWithoutAsking()) return true;
    if (!text_.document()->isSaveInProgress()) {
        if (!text_.hasUnsavedChanges()) return true;
        confirmSaveBeforeClose();
        // A presenter may answer at once: "Don't Save" then asked for a
        // close while this one is under way, which Qt ignores, so this one
        // goes ahead.
        return shell_.closesWithoutAsking();
    }
    // The flag allows one waiter at a time: closing again during the same save starts no second
    // wait and just returns false.
    if (!closeAwaitingSave) {
        closeAwaitingSave = true;
        messages_.showMessage("Saving\u2026 this window closes when the save finishes", true);
        startWaitThenClose();
    }
    return false;
}

void WindowSaving::reviewUnsavedChangesForQuit(std::function<void(bool)> completion) {
    // Stored before anything can close the window: the methods here only ever answer false, and a
    // yes comes from the close itself.
    quitReviewCompletion = std::move(completion);
    if (!text_.document()->isSaveInProgress()) {
        if (!text_.hasUnsavedChanges()) {
            shell_.closeWindow();
        } else {
            confirmSaveBeforeClose();
        }
        return;
    }
    // A wait begun by an ordinary close serves the review as well, because it reads the stored
    // callback when it ends.
    if (closeAwaitingSave) return;
    closeAwaitingSave = true;
    messages_.showMessage("Saving\u2026 this window closes when the save finishes", true);
    startWaitThenClose();
}

void WindowSaving::confirmSaveBeforeClose() {
    if (!shell_.window()) return;
    AlertRequest alert{"Do you want to save the changes made to " +
                           quotedText(text_.document()->displayName()) + "?",
                       "Your changes will be lost if you don't save them.",
                       {"Save", "Don't Save", "Cancel"},
                       {"", "Ctrl+D", ""},
                       false};
    messages_.runAlert(alert,
                       alive_.guard([this](int response) { handleCloseAlertResponse(response); }));
}

void WindowSaving::handleCloseAlertResponse(int response) {
    if (shell_.isClosed()) return;
    if (response == 0) {
        saveAndClose();
    } else if (response == 1) {
        // A save may have started while the question was open. The close then waits for it, and
        // startWaitThenClose keeps the window open if unsaved changes remain.
        if (!text_.document()->isSaveInProgress()) {
            shell_.closeWindow();
        } else {
            closeAfterSave();
        }
    } else {
        answerQuitReview(false);
    }
}

void WindowSaving::saveAndClose() {
    // Passing true makes the panel's Save As close the window after a successful write.
    if (text_.document()->isUntitled() || text_.document()->isReadOnly()) {
        presentSavePanel(true);
        return;
    }
    isRefreshingAfterSave = true;
    // Captured so that a later wait is on the document this save was started for.
    auto document = text_.document();
    persistence::SaveCoordinator::save(
        documentSaving_,
        alive_.guard([this, document](persistence::SaveCoordinator::SaveResult result) {
            isRefreshingAfterSave = false;
            if (!result) {
                // The true keeps the close alive through the alert: Save Anyway or Keep Mine comes
                // back to this method.
                presentSaveError(result.error(), true);
                return;
            }
            // Both a finished write and "no changes" leave nothing to wait for, so the window
            // closes at once.
            if (result->kind != persistence::SaveOutcome::Kind::coalescedIntoInFlightSave) {
                shell_.closeWindow();
                return;
            }
            // The save that took this request over is still running and its outcome is unknown, so
            // the decision waits for its end. Unsaved changes left at that point keep the window
            // open and turn the quit down.
            document->waitForSaveCompletion(alive_.guard([this] {
                if (shell_.isClosed()) return;
                if (!text_.hasUnsavedChanges()) {
                    shell_.closeWindow();
                } else {
                    answerQuitReview(false);
                }
            }));
        }));
}

void WindowSaving::closeAfterSave() {
    if (closeAwaitingSave) return;
    closeAwaitingSave = true;
    messages_.showMessage("Saving\u2026 this window closes when the save finishes", true);
    startWaitThenClose();
}

// Callers set closeAwaitingSave first. The wait delivers no result, so success is judged by
// whether unsaved changes remain, which also catches edits that the save did not cover.
void WindowSaving::startWaitThenClose() {
    auto document = text_.document();
    document->waitForSaveCompletion(alive_.guard([this] {
        if (shell_.isClosed()) return;
        // Cleared whatever the outcome, so that a later close can wait again if this one fails.
        closeAwaitingSave = false;
        if (!text_.hasUnsavedChanges()) {
            shell_.closeWindow();
            return;
        }
        messages_.showError("Save didn't complete \u2014 the window stays open with your changes");
        answerQuitReview(false);
    }));
}

}  // namespace tavrin::window
