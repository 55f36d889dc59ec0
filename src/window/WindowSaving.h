#pragma once
// Saving and closing an editor window: Save, Save As, Revert to Saved, the
// alerts of a save that fails, and a close (or a quit) of a window with
// unsaved changes, which asks first and waits for a save under way. Owned by
// the window controller; main thread only.

#include <QObject>

#include <filesystem>
#include <functional>

#include "persistence/SaveCoordinator.h"
#include "persistence/SaveOutcome.h"
#include "window/WindowContext.h"

namespace tavrin::window {

class WindowSaving final : public QObject {
    Q_OBJECT
public:
    explicit WindowSaving(WindowContext& context);
    ~WindowSaving() override;

    // ---- State ----
    // A save of this window is under way: the reload it brings is not an
    // external change.
    bool isRefreshingAfterSave = false;
    // A close waits for the save under way to finish.
    bool closeAwaitingSave = false;
    // The application's quit asked this window about its unsaved changes:
    // answered true when the window closed, false when it stays open.
    std::function<void(bool)> quitReviewCompletion;

    // ---- Saving ----
    void saveDocument();
    void presentSavePanel();
    void saveAs(const std::filesystem::path& destination);
    void revertToSaved();
    void presentSaveError(const persistence::SaveError& error, bool closing = false);

    // ---- Closing ----
    // Whether the window may close now; with unsaved changes it asks first.
    bool windowShouldClose();
    void reviewUnsavedChangesForQuit(std::function<void(bool)> completion);
    void confirmSaveBeforeClose();
    void handleCloseAlertResponse(int response);
    void saveAndClose();
    void closeAfterSave();
    // Answers a pending quit review once (nothing when none is pending).
    void answerQuitReview(bool answer);

private:
    void startWaitThenClose();
    void handleSaveResult(const persistence::SaveCoordinator::SaveResult& result);

    WindowContext& ctx;
};

}  // namespace tavrin::window
