// ui-launch-bench: the application launched on a file, as a user launches
// it, timed from the process's exec to the first frame that draws the file's
// first line.
//
//   ui-launch-bench FILE [RUNS]
//
// Each run starts a fresh process (posix_spawn: the clock starts at the
// exec, so loading the executable and Qt and the static initialisation
// count), offscreen, with settings in a fresh temporary folder. The process
// runs the application's real main path; a probe inside it reads the clock
// at the end of every flush of a window's backing store and keeps, for each
// flush that shows the text pane, the pixels of the pane's first row as
// flushed. Once the window has settled (the line index complete and 300 ms
// without another frame of the pane) the first row's text area is the
// reference: the first line is drawn from the first kept frame that shows
// the reference, and every later one does too, but for a caret. A frame
// with the pane's background, the gutter, or text that is not yet the
// file's own does not count; nor does a file whose first line is empty
// (there is no text to wait for: the bench refuses it). Printed per run and
// as frame-budget rows:
//   - launch (exec) to the first line drawn (files opened whole), the
//     budgeted row, and from the application object made to it (info);
//   - for a file large enough for the "Open Large File" panel: launch to the
//     panel's first frame, and its answer (Return, at once, or after
//     TAVRIN_LAUNCH_ANSWER_MS milliseconds) to the first line drawn.
// The child mode (--child FILE) is that process. TAVRIN_BENCH_FRAMES=DIR
// writes each run's kept first rows and reference as PNGs.

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QTimer>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "FrameRules.h"
#include "UiBenchSupport.h"
#include "app/Application.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"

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

// The calling thread's time waiting for a processor while runnable, in
// microseconds (the scheduler's own count; -1 where the kernel keeps none).
long long threadRunQueueMicroseconds() {
    std::ifstream stat("/proc/thread-self/schedstat");
    long long running = 0, waiting = -1;
    if (!(stat >> running >> waiting)) return -1;
    return waiting / 1000;
}

tavrin::render::TextPane* textPaneOf(QWidget* window) {
    for (auto* pane : window->findChildren<tavrin::render::TextPane*>()) {
        if (pane->isVisible()) return pane;
    }
    return nullptr;
}

// The frames of the text pane kept for the first-line check: when each
// flush ended, the pixels of the viewport's top rows as flushed, and the
// main thread's processor time and wait for a processor to then.
struct PaneFrame {
    int64_t at = 0;
    QImage top;
    long long cpuMicroseconds = 0;
    long long runQueueMicroseconds = -1;
};
std::vector<PaneFrame> paneFrames;
QPointer<tavrin::render::TextPane> framedPane;

// The viewport's top rows kept of each frame: three rows of the pane's
// font, so that the first row still fits when the font settles on another
// height.
QRect topRows(tavrin::render::TextPane* pane) {
    QWidget* viewport = pane->viewport();
    const int rows = 3 * static_cast<int>(std::ceil(pane->renderer().lineHeight));
    return {0, 0, viewport->width(), std::min(viewport->height(), rows)};
}

// Once the window has settled: the first kept frame that draws the first
// line, printed as "text", the frames before it as "blank"; "notext" when
// the settled first row shows no more than a caret. Ends the process.
[[noreturn]] void reportFirstLine(tavrin::render::TextPane* pane) {
    auto& renderer = pane->renderer();
    const QImage reference = tavrin::bench::flushedPixels(pane->viewport(), topRows(pane));
    const int rowHeight = static_cast<int>(std::ceil(renderer.lineHeight));
    const int gutter =
        static_cast<int>(std::ceil(renderer.gutterWidth(renderer.snapshots().lines)));
    // The first row's text area (the gutter's "1" is no text of the file).
    const QRect firstRow(gutter, 0, pane->viewport()->width() - gutter, rowHeight);
    const qreal ratio = reference.devicePixelRatio();
    const auto referenceRow =
        tavrin::bench::viewPart(tavrin::bench::pixelView(reference), firstRow, ratio);
    const int64_t tolerance = 3 * int64_t{rowHeight};
    std::vector<tavrin::bench::PixelView> rows;
    for (const PaneFrame& frame : paneFrames)
        rows.push_back(
            tavrin::bench::viewPart(tavrin::bench::pixelView(frame.top), firstRow, ratio));
    const bool hasText = tavrin::bench::referenceHasText(referenceRow, tolerance);
    // The index of the first frame that draws the first line for good; the
    // frame count when none does.
    const size_t first =
        hasText ? tavrin::bench::firstFrameShowingForGood(rows, referenceRow, tolerance)
                      .value_or(paneFrames.size())
                : paneFrames.size();
    if (const char* folder = std::getenv("TAVRIN_BENCH_FRAMES")) {
        const QString prefix =
            QString::fromLocal8Bit(folder) + QStringLiteral("/launch%1-").arg(::getpid());
        reference.copy(firstRow).save(prefix + QStringLiteral("reference.png"));
        for (size_t i = 0; i < paneFrames.size(); ++i)
            paneFrames[i].top.copy(firstRow).save(
                prefix + QStringLiteral("frame%1-%2.png")
                             .arg(i, 3, 10, QLatin1Char('0'))
                             .arg(i >= first ? QStringLiteral("drawn") : QStringLiteral("not")));
    }
    if (!hasText) {
        std::printf("notext %lld\n", static_cast<long long>(nowNs()));
    } else if (first == paneFrames.size()) {
        std::printf("nomatch %lld\n", static_cast<long long>(nowNs()));
    } else {
        for (size_t i = 0; i < first; ++i)
            std::printf("blank %lld\n", static_cast<long long>(paneFrames[i].at));
        const PaneFrame& frame = paneFrames[first];
        std::printf("text %lld\n", static_cast<long long>(frame.at));
        // The main thread's processor time to that frame (from the
        // process's start), in microseconds: what the launch cost apart
        // from waiting for a processor on a busy machine.
        std::printf("cpu %lld\n", frame.cpuMicroseconds);
        std::printf("rq %lld\n", frame.runQueueMicroseconds);
    }
    std::fflush(stdout);
    // Measured: the process ends without tearing the document down.
    std::_Exit(0);
}

// Watches the pane until the window has settled: its line index complete
// and 300 ms without a frame of the pane (a caret blinks more slowly).
void watchUntilSettled(tavrin::render::TextPane* pane) {
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, [] {
        if (!framedPane) return;
        if (!framedPane->renderer().snapshots().lines.isComplete) return;
        static int64_t completeSince = 0;
        if (!completeSince) completeSince = nowNs();
        const int64_t quietFrom = std::max(completeSince, paneFrames.back().at);
        if (nowNs() - quietFrom < 300'000'000) return;
        reportFirstLine(framedPane);
    });
    framedPane = pane;
    timer->start();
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
    probe->onFlushed = [](QWidget* window, bool) {
        const int64_t at = nowNs();
        if (auto* dialog = qobject_cast<QDialog*>(window)) {
            if (panelSeen || dialog->windowTitle() != QStringLiteral("Open Large File")) return;
            panelSeen = true;
            std::printf("panel %lld\n", static_cast<long long>(at));
            // Answered with Return (its default button is Open): at once, or
            // after TAVRIN_LAUNCH_ANSWER_MS, as a user who reads the panel
            // first (the main thread's idle warm-up runs meanwhile).
            const char* after = std::getenv("TAVRIN_LAUNCH_ANSWER_MS");
            QTimer::singleShot(after ? std::atoi(after) : 0, dialog, [dialog] {
                std::printf("answered %lld\n", static_cast<long long>(nowNs()));
                tavrin::bench::postKey(dialog, Qt::Key_Return);
            });
            return;
        }
        tavrin::render::TextPane* pane = textPaneOf(window);
        if (!pane) {
            std::printf("flush %lld\n", static_cast<long long>(at));
            return;
        }
        // The flush showed the pane; whether it drew the first line is
        // known once the window has settled.
        paneFrames.push_back({at, tavrin::bench::flushedPixels(pane->viewport(), topRows(pane)),
                              static_cast<long long>(tavrin::bench::threadCpuMilliseconds() * 1000),
                              threadRunQueueMicroseconds()});
        if (!framedPane) watchUntilSettled(pane);
    };
}

Q_COREAPP_STARTUP_FUNCTION(installChildProbe)

// Whether the file's first line holds a character that draws (not only
// spaces, tabs or a byte order mark).
bool firstLineHasText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line)) return false;
    if (line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
    return std::any_of(line.begin(), line.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte != ' ' && byte != '\t' && byte != '\r' && byte != 0 && byte != 0xFE &&
               byte != 0xFF;
    });
}

struct Run {
    double panel = -1;  // launch (exec) → panel frame
    double answerToText = -1;
    double text = -1;       // launch (exec) → first line drawn
    double appToText = -1;  // application object made → first line drawn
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
    // posix_spawn returns once the child has run its exec: the start lies
    // at most this far before the exec.
    const int64_t execReturned = nowNs();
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
    if (verbose)
        std::printf("  %-12s %8.1f ms after launch\n", "exec done", ms(start, execReturned));
    while (lines >> what >> at) {
        if (verbose && what != "cpu" && what != "appcpu" && what != "rq" && what != "apprq" &&
            what != "notext" && what != "nomatch")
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
        std::cerr << (output.find("notext ") != std::string::npos
                          ? "ui-launch-bench: the settled window shows no text in the first row"
                          : "ui-launch-bench: no frame drew the first line")
                  << "; the process said:\n"
                  << output;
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
    if (!firstLineHasText(file)) {
        std::cerr << "ui-launch-bench: the first line of " << file
                  << " is empty or blank (or the file cannot be read): there is no text to wait "
                     "for\n";
        return 1;
    }
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::vector<double> panel, answer, text, appToText, cpu, appCpu;
    int blank = 0;
    for (int i = 0; i < runs; ++i) {
        auto run = launchOnce(self, file);
        if (!run) return 1;
        std::printf("run %d: launch → %s%.1f ms", i + 1,
                    run->panel >= 0 ? "panel " : "first line drawn ",
                    run->panel >= 0 ? run->panel : run->text);
        if (run->panel >= 0)
            std::printf(", answer → first line drawn %.1f ms", run->answerToText);
        else
            std::printf(" (application object → first line drawn %.1f ms)", run->appToText);
        std::printf(", main thread's processor time %.1f ms (%.1f ms from the application object)",
                    run->mainCpu, run->appCpu);
        if (run->appRunQueue >= 0 && run->panel < 0) {
            // The rest of the wall time the main thread was blocked: a
            // lock, a read from disk, a wait for another thread.
            std::printf(
                "; of the application object → first line, %.1f ms waiting for a processor, "
                "%.1f ms blocked",
                run->appRunQueue, std::max(0.0, run->appToText - run->appCpu - run->appRunQueue));
        }
        if (run->blankFrames)
            std::printf(" (%d frames of the pane before, without the first line)",
                        run->blankFrames);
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
        tavrin::bench::printFrameRow("launch (exec) → first line drawn, " + name, text, "all<50");
        tavrin::bench::printFrameRow(
            "  of it, application made → first line drawn (first open), " + name, appToText,
            "info");
    }
    if (!panel.empty()) {
        tavrin::bench::printFrameRow("launch (exec) → Open Large File panel, " + name, panel,
                                     "all<150");
        tavrin::bench::printFrameRow("panel answered → first line drawn, " + name, answer,
                                     "all<50");
    }
    std::printf("main thread's processor time to the first line: p50 %.1f ms, max %.1f ms\n",
                tavrin::bench::percentile(cpu, 0.5), *std::max_element(cpu.begin(), cpu.end()));
    std::printf("  of it from the application object made: p50 %.1f ms, max %.1f ms\n",
                tavrin::bench::percentile(appCpu, 0.5),
                *std::max_element(appCpu.begin(), appCpu.end()));
    if (blank) std::printf("frames of the text pane before the first line was drawn: %d\n", blank);
    return 0;
}
