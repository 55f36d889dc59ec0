// The cost of a typed key while the find bar holds 10,000 matches:
//   anchors_bench MODE [KEYS]
// A 1 MB document with a match every 100 bytes; KEYS (default 2,000) single
// bytes typed one after another, each through the edit entry with undo
// recorded, at a caret after every match ("after") or before them all
// ("before"). MODE:
//   none        no matches kept (the peer: the edit alone);
//   registered  the 10,000 matches registered with the document's anchors
//               (the list drawn again from them when an edit moved some);
//   perfeature  the matches kept in a list that is shifted after each edit
//               the way each feature did it before the registry (a new list
//               built whenever the edit changed something).
// Prints the mean time per key. For instruction counts run it under
// `valgrind --tool=callgrind` with each mode and compare the totals.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "document/TavrinDocument.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/Paths.h"

using namespace tavrin;
using namespace tavrin::document;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint64_t kMatches = 10'000;
constexpr uint64_t kStride = 100;

struct Match {
    uint64_t start = 0;
    uint64_t length = 2;
    uint64_t lineStart = 0;
    int64_t line = 0;
};

// A list shifted after each edit, as the find controller did on its own.
std::shared_ptr<const std::vector<Match>> shifted(
    const std::shared_ptr<const std::vector<Match>>& list, int64_t offset, int64_t oldLength,
    int64_t newLength, int64_t lineDelta) {
    const int64_t delta = newLength - oldLength;
    const int64_t editEnd = offset + oldLength;
    std::vector<Match> adjusted;
    adjusted.reserve(list->size());
    bool dropped = false;
    for (const Match& m : *list) {
        const auto start = static_cast<int64_t>(m.start);
        if (start + static_cast<int64_t>(m.length) <= offset) {
            adjusted.push_back(m);
        } else if (start < editEnd) {
            dropped = true;
        } else {
            Match moved = m;
            moved.start = static_cast<uint64_t>(start + delta);
            moved.lineStart = static_cast<int64_t>(m.lineStart) >= editEnd
                                  ? static_cast<uint64_t>(static_cast<int64_t>(m.lineStart) + delta)
                                  : std::min(moved.start, m.lineStart);
            moved.line = m.line + lineDelta;
            adjusted.push_back(moved);
        }
    }
    if (!dropped && oldLength == newLength && lineDelta == 0) return list;
    return std::make_shared<const std::vector<Match>>(std::move(adjusted));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "registered";
    const std::string where = argc > 2 ? argv[2] : "after";
    const int keys = argc > 3 ? std::atoi(argv[3]) : 2'000;
    if (mode != "none" && mode != "registered" && mode != "perfeature") {
        fmt::print(stderr, "usage: anchors_bench none|registered|perfeature after|before [KEYS]\n");
        return 2;
    }
    const fs::path home =
        fs::temp_directory_path() / ("tavrin-anchors-bench-" + platform::uuidString());
    fs::create_directories(home / "run");
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    auto clock = std::make_shared<platform::ManualClock>();
    platform::setClock(clock);
    auto loop = std::make_shared<platform::ManualMainLoop>(clock);
    platform::setMainLoop(loop);

    // Lines of 100 bytes, each with "MM" at its 10th byte; the caret goes
    // on the last line or the first.
    const fs::path path = home / "matches.txt";
    {
        std::string line(kStride - 1, '.');
        line.replace(10, 2, "MM");
        std::ofstream out(path, std::ios::binary);
        for (uint64_t i = 0; i < kMatches; ++i) out << line << '\n';
        out << std::string(kStride - 1, '.') << '\n';
    }
    auto made = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual());
    if (!made) {
        fmt::print(stderr, "{}\n", made.error().description());
        return 1;
    }
    auto doc = *made;
    bool built = false;
    doc->indexUpkeep().startBuild(
        [&](const storage::LineIndexSnapshot& s) { built = built || s.isComplete; });
    loop->runUntil([&] { return built; }, 60);

    std::vector<Anchor> anchors;
    auto list = std::make_shared<std::vector<Match>>();
    for (uint64_t i = 0; i < kMatches; ++i) {
        const uint64_t lineStart = i * kStride;
        anchors.push_back({lineStart + 10, lineStart + 12, static_cast<int64_t>(i), lineStart, i});
        list->push_back({lineStart + 10, 2, lineStart, static_cast<int64_t>(i)});
    }
    std::unique_ptr<AnchorSet> set;
    platform::ObserverToken setObserver;
    std::shared_ptr<const std::vector<Match>> kept = list;
    if (mode == "registered") {
        set = doc->anchors().track(
            std::move(anchors), {.range = RangeRule::dropTouched, .manySites = ManySiteRule::drop});
        // The list drawn from the moved ranges, as the find controller does.
        setObserver = set->onChanged.add([&] {
            std::vector<Match> moved;
            moved.reserve(set->anchors().size());
            for (const Anchor& a : set->anchors())
                moved.push_back({a.lower, a.upper - a.lower, a.lineStart, a.line});
            kept = std::make_shared<const std::vector<Match>>(std::move(moved));
        });
    }
    platform::ObserverToken observer;
    if (mode == "perfeature")
        observer = doc->events().onEditApplied.add(
            [&](uint64_t at, uint64_t removed, uint64_t inserted, int64_t lines) {
                kept = shifted(kept, static_cast<int64_t>(at), static_cast<int64_t>(removed),
                               static_cast<int64_t>(inserted), lines);
            });

    uint64_t caret = where == "before" ? 5 : kMatches * kStride + 5;
    const auto start = Clock::now();
    for (int i = 0; i < keys; ++i) {
        doc->applyEdit({caret, caret}, "x", {caret, caret});
        ++caret;
        if (i % 64 == 0) loop->runPending();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    fmt::print("{} {}: {} keys, {:.2f} us per key ({} matches kept)\n", mode, where, keys,
               seconds * 1e6 / keys, mode == "none" ? 0 : kept->size());
    set.reset();
    doc->tearDown();
    doc.reset();
    loop->runPending();
    fs::remove_all(home);
    return 0;
}
