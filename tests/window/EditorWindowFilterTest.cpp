// The editor window's filter bar on real documents: showing and hiding,
// typing a filter, editing under it with keys, recording queries, saving a
// filter, Entire File, the copy that refreshes first, and the scan job.

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPaintEvent>
#include <QProgressBar>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <fstream>

#include "PaintedRegion.h"
#include "WindowTestSupport.h"
#include "editor/ui/EditorView.h"
#include "findui/FindBarView.h"
#include "findui/FindController.h"
#include "findui/FindResultsPanel.h"
#include "platform/ByteCountFormatter.h"
#include "platform/UserDefaults.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "tools/Presets.h"
#include "window/EditorWindowController.h"
#include "window/EditorWindowTesting.h"
#include "window/StatusBarView.h"
#include "window/WindowCapsules.h"
#include "window/WindowFilter.h"
#include "window/WindowFind.h"
#include "window/WindowFolding.h"
#include "window/WindowLiveFiles.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using document::TavrinDocument;
using window::EditorWindowController;

// Windows open hidden on new files; an alert without a queued answer is
// answered -1 (closed) at once; the user defaults start afresh.
class WindowFilterTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        platform::UserDefaults::resetStandard();
        dialogs->unqueuedAnswer = -1;
    }
    void TearDown() override {
        controllers.clear();
        platform::UserDefaults::resetStandard();
        WindowTest::TearDown();
    }
    EditorWindowController& open(std::string_view bytes,
                                 LargeFileOpenMode mode = LargeFileOpenMode::wholeFileVirtual(),
                                 std::optional<storage::DetectedEncoding> encoding = std::nullopt,
                                 std::string_view extension = ".log") {
        const fs::path path =
            dir / ("doc" + std::to_string(controllers.size()) + std::string(extension));
        writeFile(path, bytes);
        return openPath(path, {.mode = mode, .encoding = encoding, .show = false});
    }
    // Waits for the running filter to apply.
    void settle(EditorWindowController& controller) {
        loop().advance(0.2);
        ASSERT_TRUE(loop().runUntil([&] { return !controller.filter().controller().isFiltering; }));
    }
};

constexpr std::string_view kLog =
    "start\nERROR one\nok two\nok three\nERROR four\nok five\nok six\nERROR seven\nok eight\nend\n";

TEST_F(WindowFilterTest, TypingFiltersBothTheRendererAndTheCounterAndTogglingTwiceClears) {
    auto& w = open(kLog);
    auto& filter = w.filter();
    w.window()->show();
    ASSERT_TRUE(filter.bar()->isHidden());
    filter.toggleFilterBar();
    EXPECT_FALSE(filter.bar()->isHidden());
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    settle(w);
    auto projection = w.editorView().renderer().filterProjection;
    ASSERT_TRUE(projection);
    EXPECT_EQ(projection->visibleLineCount(), 3);
    EXPECT_EQ(filter.bar()->counterLabel()->text(), "3 of 10 lines");
    EXPECT_EQ(w.statusBar()->contextBadges, std::vector<std::string>{"Filtered"});

    filter.toggleFilterBar();
    EXPECT_TRUE(filter.bar()->isHidden());
    EXPECT_TRUE(filter.bar()->queryField()->text().isEmpty());
    EXPECT_FALSE(w.editorView().renderer().filterProjection);
    EXPECT_FALSE(filter.controller().projection);
    EXPECT_TRUE(w.statusBar()->contextBadges.empty());
    EXPECT_EQ(w.window()->focusWidget(), w.editorView().widget());
    filter.toggleFilterBar();
    EXPECT_TRUE(filter.bar()->queryField()->text().isEmpty());  // shown again, empty
}

TEST_F(WindowFilterTest, AFileReloadedFromDiskIsFilteredAgain) {
    auto& w = open(kLog);
    auto& filter = w.filter();
    filter.toggleFilterBar();
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    settle(w);
    ASSERT_EQ(filter.bar()->counterLabel()->text(), "3 of 10 lines");

    // Another program appends to the file; the clean document reloads it.
    {
        std::ofstream out(w.tavrinDocument()->url(), std::ios::app);
        out << "ERROR eleven\nok twelve\n";
    }
    ASSERT_TRUE(w.tavrinDocument()->reloadFromDisk(false));
    ASSERT_TRUE(loop().runUntil([&] { return w.tavrinDocument()->snapshot().lines().isComplete; }));
    settle(w);
    EXPECT_EQ(filter.bar()->counterLabel()->text(), "4 of 12 lines");
    auto projection = w.editorView().renderer().filterProjection;
    ASSERT_TRUE(projection);
    EXPECT_EQ(projection->visibleLineCount(), 4);
}

TEST_F(WindowFilterTest, RefreshAppearingAfterAnEditDoesNotWidenTheWindow) {
    // At its narrowest the window has room for the bar with Refresh shown:
    // an edit under the filter shows Refresh, and the window keeps its width
    // (were it to widen, every row of the text would be drawn again).
    auto& w = open(kLog);
    auto& filter = w.filter();
    w.window()->show();
    filter.showFilterBar();
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    settle(w);
    ASSERT_TRUE(filter.bar()->refreshButton()->isHidden());
    w.window()->resize(1, w.window()->height());
    QApplication::processEvents();
    const int width = w.window()->width();

    w.editorView().setSelection({15, 15});  // the end of "ERROR one"
    w.editorView().widget()->setFocus();
    QTest::keyClick(w.editorView().widget(), Qt::Key_Return);
    settle(w);
    QApplication::processEvents();
    ASSERT_FALSE(filter.bar()->refreshButton()->isHidden());
    EXPECT_EQ(w.window()->width(), width);
}

TEST_F(WindowFilterTest, ActionsByNameFollowTheBarAndTheFilter) {
    auto& w = open(kLog);
    EXPECT_EQ(w.testing().validateFilterAction("copy:"), std::nullopt);
    EXPECT_FALSE(w.testing().performFilterAction("copy:"));
    // Enabled with the bar hidden, then with it shown over an applied filter.
    const struct {
        const char* name;
        bool idle;
        bool filtered;
    } cases[] = {{"toggleFilterBar:", true, true},         {"showFilterBar", true, true},
                 {"hideFilterBar", false, true},           {"clearFilter", false, true},
                 {"refreshFilter", false, true},           {"saveFilterAs", false, true},
                 {"toggleEntireFileFilter", false, false}, {"extractFilteredLines", false, true}};
    for (const auto& c : cases)
        EXPECT_EQ(w.testing().validateFilterAction(c.name), c.idle) << c.name;
    EXPECT_FALSE(w.testing().filterActionChecked("toggleFilterBar"));

    ASSERT_TRUE(w.testing().performFilterAction("toggleFilterBar:"));
    QTest::keyClicks(w.filter().bar()->queryField(), "ERROR");
    settle(w);
    for (const auto& c : cases)
        EXPECT_EQ(w.testing().validateFilterAction(c.name), c.filtered) << c.name;
    EXPECT_TRUE(w.testing().filterActionChecked("toggleFilterBar"));

    // Clearing keeps the bar and empties it; every line shows again.
    ASSERT_TRUE(w.testing().performFilterAction("clearFilter"));
    EXPECT_FALSE(w.filter().bar()->isHidden());
    EXPECT_TRUE(w.filter().bar()->queryField()->text().isEmpty());
    EXPECT_FALSE(w.editorView().renderer().filterProjection);
    EXPECT_EQ(w.testing().validateFilterAction("extractFilteredLines"), false);
    ASSERT_TRUE(w.testing().performFilterAction("hideFilterBar"));
    EXPECT_TRUE(w.filter().bar()->isHidden());
}

TEST_F(WindowFilterTest, KeysOnAVisibleLineEditItAndTheLineIsJudgedWhenTheCaretLeaves) {
    auto& w = open(kLog);
    auto& filter = w.filter();
    w.window()->show();
    filter.showFilterBar();
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    QTest::keyClick(filter.bar()->queryField(), Qt::Key_Return);
    ASSERT_TRUE(loop().runUntil([&] { return filter.controller().projection != nullptr; }));

    // The caret at the end of "ERROR one" (line 1).
    const uint64_t lineEnd = *w.tavrinDocument()->snapshot().lines().lineStart(2) - 1;
    w.editorView().setSelection({lineEnd, lineEnd});
    QWidget* pane = w.editorView().widget();
    pane->setFocus();
    QTest::keyClick(pane, Qt::Key_Return);
    QTest::keyClicks(pane, "more");
    auto& bits = filter.controller().projection->bitset();
    EXPECT_EQ(bits.lineCount(), 11);
    EXPECT_TRUE(bits.isVisible(1));
    EXPECT_TRUE(bits.isVisible(2));  // the new line took line 1's visibility
    EXPECT_EQ(filter.controller().pendingReevalLine, 2);
    EXPECT_EQ(filter.bar()->counterLabel()->text(), "Results may be outdated");
    EXPECT_EQ(bytes(w).substr(0, 21), "start\nERROR one\nmore\n");

    // Leaving the new line: it does not match and goes.
    QTest::keyClick(pane, Qt::Key_Up);
    EXPECT_FALSE(filter.controller().pendingReevalLine);
    EXPECT_FALSE(bits.isVisible(2));
    EXPECT_TRUE(bits.isVisible(1));
    EXPECT_EQ(filter.bar()->counterLabel()->text(), "Results may be outdated");
}

TEST_F(WindowFilterTest, ReturnAndBackspaceOnAVisibleLineRepaintOnlyTheRowsTheyChange) {
    // Every third line matches, and line 10 after line 9: more rows than the
    // view shows, filtered or not. Lines 22 and 23, indented, fold under line
    // 21: its fold mark moves with the edits above it, and the detection
    // after each edit finds it where it was drawn.
    std::string text;
    for (int i = 0; i < 120; ++i) {
        text += i == 22 || i == 23 ? "  ERROR at " : i % 3 == 0 || i == 10 ? "ERROR " : "ok ";
        text += std::to_string(i) + "\n";
    }
    struct Step {
        const char* name;
        int64_t caretLine;
        bool atLineEnd;
        Qt::Key key;
        const char* typed = nullptr;  // typed instead of the key
        // In C the lines below start in another state: their rows are drawn
        // anew when the new line states come.
        bool restylesBelow = false;
    };
    // Return takes the caret's row and the new one below it; a joining key
    // takes the caret's row, and the rows below move up: the foot's row is
    // drawn anew. Under the filter the new line takes its line's visibility
    // and "ERROR 9" takes in "ERROR 10".
    const Step steps[] = {
        {"Return at a line's end", 3, true, Qt::Key_Return},
        {"Backspace joining the new line", 4, false, Qt::Key_Backspace},
        {"Delete joining the next line", 9, true, Qt::Key_Delete},
        // "ERROR 12" is line 11 now.
        {"a comment opened", 11, false, Qt::Key_unknown, "/*", true},
        {"Return in the comment", 11, true, Qt::Key_Return},
        {"Backspace joining in the comment", 12, false, Qt::Key_Backspace},
        {"the comment closed again", 11, false, Qt::Key_Delete, nullptr, true},
    };
    struct Run {
        const char* name;
        const char* extension;
        bool filtered;
    };
    // A log's lines are coloured each on its own; C's follow from the lines
    // before them.
    const Run runs[] = {{"log, filtered", ".log", true},
                        {"log", ".log", false},
                        {"C, filtered", ".c", true},
                        {"C", ".c", false}};
    for (const Run& run : runs) {
        auto& w = open(text, LargeFileOpenMode::wholeFileVirtual(), std::nullopt, run.extension);
        w.window()->show();
        auto& filter = w.filter();
        if (run.filtered) {
            filter.showFilterBar();
            QTest::keyClicks(filter.bar()->queryField(), "ERROR");
            QTest::keyClick(filter.bar()->queryField(), Qt::Key_Return);
            ASSERT_TRUE(loop().runUntil([&] { return filter.controller().projection != nullptr; }));
        }
        auto* pane = qobject_cast<render::TextPane*>(w.editorView().widget());
        ASSERT_TRUE(pane);
        QWidget* viewport = pane->viewport();
        const auto& renderer = pane->renderer();
        const auto& syntax = *renderer.syntax;
        const bool stateful = syntax.hasStatefulLanguage();
        EXPECT_EQ(stateful, std::string_view(run.extension) == ".c") << run.name;
        const auto lineStart = [&](int64_t line) {
            return *w.tavrinDocument()->snapshot().lines().lineStart(line);
        };
        // The line states built after the edits, then the fold marks of the
        // lines the frames drew.
        const auto settle = [&] {
            for (int round = 0; round < 4; ++round) {
                if (stateful) loop().advance(render::SyntaxHighlighter::kRebuildDelaySeconds);
                ASSERT_TRUE(loop().runUntil([&] {
                    return !syntax.inFlightSyntaxTargetVersion &&
                           !w.folding().foldDetectionScheduled;
                }));
                QApplication::processEvents();
                if (!syntax.isRebuildScheduled() && !w.folding().foldDetectionScheduled) return;
            }
        };
        for (const auto& step : steps) {
            const std::string name = std::string(step.name) + " (" + run.name + ")";
            if (step.typed && !stateful) continue;
            const uint64_t caret =
                step.atLineEnd ? lineStart(step.caretLine + 1) - 1 : lineStart(step.caretLine);
            w.editorView().setSelection({caret, caret});
            pane->setFocus();
            loop().runPending();
            viewport->repaint();
            QApplication::processEvents();
            settle();
            const auto row = renderer.firstRow(
                *w.tavrinDocument()->snapshot().lines().line(w.editorView().selection().head));
            ASSERT_TRUE(row) << name;
            const bool returns = step.key == Qt::Key_Return;
            const bool joinsAbove = step.key == Qt::Key_Backspace && !step.atLineEnd;
            const bool joins = joinsAbove || (step.key == Qt::Key_Delete && step.atLineEnd);
            const int firstRow = static_cast<int>(*row) - (joinsAbove ? 1 : 0);
            const int lastRow = firstRow + (returns ? 1 : 0);
            QRegion painted;
            QRegion paintedForAnswers;
            {
                PaintedRegion recorder(viewport);
                if (step.typed) {
                    QTest::keyClicks(pane, step.typed);
                } else {
                    QTest::keyClick(pane, step.key);
                }
                // The line index publishes the edit on the next turn of the
                // loop, and the fold marks of the lines shown are detected
                // again (they stand in the gutter).
                loop().runPending();
                QApplication::processEvents();
                EXPECT_TRUE(w.folding().foldDetectionScheduled) << name;
                PaintedRegion answers(viewport);
                settle();
                painted = recorder.painted;
                paintedForAnswers = answers.painted;
            }
            // The marks were drawn where they moved to: the detection finds
            // them there and draws nothing (new line states in C restyle).
            if (!stateful) {
                EXPECT_TRUE(paintedForAnswers.isEmpty())
                    << name << ": drawn for the detection "
                    << paintedForAnswers.boundingRect().top() << ".."
                    << paintedForAnswers.boundingRect().bottom();
            }

            const int textX = static_cast<int>(std::ceil(
                                  renderer.gutterWidth(w.tavrinDocument()->snapshot().lines()))) +
                              1;
            const int width = viewport->width() - textX;
            const QRegion drawn = painted & QRect(textX, 0, width, viewport->height());
            const auto rowTop = [&](int row) {
                return static_cast<int>(row * renderer.lineHeight -
                                        static_cast<double>(pane->scrollOriginY()));
            };
            const bool restyles = step.restylesBelow && stateful;
            const int bandBottom = restyles ? viewport->height() : rowTop(lastRow + 1);
            const QRect band(textX, rowTop(firstRow), width, bandBottom - rowTop(firstRow));
            QRegion allowed = band.adjusted(0, -1, 0, 1);
            const int foot = (joins ? 1 : 0) * static_cast<int>(renderer.lineHeight);
            allowed += QRect(textX, viewport->height() - foot, width, foot);
            EXPECT_TRUE((QRegion(band) - drawn).isEmpty())
                << name << ": rows " << band.top() << ".." << band.bottom() << " not all drawn";
            EXPECT_TRUE((drawn - allowed).isEmpty())
                << name << ": drawn " << drawn.boundingRect().top() << ".."
                << drawn.boundingRect().bottom() << ", rows " << band.top() << ".."
                << band.bottom();

            // What is on screen is what a whole new frame draws from nothing
            // cached.
            pane->renderer().invalidateLayoutCaches();
            const QImage onScreen = test::onScreen(viewport);
            const QImage fresh = viewport->grab().toImage().convertToFormat(QImage::Format_ARGB32);
            EXPECT_TRUE(onScreen == fresh) << name;
            if (std::string_view(step.name) == "Delete joining the next line") {
                EXPECT_NE(bytes(w).find("\nERROR 3\nok 4\n"), std::string::npos) << name;
                EXPECT_NE(bytes(w).find("\nok 8\nERROR 9ERROR 10\nok 11\n"), std::string::npos)
                    << name;
            }
        }
        if (stateful) {
            EXPECT_NE(bytes(w).find("\n*ERROR 12\nok 13\n"), std::string::npos);
        }
        w.closeWindow();
    }
}

TEST_F(WindowFilterTest, ReturnRecordsTheFirstConditionsQuery) {
    auto& w = open(kLog);
    auto& filter = w.filter();
    struct Case {
        const char* name;
        search::FilterOptions options;
        std::vector<std::string> history;
    };
    search::FilterOptions extraOnly;
    search::FilterCondition blank, text;
    text.query = "  retry ";
    extraOnly.conditions = {blank, text};
    extraOnly.joiners = {search::FilterCombinator::or_};
    search::FilterOptions gateOnly;
    gateOnly.severityGate =
        lognav::LogSeverityRange{lognav::LogSeverity::warn, lognav::LogSeverity::fatal};
    const Case cases[] = {{"extra text condition", extraOnly, {"retry"}},
                          {"gate only", gateOnly, {"retry"}}};
    filter.showFilterBar();
    for (const auto& c : cases) {
        filter.bar()->setOptions(c.options);
        filter.filterBarDidChange(*filter.bar());
        EXPECT_EQ(tools::history(tools::kFilterQueryHistoryKey), c.history) << c.name;
    }
}

TEST_F(WindowFilterTest, SavingAFilter) {
    auto& w = open(kLog);
    auto& filter = w.filter();
    std::optional<std::string> answer;
    int asked = 0;
    filter.namePrompt = [&](QWidget*, std::function<void(std::optional<std::string>)> done) {
        ++asked;
        done(answer);
    };
    filter.showFilterBar();
    filter.promptSaveFilter(*filter.bar());
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(label(w), "Nothing to save — filter is empty");

    filter.bar()->setLogModeAvailable(true);
    filter.bar()->setOptions([] {
        search::FilterOptions gate;
        gate.severityGate =
            lognav::LogSeverityRange{lognav::LogSeverity::warn, lognav::LogSeverity::fatal};
        return gate;
    }());
    struct Case {
        std::optional<std::string> name;
        std::vector<std::string> stored;
    };
    const Case cases[] = {
        {std::nullopt, {}}, {"   ", {}}, {"  mine\t", {"mine"}}, {"mine", {"mine"}}};
    for (const auto& c : cases) {
        answer = c.name;
        filter.promptSaveFilter(*filter.bar());
        std::vector<std::string> names;
        for (const auto& saved : tools::NamedFilterStore::load()) names.push_back(saved.name);
        EXPECT_EQ(names, c.stored);
    }
    EXPECT_EQ(label(w), "Saved filter “mine”");
}

TEST_F(WindowFilterTest, EntireFileIsOfferedForUtf8SlicesOnly) {
    std::string big;
    for (int i = 0; i < 200; ++i)
        big += (i % 3 == 0 ? "ERROR " : "info  ") + std::to_string(1000 + i) + "\n";
    auto& whole = open(big);
    whole.filter().showFilterBar();
    EXPECT_TRUE(whole.filter().bar()->entireFileButton()->isHidden());

    auto& slice = open(big, LargeFileOpenMode::windowedSlice(550, 1100));
    auto& filter = slice.filter();
    filter.showFilterBar();
    EXPECT_FALSE(filter.bar()->entireFileButton()->isHidden());
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    settle(slice);
    ASSERT_TRUE(filter.controller().projection);
    EXPECT_NE(filter.bar()->counterLabel()->text().toStdString().find("filtering loaded slice ("),
              std::string::npos);

    filter.validateEntireFileFilter(*filter.bar(), true);
    EXPECT_TRUE(filter.controller().wholeFileEnabled);
    EXPECT_FALSE(filter.jobStrip()->isHidden());
    EXPECT_EQ(filter.jobStrip()->titleLabel()->text().toStdString(),
              "Scanning entire file (" + slice.tavrinDocument()->url().filename().string() + ")");
    ASSERT_TRUE(loop().runUntil([&] { return !filter.controller().isScanningWholeFile; }));
    // 67 ERROR lines, 17 of them in the loaded window (lines 50 to 99).
    ASSERT_TRUE(filter.controller().outOfSliceTotalCount);
    EXPECT_EQ(*filter.controller().outOfSliceTotalCount, 50);
    EXPECT_TRUE(filter.jobStrip()->isHidden());
    EXPECT_EQ(filter.jobStrip()->lastSummary(), "50 matches outside slice");
    EXPECT_NE(filter.bar()->counterLabel()->text().toStdString().find("50 more outside slice"),
              std::string::npos);

    // The same state again does nothing; off stops and clears.
    filter.validateEntireFileFilter(*filter.bar(), true);
    filter.validateEntireFileFilter(*filter.bar(), false);
    EXPECT_FALSE(filter.controller().outOfSliceTotalCount);
    EXPECT_FALSE(filter.controller().wholeFileEnabled);
}

TEST_F(WindowFilterTest, EntireFileIsRefusedForATranscodedSlice) {
    // The scan would read the file's Latin-1 bytes against the UTF-8 working
    // copy's line numbers.
    std::string big;
    for (int i = 0; i < 200; ++i)
        big += (i % 3 == 0 ? "ERROR caf\xe9 " : "info  caf\xe9 ") + std::to_string(1000 + i) + "\n";
    auto& slice = open(big, LargeFileOpenMode::windowedSlice(550, 1100),
                       storage::DetectedEncoding::isoLatin1);
    ASSERT_TRUE(slice.tavrinDocument()->transcodeScratchURL());
    auto& filter = slice.filter();
    filter.showFilterBar();
    EXPECT_TRUE(filter.bar()->entireFileButton()->isHidden());
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    settle(slice);
    ASSERT_TRUE(filter.controller().projection);

    // Asked for anyway (a stale menu or a restored setting): refused in words.
    filter.bar()->entireFileButton()->setChecked(true);
    filter.validateEntireFileFilter(*filter.bar(), true);
    EXPECT_EQ(label(slice), window::WindowFilter::kTranscodedRefusal);
    EXPECT_FALSE(filter.bar()->entireFileButton()->isChecked());
    EXPECT_FALSE(filter.controller().wholeFileEnabled);
    EXPECT_FALSE(filter.controller().isScanningWholeFile);
    EXPECT_TRUE(filter.jobStrip()->isHidden());
    EXPECT_FALSE(filter.controller().outOfSliceTotalCount);
}

TEST_F(WindowFilterTest, CopyFromAFilteredPaneRerunsAStaleFilterFirst) {
    auto& w = open(kLog);
    auto& filter = w.filter();
    w.window()->show();
    filter.showFilterBar();
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    settle(w);
    // Line 2 now matches; the installed projection does not know yet.
    const uint64_t at = *w.tavrinDocument()->snapshot().lines().lineStart(2);
    w.tavrinDocument()->applyEdit({at, at}, "ERROR ", storage::Selection{at, at});
    ASSERT_TRUE(filter.controller().isProjectionStale());
    w.editorView().setSelection({0, w.tavrinDocument()->length()});
    w.editorView().editorView()->interaction().clipboardTransfer().copy();
    EXPECT_FALSE(filter.controller().isProjectionStale());
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
              "ERROR one\nERROR ok two\nERROR four\nERROR seven\n");
}

TEST_F(WindowFilterTest, ExtractWritesTheVisibleLinesToANewDocument) {
    auto& w = open(kLog);
    std::vector<std::pair<fs::path, std::string>> opened;
    host->onOpenExport = [&](const fs::path& path, const std::string& title,
                             const document::LargeFileOpenMode&) {
        opened.emplace_back(path, title);
    };
    w.filter().showFilterBar();
    w.filter().bar()->queryField()->setText(QStringLiteral("ERROR"));
    w.filter().filterBarDidChange(*w.filter().bar());
    ASSERT_TRUE(loop().runUntil([&] { return w.filter().controller().projection != nullptr; }));

    ASSERT_TRUE(w.testing().performFilterAction("extractFilteredLines:"));
    ASSERT_TRUE(loop().runUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened[0].second, "doc0 (filtered)");
    EXPECT_EQ(readFile(opened[0].first), "ERROR one\nERROR four\nERROR seven\n");
    EXPECT_TRUE(opened[0].first.filename().string().starts_with("doc0 (filtered) "));
    EXPECT_EQ(opened[0].first.extension(), ".log");
    EXPECT_EQ(label(w), "Extracted 33 bytes to new document");  // the file's size

    // The private temporary folder cannot be made: the extract fails.
    const fs::path cache = std::getenv("XDG_CACHE_HOME");
    fs::remove_all(cache / "Tavrin");
    writeFile(cache / "Tavrin", "not a folder");
    w.extractToNewDocument({{0, 6}}, "filtered");
    ASSERT_TRUE(loop().runUntil([&] { return label(w).starts_with("Extract failed: "); }));
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(WindowFilterTest, FilterToMatchesTakesTheFindQueryWithItsEscapes) {
    // Tabs, and a literal backslash-t on line 2.
    const std::string_view text = "a\tb one\nplain\na\\tb two\na\tb three\n";
    const struct {
        bool escapes;
        std::string query;
        int64_t visible;
    } cases[] = {{true, "a\tb", 2}, {false, "a\\tb", 1}};
    for (const auto& c : cases) {
        auto& w = open(text);
        search::SearchOptions find;
        find.query = "a\\tb";
        find.escapes = c.escapes;
        w.find().findBar()->load(find, "", true);
        w.find().findBar()->queryDidChange();
        loop().advance(findui::FindController::kDebounceSeconds);
        ASSERT_TRUE(loop().runUntil([&] { return !w.find().findController().isSearching; }));
        w.find().filterToSearchQuery();
        ASSERT_TRUE(loop().runUntil([&] { return w.filter().controller().projection != nullptr; }));
        EXPECT_FALSE(w.filter().bar()->isHidden());
        EXPECT_EQ(w.filter().bar()->queryField()->text().toStdString(), c.query);
        EXPECT_EQ(w.filter().controller().projection->visibleLineCount(), c.visible);
        EXPECT_EQ(label(w), "Filtered to the search query");
    }
}

TEST_F(WindowFilterTest, OutOfSliceHitsAreListedAndReloadTheSliceAroundThem) {
    std::string big;
    for (int i = 0; i < 200; ++i)
        big += (i % 3 == 0 ? "ERROR " : "info  ") + std::to_string(1000 + i) + "\n";
    struct Case {
        const char* name;
        LargeFileOpenMode mode;
        bool edited;
        std::optional<int> answer;  // to "Load a different slice?"
        std::string message;
        bool reloaded;
    };
    const Case cases[] = {
        {"slice", LargeFileOpenMode::windowedSlice(550, 1100), false, std::nullopt,
         "Loaded slice around line 1", true},
        {"edited slice, Cancel (nothing changes)", LargeFileOpenMode::windowedSlice(550, 1100),
         true, 0, "", false},
        {"edited slice, Load Slice", LargeFileOpenMode::windowedSlice(550, 1100), true, 1,
         "Loaded slice around line 1", true},
        {"tail", LargeFileOpenMode::tail(550), false, std::nullopt,
         "Line 1 is before the loaded tail — use Load Previous to reach it", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dialogs->alerts.clear();
        if (c.answer) dialogs->answers = {*c.answer};
        auto& w = open(big, c.mode);
        auto& filter = w.filter();
        filter.showFilterBar();
        filter.bar()->queryField()->setText(QStringLiteral("ERROR"));
        filter.filterBarDidChange(*filter.bar());
        ASSERT_TRUE(loop().runUntil([&] { return filter.controller().projection != nullptr; }));
        filter.validateEntireFileFilter(*filter.bar(), true);
        ASSERT_TRUE(loop().runUntil([&] { return !filter.controller().isScanningWholeFile; }));
        ASSERT_TRUE(filter.controller().outOfSliceTotalCount.has_value());
        auto* panel = w.find().findResultsPanel();
        ASSERT_FALSE(panel->isHidden());
        ASSERT_EQ(panel->content, findui::FindResultsPanel::Content::outOfSliceFilter);
        ASSERT_EQ(panel->rowCount(), *filter.controller().outOfSliceTotalCount);
        const auto hit = filter.controller().outOfSliceMatches.front();
        ASSERT_EQ(hit.line, 0);

        if (c.edited) {
            const uint64_t at = w.editorView().selection().head;
            w.tavrinDocument()->applyEdit({at, at}, "x", storage::Selection{at, at});
        }
        w.statusBar()->clearMessage();
        const std::string idle = label(w);
        panel->rowClicked(0);
        EXPECT_EQ(dialogs->alerts.size(), c.edited ? 1u : 0u);
        if (c.edited) {
            EXPECT_EQ(dialogs->alerts[0].message, "Load a different slice?");
            EXPECT_EQ(dialogs->alerts[0].buttons,
                      (std::vector<std::string>{"Cancel", "Load Slice"}));
        }
        EXPECT_EQ(label(w), c.message.empty() ? idle : c.message);
        EXPECT_FALSE(w.liveFiles().isRepositioningSlice);
        const auto lines = w.tavrinDocument()->snapshot().lines();
        EXPECT_EQ(lines.windowStart == 0, c.reloaded);
        if (c.reloaded) {
            EXPECT_EQ(w.editorView().selection().head, static_cast<uint64_t>(hit.lineByteStart));
            // The reload dropped the hits: the panel goes back to the find matches.
            EXPECT_EQ(panel->content, findui::FindResultsPanel::Content::searchMatches);
        }
    }
}

// A filtered slice that loads more, either way, filters the lines it took
// in and takes the entire-file scan's hits among them off the count; its
// list, cut at 10,000, is scanned for again and fills up to 10,000; a move
// to a narrower slice filters and scans anew. The file: 9,000 hits, 10.5 MiB
// of other lines, 3 hits, the 2,000 lines of the slice, 3 hits, 10.5 MiB of
// other lines and 15,994 hits. Of its 25,000 hits the scan keeps the first
// 10,000, the three on each side of the slice among them, and each Load
// brings in those three and none of the others.
TEST_F(WindowFilterTest, AGrowingSliceFiltersTheLinesItLoadsAndPrunesTheHitsOutside) {
    const auto lines = [](std::string_view head, int count) {
        std::string text;
        char line[32];
        for (int i = 0; i < count; ++i) {
            std::snprintf(line, sizeof line, "%.*s%06d\n", static_cast<int>(head.size()),
                          head.data(), i);
            text += line;
        }
        return text;
    };
    const std::string filler = [] {
        const std::string line = "info " + std::string(1018, 'x') + "\n";
        std::string text;
        for (int i = 0; i < 10'752; ++i) text += line;  // 10.5 MiB
        return text;
    }();
    const std::string before = lines("ERROR q", 9'000) + filler + lines("ERROR p", 3);
    const std::string slice = lines("info  s", 2'000);
    const std::string big =
        before + slice + lines("ERROR n", 3) + filler + lines("ERROR r", 15'994);
    auto& w =
        open(big, LargeFileOpenMode::windowedSlice(before.size(), before.size() + slice.size()));
    w.window()->show();
    auto& filter = w.filter();
    auto& controller = filter.controller();
    filter.showFilterBar();
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    settle(w);
    filter.validateEntireFileFilter(*filter.bar(), true);
    ASSERT_TRUE(loop().runUntil([&] { return !controller.isScanningWholeFile; }));
    const auto counter = [&] { return filter.bar()->counterLabel()->text().toStdString(); };
    ASSERT_EQ(counter(), "0 of 2,000 lines \u00B7 25,000 more outside slice");
    ASSERT_EQ(controller.outOfSliceMatches.size(), 10'000u);
    auto* panel = w.find().findResultsPanel();
    ASSERT_EQ(panel->content, findui::FindResultsPanel::Content::outOfSliceFilter);

    // The lines the filter shows, by their first word and letter.
    const auto shownLines = [&] {
        std::vector<std::string> shown;
        const auto snapshot = w.tavrinDocument()->snapshot();
        const auto& projection = *controller.projection;
        for (int64_t line = 0; line < projection.bitset().lineCount(); ++line) {
            if (!projection.isVisible(line)) continue;
            const auto start = snapshot.lines().lineStart(line);
            const auto bytes = snapshot.bytes(*start, *start + 7);
            shown.emplace_back(bytes.begin(), bytes.end());
        }
        return shown;
    };
    const auto settled = [&] {
        return w.tavrinDocument()->snapshot().lines().isComplete && !controller.isFiltering &&
               !controller.isScanningWholeFile && !controller.needsCompletionRerun;
    };
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> shown;
        int64_t outside;
        size_t kept;
    };
    const std::vector<std::string> p(3, "ERROR p"), n(3, "ERROR n");
    std::vector<std::string> both = p;
    both.insert(both.end(), n.begin(), n.end());
    const Step steps[] = {
        {"Load Previous", [&] { w.liveFiles().loadPreviousChunkClicked(); }, p, 24'997, 10'000},
        {"Load Next", [&] { w.liveFiles().loadNextChunkClicked(); }, both, 24'994, 10'000},
        // A narrower slice around the lines after it: filtered and scanned anew.
        {"a move to a narrower slice",
         [&] {
             w.liveFiles().isRepositioningSlice = true;
             // The last three lines of the old slice and the three hits after it.
             ASSERT_TRUE(
                 w.tavrinDocument()->tail().moveSliceWindow(before.size() + slice.size(), 78));
             w.liveFiles().isRepositioningSlice = false;
         },
         n, 24'997, 10'000},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        ASSERT_TRUE(loop().runUntil(settled));
        loop().runPending();
        ASSERT_TRUE(controller.projection);
        EXPECT_EQ(shownLines(), step.shown);
        const int64_t total = w.tavrinDocument()->snapshot().lines().lineCount();
        EXPECT_EQ(counter(), std::to_string(step.shown.size()) + " of " +
                                 platform::formatGroupedInteger(total) + " lines \u00B7 " +
                                 platform::formatGroupedInteger(step.outside) +
                                 " more outside slice");
        EXPECT_EQ(controller.outOfSliceTotalCount, step.outside);
        EXPECT_EQ(controller.outOfSliceMatches.size(), step.kept);
        EXPECT_EQ(panel->content, findui::FindResultsPanel::Content::outOfSliceFilter);
        EXPECT_EQ(panel->rowCount(), static_cast<int64_t>(step.kept));
    }
}

// A slice opened at a byte offset (inside a line), filtered with Entire
// File on, then grown backward and forward by its capsules: after each load
// the bar counts the hits in the loaded part and outside it as the file
// holds them (together, all of the file's), the lines as the file has them,
// and the list of hits outside holds the first 10,000 of them, none inside.
// The file: 12,000 short hits (the list's), then a log with a hit every
// seven lines, whose hits each load brings in.
TEST_F(WindowFilterTest, AGrownSliceCountsItsHitsInAndOutsideAsTheFileHasThem) {
    std::string text;
    for (int i = 0; i < 12'000; ++i) text += "ERROR early " + std::to_string(100'000 + i) + "\n";
    const uint64_t early = text.size();
    text += generatedLog(200'000);
    const std::string_view file = text;
    const uint64_t chunk = window::WindowLiveFiles::windowExtendChunkBytes;
    const uint64_t start = early + 10'500'037;
    const uint64_t end = start + 100'000;
    ASSERT_GT(start - chunk, early);
    ASSERT_GT(text.size(), end + chunk);
    ASSERT_NE(text[start - 1], '\n');
    // The file's lines as (start, whether it holds the word), as grep sees them.
    std::vector<std::pair<uint64_t, bool>> fileLines;
    for (uint64_t at = 0; at < text.size();) {
        const uint64_t next = std::min<uint64_t>(text.find('\n', at), text.size()) + 1;
        fileLines.emplace_back(at, file.substr(at, next - 1 - at).find("ERROR") != file.npos);
        at = next;
    }
    const auto grepCount = std::ranges::count_if(fileLines, [](const auto& l) { return l.second; });
    ASSERT_GT(grepCount, 20'000);

    auto& w = open(text, LargeFileOpenMode::windowedSlice(start, end));
    w.window()->show();
    auto& filter = w.filter();
    auto& controller = filter.controller();
    filter.showFilterBar();
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    settle(w);
    filter.validateEntireFileFilter(*filter.bar(), true);
    auto* panel = w.find().findResultsPanel();
    const auto settled = [&] {
        return w.tavrinDocument()->snapshot().lines().isComplete && !controller.isFiltering &&
               !controller.isScanningWholeFile && !controller.needsCompletionRerun;
    };
    const auto counts = [&](uint64_t from, uint64_t to) {
        SCOPED_TRACE("bytes " + std::to_string(from) + " to " + std::to_string(to));
        EXPECT_TRUE(loop().runUntil(settled));
        loop().runPending();
        EXPECT_EQ(w.tavrinDocument()->loadedRange(), (storage::ByteRange{from, to}));
        // Inside: the loaded bytes' lines (the first may be a line's tail).
        int64_t lines = 0;
        int64_t inside = 0;
        for (uint64_t at = from; at < to;) {
            const uint64_t next = std::min<uint64_t>(text.find('\n', at), to - 1) + 1;
            ++lines;
            inside += file.substr(at, next - at).find("ERROR") != file.npos;
            at = next;
        }
        // Outside: the file's lines that start outside them.
        const auto outside = std::ranges::count_if(fileLines, [&](const auto& l) {
            return l.second && (l.first < from || l.first >= to);
        });
        EXPECT_EQ(filter.bar()->counterLabel()->text().toStdString(),
                  platform::formatGroupedInteger(inside) + " of " +
                      platform::formatGroupedInteger(lines) + " lines \u00B7 " +
                      platform::formatGroupedInteger(outside) + " more outside slice");
        const int64_t kept = findui::FilterController::kOutOfSliceMatchLimit;
        EXPECT_GT(outside, kept);
        EXPECT_EQ(controller.outOfSliceMatches.size(), static_cast<size_t>(kept));
        EXPECT_TRUE(std::ranges::all_of(controller.outOfSliceMatches, [&](const auto& hit) {
            const auto at = static_cast<uint64_t>(hit.lineByteStart);
            return at < from || at >= to;
        }));
        EXPECT_EQ(panel->rowCount(), kept);
        EXPECT_EQ(panel->headerLabel()->text().toStdString(),
                  platform::formatGroupedInteger(outside) +
                      " additional matches outside loaded slice (showing first " +
                      platform::formatGroupedInteger(kept) + ")");
        return std::pair{inside, outside};
    };
    counts(start, end);

    QWidget* editor = w.editorView().widget();
    editor->setFocus();
    QTest::keyClick(editor, Qt::Key_Home, Qt::ControlModifier);
    ASSERT_TRUE(loop().runUntil([&] { return w.liveFiles().loadPreviousCapsule()->shown(); }));
    w.liveFiles().loadPreviousCapsule()->button()->click();
    const uint64_t grownStart = text.find('\n', start - chunk) + 1;
    const auto [inside, outside] = counts(grownStart, end);
    EXPECT_EQ(inside + outside, grepCount) << "the loaded part starts at a line's start";

    QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
    ASSERT_TRUE(loop().runUntil([&] { return w.liveFiles().loadNextCapsule()->shown(); }));
    w.liveFiles().loadNextCapsule()->button()->click();
    counts(grownStart, end + chunk);
}

// A followed file's new lines show by the filter, whatever its last line
// before them showed; the view stays at the end while the filter runs again.
TEST_F(WindowFilterTest, AFollowedFilesNewLinesShowByTheFilter) {
    std::string log;
    for (int i = 0; i < 1'000; ++i)
        log += (i % 10 == 0 ? "ERROR " : "info  ") + std::to_string(i) + "\n";
    auto& w = open(log, LargeFileOpenMode::tail(1'000'000));
    w.window()->show();
    auto& filter = w.filter();
    auto& controller = filter.controller();
    filter.showFilterBar();
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    settle(w);
    ASSERT_EQ(controller.projection->visibleLineCount(), 100);
    w.liveFiles().followToggleClicked();
    ASSERT_TRUE(w.tavrinDocument()->tail().isFollowing());
    const fs::path path = w.tavrinDocument()->url();
    struct Burst {
        const char* name;
        std::string lines;
        int64_t shown;  // the lines shown after it
    };
    const Burst bursts[] = {
        {"after a hidden last line", "info  a\nERROR b\nERROR c\n", 102},
        {"after a shown last line", "info  d\ninfo  e\nERROR f\ninfo  g\n", 103},
        {"only hidden lines", "info  h\ninfo  i\n", 103},
    };
    for (const Burst& burst : bursts) {
        SCOPED_TRACE(burst.name);
        std::ofstream(path, std::ios::binary | std::ios::app) << burst.lines;
        loop().advance(document::DocumentTail::kPollInterval);
        loop().runPending();
        ASSERT_TRUE(loop().runUntil([&] { return !controller.isFiltering; }));
        loop().runPending();
        EXPECT_EQ(controller.projection->visibleLineCount(), burst.shown);
        EXPECT_FALSE(controller.isProjectionStale());
        QApplication::processEvents();
        auto* pane = qobject_cast<render::TextPane*>(w.editorView().widget());
        EXPECT_GT(pane->maximumOriginY(), 0);
        EXPECT_EQ(pane->scrollOriginY(), pane->maximumOriginY());
    }
}

TEST_F(WindowFilterTest, TheScanJobsCancelStopsTheScan) {
    std::string big;
    for (int i = 0; i < 200; ++i) big += "ERROR " + std::to_string(1000 + i) + "\n";
    auto& w = open(big, LargeFileOpenMode::windowedSlice(550, 1100));
    auto& filter = w.filter();
    std::shared_ptr<platform::CancellationToken> token;
    std::function<void(search::WholeFileFilterScanResult)> finish;
    filter.controller().scanner = [&](const search::FilterOptions&, const std::string&,
                                      std::function<void(search::WholeFileFilterScanResult)> done,
                                      storage::LineEnding, int64_t, int64_t, int64_t,
                                      std::shared_ptr<platform::CancellationToken> cancellation,
                                      std::function<void(double)> progress) {
        token = cancellation;
        finish = done;
        progress(0.25);
    };
    filter.showFilterBar();
    filter.bar()->queryField()->setText(QStringLiteral("ERROR"));
    filter.filterBarDidChange(*filter.bar());
    ASSERT_TRUE(loop().runUntil([&] { return filter.controller().projection != nullptr; }));
    ASSERT_TRUE(w.testing().performFilterAction("toggleEntireFileFilter"));
    EXPECT_TRUE(filter.bar()->entireFileButton()->isChecked());
    loop().runPending();
    EXPECT_FALSE(filter.jobStrip()->isHidden());
    EXPECT_EQ(filter.jobStrip()->progressBar()->value(), 250);
    ASSERT_TRUE(token);
    QTest::mouseClick(filter.jobStrip()->cancelButton(), Qt::LeftButton);
    EXPECT_TRUE(token->isCancelled());
    search::WholeFileFilterScanResult cancelled;
    cancelled.cancelled = true;
    finish(cancelled);
    EXPECT_TRUE(filter.jobStrip()->isHidden());
    EXPECT_EQ(filter.jobStrip()->lastSummary(), "cancelled");
    EXPECT_FALSE(filter.controller().isScanningWholeFile);
}

}  // namespace
}  // namespace tavrin::test
