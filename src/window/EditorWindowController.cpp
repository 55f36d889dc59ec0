// Construction, wiring and status of the editor window.

#include "window/EditorWindowController.h"
#include "document/TavrinDocument.h"
#include "window/WindowFilter.h"

#include <QCloseEvent>
#include <QDir>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QMenu>
#include <QScreen>
#include <QShowEvent>
#include <QSplitter>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <future>

#include <unistd.h>
#include <QCheckBox>
#include <QDateTime>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <cerrno>
#include <expected>
#include <set>
#include <string_view>
#include "csv/CSVField.h"
#include "csv/CSVRecordIndex.h"
#include "csvui/CSVGridView.h"
#include "document/DegradedModePolicy.h"
#include "document/DocumentSaving.h"
#include "document/TailFollower.h"
#include "editor/ui/EditorView.h"
#include "findui/AdvancedFilterPanel.h"
#include "findui/FindBarView.h"
#include "findui/FindController.h"
#include "findui/FindResultsPanel.h"
#include "findui/GroupedCount.h"
#include "lognav/CompiledLogSeverityRules.h"
#include "lognav/LogSeverityPatternStore.h"
#include "lognav/LogTimeNavigator.h"
#include "persistence/DurableFile.h"
#include "platform/Ahead.h"
#include "platform/ByteCountFormatter.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "render/DocumentLanguage.h"
#include "render/EditorTheme.h"
#include "render/SyntaxLanguage.h"
#include "render/ui/FontFiles.h"
#include "render/ui/MinimapView.h"
#include "render/ui/PaneDocument.h"
#include "render/ui/QtConversions.h"
#include "render/ui/TextPane.h"
#include "render/ui/ThemedButtons.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/ViewportRenderer.h"
#include "search/SearchEngine.h"
#include "storage/TextEnd.h"
#include "text/Regex.h"
#include "tools/Presets.h"
#include "window/DebugOverlayView.h"
#include "window/DocumentJobs.h"
#include "window/LineRanges.h"
#include "window/PaneRedraws.h"
#include "window/StatusBarView.h"
#include "window/WindowCapsules.h"
#include "window/WindowFind.h"
#include "window/WindowFolding.h"
#include "window/WindowLineCommands.h"
#include "window/WindowLiveFiles.h"
#include "window/WindowLogNav.h"
#include "window/WindowPane.h"
#include "window/WindowPaneTools.h"
#include "window/WindowPrinting.h"
#include "window/WindowSaving.h"
#include "window/WindowSession.h"
#include "window/WindowTextCommands.h"
#include "window/WindowToolbarController.h"
#include "window/csv/CSVColumnEdits.h"
#include "window/csv/CSVGridEdits.h"
#include "window/csv/CSVRewrites.h"
#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVTableCommands.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

namespace {

constexpr const char* kTabWidthKey = "TavrinTabWidth";
constexpr const char* kShowInvisiblesKey = "TavrinShowInvisibles";
constexpr const char* kWordWrapDefaultKey = "TavrinWordWrapDefault";
constexpr const char* kWordWrapColumnKey = "TavrinWordWrapColumn";
constexpr const char* kMinimapEnabledKey = "TavrinMinimapEnabled";

// The content's least size (panes and status bar; the bars above the panes
// count in it as long as the panes keep kMinimumPaneHeight).
constexpr int kMinimumWidth = 480;
constexpr int kMinimumHeight = 320;
constexpr int kMinimumPaneHeight = 80;
constexpr int kMinimapWidth = 100;
// Past this size the syntax colours keywords only.
constexpr uint64_t kKeywordOnlyBytes = 52'428'800;
// The bytes a slice reloaded around an out-of-slice hit spans.
constexpr uint64_t kSliceReloadWidth = 20'971'520;
// How long after a change the main pane's caret is scrolled into view.
constexpr double kCaretRevealDelay = 0.3;

// The window's content column (bars, panes, status bar): at least the
// designed least size, more only where the bars shown need more than the
// room the panes give up down to their own least height. A window with
// every bar open thus still fits a small screen (an 800 × 500 one at twice
// the scale).
class WindowContent final : public QWidget {
public:
    using QWidget::QWidget;
    QSize minimumSizeHint() const override {
        return QWidget::minimumSizeHint().expandedTo(QSize(kMinimumWidth, kMinimumHeight));
    }
};
constexpr int64_t kDefaultTabWidth = 4;

// Whether the document opens as a table: by its name, or else by a sniff of
// its first bytes. The sniff (tens of thousands of bytes through a quote-aware
// scan per delimiter) runs on a thread of its own while the window is built;
// the answer is read before the window is first shown.
std::future<bool> sniffTable(const document::TavrinDocument& document, uint64_t sampleBytes) {
    const std::string extension = render::lowercasedExtension(document.url());
    const bool tableByName =
        extension == "csv" || extension == "tsv" || extension == "psv" || extension == "dsv";
    if (tableByName || document.isUntitled() || document.length() == 0) {
        std::promise<bool> answer;
        answer.set_value(tableByName);
        return answer.get_future();
    }
    const auto pieces = document.snapshot().pieces();
    const uint8_t newline = document.lineEnding() == storage::LineEnding::cr ? 13 : 10;
    auto sniff = [pieces, newline, sampleBytes] {
        const auto sample = pieces.bytes({0, std::min(pieces.totalLength, sampleBytes)});
        return csv::CSVDelimiter::sniff(sample, newline).has_value();
    };
    return platform::answerAhead(sniff);
}

// A theme's drawing colours as the window's palette.
void applyPalette(QWidget& widget, const render::EditorTheme& theme) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::Window, render::toQColor(theme.tabBarBackground));
    palette.setColor(QPalette::WindowText, render::toQColor(theme.text));
    widget.setPalette(palette);
}

}  // namespace

// ---- The window class ----

TavrinShotStageWindow::TavrinShotStageWindow(EditorWindowController* controller)
    : controller_(controller) {
    setObjectName(QStringLiteral("TavrinDocumentWindow"));
}

void TavrinShotStageWindow::closeEvent(QCloseEvent* event) {
    if (!controller_ || controller_->isWindowClosed) {
        event->accept();
        return;
    }
    if (!controller_->saving().windowShouldClose()) {
        event->ignore();
        return;
    }
    event->accept();
    controller_->windowWillClose();
}

void TavrinShotStageWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && keepFrameOnceFramed_) {
        keepFrameOnceFramed_ = false;
        render::keepFrameOnScreen(*this);
    }
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && controller_) {
        controller_->windowDidBecomeKey();
    }
}

void TavrinShotStageWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // A window shown where it was made (the screen's whole available area)
    // keeps its frame, title bar included, on the screen.
    if (!event->spontaneous() && initialGeometry && geometry() == *initialGeometry) {
        render::keepFrameOnScreen(*this);
        keepFrameOnceFramed_ = true;
    }
    initialGeometry.reset();
}

void TavrinShotStageWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    // Grown to a least size that grew (a bar shown): the frame is kept on
    // the screen, moved back within its area.
    const QSize grown = event->size() - event->oldSize();
    if (isVisible() && event->oldSize().isValid() &&
        ((grown.width() > 0 && event->size().width() == minimumWidth()) ||
         (grown.height() > 0 && event->size().height() == minimumHeight()))) {
        // Queued with the window as its context: dropped if the window goes.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (isVisible()) render::keepFrameOnScreen(*this);
            },
            Qt::QueuedConnection);
    }
    if (!controller_ || !controller_->overlay()) return;
    auto* overlay = controller_->overlay();
    overlay->fitToContents();
    const int x = centralWidget()
                      ? centralWidget()->width() - overlay->width() - DebugOverlayView::kInset
                      : 0;
    overlay->move(std::max(0, x), DebugOverlayView::kInset);
}

// ---- Construction ----

EditorWindowController::EditorWindowController(std::shared_ptr<document::TavrinDocument> document,
                                               std::shared_ptr<WindowHost> host)
    : document_(std::move(document)),
      host_(host ? std::move(host) : std::make_shared<DefaultWindowHost>()),
      documentSaving_(std::make_shared<document::DocumentSaving>(
          document_, document_->workingCopyReplacementCount())),
      dialogs_(WindowDialogs::shared()),
      printing_(std::make_unique<WindowPrinting>(asText(), asMessages(), asShell())),
      saving_(std::make_unique<WindowSaving>(asText(), asMessages(), asShell(), documentSaving_)),
      liveFiles_(std::make_unique<WindowLiveFiles>(asText(), asMessages(), asShell(), *saving_)),
      paneTools_(std::make_unique<WindowPaneTools>(asText(), asShell(), asViewModes())),
      folding_(std::make_unique<WindowFolding>(asText(), asMessages(), asJobs(), asShell(),
                                               asViewModes())),
      toolbar_(std::make_unique<WindowToolbarController>(
          asText(), asShell(), asViewModes(), actions_,
          WindowToolbarController::WindowCommands{
              {std::string(WindowSaving::kSaveDocumentAction),
               std::string(WindowFilter::kToggleFilterBarAction),
               std::string(WindowViewModes::kToggleCSVModeAction),
               std::string(kToggleWordWrapAction)},
              std::string(kToggleWordWrapAction)},
          *liveFiles_)),
      session_(std::make_unique<WindowSession>(asText(), asMessages(), asShell(), asViewModes())) {
    // The save's question about a change on disk is answered by the live
    // files: keep this version, or reload.
    featureObservers_.push_back(
        saving_->onExternalChangeAnswered.add([this](ExternalChangeAnswer answer) {
            if (answer == ExternalChangeAnswer::keepMine) {
                liveFiles_->keepMineOverExternalChange();
            } else {
                liveFiles_->reloadOverExternalChange();
            }
        }));
    std::future<bool> isTable = sniffTable(*document_, CSVWindowMode::kSniffBytes);
    // Fonts come next: a font configuration load under way is waited for,
    // not repeated.
    render::loadFontConfiguration();
    editorView_ = makeEditorWindowPane(document_, nullptr);
    paneTools_->installPaneTools(*editorView_);
    statusBar_ = new StatusBarView();
    buildWindow();
    layoutContent();
    liveFiles_->installDocumentHooks();
    folding_->installDocumentHooks();
    installDocumentHooks();

    themeObserver_ = std::make_unique<render::ThemeObserver>(alive_.guard([this] {
        if (!isWindowClosed) applyTheme();
    }));
    applyTheme();

    if (!document_->isUntitled()) {
        statusBar_->pathLabel->setText(QString::fromStdString(platform::displayPath(folderText())));
    }
    updateCaretPosition();
    liveFiles_->installTailHooks();
    liveFiles_->installChunkCapsules();
    liveFiles_->installFollowButton();
    toolbar_->installToolbar();
    if (document_->openMode().kind == document::LargeFileOpenMode::Kind::tail) {
        // A tail window follows its file from the start.
        document_->tail().setFollowing(true);
        liveFiles_->scrollToTailEnd();
        liveFiles_->refreshFollowButton();
    }

    observePane(*editorView_, true);

    installFilter();
    lineCommands_ = std::make_unique<WindowLineCommands>(asText(), asMessages(), asJobs(),
                                                         asShell(), asViewModes(), *filter_);
    textCommands_ = std::make_unique<WindowTextCommands>(asText(), asJobs(), asShell(),
                                                         asViewModes(), *filter_, *folding_);
    jobs_ = std::make_unique<DocumentJobs>(
        document_,
        [this](const std::string& title, std::function<void()> cancel) {
            return filter().jobStrip()->begin(title, std::move(cancel));
        },
        [this](const std::string& text) { showWarning(text); });
    folding_->install();

    std::optional<ResolvedFileRule> rule;
    if (!document_->isUntitled()) rule = host_->fileRule(document_->url());
    chooseSyntaxLanguage(rule);
    document_->bookmarks().loadMarkersIfNeeded();

    // The line index: every published step reaches the window.
    observers_.push_back(
        document_->events().onIndexProgress.add([this](const storage::LineIndexSnapshot& snapshot) {
            refreshAfterContentChange(snapshot);
        }));
    document_->indexUpkeep().startBuild();

    find_ = std::make_unique<WindowFind>(asText(), asMessages(), asJobs(), asShell(), asViewModes(),
                                         *filter_, *lineCommands_);
    featureObservers_.push_back(
        find_->onOutOfSliceResultChosen.add([this](int64_t row) { goToOutOfSliceResult(row); }));
    featureObservers_.push_back(toolbar_->onFindClicked.add([this] { find_->toggleFindBar(); }));
    featureObservers_.push_back(liveFiles_->onReloaded.add([this](bool builtNewIndex) {
        // The find's matches belong to the old index; CSV mode, when made,
        // reads the new content.
        if (builtNewIndex) find_->findHandleReload();
        if (csvMode_) csvMode_->documentReloaded();
    }));
    // A jump to a folded line opens the folds that hide it.
    lineCommands_->onRevealLineInsideFold = [this](int64_t line) {
        folding_->revealLineInsideFold(line);
    };
    lineCommands_->install();
    applyPreferences(rule);
    installViewSettings();
    if (isTable.get()) detectCSV();
    queueEncodingNotice();
    // The log commands listen to the document and the stores from the start.
    logNav();
    registerActions();
}

platform::ActionSpecs EditorWindowController::actionSpecs() {
    static constexpr platform::ActionSpec kSpecs[] = {
        {kPerformCloseAction, "Close", "Ctrl+W"},
        {kPrintDocumentAction, "Print\u2026", "Ctrl+P"},
        {.name = kToggleWordWrapAction,
         .title = "Word Wrap",
         .key = "Ctrl+Alt+W",
         .checkable = true},
        {kSetWordWrapColumnAction, "Window Width"},
        {kSetWordWrapColumnAction, "80 Columns", "", 80},
        {kSetWordWrapColumnAction, "100 Columns", "", 100},
        {kSetWordWrapColumnAction, "120 Columns", "", 120},
        {.name = kToggleShowInvisiblesAction, .title = "Show Invisibles", .checkable = true},
        {.name = kToggleMinimapAction, .title = "Minimap", .checkable = true},
        {.name = kToggleSplitViewAction, .title = "Split View", .checkable = true},
        {kToggleDebugOverlayAction, "Diagnostics Overlay", "Ctrl+Alt+D"},
        {kFoldCurrentRegionAction, "Fold Current Region", "Ctrl+Alt+["},
        {kUnfoldCurrentRegionAction, "Unfold", "Ctrl+Alt+]"},
        {kFoldAllRegionsAction, "Fold All", "Ctrl+Alt+{"},
        {kUnfoldAllFoldsAction, "Unfold All", "Ctrl+Alt+}"},
    };
    return kSpecs;
}

const platform::ActionCatalogue& EditorWindowController::actionCatalogue() {
    static const platform::ActionCatalogue catalogue{
        actionSpecs(),
        WindowSaving::actionSpecs(),
        WindowFind::actionSpecs(),
        WindowFilter::actionSpecs(),
        WindowLineCommands::actionSpecs(),
        LogNavCommands::actionSpecs(),
        WindowLiveFiles::actionSpecs(),
        WindowPaneTools::actionSpecs(),
        WindowTextCommands::actionSpecs(),
        CSVWindowMode::actionSpecs(),
        CSVTableCommands::actionSpecs(),
        CSVGridEdits::actionSpecs(),
        CSVColumnEdits::actionSpecs(),
        CSVRewrites::actionSpecs(),
    };
    return catalogue;
}

void EditorWindowController::registerActions() {
    lineCommands_->registerActions(actions_);
    logNav_->registerActions(actions_);
    liveFiles_->registerActions(actions_);
    paneTools_->registerActions(actions_);
    saving_->registerActions(actions_);
    textCommands_->registerActions(actions_);
    find_->registerActions(actions_);
    filter_->registerActions(actions_);
    CSVWindowMode::registerActions(actions_, asText(), asViewModes());
    registerViewActions();
    // The toolbar was filled before its buttons' commands were registered.
    toolbar_->validateToolbarItems();
}

void EditorWindowController::registerViewActions() {
    const auto always = [](int) { return ActionState{true}; };
    actions_.add(kPerformCloseAction, always, [this](int) {
        if (window_) window_->close();
    });
    actions_.add(kPrintDocumentAction, always, [this](int) { printing_->printDocument(); });
    actions_.add(kToggleDebugOverlayAction, always, [this](int) { toggleDebugOverlay(); });
    // The text view's switches are off while the grid shows; they keep
    // their marks.
    const auto textView = [this](bool checked) { return ActionState{!isCSVModeActive, checked}; };
    actions_.add(
        kToggleWordWrapAction, [this, textView](int) { return textView(wordWrapEnabled); },
        [this](int) { toggleWordWrap(); });
    actions_.add(
        kToggleShowInvisiblesAction,
        [this, textView](int) { return textView(showInvisiblesEnabled); },
        [this](int) { toggleShowInvisibles(); });
    // Wrap At: the stored column (0: the window's width) carries the mark.
    actions_.add(
        kSetWordWrapColumnAction,
        [textView](int tag) {
            const int64_t column =
                platform::UserDefaults::standard().integerValue("TavrinWordWrapColumn").value_or(0);
            return textView(tag == column);
        },
        [this](int tag) { setWordWrapColumn(tag); });
    actions_.add(
        kToggleMinimapAction,
        [textView](int) {
            return textView(platform::UserDefaults::standard()
                                .boolValue("TavrinMinimapEnabled")
                                .value_or(true));
        },
        [this](int) { toggleMinimap(); });
    actions_.add(
        kToggleSplitViewAction,
        [this, textView](int) { return textView(splitEditorView_ != nullptr); },
        [this](int) { toggleSplitView(); });
    // Folding acts on the text panes; nothing happens in CSV mode.
    using FoldCommand = void (WindowFolding::*)();
    const std::pair<std::string_view, FoldCommand> foldCommands[] = {
        {kFoldCurrentRegionAction, &WindowFolding::foldCurrentRegion},
        {kUnfoldCurrentRegionAction, &WindowFolding::unfoldCurrentRegion},
        {kFoldAllRegionsAction, &WindowFolding::foldAllRegions},
        {kUnfoldAllFoldsAction, &WindowFolding::unfoldAllFolds},
    };
    for (const auto& [name, command] : foldCommands)
        actions_.add(name, always, [this, command](int) { (folding_.get()->*command)(); });
}

EditorWindowController::~EditorWindowController() {
    jobs_.reset();    // running jobs end in the list; their results drop
    logNav_.reset();  // its panels go before the window
    // A controller that goes without its window having closed still stops
    // its document's services (index build, watcher, timers).
    if (!isWindowClosed) {
        isWindowClosed = true;
        observers_.clear();
        liveFiles_->windowWillClose();
        folding_->windowWillClose();
        document_->tearDown();
    }
    observers_.clear();
    removeViewSettingsObservers();
    splitEditorView_.reset();
    filter_.reset();  // it holds the pane
    editorView_.reset();
    delete window_;
}

StatusBarView* EditorWindowController::statusBar() const {
    return statusBar_;
}
DebugOverlayView* EditorWindowController::overlay() const {
    return overlay_;
}
render::MinimapView* EditorWindowController::minimapView() const {
    return minimapView_;
}
QSplitter* EditorWindowController::paneSplitView() const {
    return paneSplitView_.data();
}

void EditorWindowController::buildWindow() {
    window_ = new TavrinShotStageWindow(this);
    window_->setAttribute(Qt::WA_DeleteOnClose, false);
    window_->resize(kEditorWindowContentWidth, kEditorWindowContentHeight);
    // "[*]" is where the title shows the edited mark.
    window_->setWindowTitle(QString::fromStdString(document_->displayName()) +
                            QStringLiteral("[*]"));
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        window_->setGeometry(screen->availableGeometry());
        window_->initialGeometry = window_->geometry();
    }
}

std::string EditorWindowController::fileName() const {
    return document_->url().filename().string();
}

fs::path EditorWindowController::folderText() const {
    const std::string folder = document_->url().parent_path().string();
    const std::string home = QDir::homePath().toStdString();
    if (!home.empty() && (folder == home || folder.starts_with(home + "/"))) {
        return "~" + folder.substr(home.size());
    }
    return folder;
}

void EditorWindowController::layoutContent() {
    auto* content = new WindowContent(window_);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* panes = new QHBoxLayout();
    panes->setContentsMargins(0, 0, 0, 0);
    panes->setSpacing(0);
    panes->addWidget(editorView_->widget(), 1);
    paneRow_ = panes;
    if (auto* pane = qobject_cast<render::TextPane*>(editorView_->widget())) {
        minimapView_ = new render::MinimapView(pane, content);
        minimapView_->setFixedWidth(kMinimapWidth);
        panes->addWidget(minimapView_);
    }
    // The window's least size: the designed one (WindowContent), more where
    // the bars need more than the panes' least height leaves them. The
    // spacers sit beside the panes so the bars keep their places in the
    // column.
    auto* panesColumn = new QVBoxLayout();
    panesColumn->setContentsMargins(0, 0, 0, 0);
    panesColumn->setSpacing(0);
    panesColumn->addLayout(panes, 1);
    panesColumn->addSpacerItem(
        new QSpacerItem(kMinimumWidth, 0, QSizePolicy::Fixed, QSizePolicy::Fixed));
    // At least that high, never at most: a fixed height here would cap the
    // row at it (a split view of a one-line document sat in a band of it).
    panes->addSpacerItem(
        new QSpacerItem(0, kMinimumPaneHeight, QSizePolicy::Fixed, QSizePolicy::Minimum));
    column->addLayout(panesColumn, 1);
    column->addWidget(statusBar_);
    statusBar_->setFixedHeight(StatusBarView::kHeight);
    window_->setCentralWidget(content);
    updateMinimapVisibility();

    // The badges and the message are made once, by applyTheme, which follows
    // in the constructor and gives them their colours (made here as well,
    // they were made again there).
    statusBar_->lastDiagnostics = document_->makeDiagnostics();
    statusBar_->onBadgeClick =
        alive_.guard([this](const std::string& text) { handleStatusBadgeClick(text); });
}

void EditorWindowController::updateMinimapVisibility() {
    if (!minimapView_) return;
    const auto lines = document_->snapshot().lines();
    const bool enabled =
        platform::UserDefaults::standard().boolValue(kMinimapEnabledKey).value_or(true);
    // A single line has nothing to overview, once the index knows it is one.
    const bool show = enabled &&
                      document_->length() <= document::DegradedModePolicy::kMinimapThresholdBytes &&
                      !isCSVModeActive && (!lines.isComplete || lines.lineCount() > 1);
    if (minimapView_->isHidden() == !show) return;
    minimapView_->setVisible(show);
}

void EditorWindowController::applyTheme() {
    const auto theme = render::EditorTheme::current();
    for (WindowPane* pane : panes()) pane->renderer().apply(theme);
    applyPalette(*window_, theme);
    statusBar_->chromeBackgroundOverride = render::toQColor(theme.statusBarBackground);
    statusBar_->applyColors();
    statusBar_->refreshLabel();
    editorView_->widget()->update();
    if (minimapView_) minimapView_->update();
}

void EditorWindowController::chooseSyntaxLanguage(const std::optional<ResolvedFileRule>& rule) {
    // An untitled document has no file rule but is coloured by its file's
    // extension or its start like any other: an extract or a stream of kept
    // lines opens untitled on a file named with its source's extension.
    std::optional<render::SyntaxLanguage> language =
        rule && rule->syntaxExtension
            ? render::SyntaxLanguage::forFileExtension(*rule->syntaxExtension)
            : render::documentLanguage(render::lowercasedExtension(document_->url()),
                                       document_->snapshot().pieces());
    if (!language) return;
    auto& renderer = editorView_->renderer();
    isLog_ = language->isLog;
    renderer.setSyntaxLanguage(std::move(language), document_->length() > kKeywordOnlyBytes);
    if (!isLog_) return;
    document_->setLogSeverityRules(lognav::LogSeverityPatternStore::loadRules());
    renderer.setLogSeverityRules(
        std::make_shared<const lognav::CompiledLogSeverityRules>(document_->logSeverityRules()));
    renderer.invalidateLayoutCaches();
    observers_.push_back(
        document_->events().onLogRulesChanged.add([this] { handleLogRulesChanged(); }));
    observers_.push_back(document_->events().onLogTimestampSettingsChanged.add(
        [this] { handleLogTimestampSettingsChanged(); }));
    document_->logTimestamps().requestDetection();
}

void EditorWindowController::applyTabWidth(int64_t columns) {
    auto& renderer = editorView_->renderer();
    if (columns == renderer.tabWidthColumns) return;
    renderer.tabWidthColumns = columns;
    renderer.invalidateLayoutCaches();
    if (wordWrapEnabled) renderer.wrap->scheduleWrapRebuild();
}

void EditorWindowController::applyPreferences(const std::optional<ResolvedFileRule>& rule) {
    auto& defaults = platform::UserDefaults::standard();
    if (defaults.boolValue(kWordWrapDefaultKey).value_or(false)) setWordWrap(true);
    const int64_t stored = defaults.integerValue(kTabWidthKey).value_or(0);
    applyTabWidth(stored == 0 ? kDefaultTabWidth : std::clamp<int64_t>(stored, 1, 16));
    if (rule && rule->wordWrap) setWordWrap(*rule->wordWrap);
    if (rule && rule->tabWidth && *rule->tabWidth >= 1) applyTabWidth(*rule->tabWidth);
    if (defaults.boolValue(kShowInvisiblesKey).value_or(false)) setShowInvisibles(true);
}

void EditorWindowController::setWordWrap(bool enabled) {
    wordWrapEnabled = enabled;
    const auto column = platform::UserDefaults::standard().integerValue(kWordWrapColumnKey);
    for (WindowPane* pane : panes())
        pane->setWordWrap(enabled, column && *column >= 1 ? column : std::nullopt);
    refreshStatus();
}

void EditorWindowController::setShowInvisibles(bool enabled) {
    showInvisiblesEnabled = enabled;
    for (WindowPane* pane : panes()) pane->setShowInvisibles(enabled);
}

void EditorWindowController::detectCSV() {
    // The document opens as a table: the entry comes once the window is up.
    csvEntryQueued_ = true;
    platform::mainLoop().post(alive_.guard([this] {
        if (!isWindowClosed) enterCSVMode(true);
    }));
    // After the post: whatever the scan posts comes after the entry.
    csvMode().startBuildAhead();
}

void EditorWindowController::enterCSVMode(bool automatic) {
    probe("enterCSVMode");
    csvMode().enter(automatic);
}

std::optional<EncodingNotice> encodingNotice(double confidence, storage::DetectedEncoding source,
                                             std::optional<storage::DetectedEncoding> damageSuspect,
                                             bool workingCopy) {
    const std::string name(storage::displayName(source));
    if (confidence < document::kConfidentEncoding) {
        const auto percent = static_cast<int64_t>(std::trunc(confidence * 100));
        std::string text = "Detected: " + name + " (" + std::to_string(percent) + "%). ";
        if (damageSuspect) {
            text += "Some bytes look like " + std::string(storage::displayName(*damageSuspect)) +
                    ". Reopen with that encoding? (File \u25B8 Reopen with Encoding)";
        } else {
            text += "Reopen with different encoding? (File \u25B8 Reopen with Encoding)";
        }
        return EncodingNotice{text, true, platform::MessageSeverity::warning};
    }
    if (workingCopy) {
        return EncodingNotice{
            name + " source \u2014 editing a UTF-8 working copy; Save converts back", false};
    }
    return std::nullopt;
}

void EditorWindowController::queueEncodingNotice() {
    auto notice = encodingNotice(document_->encodingConfidence(), document_->sourceEncoding(),
                                 document_->encodingDamageSuspect(),
                                 document_->transcodeScratchURL().has_value());
    if (!notice) return;
    platform::mainLoop().post(alive_.guard([this, notice = std::move(*notice)] {
        if (isWindowClosed) return;
        showMessage(notice.text, notice.persistent, notice.severity);
    }));
}

// ---- Wiring ----

void EditorWindowController::probe(const char* handler) {
    if (handlerProbe_) handlerProbe_(handler);
}

void EditorWindowController::installDocumentHooks() {
    auto& d = *document_;
    // Positions kept of the text are moved by the document itself.
    observers_.push_back(d.events().onEditApplied.add(
        [this](uint64_t, uint64_t, uint64_t, int64_t) { handleEditApplied(); }));
    observers_.push_back(d.events().onBulkEditApplied.add([this] {
        // Many-site edits move the CSV rows too (the mode rebuilds or patches).
        if (csvMode_) csvMode_->documentEdited();
        documentDidChange();
    }));
    observers_.push_back(d.events().onReplayRefused.add([this](const std::string& text) {
        probe("replayRefused");
        showWarning(text);
    }));
    observers_.push_back(d.events().onBookmarkStatusMessage.add([this](const std::string& text) {
        probe("bookmarkStatus");
        showWarning(text);
    }));
    observers_.push_back(d.events().onSaveStateChanged.add([this] { refreshStatus(); }));
}

void EditorWindowController::handleEditApplied() {
    probe("handleEditApplied");
    if (csvMode_) csvMode_->documentEdited();
    refreshStatus();
}

void EditorWindowController::documentDidChange() {
    probe("documentDidChange");
    if (find_) find_->findHandleBulkEdit();
    editorView_->renderer().resetSyntaxState();
    refreshStatus();
}

void EditorWindowController::handleLogRulesChanged() {
    probe("handleLogRulesChanged");
    // The panes share one severity tint: the rules go in once.
    editorView_->renderer().setLogSeverityRules(
        std::make_shared<const lognav::CompiledLogSeverityRules>(document_->logSeverityRules()));
    // The rows' tint and the minimap's ticks change: the text viewports
    // (not only their frames) and the minimap draw again.
    for (WindowPane* pane : panes()) {
        pane->renderer().invalidateLayoutCaches();
        redraw(*pane);
    }
    if (minimapView_) minimapView_->update();
}

void EditorWindowController::handleLogTimestampSettingsChanged() {
    probe("handleLogTimestampSettingsChanged");
}

void EditorWindowController::refreshAfterContentChange(const storage::LineIndexSnapshot& snapshot) {
    if (isWindowClosed) return;
    if (auto* view = editorView_->editorView()) {
        view->indexDidProgress();
    } else {
        editorView_->documentDidChange();
    }
    if (isLog_ && !document_->logTimestamps().isDetectionSettled()) {
        document_->logTimestamps().detect(true);
    }
    const auto diagnostics = document_->makeDiagnostics();
    statusBar_->lastDiagnostics = diagnostics;
    statusBar_->rebuildBadges(diagnostics);
    statusBar_->refreshLabel();
    updateDebugOverlay(diagnostics);
    // The caret's line may have become known (or moved, after a reload).
    updateCaretPosition();
    if (!snapshot.isComplete) {
        session_->applyPendingSessionScroll();
    } else {
        document_->bookmarks().restoreIfNeeded(
            alive_.guard([this](const std::optional<lognav::BookmarkRestoreSummary>& summary) {
                lineCommands_->reportBookmarksRestored(summary);
            }));
        // A catch-up moved the loaded window: the bookmarks are placed again
        // (one further pass when the document changes meanwhile).
        if (auto anchors = document_->tail().takePendingWindowMoveAnchors()) {
            document_->bookmarks().reanchor(
                std::move(*anchors), 1,
                alive_.guard([this](const std::optional<lognav::BookmarkRestoreSummary>& summary) {
                    lineCommands_->reportBookmarksReanchored(summary);
                }));
        }
        session_->applyPendingSessionScroll();
        session_->pendingSessionScrollY.reset();
    }
    updateMinimapVisibility();
}

// ---- Status ----

void EditorWindowController::showMessage(const std::string& text, bool persistent,
                                         platform::MessageSeverity severity) {
    if (statusBar_)
        statusBar_->showMessage(text, persistent, StatusBarView::kMessageSeconds, severity);
}

void EditorWindowController::focusActiveEditor() {
    // What the window shows: the grid in CSV mode.
    if (isCSVModeActive && csvMode_ && csvMode_->grid()) {
        csvMode_->focusGrid();
        return;
    }
    if (QWidget* widget = activeEditorView().widget()) widget->setFocus(Qt::OtherFocusReason);
}

void EditorWindowController::commitOpenCellEdit() {
    if (isCSVModeActive && csvMode_ && csvMode_->grid()) csvMode_->grid()->endEditing(true);
}

bool EditorWindowController::hasUnsavedChanges() const {
    return document_->isDirty();
}

void EditorWindowController::refreshStatus() {
    if (isWindowClosed || !statusBar_) return;
    if (find_) find_->findNoteSnapshotVersion();
    const auto diagnostics = document_->makeDiagnostics();
    const bool edited = hasUnsavedChanges();
    if (edited != edited_) {
        edited_ = edited;
        if (window_) window_->setWindowModified(edited);
    }
    std::vector<std::string> badges;
    if (filter_) {
        if (filter_->controller().isNarrowed)
            badges.push_back("Narrowed");
        else if (filter_->controller().projection)
            badges.push_back("Filtered");
    }
    if (wordWrapEnabled && !isCSVModeActive) badges.push_back("Wrap");
    if (!folding_->foldSet.empty()) {
        badges.push_back("Folds " + platform::formatGroupedInteger(
                                        static_cast<int64_t>(folding_->foldSet.size())));
    }
    statusBar_->setContextBadges(badges);
    if (const auto jobs = platform::JobList::installed())
        statusBar_->jobsCount = jobs->runningCount();
    const auto csvStatus = csvMode_ ? csvMode_->statusSummary() : std::nullopt;
    if (statusBar_->csvMetricsOverride || statusBar_->csvStatusText != csvStatus) {
        statusBar_->csvMetricsOverride.reset();
        statusBar_->csvStatusText = csvStatus;
        statusBar_->refreshLabel();
    }
    statusBar_->lastDiagnostics = diagnostics;
    statusBar_->rebuildBadges(diagnostics);
    statusBar_->refreshLabel();
    updateDebugOverlay(diagnostics);
    if (filter_) filter_->noteStatusRefresh();
    toolbar_->validateToolbarItems();
    if (minimapView_ && minimapView_->isVisible()) minimapView_->updateIfChanged();
}

void EditorWindowController::updateCaretPosition() {
    // While the grid shows, the position label tells the grid's selection
    // (written by the CSV mode); the text pane behind it has no say.
    if (!statusBar_ || isCSVModeActive) return;
    const uint64_t caret = activeEditorView().selection().head;
    const auto snapshot = document_->snapshot();
    const auto lines = snapshot.lines();
    // Past the part indexed so far the caret's line is not known yet (the
    // last line known would give it a column no line has): nothing is shown
    // until the index reaches it.
    if (!lines.isComplete && caret > lines.bytesScanned()) {
        statusBar_->setPosition(std::nullopt, std::nullopt);
        return;
    }
    // The end of a text that ends with a line break lies on the row below
    // its last line: the next line's number, its first column.
    if (caret == lines.bufferLength() && storage::endsAfterLineBreak(lines, snapshot.pieces())) {
        statusBar_->setPosition(lines.lineCount(), 0);
        return;
    }
    const auto line = lines.line(caret);
    if (line) {
        const auto start = lines.lineStart(*line);
        if (start && caret >= *start) {
            statusBar_->setPosition(*line, static_cast<int64_t>(caret - *start));
            return;
        }
    }
    if (caret == 0) {
        statusBar_->setPosition(0, 0);
    } else {
        statusBar_->setPosition(std::nullopt, std::nullopt);
    }
}

void EditorWindowController::handleStatusBadgeClick(const std::string& text) {
    // Only the folds badge reacts: it removes every fold.
    if (!text.starts_with("Folds") || isWindowClosed || folding_->foldSet.empty()) return;
    folding_->foldSet = render::FoldSet();
    folding_->applyFoldProjection();
}

void EditorWindowController::updateDebugOverlay(const document::DocumentDiagnostics& diagnostics) {
    // A hidden overlay is brought up to date when it is shown.
    if (!overlay_ || !overlay_->isVisible()) return;
    const auto& counters = editorView_->renderer().counters();
    const int64_t lookups = counters.totalCacheHits + counters.totalCacheMisses;
    const auto [first, end] = editorView_->visibleLineRange();
    overlay_->update(
        diagnostics, first, end, std::nullopt, editorView_->lastFrameMilliseconds(),
        editorView_->estimatedFramesPerSecond(),
        lookups > 0 ? static_cast<double>(counters.totalCacheHits) / static_cast<double>(lookups)
                    : 0.0);
}

void EditorWindowController::toggleDebugOverlay() {
    if (!window_ || !window_->centralWidget()) return;
    // Built at its first showing: most windows never show it. Made without
    // a parent so that its colours come from the application's palette.
    if (!overlay_) {
        overlay_ = new DebugOverlayView();
        overlay_->setParent(window_->centralWidget());
    }
    overlay_->setVisible(!overlay_->isVisible());
    if (overlay_->isVisible()) {
        overlay_->raise();
        refreshStatus();
        if (window_) {
            const int x =
                window_->centralWidget()->width() - overlay_->width() - DebugOverlayView::kInset;
            overlay_->move(std::max(0, x), DebugOverlayView::kInset);
        }
    }
}

int64_t EditorWindowController::caretLine() const {
    const uint64_t head = activeEditorView().selection().head;
    return document_->snapshot().lines().line(head).value_or(0);
}

// ---- View toggles and editor settings ----

namespace {

constexpr const char* kAutoCloseKey = "TavrinAutoCloseBrackets";
constexpr const char* kTabWidthChanged = "TavrinTabWidthChanged";
constexpr const char* kAutoCloseChanged = "TavrinAutoCloseBracketsChanged";

std::optional<double> storedFontSize() {
    const auto stored =
        platform::UserDefaults::standard().doubleValue(render::EditorTheme::kFontSizeKey);
    if (stored && *stored >= render::EditorTheme::kMinimumFontSize &&
        *stored <= render::EditorTheme::kMaximumFontSize) {
        return stored;
    }
    return std::nullopt;
}

}  // namespace

void EditorWindowController::installViewSettings() {
    auto& center = platform::NotificationCenter::defaultCenter();
    auto live = alive_.guardOr(static_cast<EditorWindowController*>(nullptr),
                               [this] { return isWindowClosed ? nullptr : this; });
    notificationTokens_.push_back(
        center.addObserver(kTabWidthChanged, [live](const platform::Notification&) {
            if (auto* self = live()) self->tabWidthDidChange();
        }));
    notificationTokens_.push_back(center.addObserver(render::EditorTheme::kFontChangedNotification,
                                                     [live](const platform::Notification&) {
                                                         if (auto* self = live())
                                                             self->applyEditorFontSize();
                                                     }));
    notificationTokens_.push_back(
        center.addObserver(kAutoCloseChanged, [live](const platform::Notification&) {
            if (auto* self = live()) self->applyAutoCloseSettings();
        }));
    applyAutoCloseSettings();
}

void EditorWindowController::removeViewSettingsObservers() {
    auto& center = platform::NotificationCenter::defaultCenter();
    for (const uint64_t token : notificationTokens_) center.removeObserver(token);
    notificationTokens_.clear();
}

void EditorWindowController::toggleMinimap() {
    if (isCSVModeActive) return;
    auto& defaults = platform::UserDefaults::standard();
    defaults.setBool(kMinimapEnabledKey, !defaults.boolValue(kMinimapEnabledKey).value_or(true));
    updateMinimapVisibility();
}

void EditorWindowController::toggleWordWrap() {
    if (isCSVModeActive) return;
    setWordWrap(!wordWrapEnabled);
    platform::UserDefaults::standard().setBool(kWordWrapDefaultKey, wordWrapEnabled);
}

void EditorWindowController::setWordWrapColumn(int column) {
    if (isCSVModeActive) return;
    platform::UserDefaults::standard().setInteger(kWordWrapColumnKey, column);
    if (wordWrapEnabled) setWordWrap(true);
}

void EditorWindowController::toggleShowInvisibles() {
    if (isCSVModeActive) return;
    setShowInvisibles(!showInvisiblesEnabled);
    platform::UserDefaults::standard().setBool(kShowInvisiblesKey, showInvisiblesEnabled);
}

void EditorWindowController::tabWidthDidChange() {
    const int64_t stored =
        platform::UserDefaults::standard().integerValue(kTabWidthKey).value_or(0);
    const int64_t columns = stored == 0 ? 4 : std::clamp<int64_t>(stored, 1, 16);
    for (WindowPane* pane : panes()) {
        auto& renderer = pane->renderer();
        if (renderer.tabWidthColumns != columns) {
            renderer.tabWidthColumns = columns;
            renderer.invalidateLayoutCaches();
            if (wordWrapEnabled) {
                renderer.wrap->wrapAdjustCoveredVersion.reset();
                renderer.wrap->scheduleWrapRebuild();
            }
        }
        updateDocumentSize(*pane);
        redraw(*pane);
    }
}

void EditorWindowController::editorZoomIn() {
    const auto stored = storedFontSize();
    render::EditorTheme::setEditorFontSize(stored ? *stored + 1 : 14);
}

void EditorWindowController::editorZoomOut() {
    const auto stored = storedFontSize();
    render::EditorTheme::setEditorFontSize(stored ? *stored - 1 : 12);
}

void EditorWindowController::editorZoomActualSize() {
    render::EditorTheme::setEditorFontSize(render::EditorTheme::kDefaultFontSize);
}

void EditorWindowController::applyEditorFontSize() {
    // Each pane takes the new size itself and keeps its top line (its own
    // observer ran first); the window's other views follow.
    const double size = storedFontSize().value_or(render::EditorTheme::kDefaultFontSize);
    for (WindowPane* pane : panes()) {
        if (pane->renderer().fontSize != size) {
            if (auto* text = qobject_cast<render::TextPane*>(pane->widget())) {
                text->refreshAppearance();
            }
        }
    }
    if (minimapView_) minimapView_->update();
    if (csvMode_ && csvMode_->grid()) {
        csvMode_->grid()->setZoomScale(storedFontSize() ? size / 13 : 1.0);
    }
}

void EditorWindowController::applyAutoCloseSettings() {
    const bool enabled = platform::UserDefaults::standard().boolValue(kAutoCloseKey).value_or(true);
    const auto& language = editorView_->renderer().syntaxLanguage();
    const bool singleQuote = language && !language->isLog && language->id != "markdown";
    for (WindowPane* pane : panes()) {
        if (auto* view = pane->editorView()) {
            view->interaction().smartTyping().setAutoClose(enabled, singleQuote);
        }
    }
}

// ---- The second pane ----

void EditorWindowController::toggleSplitView() {
    if (splitEditorView_) {
        closeSplitPane();
    } else {
        openSplitPane();
    }
}

void EditorWindowController::openSplitPane() {
    if (splitEditorView_ || isWindowClosed || !paneRow_) return;
    if (isCSVModeActive) {
        showWarning("Split View is available in the text view");
        return;
    }
    auto& first = *editorView_;
    auto& from = first.renderer();
    // The split view takes the first pane's place in the row.
    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->setObjectName(QStringLiteral("TavrinPaneSplitView"));
    splitter->setChildrenCollapsible(false);
    const int index = paneRow_->indexOf(first.widget());
    paneRow_->insertWidget(std::max(index, 0), splitter, 1);
    splitter->addWidget(first.widget());
    splitEditorView_ = makeEditorWindowPane(document_, nullptr, from.severityTint);
    WindowPane& second = *splitEditorView_;
    paneTools_->installPaneTools(second);
    splitter->addWidget(second.widget());
    paneSplitView_ = splitter;
    // A widget that changes parents is hidden until shown again.
    first.widget()->show();
    second.widget()->show();
    splitter->show();

    // The view state of the document, shared or copied from the first pane.
    auto& to = second.renderer();
    to.setSyntaxLanguage(from.syntaxLanguage(), from.syntax->syntaxKeywordOnly);
    to.filterProjection = from.filterProjection;
    to.foldProjection = from.foldProjection;
    to.sharedSearchMatches = from.sharedSearchMatches;
    to.searchMatches = from.searchMatches;
    to.currentSearchMatchIndex = from.currentSearchMatchIndex;
    to.tabWidthColumns = from.tabWidthColumns;
    to.apply(render::EditorTheme::current());
    to.invalidateLayoutCaches();
    const auto column = platform::UserDefaults::standard().integerValue(kWordWrapColumnKey);
    second.setWordWrap(wordWrapEnabled, column && *column >= 1 ? column : std::nullopt);
    second.setShowInvisibles(showInvisiblesEnabled);

    // Hooks, as the first pane's.
    WindowPane* secondPane = &second;
    to.foldAnchorState = from.foldAnchorState;
    splitPaneObservers_.push_back(to.syntax->onSyntaxStatesUpdated.add([this, secondPane] {
        if (splitEditorView_.get() == secondPane) redrawRestyledRows(*secondPane);
    }));
    if (auto* view = second.editorView()) {
        view->onFoldChevronClick =
            alive_.guard([this](int64_t line) { folding_->toggleFold(line); });
        if (auto* firstView = first.editorView()) {
            view->interaction().ensureProjectionFreshForExport =
                firstView->interaction().ensureProjectionFreshForExport;
            view->onShowMarkersPanel = firstView->onShowMarkersPanel;
        }
    }
    observePane(second, false);
    applyAutoCloseSettings();
    find_->attachSplitToFind(&second);
    filter_->attachSecondaryPane(&second);

    // Half of the width each, the same place in the document, the focus.
    if (QWidget* central = window_ ? window_->centralWidget() : nullptr) {
        if (central->layout()) central->layout()->activate();
    }
    const int width = std::max(splitter->width(), paneRow_->geometry().width());
    splitter->setSizes({width / 2, width - width / 2});
    if (auto* text = qobject_cast<render::TextPane*>(second.widget())) {
        text->documentChanged();
        if (auto* firstText = qobject_cast<render::TextPane*>(first.widget())) {
            text->setScrollOrigin(firstText->scrollOriginX(), firstText->scrollOriginY());
        }
    }
    lastActivePane_ = secondPane;
    trackInactivePane();
    second.widget()->setFocus(Qt::OtherFocusReason);
    updateCaretPosition();
}

void EditorWindowController::closeSplitPane() {
    if (!splitEditorView_) return;
    inactivePaneCarets_.reset();
    const bool secondWasActive = lastActivePane_ == splitEditorView_.get();
    if (find_) find_->attachSplitToFind(nullptr);
    if (filter_) filter_->attachSecondaryPane(nullptr);
    // The first pane goes back to the row in the split view's place.
    QWidget* firstWidget = editorView_->widget();
    if (paneRow_ && paneSplitView_) {
        const int index = paneRow_->indexOf(paneSplitView_);
        paneRow_->insertWidget(std::max(index, 0), firstWidget, 1);
    }
    auto closing = std::move(splitEditorView_);
    splitPaneObservers_.clear();
    closing->widget()->hide();
    closing.reset();
    delete paneSplitView_.data();
    lastActivePane_ = editorView_.get();
    firstWidget->show();
    if (secondWasActive) firstWidget->setFocus(Qt::OtherFocusReason);
    updateCaretPosition();
}

namespace {

// A view's primary selection, then its others.
std::vector<storage::Selection> selectionsOf(const editor::TextInteraction& interaction) {
    std::vector<storage::Selection> selections{interaction.selection};
    selections.insert(selections.end(), interaction.secondarySelections.begin(),
                      interaction.secondarySelections.end());
    return selections;
}

}  // namespace

WindowPane* EditorWindowController::inactivePane() const {
    if (!splitEditorView_) return nullptr;
    return lastActivePane_ == splitEditorView_.get() ? editorView_.get() : splitEditorView_.get();
}

void EditorWindowController::trackInactivePane() {
    inactivePaneCarets_.reset();
    WindowPane* pane = inactivePane();
    auto* view = pane ? pane->editorView() : nullptr;
    if (!view) return;
    inactivePaneSelections_ = selectionsOf(view->interaction());
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto& selection : inactivePaneSelections_)
        ranges.emplace_back(std::min(selection.anchor, selection.head),
                            std::max(selection.anchor, selection.head));
    inactivePaneCarets_ = document_->anchors().trackRanges(
        ranges, {.range = document::RangeRule::follow, .wholeText = document::WholeTextRule::keep});
    inactivePaneCaretsObserver_ =
        inactivePaneCarets_->onChanged.add([this] { moveInactivePaneCarets(); });
}

void EditorWindowController::moveInactivePaneCarets() {
    WindowPane* pane = inactivePane();
    auto* view = pane ? pane->editorView() : nullptr;
    if (!view || !inactivePaneCarets_) return;
    auto& interaction = view->interaction();
    // A pane whose selections changed since they were registered keeps
    // them as they are.
    if (selectionsOf(interaction) == inactivePaneSelections_) {
        std::vector<storage::Selection> moved;
        for (const document::Anchor& a : inactivePaneCarets_->anchors()) {
            const storage::Selection& was = inactivePaneSelections_[a.id];
            moved.push_back(was.anchor > was.head ? storage::Selection{a.upper, a.lower}
                                                  : storage::Selection{a.lower, a.upper});
        }
        if (!moved.empty()) interaction.setSelections(std::move(moved), 0);
    }
    // Registered again as they now are (the view may have ordered them).
    trackInactivePane();
}

void EditorWindowController::paneDidBecomeActive(WindowPane& pane) {
    lastActivePane_ = &pane;
    trackInactivePane();
    updateCaretPosition();
}

namespace {

// A pane shows text edited elsewhere. Its own observer of the document's
// edits has brought its layouts up to date already (keeping every line's
// but the edited one's when the edit stayed inside a line); only a change
// it was not told of drops them all.
void showEditedText(WindowPane& pane, uint64_t version) {
    auto& renderer = pane.renderer();
    if (renderer.layoutsContentVersion != version) {
        renderer.invalidateLayoutCaches();
        renderer.layoutsContentVersion = version;
    }
    pane.documentDidChange();
}

}  // namespace

void EditorWindowController::observePane(WindowPane& pane, bool first) {
    // Panes report selection changes and activity.
    auto& tokens = first ? paneObservers_ : splitPaneObservers_;
    tokens.push_back(pane.onSelectionChanged.add([this] {
        updateCaretPosition();
        // The chunk capsules float clear of the caret's row.
        liveFiles_->updateCapsules();
    }));
    tokens.push_back(pane.onDidBecomeActive.add([this, &pane] { paneDidBecomeActive(pane); }));
    tokens.push_back(
        pane.onEditRefused.add([this](const std::string& text) { showWarning(text); }));
    tokens.push_back(pane.onEdited.add([this, first] { paneEdited(first); }));
    tokens.push_back(pane.onDiagnosticsRefresh.add([this] {
        if (!isWindowClosed) refreshStatus();
    }));
    // What the pane's interaction and renderer refuse or give up is said on
    // the status line.
    if (auto* view = pane.editorView()) {
        auto& interaction = view->interaction();
        tokens.push_back(interaction.onCursorCapReached.add([this](int64_t cap) {
            showWarning("Cursor cap reached (" + findui::groupedCount(cap) +
                        ") \u2014 use Replace All for bulk changes");
        }));
        interaction.onOperationTooLargeToUndo = [this](const std::string& text) {
            showWarning(text);
        };
    }
    if (const auto& markers = pane.renderer().markers) {
        tokens.push_back(markers->onMarkerDisabled.add([this](const lognav::Marker& marker) {
            showWarning("Marker \u201c" + marker.pattern +
                        "\u201d disabled for this document \u2014 the pattern took too long to "
                        "match. Edit it in the Markers panel to try again.");
        }));
    }
}

void EditorWindowController::paneEdited(bool fromFirst) {
    if (find_) find_->advancedFindFollowHistory();
    refreshStatus();
    if (!splitEditorView_) return;
    // The other pane shows the edit at once.
    showEditedText(fromFirst ? *splitEditorView_ : *editorView_, document_->contentVersion());
}

document::EditOutcome EditorWindowController::applyCommandEdit(
    const std::function<document::EditOutcome(document::TavrinDocument&)>& edit,
    std::optional<uint64_t> caret) {
    auto outcome = edit(*document_);
    // A batch refused part-way keeps what it deleted: that shows too.
    if (!outcome.applied && outcome.status != document::EditStatus::applied) return outcome;
    if (caret) editorView_->setSelection({*caret, *caret});
    const uint64_t version = document_->contentVersion();
    for (WindowPane* pane : panes()) showEditedText(*pane, version);
    if (find_) find_->advancedFindFollowHistory();
    refreshStatus();
    return outcome;
}

std::vector<WindowPane*> EditorWindowController::panes() const {
    if (splitEditorView_) return {editorView_.get(), splitEditorView_.get()};
    return {editorView_.get()};
}

// ---- Undo and redo ----

void EditorWindowController::routeUndoRedo(bool isUndo) {
    if (document_->isSaveInProgress()) {
        showWarning(isUndo ? "Undo is unavailable while saving \u2014 try again in a moment"
                           : "Redo is unavailable while saving \u2014 try again in a moment");
        return;
    }
    if (csvMode_ && csvMode_->routeBackgroundReplay(isUndo)) return;
    if (csvMode_) csvMode_->prepareUndoRedo(isUndo);
    if (isUndo) {
        activeEditorView().undo();
    } else {
        activeEditorView().redo();
    }
    if (csvMode_) csvMode_->undoRedoApplied();
    refreshStatus();
}

// ---- Closing ----

void EditorWindowController::closeWindow() {
    forceClose = true;
    if (window_) window_->close();
}

void EditorWindowController::documentFileChanged() {
    if (window_) {
        window_->setWindowTitle(QString::fromStdString(document_->displayName()) +
                                QStringLiteral("[*]"));
    }
    refreshStatus();
    host_->documentSavedAs(*this);
}

void EditorWindowController::windowWillClose() {
    if (isWindowClosed) return;
    isWindowClosed = true;
    // Nothing of the document reaches the window any more.
    observers_.clear();
    liveFiles_->windowWillClose();
    folding_->windowWillClose();
    if (jobs_) jobs_->close();
    if (filter_) filter_->windowWillClose();
    filterLinesObserver_.reset();
    if (csvMode_) csvMode_->windowWillClose();
    if (logNav_) logNav_->windowWillClose();
    if (find_) find_->windowWillClose();
    document_->tearDown();
    onWindowWillClose.notify();
    saving_->answerQuitReview(true);
}

void EditorWindowController::windowDidBecomeKey() {
    if (isWindowClosed) return;
    // The keys go to what the window shows: the grid in CSV mode (the window
    // may become active only after the grid has shown, as a window manager
    // activates a new window once it is mapped).
    if (isCSVModeActive && csvMode_ && csvMode_->grid())
        csvMode_->focusGrid();
    else
        editorView_->widget()->setFocus();
    if (liveFiles_->externalChangePromptDeferred) {
        liveFiles_->externalChangePromptDeferred = false;
        liveFiles_->presentExternalChangePrompt();
    }
}

WindowPane& EditorWindowController::activeEditorView() const {
    if (splitEditorView_ && lastActivePane_ == splitEditorView_.get()) return *splitEditorView_;
    return *editorView_;
}

// ---- The filter's glue: its menu actions, the find query as a filter,
// hits outside the loaded slice, extracts ----

bool EditorWindowController::performFilterAction(std::string_view name) {
    return filter_ && filter_->performAction(name);
}

std::optional<bool> EditorWindowController::validateFilterAction(std::string_view name) const {
    if (!filter_ || isWindowClosed) return std::nullopt;
    const auto state = filter_->validateAction(name);
    if (!state) return std::nullopt;
    return state->enabled;
}

bool EditorWindowController::filterActionChecked(std::string_view name) const {
    if (!filter_) return false;
    const auto state = filter_->validateAction(name);
    return state && state->checked;
}

void EditorWindowController::goToOutOfSliceResult(int64_t index) {
    if (!filter_) return;
    const auto& hits = filter_->controller().outOfSliceMatches;
    if (index < 0 || index >= static_cast<int64_t>(hits.size())) return;
    const search::OutOfSliceMatch hit = hits[static_cast<size_t>(index)];
    const std::string line = std::to_string(hit.line + 1);
    using Kind = document::LargeFileOpenMode::Kind;
    const Kind kind = document_->openMode().kind;
    if (kind == Kind::tail) {
        showWarning("Line " + line +
                    " is before the loaded tail \u2014 use Load Previous to reach it");
        return;
    }
    if (kind != Kind::windowedSlice) return;
    auto load = alive_.guard([this, hit, line] {
        if (isWindowClosed) return;
        showMessage("Loading slice around line " + line + "\u2026", true);
        liveFiles().isRepositioningSlice = true;
        const bool loaded = document_->tail().moveSliceWindow(
            static_cast<uint64_t>(std::max<int64_t>(hit.lineByteStart, 0)), kSliceReloadWidth);
        liveFiles().isRepositioningSlice = false;
        if (!loaded) {
            showError("Couldn't load slice around line " + line);
            return;
        }
        showMessage("Loaded slice around line " + line);
        // Document offsets are the file's own: the hit's line starts where
        // the scan found it.
        const uint64_t caret =
            std::min(static_cast<uint64_t>(hit.lineByteStart), document_->length());
        editorView_->setSelection({caret, caret});
        scheduleCaretReveal();
    });
    if (!hasUnsavedChanges()) {
        load();
        return;
    }
    AlertRequest request;
    request.message = "Load a different slice?";
    request.informative = "Loading the slice around line " + line +
                          " reloads from disk and discards your unsaved edits.";
    request.buttons = {"Cancel", "Load Slice"};
    dialogs_->runAlert(window_, request, [load](int choice) mutable {
        if (choice == 1) load();
    });
}

void EditorWindowController::scheduleCaretReveal() {
    platform::mainLoop().schedule(kCaretRevealDelay, alive_.guard([this] {
        if (isWindowClosed) return;
        if (auto* view = editorView_->editorView()) view->scrollCaretIntoView();
    }));
}

namespace {

std::expected<void, platform::SystemError> writeExtract(const std::vector<storage::ByteRange>& runs,
                                                        const std::vector<std::string>& headers,
                                                        const storage::PieceTableSnapshot& pieces,
                                                        int fd,
                                                        const platform::CancellationToken& cancel) {
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto& run = runs[i];
        if (i < headers.size()) {
            if (const int error = persistence::writeAll(fd, headers[i]))
                return std::unexpected(platform::SystemError{error, {}});
        }
        for (uint64_t at = run.lower; at < run.upper;) {
            if (cancel.isCancelled()) return std::unexpected(platform::SystemError{ECANCELED, {}});
            const uint64_t end = std::min(run.upper, at + kExtractChunkBytes);
            const std::vector<uint8_t> chunk = pieces.bytes({at, end});
            if (chunk.size() != end - at) return std::unexpected(platform::SystemError{EIO, {}});
            if (const int error = persistence::writeAll(fd, chunk))
                return std::unexpected(platform::SystemError{error, {}});
            at = end;
        }
    }
    return {};
}

}  // namespace

void EditorWindowController::extractToNewDocument(std::vector<storage::ByteRange> runs,
                                                  const std::string& title,
                                                  std::vector<std::string> headers) {
    // Empty runs go with their headers.
    headers.resize(runs.size());
    std::vector<storage::ByteRange> kept;
    std::vector<std::string> keptHeaders;
    for (size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].lower >= runs[i].upper) continue;
        kept.push_back(runs[i]);
        keptHeaders.push_back(std::move(headers[i]));
    }
    runs = std::move(kept);
    headers = std::move(keptHeaders);
    if (runs.empty()) return;
    const fs::path url = document_->url();
    const std::string base =
        document_->isUntitled() ? document_->displayName() : url.stem().string();
    std::string extension = url.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    if (extension.empty()) extension = "txt";
    const std::string stamp =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString();
    const std::string fileName = base + " (" + title + ") " + stamp + "." + extension;
    const std::string displayName = base + " (" + title + ")";
    uint64_t total = 0;
    for (const auto& run : runs) total += run.upper - run.lower;
    showMessage("Extracting " + title + " lines\u2026", true);
    // The copy is of the snapshot taken now, whatever the document does
    // meanwhile; a Cancel (or the window's close) removes the file.
    JobOptions options;
    options.keepsAfterChanges = true;
    options.dropped = alive_.guard([this] { statusBar_->clearMessage(); });
    jobs().runJob(
        "Extract " + title + " lines",
        [runs = std::move(runs), headers = std::move(headers), fileName, total](
            const storage::DocumentSnapshot& snapshot, const platform::CancellationToken& cancel,
            JobProgress&) {
            // A new private file: never one of the same name, nor a planted link.
            return writeJobFile(
                fileName, [&](int fd) -> std::expected<uint64_t, platform::SystemError> {
                    auto result = writeExtract(runs, headers, snapshot.pieces(), fd, cancel);
                    if (!result) return std::unexpected(result.error());
                    return total;
                });
        },
        [this, displayName, total](std::expected<WrittenJobFile, platform::SystemError> written) {
            if (!written) {
                statusBar_->clearMessage();
                showError("Extract failed: " + written.error().description());
                return;
            }
            showMessage("Extracted " + platform::formatByteCount(total) + " to new document");
            host_->openExport(written->file.release(), displayName, document_->openMode());
        },
        std::move(options));
}

void EditorWindowController::runAlert(const AlertRequest& alert,
                                      std::function<void(int)> completion) {
    dialogs_->runAlert(window_, alert, std::move(completion));
}

void EditorWindowController::runFieldAlert(const AlertRequest& alert,
                                           std::function<void(AlertFieldAnswer)> completion) {
    dialogs_->runFieldAlert(window_, alert, std::move(completion));
}

bool EditorWindowController::toolbarCommand(const std::string& action, bool perform) {
    return host_->toolbarCommand(*this, action, perform);
}

void EditorWindowController::compareWithDisk() {
    host_->compareWithDisk(*this);
}

void EditorWindowController::installFilter() {
    // The bar above the panes, the job strip above the status bar, each
    // built when first needed.
    QWidget* content = window_->centralWidget();
    filter_ = WindowFilter::make(asText(), asMessages(), asJobs(), asShell(), content, content);
    // A CSV grid follows the filter's lines.
    filterLinesObserver_ = filter_->controller().onStateChanged.add([this] {
        if (csvMode_) csvMode_->rowFilters().textFilterReplacedCSVFilter();
    });
}

// ---- CSV mode and the log commands, made at first use ----

LogNavCommands& EditorWindowController::logNav() {
    if (!logNav_)
        logNav_ = std::make_unique<LogNavCommands>(asText(), asJobs(), asShell(), asViewModes(),
                                                   *filter_, *lineCommands_);
    return *logNav_;
}

CSVWindowMode& EditorWindowController::csvMode() {
    if (!csvMode_)
        csvMode_ = std::make_unique<CSVWindowMode>(asText(), asMessages(), asJobs(), asShell(),
                                                   asViewModes());
    return *csvMode_;
}

std::optional<std::vector<int64_t>> EditorWindowController::csvRowsForVisibleLines(
    const search::FilterProjection& projection) {
    return csvMode_ ? csvMode_->rowFilters().rowsForVisibleLines(projection) : std::nullopt;
}

// ---- Menu validation ----

bool EditorWindowController::csvIndexIsCurrent(bool forEditing) const {
    return csvMode_ && csvMode_->indexIsCurrent(forEditing);
}

MenuItemValidation EditorWindowController::validateHistoryItem(bool isUndo) const {
    const auto& doc = *document_;
    return MenuItemValidation{!doc.isReadOnly() &&
                              (isUndo ? doc.history().canUndo() : doc.history().canRedo())};
}

MenuItemValidation EditorWindowController::validateMenuItem(const std::string& actionName,
                                                            int tag) const {
    const std::string action = ActionRegistry::normalized(actionName);
    if (action.empty()) return MenuItemValidation{};
    // Undo and Redo are the application's commands; the window judges them
    // for its document (validateHistoryItem).
    static constexpr std::pair<std::string_view, bool> kHistoryItems[] = {{"undo:", true},
                                                                          {"redo:", false}};
    const auto history =
        std::ranges::find(kHistoryItems, action, &std::pair<std::string_view, bool>::first);
    if (history != std::end(kHistoryItems)) return validateHistoryItem(history->second);
    if (const auto state = actions_.validate(action, tag))
        return MenuItemValidation{state->enabled, state->checked, state->toolTip};
    return MenuItemValidation{};
}

}  // namespace tavrin::window
