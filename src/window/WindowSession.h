#pragma once
// The session record of an editor window: what the application saves of it
// to open it again as it was (file, open mode, caret, scroll position, CSV
// mode, word wrap, frame, forced encoding, timestamp format) and restoring
// it, the scroll position waiting for the line index to reach it. Owned by
// the window controller; main thread only.

#include <QRect>

#include <optional>
#include <string>

#include "document/LargeFileOpenMode.h"
#include "platform/OwnerToken.h"
#include "window/SessionWindowState.h"
#include "window/WindowPorts.h"

namespace tavrin::window {

// Writes `mode` into a window record's open-mode fields, as a session file
// keeps it.
void recordOpenMode(SessionWindowState& state, const document::LargeFileOpenMode& mode);

// "{{x, y}, {w, h}}" and back; none when the text is not of that form.
std::string frameString(const QRect& frame);
std::optional<QRect> parseFrameString(const std::string& text);

class WindowSession final {
public:
    WindowSession(WindowText& text, WindowMessages& messages, WindowShell& shell,
                  WindowViewModes& modes);
    ~WindowSession();
    WindowSession(const WindowSession&) = delete;
    WindowSession& operator=(const WindowSession&) = delete;

    static constexpr int kMinimumSessionFrame = 200;
    // A restored scroll position beyond what the index has reached so far.
    std::optional<double> pendingSessionScrollY;

    // None for an untitled document and for a file in the private
    // temporary folder (an extract).
    std::optional<SessionWindowState> sessionSnapshot() const;
    void restoreSessionState(const SessionWindowState& state, bool fileUnchanged);
    void applyPendingSessionScroll();

private:
    WindowText& text_;
    WindowMessages& messages_;
    WindowShell& shell_;
    WindowViewModes& modes_;
    // A restored CSV mode is entered a turn later, while the session exists.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
