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
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

namespace {

using document::LargeFileOpenMode;
using document::TavrinDocument;

std::string sizeText(uint64_t bytes) {
    return platform::formatByteCount(bytes, platform::kUnitsKBtoGB);
}

std::string groupedOffset(uint64_t value) {
    return platform::formatGroupedInteger(static_cast<int64_t>(
        std::min<uint64_t>(value, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))));
}

std::string quotedName(const fs::path& url) {
    return "\u201C" + url.filename().string() + "\u201D";
}

bool isUTF8Source(storage::DetectedEncoding encoding) {
    return encoding == storage::DetectedEncoding::utf8 ||
           encoding == storage::DetectedEncoding::utf8WithBOM;
}

// The sentence of a reload the document turned away because a save runs.
std::string reloadWhileSavingText(const TavrinDocument& document) {
    return document.editUnavailableMessage(
        "Reload",
        document::EditOutcome{0, 0, true, false, document::EditStatus::refusedWhileSaving, 0});
}

constexpr const char* kReloadFailedText =
    "Reload failed \u2014 the file is no longer at its original path; keeping the in-memory "
    "version";

}  // namespace

WindowLiveFiles::WindowLiveFiles(WindowContext& context) : ctx(context) {}

WindowLiveFiles::~WindowLiveFiles() = default;

void WindowLiveFiles::installDocumentHooks() {
    auto& d = *ctx.document();
    observers_.push_back(d.onDidReload.add([this] { handleDocumentReload(); }));
    observers_.push_back(d.onTailReadError.add([this](int error) { handleTailReadError(error); }));
    observers_.push_back(d.onFollowedBytesKeptInMemory.add(
        [this](int error) { handleFollowedBytesKeptInMemory(error); }));
    observers_.push_back(
        d.onExternalChangeNeedsPrompt.add([this] { presentExternalChangePrompt(); }));
    observers_.push_back(d.onExternalLifecycleEvent.add(
        [this](document::TavrinDocument::ExternalLifecycleEvent event) {
            handleExternalLifecycleEvent(event);
        }));
    observers_.push_back(d.onEditBlockedDuringSave.add([this] { reportSaveInFlight(); }));
}

void WindowLiveFiles::installTailHooks() {
    auto& d = *ctx.document();
    observers_.push_back(d.onTailAppended.add([this](uint64_t) { handleTailAppended(); }));
    observers_.push_back(d.onTailRotationDetected.add([this] { handleTailRotation(); }));
    observers_.push_back(d.onTailTruncationDetected.add([this] { handleTruncation(); }));
    observers_.push_back(d.onTailLagChanged.add([this](uint64_t lag) { handleTailLag(lag); }));
    observers_.push_back(d.onTierPromotionStateChanged.add(
        [this](const document::TavrinDocument::TierPromotionState& state) {
            handleTierPromotion(state);
        }));
}

void WindowLiveFiles::windowWillClose() {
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

FloatingCapsule* WindowLiveFiles::loadNextCapsule() const {
    return loadNextCapsule_;
}

// ---- Alerts ----

void WindowLiveFiles::runLiveAlert(const AlertRequest& alert, std::function<void(int)> completion) {
    ++modalAlertsRunning_;
    QPointer<WindowLiveFiles> weakSelf = this;
    ctx.runAlert(alert, [weakSelf, completion = std::move(completion)](int response) {
        if (!weakSelf) return;
        --weakSelf->modalAlertsRunning_;
        if (weakSelf->ctx.isWindowClosed()) return;
        completion(response);
        if (weakSelf && !weakSelf->ctx.isWindowClosed()) weakSelf->replayDeferredTailLag();
    });
}

void WindowLiveFiles::replayDeferredTailLag() {
    if (!deferredTailLag || isModalAlertRunning()) return;
    const uint64_t lag = *deferredTailLag;
    deferredTailLag.reset();
    handleTailLag(lag);
}

// ---- Reloads and external changes ----

void WindowLiveFiles::clampSelectionsToDocument() {
    const uint64_t length = ctx.document()->length();
    auto clamp = [length](storage::Selection selection) {
        return storage::Selection{std::min(selection.anchor, length),
                                  std::min(selection.head, length)};
    };
    for (WindowPane* pane : {&ctx.editorView(), ctx.splitEditorView()}) {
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
        interaction.setSelections(std::move(clamped), 0);
    }
}

void WindowLiveFiles::handleDocumentReload() {
    ctx.probe("handleDocumentReload");
    const bool builtNewIndex = !ctx.document()->lastSwapAdoptedIndex();
    // The pane reads the new storage at its next frame; its syntax state and
    // selection belong to the old bytes (the selection is clamped to the new
    // length).
    auto& renderer = ctx.editorView().renderer();
    renderer.resetSyntaxState();
    renderer.invalidateLayoutCaches();
    clampSelectionsToDocument();
    // A new index builds; its steps reach the window through the
    // index-progress observer. An adopted one only needs a redraw.
    if (builtNewIndex) ctx.document()->indexUpkeep().startBuild();
    ctx.editorView().documentDidChange();
    updateCapsules();
    if (builtNewIndex) ctx.findHandleReload();
    ctx.csvModeReloaded();
    if (!isRepositioningSlice && !ctx.isRefreshingAfterSave()) {
        ctx.showMessage("File changed externally \u2014 reloaded");
    }
    ctx.refreshStatus();
    ctx.updateCaretPosition();
}

void WindowLiveFiles::presentExternalChangePrompt() {
    ctx.probe("presentExternalChangePrompt");
    // One prompt at a time: later changes are answered by it.
    if (externalChangePromptOpen_ || ctx.isWindowClosed()) return;
    externalChangePromptOpen_ = true;
    AlertRequest alert;
    alert.message = quotedName(ctx.document()->url()) + " changed on disk";
    alert.informative =
        "You have unsaved changes. Reload from disk to discard your edits, or keep your in-memory "
        "version (the on-disk changes will be ignored until the next reload).";
    alert.buttons = {"Keep Mine", "Reload", "Compare\u2026"};
    QPointer<WindowLiveFiles> weakSelf = this;
    runLiveAlert(alert, [weakSelf](int response) {
        auto& self = *weakSelf;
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
                self.ctx.compareWithDisk();
                break;
            default:
                break;
        }
        self.ctx.refreshStatus();
    });
}

void WindowLiveFiles::keepMineOverExternalChange() {
    ctx.document()->keepThisVersionOverExternalChange();
    ctx.showMessage(
        "Keeping your version \u2014 external changes ignored; Save will overwrite them");
}

void WindowLiveFiles::reloadOverExternalChange() {
    auto& document = *ctx.document();
    if (document.isSaveInProgress()) {
        ctx.showWarning(reloadWhileSavingText(document));
    } else if (!document.reloadFromDisk(false)) {
        ctx.showError(kReloadFailedText, true);
    }
}

void WindowLiveFiles::handleExternalLifecycleEvent(TavrinDocument::ExternalLifecycleEvent event) {
    ctx.probe("handleExternalLifecycleEvent");
    using Event = TavrinDocument::ExternalLifecycleEvent;
    switch (event) {
        case Event::volumeRevoked:
            ctx.showWarning("Volume disappeared \u2014 document remains in memory", true);
            break;
        case Event::movedOrRenamed:
            if (const auto& moved = ctx.document()->movedToPath()) {
                ctx.showWarning("File moved to " + *moved +
                                    " \u2014 document remains in memory; bookmarks and markers "
                                    "follow it there; Save still writes the original path",
                                true);
            } else {
                ctx.showWarning(
                    "File was moved or renamed \u2014 document remains in memory; Save re-creates "
                    "it at the original path",
                    true);
            }
            break;
        case Event::deleted: {
            const auto* follower = ctx.document()->tail().follower();
            const uint64_t drained = follower ? follower->drainedAfterRename() : 0;
            const uint64_t backlog = follower ? follower->backlogAtDeletion() : 0;
            if (drained == 0 && backlog == 0) {
                ctx.showWarning("File was deleted. The document remains in memory", true);
                break;
            }
            std::vector<std::string> parts;
            if (drained > 0) parts.push_back(sizeText(drained) + " were read after the rename");
            if (backlog > 0) parts.push_back(sizeText(backlog) + " could not be read");
            std::string text = "The file was deleted or moved away. ";
            for (size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
            ctx.showWarning(text + ".", true);
            break;
        }
    }
    refreshFollowButton();
    ctx.refreshStatus();
}

void WindowLiveFiles::reportSaveInFlight() {
    ctx.probe("reportSaveInFlight");
    ctx.showMessage("Saving\u2026 \u2014 editing resumes when the save finishes", true);
}

void WindowLiveFiles::handleTruncation() {
    ctx.probe("handleTruncation");
    refreshFollowButton();
    auto& document = *ctx.document();
    if (document.isSaveInProgress()) {
        // The follower stays paused; Follow tries again after the save.
        ctx.showWarning(
            "File was truncated \u2014 " + reloadWhileSavingText(document) + "; Follow paused",
            true);
        return;
    }
    if (ctx.hasUnsavedChanges()) {
        // Reloading would drop the edits: the user decides.
        AlertRequest alert;
        alert.message = quotedName(document.url()) + " was truncated on disk";
        alert.informative =
            "You have unsaved changes. Reload from the new end of the file to discard your edits, "
            "or keep your in-memory version (following stays paused).";
        alert.buttons = {"Keep Mine", "Reload"};
        QPointer<WindowLiveFiles> weakSelf = this;
        runLiveAlert(alert, [weakSelf](int response) {
            if (response == 1) {
                weakSelf->reloadKeepingOrReporting(
                    "File was truncated \u2014 reloaded from new end");
                return;
            }
            weakSelf->ctx.showWarning(
                "File was truncated \u2014 keeping your version; Follow paused", true);
            weakSelf->refreshFollowButton();
        });
        return;
    }
    reloadKeepingOrReporting("File was truncated \u2014 reloaded from new end");
}

// Reloads a tail document and follows again from its new end; a refused or
// failed reload leaves the window as it was and says so.
void WindowLiveFiles::reloadKeepingOrReporting(const std::string& successMessage) {
    auto& document = *ctx.document();
    if (document.isSaveInProgress()) {
        ctx.showWarning(reloadWhileSavingText(document), true);
        refreshFollowButton();
        return;
    }
    if (!document.reloadFromDisk(false)) {
        ctx.showError(kReloadFailedText, true);
        refreshFollowButton();
        return;
    }
    document.tail().stopFollower();
    resumeFollowing();
    followPausedByScroll = false;
    scrollToTailEnd();
    refreshFollowButton();
    ctx.showMessage(successMessage);
}

// ---- Tail following ----

bool WindowLiveFiles::isFollowing() const {
    const auto* follower = ctx.document()->tail().follower();
    return follower && follower->isFollowing();
}

void WindowLiveFiles::pauseFollowing() {
    if (ctx.document()->openMode().kind == LargeFileOpenMode::Kind::tail) {
        ctx.document()->tail().setFollowing(false);
    }
}

void WindowLiveFiles::resumeFollowing() {
    ctx.document()->tail().setFollowing(true);
    if (isFollowing()) followPausedForCatchUp = false;
}

void WindowLiveFiles::installFollowButton() {
    if (followToggleButton_ || ctx.document()->openMode().kind != LargeFileOpenMode::Kind::tail)
        return;
    auto* button = new QToolButton();
    button->setObjectName(QStringLiteral("tavrin.follow"));
    button->setText(QStringLiteral("Follow"));
    button->setIcon(QIcon::fromTheme(QStringLiteral("go-bottom-symbolic"),
                                     button->style()->standardIcon(QStyle::SP_ArrowDown)));
    button->setToolTip(QStringLiteral("Follow tail"));
    button->setAccessibleDescription(QStringLiteral("Follow tail"));
    button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button->setCheckable(true);
    QFont font = button->font();
    font.setPointSizeF(render::uiPointSize(12));
    font.setWeight(QFont::Medium);
    button->setFont(font);
    // The button's state is set by the window; a click asks for a toggle.
    connect(button, &QToolButton::clicked, this, [this] { followToggleClicked(); });
    followToggleButton_ = button;
    button->setFixedHeight(button->sizeHint().height());
    // The toolbar's Follow item shows the button through this action, kept
    // while the item is out of the toolbar.
    auto* action = new QWidgetAction(ctx.window());
    action->setDefaultWidget(button);
    followToolbarAction_ = action;
    if (auto* pane = qobject_cast<render::TextPane*>(ctx.editorView().widget())) {
        lastObservedOriginY_ = pane->scrollOriginY();
        connect(pane, &render::TextPane::viewChanged, this,
                [this] { scrollViewBoundsDidChange(); });
    }
    refreshFollowButton();
}

void WindowLiveFiles::refreshFollowButton() {
    if (!followToggleButton_) return;
    const auto* follower = ctx.document()->tail().follower();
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
    const int digit =
        std::max(1, followToggleButton_->fontMetrics().horizontalAdvance(QLatin1Char('0')));
    fitWidthInSteps(*followToggleButton_, followToggleButton_->sizeHint().width(), 2 * digit);
}

void WindowLiveFiles::followToggleClicked() {
    ctx.probe("followToggleClicked");
    followPausedByScroll = false;
    if (ctx.document()->tail().follower()) {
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

void WindowLiveFiles::scrollToTailEnd() {
    auto* pane = qobject_cast<render::TextPane*>(ctx.editorView().widget());
    if (!pane) return;
    isAutoScrolling = true;
    pane->scrollToEnd();
    lastObservedOriginY_ = pane->scrollOriginY();
    QPointer<WindowLiveFiles> weakSelf = this;
    platform::mainLoop().post([weakSelf] {
        if (weakSelf) weakSelf->isAutoScrolling = false;
    });
}

void WindowLiveFiles::scrollViewBoundsDidChange() {
    auto* pane = qobject_cast<render::TextPane*>(ctx.editorView().widget());
    if (!pane) return;
    const int64_t origin = pane->scrollOriginY();
    const bool moved = origin != lastObservedOriginY_;
    lastObservedOriginY_ = origin;
    if (isAutoScrolling || ctx.document()->openMode().kind != LargeFileOpenMode::Kind::tail) return;
    // How far the end of the text is below the bottom of the pane.
    const double below = static_cast<double>(pane->maximumOriginY() - origin);
    const double halfLine = ctx.editorView().renderer().lineHeight / 2;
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

void WindowLiveFiles::handleTailAppended() {
    ctx.probe("handleTailAppended");
    // The panes drew the appended rows when the blocks were notified as
    // edits: the view takes the new line count, and draws only a pane that
    // was not brought up to this content.
    if (auto* view = ctx.editorView().editorView()) {
        view->indexDidProgress();
    } else {
        ctx.editorView().documentDidChange();
    }
    updateCapsules();
    if (isFollowing()) scrollToTailEnd();
    ctx.refreshStatus();
    replayDeferredTailLag();
}

void WindowLiveFiles::handleTailLag(uint64_t lag) {
    ctx.probe("handleTailLag");
    refreshFollowButton();
    ctx.refreshStatus();
    if (lag <= kAutomaticCatchUpLag || !isFollowing()) return;
    if (isModalAlertRunning()) {
        deferredTailLag = lag;
        return;
    }
    if (isUTF8Source(ctx.document()->sourceEncoding())) {
        catchUp(true, false, std::nullopt);
        return;
    }
    pauseFollowing();
    followPausedForCatchUp = true;
    refreshFollowButton();
    ctx.showWarning("Fell " + sizeText(lag) +
                        " behind; Follow paused. Catching up on a reopened file reloads it: "
                        "View \u25B8 Log \u25B8 Catch Up to Live when ready",
                    true);
}

ActionState WindowLiveFiles::catchUpTailToLiveState() const {
    // Paused by the user or by scrolling up it waits for following; a pause
    // whose message names Catch Up keeps it.
    const auto& d = *ctx.document();
    const auto* follower = d.tail().follower();
    return ActionState{d.openMode().kind == document::LargeFileOpenMode::Kind::tail && follower &&
                       (follower->isFollowing() || followPausedForCatchUp)};
}

ActionState WindowLiveFiles::openSkippedTailRangeAsSliceState() const {
    const auto& d = *ctx.document();
    const auto& skip = d.tail().lastSkip();
    const bool transcoded = d.transcodeScratchURL().has_value();
    ActionState state{skip && skip->lower < skip->upper && !transcoded};
    state.toolTip = skip && transcoded ? "Skipped ranges of reopened (transcoded) files "
                                         "cannot be opened as a slice yet"
                                       : "";
    return state;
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
    ctx.probe("catchUpTailToLive");
    catchUp(false, false, std::nullopt);
}

void WindowLiveFiles::catchUp(bool automatic, bool force, std::optional<bool> resumeFollowing) {
    applyCatchUp(
        automatic, force,
        resumeFollowing.value_or(isFollowing() || followPausedByScroll || followPausedForCatchUp));
}

void WindowLiveFiles::applyCatchUp(bool automatic, bool force, bool resume) {
    auto& document = *ctx.document();
    const std::string keep = sizeText(kCatchUpKeepBytes);
    const auto skipped = document.tail().catchUpToLive(kCatchUpKeepBytes, force);
    if (!skipped) {
        using Refusal = TavrinDocument::CatchUpRefusal;
        const auto refusal = document.tail().lastCatchUpRefusal();
        switch (refusal.value_or(Refusal::noBacklog)) {
            case Refusal::notTail:
            case Refusal::noBacklog:
                if (!automatic)
                    ctx.showMessage("Already within " + keep + " of the end of the file");
                break;
            case Refusal::saveInProgress:
                if (!automatic)
                    ctx.showWarning(
                        "Catch Up unavailable while saving \u2014 try again in a moment");
                break;
            case Refusal::unsavedEdits:
                if (automatic) {
                    pauseFollowing();
                    followPausedForCatchUp = true;
                    refreshFollowButton();
                    ctx.showWarning(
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
                    QPointer<WindowLiveFiles> weakSelf = this;
                    runLiveAlert(alert, [weakSelf, resume](int response) {
                        if (response == 0) weakSelf->applyCatchUp(false, true, resume);
                    });
                }
                break;
            case Refusal::reloadFailed:
                ctx.showError(
                    "Catch Up could not reload the file; still following from where it was", true);
                break;
            case Refusal::sourceUnavailable:
                ctx.showError(
                    "Could not read the file on disk. Catch Up left the window where it was.",
                    true);
                break;
        }
        refreshFollowButton();
        return;
    }
    ctx.editorView().documentDidChange();
    scrollToTailEnd();
    if (!automatic && resume && !isFollowing()) {
        resumeFollowing();
        followPausedByScroll = false;
    }
    deferredTailLag.reset();
    refreshFollowButton();
    ctx.refreshStatus();
    std::string text = std::string(automatic ? "Fell too far behind; caught up" : "Caught up") +
                       " to the last " + keep + ".";
    if (skipped->upper > skipped->lower) {
        text += " Skipped " + sizeText(skipped->upper - skipped->lower) + " (bytes " +
                groupedOffset(skipped->lower) + " to " + groupedOffset(skipped->upper - 1) +
                "); View \u25B8 Log \u25B8 Open Skipped Range as Slice reads them.";
    }
    if (document.tail().pendingWindowMoveAnchors()) {
        text += " Bookmarks re-anchor when the index completes.";
    }
    ctx.showMessage(text, true);
}

void WindowLiveFiles::handleTailRotation() {
    ctx.probe("handleTailRotation");
    refreshFollowButton();
    const auto* follower = ctx.document()->tail().follower();
    const uint64_t backlog = follower ? follower->backlogAtRotation() : 0;
    AlertRequest alert;
    alert.informational = true;
    alert.message = "Log file rotated";
    alert.informative = quotedName(ctx.document()->url()) +
                        " was replaced by a new file at the same path. " +
                        (backlog > 0 ? sizeText(backlog) +
                                           " of the rotated file had not been read yet; they "
                                           "remain in the rotated file, not in this window. "
                                     : std::string()) +
                        "Switch to the new file to continue tailing, or stay on the rotated "
                        "content already loaded.";
    alert.buttons = {"Stay on Old", "Follow New File"};
    QPointer<WindowLiveFiles> weakSelf = this;
    runLiveAlert(alert, [weakSelf](int response) {
        auto stay = [weakSelf] {
            weakSelf->ctx.showWarning("Log rotated \u2014 staying on previous file content", true);
            weakSelf->refreshFollowButton();
        };
        if (response != 1) {
            stay();
            return;
        }
        if (!weakSelf->ctx.hasUnsavedChanges()) {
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
        weakSelf->runLiveAlert(discard, [weakSelf, stay](int answer) {
            if (answer == 0) {
                weakSelf->reloadKeepingOrReporting("Following the new file");
            } else {
                stay();
            }
        });
    });
}

void WindowLiveFiles::handleTierPromotion(const TavrinDocument::TierPromotionState& state) {
    ctx.probe("handleTierPromotion");
    using Kind = TavrinDocument::TierPromotionState::Kind;
    switch (state.kind) {
        case Kind::started:
            ctx.showMessage("Promoting index to disk\u2026", true);
            break;
        case Kind::completed:
            ctx.showMessage("Index promoted to disk-backed storage");
            refreshFollowButton();
            ctx.refreshStatus();
            break;
        case Kind::failed:
            ctx.showError("Index promotion failed: " + state.error, true);
            break;
    }
}

void WindowLiveFiles::handleTailReadError(int errorNumber) {
    ctx.probe("handleTailReadError");
    pauseFollowing();
    refreshFollowButton();
    ctx.showError(
        "Follow paused: the file could not be read (" + platform::errorText(errorNumber) + ")",
        true);
}

void WindowLiveFiles::handleFollowedBytesKeptInMemory(int errorNumber) {
    ctx.probe("handleFollowedBytesKeptInMemory");
    ctx.showWarning("The scratch folder has no room for the followed lines (" +
                        platform::errorText(errorNumber) +
                        "); they are kept in memory until the next catch-up",
                    true);
}

void WindowLiveFiles::openSkippedTailRangeAsSlice() {
    ctx.probe("openSkippedTailRangeAsSlice");
    const auto& skip = ctx.document()->tail().lastSkip();
    if (!skip || skip->lower >= skip->upper) return;
    if (ctx.document()->transcodeScratchURL()) {
        ctx.showWarning(
            "Skipped ranges of reopened (transcoded) files cannot be opened as a slice yet", true);
        return;
    }
    ctx.host().openSkippedRange(ctx.document()->url(), skip->lower, skip->upper,
                                ctx.document()->sourceEncoding());
}

// ---- Chunk capsules ----

void WindowLiveFiles::installChunkCapsules() {
    const auto kind = ctx.document()->openMode().kind;
    const bool slice = kind == LargeFileOpenMode::Kind::windowedSlice;
    if (slice || kind == LargeFileOpenMode::Kind::tail) {
        auto* host = ctx.editorView().widget();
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
    auto* pane = qobject_cast<render::TextPane*>(ctx.editorView().widget());
    if (!pane) return;
    const auto lines = ctx.document()->snapshot().lines();
    const uint64_t windowStart = lines.windowStart;
    const uint64_t reach = std::max(lines.bufferLength(), windowStart);
    const uint64_t total = ctx.document()->length();
    const double margin = 6 * ctx.editorView().renderer().lineHeight;
    // The bands the capsules cover over the text, while there is more to
    // load at their end: the document scrolls far enough past its last row
    // that the row shows above the Load Next capsule, and a caret goes clear
    // of them.
    const QRect viewport = pane->viewport()->geometry();
    render::TextPane::OverlayBand top;
    render::TextPane::OverlayBand bottom;
    if (loadPreviousCapsule_ && windowStart > 0) {
        top = {std::max(0, loadPreviousCapsule_->homeGeometry().bottom() + 1 - viewport.top()),
               static_cast<int64_t>(margin)};
    }
    if (loadNextCapsule_ && reach < total) {
        bottom = {std::max(0, viewport.bottom() + 1 - loadNextCapsule_->homeGeometry().top()),
                  static_cast<int64_t>(margin)};
    }
    pane->setOverlayBands(top, bottom);
    const auto origin = static_cast<double>(pane->scrollOriginY());
    const auto maximum = static_cast<double>(pane->maximumOriginY());
    // A capsule never covers the caret's row (at the very start of a slice
    // the row cannot scroll clear of the Load Previous capsule).
    std::optional<std::pair<int, int>> caretRows;
    if (auto* view = ctx.editorView().editorView()) {
        const auto& interaction = view->interaction();
        if (const auto rect = interaction.caretRect(interaction.selection.head)) {
            const int y = viewport.top() + static_cast<int>(std::floor(rect->y - origin));
            const int height = static_cast<int>(std::ceil(rect->height));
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
    ctx.probe("loadPreviousChunkClicked");
    auto* pane = qobject_cast<render::TextPane*>(ctx.editorView().widget());
    if (!pane) return;
    const auto& renderer = ctx.editorView().renderer();
    const int64_t x = pane->scrollOriginX();
    const int64_t y = pane->scrollOriginY();
    // The line at the top, and how far into its rows the view starts.
    const auto top = pane->topLine();
    const auto topRow = top ? renderer.firstRow(*top) : std::nullopt;
    const auto result = ctx.document()->tail().extendWindowBackward(windowExtendChunkBytes);
    if (!result) return;
    for (WindowPane* each : ctx.panes()) each->loadedRangeDidChange();
    // The lines above grew by lineCountChange: the text on screen stays.
    // Its rows move by the rows the new lines take, none for lines a filter
    // hides.
    const double h = renderer.lineHeight;
    int64_t shifted =
        y + static_cast<int64_t>(std::llround(h * static_cast<double>(result->lineCountChange)));
    if (top && topRow) {
        if (const auto row = renderer.firstRow(*top + result->lineCountChange)) {
            const int64_t into =
                y - static_cast<int64_t>(std::llround(h * static_cast<double>(*topRow)));
            shifted = static_cast<int64_t>(std::llround(h * static_cast<double>(*row))) + into;
        }
    }
    pane->setScrollOrigin(x, shifted);
    updateCapsules();
    ctx.refreshStatus();
}

void WindowLiveFiles::loadNextChunkClicked() {
    ctx.probe("loadNextChunkClicked");
    QPointer<WindowLiveFiles> weakSelf = this;
    ctx.document()->tail().extendWindowForward(windowExtendChunkBytes,
                                               [weakSelf](const storage::LineIndexSnapshot&) {
                                                   if (!weakSelf || weakSelf->ctx.isWindowClosed())
                                                       return;
                                                   weakSelf->ctx.editorView().documentDidChange();
                                                   weakSelf->updateCapsules();
                                                   weakSelf->ctx.refreshStatus();
                                               });
    updateCapsules();
}

}  // namespace tavrin::window
