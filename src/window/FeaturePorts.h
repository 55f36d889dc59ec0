#pragma once
// What a feature of an editor window reaches of another feature, in small
// parts the other feature implements: the line filter, the folds, the line
// jumps and bookmarks, the saving's state and the Follow toggle. The window
// hands each feature the parts it uses, as it hands it its own parts
// (WindowPorts.h); they live as long as the window. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QAction;
class QToolButton;

namespace tavrin::findui {
class FilterController;
class FindController;
}  // namespace tavrin::findui
namespace tavrin::platform {
class ListedJob;
}
namespace tavrin::render {
class FoldSet;
}
namespace tavrin::search {
struct FilterOptions;
}

namespace tavrin::window {

// The line filter (WindowFilter): its controller, the strip that shows the
// window's jobs under the panes, and a filter run from another feature.
class WindowLineFilter {
public:
    WindowLineFilter(const WindowLineFilter&) = delete;
    WindowLineFilter& operator=(const WindowLineFilter&) = delete;

    // The controller: the projection the panes show, its suspension, the
    // narrowing and the hits outside a loaded slice.
    virtual findui::FilterController& controller() const = 0;
    // One job under the panes: title, progress and Cancel.
    virtual std::shared_ptr<platform::ListedJob> beginStripJob(const std::string& title,
                                                               std::function<void()> cancel) = 0;
    // Shows the filter bar with `options` and filters by them; false when
    // the bar cannot be made (no window).
    virtual bool filterTo(const search::FilterOptions& options) = 0;

protected:
    WindowLineFilter() = default;
    ~WindowLineFilter() = default;
};

// The folds of the window (WindowFolding).
class WindowFolds {
public:
    WindowFolds(const WindowFolds&) = delete;
    WindowFolds& operator=(const WindowFolds&) = delete;

    // The folds; after changing them, applyFoldProjection() installs them.
    virtual render::FoldSet& folds() = 0;
    // Installs the projection of the current folds in every pane.
    virtual void applyFoldProjection() = 0;

protected:
    WindowFolds() = default;
    ~WindowFolds() = default;
};

// The line jumps and bookmarks (WindowLineCommands).
class WindowLineJumps {
public:
    WindowLineJumps(const WindowLineJumps&) = delete;
    WindowLineJumps& operator=(const WindowLineJumps&) = delete;

    // Selects a 0-based line in the active pane (clamped, folds opened, a
    // hiding filter suspended), or once the index reaches it.
    virtual void jumpToLine(int64_t line) = 0;
    // Forgets a jump waiting for the index (another jump replaced it).
    virtual void dropPendingJump() = 0;
    // Bookmarks the lines of the find's matches.
    virtual void bookmarkAllMatches(const findui::FindController& finder) = 0;

protected:
    WindowLineJumps() = default;
    ~WindowLineJumps() = default;
};

// The saving's state (WindowSaving).
class WindowSaveState {
public:
    WindowSaveState(const WindowSaveState&) = delete;
    WindowSaveState& operator=(const WindowSaveState&) = delete;

    // A save of this window is under way: the reload it brings is not an
    // external change.
    virtual bool refreshingAfterSave() const = 0;

protected:
    WindowSaveState() = default;
    ~WindowSaveState() = default;
};

// The Follow toggle of a followed tail (WindowLiveFiles), as the toolbar
// shows it.
class WindowFollowToggle {
public:
    WindowFollowToggle(const WindowFollowToggle&) = delete;
    WindowFollowToggle& operator=(const WindowFollowToggle&) = delete;

    // Makes the button and its toolbar action (none outside tail mode).
    virtual void installFollowButton() = 0;
    virtual QToolButton* followToggleButton() const = 0;
    virtual QAction* followToolbarAction() const = 0;
    // The toggle's click (or its menu form's).
    virtual void followToggleClicked() = 0;

protected:
    WindowFollowToggle() = default;
    ~WindowFollowToggle() = default;
};

}  // namespace tavrin::window
