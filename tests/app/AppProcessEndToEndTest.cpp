// The real application as processes, offscreen: a generated log as the
// first launch's argument opens and the instance listens; later launches
// (the same file, another file given relative to their own folder, no file)
// hand their request to the running instance and exit at once, and the
// instance opens what it was handed (seen in its recent documents).
//
// Then a running instance built the way the application builds itself (this
// test process, with Qt's own chooser and alerts) takes requests of the real
// executable while its chooser or an alert is up, while its launch questions
// run, and for a file name that is not UTF-8.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QDialog>
#include <QFile>
#include <QLocalSocket>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <future>

#include <nlohmann/json.hpp>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "app/AppWindows.h"
#include "app/Application.h"
#include "app/InstanceChannel.h"
#include "app/OpenPipeline.h"
#include "app/SessionRecords.h"
#include "document/LargeFileOpenMode.h"
#include "document/TavrinDocument.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "platform/Queues.h"

namespace tavrin::test {
namespace {

constexpr int kProcessTimeoutMs = 30'000;

class AppProcessEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        uiApplication();
        home = std::make_unique<TempDir>();
        root = fs::canonical(home->path());
        environment = QProcessEnvironment::systemEnvironment();
        const QString base = QString::fromStdString(root.string());
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("HOME", base);
        environment.insert("XDG_CONFIG_HOME", base + "/config");
        environment.insert("XDG_DATA_HOME", base + "/data");
        environment.insert("XDG_CACHE_HOME", base + "/cache");
        fs::create_directories(root / "run");
        fs::permissions(root / "run", fs::perms::owner_all);
        environment.insert("XDG_RUNTIME_DIR", base + "/run");
    }
    void TearDown() override {
        if (first && first->state() != QProcess::NotRunning) {
            first->kill();
            first->waitForFinished(kProcessTimeoutMs);
        }
    }
    std::unique_ptr<QProcess> launch(const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setWorkingDirectory(QString::fromStdString(root.string()));
        process->start(QStringLiteral(TAVRIN_EXECUTABLE), arguments);
        return process;
    }
    // The running instance's recent documents, as it stored them.
    std::vector<std::string> recents() const {
        QFile file(QString::fromStdString((root / "config" / "Tavrin" / "defaults.json").string()));
        if (!file.open(QIODevice::ReadOnly)) return {};
        const auto json = nlohmann::json::parse(file.readAll().toStdString(), nullptr, false);
        if (!json.is_object() || !json.contains("TavrinRecentDocuments")) return {};
        std::vector<std::string> list;
        for (const auto& entry : json["TavrinRecentDocuments"]) {
            if (entry.is_string()) list.push_back(entry.get<std::string>());
        }
        return list;
    }

    std::unique_ptr<TempDir> home;
    fs::path root;
    QProcessEnvironment environment;
    std::unique_ptr<QProcess> first;
};

TEST_F(AppProcessEndToEndTest, ASecondLaunchHandsItsFilesToTheRunningInstance) {
    const fs::path log = root / "server.log";
    writeFile(log, generatedLog(5'000));
    writeFile(root / "other.log", "other\n");
    first = launch({QString::fromStdString(log.string())});
    ASSERT_TRUE(first->waitForStarted(kProcessTimeoutMs));
    TRY_VERIFY_WITH_TIMEOUT(fs::exists(root / "run" / "Tavrin" / "instance.sock"),
                            kProcessTimeoutMs);
    TRY_COMPARE_WITH_TIMEOUT(recents(), std::vector<std::string>{log.string()}, kProcessTimeoutMs);

    struct Case {
        const char* name;
        QStringList arguments;
    };
    for (const Case& c : {Case{"the same file", {QString::fromStdString(log.string())}},
                          Case{"another file, relative", {"other.log"}}, Case{"no file", {}}}) {
        SCOPED_TRACE(c.name);
        auto second = launch(c.arguments);
        ASSERT_TRUE(second->waitForFinished(kProcessTimeoutMs));
        EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second->exitCode(), 0);
        EXPECT_EQ(first->state(), QProcess::Running);  // the one instance goes on
    }
    // The handed-over file opened in the running instance, newest first.
    TRY_COMPARE_WITH_TIMEOUT(
        recents(), (std::vector<std::string>{(root / "other.log").string(), log.string()}),
        kProcessTimeoutMs);
}

// Launches started together with one profile, each with a file of its own:
// one of them becomes the instance, every other one hands its file to it
// and ends, and the instance holds every file (as its session says when it
// is asked to quit).
TEST_F(AppProcessEndToEndTest, LaunchesStartedTogetherEndInOneInstanceHoldingEveryFile) {
    constexpr int kLaunches = 8;
    std::vector<std::string> files;
    for (int i = 0; i < kLaunches; ++i) {
        const fs::path path = root / ("together-" + std::to_string(i) + ".log");
        writeFile(path, "launch " + std::to_string(i) + "\n");
        files.push_back(path.string());
    }
    // Each launch waits behind a shell for one line on its input, so that
    // all of them start the application at the same moment (as launches
    // from a script or a file manager do).
    std::vector<std::unique_ptr<QProcess>> launches;
    for (const auto& path : files) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->setWorkingDirectory(QString::fromStdString(root.string()));
        process->start(QStringLiteral("/bin/sh"),
                       {QStringLiteral("-c"), QStringLiteral("read -r go; exec \"$0\" \"$1\""),
                        QStringLiteral(TAVRIN_EXECUTABLE), QString::fromStdString(path)});
        ASSERT_TRUE(process->waitForStarted(kProcessTimeoutMs));
        launches.push_back(std::move(process));
    }
    for (auto& process : launches) process->write("go\n");
    for (auto& process : launches) ASSERT_TRUE(process->waitForBytesWritten(kProcessTimeoutMs));
    const auto running = [&] {
        return std::ranges::count_if(
            launches, [](const auto& p) { return p->state() != QProcess::NotRunning; });
    };
    // Every other launch hands over and ends; a second instance would run on.
    TRY_VERIFY_WITH_TIMEOUT(running() == 1, kProcessTimeoutMs);
    QProcess* instance = nullptr;
    for (auto& process : launches) {
        if (process->state() != QProcess::NotRunning) {
            instance = process.get();
            continue;
        }
        EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process->exitCode(), 0) << process->readAllStandardError().toStdString();
    }
    ASSERT_NE(instance, nullptr);
    // Only the instance's socket is there, and it answers.
    auto later = launch({});
    ASSERT_TRUE(later->waitForFinished(kProcessTimeoutMs));
    EXPECT_EQ(later->exitCode(), 0);
    EXPECT_EQ(instance->state(), QProcess::Running);
    // Every file opened in the instance (its recent documents) ...
    std::vector<std::string> expected = files;
    std::ranges::sort(expected);
    TRY_COMPARE_WITH_TIMEOUT(
        [&] {
            auto list = recents();
            std::ranges::sort(list);
            return list;
        }(),
        expected, kProcessTimeoutMs);
    // ... and is open there when it quits: its session lists them all.
    ::kill(static_cast<pid_t>(instance->processId()), SIGTERM);
    ASSERT_TRUE(instance->waitForFinished(kProcessTimeoutMs));
    EXPECT_EQ(instance->exitCode(), 0);
    QFile session(QString::fromStdString((root / "data" / "Tavrin" / "session.json").string()));
    ASSERT_TRUE(session.open(QIODevice::ReadOnly));
    const auto snapshot = app::SessionRecords::parseSnapshot(session.readAll().toStdString());
    ASSERT_TRUE(snapshot);
    std::vector<std::string> held;
    for (const auto& window : snapshot->windows) held.push_back(window.path);
    std::ranges::sort(held);
    EXPECT_EQ(held, expected);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "run" / "Tavrin" / "instance.sock")));
}

// An instance killed with a file in another encoding open leaves its UTF-8
// working copy in the scratch folder; the next launch removes it at once
// (not a day later).
TEST_F(AppProcessEndToEndTest, TheNextLaunchRemovesTheWorkingCopyOfAKilledInstance) {
    const fs::path text = root / "wide.txt";
    std::string utf16{"\xFF\xFE"};
    for (char c : std::string("a file in UTF-16\n")) utf16 += {c, '\0'};
    writeFile(text, utf16);
    const fs::path scratch = root / "data" / "Tavrin" / "scratch";
    const auto workingCopies = [&] {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(scratch, ec)) {
            const auto name = entry.path().filename().string();
            if (name.ends_with("-utf8-working.txt")) names.push_back(name);
        }
        return names;
    };
    first = launch({QString::fromStdString(text.string())});
    ASSERT_TRUE(first->waitForStarted(kProcessTimeoutMs));
    TRY_COMPARE_WITH_TIMEOUT(recents(), std::vector<std::string>{text.string()}, kProcessTimeoutMs);
    const auto left = workingCopies();
    ASSERT_EQ(left.size(), 1u);
    first->kill();  // SIGKILL
    ASSERT_TRUE(first->waitForFinished(kProcessTimeoutMs));
    ASSERT_TRUE(fs::exists(scratch / left.front()));

    environment.insert("TAVRIN_QUIT_AFTER_MS", "1");
    auto next = launch({});
    ASSERT_TRUE(next->waitForFinished(kProcessTimeoutMs));
    EXPECT_EQ(next->exitCode(), 0);
    EXPECT_FALSE(fs::exists(scratch / left.front()));
    EXPECT_TRUE(workingCopies().empty());
}

// A normal exit leaves nothing in the scratch folder: neither the working
// copy of a file in another encoding nor the lock file of its owner.
TEST_F(AppProcessEndToEndTest, ANormalExitLeavesTheScratchFolderEmpty) {
    const fs::path text = root / "wide.txt";
    std::string utf16{"\xFF\xFE"};
    for (char c : std::string("a file in UTF-16\n")) utf16 += {c, '\0'};
    writeFile(text, utf16);
    const fs::path scratch = root / "data" / "Tavrin" / "scratch";
    const auto names = [&] {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(scratch, ec))
            found.push_back(entry.path().filename().string());
        return found;
    };
    first = launch({QString::fromStdString(text.string())});
    ASSERT_TRUE(first->waitForStarted(kProcessTimeoutMs));
    TRY_COMPARE_WITH_TIMEOUT(recents(), std::vector<std::string>{text.string()}, kProcessTimeoutMs);
    ASSERT_EQ(std::ranges::count_if(names(),
                                    [](const std::string& name) {
                                        return name.starts_with("owner-") &&
                                               name.ends_with(".lock");
                                    }),
              1);
    ::kill(static_cast<pid_t>(first->processId()), SIGTERM);
    ASSERT_TRUE(first->waitForFinished(kProcessTimeoutMs));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
    EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(AppProcessEndToEndTest, SettingsChangedJustBeforeQuittingReachTheFile) {
    // The recent documents change as the file opens; the application quits
    // well before the settings' write timer would fire.
    const fs::path log = root / "server.log";
    writeFile(log, generatedLog(100));
    environment.insert("TAVRIN_QUIT_AFTER_MS", "50");
    auto process = launch({QString::fromStdString(log.string())});
    ASSERT_TRUE(process->waitForFinished(kProcessTimeoutMs));
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process->exitCode(), 0);
    EXPECT_EQ(recents(), std::vector<std::string>{log.string()});
}

// Starting a child leaves this process's own hand-overs as they were: a file
// opened on the main thread after a launch and handed to a pool worker reads
// there (a build with the thread sanitizer checks the hand-over).
TEST_F(AppProcessEndToEndTest, AFileOpenedAfterALaunchReadsOnAWorker) {
    QProcess child;
    child.start(QStringLiteral("/bin/true"), {});
    ASSERT_TRUE(child.waitForFinished(kProcessTimeoutMs));
    const fs::path path = root / "after-launch.txt";
    writeFile(path, "x");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::promise<char> read;
    auto byte = read.get_future();
    platform::globalQueue().async([fd, &read] {
        char c = 0;
        read.set_value(::pread(fd, &c, 1, 0) == 1 ? c : '?');
    });
    EXPECT_EQ(byte.get(), 'x');
    ::close(fd);
}

// A file name that is not UTF-8, named on the command line, opens: its
// bytes reach open(2) and the recent documents keep them.
TEST_F(AppProcessEndToEndTest, AFileNameThatIsNotUTF8OpensFromTheCommandLine) {
    const fs::path odd = root / "x\xFF.log";
    writeFile(odd, "hi\n");
    environment.insert("TAVRIN_QUIT_AFTER_MS", "1");
    // The shell hands the executable the name's bytes (QProcess would
    // re-encode its arguments).
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(QString::fromStdString(root.string()));
    process->start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$(printf 'x\\377.log')\""),
                    QStringLiteral(TAVRIN_EXECUTABLE)});
    ASSERT_TRUE(process->waitForFinished(kProcessTimeoutMs));
    EXPECT_EQ(process->exitCode(), 0);
    const auto list = recents();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(platform::pathFromStoredText(list.front()), odd);
}

// TAVRIN_QUIT_AFTER_MS ends the application whatever is shown: here the
// large-file chooser of the file named on the command line.
TEST_F(AppProcessEndToEndTest, TheTimedQuitEndsTheApplicationWhileTheChooserIsUp) {
    const fs::path big = root / "big.log";
    writeFile(big, "");
    fs::resize_file(big, document::LargeFileOpenMode::kChooserThresholdBytes);  // sparse
    environment.insert("TAVRIN_QUIT_AFTER_MS", "300");
    auto process = launch({QString::fromStdString(big.string())});
    ASSERT_TRUE(process->waitForFinished(kProcessTimeoutMs)) << "still running with the chooser up";
    EXPECT_EQ(process->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process->exitCode(), 0);
}

class RunningInstanceTest : public AppHomeTest {
protected:
    void SetUp() override {
        AppHomeTest::SetUp();
        instance = std::make_unique<app::ApplicationInstance>();
    }
    void TearDown() override {
        for (auto& process : processes) {
            if (process->state() != QProcess::NotRunning) {
                process->kill();
                process->waitForFinished(kProcessTimeoutMs);
            }
        }
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible())
                dialog->reject();
        }
        instance.reset();
        AppHomeTest::TearDown();
    }
    app::AppDelegate& running() { return instance->delegate(); }
    void launch(const std::vector<fs::path>& files = {}) {
        instance->launch(app::InstanceChannel::defaultSocketPath(), files);
        ASSERT_TRUE(instance->isListening());
    }
    // A later launch of the real application, in the home folder.
    QProcess* handOver(const QStringList& arguments) {
        auto process = std::make_unique<QProcess>();
        auto environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process->setProcessEnvironment(environment);
        process->setWorkingDirectory(QString::fromStdString(home->path().string()));
        process->start(QStringLiteral(TAVRIN_EXECUTABLE), arguments);
        processes.push_back(std::move(process));
        return processes.back().get();
    }
    static bool handedOver(const QProcess* process) {
        return process->state() == QProcess::NotRunning &&
               process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
    }
    // The instance's end of every hand-over is gone (deleted).
    bool socketsGone() { return instance->channel().findChildren<QLocalSocket*>().isEmpty(); }
    bool isOpen(const fs::path& file) {
        return running().appWindows().openControllers().contains(
            app::AppWindows::registryURL(file).string());
    }
    template <typename Dialog>
    static Dialog* shown(const std::function<bool(Dialog&)>& matches) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<Dialog*>(widget);
            if (dialog && dialog->isVisible() && matches(*dialog)) return dialog;
        }
        return nullptr;
    }
    // Runs `step` from a timer until it answers true: the answers below come
    // from the event loop, wherever it runs (a panel's own loop included).
    void whileLoopRuns(std::function<bool()> step) {
        auto* timer = new QTimer(qApp);
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, timer, [timer, step = std::move(step)] {
            if (step()) timer->deleteLater();
        });
        timer->start();
    }

    std::unique_ptr<app::ApplicationInstance> instance;
    std::vector<std::unique_ptr<QProcess>> processes;
};

// A file of 300 MiB handed over while the instance runs: the chooser comes
// up, the later launch gets its answer and goes (its socket with it), and
// only then is the chooser answered. The instance lives on, opens the file
// and puts it as a tab in the front window's group.
TEST_F(RunningInstanceTest, AHandOverAnsweredThroughTheChooserOpensAndTheInstanceLives) {
    const fs::path small = file("small.txt", "hello\n");
    const fs::path big = file("big.log", "");
    fs::resize_file(big, document::LargeFileOpenMode::kChooserThresholdBytes);  // sparse
    launch({small});
    TRY_VERIFY(isOpen(small));
    auto* front = running().windows().front();

    QProcess* later = handOver({QString::fromStdString(big.string())});
    bool answered = false;
    whileLoopRuns([&] {
        auto* chooser = shown<QDialog>(
            [](QDialog& d) { return d.windowTitle() == QStringLiteral("Open Large File"); });
        if (!chooser || !handedOver(later) || !socketsGone()) return false;
        chooser->findChild<QPushButton*>(QStringLiteral("openButton"))->click();
        answered = true;
        return true;
    });
    TRY_VERIFY_WITH_TIMEOUT(answered && isOpen(big), kProcessTimeoutMs);
    EXPECT_TRUE(handedOver(later));
    // Where files open: a handed-over file joins the front window's tab group.
    auto* opened =
        running().appWindows().openControllers().at(app::AppWindows::registryURL(big).string());
    EXPECT_EQ(running().appWindows().tabGroups().members(front),
              (std::vector<window::EditorWindowController*>{front, opened}));
    EXPECT_FALSE(front->window()->isVisible());
    EXPECT_TRUE(opened->window()->isVisible());
}

// A later launch names a file that is not there: the instance's alert says
// which (the whole path); while it is up another launch hands over a file,
// which opens; the alert is answered last and the instance lives on.
TEST_F(RunningInstanceTest, AHandOverWhileAnAlertIsUpOpensAndTheInstanceLives) {
    const fs::path small = file("small.txt", "hello\n");
    launch();
    QProcess* first = handOver({QStringLiteral("missing.log")});
    QProcess* second = nullptr;
    std::string informative;
    bool answered = false;
    whileLoopRuns([&] {
        auto* alert = shown<QMessageBox>([](QMessageBox& box) {
            return box.text() == QStringLiteral("Could not open \u201Cmissing.log\u201D");
        });
        if (!alert || !handedOver(first) || !socketsGone()) return false;
        if (!second) {
            informative = alert->informativeText().toStdString();
            second = handOver({QStringLiteral("small.txt")});
            return false;
        }
        if (!handedOver(second) || !socketsGone() || !isOpen(small)) return false;
        alert->buttons().front()->click();
        answered = true;
        return true;
    });
    TRY_VERIFY_WITH_TIMEOUT(answered, kProcessTimeoutMs);
    EXPECT_TRUE(isOpen(small));
    EXPECT_EQ(informative, (fs::canonical(home->path()) / "missing.log").string() +
                               ": No such file or directory");
    EXPECT_FALSE(shown<QMessageBox>([](QMessageBox&) { return true; }));
}

// The instance listens and holds its lock before the launch's questions
// run: a launch meanwhile hands its file over (rather than starting a second
// instance), and the file opens once the questions are over.
TEST_F(RunningInstanceTest, ALaunchDuringTheLaunchQuestionsHandsOverAndWaits) {
    const fs::path small = file("small.txt", "hello\n");
    bool duringQuestions = false;
    bool otherInstanceSeen = false;
    bool openedDuringQuestions = true;
    running().launchProbe = [&](const std::string& step) {
        if (!step.starts_with("scratch:")) return;
        duringQuestions = true;
        auto lock = platform::InstanceLock::acquire();
        otherInstanceSeen = lock && (*lock)->otherInstanceRunning();
        QProcess* later = handOver({QStringLiteral("small.txt")});
        EXPECT_TRUE(eventually([&] { return handedOver(later); }, kProcessTimeoutMs))
            << "the later launch did not hand over";
        openedDuringQuestions = isOpen(small);
    };
    launch();
    EXPECT_TRUE(duringQuestions);
    EXPECT_TRUE(otherInstanceSeen);
    EXPECT_FALSE(openedDuringQuestions);
    TRY_VERIFY(isOpen(small));
    // The lock is held for as long as the instance runs.
    auto lock = platform::InstanceLock::acquire();
    ASSERT_TRUE(lock);
    EXPECT_TRUE((*lock)->otherInstanceRunning());
}

// A later launch names a file that is not UTF-8: its bytes reach the
// instance, which opens that very file (U+FFFD only in the title).
TEST_F(RunningInstanceTest, AFileNameThatIsNotUTF8IsHandedOverAsItsBytes) {
    const fs::path odd = file("x\xFF.log", "hi\n");
    launch();
    auto process = std::make_unique<QProcess>();
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    process->setProcessEnvironment(environment);
    process->setWorkingDirectory(QString::fromStdString(home->path().string()));
    process->start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("exec \"$0\" \"$(printf 'x\\377.log')\""),
                    QStringLiteral(TAVRIN_EXECUTABLE)});
    processes.push_back(std::move(process));
    TRY_VERIFY_WITH_TIMEOUT(isOpen(odd), kProcessTimeoutMs);
    auto* controller =
        running().appWindows().openControllers().at(app::AppWindows::registryURL(odd).string());
    EXPECT_EQ(controller->tavrinDocument()->url(), fs::canonical(odd));
    EXPECT_TRUE(controller->window()->windowTitle().startsWith(QStringLiteral("x\uFFFD.log")));
    EXPECT_EQ(running().opening().recentDocuments(), std::vector<fs::path>{fs::canonical(odd)});
}

}  // namespace
}  // namespace tavrin::test
