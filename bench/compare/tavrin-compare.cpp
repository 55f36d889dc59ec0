// Times a comparison of two files as a user waits for it: the left file
// opened as a document with its line index built (the compare window
// compares an open document), then Compare With the right file read from
// disk: the inputs, the hashing of both sides and the diff with its row
// layout, to the text of the first screen of rows read (the window's drawing
// of them is not timed); each phase with its processor time.
// Each run opens the left file afresh. Also makes copies of a file with
// scattered changed lines and files of very short lines to measure on.
//
//   tavrin-compare run LEFT RIGHT [--runs N] [--gnu-diff]
//   tavrin-compare mutate IN OUT COUNT      (COUNT lines changed, evenly spread)
//   tavrin-compare short-lines OUT BYTES    ("a\n" lines up to BYTES)

#include <fcntl.h>
#include <fmt/core.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "compare/CompareComputation.h"
#include "compare/CompareDocument.h"
#include "document/TavrinDocument.h"
#include "platform/Clock.h"
#include "platform/MainLoop.h"

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

int usage() {
    fmt::print(stderr,
               "usage: tavrin-compare run LEFT RIGHT [--runs N] [--gnu-diff]\n"
               "       tavrin-compare mutate IN OUT COUNT\n"
               "       tavrin-compare short-lines OUT BYTES\n");
    return 2;
}

void warm(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    }
}

// Copies IN to OUT with COUNT lines spread evenly through the file changed
// (their first byte becomes '#', or '%' when it was '#').
int mutate(const std::string& in, const std::string& out, int64_t count) {
    std::ifstream input(in, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    std::vector<size_t> starts{0};
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] == '\n') starts.push_back(i + 1);
    const auto lines = static_cast<int64_t>(starts.size());
    for (int64_t k = 0; k < count; ++k) {
        const size_t at = starts[static_cast<size_t>((k * 2 + 1) * lines / (count * 2))];
        text[at] = text[at] == '#' ? '%' : '#';
    }
    std::ofstream output(out, std::ios::binary);
    output.write(text.data(), static_cast<std::streamsize>(text.size()));
    fmt::print("{}: {} bytes, {} of {} lines changed\n", out, text.size(), count, lines);
    return output ? 0 : 1;
}

int shortLines(const std::string& out, uint64_t bytes) {
    std::string block;
    for (int i = 0; i < 1 << 19; ++i) block += "a\n";
    std::ofstream output(out, std::ios::binary);
    for (uint64_t written = 0; written < bytes; written += block.size())
        output.write(block.data(), static_cast<std::streamsize>(
                                       std::min<uint64_t>(block.size(), bytes - written)));
    return output ? 0 : 1;
}

std::shared_ptr<document::TavrinDocument> openBuilt(const std::string& path,
                                                    platform::ManualMainLoop& loop) {
    auto made =
        document::TavrinDocument::open(path, document::LargeFileOpenMode::wholeFileVirtual());
    if (!made) {
        fmt::print(stderr, "cannot open {}: {}\n", path, made.error().description());
        std::exit(1);
    }
    bool done = false;
    (*made)->indexUpkeep().startBuild(
        [&](const storage::LineIndexSnapshot& s) { done = done || s.isComplete; });
    if (!loop.runUntil([&] { return done; }, 600)) {
        fmt::print(stderr, "index build did not finish\n");
        std::exit(1);
    }
    return *made;
}

// Runs `diff LEFT RIGHT` with its output thrown away; false when it could
// not be started.
bool runGnuDiff(const std::string& left, const std::string& right) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args{"diff", left, right};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, "diff", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid;
}

// Processor time (user + system) of the whole process so far, in seconds.
double processorSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One phase's wall and processor seconds.
struct Phase {
    std::vector<double> wall, cpu;
    void add(double w, double c) {
        wall.push_back(w);
        cpu.push_back(c);
    }
    std::string last() const {
        return fmt::format("{:.3f} s (cpu {:.3f})", wall.back(), cpu.back());
    }
    std::string medians() const {
        return fmt::format("{:.3f} s (cpu {:.3f})", median(wall), median(cpu));
    }
};

// Times the phases of one measured stretch.
class Stopwatch {
public:
    Stopwatch() : wall_(bench::SteadyClock::now()), cpu_(processorSeconds()) {}
    void lap(Phase& phase) {
        const auto wall = bench::SteadyClock::now();
        const double cpu = processorSeconds();
        phase.add(std::chrono::duration<double>(wall - wall_).count(), cpu - cpu_);
        wall_ = wall;
        cpu_ = cpu;
    }

private:
    bench::SteadyClock::time_point wall_;
    double cpu_;
};

// The rows the window shows first: the first block's rows and a screen
// around them, their line texts read through the pane sources.
size_t showFirstScreen(const compare::Inputs& inputs, const compare::DiffAlignment& alignment) {
    constexpr int64_t kScreenRows = 60;
    const auto left = compare::DiffPaneSource::left(inputs);
    const auto right = compare::DiffPaneSource::right(inputs);
    const int64_t top =
        alignment.blocks().empty() ? 0 : std::max<int64_t>(0, alignment.blocks()[0].lower - 5);
    size_t bytes = 0;
    for (int64_t row = top; row < std::min(alignment.rowCount(), top + kScreenRows); ++row) {
        if (const int64_t line = alignment.leftLine(row); line >= 0)
            bytes += left->line(line).size();
        if (const int64_t line = alignment.rightLine(row); line >= 0)
            bytes += right->line(line).size();
    }
    return bytes;
}

int run(const std::string& leftPath, const std::string& rightPath, int runs, bool gnuDiff) {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::setClock(clock);
    auto loop = std::make_shared<platform::ManualMainLoop>(clock);
    platform::setMainLoop(loop);
    warm(leftPath);
    warm(rightPath);
    fmt::print("left {} ({} bytes), right {} ({} bytes)\n", fs::path(leftPath).filename().string(),
               fs::file_size(leftPath), fs::path(rightPath).filename().string(),
               fs::file_size(rightPath));

    Phase open, inputsPhase, hashing, diff, shown, total;
    for (int r = 0; r < runs; ++r) {
        Stopwatch whole;
        Stopwatch watch;
        auto left = openBuilt(leftPath, *loop);
        watch.lap(open);
        if (r == 0) fmt::print("after open and index: {}\n", bench::procStatus("VmRSS:"));
        watch = Stopwatch();
        const auto request =
            compare::CompareRequest{compare::captureDocument(*left), rightPath, {}};
        auto inputs = compare::buildInputs(request);
        if (!inputs) {
            fmt::print(stderr, "couldn't compare\n");
            return 1;
        }
        watch.lap(inputsPhase);
        // What hashLines() does, phase by phase.
        const compare::CopyBytes copyLeft = [&](storage::ByteRange range, uint8_t* out) {
            return inputs->copyLeft(range, out);
        };
        const compare::CopyBytes copyRight = [&](storage::ByteRange range, uint8_t* out) {
            return inputs->copyRight(range, out);
        };
        const auto [leftHashes, rightHashes] = compare::hashBothSides(
            *inputs->leftLineRanges, copyLeft, *inputs->rightLineRanges, copyRight, {});
        watch.lap(hashing);
        const auto result = compare::Diff::lines(leftHashes, rightHashes);
        const compare::DiffAlignment alignment(static_cast<int64_t>(leftHashes.size()),
                                               static_cast<int64_t>(rightHashes.size()),
                                               result.changes);
        watch.lap(diff);
        const size_t screenBytes = showFirstScreen(*inputs, alignment);
        watch.lap(shown);
        whole.lap(total);
        int64_t leftChanged = 0, rightChanged = 0;
        for (const auto& change : result.changes) {
            leftChanged += change.leftCount;
            rightChanged += change.rightCount;
        }
        const uint64_t leftBytes =
            inputs->leftLineRanges->lastEnd() - inputs->leftLineRanges->firstStart();
        const uint64_t rightBytes = inputs->rightLineRanges->lastEnd();
        fmt::print(
            "run {}: open and index left {}, inputs {}, hash both sides {} ({:.0f} MB/s), "
            "diff+rows {}, first screen {} ({} bytes), total {}; {} / {} lines, "
            "{} changes ({} left and {} right lines), {} blocks{}, {} rows; ranges {:.1f} + "
            "{:.1f} MB, hashes {:.1f} MB\n",
            r + 1, open.last(), inputsPhase.last(), hashing.last(),
            (leftBytes + rightBytes) / hashing.wall.back() / 1e6, diff.last(), shown.last(),
            screenBytes, total.last(), leftHashes.size(), rightHashes.size(), result.changes.size(),
            leftChanged, rightChanged, alignment.blocks().size(), result.capped ? " (capped)" : "",
            alignment.rowCount(), inputs->leftLineRanges->memoryBytes() / 1e6,
            inputs->rightLineRanges->memoryBytes() / 1e6,
            (leftHashes.size() + rightHashes.size()) * 8 / 1e6);
        for (const auto& notice : inputs->notices) fmt::print("  notice: {}\n", notice);
        left->tearDown();
    }
    fmt::print(
        "median of {}: open and index left {}, inputs {}, hash both sides {}, diff {}, "
        "first screen {}, total {} (open to the first screen of rows)\n",
        runs, open.medians(), inputsPhase.medians(), hashing.medians(), diff.medians(),
        shown.medians(), total.medians());
    fmt::print("peak memory: {}\n", bench::procStatus("VmHWM:"));
    if (gnuDiff) {
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) {
            auto t = bench::SteadyClock::now();
            if (!runGnuDiff(leftPath, rightPath)) fmt::print(stderr, "diff did not run\n");
            times.push_back(bench::since(t));
        }
        fmt::print("GNU diff: median {:.3f} s of {}\n", median(times), runs);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bench::usePrivateDataFolder();
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "mutate" && argc == 5) return mutate(argv[2], argv[3], std::atoll(argv[4]));
    if (command == "short-lines" && argc == 4)
        return shortLines(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (command == "run" && argc >= 4) {
        int runs = 3;
        bool gnuDiff = false;
        for (int i = 4; i < argc; ++i) {
            const std::string flag = argv[i];
            if (flag == "--runs" && i + 1 < argc)
                runs = std::max(1, std::atoi(argv[++i]));
            else if (flag == "--gnu-diff")
                gnuDiff = true;
            else
                return usage();
        }
        return run(argv[2], argv[3], runs, gnuDiff);
    }
    return usage();
}
