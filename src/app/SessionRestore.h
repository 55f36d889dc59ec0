#pragma once
// The application's session: the capture of the open windows as records,
// and their restore (at launch behind the crash-loop guard, and for
// workspaces), each file in its recorded mode through the open road's side
// road. Owned by the application delegate. Main thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/OwnerToken.h"
#include "window/SessionWindowState.h"

namespace tavrin::app {

class AppAlerts;
class AppQuitting;
class AppStartWindow;
class AppWindows;
class OpenPipeline;

class SessionRestore {
public:
    static constexpr double kRestoreCounterClearSeconds = 60.0;
    static constexpr int kMovedFileSearchDepth = 3;
    static constexpr int64_t kMovedFileSearchEntries = 5'000;

    SessionRestore(AppWindows& windows, OpenPipeline& opening, AppAlerts& alerts,
                   const AppQuitting& quitting, AppStartWindow& startWindow)
        : windows_(windows),
          opening_(opening),
          alerts_(alerts),
          quitting_(quitting),
          startWindow_(startWindow) {}
    SessionRestore(const SessionRestore&) = delete;
    SessionRestore& operator=(const SessionRestore&) = delete;

    // The open windows as session records: grouped ones group by group in
    // tab order, then the others. `flushingSidecars` writes pending
    // bookmarks and markers first (the quit form).
    std::vector<window::SessionWindowState> captureSessionSnapshot(bool flushingSidecars);
    // Reopens the windows of `records` (moved files searched for under the
    // roots) with their groups, pins, frames, carets and scroll; returns how
    // many opened.
    int restoreSessionWindows(const std::vector<window::SessionWindowState>& records,
                              const std::vector<std::filesystem::path>& searchRoots);
    static std::optional<std::filesystem::path> findMovedFile(const std::string& name,
                                                              uint64_t size,
                                                              std::optional<double> modified,
                                                              const std::filesystem::path& root,
                                                              int maxDepth, int64_t maxEntries);
    // The crash-loop question; `done` gets true to start without restoring.
    void confirmRestoreAfterCrashes(std::function<void(bool)> done);
    // The crash-loop guard and the restore of session.json; `done` gets the
    // count opened.
    void runAtLaunch(std::function<void(int)> done);
    // Termination is certain: the launch's restore counter stays cleared.
    void applicationWillTerminate();

private:
    AppWindows& windows_;
    OpenPipeline& opening_;
    AppAlerts& alerts_;
    const AppQuitting& quitting_;
    AppStartWindow& startWindow_;
    platform::Timer restoreCounterClear_;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::app
