// Follows a log file that another thread grows at a fixed rate, the way the
// editor's tail mode does (1-second poll, adaptive read cap), on a real-time
// main loop, and reports once per second how far behind the document is and
// how its memory grows.
//
//   tail_follow_bench [--rate MB/s] [--seconds N] [--drain N] [--dir FOLDER]
//
// Defaults: 100 MB/s (decimal megabytes) for 60 s, then up to 10 s to drain;
// the growing file lives in the private temporary folder and is removed at
// the end. Figures are noisy on a shared machine.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "document/TailFollower.h"
#include "document/TavrinDocument.h"
#include "platform/MainLoop.h"
#include "platform/Paths.h"

#include "BenchSupport.h"

using namespace tavrin;
using namespace tavrin::document;
namespace fs = std::filesystem;
using bench::SteadyClock;

namespace {

using bench::since;

// Returns resident memory in KiB, or -1 when the status text ends in "?". The offset 6 is the
// length of "VmRSS:"; atoll then skips the blanks before the number and stops at whatever follows
// it.
int64_t residentKiB() {
    std::string line = bench::procStatus("VmRSS:");
    if (line.ends_with("?")) return -1;
    return std::atoll(line.c_str() + 6);
}

// A main loop on real time: posted tasks and timers on the calling thread.
class RealTimeMainLoop final : public platform::MainLoop {
public:
    // The notify ends the timed wait in runFor, so a task posted from another thread runs at once
    // instead of at the next timer or the deadline.
    void post(platform::Task task) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(task));
        wake_.notify_one();
    }
    platform::TimerId schedule(double delay, platform::Task task) override {
        return add(delay, 0, std::move(task));
    }
    platform::TimerId scheduleRepeating(double interval, platform::Task task) override {
        return add(interval, interval, std::move(task));
    }
    // Erasing an unknown or already fired id does nothing. A timer may cancel itself from inside
    // its own task, because runFor runs a copy taken beforehand.
    void cancel(platform::TimerId id) override {
        std::lock_guard lock(mutex_);
        timers_.erase(id);
    }
    bool isMainThread() const override { return std::this_thread::get_id() == main_; }

    // Runs tasks and timers until `seconds` have passed.
    void runFor(double seconds) {
        // The deadline is tested only between tasks, so a long task can carry the call past it.
        // With zero or negative seconds the call returns before running anything.
        const auto deadline =
            SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                     std::chrono::duration<double>(seconds));
        for (;;) {
            platform::Task task;
            {
                // The lock ends with this block, before task() is called. The mutex is not
                // recursive, so a task that posts, schedules or cancels would deadlock if it were
                // still held.
                std::unique_lock lock(mutex_);
                const auto now = SteadyClock::now();
                if (now >= deadline) return;
                // Posted tasks go first, one per pass and in posting order; a due timer is
                // considered only once the queue is empty.
                if (!posted_.empty()) {
                    task = std::move(posted_.front());
                    posted_.pop_front();
                } else {
                    auto due = timers_.end();
                    // A linear scan for the earliest timer. The strict comparison lets the lower
                    // id win when two are due at the same moment.
                    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
                        if (due == timers_.end() || it->second.due < due->second.due) due = it;
                    }
                    if (due != timers_.end() && due->second.due <= now) {
                        // Copied rather than moved, since a repeating timer needs its task again.
                        task = due->second.task;
                        if (due->second.interval > 0) {
                            // The next due time counts from the previous one, not from now, so a
                            // late loop makes up missed turns. With a 1 s interval, a timer due at
                            // 5.0 but run at 7.2 is next due at 6.0 and then 7.0, both at once,
                            // and then at 8.0.
                            due->second.due += std::chrono::duration_cast<SteadyClock::duration>(
                                std::chrono::duration<double>(due->second.interval));
                        } else {
                            timers_.erase(due);
                        }
                    } else {
                        // Sleeps until the deadline or the next timer, whichever is sooner. Every
                        // wake, spurious ones included, goes back to the top and looks at the
                        // queue and timers afresh.
                        auto until = deadline;
                        if (due != timers_.end()) until = std::min(until, due->second.due);
                        wake_.wait_until(lock, until);
                        continue;
                    }
                }
            }
            task();
        }
    }

private:
    struct Timer {
        SteadyClock::time_point due;
        // In seconds; 0 marks a timer that runs once and is then erased.
        double interval;
        platform::Task task;
    };
    platform::TimerId add(double delay, double interval, platform::Task task) {
        std::lock_guard lock(mutex_);
        // Incremented before use, so the first id is 1 and 0 is never handed out.
        const auto id = ++nextId_;
        timers_[id] = {SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                std::chrono::duration<double>(delay)),
                       interval, std::move(task)};
        wake_.notify_one();
        return id;
    }
    // Guards the queue, the timers and the id counter, which other threads may reach through post,
    // schedule and cancel.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<platform::Task> posted_;
    std::map<platform::TimerId, Timer> timers_;
    platform::TimerId nextId_ = 0;
    // The thread that constructs the loop counts as the main one, so construct it on the thread
    // that will call runFor.
    std::thread::id main_ = std::this_thread::get_id();
};

// A block of log lines, about 100 bytes each.
std::string logBlock(size_t bytes) {
    std::string out;
    // The loop ends only after a whole line has reached the requested size; the extra 128 bytes
    // leave room for that last line without growing the buffer.
    out.reserve(bytes + 128);
    for (int64_t i = 0; out.size() < bytes; ++i) {
        out += fmt::format(
            "2026-12-12T18:{:02}:{:02}.{:03}Z INFO worker-{} request {} served in {} ms\n",
            (i / 60000) % 60, (i / 1000) % 60, i % 1000, i % 16, i, (i * 7) % 250);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    tavrin::bench::usePrivateDataFolder();
    double rateMB = 100;
    double seconds = 60;
    double drainSeconds = 10;
    std::string folder;
    // Flags are read in pairs: a last flag with no value is ignored, and an unknown flag is
    // skipped along with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rate") rateMB = std::atof(argv[i + 1]);
        if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
        if (flag == "--drain") drainSeconds = std::atof(argv[i + 1]);
        if (flag == "--dir") folder = argv[i + 1];
    }
    if (folder.empty()) {
        auto temporary = platform::privateTemporaryDirectory();
        if (!temporary) {
            fmt::print(stderr, "{}\n", temporary.error().description());
            return 1;
        }
        folder = temporary->string();
    }
    auto loop = std::make_shared<RealTimeMainLoop>();
    platform::setMainLoop(loop);

    const fs::path path = fs::path(folder) / "tail-follow-bench.log";
    const std::string block = logBlock(1 << 20);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << block;
    }
    // 10,485,760 bytes is 10 × 1,048,576, the "tail 10 MiB" printed in the heading.
    auto made = TavrinDocument::open(path, LargeFileOpenMode::tail(10'485'760));
    if (!made) {
        fmt::print(stderr, "{}\n", made.error().description());
        return 1;
    }
    auto doc = *made;
    bool built = false;
    std::optional<std::string> failure;
    doc->indexUpkeep().startBuild([&](const storage::LineIndexSnapshot& s) {
        built = built || s.isComplete;
        if (s.buildFailure) failure = s.buildFailure;
    });
    while (!built && !failure) loop->runFor(0.01);
    if (failure) {
        fmt::print(stderr, "the line index stopped: {}\n", *failure);
        return 1;
    }
    uint64_t lastLag = 0;
    int lagReports = 0;
    auto lagObserver = doc->events().onTailLagChanged.add([&](uint64_t lag) {
        lastLag = lag;
        ++lagReports;
    });
    doc->tail().setFollowing(true);

    // The writer: keeps the file at rate × elapsed bytes, in 1 MiB writes.
    const double rate = rateMB * 1e6;
    // Shared between the writer thread and this one, hence atomic. The count starts at one block
    // because the file already holds that much.
    std::atomic<bool> writing{true};
    std::atomic<uint64_t> written{block.size()};
    std::thread writer([&] {
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        const auto start = SteadyClock::now();
        uint64_t target = 0;
        uint64_t done = 0;
        while (writing) {
            // The target comes from total elapsed time, so a slow write or sleep is made up later.
            // At 100 MB/s, 5 ms allows 500,000 bytes, too few for a block of just over 1 MiB; 11
            // ms allows 1,100,000, enough for one.
            target = static_cast<uint64_t>(rate * since(start));
            while (done + block.size() <= target) {
                if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                    break;
                done += block.size();
                written += block.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::close(fd);
    });

    // Read after the index build, so the growth reported at the end leaves out the cost of opening
    // and indexing.
    const int64_t rssStart = residentKiB();
    fmt::print("following {} at {} MB/s for {} s (tail 10 MiB, poll {} s)\n", path.string(), rateMB,
               seconds, DocumentTail::kPollInterval);
    fmt::print("{:>5} {:>10} {:>10} {:>10} {:>9} {:>9} {:>10} {:>8}\n", "t(s)", "file MB", "doc MB",
               "lag MB", "cap MiB", "tick s", "RSS MB", "lines M");
    const auto start = SteadyClock::now();
    uint64_t maxLag = 0;
    double maxTick = 0;
    auto sample = [&](double t) {
        const uint64_t file = written.load();
        const uint64_t taken =
            doc->tail().follower() ? doc->tail().follower()->lastKnownLength() : 0;
        // The writer raises its count only after a write returns, so the follower can briefly know
        // of more bytes than were counted. Clamping to 0 keeps the unsigned subtraction from
        // wrapping.
        const uint64_t lag = file > taken ? file - taken : 0;
        maxLag = std::max(maxLag, lag);
        const double tick = doc->tail().follower() ? doc->tail().follower()->lastTickSeconds() : 0;
        maxTick = std::max(maxTick, tick);
        fmt::print("{:5.0f} {:10.1f} {:10.1f} {:10.1f} {:9.0f} {:9.3f} {:10.1f} {:8.2f}\n", t,
                   file / 1e6, doc->length() / 1e6, lag / 1e6,
                   doc->tail().follower() ? doc->tail().follower()->readCap() / 1048576.0 : 0.0,
                   tick, residentKiB() / 1024.0, doc->snapshot().lines().lineCount() / 1e6);
        std::fflush(stdout);
    };
    for (int s = 1; s <= static_cast<int>(seconds); ++s) {
        // Waits for the s-th second since the start, not for one more second, so time spent
        // sampling does not add up. If a sample ends at 3.2 s, the next wait is 0.8 s.
        loop->runFor(s - since(start));
        sample(since(start));
    }
    writing = false;
    // The count is final only once the writer has joined, because it may still finish the blocks
    // it owes after the flag is cleared.
    writer.join();
    const uint64_t finalSize = written.load();
    const auto drainStart = SteadyClock::now();
    // Stops when the follower knows the final size, the time runs out or there is no follower. The
    // loop runs in slices of 0.25 s, so the catch-up time is no finer than that.
    while (since(drainStart) < drainSeconds && doc->tail().follower() &&
           doc->tail().follower()->lastKnownLength() < finalSize) {
        loop->runFor(0.25);
    }
    const double drained = since(drainStart);
    sample(since(start));
    const uint64_t taken = doc->tail().follower() ? doc->tail().follower()->lastKnownLength() : 0;
    const int64_t rssEnd = residentKiB();
    fmt::print("\nwritten {:.1f} MB; document took {:.1f} MB ({:.1f} MB/s over the run)\n",
               finalSize / 1e6, taken / 1e6, (taken - block.size()) / 1e6 / seconds);
    fmt::print(
        "max lag during the run {:.1f} MB; after the writer stopped, caught up in {:.2f} s (lag "
        "{:.1f} MB)\n",
        maxLag / 1e6, drained, (finalSize > taken ? finalSize - taken : 0) / 1e6);
    fmt::print("lag reports {}; last reported lag {:.1f} MB; longest tick {:.3f} s\n", lagReports,
               lastLag / 1e6, maxTick);
    // Growth is in KiB, hence the factor 1024, and the first block is left out because it was
    // there before following began. Growth of 10,240 KiB over 104,857,600 followed bytes gives
    // 0.10.
    fmt::print("RSS {:.1f} MB -> {:.1f} MB (+{:.1f} MB, {:.2f} bytes per followed byte)\n",
               rssStart / 1024.0, rssEnd / 1024.0, (rssEnd - rssStart) / 1024.0,
               taken > block.size()
                   ? (rssEnd - rssStart) * 1024.0 / static_cast<double>(taken - block.size())
                   : 0.0);
    // The document is torn down and released while the main loop is still installed; the loop is
    // unset only afterwards.
    doc->tearDown();
    doc.reset();
    fs::remove(path);
    platform::setMainLoop(nullptr);
    return 0;
}
