/*
 * Runs a comparison window from the reading of its two sides until it closes. present() captures
 * the documents, has the inputs built on a process-wide runner, then creates a controller and
 * calls its recompute(), whose result arrives in install(). Each computation carries a generation
 * number, so a result that a newer computation has replaced is dropped. Toggled options lead
 * straight back to recompute(), while edited documents and copied changes go through
 * refreshInputs() when new snapshots are needed. Content stamps kept beside the inputs tell
 * whether a document has moved on since it was captured.
 */
#include "compare/ui/DiffWindowController.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "compare/CompareReport.h"
#include "document/TavrinDocument.h"
#include "platform/Jobs.h"
#include "platform/Paths.h"
#include "render/ui/QtConversions.h"
#include "render/ui/UiMetrics.h"

namespace tavrin::compare::ui {

namespace {

// The list owns nothing: a controller is added by present(), lives on its own and schedules its
// own deletion when its window closes.
std::vector<DiffWindowController*>& controllers() {
    static std::vector<DiffWindowController*> list;
    return list;
}

QString quoted(const QString& name) {
    return QStringLiteral("\u201C%1\u201D").arg(name);
}

}  // namespace

// ---- ElidingLabel ----

void ElidingLabel::setFullText(const QString& text) {
    full_ = text;
    // Assistive technology reads the label's text.
    QLabel::setText(text);
    // sizeHint() measures full_, so the layout has to ask for it again after each change of text.
    updateGeometry();
    update();
}

// No minimum width: the layout may squeeze the label below its text, and paintEvent() then cuts
// the text.
QSize ElidingLabel::minimumSizeHint() const {
    return {0, fontMetrics().height()};
}

QSize ElidingLabel::sizeHint() const {
    // The advance rounded up: a rounded-down width would cut the last letter.
    return {static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(full_))),
            fontMetrics().height()};
}

// Draws full_ itself instead of leaving it to QLabel, which would clip a long text without an
// ellipsis.
void ElidingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor colour = palette().color(QPalette::WindowText);
    // Multiplied with the palette's own alpha, so a colour that is already translucent stays so:
    // 0.5 with a textAlpha of 0.7 gives 0.35.
    colour.setAlphaF(static_cast<float>(colour.alphaF() * textAlpha));
    painter.setPen(colour);
    // Compared as a fraction, to agree with sizeHint(): a text 80.3 wide asks for 81 pixels and is
    // drawn whole at that width.
    const bool fits = QFontMetricsF(font()).horizontalAdvance(full_) <= width();
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fits ? full_ : fontMetrics().elidedText(full_, Qt::ElideRight, width()));
}

// ---- DiffWindow ----

DiffWindow::DiffWindow(DiffWindowController& controller) : controller_(&controller) {}

bool DiffWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate && controller_) controller_->windowBecameActive();
    return QMainWindow::event(event);
}

// windowWillClose() only schedules the controller's deletion, and the window goes with the
// controller, so this object is still alive when the handler returns.
void DiffWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    if (controller_) controller_->windowWillClose();
}

// ---- Entry ----

const std::vector<DiffWindowController*>& DiffWindowController::openControllers() {
    return controllers();
}

// Does the capturing on the calling thread and leaves the rest to the two callbacks below. A null
// document does nothing.
void DiffWindowController::present(const std::shared_ptr<document::TavrinDocument>& document,
                                   const fs::path& rightURL, HostStatus* hostStatus) {
    if (!document) return;
    const QString name = render::toQString(platform::displayPath(rightURL.filename()));
    // A status line that is a QObject is followed, so that one closed
    // meanwhile is not written to.
    QPointer<QObject> statusObject = dynamic_cast<QObject*>(hostStatus);
    // Noted now, because a null pointer later could mean either a status line that was closed or
    // one that never was a QObject. Only the first must be left alone.
    const bool statusFollowed = statusObject != nullptr;
    if (hostStatus)
        hostStatus->showMessage(QStringLiteral("Comparing with %1…").arg(name), true, 4.0);

    // The left side is fixed here as a snapshot; later edits to the document do not enter this
    // request, but windowBecameActive() finds them by their stamp.
    CompareRequest request{captureDocument(*document), rightURL, std::nullopt};
    std::shared_ptr<document::TavrinDocument> right;
    if (CompareHost* host = compareHost()) {
        right = host->openDocument(rightURL);
        // The document's own file (the external-change prompt) is read from
        // disk.
        if (right == document || (right && right->isTornDown())) right.reset();
        // Without a right document in the request, the right side comes from the file at rightURL.
        if (right) request.rightDocument = captureDocument(*right);
    }
    // Weak, so that a running request does not keep a closed document alive. One that has gone by
    // the time the inputs are built gives null, and the copy button towards its side stays
    // disabled.
    std::weak_ptr<document::TavrinDocument> weakLeft = document;
    std::weak_ptr<document::TavrinDocument> weakRight = right;
    const auto clearStatus = [=] {
        if (hostStatus && (!statusFollowed || statusObject)) hostStatus->clearMessage();
    };
    // The reading of the sides belongs to no window yet: the application's
    // runner for it lives as long as the process.
    static auto* const readingJobs = new platform::JobRunner();
    runBuildingInputs(
        *readingJobs, std::move(request),
        [=](std::optional<Inputs> built) {
            clearStatus();
            if (!built) {
                // No compare window exists yet, so the warning has no parent.
                comparePresenter().warn(
                    nullptr, QStringLiteral("Couldn't compare"),
                    QStringLiteral("%1 couldn't be read for comparison.").arg(quoted(name)));
                return;
            }
            // No owner is kept for the pointer: windowWillClose() ends the controller's life. It
            // joins the list before its window is shown, so it can be found through
            // openControllers() from then on.
            auto* controller = new DiffWindowController(std::move(*built));
            controller->setDocuments(weakLeft.lock(), weakRight.lock());
            controllers().push_back(controller);
            controller->window()->show();
            controller->recompute();
        },
        clearStatus);
}

// ---- Construction ----

DiffWindowController::DiffWindowController(Inputs inputs)
    : inputs_(std::move(inputs)), jobs_(std::make_unique<platform::JobRunner>()) {
    // Taken from the snapshots being compared, not from the live documents, so an edit made while
    // the inputs were being built still shows up as a difference in windowBecameActive(). A right
    // side without a snapshot has no stamp.
    leftVersion_ = ContentStamp::of(inputs_.leftSnapshot);
    if (inputs_.rightSnapshot) rightVersion_ = ContentStamp::of(*inputs_.rightSnapshot);

    // Comes before buildContent(), which makes the window the parent of its actions and widgets;
    // the sizing comes after it, since it depends on the controls.
    window_ = new DiffWindow(*this);
    window_->setWindowTitle(
        QStringLiteral("Compare: %1 \u2194 %2")
            .arg(render::toQString(inputs_.leftTitle), render::toQString(inputs_.rightTitle)));
    buildContent();
    // The designed size, within the screen and never smaller than the
    // controls need; centred on the screen.
    render::sizeWindowToContents(*window_, QSize(1200, 760));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = window_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window_->move(frame.topLeft());
    }
}

// Covers a controller deleted without its window being closed; after windowWillClose() the erase
// finds nothing. Deleting the window also deletes the actions and widgets the other pointers refer
// to.
DiffWindowController::~DiffWindowController() {
    auto& list = controllers();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    delete window_;
}

void DiffWindowController::buildContent() {
    auto* root = new QWidget(window_);
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget(root);
    auto* row = new QHBoxLayout(bar);
    row->setSpacing(10);
    row->setContentsMargins(12, 8, 12, 8);

    // The object name is the key action() searches by, and adding the action to the window is what
    // makes its shortcut work there. The slot may be a member function or a lambda.
    const auto makeAction = [&](const char* name, const QString& title, auto slot) {
        auto* action = new QAction(title, window_);
        action->setObjectName(QLatin1String(name));
        connect(action, &QAction::triggered, this, slot);
        window_->addAction(action);
        return action;
    };
    // A click triggers the action instead of calling the slot, so button and shortcut take the
    // same path. The button does not follow the action's enabled state; updateButtons() has to set
    // both.
    const auto makeButton = [&](QAction* action) {
        auto* button = new QPushButton(action->text(), bar);
        button->setObjectName(action->objectName() + QStringLiteral("Button"));
        // Reached by Tab only: a click leaves the keyboard focus where it was, normally in the
        // content view.
        button->setFocusPolicy(Qt::TabFocus);
        connect(button, &QPushButton::clicked, action, &QAction::trigger);
        row->addWidget(button);
        return button;
    };

    QAction* previous = makeAction("previousDifference", QStringLiteral("\u25C0 Previous"),
                                   &DiffWindowController::previousDifference);
    previous->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Up));
    QAction* next = makeAction("nextDifference", QStringLiteral("Next \u25B6"),
                               &DiffWindowController::nextDifference);
    next->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Down));
    // The window carries no menu bar, so the menus' Close key would not
    // reach it: it has its own.
    QAction* close = makeAction("closeWindow", QStringLiteral("Close"), [this] {
        if (window_) window_->close();
    });
    // Takes every key the platform assigns to Close, not just the first.
    close->setShortcuts(QKeySequence::Close);
    makeButton(previous)->setToolTip(QStringLiteral("Previous difference (Ctrl+Up)"));
    makeButton(next)->setToolTip(QStringLiteral("Next difference (Ctrl+Down)"));

    const bool dark = render::EditorTheme::current().dark();
    QFont small = window_->font();
    small.setPointSizeF(render::uiPointSize(11));
    counterLabel_ = new ElidingLabel(bar);
    counterLabel_->setObjectName(QStringLiteral("counterLabel"));
    counterLabel_->setFont(small);
    // Secondary text: the window text of whichever palette is in use, dimmed.
    counterLabel_->textAlpha = 0.7;
    row->addWidget(counterLabel_);

    QAction* copyLeft = makeAction("copyChangeLeft", QStringLiteral("\u25C0 Copy Left"),
                                   &DiffWindowController::copyChangeLeft);
    QAction* copyRight = makeAction("copyChangeRight", QStringLiteral("Copy Right \u25B6"),
                                    &DiffWindowController::copyChangeRight);
    copyLeftButton_ = makeButton(copyLeft);
    copyLeftButton_->setToolTip(
        QStringLiteral("Replace the selected change in the left document with the right side"));
    copyRightButton_ = makeButton(copyRight);

    whitespaceCheck_ = new QCheckBox(QStringLiteral("Ignore Whitespace"), bar);
    whitespaceCheck_->setObjectName(QStringLiteral("ignoreWhitespace"));
    caseCheck_ = new QCheckBox(QStringLiteral("Ignore Case"), bar);
    caseCheck_->setObjectName(QStringLiteral("ignoreCase"));
    // Both boxes share one slot, which reads the two states afresh.
    for (QCheckBox* check : {whitespaceCheck_, caseCheck_}) {
        check->setFocusPolicy(Qt::TabFocus);
        connect(check, &QCheckBox::toggled, this, &DiffWindowController::optionToggled);
        row->addWidget(check);
    }

    QAction* report = makeAction("saveReport", QStringLiteral("Save Report\u2026"),
                                 &DiffWindowController::saveReport);
    makeButton(report);

    noticeLabel_ = new ElidingLabel(bar);
    noticeLabel_->setObjectName(QStringLiteral("noticeLabel"));
    noticeLabel_->setFont(small);
    QPalette orange = noticeLabel_->palette();
    orange.setColor(QPalette::WindowText,
                    render::toQColor(render::systemColor(render::SystemColor::orange, dark)));
    noticeLabel_->setPalette(orange);
    // The ignored width and the stretch give the notice whatever room the controls leave, so a
    // long notice is cut instead of widening the window.
    noticeLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(noticeLabel_, 1);

    contentView_ = new DiffContentView(root);
    column->addWidget(bar);
    column->addWidget(contentView_, 1);
    window_->setCentralWidget(root);
    contentView_->setFocus();

    contentView_->onRowClick =
        alive_.guard([this](int64_t clicked) { selectBlockContainingRow(clicked); });
    // Gives the panes their text before the first computation has finished. Both calls need the
    // content view created above.
    wireSources();
    updateButtons();
}

// Finds the actions by the object names given in buildContent(); an unknown name gives null.
QAction* DiffWindowController::action(const QString& name) const {
    return window_->findChild<QAction*>(name);
}

// Held weakly, so the window never keeps a document open. The buttons depend on which documents
// are there, hence the update.
void DiffWindowController::setDocuments(const std::shared_ptr<document::TavrinDocument>& left,
                                        const std::shared_ptr<document::TavrinDocument>& right) {
    leftDocument_ = left;
    rightDocument_ = right;
    updateButtons();
}

// A document can be torn down while somebody still holds a pointer to it, so a successful lock()
// alone does not mean that it is open.
bool DiffWindowController::isOpen(const std::shared_ptr<document::TavrinDocument>& document) {
    return document && !document->isTornDown();
}

// The returned pointer keeps the document alive while the caller uses it. Ask again each time
// rather than storing it, since null is the sign that the document has closed.
std::shared_ptr<document::TavrinDocument> DiffWindowController::leftDocument() const {
    auto document = leftDocument_.lock();
    return isOpen(document) ? document : nullptr;
}

std::shared_ptr<document::TavrinDocument> DiffWindowController::rightDocument() const {
    auto document = rightDocument_.lock();
    return isOpen(document) ? document : nullptr;
}

QString DiffWindowController::counterText() const {
    return counterLabel_->fullText();
}

QString DiffWindowController::noticeText() const {
    return noticeLabel_->fullText();
}

// ---- Computation ----

void DiffWindowController::recompute() {
    counterLabel_->setFullText(render::toQString(kComparingLabel));
    // A newer computation replaces the one still running.
    jobs_->cancelAll();
    // Both callbacks capture this number and compare it with the current one, which is how an
    // outdated answer is recognised.
    const int64_t generation = state_.begin();
    // Copying is disabled while a computation is in flight, because the alignment on screen may no
    // longer match the inputs or options.
    updateButtons();
    // The runner closes with the window: neither step outlives it.
    runComputation(
        *jobs_, inputs_, options_,
        [this, generation](ComputeResult computed) { install(generation, std::move(computed)); },
        [this, generation] {
            // Its Cancel: nothing is shown until an option or a refresh
            // computes again. A computation replaced by a newer one says
            // nothing.
            if (generation != state_.generation()) return;
            state_.abandon();
            counterLabel_->setFullText(render::toQString(kCompareCancelledLabel));
            updateButtons();
        });
}

void DiffWindowController::install(int64_t generation, ComputeResult computed) {
    // Has to come before the alignment is moved out of the result below, since the state is handed
    // the whole result.
    auto installation = state_.install(generation, computed, inputs_.notices);
    if (!installation) return;  // a newer computation runs
    // New sources go in together with the alignment made from them. Wired as early as
    // refreshInputs(), they would put new text under the old rows.
    if (installation->wireSources) wireSources();
    contentView_->alignment = std::move(computed.alignment);
    // The old index means nothing in the new alignment; selectBlock() below sets it again when a
    // block is to be selected.
    contentView_->highlightedBlock = -1;
    contentView_->updateSize();
    // Reads the alignment from the content view, so it must follow the assignment above.
    updateCounter();
    noticeLabel_->setFullText(render::toQString(installation->noticeLine));
    // The label may show the notice cut short; the tooltip has all of it.
    noticeLabel_->setToolTip(noticeLabel_->fullText());
    if (installation->selectBlock >= 0) selectBlock(installation->selectBlock);
    // Needed even when no block was selected: the computation is over, and selectBlock() would not
    // have run.
    updateButtons();
}

// Makes both pane sources from the current inputs. Call it again after inputs_ is replaced, or the
// panes keep the sources of the former inputs.
void DiffWindowController::wireSources() {
    contentView_->leftSource = DiffPaneSource::left(inputs_);
    contentView_->rightSource = DiffPaneSource::right(inputs_);
    contentView_->viewport()->update();
}

// ---- Counter, buttons, selection ----

void DiffWindowController::updateCounter() {
    const auto& alignment = contentView_->alignment;
    // A missing alignment counts as zero blocks.
    const auto blocks = alignment ? static_cast<int64_t>(alignment->blocks().size()) : 0;
    if (blocks == 0) {
        counterLabel_->setFullText(QStringLiteral("No differences"));
        return;
    }
    QString text;
    // The index counts from zero and is negative without a selection: index 2 among five blocks
    // reads "3 of 5 differences", and one unselected block reads "1 difference".
    if (state_.currentBlock >= 0) text = QStringLiteral("%1 of ").arg(state_.currentBlock + 1);
    text += QStringLiteral("%1 difference%2").arg(blocks).arg(blocks == 1 ? "" : "s");
    counterLabel_->setFullText(text);
}

// Works out both copy buttons from the computation, the selection and the target documents.
// Anything that changes one of these has to call it.
void DiffWindowController::updateButtons() {
    const auto& alignment = contentView_ ? contentView_->alignment : std::nullopt;
    const bool selectable = !state_.inFlight() && alignment && state_.currentBlock >= 0 &&
                            state_.currentBlock < static_cast<int64_t>(alignment->blocks().size());
    const auto left = leftDocument();
    const auto right = rightDocument();
    // True when the line ranges reach the end of the text. If they stop at 800 in a text of 1000,
    // the side is only partly covered by lines and nothing may be copied into it.
    const bool leftWhole = inputs_.leftLineRanges->lastEnd() == inputs_.leftSnapshot.totalLength;
    // The snapshot is tested first because its length is read in the same expression; a right side
    // without one never counts as whole.
    const bool rightWhole = inputs_.rightSnapshot && inputs_.rightLineRanges->lastEnd() ==
                                                         inputs_.rightSnapshot->totalLength;
    const bool leftEnabled = selectable && leftWhole && left && !left->isReadOnly();
    const bool rightEnabled = selectable && right && !right->isReadOnly() && rightWhole;
    const QString title = render::toQString(inputs_.rightTitle);
    if (copyLeftButton_) {
        // The action is switched as well, because it can be triggered without the button.
        copyLeftButton_->setEnabled(leftEnabled);
        action(QStringLiteral("copyChangeLeft"))->setEnabled(leftEnabled);
    }
    if (copyRightButton_) {
        copyRightButton_->setEnabled(rightEnabled);
        action(QStringLiteral("copyChangeRight"))->setEnabled(rightEnabled);
        // Follows whether the right document is open, not whether the button is enabled, so a
        // read-only document still gets the first text.
        copyRightButton_->setToolTip(
            right
                ? QStringLiteral("Replace the selected change in %1 with the left side").arg(title)
                : QStringLiteral("Open %1 in Tavrin to copy changes into it").arg(title));
    }
}

// Selects a block and scrolls to it. An index out of range, or a call without an alignment,
// changes nothing.
void DiffWindowController::selectBlock(int64_t index) {
    const auto& alignment = contentView_->alignment;
    if (!alignment || index < 0 || index >= static_cast<int64_t>(alignment->blocks().size()))
        return;
    state_.currentBlock = index;
    contentView_->highlightedBlock = index;
    contentView_->viewport()->update();
    const RowRange block = alignment->blocks()[static_cast<size_t>(index)];
    // Leaves 80 pixels of context on either side: a block 60 high at 500 asks for 420 to 640. Near
    // the top the start is held at 0.
    const int64_t top = std::max<int64_t>(0, block.lower * kRowHeight - 80);
    contentView_->scrollToVisible(top, block.count() * kRowHeight + 160);
    updateCounter();
    updateButtons();
}

// Selects like selectBlock() but does not scroll, since the clicked row is already in view.
void DiffWindowController::selectBlockContainingRow(int64_t row) {
    const auto& alignment = contentView_->alignment;
    if (!alignment || alignment->blocks().empty()) return;
    const auto block = alignment->blockContaining(row);
    if (!block) return;  // a click outside every difference keeps the current one
    state_.currentBlock = static_cast<int64_t>(*block);
    contentView_->highlightedBlock = state_.currentBlock;
    contentView_->viewport()->update();
    updateCounter();
    updateButtons();
}

void DiffWindowController::nextDifference() {
    const auto& alignment = contentView_->alignment;
    if (!alignment || alignment->blocks().empty()) return;
    const auto count = static_cast<int64_t>(alignment->blocks().size());
    // Without a selection the index is -1, so the first step goes to block 0. At the last of five
    // blocks, min(5, 4) stays at 4: there is no wrapping round.
    selectBlock(std::min(state_.currentBlock + 1, count - 1));
}

void DiffWindowController::previousDifference() {
    const auto& alignment = contentView_->alignment;
    if (!alignment || alignment->blocks().empty()) return;
    // Stops at the first block, and also goes there when nothing is selected.
    selectBlock(std::max<int64_t>(state_.currentBlock - 1, 0));
}

void DiffWindowController::optionToggled() {
    options_.ignoreWhitespace = whitespaceCheck_->isChecked();
    options_.ignoreCase = caseCheck_->isChecked();
    recompute();
}

// ---- Re-checks and closing ----

void DiffWindowController::windowBecameActive() {
    if (closed_) return;
    if (!rightDocument() && inputs_.rightURL && inputs_.rightDiskIdentity) {
        const auto now = DiskIdentity::current(*inputs_.rightURL);
        // Storing the new identity makes each change on disk count once. The inputs are not read
        // again; the computation is repeated so that install() can show the notice.
        if (!now || !(*now == *inputs_.rightDiskIdentity)) {
            // A file gone or unreadable ends further re-checks.
            inputs_.rightDiskIdentity = now;
            state_.transientNotice =
                QStringLiteral("%1 changed on disk \u2014 close and reopen Compare to refresh")
                    .arg(quoted(
                        render::toQString(platform::displayPath(inputs_.rightURL->filename()))))
                    .toStdString();
            recompute();
        }
    }
    const auto left = leftDocument();
    const auto right = rightDocument();
    // A side whose document has closed counts as unchanged and keeps the snapshot it was compared
    // with.
    const bool leftChanged = left && contentStamp(*left) != leftVersion_;
    const bool rightChanged = right && rightVersion_ && contentStamp(*right) != *rightVersion_;
    if (!leftChanged && !rightChanged) return;
    state_.transientNotice = "updated to match the document";
    refreshInputs();
}

void DiffWindowController::windowWillClose() {
    // Makes a second close event harmless, and windowBecameActive() tests the same flag for
    // activations that come after closing.
    if (closed_) return;
    closed_ = true;
    // Closed first, so that no computation reports to a window that is going away.
    jobs_->close();
    // The working copy goes now; a mapping of it stays readable until the
    // last copy of the inputs lets it go.
    if (inputs_.rightScratch) {
        // The overload with an error code does not throw; a copy that cannot be removed does not
        // stop the closing.
        std::error_code ignored;
        fs::remove(inputs_.rightScratch->url, ignored);
    }
    // Done here rather than left to the destructor, which runs later: openControllers() must not
    // list a closed window in between.
    auto& list = controllers();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // Deletion waits for the event loop, because this call comes from inside closeEvent() of the
    // window that the destructor deletes.
    deleteLater();
}

// ---- Copy change, refresh, report ----

BlockSpans DiffWindowController::lineRanges(RowRange rows) const {
    const auto& alignment = contentView_->alignment;
    if (!alignment) return {};
    return alignment->lineSpans(rows);
}

void DiffWindowController::refreshInputs() {
    // The temporary pointers live until the call returns, so both documents are held for its
    // length. A closed side is passed as null.
    RefreshedInputs refreshed =
        compare::refreshInputs(inputs_, leftDocument().get(), rightDocument().get());
    inputs_ = std::move(refreshed.inputs);
    // The stamps come from the same refresh as the inputs. Taken separately later, they could
    // belong to newer text and hide an edit.
    leftVersion_ = refreshed.leftVersion;
    rightVersion_ = refreshed.rightVersion;
    // Must be set before recompute(): install() wires the new sources only when their alignment
    // arrives.
    state_.pendingSourceWire = true;
    recompute();
}

void DiffWindowController::copyChangeLeft() {
    copyChange(true);
}

void DiffWindowController::copyChangeRight() {
    copyChange(false);
}

// Gathers the window's state for compare::copyChange(), which does the copying, then acts on its
// outcome. A target that has closed ends it at once.
void DiffWindowController::copyChange(bool toLeft) {
    const auto target = toLeft ? leftDocument() : rightDocument();
    if (!target) return;
    const auto& alignment = contentView_->alignment;
    // Holds plain pointers to the inputs and the alignment, so it is good only until recompute()
    // or refreshInputs() runs.
    CopySituation situation;
    situation.inputs = &inputs_;
    situation.alignment = alignment ? &*alignment : nullptr;
    situation.currentBlock = state_.currentBlock;
    situation.computeInFlight = state_.inFlight();
    // The stamp of the target's text as it was compared. The left side always has one, the right
    // only if it came with a snapshot.
    const std::optional<ContentStamp> recorded =
        toLeft ? std::optional<ContentStamp>(leftVersion_) : rightVersion_;
    CopyOutcome outcome = compare::copyChange(situation, toLeft, target.get(), recorded);
    // An outcome without a notice leaves the window as it is, with no new computation.
    if (!outcome.notice) return;
    if (outcome.edited) {
        if (CompareHost* host = compareHost()) host->documentEdited(*target);
    }
    state_.transientNotice = std::move(outcome.notice);
    // With refreshed inputs the comparison starts from the documents' present text; otherwise it
    // is repeated only so that the notice gets shown.
    if (outcome.refreshInputs) {
        refreshInputs();
    } else {
        recompute();
    }
}

std::optional<std::string> DiffWindowController::reportText() const {
    const auto& alignment = contentView_->alignment;
    ReportContext context;
    // Result and sources are lent for the call and may be null, in which case there is no report
    // text.
    context.alignment = alignment ? &*alignment : nullptr;
    context.leftSource = contentView_->leftSource.get();
    context.rightSource = contentView_->rightSource.get();
    context.leftTitle = inputs_.leftTitle;
    context.rightTitle = inputs_.rightTitle;
    context.options = options_;
    return compare::reportText(context);
}

void DiffWindowController::saveReport() {
    // A toggled option is already in options_ while the old alignment is still shown, so a report
    // made now would name options that its result was not computed with.
    if (state_.inFlight()) {
        comparePresenter().beep();
        return;
    }
    if (!window_ || !contentView_->alignment || !contentView_->leftSource ||
        !contentView_->rightSource)
        return;
    comparePresenter().chooseSaveFile(
        window_, render::toQString(kReportFileName),
        alive_.guard([this](std::optional<fs::path> url) {
            if (!url) return;
            // Made when the file has been chosen, not when the dialog opened, so it reports the
            // comparison as it stands then.
            const auto text = reportText();
            if (!text) return;
            if (auto error = writeReport(*url, *text))
                comparePresenter().warn(window_, QStringLiteral("Couldn't save the report"),
                                        QString::fromStdString(error->description()));
        }));
}

}  // namespace tavrin::compare::ui
