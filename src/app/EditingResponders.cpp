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

#include "app/AppActions.h"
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

// An editing command as each taker answers it: a focused text field, the
// grid (no answer: the grid leaves it off) and the active text view.
struct EditCommand {
    std::string_view name;
    bool (*fieldEnabled)(const QLineEdit& field);
    void (*fieldRun)(QLineEdit& field);
    bool (*gridEnabled)(csvui::CSVGridView& grid);
    void (*gridRun)(csvui::CSVGridView& grid);
};

bool writable(const QLineEdit& field) {
    return !field.isReadOnly();
}

const EditCommand kEditCommands[] = {
    {"cut:", [](const QLineEdit& f) { return writable(f) && f.hasSelectedText(); },
     [](QLineEdit& f) { f.cut(); }, nullptr, nullptr},
    {"copy:",
     [](const QLineEdit& f) { return f.hasSelectedText() && f.echoMode() == QLineEdit::Normal; },
     [](QLineEdit& f) { f.copy(); },
     [](csvui::CSVGridView& g) { return g.validateAction("copy:"); },
     [](csvui::CSVGridView& g) { g.clipboard().copy(); }},
    {"paste:", [](const QLineEdit& f) { return writable(f); }, [](QLineEdit& f) { f.paste(); },
     [](csvui::CSVGridView& g) { return g.validateAction("paste:"); },
     [](csvui::CSVGridView& g) { g.clipboard().paste(); }},
    // Delete clears the grid's selected cells.
    {"delete:", [](const QLineEdit& f) { return writable(f) && f.hasSelectedText(); },
     [](QLineEdit& f) { f.del(); },
     [](csvui::CSVGridView& g) { return g.validateAction("contextClear:"); },
     [](csvui::CSVGridView& g) { g.deleteOrClear(); }},
    {"selectAll:", [](const QLineEdit& f) { return !f.text().isEmpty(); },
     [](QLineEdit& f) { f.selectAll(); }, nullptr, nullptr},
};

// Undo and redo in a focused field's own history.
struct HistoryCommand {
    std::string_view name;
    bool isUndo;
    bool (*fieldEnabled)(const QLineEdit& field);
    void (*fieldRun)(QLineEdit& field);
};

const HistoryCommand kHistoryCommands[] = {
    {"undo:", true, [](const QLineEdit& f) { return writable(f) && f.isUndoAvailable(); },
     [](QLineEdit& f) { f.undo(); }},
    {"redo:", false, [](const QLineEdit& f) { return writable(f) && f.isRedoAvailable(); },
     [](QLineEdit& f) { f.redo(); }},
};

}  // namespace

platform::ActionSpecs editingActionSpecs() {
    static constexpr platform::ActionSpec kSpecs[] = {
        {"undo:", "Undo", "Ctrl+Z"},
        {.name = "redo:", .title = "Redo", .key = "Ctrl+Shift+Z", .alsoKey = "Ctrl+Y"},
        {"cut:", "Cut", "Ctrl+X"},
        {"copy:", "Copy", "Ctrl+C"},
        {"paste:", "Paste", "Ctrl+V"},
        {"delete:", "Delete"},
        {"selectAll:", "Select All", "Ctrl+A"},
        {"batchReplace:", "Batch Replace\u2026"},
        {"editorZoomIn:", "Zoom In", "Ctrl++"},
        {.name = "editorZoomIn:",
         .title = "Zoom In",
         .key = "Ctrl+=",
         .tag = 1,
         .hidden = true,
         .keyForShownItem = true},
        {"editorZoomOut:", "Zoom Out", "Ctrl+-"},
        {"editorZoomActualSize:", "Actual Size", "Ctrl+0"},
    };
    return kSpecs;
}

void installEditingResponders(CommandRouter& router, const AppWindows& windows) {
    // ---- Editing: the focused field, the grid, the active pane ----
    for (const EditCommand& command : kEditCommands) {
        const EditCommand* edit = &command;
        router.setResponder(
            std::string(edit->name),
            {[edit](C* c, int) -> std::optional<State> {
                 if (QLineEdit* field = focusedField(c)) return State{edit->fieldEnabled(*field)};
                 if (auto* grid = visibleGrid(c))
                     return State{edit->gridEnabled && edit->gridEnabled(*grid)};
                 auto* view = textView(c);
                 return State{view && view->validateAction(edit->name).value_or(false)};
             },
             [edit](C* c, int) {
                 if (QLineEdit* field = focusedField(c)) {
                     edit->fieldRun(*field);
                 } else if (auto* grid = visibleGrid(c)) {
                     if (edit->gridRun) edit->gridRun(*grid);
                 } else if (auto* view = textView(c)) {
                     view->performAction(edit->name);
                 }
             }});
    }
    // Undo and redo: a focused field's own history, else the document's
    // (the window routes it to the grid's index in CSV mode).
    for (const HistoryCommand& command : kHistoryCommands) {
        const HistoryCommand* history = &command;
        const std::string action(history->name);
        router.setResponder(action, {[history, action](C* c, int) -> std::optional<State> {
                                         if (QLineEdit* field = focusedField(c))
                                             return State{history->fieldEnabled(*field)};
                                         if (!c) return State{false};
                                         // The view also refuses while a save is in flight.
                                         const auto* view = textView(c);
                                         return fromWindow(
                                             c->validateHistoryItem(history->isUndo),
                                             !view || view->validateAction(action).value_or(true));
                                     },
                                     [history](C* c, int) {
                                         if (QLineEdit* field = focusedField(c))
                                             history->fieldRun(*field);
                                         else if (c)
                                             c->routeUndoRedo(history->isUndo);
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
