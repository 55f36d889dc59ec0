/*
 * Opens a file read-only and shows it in a text pane with a minimap beside it. showDocument builds
 * both under a new central widget, lets configurePane set the language, severity rules, markers
 * and display settings, and only then starts the index build. The window owns the pane document
 * through a unique_ptr, while the minimap belongs to its Qt parent; the destructor drops the pane
 * document before it tears the document down.
 */
#include "app/MainWindow.h"

#include <QHBoxLayout>
#include <QMessageBox>

#include <algorithm>

#include "document/TavrinDocument.h"
#include "lognav/CompiledLogSeverityRules.h"
#include "lognav/LogSeverityPatternStore.h"
#include "platform/UserDefaults.h"
#include "render/DocumentLanguage.h"
#include "render/SyntaxLanguage.h"
#include "render/SyntaxLineStates.h"

namespace tavrin::app {

namespace {

constexpr int64_t kDefaultTabWidth = 4;
constexpr const char* kTabWidthKey = "TavrinTabWidth";
constexpr const char* kShowInvisiblesKey = "TavrinShowInvisibles";

}  // namespace

void configurePane(render::PaneDocument& pane, const std::filesystem::path& path) {
    auto& document = *pane.document();
    auto& renderer = pane.renderer();
    std::optional<render::SyntaxLanguage> language =
        render::documentLanguage(render::lowercasedExtension(path), document.snapshot().pieces());
    if (language) {
        const bool keywordOnly = document.length() > render::SyntaxLineStates::kMaxDocumentBytes;
        // Read before the next line moves the language away.
        const bool isLog = language->isLog;
        renderer.setSyntaxLanguage(std::move(language), keywordOnly);
        if (isLog) {
            // The document gets the rules first, since the renderer's compiled set is made from
            // them.
            document.setLogSeverityRules(lognav::LogSeverityPatternStore::loadRules());
            renderer.setLogSeverityRules(std::make_shared<const lognav::CompiledLogSeverityRules>(
                document.logSeverityRules()));
        }
    }
    document.bookmarks().loadMarkersIfNeeded();

    auto& defaults = platform::UserDefaults::standard();
    int64_t tabWidth = defaults.integerValue(kTabWidthKey).value_or(0);
    // A missing or zero value means the default of 4; others are clamped, so 40 becomes 16 and -3
    // becomes 1.
    tabWidth = tabWidth == 0 ? kDefaultTabWidth : std::clamp<int64_t>(tabWidth, 1, 16);
    // Cached layouts depend on the tab width, so they are dropped only when the width really
    // changes.
    if (tabWidth != renderer.tabWidthColumns) {
        renderer.tabWidthColumns = tabWidth;
        renderer.invalidateLayoutCaches();
    }
    if (defaults.boolValue(kShowInvisiblesKey).value_or(false)) renderer.showInvisibles = true;
    pane.applyWordWrapDefaults();
}

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Tavrin"));
    setObjectName(QStringLiteral("TavrinMainWindow"));
    resize(1000, 700);
}

MainWindow::~MainWindow() {
    if (pane_) {
        // Taken before the pane goes, because tearDown still needs the document afterwards.
        auto document = pane_->document();
        pane_.reset();
        document->tearDown();
    }
}

std::optional<std::string> MainWindow::showDocument(const std::filesystem::path& path) {
    auto opened =
        document::TavrinDocument::open(path, document::LargeFileOpenMode::readOnlyInspect());
    if (!opened) {
        const std::string message = opened.error().description();
        auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tavrin"),
                                      QString::fromStdString(message), QMessageBox::Ok, this);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        // open returns at once, so the alert outlives this call and deletes itself when closed.
        alert->open();
        return message;
    }
    // The pane and, right of it, the minimap.
    auto* central = new QWidget(this);
    auto* layout = new QHBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    pane_ = std::make_unique<render::PaneDocument>(*opened, central);
    layout->addWidget(pane_->pane(), 1);
    minimap_ = new render::MinimapView(pane_->pane(), central);
    layout->addWidget(minimap_);
    minimap_->setVisible(pane_->minimapWanted());
    configurePane(*pane_, path);
    setCentralWidget(central);
    setWindowTitle(QString::fromStdString((*opened)->displayName()) + QStringLiteral(" — Tavrin"));
    pane_->startIndexBuild();
    pane_->pane()->setFocus();
    return std::nullopt;
}

}  // namespace tavrin::app
