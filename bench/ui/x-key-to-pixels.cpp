// x-key-to-pixels: the time from a key sent through the X server (XTest) to
// the window's pixels showing its result, as the X server reports its
// drawing (XDamage), seen from outside the application, as a user's screen
// sees it. Works with any X client, so the same run can time a peer (less or
// cat in an xterm).
//
//   x-key-to-pixels --window ID|--name TEXT (--key KEYSYM [--mods ctrl,shift,alt] | --keys STEPS)
//                   [--setup STEPS] [--count N] [--warmup N] [--gap-ms MS] [--timeout-ms MS]
//                   [--settle-ms MS] [--still-ms MS] [--share S] [--min-width PX]
//                   [--while-busy] [--lead N] [--label TEXT] [--row KEY] [--rects] [--each]
//   x-key-to-pixels --launch COMMAND [--count N] [--warmup N] [--gap-ms MS] [--timeout-ms MS]
//                   [--settle-ms MS] [--tolerance PX] [--label TEXT] [--row KEY] [--each]
//
// Keys. --keys takes steps separated by spaces, timed in turn (and again
// from the first when the count asks for more): each step is keys joined
// by "/", of which the last is timed and those before it are sent first,
// untimed, each left to settle for up to 300 ms
// ("ctrl+l/5/0/percent/Return": Go To, "50%", and the timed Return). A key
// is a keysym with modifiers before it joined by "+" ("Next", "ctrl+End",
// "ctrl+shift+L"; a keysym typed with Shift gets it); "click:X,Y" clicks
// the first button at X,Y of the window. --setup STEPS are sent once,
// untimed, before the first timed key.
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
//     blinking caret, a few pixels wide, is not a response), not in a part
//     the window repaints on its own (below).
// Before the first key the tool waits until the window has been still for
// --still-ms (500; at most a minute: a log still being indexed repaints its
// status bar), but for its blinking caret (damage narrower than
// --min-width). Between keys it waits --gap-ms; what the window draws in
// that gap it drew on its own (a key's drawing settled before it): a
// status bar counting lines while the index builds, a find's count. The
// window is busy at a key when such drawing, at least --min-width wide,
// came in the gap before it; the rectangles it drew there are its own
// while the key is timed: drawing there does not hold back the settle, and
// their pixels are not the key's. With --while-busy only keys at which the
// window is busy are timed: up to --lead (20) keys are sent while it has
// not yet been busy, and the run ends at the third key in a row after it
// was busy at which it is not (or at --count timed keys).
//
// With --launch, each timed "key" is the command started (sh -c, in a
// process group of its own) and the watched window is the whole screen:
// the clock runs from the spawn to the screen showing what the command
// drew, and the command's process group is killed once the screen has
// settled (the settle time counts from the first damage). The screen is
// grabbed where the damage reports say it was drawn as they come in (a
// frame each time), and the clock stops at the first frame whose text area
// shows the text the window settled with, from which on every frame does,
// apart from --tolerance pixels (256: a blinking caret) (FrameRules.h,
// firstSettledAreaTime). The text area is the editor pane's page, the
// bounding box of the largest connected region of the settled window's
// most common colour (textAreaOf): the gutter and the lines of text, not
// the minimap's strip past the scroll bar, the status bar or the tab strip.
// A later repaint of the same text, the minimap filling in and the status
// bar counting lines do not move the clock. Beside it, the last repaint:
// the time by which 90 % of the pixels the launch drew (the window's own
// background left out: a blank window is no answer; launchBefore) were
// drawn for the last time.
//
// Prints one line: label, then n, p50, p99 and max of both clocks in
// milliseconds, and the keys without a page time (no pixel changed for
// good, or the share was not reported drawn). With --row KEY, also a line
// "OUTROW<TAB>KEY<TAB>label<TAB>p50<TAB>p99<TAB>max<TAB>n=N<TAB>missed=M"
// of the page clock (the text clock for a launch) for bench/ui/frames.sh.
// With --rects, also every damage rectangle of the last key and the 200 ms
// after it (which parts of the window a key repaints). With --each, also a
// line "key<TAB>start<TAB>page ms<TAB>first ms<TAB>changed pixels<TAB>busy
// <TAB>step" per timed key (a launch: the text clock as the page), start in
// seconds of CLOCK_MONOTONIC (the clock of `perf record -k CLOCK_MONOTONIC`,
// so a slow key can be found in a trace of the same run), step the key as
// written in --keys or --key ("launch" for a launch), so that a row of
// several keys says which one was slow or changed nothing.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "FrameRules.h"
#include "XBenchWindows.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::bench::DamageRect;
using tavrin::bench::findWindow;
using tavrin::bench::killGroup;
using tavrin::bench::PixelRect;
using tavrin::bench::PixelView;
using tavrin::bench::spawnGroup;

struct Options {
    std::optional<Window> window;
    std::string name;
    std::string key;
    std::string mods;
    std::string keys;
    std::string setup;
    std::string launch;
    std::string label;
    std::string row;
    int count = 200;
    int warmup = 5;
    int gapMs = 120;
    int timeoutMs = 1000;
    int settleMs = 100;
    int stillMs = 500;
    double share = 0.9;
    int minWidth = 40;
    int lead = 20;
    int64_t tolerance = 256;
    bool whileBusy = false;
    bool rects = false;
    bool each = false;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: x-key-to-pixels --window ID|--name TEXT (--key KEYSYM [--mods "
                 "ctrl,shift,alt] | --keys STEPS) [--setup STEPS] [--count N] [--warmup N] "
                 "[--gap-ms MS] [--timeout-ms MS] [--settle-ms MS] [--still-ms MS] [--share S] "
                 "[--min-width PX] [--while-busy] [--lead N] [--label TEXT] [--row KEY] "
                 "[--rects] [--each]\n"
                 "       x-key-to-pixels --launch COMMAND [--count N] [--warmup N] [--gap-ms MS] "
                 "[--timeout-ms MS] [--settle-ms MS] [--tolerance PX] [--label TEXT] [--row KEY] "
                 "[--each]\n");
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rects" || a == "--each" || a == "--while-busy") {
            (a == "--rects" ? o.rects : a == "--each" ? o.each : o.whileBusy) = true;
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
        } else if (a == "--keys") {
            o.keys = v;
        } else if (a == "--setup") {
            o.setup = v;
        } else if (a == "--launch") {
            o.launch = v;
        } else if (a == "--label") {
            o.label = v;
        } else if (a == "--row") {
            o.row = v;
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
        } else if (a == "--lead") {
            o.lead = std::atoi(v);
        } else if (a == "--tolerance") {
            o.tolerance = std::atoll(v);
        } else {
            usage();
        }
    }
    const bool hasKeys = !o.key.empty() != !o.keys.empty();
    const bool target = o.launch.empty() ? (o.window || !o.name.empty()) && hasKeys
                                         : !o.window && o.name.empty() && o.key.empty() &&
                                               o.keys.empty() && o.setup.empty() && !o.whileBusy;
    if (!target || o.count < 1 || o.share <= 0 || o.share > 1) usage();
    if (o.label.empty())
        o.label = !o.launch.empty() ? o.launch
                  : !o.keys.empty() ? o.keys
                  : o.mods.empty()  ? o.key
                                    : o.mods + "+" + o.key;
    return o;
}

// One thing sent to the window: a key with its modifiers, or a click.
struct Action {
    KeyCode code = 0;
    std::vector<KeyCode> mods;
    bool click = false;
    int x = 0;
    int y = 0;
};

// Keys untimed, then the timed one.
struct Step {
    std::vector<Action> before;
    Action timed;
    // As written in --keys or --key (the --each lines name it).
    std::string name;
};

std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by))
        if (!part.empty()) parts.push_back(part);
    return parts;
}

std::optional<Action> parseAction(Display* d, const std::string& text) {
    Action action;
    if (text.rfind("click:", 0) == 0) {
        action.click = true;
        if (std::sscanf(text.c_str() + 6, "%d,%d", &action.x, &action.y) != 2) return std::nullopt;
        return action;
    }
    auto parts = split(text, '+');
    if (text.size() > 1 && text.back() == '+') parts.push_back("plus");
    if (parts.empty()) return std::nullopt;
    bool shift = false;
    for (size_t k = 0; k + 1 < parts.size(); ++k) {
        const std::string& m = parts[k];
        const KeySym modifier = m == "ctrl"    ? XK_Control_L
                                : m == "shift" ? XK_Shift_L
                                : m == "alt"   ? XK_Alt_L
                                               : NoSymbol;
        if (modifier == NoSymbol) return std::nullopt;
        shift = shift || modifier == XK_Shift_L;
        action.mods.push_back(XKeysymToKeycode(d, modifier));
    }
    const KeySym sym = XStringToKeysym(parts.back().c_str());
    if (sym == NoSymbol) return std::nullopt;
    action.code = XKeysymToKeycode(d, sym);
    if (!action.code) return std::nullopt;
    // A keysym on the shifted level of its key ("percent") is typed with
    // Shift.
    if (!shift && XkbKeycodeToKeysym(d, action.code, 0, 0) != sym &&
        XkbKeycodeToKeysym(d, action.code, 0, 1) == sym)
        action.mods.push_back(XKeysymToKeycode(d, XK_Shift_L));
    return action;
}

std::optional<std::vector<Step>> parseSteps(Display* d, const std::string& text) {
    std::vector<Step> steps;
    for (const std::string& word : split(text, ' ')) {
        Step step;
        step.name = word;
        // "/" alone is the keysym "slash"; a step is split on the others.
        const auto keys = split(word, '/');
        if (keys.empty()) return std::nullopt;
        for (size_t k = 0; k < keys.size(); ++k) {
            const auto action = parseAction(d, keys[k]);
            if (!action) {
                std::fprintf(stderr, "x-key-to-pixels: unknown key %s\n", keys[k].c_str());
                return std::nullopt;
            }
            if (k + 1 < keys.size())
                step.before.push_back(*action);
            else
                step.timed = *action;
        }
        steps.push_back(std::move(step));
    }
    return steps;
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

double maxOf(const std::vector<double>& v) {
    return v.empty() ? 0.0 : *std::max_element(v.begin(), v.end());
}

// The screen's pixels read through a shared memory segment (MIT-SHM): a
// part of the screen in about a millisecond, so that frames can be read
// as the damage comes in without holding the server up for long.
class ScreenReader {
public:
    ScreenReader(Display* d, Window root) : display_(d), root_(root) {
        XWindowAttributes attributes;
        if (!XShmQueryExtension(d) || !XGetWindowAttributes(d, root, &attributes)) return;
        visual_ = attributes.visual;
        depth_ = attributes.depth;
        width_ = attributes.width;
        height_ = attributes.height;
        info_.shmid =
            shmget(IPC_PRIVATE, static_cast<size_t>(width_) * height_ * 4, IPC_CREAT | 0600);
        if (info_.shmid < 0) return;
        info_.shmaddr = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
        info_.readOnly = False;
        const bool attached = info_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(d, &info_);
        XSync(d, False);
        shmctl(info_.shmid, IPC_RMID, nullptr);  // gone once both sides detach
        ready_ = attached;
    }
    ~ScreenReader() {
        if (ready_) XShmDetach(display_, &info_);
        if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
    }
    ScreenReader(const ScreenReader&) = delete;
    ScreenReader& operator=(const ScreenReader&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // The pixels of `rect` (clipped to the screen), row by row; false when
    // they cannot be read.
    bool read(PixelRect& rect, std::vector<uint32_t>& out) {
        rect.width = std::min(rect.x + rect.width, width_) - std::max(rect.x, 0);
        rect.height = std::min(rect.y + rect.height, height_) - std::max(rect.y, 0);
        rect.x = std::max(rect.x, 0);
        rect.y = std::max(rect.y, 0);
        if (rect.width <= 0 || rect.height <= 0) return false;
        out.resize(static_cast<size_t>(rect.width) * static_cast<size_t>(rect.height));
        if (ready_) {
            XImage* image = XShmCreateImage(
                display_, visual_, static_cast<unsigned>(depth_), ZPixmap, info_.shmaddr, &info_,
                static_cast<unsigned>(rect.width), static_cast<unsigned>(rect.height));
            const bool got = image && image->bits_per_pixel == 32 &&
                             XShmGetImage(display_, root_, image, rect.x, rect.y, AllPlanes);
            if (got) copyRows(image, out);
            if (image) {
                image->data = nullptr;  // the segment's, not the image's
                XDestroyImage(image);
            }
            return got;
        }
        XImage* image =
            XGetImage(display_, root_, rect.x, rect.y, static_cast<unsigned>(rect.width),
                      static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
        const bool got = image && image->bits_per_pixel == 32;
        if (got) copyRows(image, out);
        if (image) XDestroyImage(image);
        return got;
    }

private:
    static void copyRows(const XImage* image, std::vector<uint32_t>& out) {
        for (int y = 0; y < image->height; ++y)
            std::memcpy(out.data() + static_cast<size_t>(y) * static_cast<size_t>(image->width),
                        image->data + static_cast<ptrdiff_t>(y) * image->bytes_per_line,
                        static_cast<size_t>(image->width) * 4);
    }

    Display* display_;
    Window root_;
    Visual* visual_ = nullptr;
    int depth_ = 0;
    int width_ = 0;
    int height_ = 0;
    XShmSegmentInfo info_{};
    bool ready_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    // eventBase: where the damage extension's events are numbered from.
    int eventBase = 0;
    Display* d = tavrin::bench::openDamageDisplay("x-key-to-pixels", eventBase);
    if (!d) return 1;
    const bool launching = !o.launch.empty();
    const Window root = DefaultRootWindow(d);
    const std::optional<Window> window = launching  ? root
                                         : o.window ? o.window
                                                    : findWindow(d, root, o.name);
    if (!window) {
        std::fprintf(stderr, "x-key-to-pixels: no window named like \"%s\"\n", o.name.c_str());
        return 1;
    }
    std::vector<Step> steps;
    std::vector<Step> setup;
    if (!launching) {
        if (!o.key.empty()) {
            const auto action = parseAction(d, o.key);
            if (!action || action->click) {
                std::fprintf(stderr, "x-key-to-pixels: unknown key %s\n", o.key.c_str());
                return 1;
            }
            Step step{{}, *action, o.key};
            const auto mods = modifierCodes(d, o.mods);
            step.timed.mods.insert(step.timed.mods.begin(), mods.begin(), mods.end());
            steps.push_back(step);
        } else {
            const auto parsed = parseSteps(d, o.keys);
            if (!parsed || parsed->empty()) return 1;
            steps = *parsed;
        }
        const auto parsed = parseSteps(d, o.setup);
        if (!parsed) return 1;
        setup = *parsed;
        XSetInputFocus(d, *window, RevertToParent, CurrentTime);
    }
    const Damage damage = XDamageCreate(d, *window, XDamageReportRawRectangles);
    XSync(d, False);
    std::optional<ScreenReader> screen(std::in_place, d, root);

    // The window's pixels now (32 bits each; the frame rules compare them),
    // read from the screen through the shared segment where the window
    // lies on it (no window manager: nothing covers the watched window),
    // else from the window.
    struct Pixels {
        std::vector<uint32_t> pixels;
        int width = 0;
        int height = 0;
        PixelView view() const { return {pixels.data(), width, height, width}; }
    };
    const auto grab = [&](Pixels& into) {
        into.width = into.height = 0;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(d, *window, &attributes)) return false;
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(d, *window, root, 0, 0, &x, &y, &child);
        PixelRect rect{x, y, attributes.width, attributes.height};
        if (x >= 0 && y >= 0 && x + rect.width <= screen->width() &&
            y + rect.height <= screen->height() && screen->read(rect, into.pixels)) {
            into.width = rect.width;
            into.height = rect.height;
            return true;
        }
        XImage* image = XGetImage(d, *window, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        const bool got = image && image->bits_per_pixel == 32;
        if (got) {
            into.width = image->width;
            into.height = image->height;
            into.pixels.resize(static_cast<size_t>(image->width) * image->height);
            for (int row = 0; row < image->height; ++row)
                std::memcpy(into.pixels.data() + static_cast<size_t>(row) * image->width,
                            image->data + static_cast<ptrdiff_t>(row) * image->bytes_per_line,
                            static_cast<size_t>(image->width) * 4);
        }
        if (image) XDestroyImage(image);
        return got;
    };

    // How damage is read: until a deadline, or until `settleMs` passed
    // without any (when >= 0; with `quietUntilFirst`, counted from the first
    // damage only). Rectangles of the geometries in `own` (drawn by the
    // window on its own) do not hold the settle back. Every rectangle is
    // stamped with the time it arrived, from `start`, and kept in `rects`
    // when given; with `patches`, the screen is read where new damage came,
    // each time the queue is empty (a frame).
    struct Reading {
        int settleMs = -1;
        bool caretIsQuiet = false;  // rectangles narrower than --min-width do not count
        bool quietUntilFirst = false;
        std::vector<DamageRect>* rects = nullptr;
        const std::vector<PixelRect>* own = nullptr;
        std::vector<tavrin::bench::ScreenPatch>* patches = nullptr;
    };
    bool printRects = false;
    const auto readDamage = [&](Clock::time_point start, Clock::time_point deadline,
                                const Reading& how) {
        bool any = false;
        auto lastDamage = Clock::now();
        const auto msSince = [&](Clock::time_point t) {
            return std::chrono::duration<double, std::milli>(t - start).count();
        };
        std::vector<DamageRect> fresh;  // not yet in a patch
        for (;;) {
            while (XPending(d)) {
                XEvent event;
                XNextEvent(d, &event);
                if (event.type != eventBase + XDamageNotify) continue;
                const auto* n = reinterpret_cast<XDamageNotifyEvent*>(&event);
                const auto now = Clock::now();
                const DamageRect rect{msSince(now), n->area.x, n->area.y, n->area.width,
                                      n->area.height};
                const bool own =
                    how.own &&
                    std::any_of(how.own->begin(), how.own->end(), [&](const PixelRect& r) {
                        return r == PixelRect{rect.x, rect.y, rect.width, rect.height};
                    });
                if (!own && !(how.caretIsQuiet && rect.width < o.minWidth)) lastDamage = now;
                any = true;
                if (how.rects) how.rects->push_back(rect);
                if (how.patches) fresh.push_back(rect);
                if (printRects)
                    std::printf("  damage %dx%d at %d,%d\n", n->area.width, n->area.height,
                                n->area.x, n->area.y);
            }
            if (how.patches && !fresh.empty()) {
                // The frame: the screen where the new damage is. Damage that
                // came in while it was read was drawn before the read (the
                // server answers in order): the frame holds it and is stamped
                // when the read ended, else when its last damage came.
                tavrin::bench::ScreenPatch patch{
                    fresh.back().ms, tavrin::bench::boundsOf(fresh), {}};
                fresh.clear();
                if (screen->read(patch.rect, patch.pixels)) {
                    if (QLength(d) > 0) patch.ms = msSince(Clock::now());
                    how.patches->push_back(std::move(patch));
                }
                continue;
            }
            const auto now = Clock::now();
            if (now >= deadline) return any;
            if (how.settleMs >= 0 && (any || !how.quietUntilFirst) &&
                now - lastDamage >= std::chrono::milliseconds(how.settleMs))
                return any;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            pollfd fd{ConnectionNumber(d), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(std::clamp<long long>(left, 1, 10)));
        }
    };
    // Sends one key or click; XTest's clicks are at screen positions.
    const auto send = [&](const Action& action) {
        if (action.click) {
            int x = 0, y = 0;
            Window child = 0;
            XTranslateCoordinates(d, *window, root, action.x, action.y, &x, &y, &child);
            XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
            XTestFakeButtonEvent(d, 1, True, CurrentTime);
            XTestFakeButtonEvent(d, 1, False, CurrentTime);
        } else {
            for (KeyCode m : action.mods) XTestFakeKeyEvent(d, m, True, CurrentTime);
            XTestFakeKeyEvent(d, action.code, True, CurrentTime);
            XTestFakeKeyEvent(d, action.code, False, CurrentTime);
            for (auto m = action.mods.rbegin(); m != action.mods.rend(); ++m)
                XTestFakeKeyEvent(d, *m, False, CurrentTime);
        }
        XFlush(d);
    };
    // An untimed key, left to settle (for at most 300 ms: a window busy
    // with a find repaints its count all along).
    // Parts in `own` the window repaints on its own do not hold it back.
    const auto sendUntimed = [&](const Action& action, const std::vector<PixelRect>* own) {
        send(action);
        const auto start = Clock::now();
        readDamage(start, start + std::chrono::milliseconds(std::min(o.timeoutMs, 300)),
                   {.settleMs = o.settleMs, .own = own});
    };

    // A still window to start from.
    if (o.stillMs > 0) {
        const auto start = Clock::now();
        readDamage(start, start + std::chrono::seconds(60),
                   {.settleMs = o.stillMs, .caretIsQuiet = true});
    }
    for (const Step& step : setup) {
        for (const Action& action : step.before) sendUntimed(action, nullptr);
        sendUntimed(step.timed, nullptr);
    }
    std::vector<double> pageTimes, firstTimes, lastRepaints;
    int missed = 0;
    Pixels before, after;
    std::vector<DamageRect> rects, gapRects;
    std::vector<PixelRect> own;
    std::vector<tavrin::bench::ScreenPatch> patches;
    std::optional<PixelRect> lastTextArea;
    bool seenBusy = false;
    int quietKeys = 0, leadKeys = 0, timed = 0;
    for (int i = 0; timed < o.warmup + o.count; ++i) {
        // Let the previous key's frames, and any late repaint, land first;
        // what comes meanwhile the window draws on its own.
        const auto gapStart = Clock::now();
        gapRects.clear();
        readDamage(gapStart, gapStart + std::chrono::milliseconds(o.gapMs), {.rects = &gapRects});
        own.clear();
        bool busy = false;
        for (const DamageRect& r : gapRects) {
            busy = busy || r.width >= o.minWidth;
            own.push_back({r.x, r.y, r.width, r.height});
        }
        if (o.whileBusy) {
            if (busy) {
                seenBusy = true;
                quietKeys = 0;
            } else if (seenBusy && ++quietKeys >= 3) {
                break;
            } else if (!seenBusy && ++leadKeys > o.lead) {
                break;
            }
        }
        const bool counted = !o.whileBusy || busy;
        const Step* step = launching ? nullptr : &steps[static_cast<size_t>(i) % steps.size()];
        if (step) {
            for (const Action& action : step->before) sendUntimed(action, &own);
        }
        if (!grab(before)) {
            std::fprintf(stderr, "x-key-to-pixels: cannot read the window's pixels\n");
            return 1;
        }
        XDamageSubtract(d, damage, None, None);
        // Damage that came in while the window was read (the server answers
        // in order) was drawn before it: in `before`, not the key's.
        while (QLength(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
        }
        rects.clear();
        patches.clear();
        std::optional<pid_t> launched;
        const auto start = Clock::now();
        if (launching) {
            launched = spawnGroup(o.launch);
            if (!launched) {
                std::fprintf(stderr, "x-key-to-pixels: cannot start %s\n", o.launch.c_str());
                return 1;
            }
        } else {
            send(step->timed);
        }
        readDamage(start, start + std::chrono::milliseconds(o.timeoutMs),
                   {.settleMs = o.settleMs,
                    .quietUntilFirst = launching,
                    .rects = &rects,
                    .own = launching ? nullptr : &own,
                    .patches = launching ? &patches : nullptr});
        // A key that closed the window (a panel's Return) leaves nothing to
        // read: no page time.
        const bool grabbed = grab(after);
        if (launched) {
            killGroup(*launched);
            // The screen as the launch left it, once its windows are gone.
            const auto gone = Clock::now();
            readDamage(gone, gone + std::chrono::seconds(5), {.settleMs = o.settleMs});
        }
        if (!counted) continue;
        if (timed++ < o.warmup) continue;
        // The first change: not a part the window repaints on its own.
        std::optional<double> first;
        for (const auto& rect : rects) {
            const PixelRect where{rect.x, rect.y, rect.width, rect.height};
            if (rect.width >= o.minWidth && std::find(own.begin(), own.end(), where) == own.end()) {
                first = rect.ms;
                break;
            }
        }
        tavrin::bench::SettledPixels page;
        if (launching && grabbed) {
            // The text clock, and beside it the last repaint.
            const auto area = rects.empty() ? std::nullopt
                                            : tavrin::bench::textAreaOf(
                                                  after.view(), tavrin::bench::boundsOf(rects));
            if (area) {
                lastTextArea = area;
                page.ms = tavrin::bench::firstSettledAreaTime(before.view(), patches, after.view(),
                                                              *area, o.tolerance);
                page.changed = area->area();
            }
            const std::vector<uint32_t> blankWindow =
                tavrin::bench::launchBefore(before.view(), after.view(), rects);
            const auto last = tavrin::bench::settledPixelsTime(
                {blankWindow.data(), after.view().width, after.view().height, after.view().width},
                after.view(), rects, o.share);
            if (last.ms) lastRepaints.push_back(*last.ms);
        } else if (grabbed) {
            page =
                tavrin::bench::settledPixelsTime(before.view(), after.view(), rects, o.share, own);
        }
        if (o.each)
            std::printf("key\t%.6f\t%.2f\t%.2f\t%lld\t%d\t%s\n",
                        std::chrono::duration<double>(start.time_since_epoch()).count(),
                        page.ms.value_or(-1.0), first.value_or(-1.0),
                        static_cast<long long>(page.changed), busy ? 1 : 0,
                        step ? step->name.c_str() : "launch");
        if (page.ms)
            pageTimes.push_back(*page.ms);
        else
            ++missed;
        if (first) firstTimes.push_back(*first);
    }
    if (o.rects && !launching) {
        printRects = true;
        XDamageSubtract(d, damage, None, None);
        send(steps.front().timed);
        const auto start = Clock::now();
        readDamage(start, start + std::chrono::milliseconds(200), {});
        printRects = false;
    }
    if (launching) {
        char area[64] = "none";
        if (lastTextArea)
            std::snprintf(area, sizeof area, "%dx%d+%d+%d", lastTextArea->width,
                          lastTextArea->height, lastTextArea->x, lastTextArea->y);
        std::printf(
            "%-28s text (the text area %s as settled) n=%zu p50=%.1f p99=%.1f max=%.1f ms  "
            "last repaint (%.0f %% of the pixels drawn for the last time) n=%zu p50=%.1f "
            "p99=%.1f max=%.1f ms  no text: %d\n",
            o.label.c_str(), area, pageTimes.size(), percentile(pageTimes, 0.5),
            percentile(pageTimes, 0.99), maxOf(pageTimes), o.share * 100, lastRepaints.size(),
            percentile(lastRepaints, 0.5), percentile(lastRepaints, 0.99), maxOf(lastRepaints),
            missed);
    } else {
        std::printf(
            "%-28s page (%.0f %% of the changed pixels drawn) n=%zu p50=%.1f p99=%.1f max=%.1f ms  "
            "first change (>= %d px wide) n=%zu p50=%.1f p99=%.1f max=%.1f ms  no change: %d\n",
            o.label.c_str(), o.share * 100, pageTimes.size(), percentile(pageTimes, 0.5),
            percentile(pageTimes, 0.99), maxOf(pageTimes), o.minWidth, firstTimes.size(),
            percentile(firstTimes, 0.5), percentile(firstTimes, 0.99), maxOf(firstTimes), missed);
    }
    if (!o.row.empty())
        std::printf("OUTROW\t%s\t%s\t%.2f\t%.2f\t%.2f\tn=%zu\tmissed=%d\n", o.row.c_str(),
                    o.label.c_str(), percentile(pageTimes, 0.5), percentile(pageTimes, 0.99),
                    maxOf(pageTimes), pageTimes.size(), missed);
    XDamageDestroy(d, damage);
    screen.reset();
    XCloseDisplay(d);
    return 0;
}
