// x-key-to-pixels: the time from a key sent through the X server (XTest) to
// the window's pixels showing its result, as the X server reports its
// drawing (XDamage), seen from outside the application, as a user's screen
// sees it. Works with any X client, so the same run can time a peer (less or
// cat in an xterm).
//
//   x-key-to-pixels --window ID|--name TEXT --key KEYSYM [--mods ctrl,shift,alt]
//                   [--count N] [--warmup N] [--gap-ms MS] [--timeout-ms MS]
//                   [--settle-ms MS] [--still-ms MS] [--share S] [--min-width PX]
//                   [--label TEXT] [--rects] [--each]
//   x-key-to-pixels --launch COMMAND [the same options but --window, --name,
//                   --key and --mods]
//
// With --launch, each timed "key" is the command started (sh -c, in a process
// group of its own) and the watched window is the whole screen: the clock
// runs from the spawn to the screen showing what the command drew, and the
// command's process group is killed once the screen has settled. A blank
// window is no answer: of the pixels the launch changed, those of the
// colour most of them took (the new window's background) do not count
// (FrameRules.h, launchBefore), so the page clock stops when the
// window's text is drawn. The settle time counts from the first damage.
//
// Each key is pressed and released once. The window's pixels are read
// before the key and once its drawing has settled (no damage for
// --settle-ms, 100; at most --timeout-ms, 1000, after the key); the pixels
// that differ are what the key changed for good. Each damage rectangle is
// stamped with the time it arrived, and each changed pixel counts as drawn
// at the last rectangle that covered it. Two clocks per key:
//   - page: the time by which --share (0.9) of the changed pixels were drawn
//     (FrameRules.h, settledPixelsTime): a terminal that draws a page line
//     by line has answered when nearly all its lines are drawn, not at the
//     first;
//   - first: the first damage rectangle at least --min-width pixels wide (a
//     blinking caret, a few pixels wide, is not a response).
// Before the first key the tool waits until the window has been still for
// --still-ms (500; at most a minute: a log still being indexed repaints its
// status bar). Between keys it waits --gap-ms and drops the damage that
// arrived meanwhile. Prints one line: label, then n, p50, p99 and max of
// both clocks in milliseconds, and the keys without a page time (no pixel
// changed for good, or the share was not reported drawn). With --rects, also every damage
// rectangle of the last key and the 200 ms after it (which parts of the
// window a key repaints). With --each, also a line
// "key<TAB>start<TAB>page ms<TAB>first ms<TAB>changed pixels" per timed key,
// start in seconds of CLOCK_MONOTONIC (the clock of
// `perf record -k CLOCK_MONOTONIC`, so a slow key can be found in a trace of
// the same run).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "FrameRules.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::optional<Window> window;
    std::string name;
    std::string key;
    std::string mods;
    std::string launch;
    std::string label;
    int count = 200;
    int warmup = 5;
    int gapMs = 120;
    int timeoutMs = 1000;
    int settleMs = 100;
    int stillMs = 500;
    double share = 0.9;
    int minWidth = 40;
    bool rects = false;
    bool each = false;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: x-key-to-pixels --window ID|--name TEXT --key KEYSYM [--mods "
                 "ctrl,shift,alt] [--count N] [--warmup N] [--gap-ms MS] [--timeout-ms MS] "
                 "[--settle-ms MS] [--still-ms MS] [--share S] [--min-width PX] [--label TEXT] "
                 "[--rects] "
                 "[--each]\n"
                 "       x-key-to-pixels --launch COMMAND [--count N] [--warmup N] [--gap-ms MS] "
                 "[--timeout-ms MS] [--settle-ms MS] [--still-ms MS] [--share S] [--min-width PX] "
                 "[--label TEXT] [--each]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rects" || a == "--each") {
            (a == "--rects" ? o.rects : o.each) = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        const char* v = argv[++i];
        if (a == "--window") {
            o.window = static_cast<Window>(std::strtoul(v, nullptr, 0));
        } else if (a == "--name") {
            o.name = v;
        } else if (a == "--key") {
            o.key = v;
        } else if (a == "--mods") {
            o.mods = v;
        } else if (a == "--launch") {
            o.launch = v;
        } else if (a == "--label") {
            o.label = v;
        } else if (a == "--count") {
            o.count = std::atoi(v);
        } else if (a == "--warmup") {
            o.warmup = std::atoi(v);
        } else if (a == "--gap-ms") {
            o.gapMs = std::atoi(v);
        } else if (a == "--timeout-ms") {
            o.timeoutMs = std::atoi(v);
        } else if (a == "--still-ms") {
            o.stillMs = std::atoi(v);
        } else if (a == "--settle-ms") {
            o.settleMs = std::atoi(v);
        } else if (a == "--share") {
            o.share = std::atof(v);
        } else if (a == "--min-width") {
            o.minWidth = std::atoi(v);
        } else {
            usage();
        }
    }
    const bool target = o.launch.empty() ? (o.window || !o.name.empty()) && !o.key.empty()
                                         : !o.window && o.name.empty() && o.key.empty();
    if (!target || o.count < 1 || o.share <= 0 || o.share > 1) usage();
    if (o.label.empty())
        o.label = !o.launch.empty() ? o.launch : o.mods.empty() ? o.key : o.mods + "+" + o.key;
    return o;
}

// The first mapped window whose name contains `name`, searched depth first.
std::optional<Window> findWindow(Display* d, Window w, const std::string& name) {
    char* title = nullptr;
    if (XFetchName(d, w, &title) && title) {
        const bool hit = std::string(title).find(name) != std::string::npos;
        XFree(title);
        XWindowAttributes attributes;
        if (hit && XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable)
            return w;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < n && !found; ++i) found = findWindow(d, children[i], name);
    if (children) XFree(children);
    return found;
}

// Starts `command` through sh in a process group of its own (so that the
// whole group can be killed); none when it cannot be started.
std::optional<pid_t> spawnGroup(const std::string& command) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string shell = "/bin/sh", dashC = "-c", text = command;
    char* args[] = {shell.data(), dashC.data(), text.data(), nullptr};
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, args, environ);
    posix_spawnattr_destroy(&attributes);
    if (failed) return std::nullopt;
    return pid;
}

void killGroup(pid_t pid) {
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

std::vector<KeyCode> modifierCodes(Display* d, const std::string& mods) {
    std::vector<KeyCode> codes;
    const auto has = [&](const char* m) { return mods.find(m) != std::string::npos; };
    if (has("ctrl")) codes.push_back(XKeysymToKeycode(d, XK_Control_L));
    if (has("shift")) codes.push_back(XKeysymToKeycode(d, XK_Shift_L));
    if (has("alt")) codes.push_back(XKeysymToKeycode(d, XK_Alt_L));
    return codes;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "x-key-to-pixels: cannot open the display\n");
        return 1;
    }
    // A window may go while it is watched (a key that closes a panel); its
    // damage goes with it, and the errors that follow are not failures.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // eventBase: where the damage extension's events are numbered from.
    int eventBase = 0, errorBase = 0, testEvents = 0, testErrors = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(d, &eventBase, &errorBase) ||
        !XTestQueryExtension(d, &testEvents, &testErrors, &major, &minor)) {
        std::fprintf(stderr, "x-key-to-pixels: the server lacks XDamage or XTest\n");
        return 1;
    }
    const bool launching = !o.launch.empty();
    const std::optional<Window> window = launching  ? DefaultRootWindow(d)
                                         : o.window ? o.window
                                                    : findWindow(d, DefaultRootWindow(d), o.name);
    if (!window) {
        std::fprintf(stderr, "x-key-to-pixels: no window named like \"%s\"\n", o.name.c_str());
        return 1;
    }
    const KeySym sym = launching ? NoSymbol : XStringToKeysym(o.key.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (!code && !launching) {
        std::fprintf(stderr, "x-key-to-pixels: unknown key %s\n", o.key.c_str());
        return 1;
    }
    const auto mods = modifierCodes(d, o.mods);
    if (!launching) XSetInputFocus(d, *window, RevertToParent, CurrentTime);
    const Damage damage = XDamageCreate(d, *window, XDamageReportRawRectangles);
    XSync(d, False);

    // The window's pixels now (32 bits each; the frame rules compare them).
    struct Pixels {
        XImage* image = nullptr;
        ~Pixels() {
            if (image) XDestroyImage(image);
        }
        tavrin::bench::PixelView view() const {
            if (!image) return {};
            return {reinterpret_cast<const uint32_t*>(image->data), image->width, image->height,
                    image->bytes_per_line / 4};
        }
    };
    const auto grab = [&](Pixels& into) {
        if (into.image) XDestroyImage(into.image);
        into.image = nullptr;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, *window, &attributes)) return false;
        into.image = XGetImage(d, *window, 0, 0, static_cast<unsigned>(attributes.width),
                               static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        return into.image && into.image->bits_per_pixel == 32;
    };

    // Reads damage until `deadline`, or until `settleMs` passed without any
    // (when `settleMs` >= 0; with `quietUntilFirst`, counted from the first
    // damage only); every rectangle is stamped with the time it arrived,
    // from `start`, and kept in `rects` when given. Returns whether any came.
    bool printRects = false;
    const auto readDamage = [&](Clock::time_point start, Clock::time_point deadline, int settleMs,
                                std::vector<tavrin::bench::DamageRect>* rects,
                                bool quietUntilFirst = false) {
        bool any = false;
        auto lastDamage = Clock::now();
        for (;;) {
            while (XPending(d)) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type != eventBase + XDamageNotify) continue;
                const auto* n = reinterpret_cast<XDamageNotifyEvent*>(&event);
                lastDamage = Clock::now();
                any = true;
                if (rects)
                    rects->push_back(
                        {std::chrono::duration<double, std::milli>(lastDamage - start).count(),
                         n->area.x, n->area.y, n->area.width, n->area.height});
                if (printRects)
                    std::printf("  damage %dx%d at %d,%d\n", n->area.width, n->area.height,
                                n->area.x, n->area.y);
            }
            const auto now = Clock::now();
            if (now >= deadline) return any;
            if (settleMs >= 0 && (any || !quietUntilFirst) &&
                now - lastDamage >= std::chrono::milliseconds(settleMs))
                return any;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(std::clamp<long long>(left, 1, 10)));
        }
    };

    // A still window to start from.
    if (o.stillMs > 0) {
        const auto start = Clock::now();
        readDamage(start, start + std::chrono::seconds(60), o.stillMs, nullptr);
    }
    std::vector<double> pageTimes, firstTimes;
    int missed = 0;
    Pixels before, after;
    std::vector<tavrin::bench::DamageRect> rects;
    for (int i = 0; i < o.warmup + o.count; ++i) {
        // Let the previous key's frames, and any late repaint, land first.
        const auto gapStart = Clock::now();
        readDamage(gapStart, gapStart + std::chrono::milliseconds(o.gapMs), -1, nullptr);
        if (!grab(before)) {
            std::fprintf(stderr, "x-key-to-pixels: cannot read the window's pixels\n");
            return 1;
        }
        XDamageSubtract(d, damage, None, None);
        rects.clear();
        std::optional<pid_t> launched;
        for (KeyCode m : mods) XTestFakeKeyEvent(d, m, True, CurrentTime);
        const auto start = Clock::now();
        if (launching) {
            launched = spawnGroup(o.launch);
            if (!launched) {
                std::fprintf(stderr, "x-key-to-pixels: cannot start %s\n", o.launch.c_str());
                return 1;
            }
        } else {
            XTestFakeKeyEvent(d, code, True, CurrentTime);
            XTestFakeKeyEvent(d, code, False, CurrentTime);
        }
        for (auto m = mods.rbegin(); m != mods.rend(); ++m)
            XTestFakeKeyEvent(d, *m, False, CurrentTime);
        XFlush(d);
        readDamage(start, start + std::chrono::milliseconds(o.timeoutMs), o.settleMs, &rects,
                   launching);
        // A key that closed the window (a panel's Return) leaves nothing to
        // read: no page time.
        const bool grabbed = grab(after);
        if (launched) {
            killGroup(*launched);
            // The screen as the launch left it, once its windows are gone.
            const auto gone = Clock::now();
            readDamage(gone, gone + std::chrono::seconds(5), o.settleMs, nullptr);
        }
        if (i < o.warmup) continue;
        std::optional<double> first;
        for (const auto& rect : rects) {
            if (rect.width >= o.minWidth) {
                first = rect.ms;
                break;
            }
        }
        std::vector<uint32_t> blankWindow;
        tavrin::bench::PixelView from = before.view();
        if (launching && grabbed) {
            blankWindow = tavrin::bench::launchBefore(before.view(), after.view(), rects);
            from = {blankWindow.data(), after.view().width, after.view().height,
                    after.view().width};
        }
        const auto page = grabbed
                              ? tavrin::bench::settledPixelsTime(from, after.view(), rects, o.share)
                              : tavrin::bench::SettledPixels{};
        if (o.each)
            std::printf("key\t%.6f\t%.2f\t%.2f\t%lld\n",
                        std::chrono::duration<double>(start.time_since_epoch()).count(),
                        page.ms.value_or(-1.0), first.value_or(-1.0),
                        static_cast<long long>(page.changed));
        if (page.ms)
            pageTimes.push_back(*page.ms);
        else
            ++missed;
        if (first) firstTimes.push_back(*first);
    }
    if (o.rects && !launching) {
        printRects = true;
        XDamageSubtract(d, damage, None, None);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XFlush(d);
        const auto start = Clock::now();
        readDamage(start, start + std::chrono::milliseconds(200), -1, nullptr);
        printRects = false;
    }
    const auto maxOf = [](const std::vector<double>& v) {
        return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
    };
    std::printf(
        "%-28s page (%.0f %% of the changed pixels drawn) n=%zu p50=%.1f p99=%.1f max=%.1f ms  "
        "first change (>= %d px wide) n=%zu p50=%.1f p99=%.1f max=%.1f ms  no change: %d\n",
        o.label.c_str(), o.share * 100, pageTimes.size(), percentile(pageTimes, 0.5),
        percentile(pageTimes, 0.99), maxOf(pageTimes), o.minWidth, firstTimes.size(),
        percentile(firstTimes, 0.5), percentile(firstTimes, 0.99), maxOf(firstTimes), missed);
    XDamageDestroy(d, damage);
    XCloseDisplay(d);
    return 0;
}
