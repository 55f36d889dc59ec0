/*
 * Keeps a bounded stack of window records: a closing window pushes one, and the router's command
 * pops from the newest end until a record leads to a window or an open fails. A popped record is
 * never put back, whatever comes of it. Reopening first looks for a window already on the file,
 * and only otherwise loads the document, shows it and then restores its recorded state.
 */
#include "app/ClosedTabs.h"

#include <QWidget>

#include <sys/stat.h>

#include "app/AppPorts.h"
#include "app/AppWindows.h"
#include "app/CommandRouter.h"
#include "app/OpenPipeline.h"
#include "app/SessionRecords.h"
#include "platform/ThreadChecks.h"
#include "window/EditorWindowController.h"
#include "window/WindowSession.h"

namespace tavrin::app {

namespace fs = std::filesystem;
using Controller = window::EditorWindowController;

ClosedTabs::ClosedTabs(CommandRouter& router, AppWindows& windows, OpenPipeline& opening,
                       AppStartWindow& startWindow, std::function<void()> beep)
    : windows_(windows), opening_(opening), startWindow_(startWindow), beep_(std::move(beep)) {
    using State = CommandRouter::State;
    windowWillClose_ = windows_.onWindowWillClose.add(
        [this](Controller& controller) { windowWillClose(controller); });
    // The command is enabled only while a record is left, so through the router the beep comes
    // only when the files of all remaining records are gone.
    router.setResponder("reopenClosedTab", {[this](Controller*, int) -> std::optional<State> {
                                                return State{!stack_.empty()};
                                            },
                                            [this](Controller*, int) { reopenClosedTab(); }});
}

void ClosedTabs::windowWillClose(Controller& controller) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto record = controller.session().sessionSnapshot();
    if (!record) return;
    std::error_code error;
    if (!fs::exists(record->path, error)) return;
    // The place among the tabs is dropped, since reopening attaches the window to a group afresh.
    record->groupIndex.reset();
    record->isFrontTab.reset();
    // An unpinned window is stored as no value, not as false.
    record->isPinned =
        windows_.tabGroups().isPinned(&controller) ? std::optional<bool>(true) : std::nullopt;
    // Making room before the push keeps the stack within its limit: with 20 records the oldest
    // goes, and the new one is the 20th again.
    if (stack_.size() >= static_cast<size_t>(kMaximumClosedTabs)) stack_.erase(stack_.begin());
    stack_.push_back(std::move(*record));
}

Controller* ClosedTabs::reopenClosedTab() {
    TAVRIN_ASSERT_MAIN_THREAD();
    while (!stack_.empty()) {
        const window::SessionWindowState record = std::move(stack_.back());
        stack_.pop_back();
        const fs::path url(record.path);
        const auto mode = SessionRecords::openMode(record);
        // The mode is part of the lookup. A window found here is only brought forward: the
        // recorded caret, scroll and pin are not applied to it.
        const auto [key, existing] = windows_.existingController(url, mode);
        if (existing) {
            windows_.showController(existing);
            return existing;
        }
        std::error_code error;
        // A failed check counts as a missing file, and the next older record is tried.
        if (!fs::exists(url, error)) continue;
        // Unchanged: the same size and the same time (both absent counts).
        std::optional<double> modified;
        uint64_t size = 0;
        if (struct stat st{}; ::stat(url.c_str(), &st) == 0) {
            size = static_cast<uint64_t>(st.st_size);
            modified = static_cast<double>(st.st_mtim.tv_sec) +
                       static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        }
        // Both must match exactly: a file recorded at 120 bytes and now at 121 counts as changed,
        // even with the same time. When stat fails, the size stays 0 and the time absent.
        const bool unchanged = size == record.fileSize && modified == record.fileModificationTime;
        // The encoding recorded, else the file pattern rules'.
        auto made = opening_.documentInMode(url, mode, SessionRecords::recordedEncoding(record));
        if (!made) {
            // No Windows-1252 retry here: the record's encoding stands.
            opening_.presentOpenFailure(url, made.error(), std::nullopt);
            // A failed open ends the command without trying older records; the next call starts
            // with the one below.
            return nullptr;
        }
        Controller* controller = windows_.adopt(*made, key);
        windows_.attachToTabGroup(controller, nullptr);
        startWindow_.orderOutStartWindow();
        windows_.showController(controller);
        startWindow_.closeStartWindow();
        controller->session().restoreSessionState(record, unchanged);
        if (record.isPinned.value_or(false)) {
            windows_.tabGroups().setPinned(controller, true);
            AppWindows::tabGroupsChanged();
        }
        opening_.noteRecent(url);
        return controller;
    }
    if (beep_) beep_();
    return nullptr;
}

}  // namespace tavrin::app
