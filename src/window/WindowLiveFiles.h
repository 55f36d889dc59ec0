#pragma once
// Live files in an editor window: reloads, the external-change prompt, a
// file that moves or vanishes, tail following (the Follow button, pausing
// when the user scrolls up, catching up to the live end, rotation and
// truncation) and the chunk capsules of slices and tails. Owned by the
// window controller; main thread only.

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "document/DocumentEvents.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "window/ActionRegistry.h"
#include "window/FeaturePorts.h"
#include "window/WindowPorts.h"

class QAction;
class QToolButton;

namespace tavrin::window {

struct AlertRequest;
class FloatingCapsule;

class WindowLiveFiles final : public QObject, public WindowFollowToggle {
    Q_OBJECT
public:
    // A reload that `saving` brought about is not reported as an external
    // change.
    WindowLiveFiles(WindowText& text, WindowMessages& messages, WindowShell& shell,
                    const WindowSaveState& saving);
    ~WindowLiveFiles() override;

    // The document's reload, external-change, lifecycle and save-refusal
    // events, and those of a followed tail, reach this feature.
    void installDocumentHooks();
    void installTailHooks();
    // The window closed: nothing of the document reaches this feature any more.
    void windowWillClose();

    // ---- State ----
    // Asked again when the window is next activated (the prompt's Compare).
    bool externalChangePromptDeferred = false;
    // A slice move reloads the document: that reload is not an external change.
    bool isRepositioningSlice = false;
    // The document reloaded from disk (after the panes follow, before the
    // status does); whether the reload built a new line index.
    platform::ObserverList<WindowLiveFiles, bool> onReloaded;
    // Tail following: the window itself scrolls to the end (the scroll
    // observer ignores it); following paused because the user scrolled up;
    // a lag report that came while an alert ran.
    bool isAutoScrolling = false;
    bool followPausedByScroll = false;
    // Following paused because the window fell too far behind and could not
    // catch up by itself (unsaved edits, a transcoded working copy): the
    // message sends the user to Catch Up to Live, which stays available and
    // follows again once it succeeds.
    bool followPausedForCatchUp = false;
    std::optional<uint64_t> deferredTailLag;
    // The step by which the chunk capsules grow the loaded range.
    static constexpr uint64_t windowExtendChunkBytes = 10'485'760;
    static constexpr uint64_t kCatchUpKeepBytes = 67'108'864;
    static constexpr uint64_t kAutomaticCatchUpLag = 536'870'912;

    // ---- Document events ----
    void handleDocumentReload();
    // Keeps every cursor and selection of both panes within the document
    // (after a reload that made it shorter).
    void clampSelectionsToDocument();
    void handleTailReadError(int errorNumber);
    void handleFollowedBytesKeptInMemory(int errorNumber);
    void presentExternalChangePrompt();
    // The two answers to a change on disk while edits are unsaved: keep this
    // version (a save may then replace the file while it stays as it is
    // now), or reload the file and drop the edits.
    void keepMineOverExternalChange();
    void reloadOverExternalChange();
    void handleExternalLifecycleEvent(document::ExternalLifecycleEvent event);
    void reportSaveInFlight();
    void handleTailAppended();
    void handleTailRotation();
    void handleTruncation();
    void handleTailLag(uint64_t lag);
    void handleTierPromotion(const document::TierPromotionState& state);

    // ---- Following ----
    // The Follow button of a tail-mode window (none otherwise), and the
    // action through which the toolbar's Follow item shows it.
    QToolButton* followToggleButton() const override;
    QAction* followToolbarAction() const override;
    void installFollowButton() override;
    void followToggleClicked() override;
    void refreshFollowButton();
    void scrollToTailEnd();
    // The pane's scroll origin moved: pauses or resumes following.
    void scrollViewBoundsDidChange();
    // Skips the backlog of a following tail; `resumeFollowing` none means
    // "as it was" (following, or paused by scrolling).
    void catchUp(bool automatic, bool force, std::optional<bool> resumeFollowing);
    void catchUpTailToLive();
    void openSkippedTailRangeAsSlice();
    static constexpr std::string_view kCatchUpTailToLiveAction = "catchUpTailToLive:";
    static constexpr std::string_view kOpenSkippedTailRangeAsSliceAction =
        "openSkippedTailRangeAsSlice:";
    // Catch Up to Live: a followed tail that follows, or whose pause names
    // Catch Up. Open Skipped Range as Slice: a skipped range of a file read
    // directly (its tooltip says why a transcoded one is refused).
    ActionState catchUpTailToLiveState() const;
    ActionState openSkippedTailRangeAsSliceState() const;
    // The titles and default keys of the commands registerActions() registers.
    static platform::ActionSpecs actionSpecs();
    void registerActions(ActionRegistry& registry);
    // Whether one of the window's alerts is waiting for an answer.
    bool isModalAlertRunning() const { return modalAlertsRunning_ > 0; }

    // ---- Chunk capsules ----
    // The chunk capsules of a slice or tail (none in other modes).
    FloatingCapsule* loadPreviousCapsule() const;
    FloatingCapsule* loadNextCapsule() const;
    void installChunkCapsules();
    void updateCapsules();
    void loadPreviousChunkClicked();
    void loadNextChunkClicked();

private:
    // Alerts of the live-file handlers: counted while they wait, and a lag
    // report held meanwhile is handled when the last one ends.
    void runLiveAlert(const AlertRequest& alert, std::function<void(int)> completion);
    void replayDeferredTailLag();
    void pauseFollowing();
    void resumeFollowing();
    bool isFollowing() const;
    void reloadKeepingOrReporting(const std::string& successMessage);
    void applyCatchUp(bool automatic, bool force, bool resumeFollowing);

    WindowText& text_;
    WindowMessages& messages_;
    WindowShell& shell_;
    const WindowSaveState& saving_;
    platform::ObserverTokens observers_;
    QPointer<QToolButton> followToggleButton_;
    QPointer<QAction> followToolbarAction_;
    QPointer<FloatingCapsule> loadPreviousCapsule_;
    QPointer<FloatingCapsule> loadNextCapsule_;
    int modalAlertsRunning_ = 0;
    bool externalChangePromptOpen_ = false;
    int64_t lastObservedOriginY_ = 0;
    // The alerts' and posted callbacks reach the feature only while it
    // exists.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
