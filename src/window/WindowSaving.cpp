#include "window/WindowSaving.h"

#include <QMainWindow>
#include <QPointer>

#include <algorithm>
#include <cctype>
#include <limits>

#include "document/DocumentSaving.h"
#include "document/TavrinDocument.h"
#include "lognav/BookmarkSidecar.h"
#include "lognav/MarkerStore.h"
#include "platform/ByteCountFormatter.h"
#include "storage/FileOpen.h"
#include "window/StatusBarView.h"
#include "window/WindowDialogs.h"
#include "window/WindowHost.h"
#include "window/WindowLiveFiles.h"
#include "window/WindowPane.h"
#include "window/WindowSession.h"

namespace tavrin::window {

namespace fs = std::filesystem;

namespace {

std::string quotedText(const std::string& name) {
    return "\u201c" + name + "\u201d";
}

// The mode the file a document was saved as opens in: the new file holds
// the whole document, so a slice opens the part of it loaded now, a tail at
// least as much of its end as is loaded, and the other modes as they were.
document::LargeFileOpenMode reopenMode(const document::TavrinDocument& document) {
    using Mode = document::LargeFileOpenMode;
    const Mode mode = document.openMode();
    const auto lines = document.snapshot().lines();
    const uint64_t start = lines.windowStart;
    switch (mode.kind) {
        case Mode::Kind::windowedSlice:
            return Mode::windowedSlice(start, std::max(start, lines.bufferLength()));
        case Mode::Kind::tail:
            return Mode::tail(
                std::max(mode.lastBytes, document.length() - std::min(start, document.length())));
        case Mode::Kind::wholeFileVirtual:
        case Mode::Kind::readOnlyInspect:
            break;
    }
    return mode;
}

std::string capitalised(std::string text) {
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text;
}

}  // namespace

WindowSaving::WindowSaving(WindowContext& context) : ctx(context) {}

WindowSaving::~WindowSaving() = default;

void WindowSaving::answerQuitReview(bool answer) {
    if (!quitReviewCompletion) return;
    auto completion = std::move(quitReviewCompletion);
    quitReviewCompletion = nullptr;
    completion(answer);
}

// ---- Save ----

void WindowSaving::saveDocument() {
    if (ctx.document()->isUntitled() || ctx.document()->isReadOnly()) {
        presentSavePanel();
        return;
    }
    ctx.showMessage("Saving\u2026", true);
    isRefreshingAfterSave = true;
    QPointer<WindowSaving> weakSelf = this;
    persistence::SaveCoordinator::save(ctx.documentSaving(),
                                       [weakSelf](persistence::SaveCoordinator::SaveResult result) {
                                           if (weakSelf) weakSelf->handleSaveResult(result);
                                       });
}

void WindowSaving::handleSaveResult(const persistence::SaveCoordinator::SaveResult& result) {
    if (!result) {
        if (ctx.statusBar()) ctx.statusBar()->clearMessage();
        isRefreshingAfterSave = false;
        presentSaveError(result.error());
        return;
    }
    using Kind = persistence::SaveOutcome::Kind;
    switch (result->kind) {
        case Kind::wrote: {
            const uint64_t size = std::min<uint64_t>(
                result->bytesWritten, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
            const char* kind = result->strategy == persistence::SaveStrategy::inPlacePatch
                                   ? "in-place patch"
                                   : "atomic rewrite";
            ctx.showMessage("Saved " + platform::formatByteCount(size) + " (" + kind + ")");
            break;
        }
        case Kind::noChanges:
            ctx.showMessage("No changes to save");
            break;
        case Kind::coalescedIntoInFlightSave:
            break;
    }
    ctx.refreshStatus();
    isRefreshingAfterSave = false;
}

void WindowSaving::presentSaveError(const persistence::SaveError& error, bool closing) {
    using Kind = persistence::SaveError::Kind;
    QPointer<WindowSaving> weakSelf = this;
    if (error.kind == Kind::replacementCharacters) {
        // Neither a plain failure nor a silent save: the user decides, and
        // a pending quit review is answered only by what follows.
        AlertRequest alert{"Save " + quotedText(ctx.fileName()) + " with replacement characters?",
                           capitalised(error.description()) + ".",
                           {"Save Anyway", "Save As\u2026", "Cancel"},
                           {},
                           false};
        ctx.runAlert(alert, [weakSelf, closing](int response) {
            if (!weakSelf) return;
            if (response == 0) {
                weakSelf->ctx.documentSaving()->saveState.allowReplacementCharacters = true;
                if (closing) {
                    weakSelf->saveAndClose();
                } else {
                    weakSelf->saveDocument();
                }
            } else if (response == 1) {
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
        AlertRequest alert{"Couldn't save " + quotedText(ctx.fileName()),
                           error.description(),
                           {"Keep Mine", "Reload", "Cancel"},
                           {},
                           false};
        ctx.runAlert(alert, [weakSelf, closing](int response) {
            if (!weakSelf) return;
            if (response == 0) {
                weakSelf->ctx.liveFiles().keepMineOverExternalChange();
                if (closing) {
                    weakSelf->saveAndClose();
                } else {
                    weakSelf->saveDocument();
                }
                return;
            }
            weakSelf->answerQuitReview(false);
            if (response == 1) weakSelf->ctx.liveFiles().reloadOverExternalChange();
            if (weakSelf) weakSelf->ctx.refreshStatus();
        });
        return;
    }

    answerQuitReview(false);
    if (error.kind == Kind::liveFileGrew) {
        AlertRequest alert{"This file is being appended to",
                           quotedText(ctx.fileName()) +
                               " has grown since it was opened in tail mode, so saving over it "
                               "would drop the new lines. Save your edits as a new file instead.",
                           {"Save As\u2026", "Cancel"},
                           {},
                           false};
        ctx.runAlert(alert, [weakSelf](int response) {
            if (weakSelf && response == 0) weakSelf->presentSavePanel();
        });
        return;
    }
    if (error.kind == Kind::sourceTruncated) {
        // Nothing can write the document whole any more: the way on is the
        // file as it now is.
        AlertRequest alert{"Couldn't save " + quotedText(ctx.fileName()),
                           capitalised(error.description()) + ".",
                           {"Reload", "Cancel"},
                           {},
                           false};
        ctx.runAlert(alert, [weakSelf](int response) {
            if (!weakSelf || weakSelf->ctx.isWindowClosed() || response != 0) return;
            auto& document = *weakSelf->ctx.document();
            if (document.isSaveInProgress()) return;
            if (document.reloadFromDisk(false)) {
                weakSelf->ctx.showMessage("Reloaded the file as it is on disk now");
            } else {
                weakSelf->ctx.showError(
                    "Reload failed \u2014 the file is no longer at its original path", true);
            }
            weakSelf->ctx.refreshStatus();
        });
        return;
    }
    if (error.kind == Kind::encodingIncompatible) {
        const std::string& encoding = error.text;
        AlertRequest alert{"Can't save in " + encoding,
                           "Your edits contain characters that " + encoding +
                               " cannot represent. Save as UTF-8 instead? The file's on-disk "
                               "encoding will change.",
                           {"Save as UTF-8", "Cancel"},
                           {},
                           false};
        ctx.runAlert(alert, [weakSelf](int response) {
            if (!weakSelf || response != 0) return;
            weakSelf->ctx.documentSaving()->targetUTF8();
            weakSelf->saveDocument();
        });
        return;
    }
    AlertRequest alert{
        "Couldn't save " + quotedText(ctx.fileName()), error.description(), {"OK"}, {}, false};
    ctx.runAlert(alert, [](int) {});
}

void WindowSaving::presentSavePanel() {
    if (!ctx.window()) return;
    SavePanelRequest request;
    if (ctx.document()->isUntitled()) {
        std::string extension = ctx.document()->url().extension().string();
        if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
        request.suggestedName =
            ctx.document()->displayName() + "." + (extension.empty() ? "txt" : extension);
    } else {
        request.suggestedName = ctx.fileName();
        request.directory = ctx.document()->url().parent_path();
    }
    if (ctx.document()->transcodeScratchURL()) {
        request.message = "Saves a UTF-8 copy. The original file is " +
                          std::string(storage::displayName(ctx.document()->sourceEncoding())) + ".";
    }
    QPointer<WindowSaving> weakSelf = this;
    ctx.dialogs()->runSavePanel(ctx.window(), request, [weakSelf](std::optional<fs::path> chosen) {
        if (!weakSelf) return;
        if (chosen) {
            weakSelf->saveAs(*chosen);
        } else {
            weakSelf->answerQuitReview(false);
        }
    });
}

void WindowSaving::saveAs(const fs::path& chosen) {
    const fs::path destination = storage::canonicalFileURL(chosen);
    ctx.showMessage("Saving to " + destination.filename().string() + "\u2026", true);
    QPointer<WindowSaving> weakSelf = this;
    auto document = ctx.document();
    persistence::SaveCoordinator::saveAs(
        ctx.documentSaving(), destination,
        [weakSelf, document, destination](persistence::SaveCoordinator::SaveAsResult result) {
            if (!weakSelf) return;
            if (!result) {
                weakSelf->ctx.showError("Save As failed: " + result.error().description());
                weakSelf->answerQuitReview(false);
                return;
            }
            weakSelf->ctx.statusBar()->clearMessage();
            document->removeUntitledBackingFile();
            document->persistBookmarksNow();
            auto& markers = document->markerStore();
            const std::string current = document->url().string();
            if (markers.isDirty()) {
                lognav::MarkerPersistence::save(markers.markers(), current);
                markers.setDirty(false);
            }
            lognav::BookmarkSidecar::copy(current, destination.string());
            lognav::MarkerPersistence::copySidecar(current, destination.string());
            // The saved file opens afresh in a new window, in the mode this
            // one had (a large file is not asked about again) and with the
            // caret, the scroll offset and word wrap where they are here.
            SessionWindowState reopen;
            reopen.path = destination.string();
            recordOpenMode(reopen, reopenMode(*document));
            reopen.cursorByteOffset = weakSelf->ctx.editorView().selection().head;
            reopen.scrollOffsetY = weakSelf->ctx.editorView().scrollOffsetY();
            reopen.isWordWrap = weakSelf->ctx.wordWrapEnabled();
            // A quit review waiting on this window learns the answer from
            // the close. The host outlives the close, which may end the
            // window.
            const auto host = weakSelf->ctx.hostPointer();
            weakSelf->ctx.closeWindow();
            host->openSavedAs(reopen);
        });
}

void WindowSaving::revertToSaved() {
    if (ctx.document()->isUntitled() || ctx.document()->isSaveInProgress()) return;
    AlertRequest alert{"Revert to the last saved version of " + quotedText(ctx.fileName()) + "?",
                       "Your unsaved changes will be discarded. This can't be undone.",
                       {"Revert", "Cancel"},
                       {},
                       false};
    QPointer<WindowSaving> weakSelf = this;
    ctx.runAlert(alert, [weakSelf](int response) {
        if (!weakSelf || response != 0) return;
        auto& document = *weakSelf->ctx.document();
        if (document.isSaveInProgress()) {
            weakSelf->ctx.showWarning(document.editUnavailableMessage(
                "Revert", document::EditOutcome{0, 0, true, false,
                                                document::EditStatus::refusedWhileSaving, 0}));
            return;
        }
        if (document.reloadFromDisk(false)) {
            weakSelf->ctx.editorView().setSelection({0, 0});
            weakSelf->ctx.showMessage("Reverted to the saved version");
        } else {
            weakSelf->ctx.showError(
                "Revert failed \u2014 the file is no longer at its original path", true);
        }
        weakSelf->ctx.refreshStatus();
    });
}

bool WindowSaving::windowShouldClose() {
    if (ctx.forceClose()) return true;
    if (!ctx.document()->isSaveInProgress()) {
        if (!ctx.hasUnsavedChanges()) return true;
        confirmSaveBeforeClose();
        // A presenter may answer at once: "Don't Save" then asked for a
        // close while this one is under way, which Qt ignores, so this one
        // goes ahead.
        return ctx.forceClose();
    }
    if (!closeAwaitingSave) {
        closeAwaitingSave = true;
        ctx.showMessage("Saving\u2026 this window closes when the save finishes", true);
        startWaitThenClose();
    }
    return false;
}

void WindowSaving::reviewUnsavedChangesForQuit(std::function<void(bool)> completion) {
    quitReviewCompletion = std::move(completion);
    if (!ctx.document()->isSaveInProgress()) {
        if (!ctx.hasUnsavedChanges()) {
            ctx.closeWindow();
        } else {
            confirmSaveBeforeClose();
        }
        return;
    }
    if (closeAwaitingSave) return;
    closeAwaitingSave = true;
    ctx.showMessage("Saving\u2026 this window closes when the save finishes", true);
    startWaitThenClose();
}

void WindowSaving::confirmSaveBeforeClose() {
    if (!ctx.window()) return;
    AlertRequest alert{"Do you want to save the changes made to " +
                           quotedText(ctx.document()->displayName()) + "?",
                       "Your changes will be lost if you don't save them.",
                       {"Save", "Don't Save", "Cancel"},
                       {"", "Ctrl+D", ""},
                       false};
    QPointer<WindowSaving> weakSelf = this;
    ctx.runAlert(alert, [weakSelf](int response) {
        if (weakSelf) weakSelf->handleCloseAlertResponse(response);
    });
}

void WindowSaving::handleCloseAlertResponse(int response) {
    if (ctx.isWindowClosed()) return;
    if (response == 0) {
        saveAndClose();
    } else if (response == 1) {
        if (!ctx.document()->isSaveInProgress()) {
            ctx.closeWindow();
        } else {
            closeAfterSave();
        }
    } else {
        answerQuitReview(false);
    }
}

void WindowSaving::saveAndClose() {
    if (ctx.document()->isUntitled() || ctx.document()->isReadOnly()) {
        presentSavePanel();
        return;
    }
    isRefreshingAfterSave = true;
    QPointer<WindowSaving> weakSelf = this;
    auto document = ctx.document();
    persistence::SaveCoordinator::save(
        ctx.documentSaving(),
        [weakSelf, document](persistence::SaveCoordinator::SaveResult result) {
            if (!weakSelf) return;
            weakSelf->isRefreshingAfterSave = false;
            if (!result) {
                weakSelf->presentSaveError(result.error(), true);
                return;
            }
            if (result->kind != persistence::SaveOutcome::Kind::coalescedIntoInFlightSave) {
                weakSelf->ctx.closeWindow();
                return;
            }
            document->waitForSaveCompletion([weakSelf] {
                if (!weakSelf || weakSelf->ctx.isWindowClosed()) return;
                if (!weakSelf->ctx.hasUnsavedChanges()) {
                    weakSelf->ctx.closeWindow();
                } else {
                    weakSelf->answerQuitReview(false);
                }
            });
        });
}

void WindowSaving::closeAfterSave() {
    if (closeAwaitingSave) return;
    closeAwaitingSave = true;
    ctx.showMessage("Saving\u2026 this window closes when the save finishes", true);
    startWaitThenClose();
}

void WindowSaving::startWaitThenClose() {
    QPointer<WindowSaving> weakSelf = this;
    auto document = ctx.document();
    document->waitForSaveCompletion([weakSelf] {
        if (!weakSelf || weakSelf->ctx.isWindowClosed()) return;
        weakSelf->closeAwaitingSave = false;
        if (!weakSelf->ctx.hasUnsavedChanges()) {
            weakSelf->ctx.closeWindow();
            return;
        }
        weakSelf->ctx.showError(
            "Save didn't complete \u2014 the window stays open with your changes");
        weakSelf->answerQuitReview(false);
    });
}

}  // namespace tavrin::window
