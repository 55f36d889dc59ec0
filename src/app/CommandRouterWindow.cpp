// The responders of the commands a window answers: editing (a focused text
// field first, then the CSV grid in CSV mode, then the active text pane),
// the find-panel actions, the Text menu, the CSV grid's commands and the
// window's own items. Each item's enabled state and check mark come from its
// responder, which asks the window's validation where the window judges the
// item; the same validation runs again before the command.

#include <QApplication>
#include <QLineEdit>

#include <array>
#include <string_view>

#include "app/AppBatchReplace.h"
#include "app/CommandRouter.h"
#include "csv/fill/FillModel.h"
#include "csvui/CSVGridView.h"
#include "editor/ui/EditorView.h"
#include "platform/UserDefaults.h"
#include "textcommands/ui/TextCommandActions.h"
#include "window/EditorWindowController.h"
#include "window/WindowFilter.h"
#include "window/WindowFind.h"
#include "window/WindowFolding.h"
#include "window/WindowLineCommands.h"
#include "window/WindowLiveFiles.h"
#include "window/WindowLogNav.h"
#include "window/WindowPane.h"
#include "window/WindowSaving.h"
#include "window/WindowTextCommands.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::app {

namespace {

using C = window::EditorWindowController;
using State = CommandRouter::State;

// The text field that has the keyboard focus in the command's window (the
// find bar's fields, the grid's cell editor), else in the active window;
// editing commands go to it before the document.
QLineEdit* focusedField(C* c) {
    // A window remembers its own focus widget even while it is inactive, so a command aimed at a
    // background window still finds that window's field. Without a controller or a window, the
    // application-wide focus decides, which also covers fields outside any editor window.
    QWidget* focus = c && c->window() ? c->window()->focusWidget() : QApplication::focusWidget();
    // The cast gives null both for no focus at all and for a focus widget of another kind, so one
    // test below covers both.
    auto* field = qobject_cast<QLineEdit*>(focus);
    // A hidden field does not count. The command then falls through to the grid or the text pane
    // instead of editing text nobody sees.
    return field && field->isVisible() ? field : nullptr;
}

// Judges an editing action by the field's present state. For a read-only field with "abc"
// selected, copy is true while cut, delete and paste are false. None means the name is not one a
// field handles; the callers here turn that into disabled.
std::optional<bool> fieldValidates(const QLineEdit& field, std::string_view action) {
    const bool writable = !field.isReadOnly();
    const bool selected = field.hasSelectedText();
    if (action == "cut:" || action == "delete:") return writable && selected;
    // A field that masks its text, such as a password entry, refuses Copy even with a selection.
    if (action == "copy:") return selected && field.echoMode() == QLineEdit::Normal;
    if (action == "paste:") return writable;
    // Select All needs text but not write access, so it stays available in a read-only field.
    if (action == "selectAll:") return !field.text().isEmpty();
    if (action == "undo:") return writable && field.isUndoAvailable();
    if (action == "redo:") return writable && field.isRedoAvailable();
    return std::nullopt;
}

// Runs the action without judging it, so fieldValidates must have agreed first. The names exclude
// one another, so at most one branch runs, and an unknown name does nothing.
void fieldPerforms(QLineEdit& field, std::string_view action) {
    if (action == "cut:") field.cut();
    if (action == "copy:") field.copy();
    if (action == "paste:") field.paste();
    // With no selection, del() would remove the character right of the cursor. The validation asks
    // for a selection, which keeps Delete to selected text.
    if (action == "delete:") field.del();
    if (action == "selectAll:") field.selectAll();
    if (action == "undo:") field.undo();
    if (action == "redo:") field.redo();
}

// The grid while the window shows it.
csvui::CSVGridView* visibleGrid(C* c) {
    // This and textView test the same flag in opposite senses, so for one controller at most one
    // of them gives a target. Callers must still expect null, as the grid itself may be missing.
    if (!c || !c->isCSVModeActive) return nullptr;
    return c->csvMode().grid();
}

// Null in CSV mode, so text commands cannot reach the pane while the grid stands in for it.
// Otherwise it is the editor of the active pane.
editor::ui::EditorView* textView(C* c) {
    if (!c || c->isCSVModeActive) return nullptr;
    return c->activeEditorView().editorView();
}

// Turns the window's answer into a menu state. The extra condition can only take the enabled state
// away: enabled with also false gives disabled, and disabled with also true stays disabled. The
// mark and the tooltip pass through either way.
State fromWindow(const window::MenuItemValidation& v, bool also = true) {
    State state{v.enabled && also, v.state};
    state.toolTip = v.toolTip;
    return state;
}

// The names keep their trailing colon because the field, grid and view checks compare them as
// whole strings.
constexpr std::array kEditActions = {"cut:", "copy:", "paste:", "delete:", "selectAll:"};
constexpr std::array kPaneActions = {"expandSelection:", "contractSelection:", "completeWord:"};

// Pairs a grid action with the fill it runs, so a single loop can register the directional fills
// and the series fill.
struct GridFill {
    const char* action;
    std::optional<csv::FillDirection> direction;  // none: Fill Series
};
constexpr std::array kGridFills = {
    GridFill{"contextFillDown:", csv::FillDirection::down},
    GridFill{"contextFillUp:", csv::FillDirection::up},
    GridFill{"contextFillRight:", csv::FillDirection::right},
    GridFill{"contextFillLeft:", csv::FillDirection::left},
    GridFill{"contextFillSeries:", std::nullopt},
};

constexpr std::array kFilterActions = {
    "toggleFilterBar:",        "refreshFilter:", "clearFilter:",
    "toggleEntireFileFilter:", "saveFilterAs:",  "extractFilteredLines:"};

// Find-panel tags with a menu item: show, next, previous, replace all,
// replace, replace and find, use selection, results, show replace.
constexpr std::array kFindPanelTags = {1, 2, 3, 4, 5, 6, 7, 9, 12};

}  // namespace

// Registers a validate and perform pair for each action. The lambdas hold only names, directions
// or function pointers, and look up the field, grid or view again on each call, so focus and mode
// changes take effect without registering anew. Each validate here returns a state and never none:
// with no controller an action still counts as answered, and is disabled unless it can work
// without a window.
void CommandRouter::installWindowResponders() {
    // ---- Editing: the focused field, the grid, the active pane ----
    for (const char* name : kEditActions) {
        // The copy into a string matters: the comparisons in the lambdas below must compare text,
        // while two char pointers would compare addresses.
        const std::string action = name;
        setResponder(action,
                     {[action](C* c, int) -> std::optional<State> {
                          // A focused field has the last word even when it refuses. With the
                          // cursor in an empty find field, Copy is disabled although the document
                          // may have a selection.
                          if (QLineEdit* field = focusedField(c))
                              return State{fieldValidates(*field, action).value_or(false)};
                          if (auto* grid = visibleGrid(c)) {
                              // The grid judges copy and paste under their own names; delete needs
                              // the translation below.
                              if (action == "copy:" || action == "paste:")
                                  return State{grid->validateAction(action)};
                              // The grid is asked about delete under its own name for clearing
                              // cells, while the command itself runs through deleteOrClear.
                              if (action == "delete:")
                                  return State{grid->validateAction("contextClear:")};
                              // Cut and Select All have no grid counterpart here, so they are
                              // disabled while the grid is the target, matching the perform
                              // branch, which does nothing for them.
                              return State{false};
                          }
                          auto* view = textView(c);
                          // Both a missing view and a view that does not know the action give
                          // disabled.
                          return State{view && view->validateAction(action).value_or(false)};
                      },
                      [action](C* c, int) {
                          // The target is chosen again in the same order as in validate: field,
                          // grid, text pane. The two orders must stay alike, or a command would be
                          // enabled for one target and run on another.
                          if (QLineEdit* field = focusedField(c)) {
                              fieldPerforms(*field, action);
                          } else if (auto* grid = visibleGrid(c)) {
                              // One of these three runs at most. They must cover the actions the
                              // grid branch of validate can enable.
                              if (action == "copy:") grid->clipboard().copy();
                              if (action == "paste:") grid->clipboard().paste();
                              if (action == "delete:") grid->deleteOrClear();
                          } else if (auto* view = textView(c)) {
                              view->performAction(action);
                          }
                      }});
    }
    // Undo and redo: a focused field's own history, else the document's
    // (the window routes it to the grid's index in CSV mode).
    for (const bool isUndo : {true, false}) {
        // The name serves the validation and the field, the flag serves the window's routing; both
        // come from the same loop value, so they cannot disagree.
        const std::string action = isUndo ? "undo:" : "redo:";
        setResponder(action, {[action](C* c, int) -> std::optional<State> {
                                  // Checked before the controller test, so a focused field without
                                  // an editor window can still undo its own typing.
                                  if (QLineEdit* field = focusedField(c))
                                      return State{fieldValidates(*field, action).value_or(false)};
                                  if (!c) return State{false};
                                  // The view also refuses while a save is in flight.
                                  const auto* view = textView(c);
                                  // The window and the view must both agree. A view with no
                                  // opinion does not block, unlike in the editing commands above,
                                  // where no answer means disabled. In CSV mode there is no text
                                  // view, so the window decides alone.
                                  return fromWindow(
                                      c->validateMenuItem(action),
                                      !view || view->validateAction(action).value_or(true));
                              },
                              [action, isUndo](C* c, int) {
                                  // Undo in a field must not reach the document, so the window's
                                  // routing runs only when no field has the focus.
                                  if (QLineEdit* field = focusedField(c))
                                      fieldPerforms(*field, action);
                                  else if (c)
                                      c->routeUndoRedo(isUndo);
                              }});
    }
    // These have no field branch: they act on the active text pane even while a text field has the
    // focus, and are disabled in CSV mode, where textView gives null.
    for (const char* name : kPaneActions) {
        const std::string action = name;
        setResponder(action,
                     {[action](C* c, int) -> std::optional<State> {
                          auto* view = textView(c);
                          return State{view && view->validateAction(action).value_or(false)};
                      },
                      [action](C* c, int) {
                          if (auto* view = textView(c)) view->performAction(action);
                      }});
    }

    // ---- Find ----
    setResponder("performFindPanelAction",
                 {[](C* c, int tag) -> std::optional<State> {
                      // The tag picks the operation, so one responder serves the whole family. Tag
                      // 7 is in the list and enabled; tag 8 is not, so it stays disabled.
                      return State{c != nullptr &&
                                   std::ranges::find(kFindPanelTags, tag) != kFindPanelTags.end()};
                  },
                  [](C* c, int tag) { c->find().performFindPanelAction(tag); }});
    // ---- Advanced find and filter panels ----
    setResponder("showAdvancedFindPanel:",
                 {[](C* c, int) -> std::optional<State> { return State{c != nullptr}; },
                  [](C* c, int) { c->find().showAdvancedFindPanel(); }});
    setResponder("openFilterPanel:",
                 {[](C* c, int) -> std::optional<State> {
                      // Opening the panel is allowed exactly when the window would allow showing
                      // the filter bar, so it asks under that action's name rather than its own.
                      // No answer counts as disabled.
                      return State{c != nullptr &&
                                   c->validateFilterAction("showFilterBar:").value_or(false)};
                  },
                  [](C* c, int) { c->filter().openAdvancedFilterPanel(false); }});

    // ---- Batch Replace… (app/AppBatchReplace.cpp) ----
    setResponder("batchReplace",
                 {[](C* c, int) -> std::optional<State> { return State{c != nullptr}; },
                  [](C* c, int) { BatchReplaceCommand::open(*c); }});

    // ---- Filter: the window's filter bar and controller ----
    for (const char* name : kFilterActions) {
        const std::string action = name;
        setResponder(action,
                     {[action](C* c, int) -> std::optional<State> {
                          // No controller and an action the window does not judge both end as
                          // none, which the next line turns into disabled. Past that line the
                          // controller is known to exist.
                          const auto enabled = c ? c->validateFilterAction(action) : std::nullopt;
                          if (!enabled) return State{false};
                          State state{*enabled};
                          // Only the two toggles carry a check mark; the other filter actions keep
                          // the default.
                          if (action == "toggleFilterBar:" || action == "toggleEntireFileFilter:")
                              state.checked = c->filterActionChecked(action);
                          return state;
                      },
                      [action](C* c, int) { c->performFilterAction(action); }});
    }

    // ---- Text menu: the window's Text commands on its active pane ----
    for (const std::string& action : textcommands::ui::TextCommandActions::actionNames()) {
        // The lambdas capture the name by copy, since the loop's reference need not outlive the
        // loop while the responders do.
        setResponder(action, {[action](C* c, int tag) -> std::optional<State> {
                                  // Text commands work on a text pane, so CSV mode disables them
                                  // before the window's own check is asked.
                                  if (!c || c->isCSVModeActive) return State{false};
                                  // The tag goes to both the check and the command, so items that
                                  // share a name are judged one by one.
                                  return State{c->textCommands().actions().validate(action, tag)};
                              },
                              [action](C* c, int tag) {
                                  c->textCommands().actions().perform(action, tag);
                              }});
    }

    // ---- Log: Go To, time, timestamp format, bookmarks and markers panels ----
    for (const std::string& action : window::LogNavCommands::actionNames()) {
        setResponder(action, {[action](C* c, int) -> std::optional<State> {
                                  if (!c) return State{false};
                                  return fromWindow(c->validateMenuItem(action));
                              },
                              [action](C* c, int) {
                                  // Asks the window again, so a refused action does nothing even
                                  // if perform is reached by another way. The controller itself is
                                  // not tested here and must not be null.
                                  if (c->validateMenuItem(action).enabled)
                                      c->logNav().perform(action);
                              }});
    }

    // ---- CSV ----
    setResponder("toggleCSVMode", {[](C* c, int) -> std::optional<State> {
                                       if (!c) return State{false};
                                       // The responder is registered without the colon, but the
                                       // window is asked with it. Keep the two spellings as they
                                       // are when renaming the action.
                                       return fromWindow(c->validateMenuItem("toggleCSVMode:"));
                                   },
                                   [](C* c, int) { c->csvMode().toggle(); }});
    setResponder("csvToggleHeaderRow",
                 {[](C* c, int) -> std::optional<State> {
                      if (!c) return State{false};
                      return fromWindow(c->validateMenuItem("csvToggleHeaderRow:"));
                  },
                  [](C* c, int) { c->csvMode().toggleHeaderRow(); }});
    // The CSV menu's commands: the window's validation enables them, the
    // commands run their own guard again.
    for (const std::string& action : window::CSVWindowMode::commandActionNames()) {
        // The mode object receives the action's name and picks the command itself, so a name added
        // to its list is registered here without further code.
        setResponder(action, {[action](C* c, int) -> std::optional<State> {
                                  if (!c) return State{false};
                                  return fromWindow(c->validateMenuItem(action));
                              },
                              [action](C* c, int) { c->csvMode().performCommand(action); }});
    }
    // The whole-table rewrites (the delimiter items pass their tag).
    for (const std::string& action : window::CSVWindowMode::rewriteActionNames()) {
        setResponder(action,
                     {[action](C* c, int) -> std::optional<State> {
                          if (!c) return State{false};
                          // The check does not see the tag, so the delimiter items share one
                          // enabled state; only the command below tells them apart.
                          return fromWindow(c->validateMenuItem(action));
                      },
                      [action](C* c, int tag) { c->csvMode().performRewrite(action, tag); }});
    }
    // The grid's header, row and column view commands (the tag: Freeze Columns).
    for (const std::string& action : window::CSVWindowMode::editActionNames()) {
        setResponder(action,
                     {[action](C* c, int tag) -> std::optional<State> {
                          if (!c) return State{false};
                          // Here the tag does reach the window's check, so items with the same
                          // name but different tags can differ in state and mark.
                          return fromWindow(c->validateMenuItem(action, tag));
                      },
                      [action](C* c, int tag) { c->csvMode().performEditCommand(action, tag); }});
    }
    // The column edits.
    for (const std::string& action : window::CSVWindowMode::columnActionNames()) {
        setResponder(action, {[action](C* c, int) -> std::optional<State> {
                                  if (!c) return State{false};
                                  return fromWindow(c->validateMenuItem(action));
                              },
                              [action](C* c, int) { c->csvMode().performColumnCommand(action); }});
    }
    // Each fill is enabled by asking the visible grid about its action name, but run by its
    // direction; name and direction must therefore match within a table row.
    for (const GridFill& fill : kGridFills) {
        const std::string action = fill.action;
        const auto direction = fill.direction;
        setResponder(action, {[action](C* c, int) -> std::optional<State> {
                                  auto* grid = visibleGrid(c);
                                  return State{grid && grid->validateAction(action)};
                              },
                              [direction](C* c, int) {
                                  auto* grid = visibleGrid(c);
                                  // The grid is looked up anew and may be gone if CSV mode ended
                                  // after the check, in which case nothing happens.
                                  if (!grid) return;
                                  // A direction selects a plain fill that way; none selects the
                                  // series fill.
                                  if (direction)
                                      grid->clipboard().fillCommand(*direction);
                                  else
                                      grid->clipboard().fillSeries();
                              }});
    }

    // ---- The window's view items: its validation gives state and marks ----
    setResponder("toggleWordWrap", {[](C* c, int) -> std::optional<State> {
                                        if (!c) return State{false};
                                        return fromWindow(c->validateMenuItem("toggleWordWrap:"));
                                    },
                                    [](C* c, int) { c->toggleWordWrap(); }});
    setResponder("toggleShowInvisibles",
                 {[](C* c, int) -> std::optional<State> {
                      if (!c) return State{false};
                      return fromWindow(c->validateMenuItem("toggleShowInvisibles:"));
                  },
                  [](C* c, int) { c->toggleShowInvisibles(); }});
    // Wrap At: the stored column (0: the window's width); a wrapped window
    // re-wraps at once.
    setResponder("setWordWrapColumn",
                 {[](C* c, int tag) -> std::optional<State> {
                      if (!c) return State{false};
                      // The tag is the column itself, so the window can judge and mark each width
                      // on its own. A tag of 80 would be checked as 80 and then stored as 80.
                      return fromWindow(c->validateMenuItem("setWordWrapColumn:", tag));
                  },
                  [](C* c, int tag) { c->setWordWrapColumn(tag); }});
    // The bare name is registered and the form with a colon is what the window is asked:
    // "toggleMinimap" becomes "toggleMinimap:". The perform lambda compares the colon form too,
    // and treats any other name as the split view, so a third entry would need its own branch.
    for (const char* name : {"toggleMinimap", "toggleSplitView"}) {
        const std::string action = std::string(name) + ":";
        setResponder(name, {[action](C* c, int) -> std::optional<State> {
                                if (!c) return State{false};
                                return fromWindow(c->validateMenuItem(action));
                            },
                            [action](C* c, int) {
                                if (action == "toggleMinimap:")
                                    c->toggleMinimap();
                                else
                                    c->toggleSplitView();
                            }});
    }
    // Zoom: the application's font size, whichever window asks.
    using Zoom = void (*)();
    // These are static functions, as the plain function pointer type requires, so zooming needs no
    // controller.
    const std::pair<const char*, Zoom> zooms[] = {
        {"editorZoomIn", &C::editorZoomIn},
        {"editorZoomOut", &C::editorZoomOut},
        {"editorZoomActualSize", &C::editorZoomActualSize},
    };
    for (const auto& [name, zoom] : zooms) {
        // Enabled even with no window, because the command never touches its controller argument.
        // The pointer is captured by value, since the table is local to this method.
        setResponder(name, {[](C*, int) -> std::optional<State> { return State{true}; },
                            [zoom](C*, int) { zoom(); }});
    }
    // ---- View ▸ Log: the followed tail ----
    setResponder("catchUpTailToLive",
                 {[](C* c, int) -> std::optional<State> {
                      if (!c) return State{false};
                      // The window's check also supplies the mark and tooltip. The command uses
                      // the controller untested, so it relies on this validation having refused a
                      // null one.
                      return fromWindow(c->validateMenuItem("catchUpTailToLive:"));
                  },
                  [](C* c, int) { c->liveFiles().catchUpTailToLive(); }});
    setResponder("openSkippedTailRangeAsSlice",
                 {[](C* c, int) -> std::optional<State> {
                      if (!c) return State{false};
                      return fromWindow(c->validateMenuItem("openSkippedTailRangeAsSlice:"));
                  },
                  [](C* c, int) { c->liveFiles().openSkippedTailRangeAsSlice(); }});
    // ---- Folding: the window's folds; nothing happens in CSV mode ----
    using FoldCommand = void (window::WindowFolding::*)();
    // Pointers to member functions let one loop register all four commands; each is called on the
    // folding object of whichever window the command goes to, not on one fixed at registration.
    const std::pair<const char*, FoldCommand> foldCommands[] = {
        {"foldCurrentRegion", &window::WindowFolding::foldCurrentRegion},
        {"unfoldCurrentRegion", &window::WindowFolding::unfoldCurrentRegion},
        {"foldAllRegions", &window::WindowFolding::foldAllRegions},
        {"unfoldAllFolds", &window::WindowFolding::unfoldAllFolds},
    };
    for (const auto& [name, command] : foldCommands) {
        const std::string action = std::string(name) + ":";
        // The command pointer is copied into the lambda, so it stays valid after the local table
        // is gone.
        setResponder(name, {[action](C* c, int) -> std::optional<State> {
                                if (!c) return State{false};
                                return fromWindow(c->validateMenuItem(action));
                            },
                            [command](C* c, int) { (c->folding().*command)(); }});
    }
    // ---- Lines, changes and bookmarks ----
    for (const std::string& action : window::WindowLineCommands::lineActionNames()) {
        // As with the other name lists, the feature owns the names and this loop only connects
        // them: the window judges, the line commands perform.
        setResponder(action,
                     {[action](C* c, int) -> std::optional<State> {
                          if (!c) return State{false};
                          return fromWindow(c->validateMenuItem(action));
                      },
                      [action](C* c, int) { c->lineCommands().performLineAction(action); }});
    }
    setResponder("revertDocumentToSaved",
                 {[](C* c, int) -> std::optional<State> {
                      if (!c) return State{false};
                      // Whether there is anything to revert is the window's decision; the
                      // responder adds no condition of its own beyond having a controller.
                      return fromWindow(c->validateMenuItem("revertDocumentToSaved:"));
                  },
                  [](C* c, int) { c->saving().revertToSaved(); }});
}

}  // namespace tavrin::app
