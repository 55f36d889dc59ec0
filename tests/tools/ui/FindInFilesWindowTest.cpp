// The Find in Files window offscreen on real files: its controls through a
// folder search and its job, invalid regex, opening a row, the skip report,
// the entry from the find bar, and a replacement answered through the
// presenter.

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileSystemModel>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QWindow>

#include <condition_variable>
#include <mutex>

#include "Eventually.h"
#include "PaintedRegion.h"
#include "UiTestSupport.h"
#include "document/DocumentTestSupport.h"
#include "render/ui/ElidingLabel.h"
#include "tools/FindInFilesScan.h"
#include "tools/ui/FindInFilesWindow.h"

namespace tavrin::tools::ui {
namespace {

class TestPresenter final : public FindInFilesPresenter {
public:
    std::optional<fs::path> folder;
    std::optional<ReplaceAnswer> answer;
    std::vector<std::pair<QString, QString>> confirmations;
    std::vector<std::pair<QString, QString>> reports;
    void chooseFolder(QWidget*, std::function<void(std::optional<fs::path>)> done) override {
        done(folder);
    }
    void confirmReplacement(QWidget*, const QString& message, const QString& informative,
                            std::function<void(std::optional<ReplaceAnswer>)> done) override {
        confirmations.emplace_back(message, informative);
        done(answer);
    }
    void showReport(QWidget*, const QString& message, const QString& informative) override {
        reports.emplace_back(message, informative);
    }
};

class Job final : public platform::ListedJob {
public:
    std::string title;
    std::function<void()> cancelAction;
    std::vector<std::string> summaries;
    bool isFinished() const override { return !summaries.empty(); }
    void report(double) override {}
    void finish(const std::string& summary) override { summaries.push_back(summary); }
    void cancel() override {
        if (cancelAction) cancelAction();
        if (!isFinished()) finish("cancelled");
    }
};

class Documents final : public OpenDocumentList {
public:
    std::vector<std::shared_ptr<document::TavrinDocument>> documents;
    std::vector<std::shared_ptr<document::TavrinDocument>> openDocuments() const override {
        return documents;
    }
};

class FindInFilesWindowTest : public document::testing::DocumentTest {
protected:
    std::shared_ptr<TestPresenter> presenter = std::make_shared<TestPresenter>();
    std::shared_ptr<Documents> documents = std::make_shared<Documents>();
    std::vector<std::shared_ptr<Job>> jobs;
    std::vector<std::pair<fs::path, int64_t>> opens;
    std::unique_ptr<FindInFilesWindow> window;
    tavrin::test::TempDir tree;

    void SetUp() override {
        DocumentTest::SetUp();
        tavrin::test::uiApplication();
        FindInFilesWindow::Services services;
        services.session.openDocuments = documents;
        services.session.beginJob = [this](const std::string& title, std::function<void()> cancel) {
            auto job = std::make_shared<Job>();
            job->title = title;
            job->cancelAction = std::move(cancel);
            jobs.push_back(job);
            return job;
        };
        services.presenter = presenter;
        services.openAtLine = [this](const fs::path& file, int64_t line) {
            opens.emplace_back(file, line);
        };
        window = std::make_unique<FindInFilesWindow>(std::move(services));
        window->showWindow();
    }
    void TearDown() override {
        loop().runUntil([&] {
            return !window->session().folderSearchRunning() && !window->session().replacing();
        });
        window.reset();
        DocumentTest::TearDown();
    }

    fs::path put(const std::string& name, std::string_view bytes) {
        const fs::path path = tree / name;
        fs::create_directories(path.parent_path());
        tavrin::test::writeFile(path, bytes);
        return path;
    }
    void chooseTree() {
        presenter->folder = tree.path();
        QTest::mouseClick(window->chooseButton(), Qt::LeftButton);
    }
    void search(const QString& query) {
        window->queryField()->setText(query);
        QTest::mouseClick(window->searchButton(), Qt::LeftButton);
    }
    void settle() {
        ASSERT_TRUE(loop().runUntil([&] { return !window->session().folderSearchRunning(); }));
    }
    // Runs what the changes so far left for Qt: due timers (a view's
    // delayed layout), layouts and the repaint.
    static void showChanges() {
        for (int pass = 0; pass < 2; ++pass) {
            QApplication::processEvents();
            QApplication::sendPostedEvents();
        }
    }
    // Reads the folder's entries into the Folder field's completions, as
    // they are by the time someone typing at a human pace gets there (typed
    // at once, the path is asked for before the folder is read, and not
    // again).
    void readCompletions(const fs::path& folder) {
        auto* folders = qobject_cast<QFileSystemModel*>(window->pathField()->completer()->model());
        ASSERT_NE(folders, nullptr);
        const QModelIndex index = folders->index(QString::fromStdString(folder.string()));
        if (folders->canFetchMore(index)) folders->fetchMore(index);
        TRY_VERIFY(folders->rowCount(index) > 0);
    }
    QString cell(int row, int column) const {
        return window->model()->index(row, column).data().toString();
    }
};

TEST_F(FindInFilesWindowTest, FolderSearchFillsTheTableAndEndsItsJob) {
    EXPECT_EQ(window->searchButton()->text(), "Search");
    EXPECT_FALSE(window->replaceButton()->isEnabled());
    EXPECT_FALSE(window->skipsButton()->isVisible());
    EXPECT_EQ(window->statusLabel()->text(), "");

    put("logs/a.log", "boot\n  error: disk full\nerror again\n");
    put("logs/b.bin", std::string("error\0", 6));
    chooseTree();
    EXPECT_EQ(window->pathField()->text(), QString::fromStdString(tree.path().string()));
    window->globField()->setText("*.log;*.bin");
    search("error");
    EXPECT_EQ(window->searchButton()->text(), "Stop");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->title, "Find in Files (" + tree.path().filename().string() + ")");
    settle();
    EXPECT_EQ(window->searchButton()->text(), "Search");
    EXPECT_EQ(window->statusLabel()->text(), "2 matches in 1 files · 1 skipped");
    EXPECT_EQ(jobs[0]->summaries, (std::vector<std::string>{"2 matches"}));
    EXPECT_TRUE(window->replaceButton()->isEnabled());
    EXPECT_TRUE(window->skipsButton()->isVisible());
    EXPECT_EQ(window->skipsButton()->text(), "Skipped (1)…");
    ASSERT_EQ(window->model()->rowCount(), 2);
    EXPECT_EQ(window->model()->headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Match");
    EXPECT_EQ(cell(0, 0), "logs/a.log");
    EXPECT_EQ(cell(0, 1), "2");
    EXPECT_EQ(cell(0, 2), "error: disk full");
    EXPECT_FALSE(window->model()->index(5, 0).data().isValid());

    // A double-click on a row opens its file at that line (1-based).
    window->tableView()->resize(700, 300);
    const QRect rect = window->tableView()->visualRect(window->model()->index(1, 2));
    QTest::mouseClick(window->tableView()->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(window->tableView()->viewport(), Qt::LeftButton, {}, rect.center());
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0], (std::pair<fs::path, int64_t>{tree / "logs" / "a.log", 3}));
    window->rowDoubleClicked(7);  // outside the rows
    EXPECT_EQ(opens.size(), 1u);
}

// Rows that arrive while a search runs are inserted, not a reset of the
// table: a reset per batch dropped the current row and scroll position of
// someone paging through the first rows (and relaid the whole table out).
TEST_F(FindInFilesWindowTest, RowsArrivingDuringASearchAreInsertedNotReset) {
    std::string lines;
    for (int i = 0; i < 60; ++i) lines += "error " + std::to_string(i) + "\n";
    for (const char* name : {"a.log", "b.log", "c.log"}) put(name, lines);
    chooseTree();
    search("error");
    settle();
    ASSERT_EQ(window->model()->rowCount(), 180);
    QSignalSpy resets(window->model(), &QAbstractItemModel::modelReset);
    QSignalSpy inserted(window->model(), &QAbstractItemModel::rowsInserted);
    search("error");
    settle();
    // One reset: the new search's cleared rows; then only insertions.
    EXPECT_EQ(resets.count(), 1);
    EXPECT_GE(inserted.count(), 1);
    EXPECT_EQ(window->model()->rowCount(), 180);
    EXPECT_EQ(cell(179, 2), "error 59");
    EXPECT_EQ(window->statusLabel()->text(), "180 matches in 3 files");
}

// A door the scanning thread waits at until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return open_; });
    }
    bool waitUntilReached() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return reached_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

// Counts the events of one type a widget receives.
class EventCount final : public QObject {
public:
    EventCount(QWidget* widget, QEvent::Type type) : widget_(widget), type_(type) {
        widget_->installEventFilter(this);
    }
    ~EventCount() override { widget_->removeEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == type_) ++count;
        return false;
    }

private:
    QWidget* widget_;
    QEvent::Type type_;
};

// Rows keep arriving while someone pages through the first ones. The
// batches that reach the main loop together go into the table as one
// insertion, and rows appended below the visible ones leave the visible
// rows alone: a repaint of every visible row per batch was most of the
// frame of a key pressed meanwhile.
TEST_F(FindInFilesWindowTest, ArrivingRowsAreInsertedOncePerTurnAndRepaintOnlyWhereTheyShow) {
    std::string lines;
    for (int i = 0; i < 60; ++i) lines += "error " + std::to_string(i) + "\n";
    for (const char* name : {"a.log", "b.log", "c.log"}) put(name, lines);
    // The scan stops before the third file (each file's first read is
    // numbered 0) until the gate opens.
    Gate gate;
    int files = 0;
    setScanReadHook([&](size_t index) {
        if (index == 0 && ++files == 3) gate.wait();
        return 0;
    });
    // Whatever fails, the scan goes on and ends before the hook goes.
    struct Unhook {
        std::function<void()> run;
        ~Unhook() { run(); }
    } unhook{[&] {
        gate.open();
        loop().runUntil([&] { return !window->session().folderSearchRunning(); });
        setScanReadHook({});
    }};

    chooseTree();
    search("error");
    showChanges();  // the emptied table shown
    ASSERT_TRUE(gate.waitUntilReached());
    // Both files' batches wait in the main loop.
    QSignalSpy inserted(window->model(), &QAbstractItemModel::rowsInserted);
    loop().runPending();
    EXPECT_EQ(inserted.count(), 1);
    ASSERT_EQ(window->model()->rowCount(), 120);
    showChanges();
    QTableView* table = window->tableView();
    const int lastShown = table->rowAt(table->viewport()->height() - 1);
    ASSERT_GE(lastShown, 0);
    ASSERT_LT(lastShown, 119);

    const int scrollRange = table->verticalScrollBar()->maximum();

    tavrin::test::PaintedRegion painted(table->viewport());
    gate.open();
    settle();
    showChanges();
    EXPECT_EQ(window->model()->rowCount(), 180);
    EXPECT_EQ(table->verticalScrollBar()->maximum(), scrollRange + 60);
    EXPECT_TRUE(painted.painted.isEmpty()) << painted.painted.boundingRect().height();
}

// The status label changes with every batch while a search runs. A change
// of its text repaints the label and does not lay the window out again; a
// change of its height (a larger font) does.
TEST_F(FindInFilesWindowTest, AStatusChangeLaysTheWindowOutOnlyWhenTheLabelsHeightChanges) {
    QLabel* label = window->statusLabel();
    label->setText("Searching… 120 matches, 2 files searched");
    showChanges();
    EventCount layouts(window.get(), QEvent::LayoutRequest);
    // What every change of the label's text asks for.
    label->updateGeometry();
    label->setText(QString(300, 'x'));
    showChanges();
    EXPECT_EQ(layouts.count, 0);
    QFont larger = label->font();
    larger.setPointSizeF(larger.pointSizeF() * 3);
    label->setFont(larger);
    showChanges();
    EXPECT_GE(layouts.count, 1);
}

// A status longer than the window is wide (a missing folder's full path) is
// cut at its end with "…" and neither widens the window nor raises its
// least width; the label keeps the whole text.
TEST_F(FindInFilesWindowTest, ALongStatusIsCutAtItsEndAndLeavesTheWindowsWidth) {
    showChanges();
    const int minimumWidth = window->minimumSizeHint().width();
    const int width = window->width();
    QLineEdit* field = window->pathField();
    const fs::path gone = tree / std::string(400, 'd') / "gone";
    field->setText(QString::fromStdString(gone.string()));
    search("hit");
    showChanges();
    const QString status = QString::fromStdString("Folder not found: " + gone.string());
    auto* label = qobject_cast<render::ElidingLabel*>(window->statusLabel());
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), status);
    EXPECT_EQ(window->minimumSizeHint().width(), minimumWidth);
    EXPECT_EQ(window->width(), width);
    const QString shown = label->shownText();
    ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(status.startsWith(shown.chopped(1)));
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
}

// The Folder field takes a typed path, completes it from the folders on
// disk, and is checked when Search is clicked: a folder that is not there
// is named in the status line and nothing is searched.
TEST_F(FindInFilesWindowTest, TheFolderFieldTakesATypedPathAndChecksIt) {
    put("logs/a.log", "hit\nhit\n");
    put("logs/b.log", "miss\n");
    put("other/c.log", "hit\n");
    QLineEdit* field = window->pathField();
    field->setFocus();
    ASSERT_NO_FATAL_FAILURE(readCompletions(tree.path()));
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, QString::fromStdString((tree / "lo").string()));
    ASSERT_EQ(field->text().toStdString(), (tree / "lo").string());
    // The completion offers the folder that starts so.
    QCompleter* completer = field->completer();
    ASSERT_NE(completer, nullptr);
    TRY_COMPARE(completer->currentCompletion().toStdString(), (tree / "logs").string());
    QTest::keyClicks(field, "gs");
    completer->popup()->hide();
    search("hit");
    settle();
    EXPECT_EQ(window->statusLabel()->text(), "2 matches in 1 files");
    ASSERT_EQ(window->model()->rowCount(), 2);
    EXPECT_EQ(cell(0, 0), "a.log");

    // A folder that is not there searches nothing, and the rows of the
    // search before go with it: under the message they read as its rows.
    EXPECT_TRUE(window->replaceButton()->isEnabled());
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, QString::fromStdString((tree / "gone").string()));
    search("hit");
    EXPECT_EQ(window->statusLabel()->text().toStdString(),
              "Folder not found: " + (tree / "gone").string());
    EXPECT_EQ(jobs.size(), 1u);
    EXPECT_EQ(window->model()->rowCount(), 0);
    EXPECT_FALSE(window->replaceButton()->isEnabled());
    EXPECT_TRUE(window->session().replacementTargets().empty());
}

// Rows from subfolders show their path from the searched folder, so the
// table reads in the order the folder is walked (each folder's names in
// order, a subfolder's files where its name comes): with the file name
// alone, sub0/app-012.log came after app-197.log as if out of order.
TEST_F(FindInFilesWindowTest, TheFileColumnShowsThePathFromTheSearchedFolder) {
    for (const char* name :
         {"z.log", "app-197.log", "sub0/deeper/c.log", "app-2.log", "sub0/app-012.log", "b.log"})
        put(name, "hit\n");
    chooseTree();
    search("hit");
    settle();
    std::vector<std::string> shown;
    for (int row = 0; row < window->model()->rowCount(); ++row)
        shown.push_back(cell(row, 0).toStdString());
    EXPECT_EQ(shown, (std::vector<std::string>{"app-197.log", "app-2.log", "b.log",
                                               "sub0/app-012.log", "sub0/deeper/c.log", "z.log"}));
    // A double-click still opens the file itself.
    window->rowDoubleClicked(3);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].first, tree / "sub0" / "app-012.log");

    // Rows of open documents come from no folder: they show file names.
    documents->documents = {openText("a hit\n")};
    window->present("hit", false, false);
    ASSERT_TRUE(loop().runUntil([&] { return window->model()->rowCount() == 1; }));
    EXPECT_EQ(cell(0, 0), "doc0.txt");
}

// With folder completions listed, the first click into the query field
// closed the list and did nothing else: the typing that followed went into
// the Folder field. The click goes where the window system sends it: to the
// window, which hands it to the list while the list shows; on X11 the
// release then goes to the list's window, closed by then.
TEST_F(FindInFilesWindowTest, AClickIntoTheQueryFieldWhileFoldersAreListedFocusesIt) {
    put("logs/a.log", "hit\n");
    QLineEdit* field = window->pathField();
    QLineEdit* query = window->queryField();
    query->setText("needle");
    window->activateWindow();
    field->setFocus();
    ASSERT_NO_FATAL_FAILURE(readCompletions(tree.path()));
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, QString::fromStdString((tree / "lo").string()));
    QAbstractItemView* list = field->completer()->popup();
    TRY_VERIFY(list->isVisible());
    ASSERT_TRUE(QApplication::activePopupWidget());

    // A point of the field that puts the caret before the third character.
    QPoint inField(0, query->height() / 2);
    while (inField.x() < query->width() && query->cursorPositionAt(inField) != 2) inField.rx() += 1;
    ASSERT_EQ(query->cursorPositionAt(inField), 2);
    const QPoint at = query->mapTo(window.get(), inField);
    ASSERT_FALSE(list->geometry().contains(window->mapToGlobal(at)));
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, at);
    EXPECT_FALSE(list->isVisible());
    EXPECT_TRUE(query->hasFocus());
    EXPECT_EQ(query->cursorPosition(), 2);
    QTest::keyClicks(QApplication::focusWidget(), "x");
    EXPECT_EQ(query->text(), "nexedle");
    EXPECT_EQ(field->text().toStdString(), (tree / "lo").string());

    // A click on Search searches, with its release sent as X11 sends it.
    query->setText("hit");
    field->setFocus();
    QTest::keyClicks(field, "gs");
    TRY_VERIFY(list->isVisible());
    const QPoint onSearch =
        window->searchButton()->mapTo(window.get(), window->searchButton()->rect().center());
    QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, onSearch);
    EXPECT_FALSE(list->isVisible());
    QWindow* listWindow = list->window()->windowHandle();
    ASSERT_NE(listWindow, nullptr);
    QTest::mouseRelease(listWindow, Qt::LeftButton, {},
                        listWindow->mapFromGlobal(window->mapToGlobal(onSearch)));
    EXPECT_FALSE(window->searchButton()->isDown());
    ASSERT_EQ(jobs.size(), 1u);
    settle();
    EXPECT_EQ(window->statusLabel()->text(), "1 matches in 1 files");
}

// The Folder field starts at the front document's folder (the home folder
// when there is none) and follows it at every show until the user types or
// chooses a folder.
TEST_F(FindInFilesWindowTest, TheFolderFieldFollowsTheFrontDocumentUntilTheUserSetsIt) {
    std::optional<fs::path> front = tree / "project";
    FindInFilesWindow::Services services;
    services.presenter = presenter;
    services.frontDocumentFolder = [&] { return front; };
    FindInFilesWindow following(std::move(services));
    EXPECT_EQ(following.pathField()->text().toStdString(), (tree / "project").string());
    front = tree / "elsewhere";
    following.showWindow();
    EXPECT_EQ(following.pathField()->text().toStdString(), (tree / "elsewhere").string());
    front.reset();
    following.showWindow();
    EXPECT_EQ(following.pathField()->text(), QDir::homePath());

    QTest::keyClicks(following.pathField(), "/x");
    front = tree / "project";
    following.showWindow();
    EXPECT_EQ(following.pathField()->text(), QDir::homePath() + "/x");
    following.close();
}

TEST_F(FindInFilesWindowTest, InvalidRegexStopAndTheJobsCancel) {
    put("a.log", "x\n");
    chooseTree();
    window->regexCheck()->setChecked(true);
    search("(open");
    EXPECT_EQ(window->statusLabel()->text(), "Invalid regex");
    EXPECT_EQ(window->searchButton()->text(), "Search");
    EXPECT_TRUE(jobs.empty());

    std::string many;
    for (int i = 0; i < 60; ++i) many += "hit\n";
    for (int i = 0; i < 20; ++i) put("f" + std::to_string(i) + ".log", many);
    window->regexCheck()->setChecked(false);
    search("hit");
    jobs[0]->cancel();  // the job list's Cancel
    settle();
    EXPECT_TRUE(window->statusLabel()->text().endsWith(" — stopped"));
    EXPECT_EQ(window->searchButton()->text(), "Search");
}

TEST_F(FindInFilesWindowTest, SkipReportListsFiftyNotes) {
    for (int i = 0; i < 53; ++i) put("b" + std::to_string(100 + i) + ".bin", std::string("\0", 1));
    chooseTree();
    search("x");
    settle();
    EXPECT_EQ(window->skipsButton()->text(), "Skipped (53)…");
    QTest::mouseClick(window->skipsButton(), Qt::LeftButton);
    ASSERT_EQ(presenter->reports.size(), 1u);
    EXPECT_EQ(presenter->reports[0].first, "Skipped during this search");
    const QString text = presenter->reports[0].second;
    EXPECT_EQ(text.count('\n'), 50);
    EXPECT_TRUE(text.endsWith("\n… and 3 more")) << text.toStdString();
    EXPECT_TRUE(text.contains(" — binary (NUL bytes)"));
}

TEST_F(FindInFilesWindowTest, PresentFillsTheControlsAndDropsTheScansLateRows) {
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += "needle on disk\n";
    for (int i = 0; i < 40; ++i) put("f" + std::to_string(i) + ".log", lines);
    auto doc = openText("a needle in a document\n");
    documents->documents = {doc};
    chooseTree();
    search("needle");
    window->present("needle", true, false);
    EXPECT_EQ(window->queryField()->text(), "needle");
    EXPECT_TRUE(window->caseCheck()->isChecked());
    EXPECT_FALSE(window->regexCheck()->isChecked());
    EXPECT_EQ(window->scopePopup()->currentIndex(), 1);
    EXPECT_FALSE(window->pathField()->isEnabled());
    EXPECT_FALSE(window->globField()->isEnabled());
    EXPECT_EQ(window->searchButton()->text(), "Search");
    ASSERT_TRUE(loop().runUntil([&] { return jobs[0]->isFinished(); }));
    ASSERT_TRUE(loop().runUntil(
        [&] { return window->statusLabel()->text() == "1 matches in 1 open documents"; }));
    loop().runPending();
    EXPECT_EQ(window->model()->rowCount(), 1);
    EXPECT_EQ(cell(0, 2), "a needle in a document");
    EXPECT_FALSE(window->replaceButton()->isEnabled());

    // An empty query only fills the controls.
    window->present("", false, true);
    EXPECT_TRUE(window->regexCheck()->isChecked());
    EXPECT_EQ(window->model()->rowCount(), 1);
}

TEST_F(FindInFilesWindowTest, ReplaceThroughTheConfirmation) {
    const auto a = put("a.log", "foo foo\nbar\nfoo\n");
    const auto b = put("b.log", "foo\n");
    chooseTree();
    search("foo");
    settle();

    presenter->answer.reset();  // Cancel changes nothing
    QTest::mouseClick(window->replaceButton(), Qt::LeftButton);
    ASSERT_EQ(presenter->confirmations.size(), 1u);
    EXPECT_EQ(presenter->confirmations[0].first, "Replace in 2 files?");
    EXPECT_TRUE(presenter->confirmations[0].second.startsWith(
        "a.log: 2 matching lines\nb.log: 1 matching line\n\n"));
    EXPECT_EQ(tavrin::test::readFile(a), "foo foo\nbar\nfoo\n");

    presenter->answer = ReplaceAnswer{"baz", true};
    QTest::mouseClick(window->replaceButton(), Qt::LeftButton);
    EXPECT_EQ(window->statusLabel()->text(), "Replacing…");
    EXPECT_FALSE(window->searchButton()->isEnabled());
    EXPECT_FALSE(window->replaceButton()->isEnabled());
    ASSERT_TRUE(loop().runUntil([&] { return !window->session().replacing(); }));
    EXPECT_EQ(window->statusLabel()->text(), "4 replacements in 2 files");
    EXPECT_EQ(window->model()->rowCount(), 0);
    EXPECT_TRUE(window->searchButton()->isEnabled());
    EXPECT_FALSE(window->replaceButton()->isEnabled());
    EXPECT_FALSE(window->skipsButton()->isVisible());
    EXPECT_EQ(tavrin::test::readFile(a), "baz baz\nbar\nbaz\n");
    EXPECT_EQ(tavrin::test::readFile(b), "baz\n");
    EXPECT_EQ(tavrin::test::readFile(tree / "a.log.bak"), "foo foo\nbar\nfoo\n");
}

// The real confirmation asks for the replacement and the backups above its
// Replace and Cancel buttons, and Replace answers with what was typed.
TEST_F(FindInFilesWindowTest, TheConfirmationAsksForTheReplacementAboveItsButtons) {
    QWidget parent;
    parent.resize(600, 400);
    parent.show();
    std::optional<ReplaceAnswer> answer;
    int answers = 0;
    QtFindInFilesPresenter().confirmReplacement(&parent, "Replace in 2 files?",
                                                "a.log: 2 matching lines",
                                                [&](std::optional<ReplaceAnswer> given) {
                                                    answer = std::move(given);
                                                    ++answers;
                                                });
    auto* box = parent.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    box->layout()->activate();
    auto* field = box->findChild<QLineEdit*>();
    auto* backups = box->findChild<QCheckBox*>();
    auto* buttons = box->findChild<QDialogButtonBox*>();
    ASSERT_TRUE(field && backups && buttons);
    const auto top = [box](QWidget* view) { return view->mapTo(box, QPoint(0, 0)).y(); };
    EXPECT_LT(top(field), top(backups));
    EXPECT_LE(top(backups) + backups->height(), top(buttons));

    QTest::keyClicks(field, "baz");
    backups->setChecked(false);
    QAbstractButton* replace = nullptr;
    for (auto* button : buttons->buttons()) {
        if (button->text() == "Replace") replace = button;
    }
    ASSERT_NE(replace, nullptr);
    replace->click();
    ASSERT_EQ(answers, 1);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->replacement, "baz");
    EXPECT_FALSE(answer->keepBackups);
}

}  // namespace
}  // namespace tavrin::tools::ui
