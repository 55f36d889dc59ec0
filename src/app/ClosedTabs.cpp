// Reopening closed tabs: the newest record of the closed-tab stack comes
// back in its open mode, at its caret and scroll, pinned again when it was;
// records of files that are gone are skipped. Also the menu responders of
// the session commands.

#include <QApplication>

#include <sys/stat.h>

#include "app/AppDelegate.h"
#include "app/CommandRouter.h"
#include "app/StartWindowController.h"
#include "storage/DetectedEncoding.h"
#include "tools/FilePatternRule.h"
#include "window/EditorWindowController.h"
#include "window/WindowSession.h"

namespace tavrin::app {

AppDelegate::Controller* AppDelegate::reopenClosedTab() {
    while (!closedTabStack_.empty()) {
        const window::SessionWindowState record = std::move(closedTabStack_.back());
        closedTabStack_.pop_back();
        const fs::path url(record.path);
        const auto mode = SessionRecords::openMode(record);
        const auto [key, existing] = existingController(url, mode);
        if (existing) {
            showController(existing);
            return existing;
        }
        std::error_code error;
        if (!fs::exists(url, error)) continue;
        // Unchanged: the same size and the same time (both absent counts).
        std::optional<double> modified;
        uint64_t size = 0;
        if (struct stat st{}; ::stat(url.c_str(), &st) == 0) {
            size = static_cast<uint64_t>(st.st_size);
            modified = static_cast<double>(st.st_mtim.tv_sec) +
                       static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        }
        const bool unchanged = size == record.fileSize && modified == record.fileModificationTime;
        std::optional<storage::DetectedEncoding> forced;
        if (record.sourceEncoding)
            forced = storage::detectedEncodingFromRaw(*record.sourceEncoding);
        if (!forced && filePatternRules) {
            const auto rule = tools::FilePatternRule::resolve(url.string(), filePatternRules());
            if (rule.encoding) forced = storage::detectedEncodingFromRaw(*rule.encoding);
        }
        auto made = makeDocument(url, mode, forced, false, std::nullopt, std::nullopt);
        if (!made) {
            // No Windows-1252 retry here: the record's encoding stands.
            presentOpenFailure(url, made.error(), std::nullopt);
            return nullptr;
        }
        Controller* controller = adopt(*made, key);
        attachToTabGroup(controller, nullptr);
        if (startWindow_) startWindow_->orderOut();
        showController(controller);
        if (startWindow_) startWindow_->close();
        controller->session().restoreSessionState(record, unchanged);
        if (record.isPinned.value_or(false)) {
            tabGroups_.setPinned(controller, true);
            postTabGroupsChanged();
        }
        noteRecent(url);
        return controller;
    }
    if (beep) beep();
    return nullptr;
}

void AppDelegate::installSessionResponders() {
    using State = CommandRouter::State;
    router_->setResponder("reopenClosedTab", {[this](Controller*, int) -> std::optional<State> {
                                                  return State{!closedTabStack_.empty()};
                                              },
                                              [this](Controller*, int) { reopenClosedTab(); }});
}

}  // namespace tavrin::app
