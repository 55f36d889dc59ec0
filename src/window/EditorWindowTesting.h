#pragma once
// What tests reach of an editor window beyond what its users reach: the
// steps its menus, its status badges and its panes run, the filter's window
// actions by name, and the probe its handlers report to. Only tests include
// this header.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "window/EditorWindowController.h"

namespace tavrin::window {

class EditorWindowController::Testing {
public:
    explicit Testing(EditorWindowController& window) : window_(window) {}

    // Whether construction queued the entry into CSV mode.
    bool csvEntryQueued() const { return window_.csvEntryQueued_; }
    WindowPrinting& printing() const { return *window_.printing_; }
    void handleStatusBadgeClick(const std::string& text) const {
        window_.handleStatusBadgeClick(text);
    }
    bool performFilterAction(std::string_view name) const {
        return window_.performFilterAction(name);
    }
    std::optional<bool> validateFilterAction(std::string_view name) const {
        return window_.validateFilterAction(name);
    }
    bool filterActionChecked(std::string_view name) const {
        return window_.filterActionChecked(name);
    }
    std::optional<std::vector<int64_t>> csvRowsForVisibleLines(
        const search::FilterProjection& projection) const {
        return window_.csvRowsForVisibleLines(projection);
    }
    void toggleMinimap() const { window_.toggleMinimap(); }
    void toggleWordWrap() const { window_.toggleWordWrap(); }
    void setWordWrapColumn(int column) const { window_.setWordWrapColumn(column); }
    void toggleShowInvisibles() const { window_.toggleShowInvisibles(); }
    void openSplitPane() const { window_.openSplitPane(); }
    QSplitter* paneSplitView() const { return window_.paneSplitView(); }
    void paneDidBecomeActive(WindowPane& pane) const { window_.paneDidBecomeActive(pane); }
    // Every handler reports its name to `probe` (none: no more).
    void setHandlerProbe(std::function<void(const std::string&)> probe) const {
        window_.handlerProbe_ = std::move(probe);
    }

private:
    EditorWindowController& window_;
};

inline EditorWindowController::Testing EditorWindowController::testing() {
    return Testing(*this);
}

}  // namespace tavrin::window
