#pragma once
// Small helpers shared by the benchmark tools.

#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace tavrin::bench {

// Tools are not the application: unless the caller points XDG_DATA_HOME (and
// XDG_CACHE_HOME) somewhere, they keep their scratch files, journals and
// temporaries in a private folder of their own ($TMPDIR, else /var/tmp, else
// /tmp: on disk where the system has one), removed at exit, never in the
// user's own data folder. Call first thing in main().
inline void usePrivateDataFolder() {
    static std::string folder;
    if (!folder.empty()) return;
    auto given = [](const char* variable) {
        const char* value = std::getenv(variable);
        return value != nullptr && value[0] == '/';
    };
    const bool data = !given("XDG_DATA_HOME");
    const bool cache = !given("XDG_CACHE_HOME");
    if (!data && !cache) return;
    std::filesystem::path base = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') {
        base = tmp;
    } else if (::access("/var/tmp", W_OK) == 0) {
        base = "/var/tmp";
    }
    std::string pattern = (base / "tavrin-tool-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {  // mkdtemp makes it 0700
        std::perror(("cannot create a private data folder in " + base.string()).c_str());
        std::exit(1);
    }
    folder = pattern;
    if (data) ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    if (cache) ::setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
}

using SteadyClock = std::chrono::steady_clock;

// Seconds elapsed since `start`.
inline double since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Seconds since this process was made (the fork before the program was
// run): starting the program, loading its libraries and its static
// initialisation are in it, as they are in the time of a peer command run
// the same way. The kernel keeps the start in clock ticks (10 ms), whole
// ticks since boot: the figure errs late by less than a tick. -1 when
// /proc does not say.
inline double secondsSinceProcessStart() {
    timespec now{};
    if (::clock_gettime(CLOCK_BOOTTIME, &now) != 0) return -1;
    std::ifstream in("/proc/self/stat");
    std::string stat;
    std::getline(in, stat);
    // The fields after the command's name (in parentheses, which may hold
    // spaces): state is the 3rd field, the start time the 22nd.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    const char* p = stat.c_str() + close + 1;
    for (int field = 3; field < 22 && *p; ++field) {
        while (*p == ' ') ++p;
        while (*p && *p != ' ') ++p;
    }
    char* end = nullptr;
    const unsigned long long ticks = std::strtoull(p, &end, 10);
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (end == p || perSecond <= 0) return -1;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9 -
           static_cast<double>(ticks) / static_cast<double>(perSecond);
}

// A generated corpus file: $TAVRIN_CORPUS_DIR (or /work/corpus) / name.
inline std::string corpus(const char* name) {
    const char* dir = std::getenv("TAVRIN_CORPUS_DIR");
    return (std::filesystem::path(dir && *dir ? dir : "/work/corpus") / name).string();
}

// The line of /proc/self/status that starts with `key` (for example
// "VmRSS:"), or the key and "?" when there is none.
inline std::string procStatus(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return line;
    }
    return std::string(key) + " ?";
}

}  // namespace tavrin::bench
