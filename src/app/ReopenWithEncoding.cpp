/*
 * Connects the encoding menu items to the reopening of the focused document. The router asks the
 * responder for the state of an item, or has it run reopen(), and both turn the tag into an
 * encoding through the same table. A clean document goes straight to the pipeline; a dirty one
 * first goes through an alert whose answer may come much later, so the conditions are tested again
 * then.
 */
#include "app/ReopenWithEncoding.h"

#include <QPointer>

#include <iterator>
#include <string>

#include "app/AppPorts.h"
#include "app/AppWindows.h"
#include "app/CommandRouter.h"
#include "app/OpenPipeline.h"
#include "document/TavrinDocument.h"
#include "platform/ThreadChecks.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"

namespace tavrin::app {

using Controller = window::EditorWindowController;

namespace {

using storage::DetectedEncoding;

// By menu tag (the UTF-32 encodings are not offered).
constexpr DetectedEncoding kReopenEncodings[] = {
    DetectedEncoding::utf8,        DetectedEncoding::utf8WithBOM, DetectedEncoding::utf16LE,
    DetectedEncoding::utf16BE,     DetectedEncoding::shiftJIS,    DetectedEncoding::eucJP,
    DetectedEncoding::gb18030,     DetectedEncoding::big5,        DetectedEncoding::eucKR,
    DetectedEncoding::windows1252, DetectedEncoding::isoLatin1,
};

// A reopen waits for a running save: says so and refuses.
bool refusedWhileSaving(Controller& controller) {
    if (!controller.tavrinDocument()->isSaveInProgress()) return false;
    // Without a status bar the refusal still holds, only without a message.
    if (controller.statusBar()) {
        controller.statusBar()->showMessage(
            "Reopen unavailable while saving \u2014 try again in a moment", false, 4.0,
            platform::MessageSeverity::warning);
    }
    return true;
}

}  // namespace

// The tag is the position in the table: 0 gives utf8, 4 gives shiftJIS, 10 gives isoLatin1, while
// -1 and 11 give none. Reordering the table changes what existing menu tags mean.
std::optional<storage::DetectedEncoding> ReopenWithEncoding::reopenEncoding(int tag) {
    if (tag < 0 || tag >= static_cast<int>(std::size(kReopenEncodings))) return std::nullopt;
    return kReopenEncodings[tag];
}

ReopenWithEncoding::ReopenWithEncoding(CommandRouter& router, AppWindows& windows,
                                       AppAlerts& alerts, const AppQuitting& quitting,
                                       OpenPipeline& opening)
    : windows_(windows), alerts_(alerts), quitting_(quitting), opening_(opening) {
    using State = CommandRouter::State;
    router.setResponder(
        "reopenWithEncoding",
        {[this](Controller*, int tag) -> std::optional<State> {
             const auto encoding = reopenEncoding(tag);
             // An unknown tag gets a disabled item instead of an out-of-range read.
             if (!encoding) return State{false};
             // The encoding the document is read with is ticked; the
             // one the damage check suggests is ticked and marked too.
             const std::string name(storage::displayName(*encoding));
             Controller* key = windows_.focusedWindow();
             const auto document = key ? key->tavrinDocument() : nullptr;
             // The encoding holds a value here, so a document without a suspected encoding matches
             // no item.
             const bool suggested = document && document->encodingDamageSuspect() == encoding;
             const bool current = document && document->sourceEncoding() == *encoding;
             State state{true};
             state.checked = suggested || current;
             state.title = suggested ? name + " (suggested)" : name;
             return state;
         },
         [this](Controller*, int tag) { reopen(tag); }});
}

void ReopenWithEncoding::reopen(int tag) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto encoding = reopenEncoding(tag);
    if (!encoding) return;
    Controller* controller = windows_.focusedWindow();
    if (!controller) return;
    const auto document = controller->tavrinDocument();
    // Tested ahead of the dirty check, so no question is asked about a reopen that would be
    // refused anyway.
    if (refusedWhileSaving(*controller)) return;
    if (!document->isDirty()) {
        opening_.reopenInEncoding(*controller, *encoding);
        return;
    }
    AppAlerts::AlertText question;
    question.message = "Reopen and discard unsaved changes?";
    question.informative = "Reopening as " + std::string(storage::displayName(*encoding)) +
                           " re-reads the file from disk.";
    question.buttons = {"Cancel", "Reopen"};
    // The window can be destroyed while the question is open; QPointer then turns null, where a
    // plain pointer would dangle.
    QPointer<Controller> weakController = controller;
    alerts_.alert(question, alive_.guard([this, weakController, encoding = *encoding](int answer) {
        // Index 1 is the Reopen button; any other answer leaves the document alone, as does a
        // window that closed or a quit that began meanwhile.
        if (answer != 1 || !weakController || weakController->isWindowClosed ||
            quitting_.isTerminating())
            return;
        // The answer may come after a save started meanwhile.
        if (refusedWhileSaving(*weakController)) return;
        opening_.reopenInEncoding(*weakController, encoding);
    }));
}

}  // namespace tavrin::app
