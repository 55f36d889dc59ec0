// Comparisons through the application, offscreen, on real files: File ▸
// Compare With… on a generated log and a modified copy (the panel answered by
// the test), and "Compare…" of the external-change prompt of an edited
// document whose file changed on disk. The compare window's keys and buttons,
// Save and Undo of the document window, the report on disk.

#include <QAction>
#include <QPushButton>
#include <QTest>

#include <deque>
#include <initializer_list>

#include "AppTestDialogs.h"
#include "UiTestSupport.h"
#include "compare/ui/DiffWindowController.h"
#include "document/TavrinDocument.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

using compare::ui::DiffWindowController;

struct RecordingComparePresenter final : compare::ui::ComparePresenter {
    void warn(QWidget*, const QString& message, const QString& informative) override {
        warnings.push_back(message + "\n" + informative);
    }
    void chooseSaveFile(QWidget*, const QString&,
                        std::function<void(std::optional<fs::path>)> done) override {
        done(saveAnswer);
    }
    void beep() override {}
    std::vector<QString> warnings;
    std::optional<fs::path> saveAnswer;
};

// The lines of `text`, each with its line feed.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start) + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line;
    return out;
}

// `log` with lines `changed` (0-based) given a new ending.
std::string modified(const std::string& log, std::initializer_list<size_t> changed) {
    auto lines = linesOf(log);
    for (size_t line : changed) lines[line].insert(lines[line].size() - 1, " [edited]");
    return joined(lines);
}

class AppCompareEndToEndTest : public AppHomeTest {
protected:
    void SetUp() override {
        AppHomeTest::SetUp();
        dialogs = std::make_shared<AnsweringDialogs>();
        window::WindowDialogs::setShared(dialogs);
        delegate = std::make_unique<app::AppDelegate>();
        compare::ui::setComparePresenter(presenter);
    }
    void TearDown() override {
        for (auto* controller : DiffWindowController::openControllers()) {
            controller->window()->close();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        compare::ui::setComparePresenter(nullptr);
        delegate.reset();
        window::WindowDialogs::setShared(nullptr);
        AppHomeTest::TearDown();
    }

    window::EditorWindowController* openIndexed(const fs::path& path) {
        auto* controller = delegate->openDocument(path);
        EXPECT_NE(controller, nullptr);
        if (!controller) return nullptr;
        const bool indexed = QTest::qWaitFor(
            [&] { return controller->tavrinDocument()->snapshot().lines().isComplete; }, 30000);
        EXPECT_TRUE(indexed);
        return controller;
    }
    // The compare window that opened after `before` others, with its first
    // result installed.
    DiffWindowController* comparison(size_t before) {
        const bool opened = QTest::qWaitFor(
            [&] { return DiffWindowController::openControllers().size() > before; }, 30000);
        EXPECT_TRUE(opened);
        if (!opened) return nullptr;
        auto* controller = DiffWindowController::openControllers().back();
        settle(*controller);
        return controller;
    }
    static void settle(DiffWindowController& controller) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !controller.computeInFlight(); }, 30000));
        QCoreApplication::processEvents();
    }
    static std::string bytesOf(window::EditorWindowController& controller) {
        const auto snapshot = controller.tavrinDocument()->snapshot();
        const auto bytes = snapshot.bytes(0, snapshot.totalLength());
        return std::string(bytes.begin(), bytes.end());
    }
    static void pressCtrlDown(DiffWindowController& controller) {
        controller.window()->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(controller.window()));
        QTest::keyClick(controller.window(), Qt::Key_Down, Qt::ControlModifier);
    }

    std::shared_ptr<AnsweringDialogs> dialogs;
    std::shared_ptr<RecordingComparePresenter> presenter =
        std::make_shared<RecordingComparePresenter>();
};

TEST_F(AppCompareEndToEndTest, CompareWithACopyCopyLeftSaveUndoAndReport) {
    const std::string log = generatedLog(3000);
    const fs::path path = file("app.log", log);
    const std::string copy = modified(log, {10, 1500, 2900});
    const fs::path copyPath = file("app-copy.log", copy);
    auto* editor = openIndexed(path);
    ASSERT_NE(editor, nullptr);

    int panels = 0;
    delegate->chooseCompareFile = [&](QWidget* parent,
                                      std::function<void(std::optional<fs::path>)> done) {
        ++panels;
        EXPECT_EQ(parent, editor->window());
        done(copyPath);
    };
    const size_t before = DiffWindowController::openControllers().size();
    ASSERT_TRUE(delegate->perform("compareWithFile"));
    EXPECT_EQ(panels, 1);
    EXPECT_EQ(editor->statusBar()->banner.value_or(""), "Comparing with app-copy.log\u2026");
    auto* compare = comparison(before);
    ASSERT_NE(compare, nullptr);
    EXPECT_EQ(compare->window()->windowTitle(), QStringLiteral("Compare: app.log ↔ app-copy.log"));
    EXPECT_EQ(compare->counterText(), QStringLiteral("1 of 3 differences"));
    EXPECT_EQ(editor->statusBar()->banner.value_or(""), "");  // cleared once compared

    pressCtrlDown(*compare);
    EXPECT_EQ(compare->counterText(), QStringLiteral("2 of 3 differences"));
    ASSERT_TRUE(compare->copyLeftButton()->isEnabled());
    QTest::mouseClick(compare->copyLeftButton(), Qt::LeftButton);
    settle(*compare);
    EXPECT_EQ(compare->noticeText(),
              QStringLiteral("Copied 1 line — Ctrl+Z in the document window restores"));
    EXPECT_EQ(compare->counterText(), QStringLiteral("2 of 2 differences"));
    EXPECT_TRUE(editor->isEdited());

    // Save in the document window (the compare window is the active one;
    // the command goes to the last active editor window).
    ASSERT_TRUE(delegate->perform("saveDocument"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return editor->statusBar()->labelText().starts_with("Saved"); }, 30000));
    EXPECT_TRUE(readFile(path) == modified(log, {1500}));

    // Undo there restores the original text; the comparison follows it.
    ASSERT_TRUE(delegate->perform("undo"));
    EXPECT_TRUE(bytesOf(*editor) == log);
    compare->windowBecameActive();
    settle(*compare);
    EXPECT_EQ(compare->counterText(), QStringLiteral("2 of 3 differences"));

    presenter->saveAnswer = home->path() / "report.txt";
    compare->action(QStringLiteral("saveReport"))->trigger();
    std::string expected =
        "Tavrin compare report\nLeft:  app.log (3000 lines)\nRight: app-copy.log (3000 lines)\n"
        "Options: ignore whitespace off, ignore case off\nDifferences: 3\n\n";
    const auto logLines = linesOf(log);
    const auto copyLines = linesOf(copy);
    for (size_t line : {10, 1500, 2900}) {
        const std::string number = std::to_string(line + 1);
        expected += "@@ L" + number + "-" + number + " R" + number + "-" + number + " @@\n";
        expected += "- " + logLines[line] + "+ " + copyLines[line] + "\n";
    }
    EXPECT_TRUE(readFile(home->path() / "report.txt") == expected);
    EXPECT_TRUE(presenter->warnings.empty());
}

TEST_F(AppCompareEndToEndTest, CompareFromTheExternalChangePromptCopiesFromTheFileOnDisk) {
    const std::string log = generatedLog(3000);
    const fs::path path = file("live.log", log);
    auto* editor = openIndexed(path);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->tavrinDocument()->externalChanges().isWatchingFile());

    // An unsaved edit at the top, then another program rewrites the file.
    QWidget* pane = editor->editorView().widget();
    editor->editorView().setSelection({0, 0});
    pane->setFocus();
    QTest::keyClicks(pane, "MINE ");
    ASSERT_TRUE(editor->isEdited());
    const std::string theirs = modified(log, {1200, 2400});
    {
        const fs::path sibling = home->path() / "live.log.new";
        writeFile(sibling, theirs);
        fs::rename(sibling, path);
    }

    // "Compare…"; asked again when the document window is active again:
    // "Keep Mine".
    dialogs->answers = {2, 0};
    const size_t before = DiffWindowController::openControllers().size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialogs->alerts.empty(); }, 30000));
    const window::AlertRequest prompt = dialogs->alerts.front();
    EXPECT_EQ(prompt.message, "\u201Clive.log\u201D changed on disk");
    EXPECT_EQ(prompt.buttons, (std::vector<std::string>{"Keep Mine", "Reload", "Compare\u2026"}));
    auto* compare = comparison(before);
    ASSERT_NE(compare, nullptr);
    // Left: the edited document; right: the file as it is on disk now.
    EXPECT_EQ(compare->window()->windowTitle(), QStringLiteral("Compare: live.log ↔ live.log"));
    EXPECT_EQ(compare->counterText(), QStringLiteral("1 of 3 differences"));
    EXPECT_TRUE(bytesOf(*editor) == "MINE " + log);  // nothing reloaded

    // The on-disk version of line 1,201 goes into the document.
    pressCtrlDown(*compare);
    EXPECT_EQ(compare->counterText(), QStringLiteral("2 of 3 differences"));
    QTest::mouseClick(compare->copyLeftButton(), Qt::LeftButton);
    settle(*compare);
    EXPECT_EQ(compare->counterText(), QStringLiteral("2 of 2 differences"));
    auto expected = linesOf(log);
    expected[0] = "MINE " + expected[0];
    expected[1200] = linesOf(theirs)[1200];
    EXPECT_TRUE(bytesOf(*editor) == joined(expected));

    // Back in the document window the prompt asks again; Keep Mine, then
    // Save writes the merged text over the changed file.
    editor->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(editor->window()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogs->alerts.size() == 2; }, 30000));
    EXPECT_EQ(dialogs->alerts[1].message, prompt.message);
    EXPECT_TRUE(editor->tavrinDocument()->externalChanges().externalOverwriteAuthorized());
    ASSERT_TRUE(delegate->perform("saveDocument"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return editor->statusBar()->labelText().starts_with("Saved"); }, 30000));
    EXPECT_TRUE(readFile(path) == joined(expected));
    EXPECT_EQ(dialogs->alerts.size(), 2u);
}

}  // namespace
}  // namespace tavrin::test
