/*
 * Turns the open windows into session records and reopens windows from such records. Capture takes
 * the tab groups first and the remaining windows second, so the order of the records carries the
 * tab order from which restore rebuilds the groups. Restore finds a record's file, checks whether
 * it is already open, makes the document, adopts it into a window, groups it and then applies the
 * saved view state. At launch this runs behind a counter kept on disk, raised before the restore
 * and cleared a minute later or at termination, so that a crash in between leaves its mark.
 */
#include "app/SessionRestore.h"

#include <QPointer>
#include <QWidget>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>

#include "app/AppPorts.h"
#include "app/AppWindows.h"
#include "app/OpenPipeline.h"
#include "app/SessionRecords.h"
#include "document/DocumentSaving.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/ThreadChecks.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowSession.h"

namespace tavrin::app {

namespace fs = std::filesystem;
using Controller = window::EditorWindowController;

namespace {

// Compared with the size and time in a record to decide whether a document is unchanged since the
// capture.
struct FileState {
    uint64_t size = 0;
    std::optional<double> modified;
};

// A failed stat gives size 0 and no time, which cannot match a record that holds a time.
// Nanoseconds become a fraction: 12 s and 500,000,000 ns give 12.5.
FileState fileState(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {static_cast<uint64_t>(st.st_size),
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9};
}

// The error code overload does not throw when the lookup itself fails; such a path counts as
// absent. A folder at the path counts as existing.
bool fileExists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);
}

std::string joined(const std::vector<std::string>& names, const std::string& separator) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += separator;
        text += names[i];
    }
    return text;
}

}  // namespace

// ---- Capture ----

std::vector<window::SessionWindowState> SessionRestore::captureSessionSnapshot(
    bool flushingSidecars) {
    TAVRIN_ASSERT_MAIN_THREAD();
    std::vector<window::SessionWindowState> records;
    // Both passes below use this, so sidecars are written before the window's state is read
    // whether or not it is grouped. A window without a snapshot leaves no record.
    auto record = [&](Controller* controller) -> std::optional<window::SessionWindowState> {
        if (flushingSidecars && controller->documentSaving())
            controller->documentSaving()->persistSidecarsNow();
        return controller->session().sessionSnapshot();
    };
    // Holds grouped windows even when they yield no record, so the second pass does not take them
    // for ungrouped ones.
    std::set<Controller*> grouped;
    const auto groups = windows_.tabGroups().liveGroups();
    for (size_t g = 0; g < groups.size(); ++g) {
        for (auto* controller : groups[g]) {
            grouped.insert(controller);
            auto state = record(controller);
            if (!state) continue;
            // The number is the group's position in this capture only. A group that yields no
            // record leaves a gap, such as 0 and 2, which restore accepts because it looks groups
            // up by number.
            state->groupIndex = static_cast<int>(g);
            state->isPinned = windows_.tabGroups().isPinned(controller) ? std::optional<bool>(true)
                                                                        : std::nullopt;
            // The tab the group shows; the others are hidden behind it.
            const bool front = controller->window() && controller->window()->isVisible();
            state->isFrontTab = front ? std::optional<bool>(true) : std::nullopt;
            records.push_back(std::move(*state));
        }
    }
    for (const auto& [key, controller] : windows_.openControllers()) {
        if (grouped.contains(controller)) continue;
        auto state = record(controller);
        if (!state) continue;
        // Clears whatever group data the snapshot brought along, since this window is in no live
        // group.
        state->groupIndex.reset();
        state->isPinned.reset();
        state->isFrontTab.reset();
        records.push_back(std::move(*state));
    }
    return records;
}

// ---- Restore ----

std::optional<fs::path> SessionRestore::findMovedFile(const std::string& name, uint64_t size,
                                                      std::optional<double> modified,
                                                      const fs::path& root, int maxDepth,
                                                      int64_t maxEntries) {
    // Breadth first, so a match near the root is found before a deeper one. The root has depth 0
    // and a folder is queued only while its parent is above maxDepth: with 3, root/a/b/c/file is
    // still seen, but folders inside c are not entered.
    std::deque<std::pair<fs::path, int>> queue{{root, 0}};
    int64_t examined = 0;
    while (!queue.empty()) {
        auto [folder, depth] = queue.front();
        queue.pop_front();
        std::error_code error;
        fs::directory_iterator it(folder, error);
        if (error) continue;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            // Files and folders both count, over the whole walk and not per folder. With a limit
            // of 5,000 the 5,001st entry ends the search without a result, even if folders are
            // still queued.
            if (++examined > maxEntries) return std::nullopt;
            const fs::path path = it->path();
            std::error_code statusError;
            // Follows symbolic links, so a linked folder is entered too; a cycle of links ends at
            // the depth or entry limit. Dangling links are passed over.
            const auto status = fs::status(path, statusError);
            if (statusError || !fs::exists(status)) continue;
            if (fs::is_directory(status)) {
                if (depth < maxDepth) queue.emplace_back(path, depth + 1);
                continue;
            }
            if (path.filename().string() != name) continue;
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0) continue;
            if (static_cast<uint64_t>(st.st_size) != size) continue;
            const double candidateTime = static_cast<double>(st.st_mtim.tv_sec) +
                                         static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
            // Two seconds of difference are allowed: for a recorded 1000.0, a candidate at 1001.5
            // matches and one at 1002.5 does not. Without a recorded time, name and size decide.
            if (!modified || std::fabs(candidateTime - *modified) <= 2.0) return path;
        }
    }
    return std::nullopt;
}

int SessionRestore::restoreSessionWindows(const std::vector<window::SessionWindowState>& records,
                                          const std::vector<fs::path>& searchRoots) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (records.empty()) return 0;
    // The window that later records of the same group number join. A QPointer turns null when its
    // window's controller is destroyed, and a closed one may still exist, so both are checked
    // before use.
    std::map<int, QPointer<Controller>> leaders;
    // Per group number, the tab to bring forward at the end (in group order).
    std::vector<std::pair<int, QPointer<Controller>>> frontTabs;
    std::vector<std::string> skipped;
    int restored = 0;
    for (const auto& record : records) {
        // 1. The file: where it was, under a root by its relative path, or
        //    found by name, size and time below a root.
        const fs::path recorded(record.path);
        std::optional<fs::path> found;
        if (fileExists(recorded)) found = recorded;
        if (!found && record.relativePath) {
            // Roots are tried in order and the first that has the path wins, without a look at
            // size or time; a difference shows up later as a changed file.
            for (const auto& root : searchRoots) {
                if (fileExists(root / *record.relativePath)) {
                    found = root / *record.relativePath;
                    break;
                }
            }
        }
        if (!found) {
            for (const auto& root : searchRoots) {
                if (!fileExists(root)) continue;
                // Each root gets its own entry limit. The search is the last resort because it may
                // walk thousands of entries for one missing file.
                found = findMovedFile(recorded.filename().string(), record.fileSize,
                                      record.fileModificationTime, root, kMovedFileSearchDepth,
                                      kMovedFileSearchEntries);
                if (found) break;
            }
        }
        if (!found) {
            platform::log("[Tavrin] restore: " + record.path + " no longer exists \u2014 skipped");
            skipped.push_back(platform::displayPath(recorded.filename()));
            continue;
        }
        if (*found != recorded) {
            platform::log("[Tavrin] restore: " + record.path + " found at " + found->string());
        }
        // 2–3. Mode and registry: a file already open stays as it is, and
        //      the rest of its group joins it (a restored request or a file
        //      named at launch may have opened it first).
        const auto mode = SessionRecords::openMode(record);
        const int group = record.groupIndex.value_or(0);
        const auto [key, existing] = windows_.existingController(*found, mode);
        if (existing) {
            auto leader = leaders.find(group);
            if ((leader == leaders.end() || !leader->second || leader->second->isWindowClosed) &&
                record.groupIndex && !existing->isWindowClosed) {
                leaders[group] = existing;
            }
            // An open window is not counted as restored, and its pin, frame and caret are left
            // alone.
            continue;
        }
        // 4. Unchanged since the capture: same size and the same time.
        const auto now = fileState(*found);
        // The times must be exactly equal here, unlike in findMovedFile: a moved file accepted
        // with a time 1.5 s off is restored as changed.
        const bool unchanged =
            now.size == record.fileSize && now.modified == record.fileModificationTime;
        // 5–6. The document, without the chooser: its encoding the one
        //      forced before, else the file pattern rules'.
        auto made = opening_.documentInMode(*found, mode, SessionRecords::recordedEncoding(record));
        // A file that exists but cannot be opened is only logged; the summary at the end names
        // missing files alone.
        if (!made) {
            platform::log("[Tavrin] restore failed for " + record.path + ": " +
                          made.error().description());
            continue;
        }
        // 7–10. Window, registry, group, pin, close handler.
        Controller* controller = windows_.adopt(*made, key);
        // Records with groups 0, 0, 1 give two groups: the first opens group 0 and leads it, the
        // second joins it, and the third starts group 1. A leader that has closed meanwhile is
        // replaced by the current window.
        auto leader = leaders.find(group);
        if (leader != leaders.end() && leader->second && !leader->second->isWindowClosed) {
            windows_.tabGroups().add(controller, leader->second.data());
        } else {
            windows_.tabGroups().add(controller, nullptr);
            windows_.tabGroups().moveToNewGroup(controller);
            leaders[group] = controller;
        }
        if (record.isPinned.value_or(false)) windows_.tabGroups().setPinned(controller, true);
        if (record.isFrontTab.value_or(false) && record.groupIndex)
            frontTabs.emplace_back(group, controller);
        // 11–12. Shown, then frame, modes, caret and scroll.
        startWindow_.orderOutStartWindow();
        windows_.showController(controller);
        controller->session().restoreSessionState(record, unchanged);
        ++restored;
    }
    // Each group shows the tab it showed when the session was captured (the
    // last one restored otherwise).
    for (const auto& [group, front] : frontTabs) {
        // Nothing to do when the wanted tab is gone or already visible.
        if (!front || front->isWindowClosed || !front->window() || front->window()->isVisible())
            continue;
        const auto members = windows_.tabGroups().members(front.data());
        QWidget* shown = nullptr;
        for (auto* member : members) {
            // The visible member's geometry is copied to the front tab before that is shown, so
            // the group stays in place when the tab changes.
            if (member != front && member->window() && member->window()->isVisible())
                shown = member->window();
        }
        if (!shown) continue;
        front->window()->setGeometry(shown->geometry());
        windows_.showController(front.data());
    }
    if (restored > 0) startWindow_.closeStartWindow();
    // With three restored and two missing this reads "Restored 3 documents; 2 no longer exist and
    // were skipped: a.txt, b.txt". It needs an open window with a status bar; otherwise only the
    // log tells.
    if (!skipped.empty()) {
        std::string summary = "Restored " + std::to_string(restored) + " document" +
                              (restored == 1 ? "" : "s") + "; ";
        if (skipped.size() == 1) {
            summary += "1 no longer exists and was skipped: " + skipped.front();
        } else {
            summary += std::to_string(skipped.size()) +
                       " no longer exist and were skipped: " + joined(skipped, ", ");
        }
        const auto open = windows_.windows();
        if (!open.empty() && open.front()->statusBar()) {
            open.front()->statusBar()->showMessage(summary, false, 4.0,
                                                   platform::MessageSeverity::warning);
        }
    }
    AppWindows::tabGroupsChanged();
    return restored;
}

void SessionRestore::confirmRestoreAfterCrashes(std::function<void(bool)> done) {
    TAVRIN_ASSERT_MAIN_THREAD();
    AppAlerts::AlertText text;
    text.message = "Tavrin crashed while restoring your session";
    text.informative =
        "The last two launches didn't survive reopening the previous session \u2014 one of its "
        "documents may be the cause. Start without restoring to open Tavrin empty; your session "
        "is kept and can restore on the next launch.";
    text.buttons = {"Start Without Restoring", "Restore Anyway"};
    // Answer 0 is the first button, "Start Without Restoring"; every other answer restores.
    alerts_.alert(text, [done = std::move(done)](int answer) { done(answer == 0); });
}

void SessionRestore::runAtLaunch(std::function<void(int)> done) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Without a readable session the guard does not run at all.
    if (!SessionStore::load()) {
        done(0);
        return;
    }
    // Runs at once or after the question has been answered. The session is therefore read again
    // inside, and a quit begun in the meantime is respected: it restores nothing and leaves the
    // counter as it is.
    auto restore = alive_.guard([this, done](bool startWithoutRestoring) {
        if (startWithoutRestoring || quitting_.isTerminating()) {
            if (startWithoutRestoring) clearRestoreAttempts();
            done(0);
            return;
        }
        // Raised before any document is opened, because a crash during the restore gives no later
        // chance to count it.
        bumpRestoreAttempts();
        int restored = 0;
        if (auto snapshot = SessionStore::load())
            restored = restoreSessionWindows(snapshot->windows, {});
        // A launch that lives a minute past its restore resets the guard.
        restoreCounterClear_ = platform::Timer(platform::mainLoop().schedule(
            kRestoreCounterClearSeconds, [] { clearRestoreAttempts(); }));
        done(restored);
    });
    // Two launches that crash while restoring leave the counter at 1 and then 2, so the third one
    // asks.
    if (readRestoreAttempts() >= 2) {
        confirmRestoreAfterCrashes(restore);
        return;
    }
    restore(false);
}

void SessionRestore::applicationWillTerminate() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The timer would not fire after the quit, so the counter is cleared here at once; a quit
    // within the first minute then does not count as a crash.
    restoreCounterClear_.cancel();
    clearRestoreAttempts();
}

}  // namespace tavrin::app
