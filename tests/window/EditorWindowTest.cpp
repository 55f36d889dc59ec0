// The editor window on real documents from real files: construction and
// language choice, the wiring of document events, status composition,
// saving, closing with the quit review, and the session record.

#include <QLayout>
#include <QTest>

#include <deque>
#include <fstream>

#include "WindowTestSupport.h"
#include "document/DocumentSaving.h"
#include "document/UntitledDocuments.h"
#include "editor/ui/EditorView.h"
#include "findui/FindBarView.h"
#include "findui/FindResultsPanel.h"
#include "lognav/BookmarkSidecar.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "render/ui/BadgeColors.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/DebugOverlayView.h"
#include "window/EditorWindowController.h"
#include "window/EditorWindowTesting.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/WindowFind.h"
#include "window/WindowPane.h"
#include "window/WindowSaving.h"
#include "window/WindowSession.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using document::TavrinDocument;
using window::EditorWindowController;

// Windows open hidden here, and a test shows one where it needs to.
class EditorWindowTest : public WindowTest {
protected:
    // Hides the base fixture's open() so that windows here start hidden. By default it also waits
    // for the line index; a test passes false when it must look at the window before the main loop
    // has run or while indexing is still under way.
    EditorWindowController& open(const std::string& name, std::string_view bytes,
                                 LargeFileOpenMode mode = LargeFileOpenMode::wholeFileVirtual(),
                                 bool waitForIndex = true) {
        return WindowTest::open(name, bytes,
                                {.mode = mode, .show = false, .waitForIndex = waitForIndex});
    }
    // The same for a file the test has already written, needed when the content is built up on
    // disk or when one path is opened more than once. The mode has no default here, so callers
    // state it.
    EditorWindowController& openPath(const fs::path& path, LargeFileOpenMode mode,
                                     bool waitForIndex = true) {
        return WindowTest::openPath(path,
                                    {.mode = mode, .show = false, .waitForIndex = waitForIndex});
    }
    // Runs the main loop until the status bar shows a message starting so.
    bool waitForMessage(EditorWindowController& controller, const std::string& prefix) {
        // The same label shows both messages and the ordinary line count, so the text alone is not
        // enough: a message must be up as well. Returns whether the condition was met, and callers
        // assert on it because a save reports its result asynchronously.
        return loop().runUntil([&] {
            return controller.statusBar()->isShowingMessage() &&
                   label(controller).starts_with(prefix);
        });
    }
    // Types at the caret through the pane.
    void type(EditorWindowController& controller, const QString& text) {
        // Windows open hidden, so this one is shown before key events are sent to its pane, and it
        // stays shown for the rest of the test.
        controller.window()->show();
        QTest::keyClicks(controller.editorView().widget(), text);
    }
};

// ---- Construction ----

std::string tableText() {
    // A header and 40 rows of three comma-separated fields, regular enough to be sniffed as a
    // table. Row 0 is "item0,0,2024-01-01" and row 39 is "item39,117,2024-01-04"; i % 9 + 1 stays
    // within 1 to 9, so the day after the literal 0 always has two digits.
    std::string text = "name,count,when\n";
    for (int i = 0; i < 40; ++i) {
        text += "item" + std::to_string(i) + "," + std::to_string(i * 3) + ",2024-01-0" +
                std::to_string(i % 9 + 1) + "\n";
    }
    return text;
}

TEST_F(EditorWindowTest, TitleFolderLineCountAndBadges) {
    auto& controller =
        open("app.log", generatedLog(20'000), LargeFileOpenMode::wholeFileVirtual(), false);
    // "[*]" is Qt's placeholder for the modified marker. windowTitle() returns it unreplaced, so
    // it belongs to the expected text even when nothing is edited.
    EXPECT_EQ(controller.window()->windowTitle(), "app.log[*]");
    EXPECT_EQ(controller.statusBar()->pathLabel->text().toStdString(), dir.path().string());
    waitForIndexOf(controller);
    // Once the index is complete the label must hold the exact, grouped count and no trace of the
    // interim wording: neither "Indexing" nor the "~" that marks an estimate.
    EXPECT_NE(label(controller).find("20,000 lines"), std::string::npos) << label(controller);
    EXPECT_EQ(label(controller).find("Indexing"), std::string::npos);
    EXPECT_EQ(label(controller).find("~"), std::string::npos);
    EXPECT_EQ(controller.statusBar()->currentBadges, std::vector<std::string>{"Whole-File"});
    EXPECT_EQ(controller.statusBar()->positionLabel->text(), "Ln 1, Col 1");

    auto& inspect = open("other.log", "a\nb\n", LargeFileOpenMode::readOnlyInspect());
    EXPECT_EQ(inspect.statusBar()->currentBadges,
              (std::vector<std::string>{"Read-Only Inspect", "Read-Only"}));
    // Index 0 is the mode badge in both windows, so this compares "Read-Only Inspect" with
    // "Whole-File": the two modes must be told apart by colour as well as by text.
    EXPECT_NE(render::badgeColors(*inspect.statusBar()->badgeViews()[0]),
              render::badgeColors(*controller.statusBar()->badgeViews()[0]));
}

// The status bar's badges are made once by the window's construction: a
// second set would be made (style, font and size each) only to be thrown
// away.
TEST_F(EditorWindowTest, ANewWindowMakesItsBadgesOnce) {
    for (const auto mode :
         {LargeFileOpenMode::wholeFileVirtual(), LargeFileOpenMode::readOnlyInspect()}) {
        // waitForIndex is false so that opening does not run the event loop. Running it would
        // delete any discarded badge views and hide the very thing the test looks for.
        auto& controller = open(
            mode.kind == LargeFileOpenMode::Kind::readOnlyInspect ? "inspect.log" : "whole.log",
            "a\nb\n", mode, false);
        // Views thrown away wait for the event loop to delete them: none ran.
        const auto views = controller.statusBar()->badgesStack->findChildren<QLabel*>(
            QString(), Qt::FindDirectChildrenOnly);
        // Counts the labels that exist as children, not those the status bar says it uses. In
        // inspect mode two badges are current, so a discarded second set would leave more than two
        // children here.
        EXPECT_EQ(static_cast<size_t>(views.size()), controller.statusBar()->currentBadges.size());
        EXPECT_EQ(controller.statusBar()->badgeViews().size(),
                  controller.statusBar()->currentBadges.size());
    }
}

// The panels a window opens with hidden are built at their first showing,
// once, in their place in the window's column.
TEST_F(EditorWindowTest, HiddenPanelsAreBuiltOnceWhenFirstShown) {
    // By dynamic type: not every panel class declares its own meta-object.
    const auto builtCounts = [](EditorWindowController& controller) {
        // One count per panel class, in the order that Case::panel indexes. findChildren searches
        // the whole window recursively, and each successful cast adds 1, so a panel built twice
        // would show as 2.
        std::vector<qsizetype> counts(5, 0);
        for (QWidget* widget : controller.window()->findChildren<QWidget*>()) {
            counts[0] += dynamic_cast<findui::FindBarView*>(widget) != nullptr;
            counts[1] += dynamic_cast<findui::FindResultsPanel*>(widget) != nullptr;
            counts[2] += dynamic_cast<window::DebugOverlayView*>(widget) != nullptr;
            counts[3] += dynamic_cast<findui::FilterBarView*>(widget) != nullptr;
            counts[4] += dynamic_cast<window::WindowJobStrip*>(widget) != nullptr;
        }
        return counts;
    };
    struct Case {
        const char* name;
        size_t panel;  // index in builtCounts()
        // Must flip the panel's visibility on each call: the loop below calls it four times, for
        // show, hide, show and hide.
        std::function<void(EditorWindowController&)> toggle;
        // Called after the first toggle, when the panel has to exist. The returned pointer is
        // compared again later to prove that the same widget is reused.
        std::function<QWidget*(EditorWindowController&)> shown;
    };
    // The results panel and job strip accessors are dereferenced here before anything has been
    // shown, so they have to build their panel on demand. That is why the loop may not call them
    // before it has checked that all counts are zero.
    const std::vector<Case> cases = {
        {"find bar", 0, [](auto& c) { c.find().toggleFindBar(); },
         [](auto& c) -> QWidget* { return c.find().findBar(); }},
        {"find results", 1,
         [](auto& c) { c.find().setFindResultsVisible(c.find().findResultsPanel()->isHidden()); },
         [](auto& c) -> QWidget* { return c.find().findResultsPanel(); }},
        {"debug overlay", 2, [](auto& c) { c.toggleDebugOverlay(); },
         [](auto& c) -> QWidget* { return c.overlay(); }},
        // A bar never built counts as hidden: the first toggle shows it.
        {"filter bar", 3, [](auto& c) { c.testing().performFilterAction("toggleFilterBar"); },
         [](auto& c) -> QWidget* { return c.filter().bar(); }},
        {"job strip", 4,
         [job = std::make_shared<std::shared_ptr<platform::ListedJob>>()](auto& c) {
             // The strip has no visibility switch of its own in this test: beginning a job shows
             // it and finishing the job hides it. The job is kept behind a second shared pointer
             // because the lambda is const and std::function may copy it, yet both toggles must
             // see the same job.
             auto* strip = c.filter().jobStrip();
             if (strip->isHidden()) {
                 *job = strip->begin("Job", [] {});
             } else {
                 (*job)->finish("done");
                 // Dropping the finished job leaves the holder empty, ready for the next call to
                 // begin a new one.
                 job->reset();
             }
         },
         [](auto& c) -> QWidget* { return c.filter().jobStrip(); }},
    };
    // Every case gets its own window, so the counts start from zero and a panel built by one case
    // cannot satisfy another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& controller = open(std::string(c.name) + ".log", "one\ntwo\n");
        controller.window()->show();
        // Lets the work posted by showing the window finish first, so a panel built late by that
        // work would be caught in the zero counts below.
        loop().runPending();
        EXPECT_EQ(builtCounts(controller), (std::vector<qsizetype>{0, 0, 0, 0, 0}));
        // Menu validation does not build the filter bar, and offers it.
        EXPECT_EQ(controller.testing().validateFilterAction("toggleFilterBar"), true);
        EXPECT_FALSE(controller.testing().filterActionChecked("toggleFilterBar"));
        EXPECT_EQ(builtCounts(controller), (std::vector<qsizetype>{0, 0, 0, 0, 0}));

        c.toggle(controller);
        std::vector<qsizetype> expected{0, 0, 0, 0, 0};
        // The other four entries stay 0: showing one panel must not build its neighbours.
        expected[c.panel] = 1;
        EXPECT_EQ(builtCounts(controller), expected);
        QWidget* panel = c.shown(controller);
        ASSERT_TRUE(panel);
        EXPECT_TRUE(panel->isVisible());
        c.toggle(controller);
        EXPECT_FALSE(panel->isVisible());
        c.toggle(controller);
        EXPECT_TRUE(panel->isVisible());
        // Hiding must keep the widget. The same pointer and unchanged counts after the second
        // showing rule out a panel that is destroyed and rebuilt.
        EXPECT_EQ(c.shown(controller), panel);
        EXPECT_EQ(builtCounts(controller), expected);
        // The fourth toggle leaves the panel hidden. For the job strip it also finishes and
        // releases the job, which would otherwise stay with the shared holder.
        c.toggle(controller);
    }
    // In the column: find bar, filter bar, panes, job strip, results, status
    // bar, whichever is built first.
    struct Order {
        const char* name;
        std::function<void(EditorWindowController&)> build;
    };
    // The same four panels are built in opposite orders, and the positions checked afterwards are
    // identical. A panel simply appended to the column when built would fail one of the two.
    const std::vector<Order> orders = {
        {"bottom up",
         [](auto& c) {
             c.find().setFindResultsVisible(true);
             c.filter().jobStrip();
             c.testing().performFilterAction("showFilterBar");
             c.find().showFindBar(false);
         }},
        {"top down",
         [](auto& c) {
             c.find().showFindBar(false);
             c.testing().performFilterAction("showFilterBar");
             c.filter().jobStrip();
             c.find().setFindResultsVisible(true);
         }},
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        auto& controller = open(std::string(order.name) + ".log", "one\ntwo\n");
        controller.window()->show();
        order.build(controller);
        auto* column = controller.window()->centralWidget()->layout();
        ASSERT_TRUE(column);
        // The bars above the panes are counted from the top and the rest from the bottom, so the
        // checks hold however many layout items the panes take. From the end: status bar, results,
        // job strip.
        EXPECT_EQ(column->indexOf(controller.find().findBar()), 0);
        EXPECT_EQ(column->indexOf(controller.filter().bar()), 1);
        EXPECT_EQ(column->indexOf(controller.statusBar()), column->count() - 1);
        EXPECT_EQ(column->indexOf(controller.find().findResultsPanel()), column->count() - 2);
        EXPECT_EQ(column->indexOf(controller.filter().jobStrip()), column->count() - 3);
    }
}

TEST_F(EditorWindowTest, IndexingShowsAnEstimateUntilTheCountIsExact) {
    const fs::path path = dir / "big.log";
    {
        // Eight blocks of 50,000 lines give the 400,000 expected below, large enough that indexing
        // is still running when the label is first read. The inner scope closes the stream, so all
        // bytes are written before the file is opened.
        std::ofstream out(path, std::ios::binary);
        const std::string block = generatedLog(50'000);
        for (int i = 0; i < 8; ++i) out << block;
    }
    auto& controller = openPath(path, LargeFileOpenMode::wholeFileVirtual(), false);
    bool sawEstimate = false;
    // A polling condition with a side effect: while it looks for the exact count it also records
    // whether an estimate was seen on the way. Both "~" and "Indexing " must appear in the same
    // label to count as an estimate.
    const auto exactCount = [&] {
        const std::string text = label(controller);
        if (text.find("~") != std::string::npos && text.find("Indexing ") != std::string::npos) {
            sawEstimate = true;
        }
        return text.find("400,000 lines") != std::string::npos &&
               text.find("~") == std::string::npos;
    };
    // The index reads as complete a moment before its builder's last report
    // reaches the main loop: wait for the label itself.
    const bool exact = exactCount() || loop().runUntil(exactCount);
    EXPECT_TRUE(exact) << label(controller);
    EXPECT_TRUE(controller.tavrinDocument()->snapshot().lines().isComplete);
    // Fails if the label went straight to the exact count, so the file must stay big enough for at
    // least one look at the label during indexing.
    EXPECT_TRUE(sawEstimate);
}

TEST_F(EditorWindowTest, SyntaxLanguageByExtensionSniffOrRule) {
    struct Case {
        const char* name;
        std::string content;
        // Empty means the host returns no rule at all for the file, which differs from a rule
        // whose syntax is unset.
        std::optional<std::string> ruleSyntax;
        std::optional<std::string> language;  // id, none for plain text
    };
    // The cases fix the precedence. A known extension beats the content: a.log is a log without
    // any level word, and e.md stays markdown despite ERROR. Otherwise a timestamp or level word
    // at the start makes a log. A rule beats both: json wins in h.txt, and the unknown name in
    // g.txt yields plain text instead of falling back to the sniff.
    const Case cases[] = {
        {"a.log", "no level words here\n", {}, "log"},
        {"b.txt", "2024-01-15 10:00:00 WARN disk low\n", {}, "log"},
        {"c.txt", "[2024-01-15 10:00:00] started\n", {}, "log"},
        {"d", "x INFO y\n", {}, "log"},
        {"e.md", "x ERROR y\n", {}, "markdown"},
        {"f.txt", "just words\n", {}, std::nullopt},
        {"g.txt", "x ERROR y\n", std::string("nosuchlanguage"), std::nullopt},
        {"h.txt", "x ERROR y\n", std::string("json"), "json"},
    };
    for (const Case& c : cases) {
        // Installed before the open because the new window asks for the rule when choosing its
        // language. The lambda refers to the current case, so it is replaced on each turn and once
        // more after the loop.
        host->onFileRule = [&c](const fs::path&) -> std::optional<window::ResolvedFileRule> {
            if (!c.ruleSyntax) return std::nullopt;
            return window::ResolvedFileRule{c.ruleSyntax, std::nullopt, std::nullopt};
        };
        auto& controller = open(c.name, c.content);
        const auto& language = controller.editorView().renderer().syntaxLanguage();
        EXPECT_EQ(language ? std::optional<std::string>(language->id) : std::nullopt, c.language)
            << c.name;
    }
    // Untitled documents (new ones, extracts and streamed lines, which open
    // untitled with a display name) take no file rule but are coloured by
    // their file's extension or their start all the same.
    host->onFileRule = [](const fs::path&) -> std::optional<window::ResolvedFileRule> {
        // Answers json for any path. An untitled document that came out as json would therefore
        // show that the rule had been applied to it.
        return window::ResolvedFileRule{std::string("json"), std::nullopt, std::nullopt};
    };
    // One case for the extension, one for the content and one for neither. The last is the
    // sharpest: it must be plain text although the host offers json.
    const Case untitled[] = {
        {"k (kept) 20261216-000733.log", "no level words here\n", {}, "log"},
        {"tavrin-untitled-1.txt", "x WARN y\n", {}, "log"},
        {"tavrin-untitled-2.txt", "just words\n", {}, std::nullopt},
    };
    for (const Case& c : untitled) {
        const fs::path path = dir / c.name;
        writeFile(path, c.content);
        // The last two arguments open the file as untitled under the display name "kept". That
        // name has no extension, so the log language of the first case has to come from the file's
        // own name.
        auto document = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual(),
                                             std::nullopt, true, std::string("kept"));
        ASSERT_TRUE(document.has_value());
        // Built directly, since open() would make an ordinary titled document. The fixture's list
        // owns the controller and keeps it alive for the test.
        controllers.push_back(std::make_unique<EditorWindowController>(*document, host));
        const auto& language = controllers.back()->editorView().renderer().syntaxLanguage();
        EXPECT_EQ(language ? std::optional<std::string>(language->id) : std::nullopt, c.language)
            << c.name;
    }
}

TEST_F(EditorWindowTest, KeywordOnlyColouringAboveFiftyMegabytes) {
    const fs::path path = dir / "large.json";
    {
        // 1,023 spaces and a line break make 1,024 bytes, and 60 * 1,024 such lines make
        // 62,914,560 bytes, clearly over the fifty megabyte limit.
        std::ofstream out(path, std::ios::binary);
        const std::string line(1023, ' ');
        for (int i = 0; i < 60 * 1024; ++i) out << line << '\n';
    }
    auto& large = openPath(path, LargeFileOpenMode::wholeFileVirtual());
    EXPECT_TRUE(large.editorView().renderer().syntax->syntaxKeywordOnly);
    // The same extension at a tiny size, so the difference in the flag can come from the size
    // alone and not from the language.
    auto& small = open("small.json", "{}\n");
    EXPECT_FALSE(small.editorView().renderer().syntax->syntaxKeywordOnly);
}

TEST_F(EditorWindowTest, TabWidthFromSettingsAndRules) {
    struct Case {
        std::optional<int64_t> stored;
        std::optional<int64_t> rule;
        int64_t expected;
    };
    int n = 0;
    // Each case is stored setting, rule, expected width. Unset and 0 both mean the default of 4;
    // other stored values are brought into range, 40 to 16 and -3 to 1. A rule's 40 is used as it
    // is, beyond the setting's upper limit, while a rule of 0 counts as none and leaves the stored
    // 8.
    for (const Case& c : {Case{{}, {}, 4}, Case{0, {}, 4}, Case{40, {}, 16}, Case{-3, {}, 1},
                          Case{{}, 40, 40}, Case{8, 0, 8}}) {
        auto& defaults = platform::UserDefaults::standard();
        if (c.stored) {
            defaults.setInteger("TavrinTabWidth", *c.stored);
        } else {
            // The defaults are shared by the whole process, so an unset case has to remove what
            // the previous case stored.
            defaults.remove("TavrinTabWidth");
        }
        host->onFileRule = [&c](const fs::path&) -> std::optional<window::ResolvedFileRule> {
            // A rule is returned in every case, with just its tab width possibly empty. This
            // covers a rule that matches the file but says nothing about tabs.
            return window::ResolvedFileRule{std::nullopt, std::nullopt, c.rule};
        };
        auto& controller = open("t" + std::to_string(n++) + ".txt", "a\tb\n");
        EXPECT_EQ(controller.editorView().renderer().tabWidthColumns, c.expected) << n;
    }
    // Keeps the last stored width from leaking into tests that expect the default.
    platform::UserDefaults::standard().remove("TavrinTabWidth");
}

TEST_F(EditorWindowTest, CSVSniffQueuesTheCSVEntry) {
    struct Case {
        const char* name;
        std::string content;
        bool queued;
    };
    // A TSV extension is enough by itself, in any letter case and whatever the content. A .txt
    // file has to look like a table, and plain words do not.
    for (const Case& c : {Case{"a.TSV", "just words\n", true}, Case{"b.txt", tableText(), true},
                          Case{"c.txt", "just some words\nand more words\n", false}}) {
        // Not waiting for the index keeps the main loop from running, so an entry queued by the
        // construction is still pending when the probe is installed below.
        auto& controller = open(c.name, c.content, LargeFileOpenMode::wholeFileVirtual(), false);
        std::vector<std::string> reached;
        controller.testing().setHandlerProbe(
            [&](const std::string& name) { reached.push_back(name); });
        // Checked before the loop runs: construction may only queue the entry. The handler itself
        // is expected once, during runPending().
        EXPECT_EQ(controller.testing().csvEntryQueued(), c.queued) << c.name;
        loop().runPending();
        EXPECT_EQ(std::count(reached.begin(), reached.end(), "enterCSVMode"), c.queued ? 1 : 0)
            << c.name;
        waitForIndexOf(controller);
    }
}

// ---- Wiring ----

TEST_F(EditorWindowTest, DocumentEventsReachTheirHandlersUntilTheWindowCloses) {
    auto& controller = open("w.txt", "one\ntwo\nthree\n");
    // The document is held separately so that it can still be edited after the window has closed,
    // at the end of the test.
    auto document = controller.tavrinDocument();
    std::vector<std::string> reached;
    controller.testing().setHandlerProbe([&](const std::string& name) { reached.push_back(name); });

    document->applyEdit({0, 0}, "x", {0, 0});
    // Some handlers are reached through the main loop and not during the edit itself, so pending
    // work is run before looking at the record.
    loop().runPending();
    EXPECT_NE(std::find(reached.begin(), reached.end(), "handleEditApplied"), reached.end());
    EXPECT_NE(std::find(reached.begin(), reached.end(), "handleLinesEdited"), reached.end());

    reached.clear();
    // Two edits in one step: the first byte is deleted and "!" is inserted at offset 5. A bulk
    // change arrives through other handlers than the single edit above, and the window has to be
    // wired to both kinds.
    document->applyLineEdits({{{0, 1}, {}}, {{5, 5}, {'!'}}}, "Bulk", {0, 0});
    loop().runPending();
    EXPECT_NE(std::find(reached.begin(), reached.end(), "documentDidChange"), reached.end());
    EXPECT_NE(std::find(reached.begin(), reached.end(), "handleBulkLinesEdited"), reached.end());

    reached.clear();
    // Marks a save as running without starting one, so the refusal can be tested without a race.
    // The edit below is refused and reported at once, with no turn of the main loop in between.
    controller.documentSaving()->beginSave();
    document->applyEdit({0, 0}, "y", {0, 0});
    EXPECT_NE(std::find(reached.begin(), reached.end(), "reportSaveInFlight"), reached.end());
    EXPECT_EQ(label(controller), "Saving\u2026 \u2014 editing resumes when the save finishes");
    // Ends the simulated save; otherwise the steps below would still meet a document that refuses
    // changes.
    controller.documentSaving()->endSave();

    reached.clear();
    // The reload needs different bytes on disk. It replaces the whole text, so the index is built
    // anew and is waited for before the window closes.
    writeFile(dir / "w.txt", "replaced on disk\n");
    document->reloadFromDisk(false);
    loop().runPending();
    EXPECT_NE(std::find(reached.begin(), reached.end(), "handleDocumentReload"), reached.end());
    waitForIndexOf(controller);

    controller.closeWindow();
    EXPECT_TRUE(controller.isWindowClosed);
    // Cleared after the close, so that anything recorded from here on can only come from the edit
    // below. The document is still alive and editable, but the window must no longer listen.
    reached.clear();
    document->applyEdit({0, 0}, "z", {0, 0});
    loop().runPending();
    EXPECT_TRUE(reached.empty());
}

// What a pane's interaction or renderer gives up reaches the status line,
// in both panes of a split.
TEST_F(EditorWindowTest, RefusalsOfThePanesAreSaidOnTheStatusLine) {
    // One long line gives room for a thousand separate carets at offsets 1 to 999 and 1500, all
    // different from the place clicked below.
    auto& controller = open("refusals.txt", std::string(2000, 'x') + "\n");
    controller.toggleSplitView();
    ASSERT_EQ(controller.panes().size(), 2u);
    for (auto* pane : controller.panes()) {
        auto& interaction = pane->editorView()->interaction();
        interaction.setSelection({1500, 1500}, true);
        interaction.secondarySelections.clear();
        // The main selection counts towards the cap too: it starts at 1500, and the loop adds
        // kCursorCap - 1 more, which is 999 for the cap of 1,000 named in the message. The pane is
        // then exactly full, so one further cursor is refused.
        for (uint64_t o = 1; o < editor::TextInteraction::kCursorCap; ++o)
            interaction.secondarySelections.push_back({o, o});
        interaction.mouse().addCursor(editor::ViewPoint{0, 0});
        EXPECT_NE(label(controller).find("Cursor cap reached (1,000) \u2014 use Replace All"),
                  std::string::npos)
            << label(controller);
        // Without this the next check could find an old message still up, and the second pane
        // could pass on the first one's text.
        controller.statusBar()->clearMessage();
        ASSERT_TRUE(interaction.onOperationTooLargeToUndo);
        // Calls the hook directly instead of provoking an operation too large to undo: what is
        // tested is that the window connected it, in each pane. The assertion before it guards
        // against calling an empty function.
        interaction.onOperationTooLargeToUndo("Paste cancelled");
        EXPECT_NE(label(controller).find("Paste cancelled"), std::string::npos)
            << label(controller);
        controller.statusBar()->clearMessage();
    }
}

TEST_F(EditorWindowTest, CaretPositionCountsBytesFromTheLineStart) {
    auto& controller = open("caret.txt", "\xC3\xA9t\xC3\xA9\nsecond\n");
    controller.editorView().setSelection({2, 2});
    EXPECT_EQ(controller.statusBar()->positionLabel->text(), "Ln 1, Col 3");
    // The second line starts at offset 6, after five bytes of text and the line break, so offset 8
    // is column 8 - 6 + 1 = 3.
    controller.editorView().setSelection({8, 8});
    EXPECT_EQ(controller.statusBar()->positionLabel->text(), "Ln 2, Col 3");
    EXPECT_FALSE(controller.isEdited());
    type(controller, "Q");
    EXPECT_TRUE(controller.isEdited());
    EXPECT_TRUE(controller.window()->isWindowModified());
    EXPECT_EQ(controller.statusBar()->positionLabel->text(), "Ln 2, Col 4");
    // true asks for undo. Taking back the one edit returns to the saved state, so the document
    // counts as unedited again and not merely as changed twice.
    controller.routeUndoRedo(true);
    EXPECT_FALSE(controller.isEdited());
    // The end of the text, after its final line break, is the first column
    // of the row below the last line (the row a typed character would start).
    controller.editorView().setSelection({12, 12});
    // The text is 13 bytes long. Offset 12 stands before the final line break, at column 12 - 6 +
    // 1 = 7; one step further is a new row.
    EXPECT_EQ(controller.statusBar()->positionLabel->text(), "Ln 2, Col 7");
    controller.editorView().setSelection({13, 13});
    EXPECT_EQ(controller.statusBar()->positionLabel->text(), "Ln 3, Col 1");
}

// ---- Saving ----

TEST_F(EditorWindowTest, ThePaneEditsAtEveryCursorAndRefusesReadOnlyTyping) {
    auto& controller = open("cursors.txt", "alpha\nbeta\n");
    // Shown before anything is measured, because the caret rectangle and the mouse position below
    // depend on a laid-out pane.
    controller.window()->show();
    auto* view = controller.editorView().editorView();
    ASSERT_NE(view, nullptr);
    auto& interaction = view->interaction();
    // A Ctrl+click adds a cursor at the start of the second line.
    const auto rect = interaction.caretRect(6);
    ASSERT_TRUE(rect);
    const auto visible = view->pane()->visibleDocRect();
    // The rectangle is in document coordinates and the click in viewport coordinates, so the
    // visible origin is subtracted. One pixel to the right and half the row's height down put the
    // click safely inside the second row, nearest its first column.
    const QPoint second(static_cast<int>(rect->x - visible.x) + 1,
                        static_cast<int>(rect->y - visible.y + rect->height / 2));
    QTest::mouseClick(view->pane()->viewport(), Qt::LeftButton, Qt::ControlModifier, second);
    ASSERT_EQ(interaction.cursorCount(), 2);
    type(controller, ">");
    // Typing changes the document and not the file, so the edited text is read from the snapshot's
    // pieces further down.
    EXPECT_EQ(readFile(controller.tavrinDocument()->url()), "alpha\nbeta\n");
    const auto pieces = controller.tavrinDocument()->snapshot().pieces();
    const auto bytes = pieces.bytes({0, pieces.totalLength});
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), ">alpha\n>beta\n");
    EXPECT_TRUE(controller.window()->isWindowModified());
    // A single undo has to take back the insertions at both cursors, or the document would still
    // be dirty.
    controller.routeUndoRedo(true);
    EXPECT_FALSE(controller.tavrinDocument()->isDirty());

    auto& inspect = open("inspect.txt", "abc\n", LargeFileOpenMode::readOnlyInspect());
    type(inspect, "x");
    EXPECT_EQ(label(inspect), "Typing unavailable \u2014 this document is read-only");
    // Still the four bytes of "abc\\n": the keystroke was refused, not applied and then reported.
    EXPECT_EQ(inspect.tavrinDocument()->length(), 4u);
}

TEST_F(EditorWindowTest, SaveReportsTheStrategyAndWritesTheBytes) {
    auto& controller = open("save.txt", "hello world\n");
    auto document = controller.tavrinDocument();

    controller.saving().saveDocument();
    ASSERT_TRUE(waitForMessage(controller, "No changes"));
    EXPECT_EQ(label(controller), "No changes to save");

    // Replaces one byte by one byte. As the length stays the same, the save can patch the file in
    // place and reports just the one byte written.
    document->applyEdit({0, 1}, "J", {0, 0});
    controller.saving().saveDocument();
    ASSERT_TRUE(waitForMessage(controller, "Saved"));
    EXPECT_EQ(label(controller), "Saved 1 byte (in-place patch)");
    EXPECT_EQ(readFile(dir / "save.txt"), "Jello world\n");
    EXPECT_FALSE(controller.saving().isRefreshingAfterSave);

    // Inserting a comma after "Jello" changes the length, so the whole file is rewritten: 12 bytes
    // plus 1 gives the 13 in the message.
    controller.editorView().setSelection({5, 5});
    type(controller, ",");
    controller.saving().saveDocument();
    ASSERT_TRUE(waitForMessage(controller, "Saved"));
    EXPECT_EQ(label(controller), "Saved 13 bytes (atomic rewrite)");
    EXPECT_EQ(readFile(dir / "save.txt"), "Jello, world\n");
    EXPECT_FALSE(controller.isEdited());
}

TEST_F(EditorWindowTest, UntitledAndReadOnlyDocumentsGetTheSavePanel) {
    auto untitled = document::UntitledDocuments::make();
    ASSERT_TRUE(untitled);
    controllers.push_back(std::make_unique<EditorWindowController>(*untitled, host));
    auto& controller = *controllers.back();
    waitForIndexOf(controller);
    // An untitled document has no file to save to, so a plain save leads to the panel.
    controller.saving().saveDocument();
    ASSERT_EQ(dialogs->panels.size(), 1u);
    EXPECT_EQ(dialogs->panels[0].suggestedName, (*untitled)->displayName() + ".txt");

    auto& inspect = open("ro.log", "line\n", LargeFileOpenMode::readOnlyInspect());
    inspect.saving().saveDocument();
    ASSERT_EQ(dialogs->panels.size(), 2u);
    // A file that has a name keeps it, whereas the untitled document above is offered its display
    // name with .txt added.
    EXPECT_EQ(dialogs->panels[1].suggestedName, "ro.log");
    EXPECT_EQ(dialogs->panels[1].message, "");
}

TEST_F(EditorWindowTest, SaveFailureAlerts) {
    using persistence::SaveError;
    SaveError encoding = SaveError::make(SaveError::Kind::encodingIncompatible);
    encoding.text = "Shift JIS";
    struct Case {
        SaveError error;
        std::string message;
        std::string informative;
        std::vector<std::string> buttons;
    };
    // Each kind of error has its own wording and set of buttons. The encoding error also carries
    // the encoding's name, which must appear in both the title and the explanation.
    const Case cases[] = {
        {SaveError::make(SaveError::Kind::liveFileGrew),
         "This file is being appended to",
         "\u201cf.log\u201d has grown since it was opened in tail mode, so saving over it would "
         "drop the new lines. Save your edits as a new file instead.",
         {"Save As\u2026", "Cancel"}},
        {encoding,
         "Can't save in Shift JIS",
         "Your edits contain characters that Shift JIS cannot represent. Save as UTF-8 instead? "
         "The file's on-disk encoding will change.",
         {"Save as UTF-8", "Cancel"}},
        {SaveError::make(SaveError::Kind::externallyModified),
         "Couldn't save \u201cf.log\u201d",
         SaveError::make(SaveError::Kind::externallyModified).description(),
         {"Keep Mine", "Reload", "Cancel"}},
        {SaveError::make(SaveError::Kind::readOnly),
         "Couldn't save \u201cf.log\u201d",
         SaveError::make(SaveError::Kind::readOnly).description(),
         {"OK"}},
    };
    auto& controller = open("f.log", "x\n");
    for (const Case& c : cases) {
        int answers = 0;
        // Set by hand to act as a quit review waiting for its answer. Whatever the alert and the
        // button, the review must be answered exactly once, or quitting would hang or go on twice.
        controller.saving().quitReviewCompletion = [&](bool) { ++answers; };
        dialogs->alerts.clear();
        // Answers are button indexes. 1 is Cancel in the first two alerts and Reload in the
        // external change alert.
        dialogs->answers = {1};
        controller.saving().presentSaveError(c.error);
        ASSERT_EQ(dialogs->alerts.size(), 1u);
        EXPECT_EQ(dialogs->alerts[0].message, c.message);
        EXPECT_EQ(dialogs->alerts[0].informative, c.informative);
        EXPECT_EQ(dialogs->alerts[0].buttons, c.buttons);
        EXPECT_EQ(answers, 1);
    }
    // "Save As…" of the growing-file alert leads to the save panel.
    dialogs->answers = {0};
    controller.saving().presentSaveError(SaveError::make(SaveError::Kind::liveFileGrew));
    EXPECT_EQ(dialogs->panels.size(), 1u);
}

// A save refused because the file changed on disk names Reload and Keep
// Mine, and offers both: Keep Mine saves over the change (closing the window
// when the save was the quit review's), Reload takes the file from disk and
// drops the edits; neither lets a quit review go on without a saved file.
TEST_F(EditorWindowTest, ASaveRefusedByAnExternalChangeOffersKeepMineAndReload) {
    const auto error =
        persistence::SaveError::make(persistence::SaveError::Kind::externallyModified);
    struct Case {
        const char* name;
        int answer;
        bool closed;
        const char* onDisk;
        const char* text;
    };
    // The document holds "abc" with X inserted in front, and the file still has "abc". Keep Mine
    // writes "Xabc" and closes; Reload brings the document back to "abc"; Cancel leaves the two
    // different. The last field is the text expected in a window that stays open.
    const Case cases[] = {{"Keep Mine", 0, true, "Xabc\n", "Xabc\n"},
                          {"Reload", 1, false, "abc\n", "abc\n"},
                          {"Cancel", 2, false, "abc\n", "Xabc\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("k") + std::to_string(c.answer) + ".txt";
        auto& controller = open(name, "abc\n");
        auto document = controller.tavrinDocument();
        document->applyEdit({0, 0}, "X", {0, 0});
        std::vector<bool> answers;
        controller.saving().quitReviewCompletion = [&](bool answer) { answers.push_back(answer); };
        dialogs->alerts.clear();
        dialogs->answers = {c.answer};
        // The error is handed in directly, so the file on disk need not really change. The second
        // argument says the save was meant to end in closing the window, which is why Keep Mine
        // closes it.
        controller.saving().presentSaveError(error, true);
        ASSERT_EQ(dialogs->alerts.size(), 1u);
        EXPECT_EQ(dialogs->alerts[0].buttons,
                  (std::vector<std::string>{"Keep Mine", "Reload", "Cancel"}));
        if (c.closed) {
            // Keep Mine starts a new save, and the window closes when that has finished, so the
            // loop must run. The other two answers are judged without waiting.
            ASSERT_TRUE(loop().runUntil([&] { return controller.isWindowClosed; }));
        }
        EXPECT_EQ(controller.isWindowClosed, c.closed);
        // Compares the whole list, so it checks both that there was a single answer and that it
        // was yes only for the window that closed.
        EXPECT_EQ(answers, std::vector<bool>{c.closed});
        EXPECT_EQ(readFile(dir / name), c.onDisk);
        if (!c.closed) {
            const auto snapshot = document->snapshot().pieces();
            EXPECT_EQ(snapshot.string({0, snapshot.totalLength}), c.text);
        }
    }
}

TEST_F(EditorWindowTest, ReplacementCharactersAskBeforeSaving) {
    using persistence::SaveError;
    SaveError error = SaveError::make(SaveError::Kind::replacementCharacters);
    // The count has to turn up in the alert's text, checked below as "3 characters of the original
    // file".
    error.replacementCount = 3;
    struct Case {
        int answer;
        bool closed;
        size_t panels;
    };
    int n = 0;
    for (const Case& c : {Case{0, true, 0}, Case{1, false, 1}, Case{2, false, 0}}) {
        auto& controller = open("r" + std::to_string(n++) + ".txt", "abc\n");
        controller.tavrinDocument()->applyEdit({0, 1}, "A", {0, 0});
        std::vector<bool> answers;
        controller.saving().quitReviewCompletion = [&](bool answer) { answers.push_back(answer); };
        dialogs->alerts.clear();
        dialogs->panels.clear();
        dialogs->answers = {c.answer};
        controller.saving().presentSaveError(error, true);
        ASSERT_EQ(dialogs->alerts.size(), 1u);
        EXPECT_NE(dialogs->alerts[0].informative.find("3 characters of the original file"),
                  std::string::npos);
        EXPECT_EQ(dialogs->alerts[0].buttons,
                  (std::vector<std::string>{"Save Anyway", "Save As\u2026", "Cancel"}));
        if (c.answer == 0) {
            // Choosing Save Anyway has to record the user's consent in the save state before the
            // new attempt; the loop then runs until that save has closed the window.
            EXPECT_TRUE(controller.documentSaving()->saveState.allowReplacementCharacters);
            ASSERT_TRUE(loop().runUntil([&] { return controller.isWindowClosed; }));
        }
        EXPECT_EQ(controller.isWindowClosed, c.closed);
        EXPECT_EQ(dialogs->panels.size(), c.panels);
        EXPECT_EQ(answers, std::vector<bool>{c.closed});
    }
}

TEST_F(EditorWindowTest, RevertAsksAndIsRefusedDuringASave) {
    auto& controller = open("rev.txt", "abc\n");
    type(controller, "X");
    // The second button declines: the question was asked, but the edit stays.
    dialogs->answers = {1};
    controller.saving().revertToSaved();
    EXPECT_EQ(dialogs->alerts.back().message,
              "Revert to the last saved version of \u201crev.txt\u201d?");
    EXPECT_EQ(readFile(dir / "rev.txt"), "abc\n");
    EXPECT_TRUE(controller.isEdited());

    // The save starts while the question is up.
    controller.saving().revertToSaved();
    controller.documentSaving()->beginSave();
    // No answer was queued for this alert, so it is still waiting. Confirming it now, with a save
    // begun in the meantime, has to be refused: the check must be made when the answer arrives,
    // not just when the question is asked.
    dialogs->pending.back()(0);
    EXPECT_EQ(label(controller), "Revert unavailable while saving \u2014 try again in a moment");
    controller.documentSaving()->endSave();

    // With the save over, the same confirmation goes through. The success message and the clean
    // state are checked after the pending work has run.
    dialogs->answers = {0};
    controller.saving().revertToSaved();
    loop().runPending();
    EXPECT_EQ(label(controller), "Reverted to the saved version");
    EXPECT_FALSE(controller.isEdited());
}

// ---- Closing ----

TEST_F(EditorWindowTest, QuitReviewGivesExactlyOneAnswerPerWindow) {
    struct Case {
        const char* name;
        bool edit;
        bool untitled;
        // Button indexes, taken in turn by the alerts the case raises: 0 is Save, 1 Don't Save, 2
        // Cancel. "Save failing" has two, one for the review's question and one for the alert
        // about the failed save.
        std::deque<int> alertAnswers;
        bool failingSave;
        bool saveRunning;
        bool expected;
    };
    // The expected value is both the answer and whether the window ends up closed. A review goes
    // on after a successful save, a discard, or when there is nothing to save, and stops on a
    // cancel, a failed save or a cancelled panel.
    const Case cases[] = {
        {"clean", false, false, {}, false, false, true},
        {"Cancel", true, false, {2}, false, false, false},
        {"Don't Save", true, false, {1}, false, false, true},
        {"Save", true, false, {0}, false, false, true},
        {"Save failing", true, false, {0, 0}, true, false, false},
        {"untitled, panel cancelled", true, true, {0}, false, false, false},
        {"a save running", true, false, {}, false, true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        EditorWindowController* controller = nullptr;
        const fs::path path = dir / ("q" + std::to_string(n++) + ".txt");
        if (c.untitled) {
            auto untitled = document::UntitledDocuments::make();
            ASSERT_TRUE(untitled);
            controllers.push_back(std::make_unique<EditorWindowController>(*untitled, host));
            controller = controllers.back().get();
            waitForIndexOf(*controller);
        } else {
            writeFile(path, "line\n");
            controller = &openPath(path, LargeFileOpenMode::wholeFileVirtual());
        }
        // A running save needs a length-changing edit: the rewrite runs in the background.
        if (c.edit) {
            // Normally replaces the first byte, giving "Line". For the running save it inserts
            // instead, giving "Lline", which changes the length.
            controller->tavrinDocument()->applyEdit({0, c.saveRunning ? 0u : 1u}, "L", {0, 0});
        }
        if (c.failingSave) {
            // The file changes on disk under the document: the save refuses.
            fs::remove(path);
            writeFile(path, "someone else's\n");
        }
        if (c.saveRunning) {
            controller->saving().saveDocument();
            // Checked before the loop runs again, so the review below is sure to begin while the
            // save is under way.
            ASSERT_TRUE(controller->tavrinDocument()->isSaveInProgress());
        }
        dialogs->answers = c.alertAnswers;
        // An empty panel answer stands for a cancelled save panel, which the untitled case relies
        // on.
        dialogs->panelAnswer.reset();
        std::vector<bool> answers;
        controller->saving().reviewUnsavedChangesForQuit(
            [&](bool answer) { answers.push_back(answer); });
        // The review is deliberately requested twice, and both callbacks write to the same list. A
        // second request while the first is open must not produce a second answer.
        controller->saving().reviewUnsavedChangesForQuit(
            [&](bool answer) { answers.push_back(answer); });
        loop().runUntil([&] { return !answers.empty(); }, 10);
        // The wait above ends at the first answer. Running the pending work afterwards gives a
        // surplus one the chance to appear before the list is compared.
        loop().runPending();
        EXPECT_EQ(answers, std::vector<bool>{c.expected}) << c.name;
        EXPECT_EQ(controller->isWindowClosed, c.expected) << c.name;
        if (c.saveRunning) {
            // The running save already covers the edit, so the review waits for it and asks
            // nothing.
            EXPECT_TRUE(dialogs->alerts.empty()) << c.name;
        }
        // The file is compared just where a save should have reached it: a titled, edited document
        // whose review succeeded other than by Don't Save.
        if (!c.untitled && c.expected && c.edit && c.alertAnswers != std::deque<int>{1}) {
            EXPECT_EQ(readFile(path), c.saveRunning ? "Lline\n" : "Line\n") << c.name;
        }
        // Don't Save closes the window but must leave the file as it was.
        if (c.alertAnswers == std::deque<int>{1}) {
            EXPECT_EQ(readFile(path), "line\n");
        }
        // Windows whose review was refused are still open with unsaved edits. They are closed
        // directly, without another question, before the next case starts.
        if (!controller->isWindowClosed) controller->closeWindow();
        dialogs->alerts.clear();
    }
}

TEST_F(EditorWindowTest, ClosingDuringASaveWaitsAndSaysSoOnce) {
    auto& controller = open("busy.txt", "abc\n");
    // An insertion: the whole file is rewritten in the background.
    controller.tavrinDocument()->applyEdit({0, 0}, "A", {0, 0});
    controller.saving().saveDocument();
    ASSERT_TRUE(controller.tavrinDocument()->isSaveInProgress());
    int waitingMessages = 0;
    // The main loop is not run between these attempts, so the end of the save cannot be delivered
    // and each close meets the same running save.
    for (int i = 0; i < 3; ++i) {
        controller.window()->close();
        if (label(controller) == "Saving\u2026 this window closes when the save finishes") {
            ++waitingMessages;
        }
        EXPECT_FALSE(controller.isWindowClosed);
    }
    EXPECT_EQ(waitingMessages, 3);  // shown once and still up
    // The refused close is remembered, which is what lets the window close by itself once the save
    // is done, without another request.
    EXPECT_TRUE(controller.saving().closeAwaitingSave);
    ASSERT_TRUE(loop().runUntil([&] { return controller.isWindowClosed; }));
    // The save wrote all edits, so by the time the window closes there is nothing left to ask
    // about.
    EXPECT_TRUE(dialogs->alerts.empty());
    EXPECT_EQ(readFile(dir / "busy.txt"), "Aabc\n");
}

TEST_F(EditorWindowTest, CloseAsksOnlyWithUnsavedChanges) {
    auto& clean = open("clean.txt", "abc\n");
    clean.window()->close();
    EXPECT_TRUE(clean.isWindowClosed);
    EXPECT_TRUE(dialogs->alerts.empty());

    auto& dirty = open("dirty.txt", "abc\n");
    type(dirty, "Z");
    dirty.window()->close();
    // No answer was queued, so the alert stays open and the window with it until the callback is
    // called below.
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].message,
              "Do you want to save the changes made to \u201cdirty.txt\u201d?");
    EXPECT_EQ(dialogs->alerts[0].buttons,
              (std::vector<std::string>{"Save", "Don't Save", "Cancel"}));
    // Shortcuts are listed in the order of the buttons, so index 1 belongs to Don't Save.
    EXPECT_EQ(dialogs->alerts[0].shortcuts[1], "Ctrl+D");
    EXPECT_FALSE(dirty.isWindowClosed);
    // Answers Don't Save: the window closes within the call, and the file keeps its old bytes.
    dialogs->pending.back()(1);
    EXPECT_TRUE(dirty.isWindowClosed);
    EXPECT_EQ(readFile(dir / "dirty.txt"), "abc\n");
}

// ---- Session ----

TEST_F(EditorWindowTest, SessionRoundTrip) {
    // The lines add up to 18,890 bytes: 70 for the one-digit numbers, 720 for two digits, 8,100
    // for three and 10,000 for four. The last 4,000 bytes thus start near 14,890, which puts the
    // tail case's caret at 16,000 inside them.
    std::string content;
    for (int i = 0; i < 2'000; ++i) content += "line " + std::to_string(i) + "\n";
    struct Case {
        const char* code;
        LargeFileOpenMode mode;
        uint64_t caret;  // inside the mode's window
    };
    int n = 0;
    for (const Case& c : {Case{"whole", LargeFileOpenMode::wholeFileVirtual(), 5'000},
                          Case{"readOnly", LargeFileOpenMode::readOnlyInspect(), 5'000},
                          Case{"tail", LargeFileOpenMode::tail(4'000), 16'000},
                          Case{"slice", LargeFileOpenMode::windowedSlice(1'000, 9'000), 5'000}}) {
        const fs::path path = dir / ("s" + std::to_string(n++) + ".txt");
        writeFile(path, content);
        auto& first = openPath(path, c.mode);
        first.window()->setGeometry(QRect(10, 20, 700, 400));
        first.setWordWrap(true);
        first.editorView().setSelection({c.caret, c.caret});
        // Set after the wrapping and the caret, so that neither can move the view once the offset
        // to be recorded is in place.
        first.editorView().setScrollOffsetY(300);
        const auto state = first.session().sessionSnapshot();
        ASSERT_TRUE(state) << c.code;
        EXPECT_EQ(state->modeCode, c.code);
        EXPECT_EQ(state->cursorByteOffset, c.caret) << c.code;
        EXPECT_EQ(state->isWordWrap, std::optional<bool>(true));
        EXPECT_EQ(state->fileSize, content.size());
        // The extra fields depend on the mode: the length for a tail and the start for a slice.
        // Other modes must leave them empty.
        EXPECT_EQ(state->modeLastBytes.has_value(), std::string(c.code) == "tail");
        EXPECT_EQ(state->modeByteStart.has_value(), std::string(c.code) == "slice");

        // Opens the file again from nothing but the recorded fields, as a new session would. The
        // document's range has to be right first, since the caret and scroll offset are restored
        // within it.
        auto& second = openPath(
            path, LargeFileOpenMode::fromPersisted(state->modeCode, state->modeByteStart,
                                                   state->modeByteEnd, state->modeLastBytes));
        // true says the file is unchanged since the record was made, so its position may be
        // restored.
        second.session().restoreSessionState(*state, true);
        // A second record taken from the restored window is compared with the first, so a value
        // lost in either saving or restoring shows up as a difference.
        const auto again = second.session().sessionSnapshot();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->modeCode, state->modeCode);
        EXPECT_EQ(again->cursorByteOffset, state->cursorByteOffset);
        EXPECT_EQ(again->scrollOffsetY, state->scrollOffsetY) << c.code;
        EXPECT_EQ(again->isWordWrap, state->isWordWrap);
        EXPECT_EQ(again->windowFrame, state->windowFrame);
        EXPECT_EQ(second.window()->geometry(), QRect(10, 20, 700, 400));
    }
}

TEST_F(EditorWindowTest, SessionLeavesOutUntitledAndTemporaryFiles) {
    auto untitled = document::UntitledDocuments::make();
    ASSERT_TRUE(untitled);
    controllers.push_back(std::make_unique<EditorWindowController>(*untitled, host));
    // Without a file of its own there is nothing a later session could reopen, so no record is
    // made.
    EXPECT_FALSE(controllers.back()->session().sessionSnapshot());

    const auto temporary = platform::privateTemporaryDirectory();
    ASSERT_TRUE(temporary);
    writeFile(*temporary / "extract.log", "x\n");
    auto& extract = openPath(*temporary / "extract.log", LargeFileOpenMode::wholeFileVirtual());
    EXPECT_FALSE(extract.session().sessionSnapshot());
    // A sibling folder whose name only starts like the temporary folder is kept.
    const fs::path sibling = temporary->parent_path() / (temporary->filename().string() + "x");
    fs::create_directories(sibling);
    writeFile(sibling / "kept.log", "x\n");
    // Both names share the whole temporary path as a prefix, so a plain comparison of strings
    // would drop this file as well. The folder has to be matched as a path component.
    EXPECT_TRUE(openPath(sibling / "kept.log", LargeFileOpenMode::wholeFileVirtual())
                    .session()
                    .sessionSnapshot());
}

TEST_F(EditorWindowTest, RestoringAChangedFileOrASmallFrame) {
    auto& controller = open("changed.txt", "abc\ndef\n");
    window::SessionWindowState state;
    state.path = (dir / "changed.txt").string();
    state.modeCode = "whole";
    state.cursorByteOffset = 5;
    state.scrollOffsetY = 40;
    // Deliberately narrow: a recorded frame this small is ignored and the window keeps the
    // geometry it has.
    state.windowFrame = "{{5, 5}, {200, 600}}";
    state.isCSVMode = true;
    std::vector<std::string> reached;
    controller.testing().setHandlerProbe([&](const std::string& name) { reached.push_back(name); });
    const QRect before = controller.window()->geometry();
    // false reports that the file has changed. The recorded caret and scroll offset then no longer
    // point at the same text and are dropped, while the CSV mode is still tried.
    controller.session().restoreSessionState(state, false);
    EXPECT_EQ(label(controller), "File changed since last session \u2014 starting at the top");
    // The queued CSV entry then refuses a file that is no table.
    loop().runPending();
    EXPECT_EQ(label(controller), "Could not parse as CSV.");
    EXPECT_EQ(controller.editorView().selection().head, 0u);
    EXPECT_EQ(controller.window()->geometry(), before);
    EXPECT_EQ(std::count(reached.begin(), reached.end(), "enterCSVMode"), 1);
    // The record leaves word wrap unset, and restoring it does not switch wrapping on.
    EXPECT_FALSE(controller.wordWrapEnabled);

    state.windowFrame = "{{5, 5}, {601, 401}}";
    // The same record with an acceptable frame and an unchanged file: now both the size and the
    // caret at 5 are taken over.
    controller.session().restoreSessionState(state, true);
    EXPECT_EQ(controller.window()->geometry().size(), QSize(601, 401));
    EXPECT_EQ(controller.editorView().selection().head, 5u);
}

TEST_F(EditorWindowTest, ScrollOffsetIsRetriedUntilReached) {
    std::string content;
    for (int i = 0; i < 500; ++i) content += "row " + std::to_string(i) + "\n";
    auto& controller = open("scroll.txt", content);
    const double reachable = controller.editorView().maximumScrollOffsetY();
    // The content has to be taller than the view by a fair margin, or the offset 10 below the
    // maximum would prove little.
    ASSERT_GT(reachable, 100);
    // Lies past the end of what can be scrolled to now. The view goes as far as it can and the
    // wish is kept, so a later call can try again when more of the document is available.
    controller.session().pendingSessionScrollY = reachable + 500;
    controller.session().applyPendingSessionScroll();
    EXPECT_TRUE(controller.session().pendingSessionScrollY.has_value());
    EXPECT_EQ(controller.editorView().scrollOffsetY(), reachable);
    // Within reach, so the view lands exactly there and the pending value is cleared. If it stayed
    // set, a later call would pull the user back to it.
    controller.session().pendingSessionScrollY = reachable - 10;
    controller.session().applyPendingSessionScroll();
    EXPECT_FALSE(controller.session().pendingSessionScrollY.has_value());
    EXPECT_EQ(controller.editorView().scrollOffsetY(), reachable - 10);
}

TEST(FrameStringTest, RoundTrip) {
    EXPECT_EQ(window::frameString(QRect(10, 20, 300, 400)), "{{10, 20}, {300, 400}}");
    EXPECT_EQ(window::parseFrameString("{{10, 20}, {300, 400}}"), QRect(10, 20, 300, 400));
    // Fractions are accepted and brought to whole pixels: -4.4 becomes -4 and 300.2 becomes 300.
    // Negative positions are valid, as a window may lie left of or above the screen's origin.
    EXPECT_EQ(window::parseFrameString("{{-4.4, 2}, {300.2, 400}}"), QRect(-4, 2, 300, 400));
    // The same four numbers without braces are refused: the result is empty instead of a guessed
    // rectangle.
    EXPECT_FALSE(window::parseFrameString("10 20 300 400"));
    EXPECT_FALSE(window::parseFrameString(""));
}

}  // namespace
}  // namespace tavrin::test
