// The window's side of live files: reloads, the external-change prompt, a
// file that moves or vanishes, tail following (the Follow button, pausing
// when the user scrolls up, catching up to the live end, rotation and
// truncation) and the chunk capsules of slices and tails.

#include <QApplication>
#include <QStyle>
#include <QToolButton>
#include <QWidgetAction>

#include <algorithm>

#include "document/TailFollower.h"
#include "editor/ui/EditorView.h"
#include "platform/ByteCountFormatter.h"
#include "platform/SystemError.h"
#include "render/EditorTheme.h"
#include "render/ui/TextPane.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/ViewportRenderer.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowCapsules.h"
#include "window/WindowPane.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

namespace {

using document::LargeFileOpenMode;
using document::TavrinDocument;

// Sizes in the messages and on the Follow button go through this one helper, so a lag is written
// in the same units wherever it appears.
std::string sizeText(uint64_t bytes) {
    return platform::formatByteCount(bytes, platform::kUnitsKBtoGB);
}

// The formatter takes a signed number, so the value is capped at the largest int64_t before the
// cast. An offset of 2^63 is thus shown as 2^63 - 1 and can't turn into a negative number.
std::string groupedOffset(uint64_t value) {
    return platform::formatGroupedInteger(static_cast<int64_t>(
        std::min<uint64_t>(value, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))));
}

// Only the last component of the path is quoted; the folder doesn't appear in the alerts that use
// this.
std::string quotedName(const fs::path& url) {
    return "\u201C" + url.filename().string() + "\u201D";
}

// handleTailLag picks its reaction by this test: a UTF-8 source, with or without a byte order
// mark, is caught up at once, while other encodings pause and wait for the user.
bool isUTF8Source(storage::DetectedEncoding encoding) {
    return encoding == storage::DetectedEncoding::utf8 ||
           encoding == storage::DetectedEncoding::utf8WithBOM;
}

// The sentence of a reload the document turned away because a save runs.
std::string reloadWhileSavingText(const TavrinDocument& document) {
    // No edit has been tried here. The outcome is built by hand with the status refusedWhileSaving
    // so that the document words the refusal of a reload as it words that of an edit.
    return document.editUnavailableMessage(
        "Reload",
        document::EditOutcome{0, 0, true, false, document::EditStatus::refusedWhileSaving, 0});
}

constexpr const char* kReloadFailedText =
    "Reload failed \u2014 the file is no longer at its original path; keeping the in-memory "
    "version";

}  // namespace

// ---- Alerts ----

void EditorWindowController::runLiveAlert(const AlertRequest& alert,
                                          std::function<void(int)> completion) {
    // The counter goes up before the dialog opens and down before the completion runs. A
    // completion that opens a second alert, as the one for a rotated log does, therefore takes the
    // count from 1 to 0 and back to 1, and the outer alert isn't counted twice.
    ++modalAlertsRunning_;
    QPointer<EditorWindowController> weakSelf = this;
    dialogs_->runAlert(window_, alert,
                       [weakSelf, completion = std::move(completion)](int response) {
                           if (!weakSelf) return;
                           --weakSelf->modalAlertsRunning_;
                           // An answer that arrives after the window closed is dropped. Because of
                           // this test and the null test above, the completions passed in from
                           // this file use their weak pointer without checking it again; calling
                           // one by another route would need its own check.
                           if (weakSelf->isWindowClosed) return;
                           completion(response);
                           // The completion may itself close or destroy the window, so both
                           // conditions are tested anew before the lag held back during the alert
                           // is handled.
                           if (weakSelf && !weakSelf->isWindowClosed)
                               weakSelf->replayDeferredTailLag();
                       });
}

// Runs after an alert is answered and after each append. The lag waits in deferredTailLag until no
// alert is open, and handleTailLag then decides afresh whether following is still on.
void EditorWindowController::replayDeferredTailLag() {
    if (!deferredTailLag || isModalAlertRunning()) return;
    const uint64_t lag = *deferredTailLag;
    // Emptied before the call, since handleTailLag may store a lag again and a later reset would
    // lose it.
    deferredTailLag.reset();
    handleTailLag(lag);
}

// ---- Reloads and external changes ----

void EditorWindowController::clampSelectionsToDocument() {
    // Both ends are cut to the new length separately. With a length of 100, a selection from 90 to
    // 150 becomes 90 to 100, and one from 120 to 150 becomes an empty one at 100.
    const uint64_t length = document_->length();
    auto clamp = [length](storage::Selection selection) {
        return storage::Selection{std::min(selection.anchor, length),
                                  std::min(selection.head, length)};
    };
    for (WindowPane* pane : {editorView_.get(), splitEditorView_.get()}) {
        if (!pane) continue;
        auto* view = pane->editorView();
        // A pane without an editor view has a single selection, so there is nothing to merge.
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
            // The first of equal selections is kept, so the primary stays at index 0, the index
            // passed to setSelections below. Cursors at 120 and 150 in a text cut to 100 both land
            // on 100 and leave one cursor.
            if (std::ranges::find(clamped, kept) == clamped.end()) clamped.push_back(kept);
        }
        interaction.setSelections(std::move(clamped), 0);
    }
}

void EditorWindowController::handleDocumentReload() {
    probe("handleDocumentReload");
    // Tells the two kinds of reload apart. With an adopted index neither the index build nor the
    // find state is started over; the layout, the selections and the capsules are renewed in both
    // cases.
    const bool builtNewIndex = !document_->lastSwapAdoptedIndex();
    // The pane reads the new storage at its next frame; its syntax state and
    // selection belong to the old bytes (the selection is clamped to the new
    // length).
    auto& renderer = editorView_->renderer();
    renderer.resetSyntaxState();
    renderer.invalidateLayoutCaches();
    // Done before the pane is told of the change, so that it doesn't take up the new text with a
    // selection that reaches past its end.
    clampSelectionsToDocument();
    // A new index builds; its steps reach the window through the
    // index-progress observer. An adopted one only needs a redraw.
    if (builtNewIndex) document_->startIndexBuild();
    editorView_->documentDidChange();
    updateCapsules();
    if (builtNewIndex) findHandleReload();
    if (csvMode_) csvMode_->documentReloaded();
    // While either flag is set the reload is not announced as an external change; the rest of the
    // refresh happens all the same.
    if (!isRepositioningSlice && !isRefreshingAfterSave) {
        showMessage("File changed externally \u2014 reloaded");
    }
    refreshStatus();
    updateCaretPosition();
}

void EditorWindowController::presentExternalChangePrompt() {
    probe("presentExternalChangePrompt");
    // One prompt at a time: later changes are answered by it.
    if (externalChangePromptOpen_ || isWindowClosed) return;
    // Set before the alert opens and cleared as its answer comes in, so changes that arrive in
    // between return at the check above. If the window closes first, the flag stays set, which
    // does no harm because a closed window never prompts.
    externalChangePromptOpen_ = true;
    AlertRequest alert;
    alert.message = quotedName(document_->url()) + " changed on disk";
    alert.informative =
        "You have unsaved changes. Reload from disk to discard your edits, or keep your in-memory "
        "version (the on-disk changes will be ignored until the next reload).";
    // The response is the index into this list: 0 keeps, 1 reloads, 2 compares. The order must
    // change together with the cases below.
    alert.buttons = {"Keep Mine", "Reload", "Compare\u2026"};
    QPointer<EditorWindowController> weakSelf = this;
    runLiveAlert(alert, [weakSelf](int response) {
        auto& self = *weakSelf;
        // Cleared before the answer is carried out, so a further change that shows up during a
        // reload or a comparison can open a new prompt.
        self.externalChangePromptOpen_ = false;
        switch (response) {
            case 0:
                self.keepMineOverExternalChange();
                break;
            case 1:
                self.reloadOverExternalChange();
                break;
            case 2:
                // Asked again when the window is next activated.
                self.externalChangePromptDeferred = true;
                self.host_->compareWithDisk(self);
                break;
            // A response outside the three buttons decides nothing: the edits stay and no reload
            // is made, but the flag is already down and the next change asks again.
            default:
                break;
        }
        self.refreshStatus();
    });
}

void EditorWindowController::keepMineOverExternalChange() {
    document_->keepThisVersionOverExternalChange();
    showMessage("Keeping your version \u2014 external changes ignored; Save will overwrite them");
}

void EditorWindowController::reloadOverExternalChange() {
    auto& document = *document_;
    // Checked here and not only when the prompt opens, because a save may have begun while the
    // question was on screen. A successful reload says nothing at this point; only a refusal or a
    // failure does.
    if (document.isSaveInProgress()) {
        showMessage(reloadWhileSavingText(document));
    } else if (!document.reloadFromDisk(false)) {
        showMessage(kReloadFailedText, true);
    }
}

void EditorWindowController::handleExternalLifecycleEvent(
    TavrinDocument::ExternalLifecycleEvent event) {
    probe("handleExternalLifecycleEvent");
    using Event = TavrinDocument::ExternalLifecycleEvent;
    switch (event) {
        case Event::volumeRevoked:
            showMessage("Volume disappeared \u2014 document remains in memory", true);
            break;
        case Event::movedOrRenamed:
            // The new path is known only in some cases. The message names it when there is one,
            // and otherwise says what a save will do at the original path.
            if (const auto& moved = document_->movedToPath()) {
                showMessage("File moved to " + *moved +
                                " \u2014 document remains in memory; bookmarks and markers "
                                "follow it there; Save still writes the original path",
                            true);
            } else {
                showMessage(
                    "File was moved or renamed \u2014 document remains in memory; Save re-creates "
                    "it at the original path",
                    true);
            }
            break;
        case Event::deleted: {
            // A document without a follower counts as 0 bytes drained and 0 left over, which leads
            // to the plain message below.
            const auto* follower = document_->tailFollower();
            const uint64_t drained = follower ? follower->drainedAfterRename() : 0;
            const uint64_t backlog = follower ? follower->backlogAtDeletion() : 0;
            if (drained == 0 && backlog == 0) {
                showMessage("File was deleted. The document remains in memory", true);
                break;
            }
            std::vector<std::string> parts;
            if (drained > 0) parts.push_back(sizeText(drained) + " were read after the rename");
            if (backlog > 0) parts.push_back(sizeText(backlog) + " could not be read");
            std::string text = "The file was deleted or moved away. ";
            // The separator goes in front of every part but the first. With both counts above zero
            // the text reads as two clauses joined by a semicolon; with one it has no stray
            // separator.
            for (size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
            showMessage(text + ".", true);
            break;
        }
    }
    // Reached by all three events, since each can leave the follower in another state than the
    // button shows.
    refreshFollowButton();
    refreshStatus();
}

void EditorWindowController::reportSaveInFlight() {
    probe("reportSaveInFlight");
    showMessage("Saving\u2026 \u2014 editing resumes when the save finishes", true);
}

// Takes the first case that applies: a running save only reports, unsaved edits ask, and a
// document without edits reloads right away. The save comes first because a reload would be turned
// away while it runs, whatever the user answered.
void EditorWindowController::handleTruncation() {
    probe("handleTruncation");
    refreshFollowButton();
    auto& document = *document_;
    if (document.isSaveInProgress()) {
        // The follower stays paused; Follow tries again after the save.
        showMessage(
            "File was truncated \u2014 " + reloadWhileSavingText(document) + "; Follow paused",
            true);
        return;
    }
    if (hasUnsavedChanges()) {
        // Reloading would drop the edits: the user decides.
        AlertRequest alert;
        alert.message = quotedName(document.url()) + " was truncated on disk";
        alert.informative =
            "You have unsaved changes. Reload from the new end of the file to discard your edits, "
            "or keep your in-memory version (following stays paused).";
        alert.buttons = {"Keep Mine", "Reload"};
        QPointer<EditorWindowController> weakSelf = this;
        runLiveAlert(alert, [weakSelf](int response) {
            // Only the Reload button drops the edits. Each other response, a dismissed dialog
            // included, keeps the text in memory and leaves following paused.
            if (response == 1) {
                weakSelf->reloadKeepingOrReporting(
                    "File was truncated \u2014 reloaded from new end");
                return;
            }
            weakSelf->showMessage("File was truncated \u2014 keeping your version; Follow paused",
                                  true);
            weakSelf->refreshFollowButton();
        });
        return;
    }
    reloadKeepingOrReporting("File was truncated \u2014 reloaded from new end");
}

// Reloads a tail document and follows again from its new end; a refused or
// failed reload leaves the window as it was and says so.
void EditorWindowController::reloadKeepingOrReporting(const std::string& successMessage) {
    auto& document = *document_;
    // Callers may come here from an alert that stayed open for a while, so a save that started in
    // the meantime is caught here even if the caller had checked before.
    if (document.isSaveInProgress()) {
        showMessage(reloadWhileSavingText(document), true);
        refreshFollowButton();
        return;
    }
    if (!document.reloadFromDisk(false)) {
        showMessage(kReloadFailedText, true);
        refreshFollowButton();
        return;
    }
    // The follower belongs to the content that was just replaced. It is stopped first so that
    // resumeFollowing doesn't carry on with its old position; the scroll comes last, when the new
    // text is in place. Before the reload has succeeded nothing of this is touched.
    document.stopTailFollower();
    resumeFollowing();
    followPausedByScroll = false;
    scrollToTailEnd();
    refreshFollowButton();
    showMessage(successMessage);
}

// ---- Tail following ----

bool EditorWindowController::isFollowing() const {
    // A paused tail may still have its follower, so the presence of one is not enough: both parts
    // of the test are needed.
    const auto* follower = document_->tailFollower();
    return follower && follower->isFollowing();
}

// Does nothing outside tail mode, so callers needn't check the mode. It leaves both pause flags
// alone; a caller that wants following to come back by itself sets the matching flag afterwards.
void EditorWindowController::pauseFollowing() {
    if (document_->openMode().kind == LargeFileOpenMode::Kind::tail) {
        document_->setTailFollowing(false);
    }
}

void EditorWindowController::resumeFollowing() {
    document_->setTailFollowing(true);
    // The flag falls only if following really started. After a failed attempt it stays set, and a
    // later catch-up still knows that following should be restored.
    if (isFollowing()) followPausedForCatchUp = false;
}

void EditorWindowController::installFollowButton() {
    // Safe to call again: the second call finds the button and returns, so the signals are
    // connected once.
    if (followToggleButton_ || document_->openMode().kind != LargeFileOpenMode::Kind::tail) return;
    auto* button = new QToolButton();
    button->setObjectName(QStringLiteral("tavrin.follow"));
    button->setText(QStringLiteral("Follow"));
    button->setIcon(QIcon::fromTheme(QStringLiteral("go-bottom-symbolic"),
                                     button->style()->standardIcon(QStyle::SP_ArrowDown)));
    button->setToolTip(QStringLiteral("Follow tail"));
    button->setAccessibleDescription(QStringLiteral("Follow tail"));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    // A checkable button flips its own check mark on a click, before the window has acted. The
    // refresh at the end of followToggleClicked sets the mark to what the follower really does.
    button->setCheckable(true);
    QFont font = button->font();
    font.setPointSizeF(render::uiPointSize(12));
    font.setWeight(QFont::Medium);
    button->setFont(font);
    // The button's state is set by the window; a click asks for a toggle.
    connect(button, &QToolButton::clicked, this, [this] { followToggleClicked(); });
    followToggleButton_ = button;
    // The height is fixed once here; refreshFollowButton later changes only the width.
    button->setFixedHeight(button->sizeHint().height());
    // The toolbar's Follow item shows the button through this action, kept
    // while the item is out of the toolbar.
    auto* action = new QWidgetAction(window_);
    // The action takes ownership of the button and is itself a child of the window, so neither is
    // deleted by hand.
    action->setDefaultWidget(button);
    followToolbarAction_ = action;
    if (auto* pane = qobject_cast<render::TextPane*>(editorView_->widget())) {
        // Recorded before the signal is connected, so that the first view change isn't mistaken
        // for a scroll by the user.
        lastObservedOriginY_ = pane->scrollOriginY();
        connect(pane, &render::TextPane::viewChanged, this,
                [this] { scrollViewBoundsDidChange(); });
    }
    refreshFollowButton();
}

// Reads the state anew from the follower at each call and keeps none of its own, so it can be
// called after any step. Orange means following with bytes still unread, green means following
// without a lag, and no tint means paused or no follower.
void EditorWindowController::refreshFollowButton() {
    if (!followToggleButton_) return;
    const auto* follower = document_->tailFollower();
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
    // Setting the mark from code doesn't emit clicked, the signal the window listens to, so this
    // can't start another toggle.
    followToggleButton_->setChecked(following);
    // A style sheet is parsed again whenever it is set: only a new tint is.
    const QString style =
        tint.isEmpty() ? QString() : QStringLiteral("QToolButton { color: %1; }").arg(tint);
    if (followToggleButton_->styleSheet() != style) followToggleButton_->setStyleSheet(style);
    // Its lag changes with every block read: a fixed size keeps the toolbar
    // from being laid out anew each time.
    followToggleButton_->ensurePolished();
    // The step must not be 0, hence the lower bound of 1. A digit 7 pixels wide gives a step of
    // 14, so a lag that gains or loses one digit need not change the width.
    const int digit =
        std::max(1, followToggleButton_->fontMetrics().horizontalAdvance(QLatin1Char('0')));
    fitWidthInSteps(*followToggleButton_, followToggleButton_->sizeHint().width(), 2 * digit);
}

void EditorWindowController::followToggleClicked() {
    probe("followToggleClicked");
    // Cleared first, since a click overrides a pause made by scrolling. If it stayed set after a
    // pause by button, scrolling back to the end would switch following on again against the
    // user's choice.
    followPausedByScroll = false;
    if (document_->tailFollower()) {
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
    scrollToTailEnd();
    refreshFollowButton();
}

void EditorWindowController::scrollToTailEnd() {
    auto* pane = qobject_cast<render::TextPane*>(editorView_->widget());
    if (!pane) return;
    // Stops scrollViewBoundsDidChange from taking this jump for a scroll by the user. The flag is
    // lowered by a task on the main loop rather than at the end of the method, so view changes
    // that arrive before that task runs are ignored too.
    isAutoScrolling = true;
    pane->scrollToEnd();
    lastObservedOriginY_ = pane->scrollOriginY();
    QPointer<EditorWindowController> weakSelf = this;
    platform::mainLoop().post([weakSelf] {
        if (weakSelf) weakSelf->isAutoScrolling = false;
    });
}

void EditorWindowController::scrollViewBoundsDidChange() {
    auto* pane = qobject_cast<render::TextPane*>(editorView_->widget());
    if (!pane) return;
    const int64_t origin = pane->scrollOriginY();
    const bool moved = origin != lastObservedOriginY_;
    // Updated before the early return below, so that scrolls the window makes itself also move the
    // reference and the next comparison starts from the real position.
    lastObservedOriginY_ = origin;
    if (isAutoScrolling || document_->openMode().kind != LargeFileOpenMode::Kind::tail) return;
    // How far the end of the text is below the bottom of the pane.
    const double below = static_cast<double>(pane->maximumOriginY() - origin);
    // Half a line is the tolerance for being at the end. With a line height of 20, a view 8 above
    // the end still counts as there, while one 20 above it pauses if it was moved.
    const double halfLine = editorView_->renderer().lineHeight / 2;
    if (isFollowing() && below > halfLine) {
        // Growth alone does not pause: only the user moving the view does.
        if (!moved) return;
        pauseFollowing();
        followPausedByScroll = true;
        refreshFollowButton();
    } else if (followPausedByScroll && below <= halfLine) {
        resumeFollowing();
        followPausedByScroll = false;
        refreshFollowButton();
    }
}

void EditorWindowController::handleTailAppended() {
    probe("handleTailAppended");
    // The panes drew the appended rows when the blocks were notified as
    // edits: the view takes the new line count, and draws only a pane that
    // was not brought up to this content.
    if (auto* view = editorView_->editorView()) {
        view->indexDidProgress();
    } else {
        editorView_->documentDidChange();
    }
    updateCapsules();
    // A reader who paused keeps their place while lines are added below.
    if (isFollowing()) scrollToTailEnd();
    refreshStatus();
    replayDeferredTailLag();
}

// Every report updates the button and the status bar. Only a lag above the limit in a tail that is
// being followed goes further: it waits for an open alert, catches up, or pauses.
void EditorWindowController::handleTailLag(uint64_t lag) {
    probe("handleTailLag");
    refreshFollowButton();
    refreshStatus();
    if (lag <= kAutomaticCatchUpLag || !isFollowing()) return;
    if (isModalAlertRunning()) {
        // Catching up replaces the text, which must not happen under an open question. A newer
        // report overwrites the older one, so a single lag is replayed afterwards.
        deferredTailLag = lag;
        return;
    }
    if (isUTF8Source(document_->sourceEncoding())) {
        catchUp(true, false, std::nullopt);
        return;
    }
    pauseFollowing();
    // Remembers that the pause wasn't the user's wish. When they later choose Catch Up to Live,
    // catchUp reads this flag and following is restored.
    followPausedForCatchUp = true;
    refreshFollowButton();
    showMessage("Fell " + sizeText(lag) +
                    " behind; Follow paused. Catching up on a reopened file reloads it: "
                    "View \u25B8 Log \u25B8 Catch Up to Live when ready",
                true);
}

void EditorWindowController::catchUpTailToLive() {
    probe("catchUpTailToLive");
    // The user's own command: not automatic, so refusals are reported, and not forced, so unsaved
    // edits lead to a question first.
    catchUp(false, false, std::nullopt);
}

// Without an explicit wish, following resumes if it is on now or was paused by scrolling or by a
// large lag. After a pause from the button all three are false, and a catch-up moves to the end
// without following. This is settled before the document changes anything.
void EditorWindowController::catchUp(bool automatic, bool force,
                                     std::optional<bool> resumeFollowing) {
    applyCatchUp(
        automatic, force,
        resumeFollowing.value_or(isFollowing() || followPausedByScroll || followPausedForCatchUp));
}

void EditorWindowController::applyCatchUp(bool automatic, bool force, bool resume) {
    auto& document = *document_;
    const std::string keep = sizeText(kCatchUpKeepBytes);
    // Yields the range that was passed over, or nothing if the document refused. The kept size is
    // worded once above so that all the messages name the same amount.
    const auto skipped = document.catchUpToLive(kCatchUpKeepBytes, force);
    if (!skipped) {
        using Refusal = TavrinDocument::CatchUpRefusal;
        const auto refusal = document.lastCatchUpRefusal();
        // A refusal without a reason is treated as having nothing to catch up on.
        switch (refusal.value_or(Refusal::noBacklog)) {
            case Refusal::notTail:
            case Refusal::noBacklog:
                if (!automatic) showMessage("Already within " + keep + " of the end of the file");
                break;
            case Refusal::saveInProgress:
                if (!automatic)
                    showMessage("Catch Up unavailable while saving \u2014 try again in a moment");
                break;
            // An automatic catch-up doesn't interrupt with a question: it pauses and leaves a
            // message. A manual one asks, and on consent runs this method again with force set.
            case Refusal::unsavedEdits:
                if (automatic) {
                    pauseFollowing();
                    followPausedForCatchUp = true;
                    refreshFollowButton();
                    showMessage(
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
                    QPointer<EditorWindowController> weakSelf = this;
                    // The wish to resume is carried over from before the question, so changes made
                    // while it was open don't alter it.
                    runLiveAlert(alert, [weakSelf, resume](int response) {
                        if (response == 0) weakSelf->applyCatchUp(false, true, resume);
                    });
                }
                break;
            case Refusal::reloadFailed:
                showMessage("Catch Up could not reload the file; still following from where it was",
                            true);
                break;
            case Refusal::sourceUnavailable:
                showMessage(
                    "Could not read the file on disk. Catch Up left the window where it was.",
                    true);
                break;
        }
        refreshFollowButton();
        return;
    }
    editorView_->documentDidChange();
    scrollToTailEnd();
    // An automatic catch-up starts only while following is on, so the manual one alone may have to
    // switch it on again.
    if (!automatic && resume && !isFollowing()) {
        resumeFollowing();
        followPausedByScroll = false;
    }
    // A lag stored earlier was measured before this jump and would only set off a needless second
    // catch-up.
    deferredTailLag.reset();
    refreshFollowButton();
    refreshStatus();
    std::string text = std::string(automatic ? "Fell too far behind; caught up" : "Caught up") +
                       " to the last " + keep + ".";
    // The upper bound is exclusive, but the message names the last byte. A range from 1000 to 5000
    // is reported as 4000 bytes skipped, bytes 1000 to 4999. An empty range adds no sentence.
    if (skipped->upper > skipped->lower) {
        text += " Skipped " + sizeText(skipped->upper - skipped->lower) + " (bytes " +
                groupedOffset(skipped->lower) + " to " + groupedOffset(skipped->upper - 1) +
                "); View \u25B8 Log \u25B8 Open Skipped Range as Slice reads them.";
    }
    if (document.pendingWindowMoveAnchors()) {
        text += " Bookmarks re-anchor when the index completes.";
    }
    showMessage(text, true);
}

void EditorWindowController::handleTailRotation() {
    probe("handleTailRotation");
    refreshFollowButton();
    const auto* follower = document_->tailFollower();
    // Bytes of the rotated file that had not been read are mentioned only if there are some;
    // without a follower the count is 0.
    const uint64_t backlog = follower ? follower->backlogAtRotation() : 0;
    AlertRequest alert;
    alert.informational = true;
    alert.message = "Log file rotated";
    alert.informative = quotedName(document_->url()) +
                        " was replaced by a new file at the same path. " +
                        (backlog > 0 ? sizeText(backlog) +
                                           " of the rotated file had not been read yet; they "
                                           "remain in the rotated file, not in this window. "
                                     : std::string()) +
                        "Switch to the new file to continue tailing, or stay on the rotated "
                        "content already loaded.";
    alert.buttons = {"Stay on Old", "Follow New File"};
    QPointer<EditorWindowController> weakSelf = this;
    runLiveAlert(alert, [weakSelf](int response) {
        // Shared by the two ways of declining: staying in the first alert and cancelling in the
        // second. Both leave the loaded text as it is.
        auto stay = [weakSelf] {
            weakSelf->showMessage("Log rotated \u2014 staying on previous file content", true);
            weakSelf->refreshFollowButton();
        };
        if (response != 1) {
            stay();
            return;
        }
        if (!weakSelf->hasUnsavedChanges()) {
            weakSelf->reloadKeepingOrReporting("Following the new file");
            return;
        }
        // Following the new file reloads it: edits are not dropped unasked.
        AlertRequest discard;
        discard.message = "Discard unsaved edits and follow the new file?";
        discard.informative =
            "Following the new file reloads it. The edits made in this window and the undo "
            "history will be lost.";
        discard.buttons = {"Discard and Follow", "Cancel"};
        // Opened from inside the first alert's completion, so edits are dropped only after two
        // answers in a row: following the new file, then discarding.
        weakSelf->runLiveAlert(discard, [weakSelf, stay](int answer) {
            if (answer == 0) {
                weakSelf->reloadKeepingOrReporting("Following the new file");
            } else {
                stay();
            }
        });
    });
}

void EditorWindowController::handleTierPromotion(const TavrinDocument::TierPromotionState& state) {
    probe("handleTierPromotion");
    using Kind = TavrinDocument::TierPromotionState::Kind;
    switch (state.kind) {
        case Kind::started:
            showMessage("Promoting index to disk\u2026", true);
            break;
        // Only this case refreshes the button and the status bar; a start or a failure just leaves
        // its message.
        case Kind::completed:
            showMessage("Index promoted to disk-backed storage");
            refreshFollowButton();
            refreshStatus();
            break;
        case Kind::failed:
            showMessage("Index promotion failed: " + state.error, true);
            break;
    }
}

void EditorWindowController::handleTailReadError(int errorNumber) {
    probe("handleTailReadError");
    // Neither pause flag is set here, so the error by itself doesn't arrange for following to come
    // back; the Follow button can try again.
    pauseFollowing();
    refreshFollowButton();
    showMessage(
        "Follow paused: the file could not be read (" + platform::errorText(errorNumber) + ")",
        true);
}

// Only reports: following goes on and nothing is paused.
void EditorWindowController::handleFollowedBytesKeptInMemory(int errorNumber) {
    probe("handleFollowedBytesKeptInMemory");
    showMessage("The scratch folder has no room for the followed lines (" +
                    platform::errorText(errorNumber) +
                    "); they are kept in memory until the next catch-up",
                true);
}

void EditorWindowController::openSkippedTailRangeAsSlice() {
    probe("openSkippedTailRangeAsSlice");
    const auto& skip = document_->lastTailSkip();
    // Without a skip, or with an empty one, the command quietly does nothing.
    if (!skip || skip->lower >= skip->upper) return;
    if (document_->transcodeScratchURL()) {
        showMessage("Skipped ranges of reopened (transcoded) files cannot be opened as a slice yet",
                    true);
        return;
    }
    // The bounds are handed over as stored, with the upper one exclusive, unlike the last byte
    // named in the catch-up message. The encoding goes along with them.
    host_->openSkippedRange(document_->url(), skip->lower, skip->upper,
                            document_->sourceEncoding());
}

// ---- Chunk capsules ----

void EditorWindowController::installChunkCapsules() {
    const auto kind = document_->openMode().kind;
    const bool slice = kind == LargeFileOpenMode::Kind::windowedSlice;
    if (slice || kind == LargeFileOpenMode::Kind::tail) {
        auto* host = editorView_->widget();
        // A whole-number division: a chunk of 16,777,216 bytes is labelled 16 MB, and a fraction
        // of a megabyte would be cut off.
        const QString megabytes = QString::number(windowExtendChunkBytes / 1'048'576);
        loadPreviousCapsule_ = new FloatingCapsule(
            QStringLiteral("Load previous %1 MB").arg(megabytes), FloatingCapsule::Edge::top,
            [this] { loadPreviousChunkClicked(); }, host);
        // A tail gets no capsule at the bottom, because its follower adds the text at that end. In
        // the other open modes neither capsule exists and updateCapsules returns at once.
        if (slice) {
            loadNextCapsule_ = new FloatingCapsule(
                QStringLiteral("Load next %1 MB").arg(megabytes), FloatingCapsule::Edge::bottom,
                [this] { loadNextChunkClicked(); }, host);
        }
        if (auto* pane = qobject_cast<render::TextPane*>(host)) {
            connect(pane, &render::TextPane::viewChanged, this, [this] { updateCapsules(); });
        }
    }
    updateCapsules();
}

void EditorWindowController::updateCapsules() {
    if (!loadPreviousCapsule_ && !loadNextCapsule_) return;
    auto* pane = qobject_cast<render::TextPane*>(editorView_->widget());
    if (!pane) return;
    const auto lines = document_->snapshot().lines();
    const uint64_t windowStart = lines.windowStart;
    // Never below the start of the window. A next chunk is offered only while this value is less
    // than the length of the document, a previous one only while the window starts above 0.
    const uint64_t reach = std::max(lines.bufferLength(), windowStart);
    const uint64_t total = document_->length();
    // A capsule appears within six lines of its edge. With a line height of 20 that is 120, so an
    // origin of 100 shows the upper one. In a short text both edges can be that near, and both
    // capsules show.
    const double margin = 6 * editorView_->renderer().lineHeight;
    const auto origin = static_cast<double>(pane->scrollOriginY());
    const auto maximum = static_cast<double>(pane->maximumOriginY());
    if (loadPreviousCapsule_) loadPreviousCapsule_->setShown(origin <= margin && windowStart > 0);
    if (loadNextCapsule_) loadNextCapsule_->setShown(maximum - origin <= margin && reach < total);
}

void EditorWindowController::loadPreviousChunkClicked() {
    probe("loadPreviousChunkClicked");
    auto* pane = qobject_cast<render::TextPane*>(editorView_->widget());
    if (!pane) return;
    // The scroll position is read before the text grows, since the correction below starts from
    // where the user was.
    const int64_t x = pane->scrollOriginX();
    const int64_t y = pane->scrollOriginY();
    const auto result = document_->extendWindowBackward(windowExtendChunkBytes);
    if (!result) return;
    editorView_->documentDidChange();
    // The lines above grew by lineCountChange: the text on screen stays.
    const double shift =
        editorView_->renderer().lineHeight * static_cast<double>(result->lineCountChange);
    pane->setScrollOrigin(x, y + static_cast<int64_t>(std::llround(shift)));
    updateCapsules();
    refreshStatus();
}

void EditorWindowController::loadNextChunkClicked() {
    probe("loadNextChunkClicked");
    QPointer<EditorWindowController> weakSelf = this;
    document_->extendWindowForward(windowExtendChunkBytes,
                                   [weakSelf](const storage::LineIndexSnapshot&) {
                                       // The result may arrive later, when the window is closed or
                                       // gone. No scroll correction is needed here, unlike for the
                                       // previous chunk, because the new lines are added below the
                                       // ones on screen.
                                       if (!weakSelf || weakSelf->isWindowClosed) return;
                                       weakSelf->editorView_->documentDidChange();
                                       weakSelf->updateCapsules();
                                       weakSelf->refreshStatus();
                                   });
    updateCapsules();
}

}  // namespace tavrin::window
