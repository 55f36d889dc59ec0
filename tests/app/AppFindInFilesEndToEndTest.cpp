// Find in Files through the application, offscreen, on a temporary folder:
// its menu command shows the window, a folder search runs as a job of the
// application's job list, a double-click opens the hit at its line in an
// editor window, and Replace… rewrites the listed files on disk with .bak
// backups while the file open in a window is left alone.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "AppTestFixture.h"
#include "UiTestSupport.h"
#include "app/AppDelegateTesting.h"
#include "app/JobRegistry.h"
#include "document/TavrinDocument.h"
#include "tools/ui/FindInFilesWindow.h"
#include "window/EditorWindowController.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

using tools::ui::FindInFilesWindow;
using tools::ui::ReplaceAnswer;

// Stands in for the window's dialogs. Each question is answered before the call returns, from
// fields the test fills beforehand, so a click on a button comes back with the answer already
// delivered. Fields left empty hand over nullopt, which means no folder or no replacement.
// Messages are kept as the message, a line feed and the informative text, the form the
// expectations below are written in.
struct AnsweringPresenter final : tools::ui::FindInFilesPresenter {
    void chooseFolder(QWidget*, std::function<void(std::optional<fs::path>)> done) override {
        done(folder);
    }
    void confirmReplacement(QWidget*, const QString& message, const QString& informative,
                            std::function<void(std::optional<ReplaceAnswer>)> done) override {
        confirmations.push_back(message + "\n" + informative);
        done(answer);
    }
    void showReport(QWidget*, const QString& message, const QString& informative) override {
        reports.push_back(message + "\n" + informative);
    }
    std::optional<fs::path> folder;
    std::optional<ReplaceAnswer> answer;
    std::vector<QString> confirmations;
    std::vector<QString> reports;
};

// Gives the delegate the answering presenter and builds small folder trees under "project" in the
// temporary home. The tests drive the real window through its fields and buttons.
class AppFindInFilesEndToEndTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        // The fixture and the delegate hold the same presenter, so a test can still change its
        // answers after the window is open.
        delegate->findInFilesPresenter = presenter;
    }
    fs::path put(const std::string& name, std::string_view bytes) {
        // The name may contain folders, as in "sub/b.log", so the parent path is created before
        // the file is written.
        const fs::path path = home->path() / "project" / name;
        fs::create_directories(path.parent_path());
        writeFile(path, bytes);
        return path;
    }
    // Runs the event loop while it polls, which lets results posted to this thread arrive. Returns
    // false after 30 seconds, so callers assert on it.
    static bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 30000); }
    std::shared_ptr<AnsweringPresenter> presenter = std::make_shared<AnsweringPresenter>();
};

TEST_F(AppFindInFilesEndToEndTest, SearchAFolderOpenAHitThenReplaceWithBackups) {
    const fs::path a = put("a.log", "alpha foo\nbar\nfoo foo\n");
    const fs::path b = put("sub/b.log", "x\nfoo at two\n");
    const fs::path c = put("sub/c.log", "foo\n");
    const fs::path notes = put("notes.txt", "foo in a file the patterns leave out\n");
    // Its name fits the "*.log" pattern, so only the dot folder it sits in can keep it out of the
    // results.
    const fs::path hidden = put(".cache/h.log", "foo\n");

    ASSERT_TRUE(delegate->perform("showFindInFiles"));
    FindInFilesWindow* window = app::AppDelegateTesting::findInFilesWindow(*delegate);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    // Has to be set before the click, because the presenter answers from inside it.
    presenter->folder = home->path() / "project";
    QTest::mouseClick(window->chooseButton(), Qt::LeftButton);
    window->globField()->setText("*.log");
    window->queryField()->setText("foo");
    QTest::mouseClick(window->searchButton(), Qt::LeftButton);

    // The search is a job of the application's list until it ends.
    const auto& registry = app::JobRegistry::shared();
    // Checked straight after the click, before the wait below runs the event loop, so that the job
    // is still listed.
    ASSERT_FALSE(registry->jobs().empty());
    EXPECT_EQ(registry->jobs().back()->title, "Find in Files (project)");
    ASSERT_TRUE(waitFor([&] { return !window->session().folderSearchRunning(); }));
    // Matches are counted by line, not by occurrence: two lines in a.log, one in b.log and one in
    // c.log make 4, although "foo" stands five times in these files.
    EXPECT_EQ(window->statusLabel()->text().toStdString(), "4 matches in 3 files");
    EXPECT_TRUE(std::ranges::none_of(
        registry->jobs(), [](const auto& job) { return job->title == "Find in Files (project)"; }));
    ASSERT_FALSE(registry->recentSummaries().empty());
    EXPECT_EQ(registry->recentSummaries().front(), "Find in Files (project) \u2014 4 matches");

    // A double-click on sub/b.log's hit opens it at line 2.
    auto* model = window->model();
    // The rows are searched by path, so the test does not depend on the order in which files were
    // found. If the path is missing, bRow stays -1 and the assertion stops the test before the
    // index is used.
    int bRow = -1;
    for (int row = 0; row < model->rowCount(); ++row) {
        if (model->index(row, 0).data().toString() == "sub/b.log") bRow = row;
    }
    ASSERT_GE(bRow, 0);
    EXPECT_EQ(model->index(bRow, 1).data().toString(), "2");
    window->tableView()->resize(700, 300);
    // visualRect gives viewport coordinates, so the clicks are sent to the viewport and not to the
    // table itself.
    const QRect rect = window->tableView()->visualRect(model->index(bRow, 2));
    QTest::mouseClick(window->tableView()->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(window->tableView()->viewport(), Qt::LeftButton, {}, rect.center());
    ASSERT_EQ(delegate->windows().size(), 1u);
    auto* editor = delegate->windows().front();
    EXPECT_EQ(editor->tavrinDocument()->url(), b);
    ASSERT_TRUE(waitFor([&] { return editor->activeEditorView().selection().head == 2; }));

    // Replace… lists the files, rewrites those not open, keeps .bak copies.
    presenter->answer = ReplaceAnswer{"bar", true};
    QTest::mouseClick(window->replaceButton(), Qt::LeftButton);
    ASSERT_EQ(presenter->confirmations.size(), 1u);
    // The open b.log is still listed here; it is skipped only when the files are rewritten. Only
    // the start is compared, which leaves the rest of the informative text free.
    EXPECT_TRUE(presenter->confirmations[0].startsWith(
        "Replace in 3 files?\na.log: 2 matching lines\nb.log: 1 matching line\n"
        "c.log: 1 matching line\n"))
        << presenter->confirmations[0].toStdString();
    ASSERT_TRUE(waitFor([&] { return !window->session().replacing(); }));
    // This count is by occurrence: three in a.log and one in c.log make 4. It equals the number of
    // matches above by coincidence, since b.log adds nothing here and a.log adds one more than its
    // two matching lines.
    EXPECT_EQ(window->statusLabel()->text().toStdString(), "4 replacements in 2 files · 1 skipped");
    EXPECT_EQ(readFile(a), "alpha bar\nbar\nbar bar\n");
    // The backup has to hold the bytes from before the replacement, not a copy of the new text.
    EXPECT_EQ(readFile(a.string() + ".bak"), "alpha foo\nbar\nfoo foo\n");
    EXPECT_EQ(readFile(c), "bar\n");
    EXPECT_EQ(readFile(c.string() + ".bak"), "foo\n");
    // The file open in a window and the files the search left out.
    EXPECT_EQ(readFile(b), "x\nfoo at two\n");
    EXPECT_FALSE(fs::exists(b.string() + ".bak"));
    EXPECT_EQ(readFile(notes), "foo in a file the patterns leave out\n");
    EXPECT_EQ(readFile(hidden), "foo\n");
    EXPECT_EQ(window->skipsButton()->text().toStdString(), "Report (1)\u2026");
    QTest::mouseClick(window->skipsButton(), Qt::LeftButton);
    ASSERT_EQ(presenter->reports.size(), 1u);
    EXPECT_TRUE(presenter->reports[0].endsWith("b.log \u2014 open in Tavrin \u2014 skipped"))
        << presenter->reports[0].toStdString();
    // No temporary is left beside the rewritten files.
    for (const auto& entry : fs::recursive_directory_iterator(home->path() / "project")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tavrin-replace-"))
            << entry.path();
    }
}

// Twenty files of 60 hits each, 1,200 in all, give the search enough to do that it can be
// cancelled on the way. The cancel goes through the job list and not the window, so the test also
// checks that the window notices a stop it did not start itself.
TEST_F(AppFindInFilesEndToEndTest, TheJobListsCancelStopsTheSearch) {
    std::string many;
    for (int i = 0; i < 60; ++i) many += "hit\n";
    for (int i = 0; i < 20; ++i) put("f" + std::to_string(i) + ".log", many);
    ASSERT_TRUE(delegate->perform("showFindInFiles"));
    FindInFilesWindow* window = app::AppDelegateTesting::findInFilesWindow(*delegate);
    presenter->folder = home->path() / "project";
    QTest::mouseClick(window->chooseButton(), Qt::LeftButton);
    window->queryField()->setText("hit");
    QTest::mouseClick(window->searchButton(), Qt::LeftButton);

    const auto& registry = app::JobRegistry::shared();
    ASSERT_FALSE(registry->jobs().empty());
    // Called with no wait after the click, so the search has little chance to finish first; a
    // finished search would not end its status with "stopped".
    registry->jobs().back()->cancel();
    ASSERT_TRUE(waitFor([&] { return !window->session().folderSearchRunning(); }));
    EXPECT_TRUE(window->statusLabel()->text().endsWith(" \u2014 stopped"))
        << window->statusLabel()->text().toStdString();
    // The button reads "Search" once the run is over, so another search can be started.
    EXPECT_EQ(window->searchButton()->text(), "Search");
    // The search's own end, later, does not replace the job's summary.
    EXPECT_EQ(registry->recentSummaries().front(), "Find in Files (project) \u2014 cancelled");
}

// The Folder field starts at the folder of the document in front.
TEST_F(AppFindInFilesEndToEndTest, TheFolderStartsAtTheFrontDocumentsFolder) {
    // The file lies in a subfolder, so the expected path is "project/sub" and cannot be mistaken
    // for the project folder itself.
    const fs::path b = put("sub/b.log", "x\n");
    ASSERT_NE(delegate->openDocument(b), nullptr);
    ASSERT_TRUE(delegate->perform("showFindInFiles"));
    FindInFilesWindow* window = app::AppDelegateTesting::findInFilesWindow(*delegate);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->pathField()->text().toStdString(), b.parent_path().string());
}

}  // namespace
}  // namespace tavrin::test
