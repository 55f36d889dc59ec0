#include "app/ClosedTabs.h"

#include <QWidget>

#include <sys/stat.h>

#include "app/AppDelegate.h"
#include "app/CommandRouter.h"
#include "app/StartWindowController.h"
#include "platform/ThreadChecks.h"
#include "storage/DetectedEncoding.h"
#include "tools/FilePatternRule.h"
#include "window/EditorWindowController.h"
#include "window/WindowSession.h"

namespace tavrin::app {

namespace fs = std::filesystem;
using Controller = window::EditorWindowController;

ClosedTabs::ClosedTabs(AppDelegate& delegate) : delegate_(delegate) {
    using State = CommandRouter::State;
    delegate_.router().setResponder(
        "reopenClosedTab",
        {[this](Controller*, int) -> std::optional<State> { return State{!stack_.empty()}; },
         [this](Controller*, int) { reopenClosedTab(); }});
}

void ClosedTabs::windowWillClose(Controller& controller) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto record = controller.session().sessionSnapshot();
    if (!record) return;
    std::error_code error;
    if (!fs::exists(record->path, error)) return;
    record->groupIndex.reset();
    record->isFrontTab.reset();
    record->isPinned =
        delegate_.tabGroups().isPinned(&controller) ? std::optional<bool>(true) : std::nullopt;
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
        const auto [key, existing] = delegate_.existingController(url, mode);
        if (existing) {
            delegate_.showController(existing);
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
        if (!forced && delegate_.filePatternRules) {
            const auto rule =
                tools::FilePatternRule::resolve(url.string(), delegate_.filePatternRules());
            if (rule.encoding) forced = storage::detectedEncodingFromRaw(*rule.encoding);
        }
        auto made = delegate_.makeDocument(url, mode, forced, false, std::nullopt, std::nullopt);
        if (!made) {
            // No Windows-1252 retry here: the record's encoding stands.
            delegate_.presentOpenFailure(url, made.error(), std::nullopt);
            return nullptr;
        }
        Controller* controller = delegate_.adopt(*made, key);
        delegate_.attachToTabGroup(controller, nullptr);
        if (delegate_.startWindow_) delegate_.startWindow_->orderOut();
        delegate_.showController(controller);
        if (delegate_.startWindow_) delegate_.startWindow_->close();
        controller->session().restoreSessionState(record, unchanged);
        if (record.isPinned.value_or(false)) {
            delegate_.tabGroups_.setPinned(controller, true);
            delegate_.postTabGroupsChanged();
        }
        delegate_.noteRecent(url);
        return controller;
    }
    if (delegate_.beep) delegate_.beep();
    return nullptr;
}

}  // namespace tavrin::app
