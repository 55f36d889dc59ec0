#pragma once
// Saving and closing an editor window: Save, Save As, Revert to Saved, the
// alerts of a save that fails, and a close (or a quit) of a window with
// unsaved changes, which asks first and waits for a save under way. Owned by
// the window controller; main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "persistence/SaveCoordinator.h"
#include "persistence/SaveOutcome.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "window/ActionRegistry.h"
#include "window/FeaturePorts.h"
#include "window/WindowPorts.h"

namespace tavrin::document {
class DocumentSaving;
}

namespace tavrin::window {

// What the user chose when a save was refused because the file changed on
// disk: the window's text stays (the save goes on), or the file is reloaded.
enum class ExternalChangeAnswer { keepMine, reload };

class WindowSaving final : public WindowSaveState {
public:
    // `documentSaving` saves the document (its save state and settings).
    WindowSaving(WindowText& text, WindowMessages& messages, WindowShell& shell,
                 std::shared_ptr<document::DocumentSaving> documentSaving);
    ~WindowSaving();
    WindowSaving(const WindowSaving&) = delete;
    WindowSaving& operator=(const WindowSaving&) = delete;

    // ---- State ----
    // A save of this window is under way: the reload it brings is not an
    // external change.
    bool isRefreshingAfterSave = false;
    bool refreshingAfterSave() const override { return isRefreshingAfterSave; }
    // A close waits for the save under way to finish.
    bool closeAwaitingSave = false;
    // The application's quit asked this window about its unsaved changes:
    // answered true when the window closed, false when it stays open.
    std::function<void(bool)> quitReviewCompletion;
    // A save refused over a change on disk was answered (before the save
    // goes on, or before the window's status follows the reload).
    platform::ObserverList<WindowSaving, ExternalChangeAnswer> onExternalChangeAnswered;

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
    // The titles and default keys of the commands registerActions() registers.
    static platform::ActionSpecs actionSpecs();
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

    WindowText& text_;
    WindowMessages& messages_;
    WindowShell& shell_;
    std::shared_ptr<document::DocumentSaving> documentSaving_;
    // The saves' and alerts' callbacks reach the feature only while it
    // exists.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
