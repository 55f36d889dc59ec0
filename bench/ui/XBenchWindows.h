#pragma once
// What the X benchmark tools (x-key-to-pixels, x-damage-watch) share: opening
// the display with the extensions they need, finding a window by its name,
// and running a command in a process group of its own.

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

namespace tavrin::bench {

// The display (DISPLAY) with the damage and test extensions; `damageEvents`
// is where the damage extension's events are numbered from. X errors are
// ignored: a watched window may go while it is watched (a key that closes a
// panel), and its damage with it. Prints why, naming `tool`, and returns null
// when the display cannot be opened or lacks an extension.
inline Display* openDamageDisplay(const char* tool, int& damageEvents) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "%s: cannot open the display\n", tool);
        return nullptr;
    }
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    int errorBase = 0, testEvents = 0, testErrors = 0, major = 0, minor = 0;
    if (!XDamageQueryExtension(d, &damageEvents, &errorBase) ||
        !XTestQueryExtension(d, &testEvents, &testErrors, &major, &minor)) {
        std::fprintf(stderr, "%s: the server lacks XDamage or XTest\n", tool);
        return nullptr;
    }
    return d;
}

// The first mapped window whose name contains `name`, searched depth first.
inline std::optional<Window> findWindow(Display* d, Window w, const std::string& name) {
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
inline std::optional<pid_t> spawnGroup(const std::string& command) {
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

// Kills the group `spawnGroup` started and reaps its shell.
inline void killGroup(pid_t pid) {
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace tavrin::bench
