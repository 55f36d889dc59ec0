// ui-launch-bench: the application launched on a file, as a user launches
// it, timed from the process's start to its first flushed frames.
//
//   ui-launch-bench FILE [RUNS]
//
// Each run starts a fresh process (the application's own start-up, with its
// own first window, font database and fonts), offscreen, with settings in a
// fresh temporary folder. The process runs the application's real main
// path; a probe inside it reads the clock at the end of every flush of a
// window's backing store. Printed per run and as frame-budget rows:
//   - launch to the first frame showing the file's text (files opened whole);
//   - for a file large enough for the "Open Large File" panel: launch to the
//     panel's first frame, and its answer (Return, at once) to the text.
// The child mode (--child FILE) is that process.

#include <QApplication>
#include <QDialog>
#include <QImage>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "UiBenchSupport.h"
#include "app/Application.h"
#include "render/ui/TextPane.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// The probe of the child process, installed as the application object is
// made (before anything of the application runs).
tavrin::bench::FlushProbe* probe = nullptr;

// Whether a viewport shows text: more than two colours in its image.
bool showsText(QWidget* viewport) {
    const QImage image = viewport->grab().toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < image.height() && colours.size() <= 2; y += 3) {
        for (int x = 0; x < image.width() && colours.size() <= 2; ++x)
            colours.insert(image.pixel(x, y));
    }
    return colours.size() > 2;
}

// The calling thread's time waiting for a processor while runnable, in
// microseconds (the scheduler's own count; -1 where the kernel keeps none).
long long threadRunQueueMicroseconds() {
    std::ifstream stat("/proc/thread-self/schedstat");
    long long running = 0, waiting = -1;
    if (!(stat >> running >> waiting)) return -1;
    return waiting / 1000;
}

QWidget* textViewportOf(QWidget* window) {
    for (auto* pane : window->findChildren<tavrin::render::TextPane*>()) {
        if (pane->isVisible()) return pane->viewport();
    }
    return nullptr;
}

void installChildProbe() {
    if (!std::getenv("TAVRIN_LAUNCH_PROBE")) return;
    std::printf("application %lld\n", static_cast<long long>(nowNs()));
    // The main thread's processor time so far (microseconds): the part of
    // the launch before the application object, apart from the rest.
    std::printf("appcpu %lld\n",
                static_cast<long long>(tavrin::bench::threadCpuMilliseconds() * 1000));
    std::printf("apprq %lld\n", threadRunQueueMicroseconds());
    probe = new tavrin::bench::FlushProbe;
    // Milestones on the way, for reading where the time goes: the first
    // window shown, the first paint of a text pane's viewport, and every
    // flush before the one with text.
    struct Milestones final : QObject {
        bool shown = false, painted = false;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (!shown && event->type() == QEvent::Show && watched->isWidgetType() &&
                static_cast<QWidget*>(watched)->isWindow()) {
                shown = true;
                std::printf("shown %lld\n", static_cast<long long>(nowNs()));
            }
            if (!painted && event->type() == QEvent::Paint && watched->isWidgetType() &&
                qobject_cast<tavrin::render::TextPane*>(
                    static_cast<QWidget*>(watched)->parentWidget())) {
                painted = true;
                std::printf("pane-paint %lld\n", static_cast<long long>(nowNs()));
            }
            return false;
        }
    };
    QCoreApplication::instance()->installEventFilter(new Milestones);
    static bool panelSeen = false;
    static bool done = false;
    probe->onFlushed = [](QWidget* window, bool) {
        if (done) return;
        const int64_t at = nowNs();
        if (auto* dialog = qobject_cast<QDialog*>(window)) {
            if (panelSeen || dialog->windowTitle() != QStringLiteral("Open Large File")) return;
            panelSeen = true;
            std::printf("panel %lld\n", static_cast<long long>(at));
            // Answered at once, with Return (its default button is Open).
            QTimer::singleShot(0, dialog, [dialog] {
                std::printf("answered %lld\n", static_cast<long long>(nowNs()));
                tavrin::bench::postKey(dialog, Qt::Key_Return);
            });
            return;
        }
        QWidget* viewport = textViewportOf(window);
        if (!viewport) {
            std::printf("flush %lld\n", static_cast<long long>(at));
            return;
        }
        // The flush showed the pane; whether it held text is read after
        // the clock (a grab paints again).
        if (!showsText(viewport)) {
            std::printf("blank %lld\n", static_cast<long long>(at));
            return;
        }
        done = true;
        std::printf("text %lld\n", static_cast<long long>(at));
        // The main thread's processor time to here (from the process's
        // start), in microseconds: what the launch cost apart from waiting
        // for a processor on a busy machine.
        std::printf("cpu %lld\n",
                    static_cast<long long>(tavrin::bench::threadCpuMilliseconds() * 1000));
        std::printf("rq %lld\n", threadRunQueueMicroseconds());
        std::fflush(stdout);
        // Measured: the process ends without tearing the document down.
        std::_Exit(0);
    };
}

Q_COREAPP_STARTUP_FUNCTION(installChildProbe)

struct Run {
    double panel = -1;  // launch → panel frame
    double answerToText = -1;
    double text = -1;       // launch → text frame
    double appToText = -1;  // application object made → text frame
    int blankFrames = 0;
    double mainCpu = -1;  // the main thread's processor time to the text
    double appCpu = -1;   // the same from the application object made
    // From the application object made to the text: the main thread's time
    // runnable but waiting for a processor (a busy machine), in ms.
    double appRunQueue = -1;
};

std::optional<Run> launchOnce(const std::string& self, const std::string& file) {
    const auto home = tavrin::bench::prepareToolEnvironment();
    ::setenv("TAVRIN_LAUNCH_PROBE", "1", 1);
    ::setenv("TAVRIN_QUIT_AFTER_MS", "60000", 1);
    int pipe[2];
    if (::pipe(pipe) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe[0]);
    std::vector<std::string> arguments{self, "--child", file};
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int64_t start = nowNs();
    const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(pipe[0], buffer, sizeof buffer)) > 0) output.append(buffer, got);
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    Run run;
    int64_t answered = 0;
    int64_t application = 0;
    long long appRunQueue = -1;
    std::istringstream lines(output);
    std::string what;
    long long at = 0;
    auto ms = [](int64_t from, int64_t to) { return static_cast<double>(to - from) / 1e6; };
    const bool verbose = std::getenv("TAVRIN_BENCH_VERBOSE") != nullptr;
    while (lines >> what >> at) {
        if (verbose && what != "cpu" && what != "appcpu" && what != "rq" && what != "apprq")
            std::printf("  %-12s %8.1f ms after launch\n", what.c_str(), ms(start, at));
        if (what == "panel") run.panel = ms(start, at);
        if (what == "answered") answered = at;
        if (what == "application") application = at;
        if (what == "blank") ++run.blankFrames;
        if (what == "cpu") run.mainCpu = static_cast<double>(at) / 1000;
        if (what == "appcpu") run.appCpu = static_cast<double>(at) / 1000;
        if (what == "apprq") appRunQueue = at;
        if (what == "rq" && appRunQueue >= 0 && at >= 0)
            run.appRunQueue = static_cast<double>(at - appRunQueue) / 1000;
        if (what == "text") {
            run.text = ms(start, at);
            if (application) run.appToText = ms(application, at);
            if (answered) run.answerToText = ms(answered, at);
        }
    }
    if (run.appCpu >= 0 && run.mainCpu >= 0) run.appCpu = run.mainCpu - run.appCpu;
    if (run.text < 0) {
        std::cerr << "ui-launch-bench: no frame with text; the process said:\n" << output;
        return std::nullopt;
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--child") {
        // The application's own main path, on the file.
        std::array<char*, 3> arguments{argv[0], argv[2], nullptr};
        return tavrin::app::runApplication(2, arguments.data());
    }
    if (argc < 2) {
        std::cerr << "usage: ui-launch-bench FILE [RUNS]\n";
        return 2;
    }
    const std::string file = argv[1];
    const int runs = argc > 2 ? std::stoi(argv[2]) : 10;
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<double> panel, answer, text, appToText, cpu, appCpu;
    int blank = 0;
    for (int i = 0; i < runs; ++i) {
        auto run = launchOnce(self, file);
        if (!run) return 1;
        std::printf("run %d: launch → %s%.1f ms", i + 1, run->panel >= 0 ? "panel " : "text ",
                    run->panel >= 0 ? run->panel : run->text);
        if (run->panel >= 0)
            std::printf(", answer → text %.1f ms", run->answerToText);
        else
            std::printf(" (application object → text %.1f ms)", run->appToText);
        std::printf(", main thread's processor time %.1f ms (%.1f ms from the application object)",
                    run->mainCpu, run->appCpu);
        if (run->appRunQueue >= 0 && run->panel < 0) {
            // The rest of the wall time the main thread was blocked: a
            // lock, a read from disk, a wait for another thread.
            std::printf(
                "; of the application object → text, %.1f ms waiting for a processor, "
                "%.1f ms blocked",
                run->appRunQueue, std::max(0.0, run->appToText - run->appCpu - run->appRunQueue));
        }
        if (run->blankFrames) std::printf(" (%d blank frames before)", run->blankFrames);
        std::printf("\n");
        blank += run->blankFrames;
        cpu.push_back(run->mainCpu);
        appCpu.push_back(run->appCpu);
        if (run->panel >= 0) {
            panel.push_back(run->panel);
            answer.push_back(run->answerToText);
        } else {
            text.push_back(run->text);
            appToText.push_back(run->appToText);
        }
    }
    const std::string name = std::filesystem::path(file).filename().string();
    if (!text.empty()) {
        tavrin::bench::printFrameRow("launch → first text, " + name, text, "info");
        tavrin::bench::printFrameRow("application made → first text (first open), " + name,
                                     appToText, "all<50");
    }
    if (!panel.empty()) {
        tavrin::bench::printFrameRow("launch → Open Large File panel, " + name, panel, "all<150");
        tavrin::bench::printFrameRow("panel answered → first text, " + name, answer, "all<50");
    }
    std::printf("main thread's processor time to the text: p50 %.1f ms, max %.1f ms\n",
                tavrin::bench::percentile(cpu, 0.5), *std::max_element(cpu.begin(), cpu.end()));
    std::printf("  of it from the application object made: p50 %.1f ms, max %.1f ms\n",
                tavrin::bench::percentile(appCpu, 0.5),
                *std::max_element(appCpu.begin(), appCpu.end()));
    if (blank) std::printf("blank frames of the text pane before its text: %d\n", blank);
    return 0;
}
