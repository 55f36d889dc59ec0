#pragma once
// The statistics line of the grid's selected cells: a moment after the
// selection settles on two cells or more, their values are read off the
// main thread (at most kLimit of them) and the status line's position label
// shows the count, the sum, average and numeric count of the finite numbers
// and the blanks. A newer selection stops an older run. Owned by the
// window's CSV mode; main thread only.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/OwnerToken.h"
#include "window/WindowPorts.h"

namespace tavrin::window {

class CSVWindowMode;

// The statistics line of selected cells: count, then sum, average and
// numeric count of the finite numbers, then blanks. Pure; any thread.
std::string formatCSVSelectionStats(const std::vector<std::string>& texts, int64_t total,
                                    bool truncated);

class CSVSelectionStatistics {
public:
    CSVSelectionStatistics(CSVWindowMode& mode, WindowText& text, WindowJobs& jobs);
    ~CSVSelectionStatistics();
    CSVSelectionStatistics(const CSVSelectionStatistics&) = delete;
    CSVSelectionStatistics& operator=(const CSVSelectionStatistics&) = delete;

    // The selection changed: a run is scheduled when two cells or more are
    // selected (an earlier schedule is dropped).
    void schedule();
    // The statistics line of the last run ("" when none).
    const std::string& text() const { return text_; }

    static constexpr double kDelaySeconds = 0.15;
    static constexpr int64_t kLimit = 200'000;

private:
    void run();

    CSVWindowMode& mode_;
    WindowText& windowText_;
    WindowJobs& windowJobs_;
    std::optional<platform::TimerId> timer_;
    uint64_t generation_ = 0;
    // The generation the statistics worker reads for (a newer one stops it).
    std::shared_ptr<std::atomic<uint64_t>> current_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::string text_;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
