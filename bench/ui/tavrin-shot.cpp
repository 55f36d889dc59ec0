// tavrin-shot FILE OUT.png [--size WxH] [--tail BYTES] [--script STEPS]
//
// Opens FILE in an editor window of the application offscreen (a large file
// opens whole, as if the chooser was answered so), runs a short script and
// writes a PNG of the window. Settings live in a temporary folder of the
// tool's own. --tail opens FILE in tail mode with its last BYTES (the
// window follows it). STEPS are separated by ";":
//   wait-index             until the line index is complete
//   wait:MS                let the event loop run for MS milliseconds
//   key:SEQUENCE           a key press where the window's focus is (Ctrl+End, PgDown, …)
//   action:NAME            trigger the window's action of that name
//   line:N                 scroll line N (1-based) to the top
//   theme:dark|light|system
//   font:SIZE              editor font size
//   invisibles:on|off
//   tab:N                  tab width in columns
//   select:A-B             selection from byte A to byte B (caret at B)
//   match:A-B              a search match over bytes A..B (the first is current)
//   marker:TEXT[:regex][:COLOR]  a highlight marker (COLOR 0…5)
//   bookmark:N[:NOTE]      bookmark line N (1-based), with a note
//   severity:PATTERN:LEVEL a regular-expression severity rule (LEVEL 0…7)
//   csv                    toggle CSV mode (the grid over the panes)
//   wait-csv               until the CSV record index is complete
//   csv-cell:R:C           select record R, column C (0-based) and scroll to it
//   csv-range:R0:R1:C0:C1  select a cell range (display rows, columns)
//   csv-freeze:N           keep the first N columns in view
//   csv-key:SEQUENCE       a key press in the grid
//   wrap:on|off|COLUMNS    soft wrapping at the pane's width or at a column
//   minimap:on|off         show or hide the minimap whatever the settings say
//   toolbar:titles|icons|text  the toolbar's display mode
//   toolbar-items:A,B,…    the toolbar's items by identifier (tavrin.save, …)
//   message:TEXT           a status-bar message
//   open:PATH              open another file (a tab in the same window)
//   pin                    pin the tab in front

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QScrollBar>
#include <QTest>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "UiBenchSupport.h"
#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "app/WindowRouting.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "lognav/CompiledLogSeverityRules.h"
#include "platform/MainLoop.h"
#include "platform/UserDefaults.h"
#include "render/EditorTheme.h"
#include "render/ui/MinimapView.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"
#include "window/WindowToolbarController.h"
#include "window/csv/CSVWindowMode.h"

namespace {

using namespace tavrin;

int usage() {
    std::cerr << "usage: tavrin-shot FILE OUT.png [--size WxH] [--tail BYTES] [--script STEPS]\n";
    return 2;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    parts.push_back(current);
    return parts;
}

bool range(const std::string& text, uint64_t& a, uint64_t& b) {
    const auto dash = text.find('-');
    if (dash == std::string::npos) return false;
    a = std::stoull(text.substr(0, dash));
    b = std::stoull(text.substr(dash + 1));
    return true;
}

bool runStep(app::AppDelegate& delegate, window::EditorWindowController& controller,
             const std::string& step) {
    const auto colon = step.find(':');
    const std::string name = step.substr(0, colon);
    const std::string argument = colon == std::string::npos ? "" : step.substr(colon + 1);
    const auto document = controller.tavrinDocument();
    if (name.empty()) return true;
    if (name == "wait-index") {
        return bench::processEventsUntil([&] { return document->snapshot().lines().isComplete; },
                                         600);
    }
    if (name == "wait") {
        bench::processEventsFor(std::stod(argument) / 1000.0);
        return true;
    }
    if (name == "theme") {
        auto preference = render::themePreferenceFromRaw(argument);
        if (!preference) return false;
        render::EditorTheme::setPreference(*preference);
        return true;
    }
    if (name == "font") {
        render::EditorTheme::setEditorFontSize(std::stod(argument));
        return true;
    }
    if (name == "open") {
        return delegate.openDocument(argument) != nullptr;
    }
    if (name == "pin") {
        auto* front = delegate.focusedWindow();
        if (!front) return false;
        delegate.windowRouting().setTabPinned(front, true);
        return true;
    }
    if (name == "action") {
        if (delegate.perform(argument)) return true;
        std::cerr << "tavrin-shot: no enabled action named " << argument << "\n";
        return false;
    }
    if (name == "csv") {
        controller.csvMode().toggle();
        return true;
    }
    if (name == "wait-csv") {
        return bench::processEventsUntil(
            [&] {
                const auto& index = controller.csvMode().index();
                return index && index->isComplete();
            },
            600);
    }
    if (name == "csv-cell" || name == "csv-freeze" || name == "csv-key" || name == "csv-range") {
        auto* grid = controller.csvMode().grid();
        if (!grid) return false;
        const auto parts = split(argument, ':');
        if (name == "csv-cell" && parts.size() == 2)
            return grid->selection().goToCell(std::stoll(parts[0]), std::stoll(parts[1]));
        if (name == "csv-range" && parts.size() == 4) {
            grid->selection().setSelectedCellRange(
                csvui::CellRect{{std::stoll(parts[0]), std::stoll(parts[1])},
                                {std::stoll(parts[2]), std::stoll(parts[3])}});
            return true;
        }
        if (name == "csv-freeze") {
            grid->frozenLeadingColumns = std::stoll(argument);
            return true;
        }
        const QKeySequence sequence = QKeySequence::fromString(QString::fromStdString(argument));
        if (sequence.isEmpty()) return false;
        QTest::keyClick(grid, sequence[0].key(), sequence[0].keyboardModifiers());
        return true;
    }
    if (name == "message") {
        controller.statusBar()->showMessage(argument, false);
        return true;
    }
    auto* pane = qobject_cast<render::TextPane*>(controller.editorView().widget());
    auto& renderer = controller.editorView().renderer();
    if (name == "key") {
        const QKeySequence sequence = QKeySequence::fromString(QString::fromStdString(argument));
        if (sequence.isEmpty()) return false;
        const QKeyCombination combination = sequence[0];
        // The key goes where a user's would: to the window's focused widget
        // (a bar's field, the CSV grid), else to the pane. The grid covers
        // the panes, so the pane under it is never the target: offscreen,
        // the window's activation hands the pane the focus after the grid
        // took it, which the real window's activation does not.
        QWidget* paneWidget = controller.editorView().widget();
        QWidget* target = controller.window() ? controller.window()->focusWidget() : nullptr;
        if (!target || !target->isVisible()) target = paneWidget;
        auto* grid = controller.csvMode().grid();
        if (grid && grid->isVisible() && target == paneWidget) target = grid;
        QTest::keyClick(target, combination.key(), combination.keyboardModifiers());
        return true;
    }
    if (name == "line") {
        if (!pane) return false;
        pane->scrollToLine(std::stoll(argument) - 1);
        return true;
    }
    if (name == "invisibles") {
        renderer.showInvisibles = argument == "on";
        renderer.invalidateLayoutCaches();
        return true;
    }
    if (name == "tab") {
        renderer.tabWidthColumns = std::stoll(argument);
        renderer.invalidateLayoutCaches();
        return true;
    }
    if (name == "select") {
        uint64_t a = 0, b = 0;
        if (!range(argument, a, b)) return false;
        controller.editorView().setSelection({a, b});
        return true;
    }
    if (name == "match") {
        uint64_t a = 0, b = 0;
        if (!range(argument, a, b)) return false;
        const auto snapshots = renderer.snapshots();
        const auto line = snapshots.lines.line(a).value_or(0);
        renderer.searchMatches.push_back(
            {line, snapshots.lines.lineStart(line).value_or(0), a, b - a});
        if (!renderer.currentSearchMatchIndex) renderer.currentSearchMatchIndex = 0;
        renderer.invalidateLayoutCaches();
        return true;
    }
    if (name == "marker") {
        const auto parts = split(argument, ':');
        lognav::Marker marker;
        marker.pattern = parts[0];
        marker.caseSensitive = false;
        for (size_t i = 1; i < parts.size(); ++i) {
            if (parts[i] == "regex") {
                marker.regex = true;
            } else if (!parts[i].empty()) {
                marker.colorIndex = std::stoll(parts[i]);
            }
        }
        document->markerStore().add(marker);
        return true;
    }
    if (name == "bookmark") {
        const auto parts = split(argument, ':');
        const int64_t line = std::stoll(parts[0]) - 1;
        auto& store = document->bookmarkStore();
        if (parts.size() > 1) {
            store.setNote(parts[1], line, true);
        } else {
            store.toggle(line);
        }
        return true;
    }
    if (name == "wrap") {
        auto& defaults = platform::UserDefaults::standard();
        if (argument == "off" || argument == "on") {
            defaults.remove("TavrinWordWrapColumn");
        } else {
            defaults.setInteger("TavrinWordWrapColumn", std::stoll(argument));
        }
        controller.setWordWrap(argument != "off");
        return true;
    }
    if (name == "minimap") {
        if (!controller.minimapView()) return false;
        controller.minimapView()->setVisible(argument == "on");
        return true;
    }
    if (name == "toolbar") {
        if (argument != "titles" && argument != "icons" && argument != "text") return false;
        controller.toolbar().setToolbarDisplayMode(
            argument == "titles" ? window::ToolbarDisplayMode::iconAndLabel
            : argument == "text" ? window::ToolbarDisplayMode::labelOnly
                                 : window::ToolbarDisplayMode::iconOnly);
        return bench::processEventsUntil([] { return true; }, 1);
    }
    if (name == "toolbar-items") {
        controller.toolbar().setToolbarItemIdentifiers(split(argument, ','));
        return true;
    }
    if (name == "severity") {
        const auto parts = split(argument, ':');
        if (parts.size() != 2) return false;
        lognav::LogSeverityRules rules;
        lognav::LogSeverityPattern pattern;
        pattern.pattern = parts[0];
        pattern.regex = true;
        pattern.caseSensitive = true;
        pattern.level =
            lognav::logSeverityFromRaw(std::stoll(parts[1])).value_or(lognav::LogSeverity::error);
        rules.patterns.push_back(pattern);
        renderer.setLogSeverityRules(
            std::make_shared<const lognav::CompiledLogSeverityRules>(rules));
        return true;
    }
    std::cerr << "tavrin-shot: unknown step " << step << "\n";
    return false;
}

}  // namespace

// How long an open may take (a 1 GiB UTF-16 file is transcoded first).
constexpr double kOpenSeconds = 120;

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string file = argv[1];
    const std::string out = argv[2];
    int width = 1200;
    int height = 800;
    std::string script;
    std::optional<uint64_t> tailBytes;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--size" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) return usage();
        } else if (option == "--tail" && i + 1 < argc) {
            tailBytes = std::strtoull(argv[++i], nullptr, 10);
        } else if (option == "--script" && i + 1 < argc) {
            script = argv[++i];
        } else {
            return usage();
        }
    }
    const auto home = tavrin::bench::prepareToolEnvironment();
    bench::BenchApplication application(argv[0]);
    int rc = 0;
    {
        app::AppDelegate delegate;
        delegate.opening().runLargeFileChooser = [](const std::filesystem::path&, uint64_t) {
            return document::LargeFileOpenMode::wholeFileVirtual();
        };
        delegate.runAlert = [&rc](const app::AppDelegate::AlertText& alert) {
            std::cerr << "tavrin-shot: " << alert.message << ": " << alert.informative << "\n";
            rc = 1;
            return 0;
        };
        if (tailBytes) {
            // The first document opens as a followed tail.
            auto make = delegate.opening().makeDocument;
            auto pending = std::make_shared<bool>(true);
            delegate.opening().makeDocument = [make, pending, tailBytes](
                                                  const std::filesystem::path& url,
                                                  document::LargeFileOpenMode mode, auto... rest) {
                if (*pending) mode = document::LargeFileOpenMode::tail(*tailBytes);
                *pending = false;
                return make(url, mode, rest...);
            };
        }
        // A UTF-16 file's window comes once its transcode (a job) has
        // ended: the open hands over nothing, and the window is waited for.
        auto* controller = delegate.openDocument(file);
        if (!controller && rc == 0) {
            if (tavrin::bench::processEventsWaitingUntil(
                    [&] { return rc != 0 || !delegate.windows().empty(); }, kOpenSeconds)) {
                if (!delegate.windows().empty()) controller = delegate.windows().front();
            } else {
                std::cerr << "tavrin-shot: no window for " << file << " after " << kOpenSeconds
                          << " s\n";
            }
        }
        if (!controller) rc = 1;
        if (controller) {
            auto* window = controller->window();
            window->setGeometry(0, 0, width, height);
            window->resize(width, height);
            window->show();
            tavrin::bench::processEventsFor(0.05);
            for (const auto& step : split(script, ';')) {
                if (!runStep(delegate, *controller, step)) {
                    std::cerr << "tavrin-shot: step failed: " << step << "\n";
                    rc = 1;
                    break;
                }
                tavrin::bench::processEventsFor(0.02);
            }
            tavrin::bench::processEventsFor(0.05);
            if (std::getenv("TAVRIN_SHOT_VERBOSE")) {
                if (auto* pane =
                        qobject_cast<render::TextPane*>(controller->editorView().widget())) {
                    const auto lines = controller->tavrinDocument()->snapshot().lines();
                    std::cerr << "origin " << pane->scrollOriginX() << "," << pane->scrollOriginY()
                              << " max " << pane->maximumOriginX() << "," << pane->maximumOriginY()
                              << " lines " << lines.lineCount() << " estimate "
                              << lines.estimatedLineCount << " complete " << lines.isComplete
                              << " pane " << pane->geometry().width() << "x"
                              << pane->geometry().height() << " window " << window->width() << "x"
                              << window->height() << "\n";
                }
            }
            // Later steps may have brought another tab of the group forward.
            auto* front = delegate.focusedWindow();
            if (front && front->window()) window = front->window();
            if (!window->grab().save(QString::fromStdString(out), "PNG")) {
                std::cerr << "tavrin-shot: cannot write " << out << "\n";
                rc = 1;
            }
            // The document is left as it was: nothing is saved.
            controller->closeWindow();
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return rc;
}
