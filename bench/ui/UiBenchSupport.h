#pragma once
// Helpers of the interface tools: an offscreen application whose settings
// live in a private temporary folder, and running the Qt event loop until a
// condition holds.

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include "app/AppDelegate.h"
#include "app/Application.h"
#include "app/QtMainLoop.h"
#include "document/TailFollower.h"
#include "document/ui/LargeFileController.h"
#include "platform/MainLoop.h"

namespace tavrin::bench {

// Points the XDG folders at a fresh temporary tree (so a tool never reads or
// writes the user's settings) and selects the offscreen platform unless
// another one is asked for. Returns the tree's root.
inline std::filesystem::path prepareToolEnvironment() {
    // As in the application: followed logs are read on a worker.
    document::TailFollower::setReadsInBackgroundByDefault(true);
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-tool-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    const std::filesystem::path root = pattern;
    for (auto [variable, sub] : {std::pair{"XDG_CONFIG_HOME", "config"},
                                 {"XDG_DATA_HOME", "data"},
                                 {"XDG_CACHE_HOME", "cache"},
                                 {"XDG_RUNTIME_DIR", "runtime"}}) {
        std::filesystem::create_directories(root / sub);
        std::filesystem::permissions(root / sub, std::filesystem::perms::owner_all);
        ::setenv(variable, (root / sub).c_str(), 1);
    }
    // The tree holds the documents' scratch files (a line index of hundreds
    // of megabytes): it goes when the tool exits.
    static std::filesystem::path tree;
    tree = root;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(tree, ignored);
    });
    return root;
}

// The offscreen application a tool runs in: Qt, its main loop as the
// platform's and the desktop's look; the main loop is closed when it goes.
class BenchApplication {
public:
    explicit BenchApplication(char* programName)
        : arguments_{programName, nullptr}, application_(argumentCount_, arguments_.data()) {
        platform::setMainLoop(std::make_shared<app::QtMainLoop>());
        app::installApplicationLook(application_);
    }
    ~BenchApplication() { platform::setMainLoop(std::make_shared<app::ClosedMainLoop>()); }
    BenchApplication(const BenchApplication&) = delete;
    BenchApplication& operator=(const BenchApplication&) = delete;

private:
    int argumentCount_ = 1;  // Qt keeps a reference to it
    std::array<char*, 2> arguments_;
    QApplication application_;
};

// Runs the event loop until `done` holds or `seconds` pass; true when done.
// A bench's delegate opens every file whole, without the large-file
// chooser, and prints alerts instead of showing them.
inline void answerWithoutPanels(app::AppDelegate& delegate) {
    delegate.runLargeFileChooser = [](const std::filesystem::path&, uint64_t) {
        return std::optional(document::LargeFileOpenMode::wholeFileVirtual());
    };
    delegate.runAlert = [](const app::AppDelegate::AlertText& alert) {
        std::cerr << alert.message << "\n" << alert.informative << "\n";
        return 0;
    };
}

// How long a bench leaves the large-file chooser up before answering it: a
// person's quickest reading of its four cards.
inline constexpr int kReadingMilliseconds = 300;

// The large-file chooser shown and answered with its first card (as a click
// on Open does) once the event loop has run for `readingMs` after it showed;
// with 0 it is answered at once, without being shown. `answered` is called
// at the answer (an open is timed from there) with the longest time the loop
// was held while the chooser was up (ms; a 1 ms timer's largest lateness).
inline void answerChooserAfterReading(app::AppDelegate& delegate, int readingMs,
                                      std::function<void(double longestHoldMs)> answered) {
    delegate.runLargeFileChooser =
        [readingMs, answered = std::move(answered)](
            const std::filesystem::path& path,
            uint64_t size) -> std::optional<document::LargeFileOpenMode> {
        if (readingMs <= 0) {
            answered(0);
            return document::LargeFileOpenMode::wholeFileVirtual();
        }
        document::ui::LargeFileController chooser(path, size);
        QTimer ticks;
        ticks.setTimerType(Qt::PreciseTimer);
        ticks.setInterval(1);
        auto last = std::chrono::steady_clock::now();
        double longest = 0;
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            const auto now = std::chrono::steady_clock::now();
            longest = std::max(longest,
                               std::chrono::duration<double, std::milli>(now - last).count() - 1);
            last = now;
        });
        QTimer::singleShot(0, &chooser, [&] {
            last = std::chrono::steady_clock::now();
            ticks.start();
            QTimer::singleShot(readingMs, &chooser, [&] {
                ticks.stop();
                answered(longest);
                chooser.openClicked();
            });
        });
        // The open under measure waits for the answer (the application goes
        // on from the chooser's completion instead).
        std::optional<document::LargeFileOpenMode> chosen;
        QEventLoop wait;
        chooser.present([&](std::optional<document::LargeFileOpenMode> mode) {
            chosen = mode;
            wait.quit();
        });
        wait.exec();
        return chosen;
    };
}

inline bool processEventsUntil(const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Milliseconds since `start` on the steady clock.
// Processor time of the calling thread, in milliseconds: under load it
// shows what a step costs apart from waiting for a processor.
inline double threadCpuMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Minor page faults of the calling thread so far (fresh memory touched).
inline long threadMinorFaults() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

inline double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// The value at fraction `p` of the sorted values (nearest rank), 0 for none.
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// A field of /proc/self/status in kilobytes ("VmRSS:", "VmHWM:",
// "RssAnon:"); 0 when the field is absent.
inline long statusKilobytes(const std::string& field = "VmRSS:") {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    }
    return 0;
}

// Runs a shell command; its wall time in milliseconds (a failure is said on
// standard error).
inline double timeCommand(const std::string& command) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) std::cerr << "failed: " << command << "\n";
    return msSince(start);
}

inline void processEventsFor(double seconds) {
    processEventsUntil([] { return false; }, seconds);
}

}  // namespace tavrin::bench
