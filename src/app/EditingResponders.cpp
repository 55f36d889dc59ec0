// The application's answers to the editing commands, which go to whatever
// has the keyboard focus: a focused text field first (in a window or not),
// then the CSV grid in CSV mode, then the active text pane; Batch Replace
// (over every open document) and zoom (the application's font size). Every
// other window command is registered by the window feature that implements
// it (EditorWindowController::actions()).

#include <QApplication>
#include <QLineEdit>

#include <array>
#include <string_view>

#include "app/AppBatchReplace.h"
#include "app/CommandRouter.h"
#include "app/EditingResponders.h"
#include "csvui/CSVGridView.h"
#include "editor/ui/EditorView.h"
#include "window/EditorWindowController.h"
#include "window/WindowPane.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::app {

namespace {

using C = window::EditorWindowController;
using State = CommandRouter::State;

// The text field that has the keyboard focus in the command's window (the
// find bar's fields, the grid's cell editor), else in the active window;
// editing commands go to it before the document.
QLineEdit* focusedField(C* c) {
    QWidget* focus = c && c->window() ? c->window()->focusWidget() : QApplication::focusWidget();
    auto* field = qobject_cast<QLineEdit*>(focus);
    return field && field->isVisible() ? field : nullptr;
}

std::optional<bool> fieldValidates(const QLineEdit& field, std::string_view action) {
    const bool writable = !field.isReadOnly();
    const bool selected = field.hasSelectedText();
    if (action == "cut:" || action == "delete:") return writable && selected;
    if (action == "copy:") return selected && field.echoMode() == QLineEdit::Normal;
    if (action == "paste:") return writable;
    if (action == "selectAll:") return !field.text().isEmpty();
    if (action == "undo:") return writable && field.isUndoAvailable();
    if (action == "redo:") return writable && field.isRedoAvailable();
    return std::nullopt;
}

void fieldPerforms(QLineEdit& field, std::string_view action) {
    if (action == "cut:") field.cut();
    if (action == "copy:") field.copy();
    if (action == "paste:") field.paste();
    if (action == "delete:") field.del();
    if (action == "selectAll:") field.selectAll();
    if (action == "undo:") field.undo();
    if (action == "redo:") field.redo();
}

// The grid while the window shows it.
csvui::CSVGridView* visibleGrid(C* c) {
    if (!c || !c->isCSVModeActive) return nullptr;
    return c->csvMode().grid();
}

editor::ui::EditorView* textView(C* c) {
    if (!c || c->isCSVModeActive) return nullptr;
    return c->activeEditorView().editorView();
}

State fromWindow(const window::MenuItemValidation& v, bool also) {
    State state{v.enabled && also, v.state};
    state.toolTip = v.toolTip;
    return state;
}

constexpr std::array kEditActions = {"cut:", "copy:", "paste:", "delete:", "selectAll:"};

}  // namespace

void installEditingResponders(CommandRouter& router, const AppWindows& windows) {
    // ---- Editing: the focused field, the grid, the active pane ----
    for (const char* name : kEditActions) {
        const std::string action = name;
        router.setResponder(action,
                            {[action](C* c, int) -> std::optional<State> {
                                 if (QLineEdit* field = focusedField(c))
                                     return State{fieldValidates(*field, action).value_or(false)};
                                 if (auto* grid = visibleGrid(c)) {
                                     if (action == "copy:" || action == "paste:")
                                         return State{grid->validateAction(action)};
                                     if (action == "delete:")
                                         return State{grid->validateAction("contextClear:")};
                                     return State{false};
                                 }
                                 auto* view = textView(c);
                                 return State{view && view->validateAction(action).value_or(false)};
                             },
                             [action](C* c, int) {
                                 if (QLineEdit* field = focusedField(c)) {
                                     fieldPerforms(*field, action);
                                 } else if (auto* grid = visibleGrid(c)) {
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
        const std::string action = isUndo ? "undo:" : "redo:";
        router.setResponder(
            action, {[action](C* c, int) -> std::optional<State> {
                         if (QLineEdit* field = focusedField(c))
                             return State{fieldValidates(*field, action).value_or(false)};
                         if (!c) return State{false};
                         // The view also refuses while a save is in flight.
                         const auto* view = textView(c);
                         return fromWindow(c->validateMenuItem(action),
                                           !view || view->validateAction(action).value_or(true));
                     },
                     [action, isUndo](C* c, int) {
                         if (QLineEdit* field = focusedField(c))
                             fieldPerforms(*field, action);
                         else if (c)
                             c->routeUndoRedo(isUndo);
                     }});
    }

    // ---- Batch Replace… (app/AppBatchReplace.cpp) ----
    router.setResponder("batchReplace",
                        {[](C* c, int) -> std::optional<State> { return State{c != nullptr}; },
                         [&windows](C* c, int) { BatchReplaceCommand::open(*c, windows); }});

    // Zoom: the application's font size, whichever window asks.
    using Zoom = void (*)();
    const std::pair<const char*, Zoom> zooms[] = {
        {"editorZoomIn", &C::editorZoomIn},
        {"editorZoomOut", &C::editorZoomOut},
        {"editorZoomActualSize", &C::editorZoomActualSize},
    };
    for (const auto& [name, zoom] : zooms) {
        router.setResponder(name, {[](C*, int) -> std::optional<State> { return State{true}; },
                                   [zoom](C*, int) { zoom(); }});
    }
}

}  // namespace tavrin::app
