/*
 * Keeps an editor window in step with a file that changes on disk or is followed as it grows:
 * document events arrive through observers and each handler turns them into messages, alerts,
 * reloads or a change of follow state. The document's tail follower holds whether the file is
 * followed, while flags here remember why following is paused, which decides what may resume it. A
 * lag report above the threshold either skips ahead or pauses, and waits while an alert is open.
 * Alert answers come back later through guarded callbacks, so the handlers look at the document
 * again when they act on one. Capsules over the text load more of a slice or a tail, and depend on
 * the scroll origin and the loaded range.
 */
#include "window/WindowLiveFiles.h"

#include <QApplication>
#include <QMainWindow>
#include <QStyle>
#include <QToolButton>
#include <QWidgetAction>
#include <filesystem>

#include <algorithm>
#include <cmath>

#include "document/TailFollower.h"
#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"
#include "platform/ByteCountFormatter.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"
#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"
#include "render/ui/TextPane.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/ViewportRenderer.h"
#include "window/StatusBarView.h"
#include "window/WindowCapsules.h"
#include "window/WindowDialogs.h"
#include "window/WindowHost.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace {

using document::LargeFileOpenMode;
using document::TavrinDocument;

std::string sizeText(uint64_t bytes) {
    return platform::formatByteCount(bytes, platform::kUnitsKBtoGB);
}

// The formatter takes a signed number, so a larger offset is cut to the greatest int64_t instead
// of turning negative in the cast.
std::string groupedOffset(uint64_t value) {
    return platform::formatGroupedInteger(static_cast<int64_t>(
        std::min<uint64_t>(value, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))));
}

std::string quotedName(const fs::path& url) {
    return "\u201C" + platform::displayPath(url.filename()) + "\u201D";
}

// Decides in handleTailLag() whether a large lag is caught up at once. For other encodings a
// catch-up reloads the file, so there following pauses and the user starts it.
bool isUTF8Source(storage::DetectedEncoding encoding) {
    return encoding == storage::DetectedEncoding::utf8 ||
           encoding == storage::DetectedEncoding::utf8WithBOM;
}

// The sentence of a reload the document turned away because a save runs.
std::string reloadWhileSavingText(const TavrinDocument& document) {
    // No edit is tried here: the outcome is put together by hand, with the refusedWhileSaving
    // status, so that the document words the reason.
    return document.editUnavailableMessage(
        "Reload",
        document::EditOutcome{0, 0, true, false, document::EditStatus::refusedWhileSaving, 0});
}

constexpr const char* kReloadFailedText =
    "Reload failed \u2014 the file is no longer at its original path; keeping the in-memory "
    "version";

}  // namespace

// Only stores its collaborators. Nothing is observed until installDocumentHooks() and
// installTailHooks() run, and the window owner must keep the referenced objects alive longer than
// this one.
WindowLiveFiles::WindowLiveFiles(WindowText& text, WindowMessages& messages, WindowShell& shell,
                                 const WindowSaveState& saving)
    : text_(text), messages_(messages), shell_(shell), saving_(saving) {}

WindowLiveFiles::~WindowLiveFiles() = default;

// The callbacks capture this without a guard and depend on the tokens kept in observers_. The
// document must already be set, and a second call would add a second set of observers, so that one
// reload would be handled twice.
void WindowLiveFiles::installDocumentHooks() {
    auto& d = *text_.document();
    observers_.push_back(d.events().onDidReload.add([this] { handleDocumentReload(); }));
    observers_.push_back(
        d.events().onTailReadError.add([this](int error) { handleTailReadError(error); }));
    observers_.push_back(d.events().onFollowedBytesKeptInMemory.add(
        [this](int error) { handleFollowedBytesKeptInMemory(error); }));
    observers_.push_back(
        d.events().onExternalChangeNeedsPrompt.add([this] { presentExternalChangePrompt(); }));
    observers_.push_back(d.events().onExternalLifecycleEvent.add(
        [this](document::TavrinDocument::ExternalLifecycleEvent event) {
            handleExternalLifecycleEvent(event);
        }));
    observers_.push_back(d.events().onEditBlockedDuringSave.add([this] { reportSaveInFlight(); }));
}

// Shares observers_ with installDocumentHooks(), so both sets end together. The appended byte
// count is dropped because handleTailAppended() reads the new state from the document.
void WindowLiveFiles::installTailHooks() {
    auto& d = *text_.document();
    observers_.push_back(d.events().onTailAppended.add([this](uint64_t) { handleTailAppended(); }));
    observers_.push_back(d.events().onTailRotationDetected.add([this] { handleTailRotation(); }));
    observers_.push_back(d.events().onTailTruncationDetected.add([this] { handleTruncation(); }));
    observers_.push_back(
        d.events().onTailLagChanged.add([this](uint64_t lag) { handleTailLag(lag); }));
    observers_.push_back(d.events().onTierPromotionStateChanged.add(
        [this](const document::TavrinDocument::TierPromotionState& state) {
            handleTierPromotion(state);
        }));
}

void WindowLiveFiles::windowWillClose() {
    // Ends the document's callbacks into a closing window. Alerts and posted tasks do not hang on
    // these tokens; they go by alive_ and shell_.isClosed() instead.
    observers_.clear();
}

QToolButton* WindowLiveFiles::followToggleButton() const {
    return followToggleButton_;
}

QAction* WindowLiveFiles::followToolbarAction() const {
    return followToolbarAction_;
}

FloatingCapsule* WindowLiveFiles::loadPreviousCapsule() const {
    return loadPreviousCapsule_;
}

// Set for slices alone: the end of a tail grows by following, so it gets just the capsule at the
// top.
FloatingCapsule* WindowLiveFiles::loadNextCapsule() const {
    return loadNextCapsule_;
}

// ---- Alerts ----

void WindowLiveFiles::runLiveAlert(const AlertRequest& alert, std::function<void(int)> completion) {
    // Raised before the alert is shown, so that a lag report coming in while it is open is put
    // aside. The count goes down again when the answer arrives, even if the window has closed by
    // then.
    ++modalAlertsRunning_;
    messages_.runAlert(alert,
                       alive_.guard([this, completion = std::move(completion)](int response) {
                           // Has to come before the completion, after which this object's members
                           // may no longer be there to change.
                           --modalAlertsRunning_;
                           if (shell_.isClosed()) return;
                           // Made before `completion` runs: the feature may be gone after it.
                           auto replay = alive_.guard([this] {
                               if (!shell_.isClosed()) replayDeferredTailLag();
                           });
                           completion(response);
                           // The completion may have opened a further alert, as Follow New File
                           // does with unsaved edits. The count is then back at 1, so the replay
                           // leaves the lag in place until that alert is answered too.
                           replay();
                       }));
}

void WindowLiveFiles::replayDeferredTailLag() {
    // Called after an alert's answer and after each append. With no lag put aside it does nothing,
    // so callers need not check.
    if (!deferredTailLag || isModalAlertRunning()) return;
    const uint64_t lag = *deferredTailLag;
    deferredTailLag.reset();
    // This is the lag as it was reported, not read anew. handleTailLag() tests the follow state
    // again, so if the answer to the alert paused following, no catch-up starts.
    handleTailLag(lag);
}

// ---- Reloads and external changes ----

void WindowLiveFiles::clampSelectionsToDocument() {
    // Both ends are cut to the new length, which leaves valid but perhaps empty selections. With a
    // new length of 100, a selection from 90 to 150 becomes 90 to 100, and cursors at 120 and 150
    // both become 100 and count as one.
    const uint64_t length = text_.document()->length();
    auto clamp = [length](storage::Selection selection) {
        return storage::Selection{std::min(selection.anchor, length),
                                  std::min(selection.head, length)};
    };
    // The split pane may be absent, hence the null test. A pane without an editor view has a
    // single selection to clamp; the others may have many cursors.
    for (WindowPane* pane : {&text_.editorView(), text_.splitEditorView()}) {
        if (!pane) continue;
        auto* view = pane->editorView();
        if (!view) {
            pane->setSelection(clamp(pane->selection()));
            continue;
        }
        // Every cursor of the pane, the primary first; cursors that land on
        // the same place become one.
        auto& interaction = view->interaction();
        std::vector<storage::Selection> clamped;
        for (const auto& selection : interaction.allSelections()) {
            const auto kept = clamp(selection);
            if (std::ranges::find(clamped, kept) == clamped.end()) clamped.push_back(kept);
        }
        // Index 0 is still the primary: it is clamped first into an empty list, so a later
        // duplicate is the one dropped.
        interaction.setSelections(std::move(clamped), 0);
    }
}

void WindowLiveFiles::handleDocumentReload() {
    shell_.probe("handleDocumentReload");
    // False when the swap that made this reload brought its line index along. The answer decides
    // below whether a build starts, and is passed on to the onReloaded listeners.
    const bool builtNewIndex = !text_.document()->saveState().lastSwapAdoptedIndex();
    // The pane reads the new storage at its next frame; its syntax state and
    // selection belong to the old bytes (the selection is clamped to the new
    // length).
    auto& renderer = text_.editorView().renderer();
    renderer.resetSyntaxState();
    renderer.invalidateLayoutCaches();
    // Comes before the pane is told of the change, so that it does not meet offsets past the end
    // of a file that became shorter.
    clampSelectionsToDocument();
    // A new index builds; its steps reach the window through the
    // index-progress observer. An adopted one only needs a redraw.
    if (builtNewIndex) text_.document()->indexUpkeep().startBuild();
    text_.editorView().documentDidChange();
    updateCapsules();
    onReloaded.notify(builtNewIndex);
    // Moving a slice and refreshing after a save also end in a reload, but the window caused those
    // itself, so the message about an external change would be wrong.
    if (!isRepositioningSlice && !saving_.refreshingAfterSave()) {
        messages_.showMessage("File changed externally \u2014 reloaded");
    }
    text_.refreshStatus();
    text_.updateCaretPosition();
}

void WindowLiveFiles::presentExternalChangePrompt() {
    shell_.probe("presentExternalChangePrompt");
    // One prompt at a time: later changes are answered by it.
    if (externalChangePromptOpen_ || shell_.isClosed()) return;
    // Stays set until the answer arrives. If the window closes first the answer is dropped and the
    // flag remains, which does no harm because a closed window does not ask again.
    externalChangePromptOpen_ = true;
    AlertRequest alert;
    alert.message = quotedName(text_.document()->url()) + " changed on disk";
    alert.informative =
        "You have unsaved changes. Reload from disk to discard your edits, or keep your in-memory "
        "version (the on-disk changes will be ignored until the next reload).";
    alert.buttons = {"Keep Mine", "Reload", "Compare\u2026"};
    // The response is the button's index in the list above: 0 keeps, 1 reloads, 2 compares. A
    // different value leaves the change undecided and just allows the next prompt.
    runLiveAlert(alert, alive_.guard([this](int response) {
        externalChangePromptOpen_ = false;
        switch (response) {
            case 0:
                keepMineOverExternalChange();
                break;
            case 1:
                reloadOverExternalChange();
                break;
            case 2:
                // Asked again when the window is next activated.
                externalChangePromptDeferred = true;
                shell_.compareWithDisk();
                break;
            default:
                break;
        }
        text_.refreshStatus();
    }));
}

void WindowLiveFiles::keepMineOverExternalChange() {
    text_.document()->externalChanges().keepThisVersionOverExternalChange();
    messages_.showMessage(
        "Keeping your version \u2014 external changes ignored; Save will overwrite them");
}

void WindowLiveFiles::reloadOverExternalChange() {
    auto& document = *text_.document();
    // Tested first because a false from reloadFromDisk() is reported as a file missing from its
    // path, which would be the wrong reason while a save runs.
    if (document.isSaveInProgress()) {
        messages_.showWarning(reloadWhileSavingText(document));
    } else if (!document.reloadFromDisk(false)) {
        messages_.showError(kReloadFailedText, true);
    }
}

void WindowLiveFiles::handleExternalLifecycleEvent(TavrinDocument::ExternalLifecycleEvent event) {
    shell_.probe("handleExternalLifecycleEvent");
    using Event = TavrinDocument::ExternalLifecycleEvent;
    switch (event) {
        case Event::volumeRevoked:
            messages_.showWarning("Volume disappeared \u2014 document remains in memory", true);
            break;
        case Event::movedOrRenamed:
            if (const auto& moved = text_.document()->externalChanges().movedToPath()) {
                messages_.showWarning(
                    "File moved to " + *moved +
                        " \u2014 document remains in memory; bookmarks and markers "
                        "follow it there; Save still writes the original path",
                    true);
            } else {
                messages_.showWarning(
                    "File was moved or renamed \u2014 document remains in memory; Save re-creates "
                    "it at the original path",
                    true);
            }
            break;
        case Event::deleted: {
            const auto* follower = text_.document()->tail().follower();
            // Both amounts are 0 when the document has no follower, so a file that was not
            // followed gets the plain message.
            const uint64_t drained = follower ? follower->drainedAfterRename() : 0;
            const uint64_t backlog = follower ? follower->backlogAtDeletion() : 0;
            if (drained == 0 && backlog == 0) {
                messages_.showWarning("File was deleted. The document remains in memory", true);
                break;
            }
            std::vector<std::string> parts;
            if (drained > 0) parts.push_back(sizeText(drained) + " were read after the rename");
            if (backlog > 0) parts.push_back(sizeText(backlog) + " could not be read");
            std::string text = "The file was deleted or moved away. ";
            // The separator goes before each part but the first: with 3 KB drained and 1 KB unread
            // the text holds both joined by a semicolon, with one amount there is none.
            for (size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
            messages_.showWarning(text + ".", true);
            break;
        }
    }
    refreshFollowButton();
    text_.refreshStatus();
}

void WindowLiveFiles::reportSaveInFlight() {
    shell_.probe("reportSaveInFlight");
    messages_.showMessage("Saving\u2026 \u2014 editing resumes when the save finishes", true);
}

void WindowLiveFiles::handleTruncation() {
    // Three cases, in this order: a running save rules out a reload, so following stays paused;
    // unsaved edits need the user's answer; otherwise the file is reloaded at once. The save comes
    // first because asking about edits is pointless while the reload would be refused.
    shell_.probe("handleTruncation");
    refreshFollowButton();
    auto& document = *text_.document();
    if (document.isSaveInProgress()) {
        // The follower stays paused; Follow tries again after the save.
        messages_.showWarning(
            "File was truncated \u2014 " + reloadWhileSavingText(document) + "; Follow paused",
            true);
        return;
    }
    if (text_.hasUnsavedChanges()) {
        // Reloading would drop the edits: the user decides.
        AlertRequest alert;
        alert.message = quotedName(document.url()) + " was truncated on disk";
        alert.informative =
            "You have unsaved changes. Reload from the new end of the file to discard your edits, "
            "or keep your in-memory version (following stays paused).";
        alert.buttons = {"Keep Mine", "Reload"};
        runLiveAlert(alert, alive_.guard([this](int response) {
            if (response == 1) {
                reloadKeepingOrReporting("File was truncated \u2014 reloaded from new end");
                return;
            }
            messages_.showWarning("File was truncated \u2014 keeping your version; Follow paused",
                                  true);
            refreshFollowButton();
        }));
        return;
    }
    reloadKeepingOrReporting("File was truncated \u2014 reloaded from new end");
}

// Reloads a tail document and follows again from its new end; a refused or
// failed reload leaves the window as it was and says so.
void WindowLiveFiles::reloadKeepingOrReporting(const std::string& successMessage) {
    auto& document = *text_.document();
    // Tested here although handleTruncation() has done so, because this also runs from alert
    // answers, and a save may have begun while the alert was open.
    if (document.isSaveInProgress()) {
        messages_.showWarning(reloadWhileSavingText(document), true);
        refreshFollowButton();
        return;
    }
    if (!document.reloadFromDisk(false)) {
        messages_.showError(kReloadFailedText, true);
        refreshFollowButton();
        return;
    }
    // The follower of the replaced content is stopped only after the reload has succeeded, so the
    // failure paths above keep it. It must be gone before following is switched on again, so that
    // the old position is not carried over.
    document.tail().stopFollower();
    resumeFollowing();
    followPausedByScroll = false;
    scrollToTailEnd();
    refreshFollowButton();
    messages_.showMessage(successMessage);
}

// ---- Tail following ----

bool WindowLiveFiles::isFollowing() const {
    // A document may have no follower at all, which counts as not following.
    const auto* follower = text_.document()->tail().follower();
    return follower && follower->isFollowing();
}

void WindowLiveFiles::pauseFollowing() {
    // Does nothing for a document not opened as a tail. It records no reason: a caller that wants
    // following to come back by scrolling or by Catch Up sets followPausedByScroll or
    // followPausedForCatchUp itself.
    if (text_.document()->openMode().kind == LargeFileOpenMode::Kind::tail) {
        text_.document()->tail().setFollowing(false);
    }
}

void WindowLiveFiles::resumeFollowing() {
    text_.document()->tail().setFollowing(true);
    // Cleared only if following really came on; otherwise Catch Up to Live would lose the flag
    // that keeps it enabled. followPausedByScroll is left for the callers to clear.
    if (isFollowing()) followPausedForCatchUp = false;
}

void WindowLiveFiles::installFollowButton() {
    // A second call returns here, so there is one button and one connection to the pane. Other
    // documents get no button, which is why refreshFollowButton() accepts a null one.
    if (followToggleButton_ || text_.document()->openMode().kind != LargeFileOpenMode::Kind::tail)
        return;
    auto* button = new QToolButton();
    button->setObjectName(QStringLiteral("tavrin.follow"));
    button->setText(QStringLiteral("Follow"));
    button->setIcon(QIcon::fromTheme(QStringLiteral("go-bottom-symbolic"),
                                     button->style()->standardIcon(QStyle::SP_ArrowDown)));
    button->setToolTip(QStringLiteral("Follow tail"));
    button->setAccessibleDescription(QStringLiteral("Follow tail"));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // Qt flips a checkable button before it emits clicked(), and refreshFollowButton() then sets
    // the state that really holds. setChecked() does not emit clicked(), so that correction does
    // not start another toggle.
    button->setCheckable(true);
    QFont font = button->font();
    font.setPointSizeF(render::uiPointSize(12));
    font.setWeight(QFont::Medium);
    button->setFont(font);
    // The button's state is set by the window; a click asks for a toggle.
    connect(button, &QToolButton::clicked, this, [this] { followToggleClicked(); });
    followToggleButton_ = button;
    // Taken after the font, icon and text are set, since the size hint depends on them.
    button->setFixedHeight(button->sizeHint().height());
    // The toolbar's Follow item shows the button through this action, kept
    // while the item is out of the toolbar.
    auto* action = new QWidgetAction(shell_.window());
    // The action takes ownership of the button, and the window is the action's parent, so both go
    // away with the window and nothing here deletes them.
    action->setDefaultWidget(button);
    followToolbarAction_ = action;
    if (auto* pane = qobject_cast<render::TextPane*>(text_.editorView().widget())) {
        // Starts the comparison from the present position, so that the first viewChanged without a
        // scroll is not taken for the user moving the view.
        lastObservedOriginY_ = pane->scrollOriginY();
        connect(pane, &render::TextPane::viewChanged, this,
                [this] { scrollViewBoundsDidChange(); });
    }
    refreshFollowButton();
}

void WindowLiveFiles::refreshFollowButton() {
    if (!followToggleButton_) return;
    const auto* follower = text_.document()->tail().follower();
    const bool following = follower && follower->isFollowing();
    const bool dark = render::EditorTheme::current().dark();
    QString tint;
    if (following && follower->lagBytes() > 0) {
        followToggleButton_->setText(QString::fromStdString(
            "Following \u00b7 " + sizeText(follower->lagBytes()) + " behind"));
        tint = render::toQColor(render::systemColor(render::SystemColor::orange, dark)).name();
    } else if (following) {
        followToggleButton_->setText(QStringLiteral("Following"));
        tint = render::toQColor(render::systemColor(render::SystemColor::green, dark)).name();
    } else {
        followToggleButton_->setText(QStringLiteral("Follow"));
    }
    followToggleButton_->setChecked(following);
    // A style sheet is parsed again whenever it is set: only a new tint is.
    const QString style =
        tint.isEmpty() ? QString() : QStringLiteral("QToolButton { color: %1; }").arg(tint);
    if (followToggleButton_->styleSheet() != style) followToggleButton_->setStyleSheet(style);
    // Its lag changes with every block read: a fixed size keeps the toolbar
    // from being laid out anew each time.
    followToggleButton_->ensurePolished();
    // Measured after the button is polished, so that the style sheet just set counts. With a digit
    // 7 pixels wide the width moves in steps of 14; the lower bound of 1 keeps the step from being
    // zero.
    const int digit =
        std::max(1, followToggleButton_->fontMetrics().horizontalAdvance(QLatin1Char('0')));
    fitWidthInSteps(*followToggleButton_, followToggleButton_->sizeHint().width(), 2 * digit);
}

void WindowLiveFiles::followToggleClicked() {
    shell_.probe("followToggleClicked");
    // A click overrides a pause made by scrolling. Were the flag kept, a pause by click would end
    // as soon as the user scrolled to the end of the text.
    followPausedByScroll = false;
    if (text_.document()->tail().follower()) {
        const bool wasFollowing = isFollowing();
        if (wasFollowing) {
            pauseFollowing();
            refreshFollowButton();
            return;
        }
        resumeFollowing();
    } else {
        resumeFollowing();
    }
    // Resuming also goes to the end: with the view left further up, the user's next scroll there
    // would pause following again.
    scrollToTailEnd();
    refreshFollowButton();
}

void WindowLiveFiles::scrollToTailEnd() {
    auto* pane = qobject_cast<render::TextPane*>(text_.editorView().widget());
    if (!pane) return;
    // Marks the coming viewChanged signals as the window's own, so that
    // scrollViewBoundsDidChange() does not read them as the user scrolling. It is cleared from the
    // main loop and not below, so that signals sent before that task runs are covered as well.
    isAutoScrolling = true;
    pane->scrollToEnd();
    lastObservedOriginY_ = pane->scrollOriginY();
    platform::mainLoop().post(alive_.guard([this] { isAutoScrolling = false; }));
}

void WindowLiveFiles::scrollViewBoundsDidChange() {
    auto* pane = qobject_cast<render::TextPane*>(text_.editorView().widget());
    if (!pane) return;
    const int64_t origin = pane->scrollOriginY();
    const bool moved = origin != lastObservedOriginY_;
    // Stored before the early return, so that a scroll made by the window does not show up as a
    // user's move at the next signal.
    lastObservedOriginY_ = origin;
    if (isAutoScrolling || text_.document()->openMode().kind != LargeFileOpenMode::Kind::tail)
        return;
    // How far the end of the text is below the bottom of the pane.
    const double below = static_cast<double>(pane->maximumOriginY() - origin);
    const double halfLine = text_.editorView().renderer().lineHeight / 2;
    if (isFollowing() && below > halfLine) {
        // Growth alone does not pause: only the user moving the view does.
        if (!moved) return;
        pauseFollowing();
        followPausedByScroll = true;
        refreshFollowButton();
    } else if (followPausedByScroll && below <= halfLine) {
        // Reached only after a pause made by scrolling: one made by a click, a read error or a
        // wait for Catch Up does not end by moving to the end of the text.
        resumeFollowing();
        followPausedByScroll = false;
        refreshFollowButton();
    }
}

void WindowLiveFiles::handleTailAppended() {
    shell_.probe("handleTailAppended");
    // The panes drew the appended rows when the blocks were notified as
    // edits: the view takes the new line count, and draws only a pane that
    // was not brought up to this content.
    if (auto* view = text_.editorView().editorView()) {
        view->indexDidProgress();
    } else {
        text_.editorView().documentDidChange();
    }
    updateCapsules();
    // Comes after the view has taken the new line count, because the end to scroll to depends on
    // it. A reader who paused following keeps the position.
    if (isFollowing()) scrollToTailEnd();
    text_.refreshStatus();
    replayDeferredTailLag();
}

void WindowLiveFiles::handleTailLag(uint64_t lag) {
    shell_.probe("handleTailLag");
    refreshFollowButton();
    text_.refreshStatus();
    // The button and the status show each reported lag, but a lag of exactly kAutomaticCatchUpLag
    // still starts nothing, and neither does one reported while paused.
    if (lag <= kAutomaticCatchUpLag || !isFollowing()) return;
    if (isModalAlertRunning()) {
        // A later report replaces this one, so at most one lag waits for the alert to close.
        deferredTailLag = lag;
        return;
    }
    if (isUTF8Source(text_.document()->sourceEncoding())) {
        catchUp(true, false, std::nullopt);
        return;
    }
    pauseFollowing();
    // Without this flag the paused state would disable Catch Up to Live, the very command the
    // message points to, and a catch-up would not resume following.
    followPausedForCatchUp = true;
    refreshFollowButton();
    messages_.showWarning("Fell " + sizeText(lag) +
                              " behind; Follow paused. Catching up on a reopened file reloads it: "
                              "View \u25B8 Log \u25B8 Catch Up to Live when ready",
                          true);
}

ActionState WindowLiveFiles::catchUpTailToLiveState() const {
    // Paused by the user or by scrolling up it waits for following; a pause
    // whose message names Catch Up keeps it.
    const auto& d = *text_.document();
    const auto* follower = d.tail().follower();
    return ActionState{d.openMode().kind == document::LargeFileOpenMode::Kind::tail && follower &&
                       (follower->isFollowing() || followPausedForCatchUp)};
}

ActionState WindowLiveFiles::openSkippedTailRangeAsSliceState() const {
    const auto& d = *text_.document();
    const auto& skip = d.tail().lastSkip();
    const bool transcoded = d.transcodeScratchURL().has_value();
    ActionState state{skip && skip->lower < skip->upper && !transcoded};
    // The reason is given only when something was skipped; without a skip the command is off
    // because there is nothing to open.
    state.toolTip = skip && transcoded ? "Skipped ranges of reopened (transcoded) files "
                                         "cannot be opened as a slice yet"
                                       : "";
    return state;
}

platform::ActionSpecs WindowLiveFiles::actionSpecs() {
    static constexpr platform::ActionSpec kSpecs[] = {
        {kCatchUpTailToLiveAction, "Catch Up to Live"},
        {kOpenSkippedTailRangeAsSliceAction, "Open Skipped Range as Slice"},
    };
    return kSpecs;
}

void WindowLiveFiles::registerActions(ActionRegistry& registry) {
    registry.add(
        kCatchUpTailToLiveAction, [this](int) { return catchUpTailToLiveState(); },
        [this](int) { catchUpTailToLive(); });
    registry.add(
        kOpenSkippedTailRangeAsSliceAction,
        [this](int) { return openSkippedTailRangeAsSliceState(); },
        [this](int) { openSkippedTailRangeAsSlice(); });
}

void WindowLiveFiles::catchUpTailToLive() {
    shell_.probe("catchUpTailToLive");
    catchUp(false, false, std::nullopt);
}

void WindowLiveFiles::catchUp(bool automatic, bool force, std::optional<bool> resumeFollowing) {
    // A caller without a wish gets following back if it is on now or was paused by scrolling or
    // for a catch-up. A pause the user clicked sets neither flag, so it is left alone. This is
    // settled before the catch-up, which may change the follow state.
    applyCatchUp(
        automatic, force,
        resumeFollowing.value_or(isFollowing() || followPausedByScroll || followPausedForCatchUp));
}

void WindowLiveFiles::applyCatchUp(bool automatic, bool force, bool resume) {
    auto& document = *text_.document();
    const std::string keep = sizeText(kCatchUpKeepBytes);
    // No value means refused, with the reason to be read from lastCatchUpRefusal(). A value with
    // equal ends means the catch-up worked and skipped nothing. With force set, unsaved edits are
    // given up.
    const auto skipped = document.tail().catchUpToLive(kCatchUpKeepBytes, force);
    if (!skipped) {
        using Refusal = TavrinDocument::CatchUpRefusal;
        const auto refusal = document.tail().lastCatchUpRefusal();
        switch (refusal.value_or(Refusal::noBacklog)) {
            case Refusal::notTail:
            case Refusal::noBacklog:
                // Automatic attempts stay quiet here and in the save case below, since the user
                // asked for nothing; a later lag report above the threshold tries again.
                if (!automatic)
                    messages_.showMessage("Already within " + keep + " of the end of the file");
                break;
            case Refusal::saveInProgress:
                if (!automatic)
                    messages_.showWarning(
                        "Catch Up unavailable while saving \u2014 try again in a moment");
                break;
            case Refusal::unsavedEdits:
                if (automatic) {
                    // The pause stops the repetition: while following stayed on, the next large
                    // lag would be refused again and warn again.
                    pauseFollowing();
                    followPausedForCatchUp = true;
                    refreshFollowButton();
                    messages_.showWarning(
                        "Fell too far behind with unsaved edits; Follow paused. Save or discard "
                        "them, then View \u25B8 Log \u25B8 Catch Up to Live",
                        true);
                } else {
                    AlertRequest alert;
                    alert.message = "Discard unsaved edits and catch up?";
                    alert.informative = "Catching up reloads the last " + keep +
                                        " of the file. The edits made in this window and the "
                                        "undo history will be lost.";
                    alert.buttons = {"Discard and Catch Up", "Cancel"};
                    // The second attempt uses the resume decision of the first, so flags that
                    // change while the alert is open do not alter what the user asked for.
                    runLiveAlert(alert, alive_.guard([this, resume](int response) {
                        if (response == 0) applyCatchUp(false, true, resume);
                    }));
                }
                break;
            case Refusal::reloadFailed:
                messages_.showError(
                    "Catch Up could not reload the file; still following from where it was", true);
                break;
            case Refusal::sourceUnavailable:
                messages_.showError(
                    "Could not read the file on disk. Catch Up left the window where it was.",
                    true);
                break;
        }
        refreshFollowButton();
        return;
    }
    text_.editorView().documentDidChange();
    scrollToTailEnd();
    // An automatic catch-up starts only while following, so this concerns the command, which can
    // also run during a pause.
    if (!automatic && resume && !isFollowing()) {
        resumeFollowing();
        followPausedByScroll = false;
    }
    // A lag put aside earlier describes a backlog that has just been dealt with, and replaying it
    // would start another catch-up.
    deferredTailLag.reset();
    refreshFollowButton();
    text_.refreshStatus();
    std::string text = std::string(automatic ? "Fell too far behind; caught up" : "Caught up") +
                       " to the last " + keep + ".";
    // The range is half-open, while the message names the last byte itself. A skip from 1000 to
    // 5000 is a size of 4000 and is shown as bytes 1,000 to 4,999; an empty range is not
    // mentioned.
    if (skipped->upper > skipped->lower) {
        text += " Skipped " + sizeText(skipped->upper - skipped->lower) + " (bytes " +
                groupedOffset(skipped->lower) + " to " + groupedOffset(skipped->upper - 1) +
                "); View \u25B8 Log \u25B8 Open Skipped Range as Slice reads them.";
    }
    if (document.tail().pendingWindowMoveAnchors()) {
        text += " Bookmarks re-anchor when the index completes.";
    }
    messages_.showMessage(text, true);
}

void WindowLiveFiles::handleTailRotation() {
    shell_.probe("handleTailRotation");
    refreshFollowButton();
    const auto* follower = text_.document()->tail().follower();
    const uint64_t backlog = follower ? follower->backlogAtRotation() : 0;
    AlertRequest alert;
    alert.informational = true;
    alert.message = "Log file rotated";
    alert.informative = quotedName(text_.document()->url()) +
                        " was replaced by a new file at the same path. " +
                        (backlog > 0 ? sizeText(backlog) +
                                           " of the rotated file had not been read yet; they "
                                           "remain in the rotated file, not in this window. "
                                     : std::string()) +
                        "Switch to the new file to continue tailing, or stay on the rotated "
                        "content already loaded.";
    alert.buttons = {"Stay on Old", "Follow New File"};
    runLiveAlert(alert, alive_.guard([this](int response) {
        auto stay = [this] {
            messages_.showWarning("Log rotated \u2014 staying on previous file content", true);
            refreshFollowButton();
        };
        // Whatever is not an explicit choice of the new file, a dismissed alert included, stays on
        // the loaded content.
        if (response != 1) {
            stay();
            return;
        }
        // Asked at the time of the answer and not when the rotation was found, so edits made in
        // between count.
        if (!text_.hasUnsavedChanges()) {
            reloadKeepingOrReporting("Following the new file");
            return;
        }
        // Following the new file reloads it: edits are not dropped unasked.
        AlertRequest discard;
        discard.message = "Discard unsaved edits and follow the new file?";
        discard.informative =
            "Following the new file reloads it. The edits made in this window and the undo "
            "history will be lost.";
        discard.buttons = {"Discard and Follow", "Cancel"};
        // The second alert is answered after this callback has returned, so it holds its own copy
        // of stay.
        runLiveAlert(discard, alive_.guard([this, stay](int answer) {
            if (answer == 0) {
                reloadKeepingOrReporting("Following the new file");
            } else {
                stay();
            }
        }));
    }));
}

void WindowLiveFiles::handleTierPromotion(const TavrinDocument::TierPromotionState& state) {
    shell_.probe("handleTierPromotion");
    using Kind = TavrinDocument::TierPromotionState::Kind;
    switch (state.kind) {
        case Kind::started:
            messages_.showMessage("Promoting index to disk\u2026", true);
            break;
        case Kind::completed:
            messages_.showMessage("Index promoted to disk-backed storage");
            // A promotion can end while the file is followed, so the lag on the button and the
            // status are read again.
            refreshFollowButton();
            text_.refreshStatus();
            break;
        case Kind::failed:
            messages_.showError("Index promotion failed: " + state.error, true);
            break;
    }
}

void WindowLiveFiles::handleTailReadError(int errorNumber) {
    shell_.probe("handleTailReadError");
    // Sets no pause flag of its own, so following resumes when the user clicks Follow and not by
    // scrolling to the end.
    pauseFollowing();
    refreshFollowButton();
    messages_.showError(
        "Follow paused: the file could not be read (" + platform::errorText(errorNumber) + ")",
        true);
}

void WindowLiveFiles::handleFollowedBytesKeptInMemory(int errorNumber) {
    // Unlike a read error this does not pause following: the lines did arrive and only their place
    // of storage differs.
    shell_.probe("handleFollowedBytesKeptInMemory");
    messages_.showWarning("The scratch folder has no room for the followed lines (" +
                              platform::errorText(errorNumber) +
                              "); they are kept in memory until the next catch-up",
                          true);
}

void WindowLiveFiles::openSkippedTailRangeAsSlice() {
    shell_.probe("openSkippedTailRangeAsSlice");
    const auto& skip = text_.document()->tail().lastSkip();
    // Repeats the tests of openSkippedTailRangeAsSliceState(), so a call that does not come
    // through the enabled command gets the same answer. The upper end is passed on as exclusive.
    if (!skip || skip->lower >= skip->upper) return;
    if (text_.document()->transcodeScratchURL()) {
        messages_.showWarning(
            "Skipped ranges of reopened (transcoded) files cannot be opened as a slice yet", true);
        return;
    }
    shell_.host().openSkippedRange(text_.document()->url(), skip->lower, skip->upper,
                                   text_.document()->sourceEncoding());
}

// ---- Chunk capsules ----

void WindowLiveFiles::installChunkCapsules() {
    const auto kind = text_.document()->openMode().kind;
    const bool slice = kind == LargeFileOpenMode::Kind::windowedSlice;
    if (slice || kind == LargeFileOpenMode::Kind::tail) {
        auto* host = text_.editorView().widget();
        // The step in the units of every other size on screen (the slice's
        // badge, the diagnostics line).
        const QString step = QString::fromStdString(
            platform::formatByteCount(windowExtendChunkBytes, platform::kUnitsMBtoTB));
        loadPreviousCapsule_ = new FloatingCapsule(
            QStringLiteral("Load previous %1").arg(step), FloatingCapsule::Edge::top,
            [this] { loadPreviousChunkClicked(); }, host);
        if (slice) {
            loadNextCapsule_ = new FloatingCapsule(
                QStringLiteral("Load next %1").arg(step), FloatingCapsule::Edge::bottom,
                [this] { loadNextChunkClicked(); }, host);
        }
        if (auto* pane = qobject_cast<render::TextPane*>(host)) {
            connect(pane, &render::TextPane::viewChanged, this, [this] { updateCapsules(); });
        }
    }
    updateCapsules();
}

void WindowLiveFiles::updateCapsules() {
    if (!loadPreviousCapsule_ && !loadNextCapsule_) return;
    auto* pane = qobject_cast<render::TextPane*>(text_.editorView().widget());
    if (!pane) return;
    const auto lines = text_.document()->snapshot().lines();
    const uint64_t windowStart = lines.windowStart;
    // The offset up to which the text is loaded. It is held at windowStart or above, so an index
    // that has not got that far cannot place the loaded end before its beginning.
    const uint64_t reach = std::max(lines.bufferLength(), windowStart);
    const uint64_t total = text_.document()->length();
    const double margin = 6 * text_.editorView().renderer().lineHeight;
    // The bands the capsules cover over the text, while there is more to
    // load at their end: the document scrolls far enough past its last row
    // that the row shows above the Load Next capsule, and a caret goes clear
    // of them.
    const QRect viewport = pane->viewport()->geometry();
    render::TextPane::OverlayBand top;
    render::TextPane::OverlayBand bottom;
    if (loadPreviousCapsule_ && windowStart > 0) {
        // QRect::bottom() is the last row inside, hence the 1 added. With the viewport starting at
        // 0 and a capsule covering rows 10 to 39, the band is 40 high. It depends on there being
        // more to load, not on whether the capsule is shown just now.
        top = {std::max(0, loadPreviousCapsule_->homeGeometry().bottom() + 1 - viewport.top()),
               static_cast<int64_t>(margin)};
    }
    if (loadNextCapsule_ && reach < total) {
        // The same from below: in a viewport of rows 0 to 599 with a capsule starting at 560, the
        // band is 599 + 1 - 560 = 40.
        bottom = {std::max(0, viewport.bottom() + 1 - loadNextCapsule_->homeGeometry().top()),
                  static_cast<int64_t>(margin)};
    }
    pane->setOverlayBands(top, bottom);
    // Read after the bands are set, because they change how far the document can scroll.
    const auto origin = static_cast<double>(pane->scrollOriginY());
    const auto maximum = static_cast<double>(pane->maximumOriginY());
    // A capsule never covers the caret's row (at the very start of a slice
    // the row cannot scroll clear of the Load Previous capsule).
    std::optional<std::pair<int, int>> caretRows;
    if (auto* view = text_.editorView().editorView()) {
        const auto& interaction = view->interaction();
        if (const auto rect = interaction.caretRect(interaction.selection.head)) {
            // Turns the caret's place in the text into rows of the host widget. With the viewport
            // at 0, an origin of 900 and a caret at 1000.5 that is 17.2 high, the rows run from
            // 100 up to 118.
            const int y = viewport.top() + static_cast<int>(std::floor(rect->y - origin));
            const int height = static_cast<int>(std::ceil(rect->height));
            // A caret scrolled out of view leaves caretRows empty, so the capsules have nothing to
            // avoid.
            if (y + height > viewport.top() && y < viewport.bottom() + 1)
                caretRows = std::pair{y, y + height};
        }
    }
    if (loadPreviousCapsule_) {
        loadPreviousCapsule_->setAvoidedRows(caretRows);
        loadPreviousCapsule_->setShown(origin <= margin && windowStart > 0);
    }
    if (loadNextCapsule_) {
        loadNextCapsule_->setAvoidedRows(caretRows);
        loadNextCapsule_->setShown(maximum - origin <= margin && reach < total);
    }
}

void WindowLiveFiles::loadPreviousChunkClicked() {
    shell_.probe("loadPreviousChunkClicked");
    auto* pane = qobject_cast<render::TextPane*>(text_.editorView().widget());
    if (!pane) return;
    const auto& renderer = text_.editorView().renderer();
    // The position, top line and its row are all taken before the extension, which renumbers the
    // lines.
    const int64_t x = pane->scrollOriginX();
    const int64_t y = pane->scrollOriginY();
    // The line at the top, and how far into its rows the view starts.
    const auto top = pane->topLine();
    const auto topRow = top ? renderer.firstRow(*top) : std::nullopt;
    const auto result = text_.document()->tail().extendWindowBackward(windowExtendChunkBytes);
    // Nothing was loaded, so the view stays exactly where it was.
    if (!result) return;
    // Each pane must take the new range before the renderer is asked below for rows by the new
    // line numbers.
    for (WindowPane* each : text_.panes()) each->loadedRangeDidChange();
    // The lines above grew by lineCountChange: the text on screen stays.
    // Its rows move by the rows the new lines take, none for lines a filter
    // hides.
    const double h = renderer.lineHeight;
    // The fallback when the top line has no row before or after the extension: every new line
    // counts as one row. With rows 18 high, 50 new lines move an origin of 900 to 1800.
    int64_t shifted =
        y + static_cast<int64_t>(std::llround(h * static_cast<double>(result->lineCountChange)));
    if (top && topRow) {
        if (const auto row = renderer.firstRow(*top + result->lineCountChange)) {
            // Keeps a partly scrolled top row partly scrolled. With rows 18 high, an origin of 905
            // and the top line at row 50, this is 5; if the new lines take 30 rows, the line is at
            // row 80 and the origin becomes 1440 + 5 = 1445.
            const int64_t into =
                y - static_cast<int64_t>(std::llround(h * static_cast<double>(*topRow)));
            shifted = static_cast<int64_t>(std::llround(h * static_cast<double>(*row))) + into;
        }
    }
    pane->setScrollOrigin(x, shifted);
    // Follows the new scroll origin, since whether the capsule shows depends on its distance from
    // the start.
    updateCapsules();
    text_.refreshStatus();
    // The caret's line is that many lines further down.
    text_.updateCaretPosition();
}

void WindowLiveFiles::loadNextChunkClicked() {
    shell_.probe("loadNextChunkClicked");
    // The text is added below what is on screen, so no scroll correction is needed as it is for
    // the previous chunk. The callback may come later, when the window can already be closed.
    text_.document()->tail().extendWindowForward(
        windowExtendChunkBytes, alive_.guard([this](const storage::LineIndexSnapshot&) {
            if (shell_.isClosed()) return;
            text_.editorView().documentDidChange();
            updateCapsules();
            text_.refreshStatus();
        }));
    // Also done right away, so that the capsules match the state after the request without waiting
    // for the callback.
    updateCapsules();
}

}  // namespace tavrin::window
