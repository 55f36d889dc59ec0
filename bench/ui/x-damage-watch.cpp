// x-damage-watch: what a window (or the whole screen) has drawn over a span
// of time, as the X server reports it (XDamage), seen from outside the
// application: every damaged rectangle stamped with the time it arrived.
// Used to see which parts of a window an application repaints while it works
// on its own (a file being indexed, a filter or a find running), and how
// long the screen went without an update meanwhile.
//
//   x-damage-watch [--window ID|--name TEXT] [--duration-ms MS] [--launch COMMAND]
//                  [--keys KEYSYM[,KEYSYM...] --every-ms MS] [--trigger KEYSYM[,...]]
//                  [--trigger-ms MS] [--area WxH] [--each] [--label TEXT]
//
// Watches the window named like TEXT (or with the given id; the root window,
// so the whole screen, without either) for --duration-ms (5000). The clock
// starts when the watch does; with --launch, COMMAND is then started through
// sh in a process group of its own and killed at the end.
// --keys sends the given keys through the X server (XTest), one press and
// release every --every-ms, cycling through the list, for the whole span: a
// steady stream of small screen updates (a text cursor moved to and fro)
// whose pauses show when the application's main thread was held.
// --trigger sends its keys once, at --trigger-ms (0) after the start (a
// Return that starts a filter); the gaps are measured from that moment.
// Prints, with --each, one line per rectangle ("damage<TAB>ms<TAB>x<TAB>y
// <TAB>w<TAB>h"); then a summary: rectangles and their pixels, how many
// covered at least --area (a whole text area: 1600x894 by default) and when
// the first and last of those came, the rectangles grouped by size and
// place (largest first), and the longest gaps between two damage reports
// after the trigger (at most the five longest, with when they began).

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
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "XBenchWindows.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::bench::findWindow;
using tavrin::bench::killGroup;
using tavrin::bench::spawnGroup;

struct Options {
    std::optional<Window> window;
    std::string name;
    std::string launch;
    std::string label;
    std::vector<std::string> keys;
    std::vector<std::string> trigger;
    int durationMs = 5000;
    int everyMs = 5;
    int triggerMs = 0;
    int areaWidth = 1600;
    int areaHeight = 894;
    bool each = false;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: x-damage-watch [--window ID|--name TEXT] [--duration-ms MS] "
                 "[--launch COMMAND] [--keys KEYSYM[,KEYSYM...] --every-ms MS] "
                 "[--trigger KEYSYM[,...]] [--trigger-ms MS] [--area WxH] [--each] "
                 "[--label TEXT]\n");
    std::exit(2);
}

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    size_t from = 0;
    while (from <= text.size()) {
        const size_t comma = text.find(',', from);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > from) parts.push_back(text.substr(from, end - from));
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return parts;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--each") {
            o.each = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        const char* v = argv[++i];
        if (a == "--window") {
            o.window = static_cast<Window>(std::strtoul(v, nullptr, 0));
        } else if (a == "--name") {
            o.name = v;
        } else if (a == "--launch") {
            o.launch = v;
        } else if (a == "--label") {
            o.label = v;
        } else if (a == "--keys") {
            o.keys = splitList(v);
        } else if (a == "--trigger") {
            o.trigger = splitList(v);
        } else if (a == "--duration-ms") {
            o.durationMs = std::atoi(v);
        } else if (a == "--every-ms") {
            o.everyMs = std::atoi(v);
        } else if (a == "--trigger-ms") {
            o.triggerMs = std::atoi(v);
        } else if (a == "--area") {
            if (std::sscanf(v, "%dx%d", &o.areaWidth, &o.areaHeight) != 2) usage();
        } else {
            usage();
        }
    }
    if (o.durationMs < 1 || o.everyMs < 1 || (o.window && !o.name.empty())) usage();
    if (o.label.empty()) o.label = !o.name.empty() ? o.name : "screen";
    return o;
}

struct Rect {
    double ms = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

std::vector<KeyCode> keyCodes(Display* d, const std::vector<std::string>& names) {
    std::vector<KeyCode> codes;
    for (const auto& name : names) {
        const KeySym sym = XStringToKeysym(name.c_str());
        const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
        if (!code) {
            std::fprintf(stderr, "x-damage-watch: unknown key %s\n", name.c_str());
            std::exit(2);
        }
        codes.push_back(code);
    }
    return codes;
}

void press(Display* d, KeyCode code) {
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    int eventBase = 0;
    Display* d = tavrin::bench::openDamageDisplay("x-damage-watch", eventBase);
    if (!d) return 1;
    const std::optional<Window> window = o.window ? o.window
                                         : !o.name.empty()
                                             ? findWindow(d, DefaultRootWindow(d), o.name)
                                             : DefaultRootWindow(d);
    if (!window) {
        std::fprintf(stderr, "x-damage-watch: no window named like \"%s\"\n", o.name.c_str());
        return 1;
    }
    const auto keys = keyCodes(d, o.keys);
    const auto trigger = keyCodes(d, o.trigger);
    const Damage damage = XDamageCreate(d, *window, XDamageReportRawRectangles);
    XSync(d, False);

    std::vector<Rect> rects;
    const auto start = Clock::now();
    const auto since = [&](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(t - start).count();
    };
    std::optional<pid_t> launched;
    if (!o.launch.empty()) {
        launched = spawnGroup(o.launch);
        if (!launched) {
            std::fprintf(stderr, "x-damage-watch: cannot start %s\n", o.launch.c_str());
            return 1;
        }
    }
    const auto end = start + std::chrono::milliseconds(o.durationMs);
    const auto every = std::chrono::milliseconds(o.everyMs);
    auto nextKey = start;
    size_t keyIndex = 0;
    bool triggered = trigger.empty();
    const auto triggerAt = start + std::chrono::milliseconds(o.triggerMs);
    for (;;) {
        while (XPending(d)) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type != eventBase + XDamageNotify) continue;
            const auto* n = reinterpret_cast<XDamageNotifyEvent*>(&event);
            rects.push_back(
                {since(Clock::now()), n->area.x, n->area.y, n->area.width, n->area.height});
        }
        const auto now = Clock::now();
        if (now >= end) break;
        if (!triggered && now >= triggerAt) {
            for (KeyCode code : trigger) press(d, code);
            XFlush(d);
            triggered = true;
        }
        if (!keys.empty() && now >= nextKey) {
            press(d, keys[keyIndex++ % keys.size()]);
            XFlush(d);
            nextKey += every;
            if (nextKey < now) nextKey = now + every;
        }
        auto wake = end;
        if (!keys.empty()) wake = std::min(wake, nextKey);
        if (!triggered) wake = std::min(wake, triggerAt);
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(wake - Clock::now()).count();
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(std::clamp<long long>((left + 999) / 1000, 0, 10)));
    }
    if (launched) killGroup(*launched);
    XDamageDestroy(d, damage);
    XCloseDisplay(d);

    if (o.each)
        for (const auto& r : rects)
            std::printf("damage\t%.2f\t%d\t%d\t%d\t%d\n", r.ms, r.x, r.y, r.width, r.height);

    long long pixels = 0;
    int whole = 0;
    std::optional<double> firstWhole, lastWhole;
    // Size and place → count, first and last time.
    std::map<std::tuple<int, int, int, int>, std::tuple<int, double, double>> groups;
    for (const auto& r : rects) {
        pixels += static_cast<long long>(r.width) * r.height;
        if (r.width >= o.areaWidth && r.height >= o.areaHeight) {
            ++whole;
            if (!firstWhole) firstWhole = r.ms;
            lastWhole = r.ms;
        }
        auto& [count, first, last] = groups[{r.width, r.height, r.x, r.y}];
        if (count++ == 0) first = r.ms;
        last = r.ms;
    }
    std::printf("%s: %zu rectangles, %.1f Mpixels; %d of at least %dx%d", o.label.c_str(),
                rects.size(), static_cast<double>(pixels) / 1e6, whole, o.areaWidth, o.areaHeight);
    if (firstWhole) std::printf(" (from %.0f to %.0f ms)", *firstWhole, *lastWhole);
    std::printf("\n");
    std::vector<std::pair<std::tuple<int, int, int, int>, std::tuple<int, double, double>>> sorted(
        groups.begin(), groups.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        const auto area = [](const auto& g) {
            return static_cast<long long>(std::get<0>(g.first)) * std::get<1>(g.first);
        };
        return area(a) > area(b);
    });
    for (size_t i = 0; i < sorted.size() && i < 12; ++i) {
        const auto& [w, h, x, y] = sorted[i].first;
        const auto& [count, first, last] = sorted[i].second;
        std::printf("  %dx%d at %d,%d: %d (%.0f to %.0f ms)\n", w, h, x, y, count, first, last);
    }
    if (sorted.size() > 12) std::printf("  ... %zu more sizes and places\n", sorted.size() - 12);

    // Gaps between damage reports, from the trigger on.
    const double from = trigger.empty() ? 0.0 : static_cast<double>(o.triggerMs);
    std::vector<std::pair<double, double>> gaps;  // length, start
    double previous = from;
    for (const auto& r : rects) {
        if (r.ms < from) continue;
        gaps.emplace_back(r.ms - previous, previous);
        previous = r.ms;
    }
    gaps.emplace_back(static_cast<double>(o.durationMs) - previous, previous);
    std::sort(gaps.begin(), gaps.end(), std::greater<>());
    std::printf("  longest gaps from %.0f ms:", from);
    for (size_t i = 0; i < gaps.size() && i < 5; ++i)
        std::printf(" %.1f (at %.0f)", gaps[i].first, gaps[i].second);
    std::printf(" ms\n");
    return 0;
}
