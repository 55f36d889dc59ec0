/*
 * Answers a feature's questions about its editor window by forwarding them to the controller held
 * in window_. Much of it is a plain hand-through; the rest goes one step further, into the
 * window's dialogs, find, CSV mode, saving or host. No state is kept here, so an answer describes
 * the window at the moment of the call and may differ on the next one. The const on the methods
 * covers the context alone: several of them edit the text, switch modes or close the window.
 */
#include "window/WindowContext.h"

#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowDialogs.h"
#include "window/WindowFind.h"
#include "window/WindowHost.h"
#include "window/WindowSaving.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

const std::shared_ptr<document::TavrinDocument>& WindowContext::document() const {
    return window_.tavrinDocument();
}

WindowPane& WindowContext::editorView() const {
    return window_.editorView();
}

WindowPane& WindowContext::activeEditorView() const {
    return window_.activeEditorView();
}

QMainWindow* WindowContext::window() const {
    return window_.window();
}

StatusBarView* WindowContext::statusBar() const {
    return window_.statusBar();
}

render::MinimapView* WindowContext::minimapView() const {
    return window_.minimapView();
}

const std::shared_ptr<WindowDialogs>& WindowContext::dialogs() const {
    return window_.dialogs();
}

// The top-level window is looked up at the time of the call, not stored. It may be null before the
// window is made or after it closed; the Qt presenter then shows an application-modal alert.
void WindowContext::runAlert(const AlertRequest& alert, std::function<void(int)> completion) const {
    window_.dialogs()->runAlert(window_.window(), alert, std::move(completion));
}

void WindowContext::runFieldAlert(const AlertRequest& alert,
                                  std::function<void(AlertFieldAnswer)> completion) const {
    window_.dialogs()->runFieldAlert(window_.window(), alert, std::move(completion));
}

WindowHost& WindowContext::host() const {
    return window_.host();
}

// Hands out the window's own shared pointer by reference. Work that may outlive the window has to
// copy it, since the reference goes with the window.
const std::shared_ptr<WindowHost>& WindowContext::hostPointer() const {
    return window_.host_;
}

std::string WindowContext::fileName() const {
    return window_.fileName();
}

bool WindowContext::isWindowClosed() const {
    return window_.isWindowClosed;
}

WindowFilter& WindowContext::filter() const {
    return window_.filter();
}

findui::FindController& WindowContext::findController() const {
    return window_.find().findController();
}

WindowLineCommands& WindowContext::lineCommands() const {
    return window_.lineCommands();
}

void WindowContext::goToOutOfSliceResult(int64_t row) const {
    window_.goToOutOfSliceResult(row);
}

void WindowContext::filterToSearchQuery() const {
    window_.filterToSearchQuery();
}

void WindowContext::focusActiveEditor() const {
    window_.focusActiveEditor();
}

document::EditOutcome WindowContext::applyCommandEdit(
    const std::function<document::EditOutcome(document::TavrinDocument&)>& edit,
    std::optional<uint64_t> caret) const {
    return window_.applyCommandEdit(edit, caret);
}

void WindowContext::extractToNewDocument(std::vector<storage::ByteRange> runs,
                                         const std::string& title) const {
    // The runs were taken by value, so they are moved on; a long list of ranges is not copied
    // again.
    window_.extractToNewDocument(std::move(runs), title);
}

WindowPane* WindowContext::splitEditorView() const {
    return window_.splitEditorView();
}

bool WindowContext::hasUnsavedChanges() const {
    return window_.hasUnsavedChanges();
}

bool WindowContext::isRefreshingAfterSave() const {
    // Tests the member first: a window with no saving feature answers false.
    return window_.saving_ && window_.saving_->isRefreshingAfterSave;
}

const std::shared_ptr<document::DocumentSaving>& WindowContext::documentSaving() const {
    return window_.documentSaving();
}

void WindowContext::closeWindow() const {
    window_.closeWindow();
}

bool WindowContext::forceClose() const {
    return window_.forceClose;
}

void WindowContext::findHandleReload() const {
    // Does nothing when the window has no find feature yet, as there are then no matches to drop.
    // findController above goes through find() instead and has no such test.
    if (window_.find_) window_.find_->findHandleReload();
}

void WindowContext::csvModeReloaded() const {
    // The same rule as for find: without a CSV mode object there is no grid content to read again.
    if (window_.csvMode_) window_.csvMode_->documentReloaded();
}

void WindowContext::compareWithDisk() const {
    window_.host_->compareWithDisk(window_);
}

WindowLiveFiles& WindowContext::liveFiles() const {
    return window_.liveFiles();
}

WindowSaving& WindowContext::saving() const {
    return window_.saving();
}

CSVWindowMode& WindowContext::csvMode() const {
    return window_.csvMode();
}

std::optional<bool> WindowContext::validateFilterAction(std::string_view name) const {
    return window_.validateFilterAction(name);
}

bool WindowContext::performFilterAction(std::string_view name) const {
    return window_.performFilterAction(name);
}

bool WindowContext::menuItemEnabled(const std::string& action) const {
    // Keeps just the enabled part of the window's answer; the rest of the validation result is
    // dropped.
    return window_.validateMenuItem(action).enabled;
}

bool WindowContext::toolbarCommand(const std::string& action, bool perform) const {
    // The host gets the window as an argument, because the action name alone does not say which
    // window it is for.
    return window_.host_->toolbarCommand(window_, action, perform);
}

void WindowContext::setWordWrap(bool enabled) const {
    window_.setWordWrap(enabled);
}

bool WindowContext::wordWrapEnabled() const {
    return window_.wordWrapEnabled;
}

void WindowContext::enterCSVMode(bool automatic) const {
    window_.enterCSVMode(automatic);
}

void WindowContext::filterOutOfSliceResultsDidChange() const {
    window_.filterOutOfSliceResultsDidChange();
}

void WindowContext::textFilterReplacedCSVFilter() const {
    window_.textFilterReplacedCSVFilter();
}

bool WindowContext::isLogDocument() const {
    return window_.isLogDocument();
}

LogNavCommands& WindowContext::logNav() const {
    return window_.logNav();
}

void WindowContext::toggleFindBar() const {
    window_.find().toggleFindBar();
}

void WindowContext::probe(const char* handler) const {
    window_.probe(handler);
}

JobRunner& WindowContext::jobs() const {
    return window_.jobs();
}

CSVWindowMode* WindowContext::builtCSVMode() const {
    // A plain pointer to an object the window owns: null while CSV mode has not been made, and not
    // to be deleted by the caller.
    return window_.csvMode_.get();
}

bool WindowContext::csvModeActive() const {
    return window_.isCSVModeActive;
}

void WindowContext::setCSVModeActive(bool active) const {
    // Writes the flag and nothing else. Entering the grid goes through enterCSVMode; this is for
    // the mode to record where it stands.
    window_.isCSVModeActive = active;
}

uint64_t WindowContext::csvSniffBytes() {
    // Passes on the controller's constant, so that a feature can read it without including the
    // controller's header.
    return EditorWindowController::kCSVSniffBytes;
}

void WindowContext::closeSplitPane() const {
    window_.closeSplitPane();
}

void WindowContext::updateMinimapVisibility() const {
    window_.updateMinimapVisibility();
}

void WindowContext::routeUndoRedo(bool isUndo) const {
    window_.routeUndoRedo(isUndo);
}

void WindowContext::showMessage(const std::string& text, bool persistent) const {
    // Without a status bar the message is dropped quietly, so a feature may report at times when
    // the window has none.
    if (StatusBarView* bar = window_.statusBar())
        bar->showMessage(text, persistent, EditorWindowController::kMessageSeconds);
}

void WindowContext::refreshStatus() const {
    window_.refreshStatus();
}

void WindowContext::updateCaretPosition() const {
    window_.updateCaretPosition();
}

std::vector<WindowPane*> WindowContext::panes() const {
    return window_.panes();
}

int64_t WindowContext::caretLine() const {
    return window_.caretLine();
}

}  // namespace tavrin::window
