#pragma once
// Saving and closing an editor window: Save, Save As, Revert to Saved, the
// alerts of a save that fails, and a close (or a quit) of a window with
// unsaved changes, which asks first and waits for a save under way. Owned by
// the window controller; main thread only.

#include <QObject>

#include <filesystem>
#include <functional>
#include <string_view>

#include "persistence/SaveCoordinator.h"
#include "persistence/SaveOutcome.h"
#include "window/ActionRegistry.h"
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
    // The Save panel, then Save As to the file chosen. `closing`: the
    // window closes once that Save As succeeds (a close or a quit asked to
    // save an untitled or read-only document).
    void presentSavePanel(bool closing = false);
    // Writes the document to `destination`, which then becomes its file:
    // the window stays as it is, with the history, carets, selections,
    // bookmarks and folds.
    void saveAs(const std::filesystem::path& destination, bool closing = false);
    void revertToSaved();
    static constexpr std::string_view kSaveDocumentAction = "saveDocument:";
    static constexpr std::string_view kSaveDocumentAsAction = "saveDocumentAs:";
    static constexpr std::string_view kRevertDocumentToSavedAction = "revertDocumentToSaved:";
    // Save, Save As… and Revert to Saved (a titled document with unsaved
    // changes and no save in flight).
    void registerActions(ActionRegistry& registry);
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
    // "Can't save in <encoding>": Save as UTF-8 targets UTF-8 and runs `retry`.
    void offerUTF8(const std::string& encoding, std::function<void()> retry);
    void handleSaveResult(const persistence::SaveCoordinator::SaveResult& result);

    WindowContext& ctx;
};

}  // namespace tavrin::window
