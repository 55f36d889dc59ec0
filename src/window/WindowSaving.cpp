#include "window/WindowSaving.h"

#include <QMainWindow>
#include <QPointer>

#include <algorithm>
#include <cctype>
#include <limits>

#include "document/DocumentSaving.h"
#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "storage/FileOpen.h"
#include "window/StatusBarView.h"
#include "window/WindowDialogs.h"
#include "window/WindowLiveFiles.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace fs = std::filesystem;

namespace {

std::string quotedText(const std::string& name) {
    return "\u201c" + name + "\u201d";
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
                weakSelf->presentSavePanel(closing);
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
        offerUTF8(error.text, [weakSelf, closing] {
            if (!weakSelf) return;
            if (closing) {
                weakSelf->saveAndClose();
            } else {
                weakSelf->saveDocument();
            }
        });
        return;
    }
    AlertRequest alert{
        "Couldn't save " + quotedText(ctx.fileName()), error.description(), {"OK"}, {}, false};
    ctx.runAlert(alert, [](int) {});
}

void WindowSaving::offerUTF8(const std::string& encoding, std::function<void()> retry) {
    AlertRequest alert{"Can't save in " + encoding,
                       "Your edits contain characters that " + encoding +
                           " cannot represent. Save as UTF-8 instead? The file's on-disk "
                           "encoding will change.",
                       {"Save as UTF-8", "Cancel"},
                       {},
                       false};
    QPointer<WindowSaving> weakSelf = this;
    ctx.runAlert(alert, [weakSelf, retry = std::move(retry)](int response) {
        if (!weakSelf || response != 0) {
            if (weakSelf) weakSelf->answerQuitReview(false);
            return;
        }
        weakSelf->ctx.documentSaving()->targetUTF8();
        retry();
    });
}

void WindowSaving::presentSavePanel(bool closing) {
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
    QPointer<WindowSaving> weakSelf = this;
    auto answered = [weakSelf, closing](std::optional<fs::path> chosen) {
        if (!weakSelf) return;
        if (chosen) {
            weakSelf->saveAs(*chosen, closing);
        } else {
            weakSelf->answerQuitReview(false);
        }
    };
    ctx.dialogs()->runSavePanel(ctx.window(), request, std::move(answered));
}

void WindowSaving::saveAs(const fs::path& chosen, bool closing) {
    const fs::path destination = storage::canonicalFileURL(chosen);
    ctx.showMessage("Saving to " + destination.filename().string() + "\u2026", true);
    // The reload that follows the write is the save's own.
    isRefreshingAfterSave = true;
    QPointer<WindowSaving> weakSelf = this;
    persistence::SaveCoordinator::saveAs(
        ctx.documentSaving(), destination,
        [weakSelf, destination, closing](persistence::SaveCoordinator::SaveAsResult result) {
            if (!weakSelf) return;
            auto& self = *weakSelf;
            self.isRefreshingAfterSave = false;
            if (!result) {
                if (result.error().kind == persistence::SaveError::Kind::encodingIncompatible) {
                    if (self.ctx.statusBar()) self.ctx.statusBar()->clearMessage();
                    self.offerUTF8(result.error().text, [weakSelf, destination, closing] {
                        if (weakSelf) weakSelf->saveAs(destination, closing);
                    });
                    return;
                }
                self.ctx.showError("Save As failed: " + result.error().description());
                self.answerQuitReview(false);
                return;
            }
            // The document reads the new file now: the title, the status
            // line and the application's list of windows follow.
            self.ctx.documentFileChanged();
            const uint64_t size = std::min<uint64_t>(
                *result, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
            self.ctx.showMessage("Saved " + platform::formatByteCount(size) + " (atomic rewrite)");
            self.ctx.refreshStatus();
            // A close that asked for this save goes ahead (a quit review
            // learns the answer from the close).
            if (closing) self.ctx.closeWindow();
        });
}

void WindowSaving::registerActions(ActionRegistry& registry) {
    const auto always = [](int) { return ActionState{true}; };
    registry.add(kSaveDocumentAction, always, [this](int) { saveDocument(); });
    registry.add(kSaveDocumentAsAction, always, [this](int) { presentSavePanel(); });
    registry.add(
        kRevertDocumentToSavedAction,
        [this](int) {
            const auto& doc = *ctx.document();
            return ActionState{!doc.isUntitled() && doc.isDirty() && !doc.isSaveInProgress()};
        },
        [this](int) { revertToSaved(); });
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
        presentSavePanel(true);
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
