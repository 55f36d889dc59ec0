// Legacy-encoded files through the application: the background transcode as
// a job (opening after it, one job for two requests, cancelled, failed), the
// Jobs panel, and File ▸ Reopen with Encoding with its menu.

#include <QApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "AppTestDialogs.h"
#include "AppTestFixture.h"
#include "Eventually.h"
#include "IconvBytes.h"
#include "TestSupport.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/AppWindows.h"
#include "app/CommandRouter.h"
#include "app/JobsPanelController.h"
#include "app/OpenPipeline.h"
#include "app/ReopenWithEncoding.h"
#include "app/TranscodeOnOpen.h"
#include "tools/FilePatternRule.h"
#include "window/FirstWindowWarmUp.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/WindowFolding.h"
#include "window/WindowPane.h"
#include "window/WindowSaving.h"
#include "window/WindowTestSupport.h"

namespace tavrin::test {
namespace {

using Controller = window::EditorWindowController;
using storage::DetectedEncoding;

// "héllo\nwörld\n" as UTF-16 little endian with its mark.
std::string utf16Text() {
    const std::u16string text = u"h\u00E9llo\nw\u00F6rld\n";
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

std::string textOf(Controller* controller) {
    const auto snapshot = controller->tavrinDocument()->snapshot();
    return snapshot.pieces().string({0, snapshot.pieces().totalLength});
}

class AppTranscodeTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        registry = app::JobRegistry::make();
        delegate->jobRegistry = registry;
        delegate->runAlert = [this](const app::AppDelegate::AlertText& alert) {
            alerts.push_back(alert);
            const int answer = answers.empty() ? 0 : answers.front();
            if (!answers.empty()) answers.erase(answers.begin());
            return answer;
        };
        delegate->opening().filePatternRules = [] { return std::vector<tools::FilePatternRule>{}; };
    }
    // Waits until no transcode runs.
    bool transcodesEnd(const fs::path& path) {
        return QTest::qWaitFor(
            [&] {
                return !delegate->opening().transcodes().isTranscoding(
                    app::AppWindows::registryURL(path));
            },
            30000);
    }
    std::shared_ptr<app::JobRegistry> registry;
    std::vector<app::AppDelegate::AlertText> alerts;
    std::vector<int> answers;
};

TEST_F(AppTranscodeTest, AUTF16FileOpensWhenItsJobEnds) {
    const fs::path path = file("notes.txt", utf16Text());
    {
        HeldPool held;  // the transcode cannot start yet
        // The open road returns at once: the job is all there is.
        EXPECT_EQ(delegate->openDocument(path), nullptr);
        // A second request while it runs adds nothing.
        EXPECT_EQ(delegate->openDocument(path), nullptr);
        ASSERT_EQ(registry->jobs().size(), 1u);
        EXPECT_EQ(registry->jobs()[0]->title, "Transcoding notes.txt from UTF-16 LE");
        EXPECT_TRUE(delegate->windows().empty());
    }
    ASSERT_TRUE(transcodesEnd(path));
    ASSERT_EQ(delegate->windows().size(), 1u);
    auto* controller = delegate->windows()[0];
    EXPECT_EQ(textOf(controller), "h\u00E9llo\nw\u00F6rld\n");
    EXPECT_EQ(controller->tavrinDocument()->sourceEncoding(), DetectedEncoding::utf16LE);
    EXPECT_TRUE(registry->jobs().empty());
    ASSERT_EQ(registry->recentSummaries().size(), 1u);
    EXPECT_EQ(registry->recentSummaries()[0],
              "Transcoding notes.txt from UTF-16 LE \u2014 transcoded");
    EXPECT_TRUE(alerts.empty());
    // Open now: it only comes forward, no second job.
    EXPECT_EQ(delegate->openDocument(path), controller);
    EXPECT_EQ(registry->recentSummaries().size(), 1u);
}

// While the file is transcoded the main thread has nothing to do: it readies
// what the window will need, at its idle moments.
TEST_F(AppTranscodeTest, TheMainThreadReadiesTheWindowWhileTheFileIsTranscoded) {
    const fs::path path = file("notes.txt", utf16Text());
    const auto& warmUp = delegate->firstWindowWarmUp();
    EXPECT_FALSE(warmUp.mainThreadWarmUpUnderWay());
    {
        HeldPool held;
        EXPECT_EQ(delegate->openDocument(path), nullptr);
        EXPECT_TRUE(warmUp.mainThreadWarmUpUnderWay());
    }
    ASSERT_TRUE(transcodesEnd(path));
}

TEST_F(AppTranscodeTest, ReplacedSequencesAreCountedInTheOpenedDocument) {
    // A lone high surrogate cannot be decoded: it becomes U+FFFD in the copy,
    // and the document must know, so that a save warns before writing the
    // replacement back.
    const fs::path path = file("broken.txt", std::string("\xFF\xFE"
                                                         "a\0\x00\xD8"
                                                         "b\0\n\0",
                                                         10));
    EXPECT_EQ(delegate->openDocument(path), nullptr);
    ASSERT_TRUE(transcodesEnd(path));
    ASSERT_EQ(delegate->windows().size(), 1u);
    const auto document = delegate->windows()[0]->tavrinDocument();
    EXPECT_EQ(textOf(delegate->windows()[0]), "a\uFFFDb\n");
    EXPECT_EQ(document->workingCopyReplacementCount(), 1u);
}

TEST_F(AppTranscodeTest, CancelledAndFailedTranscodes) {
    const fs::path path = file("cancel.txt", utf16Text());
    {
        HeldPool held;
        delegate->openDocument(path);
        ASSERT_EQ(registry->jobs().size(), 1u);
        // The Jobs panel cancels the selected job.
        auto* panel = delegate->showJobsPanel();
        ASSERT_EQ(panel->tableView()->count(), 1);
        EXPECT_FALSE(panel->cancelButton()->isEnabled());
        panel->tableView()->setCurrentRow(0);
        EXPECT_TRUE(panel->cancelButton()->isEnabled());
        panel->cancelButton()->click();
        EXPECT_EQ(panel->tableView()->count(), 0);
        EXPECT_TRUE(panel->emptyLabel()->isVisible());
        EXPECT_EQ(panel->summariesLabel()->text().toStdString(),
                  "Recent:\nTranscoding cancel.txt from UTF-16 LE \u2014 cancelled");
    }
    ASSERT_TRUE(transcodesEnd(path));
    QCoreApplication::processEvents();
    EXPECT_TRUE(delegate->windows().empty());
    EXPECT_TRUE(alerts.empty());                        // a cancel says nothing
    ASSERT_EQ(registry->recentSummaries().size(), 1u);  // summarised once

    // Once it ended, opening again starts a new transcode. The file goes
    // away before the worker reads it: the job fails and the open failure
    // is shown.
    {
        HeldPool held;
        delegate->openDocument(path);
        ASSERT_EQ(registry->jobs().size(), 1u);
        fs::remove(path);
    }
    ASSERT_TRUE(transcodesEnd(path));
    EXPECT_TRUE(delegate->windows().empty());
    EXPECT_EQ(registry->recentSummaries()[0],
              "Transcoding cancel.txt from UTF-16 LE \u2014 failed");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Could not open \u201Ccancel.txt\u201D");
}

TEST_F(AppTranscodeTest, JobsPanelRowsAndCancelEnablement) {
    auto* panel = delegate->showJobsPanel();
    EXPECT_EQ(panel->window()->windowTitle(), "Jobs");
    EXPECT_TRUE(panel->emptyLabel()->isVisible());
    EXPECT_EQ(panel->summariesLabel()->text(), "");
    auto plain = registry->begin("Fold All");  // no cancel action
    auto cancellable = registry->begin("Batch replace", [] {});
    cancellable->report(0.42);
    ASSERT_EQ(panel->tableView()->count(), 2);
    EXPECT_FALSE(panel->emptyLabel()->isVisible());
    EXPECT_EQ(panel->tableView()->item(0)->text(), "Fold All");
    EXPECT_EQ(panel->tableView()->item(1)->text(), "Batch replace \u2014 42%");
    panel->tableView()->setCurrentRow(0);
    EXPECT_FALSE(panel->cancelButton()->isEnabled());
    panel->tableView()->setCurrentRow(1);
    EXPECT_TRUE(panel->cancelButton()->isEnabled());
    // The list shrinks under the selection: Cancel goes off.
    cancellable->finish();
    EXPECT_EQ(panel->tableView()->count(), 1);
    EXPECT_FALSE(panel->cancelButton()->isEnabled());
    // The same panel comes back.
    EXPECT_EQ(delegate->showJobsPanel(), panel);
    plain->finish();
}

TEST_F(AppTranscodeTest, AWindowsFoldAllIsListedAndCancelledFromThePanel) {
    std::string text;
    for (int block = 0; block < 3; ++block) text += "head\n  one\n  two\n";
    auto* controller = delegate->openDocument(file("blocks.txt", text));
    ASSERT_NE(controller, nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return controller->tavrinDocument()->snapshot().lines().isComplete; }, 30000));
    auto* strip = controller->filter().jobStrip();
    auto* panel = delegate->showJobsPanel();
    {
        HeldPool held;  // the detection cannot start yet
        ASSERT_TRUE(delegate->perform("foldAllRegions"));
        ASSERT_EQ(registry->jobs().size(), 1u);
        EXPECT_EQ(panel->tableView()->item(0)->text(), "Fold All");
        controller->refreshStatus();
        EXPECT_EQ(controller->statusBar()->jobsCount, 1);
        panel->tableView()->setCurrentRow(0);
        panel->cancelButton()->click();
    }
    ASSERT_TRUE(QTest::qWaitFor([&] { return strip->isHidden(); }, 30000));
    EXPECT_TRUE(registry->jobs().empty());
    EXPECT_EQ(registry->recentSummaries().at(0), "Fold All \u2014 cancelled");
    EXPECT_TRUE(controller->folding().foldSet.empty());

    ASSERT_TRUE(delegate->perform("foldAllRegions"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return strip->isHidden(); }, 30000));
    EXPECT_EQ(registry->recentSummaries().at(0), "Fold All \u2014 3 regions");
    EXPECT_EQ(controller->folding().foldSet.size(), 3u);
}

TEST_F(AppTranscodeTest, ReopenWithEncoding) {
    // The menu's tags skip the UTF-32 encodings.
    const struct {
        int tag;
        std::optional<DetectedEncoding> encoding;
    } tags[] = {{0, DetectedEncoding::utf8},
                {1, DetectedEncoding::utf8WithBOM},
                {4, DetectedEncoding::shiftJIS},
                {5, DetectedEncoding::eucJP},
                {10, DetectedEncoding::isoLatin1},
                {11, std::nullopt},
                {-1, std::nullopt}};
    for (const auto& c : tags)
        EXPECT_EQ(app::ReopenWithEncoding::reopenEncoding(c.tag), c.encoding);

    delegate->router().buildMenus();
    const fs::path path = file("cafe.txt", "caf\xC3\xA9\n");
    auto* controller = delegate->openDocument(path);
    ASSERT_NE(controller, nullptr);
    // Of the items, only the one of the encoding the document is read with
    // is ticked.
    const auto ticked = [&] {
        delegate->router().validateAll();
        std::vector<int> tags;
        for (int tag = 0; tag <= 10; ++tag)
            if (delegate->action("reopenWithEncoding", tag)->isChecked()) tags.push_back(tag);
        return tags;
    };
    EXPECT_EQ(ticked(), std::vector<int>{0});
    EXPECT_EQ(delegate->action("reopenWithEncoding", 9)->text(), "Windows-1252");
    EXPECT_TRUE(delegate->action("reopenWithEncoding", 9)->isEnabled());

    // A clean document is replaced without a question.
    delegate->router().perform("reopenWithEncoding", 9);
    EXPECT_TRUE(alerts.empty());
    ASSERT_EQ(delegate->windows().size(), 1u);
    auto* reopened = delegate->windows()[0];
    EXPECT_NE(reopened, controller);
    EXPECT_EQ(textOf(reopened), "caf\u00C3\u00A9\n");
    EXPECT_EQ(reopened->tavrinDocument()->sourceEncoding(), DetectedEncoding::windows1252);
    EXPECT_EQ(ticked(), std::vector<int>{9});

    // An edited one asks; Cancel leaves it as it was.
    reopened->tavrinDocument()->applyEdit({0, 0}, "x", storage::Selection{0, 0});
    answers = {0};
    delegate->router().perform("reopenWithEncoding", 0);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Reopen and discard unsaved changes?");
    EXPECT_EQ(alerts[0].informative, "Reopening as UTF-8 re-reads the file from disk.");
    EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Cancel", "Reopen"}));
    ASSERT_EQ(delegate->windows().size(), 1u);
    EXPECT_EQ(delegate->windows()[0], reopened);
    EXPECT_TRUE(reopened->tavrinDocument()->isDirty());
    // While a save runs only the status bar answers.
    reopened->saving().saveDocument();
    ASSERT_TRUE(reopened->tavrinDocument()->isSaveInProgress());
    delegate->router().perform("reopenWithEncoding", 0);
    EXPECT_EQ(reopened->statusBar()->labelText(),
              "Reopen unavailable while saving \u2014 try again in a moment");
    EXPECT_EQ(delegate->windows()[0], reopened);
    EXPECT_EQ(alerts.size(), 1u);
    TRY_VERIFY_WITH_TIMEOUT(!reopened->tavrinDocument()->isSaveInProgress(), 30000);
    // One more edit; "Reopen" discards it and reads the saved file as UTF-8.
    reopened->tavrinDocument()->applyEdit({0, 0}, "y", storage::Selection{0, 0});
    answers = {1};
    delegate->router().perform("reopenWithEncoding", 0);
    EXPECT_EQ(alerts.size(), 2u);
    ASSERT_EQ(delegate->windows().size(), 1u);
    // Saved from the Windows-1252 reading: "Ã©" went back as the same two bytes.
    EXPECT_EQ(textOf(delegate->windows()[0]), "xcaf\u00E9\n");
    EXPECT_EQ(readFile(path), "xcaf\xC3\xA9\n");
}

// Files in other encodings through the window: typed edits saved three
// times in a row, then once more by Save in the quit review. Each save
// writes what iconv makes of the text (the bytes below were made with
// iconv -f UTF-8 -t <encoding>; UTF-16 BE with the mark FE FF before them),
// and takes the file it wrote as the document's own: the next save is not
// refused as an external change, and the undo history stays.
TEST_F(AppTranscodeTest, LegacyEncodedFilesSaveAsOftenAsTheUserLikes) {
    auto dialogs = std::make_shared<AnsweringDialogs>();
    window::WindowDialogs::setShared(dialogs);
    int quits = 0;
    delegate->quitApplication = [&] { ++quits; };
    delegate->opening().filePatternRules = [] {
        tools::FilePatternRule rule;
        rule.pattern = "*.cp1252";
        rule.encoding = "windows1252";
        return std::vector<tools::FilePatternRule>{rule};
    };
    struct Case {
        const char* name;
        DetectedEncoding encoding;
        // Before the edits, after each of the three saves, after the quit.
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"le.txt",
         DetectedEncoding::utf16LE,
         {"fffe 6300 6100 6600 e900 0a00 6e00 6100 ef00 7600 6500 0a00",
          "fffe dc00 6200 6500 7200 2000 6300 6100 6600 e900 0a00 6e00 6100 ef00 7600 6500 0a00",
          "fffe dc00 6200 6500 7200 2000 6300 6100 6600 e900 0a00 6e00 6100 ef00 7600 6500 0a00 "
          "7300 6500 f100 6f00 7200 0a00",
          "fffe 6300 6100 6600 e900 0a00 6e00 6100 ef00 7600 6500 0a00 7300 6500 f100 6f00 7200 "
          "0a00",
          "fffe 6300 6100 6600 e900 0a00 6e00 6100 ef00 7600 6500 0a00 7300 6500 f100 6f00 7200 "
          "0a00 2100"}},
        {"be.txt",
         DetectedEncoding::utf16BE,
         {"feff 0063 0061 0066 00e9 000a 006e 0061 00ef 0076 0065 000a",
          "feff 00dc 0062 0065 0072 0020 0063 0061 0066 00e9 000a 006e 0061 00ef 0076 0065 000a",
          "feff 00dc 0062 0065 0072 0020 0063 0061 0066 00e9 000a 006e 0061 00ef 0076 0065 000a "
          "0073 0065 00f1 006f 0072 000a",
          "feff 0063 0061 0066 00e9 000a 006e 0061 00ef 0076 0065 000a 0073 0065 00f1 006f 0072 "
          "000a",
          "feff 0063 0061 0066 00e9 000a 006e 0061 00ef 0076 0065 000a 0073 0065 00f1 006f 0072 "
          "000a 0021"}},
        {"notes.cp1252",
         DetectedEncoding::windows1252,
         {"63 61 66 e9 0a 6e 61 ef 76 65 0a", "dc 62 65 72 20 63 61 66 e9 0a 6e 61 ef 76 65 0a",
          "dc 62 65 72 20 63 61 66 e9 0a 6e 61 ef 76 65 0a 73 65 f1 6f 72 0a",
          "63 61 66 e9 0a 6e 61 ef 76 65 0a 73 65 f1 6f 72 0a",
          "63 61 66 e9 0a 6e 61 ef 76 65 0a 73 65 f1 6f 72 0a 21"}},
    };
    // The three edits, typed (accented letters arrive as an input method
    // commits them).
    const auto commit = [](QWidget* pane, const char* text) {
        QInputMethodEvent event;
        event.setCommitString(QString::fromUtf8(text));
        QApplication::sendEvent(pane, &event);
    };
    const std::function<void(QWidget*)> edits[] = {
        [&](QWidget* pane) {
            QTest::keyClick(pane, Qt::Key_Home, Qt::ControlModifier);
            commit(pane, "\u00dcber ");
        },
        [&](QWidget* pane) {
            QTest::keyClick(pane, Qt::Key_End, Qt::ControlModifier);
            commit(pane, "se\u00f1or");
            QTest::keyClick(pane, Qt::Key_Return);
        },
        [](QWidget* pane) {
            QTest::keyClick(pane, Qt::Key_Home, Qt::ControlModifier);
            for (int i = 0; i < 5; ++i) QTest::keyClick(pane, Qt::Key_Delete);
        },
    };
    std::vector<Controller*> controllers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = file(c.name, fromHex(c.files[0]));
        EXPECT_EQ(delegate->openDocument(path), nullptr);  // a transcode job first
        ASSERT_TRUE(transcodesEnd(path));
        Controller* controller = nullptr;
        for (auto* open : delegate->windows())
            if (open->tavrinDocument()->url() == path) controller = open;
        ASSERT_NE(controller, nullptr);
        controllers.push_back(controller);
        const auto document = controller->tavrinDocument();
        EXPECT_EQ(document->sourceEncoding(), c.encoding);
        ASSERT_TRUE(QTest::qWaitFor([&] { return document->initialIndexComplete(); }, 30000));
        QWidget* pane = controller->editorView().widget();
        pane->setFocus();
        for (size_t step = 0; step < 3; ++step) {
            SCOPED_TRACE(step);
            edits[step](pane);
            ASSERT_TRUE(delegate->perform("saveDocument"));
            ASSERT_TRUE(QTest::qWaitFor([&] { return !document->isSaveInProgress(); }, 30000));
            EXPECT_TRUE(dialogs->alerts.empty()) << dialogs->alerts.back().informative;
            EXPECT_TRUE(controller->statusBar()->labelText().starts_with("Saved"))
                << controller->statusBar()->labelText();
            EXPECT_EQ(readFile(path), fromHex(c.files[step + 1]));
            EXPECT_FALSE(controller->isEdited());
        }
        // Each edit left history; a reload from disk would have emptied it.
        EXPECT_GE(document->history().store().undoStack.size(), 3u);
        QTest::keyClick(pane, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(pane, "!");
    }
    // Quitting asks for each edited window; Save saves it and the quit goes on.
    dialogs->answers = {0, 0, 0};
    std::vector<bool> finished;
    delegate->terminate([&](bool quit) { finished.push_back(quit); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.empty(); }, 30000));
    EXPECT_EQ(finished, std::vector<bool>{true});
    EXPECT_EQ(dialogs->messages().size(), 3u);
    for (const auto& c : cases) EXPECT_EQ(readFile(home->path() / c.name), fromHex(c.files[4]));
    window::WindowDialogs::setShared(nullptr);
}

// Files whose bytes a careless save would change, through the application:
// a UTF-16 LE file without a byte-order mark, Shift-JIS and Windows-1252
// files, and a UTF-8 log with one stray FF byte (read as UTF-8, the byte
// kept). Typing, Save, Undo, Save writes the file back byte for byte; Save
// As writes the same bytes elsewhere and keeps the window and its history
// (Redo and Save reach the new file); the window is filed under the new
// path, which joins the recent documents.
TEST_F(AppTranscodeTest, EncodedFilesSurviveEditSaveUndoSaveAndSaveAs) {
    auto dialogs = std::make_shared<QueuedWindowDialogs>();
    window::WindowDialogs::setShared(dialogs);
    std::string log;
    for (int i = 0; i < 12'350; ++i)
        log += "2024-05-01 12:00:01 INFO request " + std::to_string(i) + " served in 3 ms\n";
    log.insert(100 * 50, "\xFF");
    struct Case {
        const char* name;
        std::string bytes;      // the file
        const char* iconvName;  // how the typed text reaches it (none: as UTF-8 bytes)
        DetectedEncoding encoding;
    };
    const Case cases[] = {
        {"no-mark.txt", iconvBytes("h\u00E9llo\nw\u00F6rld\n", "UTF-16LE"), "UTF-16LE",
         DetectedEncoding::utf16LE},
        {"japanese.txt",
         iconvBytes("\u3053\u308c\u306f\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8"
                    "\u3067\u3059\u3002\n\u30ed\u30b0\u306e\u884c\u306b\u306f\u6642"
                    "\u523b\u304c\u542b\u307e\u308c\u307e\u3059\u3002\n",
                    "SHIFT_JIS"),
         "SHIFT_JIS", DetectedEncoding::shiftJIS},
        {"french.txt",
         iconvBytes("Le gar\u00e7on dit \u00ab \u00e7a va \u00bb \u2014 c\u2019est "
                    "l\u2019\u00e9t\u00e9.\n",
                    "WINDOWS-1252"),
         "WINDOWS-1252", DetectedEncoding::windows1252},
        {"stray.log", log, nullptr, DetectedEncoding::utf8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = file(c.name, c.bytes);
        const fs::path copy = home->path() / ("copy of " + std::string(c.name));
        const std::string typed = c.iconvName ? iconvBytes("x", c.iconvName) : "x";
        Controller* controller = delegate->openDocument(path);
        if (!controller) {  // a transcode job first
            ASSERT_TRUE(transcodesEnd(path));
            for (auto* open : delegate->windows())
                if (open->tavrinDocument()->url() == path) controller = open;
        }
        ASSERT_NE(controller, nullptr);
        const auto document = controller->tavrinDocument();
        EXPECT_EQ(document->sourceEncoding(), c.encoding);
        ASSERT_TRUE(QTest::qWaitFor([&] { return document->initialIndexComplete(); }, 30000));
        const size_t windows = delegate->windows().size();
        auto save = [&](const char* action) {
            ASSERT_TRUE(delegate->perform(action));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                    return !document->isSaveInProgress() &&
                           controller->statusBar()->labelText().starts_with("Saved");
                },
                30000));
            EXPECT_TRUE(dialogs->alerts.empty());
        };

        QWidget* pane = controller->editorView().widget();
        pane->setFocus();
        QTest::keyClick(pane, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(pane, "x");
        save("saveDocument");
        EXPECT_EQ(readFile(path), c.bytes + typed);
        ASSERT_TRUE(delegate->perform("undo"));
        save("saveDocument");
        EXPECT_EQ(readFile(path), c.bytes);

        dialogs->panelAnswer = copy;
        save("saveDocumentAs");
        EXPECT_EQ(readFile(copy), c.bytes);
        EXPECT_EQ(delegate->windows().size(), windows);
        EXPECT_FALSE(controller->isWindowClosed);
        EXPECT_EQ(document->url(), copy);
        const auto filed = delegate->appWindows().openControllers().find(
            app::AppWindows::registryURL(copy).string());
        ASSERT_NE(filed, delegate->appWindows().openControllers().end());
        EXPECT_EQ(filed->second, controller);
        EXPECT_FALSE(delegate->appWindows().openControllers().contains(
            app::AppWindows::registryURL(path).string()));
        EXPECT_EQ(delegate->opening().recentDocuments().front(),
                  app::AppWindows::registryURL(copy));
        EXPECT_EQ(delegate->openDocument(copy), controller);

        ASSERT_TRUE(delegate->perform("redo"));
        save("saveDocument");
        EXPECT_EQ(readFile(copy), c.bytes + typed);
        EXPECT_EQ(readFile(path), c.bytes);
    }
    window::WindowDialogs::setShared(nullptr);
}

}  // namespace
}  // namespace tavrin::test
