// x-key-to-pixels: the time from a key sent through the X server (XTest) to
// the first change of a window's pixels the server reports (XDamage), seen
// from outside the application, as a user's screen sees it. Works with any X
// client, so the same run can time a peer (less or cat in an xterm).
//
//   x-key-to-pixels --window ID|--name TEXT --key KEYSYM [--mods ctrl,shift,alt]
//                   [--count N] [--warmup N] [--gap-ms MS] [--timeout-ms MS]
//                   [--min-width PX] [--label TEXT] [--rects] [--each]
//
// Each key is pressed and released once; the clock stops at the first damage
// rectangle at least --min-width pixels wide (a blinking caret, a few pixels
// wide, is not a response). Between keys the tool waits --gap-ms and drops
// the damage that arrived meanwhile. Prints one line: label, n, p50, p99,
// max in milliseconds and the number of keys that showed no change. With
// --rects, also every damage rectangle of the last key and the 200 ms after
// it (which parts of the window a key repaints). With --each, also a line
// "key<TAB>start<TAB>ms" per timed key, start in seconds of CLOCK_MONOTONIC
// (the clock of `perf record -k CLOCK_MONOTONIC`, so a slow key can be found
// in a trace of the same run).

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::optional<Window> window;
    std::string name;
    std::string key;
    std::string mods;
    std::string label;
    int count = 200;
    int warmup = 5;
    int gapMs = 120;
    int timeoutMs = 1000;
    int minWidth = 40;
    bool rects = false;
    bool each = false;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: x-key-to-pixels --window ID|--name TEXT --key KEYSYM [--mods "
                 "ctrl,shift,alt] [--count N] [--warmup N] [--gap-ms MS] [--timeout-ms MS] "
                 "[--min-width PX] [--label TEXT] [--rects] [--each]\n");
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
        } else if (a == "--min-width") {
            o.minWidth = std::atoi(v);
        } else {
            usage();
        }
    }
    if ((!o.window && o.name.empty()) || o.key.empty() || o.count < 1) usage();
    if (o.label.empty()) o.label = o.mods.empty() ? o.key : o.mods + "+" + o.key;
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
    const std::optional<Window> window =
        o.window ? o.window : findWindow(d, DefaultRootWindow(d), o.name);
    if (!window) {
        std::fprintf(stderr, "x-key-to-pixels: no window named like \"%s\"\n", o.name.c_str());
        return 1;
    }
    const KeySym sym = XStringToKeysym(o.key.c_str());
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
    if (!code) {
        std::fprintf(stderr, "x-key-to-pixels: unknown key %s\n", o.key.c_str());
        return 1;
    }
    const auto mods = modifierCodes(d, o.mods);
    XSetInputFocus(d, *window, RevertToParent, CurrentTime);
    const Damage damage = XDamageCreate(d, *window, XDamageReportRawRectangles);
    XSync(d, False);

    // Waits for a wide enough damage rectangle until `deadline`; true when
    // one came. Every event read is dropped.
    bool printRects = false;
    const auto waitForChange = [&](Clock::time_point deadline, bool stopAtChange) {
        bool changed = false;
        for (;;) {
            while (XPending(d)) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type == eventBase + XDamageNotify) {
                    const auto* n = reinterpret_cast<XDamageNotifyEvent*>(&event);
                    if (n->area.width >= o.minWidth) changed = true;
                    if (printRects)
                        std::printf("  damage %dx%d at %d,%d\n", n->area.width, n->area.height,
                                    n->area.x, n->area.y);
                }
            }
            if (changed && stopAtChange) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) return changed;
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(std::min<long long>(left, 50)));
        }
    };

    std::vector<double> times;
    int missed = 0;
    for (int i = 0; i < o.warmup + o.count; ++i) {
        // Let the previous key's frames, and any late repaint, land first.
        waitForChange(Clock::now() + std::chrono::milliseconds(o.gapMs), false);
        XDamageSubtract(d, damage, None, None);
        for (KeyCode m : mods) XTestFakeKeyEvent(d, m, True, CurrentTime);
        const auto start = Clock::now();
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        for (auto m = mods.rbegin(); m != mods.rend(); ++m)
            XTestFakeKeyEvent(d, *m, False, CurrentTime);
        XFlush(d);
        const bool changed = waitForChange(start + std::chrono::milliseconds(o.timeoutMs), true);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (i < o.warmup) continue;
        if (o.each)
            std::printf("key\t%.6f\t%.2f\n",
                        std::chrono::duration<double>(start.time_since_epoch()).count(),
                        changed ? ms : -1.0);
        if (changed) {
            times.push_back(ms);
        } else {
            ++missed;
        }
    }
    if (o.rects) {
        printRects = true;
        XDamageSubtract(d, damage, None, None);
        XTestFakeKeyEvent(d, code, True, CurrentTime);
        XTestFakeKeyEvent(d, code, False, CurrentTime);
        XFlush(d);
        waitForChange(Clock::now() + std::chrono::milliseconds(200), false);
        printRects = false;
    }
    std::printf("%-28s n=%zu p50=%.1f p99=%.1f max=%.1f ms  no change: %d\n", o.label.c_str(),
                times.size(), percentile(times, 0.5), percentile(times, 0.99),
                times.empty() ? 0.0 : *std::max_element(times.begin(), times.end()), missed);
    XDamageDestroy(d, damage);
    XCloseDisplay(d);
    return 0;
}
