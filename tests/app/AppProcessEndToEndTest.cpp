// The real application as processes, offscreen: a generated log as the
// first launch's argument opens and the instance listens; later launches
// (the same file, another file given relative to their own folder, no file)
// hand their request to the running instance and exit at once, and the
// instance opens what it was handed (seen in its recent documents).

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>
#include <future>

#include <nlohmann/json.hpp>

#include "AppTestFixture.h"
#include "Eventually.h"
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

}  // namespace
}  // namespace tavrin::test
