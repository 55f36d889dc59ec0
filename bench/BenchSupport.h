#pragma once
// Small helpers shared by the benchmark tools.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin::bench {

using SteadyClock = std::chrono::steady_clock;

// Seconds elapsed since `start`.
inline double since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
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
