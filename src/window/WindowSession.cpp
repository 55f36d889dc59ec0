/*
 * Turns a live editor window into a SessionWindowState and applies such a record to a window
 * again. The snapshot reads the document, the editor view, the view modes and the window geometry,
 * and adds the size and modification time found on disk. Restoring applies the frame, the modes
 * and the timestamp format in any case, but the caret and the scroll position only when the caller
 * says the file is unchanged. The scroll position stays in pendingSessionScrollY until the view
 * can reach it, so applyPendingSessionScroll() may be called again as the text grows.
 */
#include "window/WindowSession.h"

#include <sys/stat.h>

#include <QMainWindow>
#include <QRegularExpression>

#include <algorithm>
#include <filesystem>

#include "document/TavrinDocument.h"
#include "platform/MainLoop.h"
#include "platform/Paths.h"
#include "window/SessionWindowState.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace fs = std::filesystem;

namespace {

// Whether `path` lies inside `folder`, compared by path components.
bool isInside(const fs::path& path, const fs::path& folder) {
    // Normalising is purely textual: "." and ".." are folded without touching the disk, and
    // symbolic links are not followed.
    const fs::path a = path.lexically_normal();
    const fs::path b = folder.lexically_normal();
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing separator
        if (ai == a.end() || *ai != *bi) return false;
    }
    // The folder itself does not count as inside: "/tmp/a/f" against "/tmp/a" still has "f" left,
    // while "/tmp/a" has nothing left. Comparing whole components also keeps "/tmp/ab/f" out,
    // since "ab" differs from "a".
    return ai != a.end();
}

}  // namespace

WindowSession::WindowSession(WindowText& text, WindowMessages& messages, WindowShell& shell,
                             WindowViewModes& modes)
    : text_(text), messages_(messages), shell_(shell), modes_(modes) {}

WindowSession::~WindowSession() = default;

std::string frameString(const QRect& frame) {
    return "{{" + std::to_string(frame.x()) + ", " + std::to_string(frame.y()) + "}, {" +
           std::to_string(frame.width()) + ", " + std::to_string(frame.height()) + "}}";
}

std::optional<QRect> parseFrameString(const std::string& text) {
    // The pattern is built once and anchored at both ends, so extra text is refused. The origin
    // may be negative, the size may not; fractions are accepted and rounded, so "{{10.6, -5},
    // {800, 600}}" gives x 11, y -5.
    static const QRegularExpression form(
        QStringLiteral(R"(^\{\{\s*(-?\d+(?:\.\d+)?)\s*,\s*(-?\d+(?:\.\d+)?)\s*\}\s*,\s*)"
                       R"(\{\s*(\d+(?:\.\d+)?)\s*,\s*(\d+(?:\.\d+)?)\s*\}\}$)"));
    const auto match = form.match(QString::fromStdString(text));
    if (!match.hasMatch()) return std::nullopt;
    return QRect(qRound(match.captured(1).toDouble()), qRound(match.captured(2).toDouble()),
                 qRound(match.captured(3).toDouble()), qRound(match.captured(4).toDouble()));
}

void recordOpenMode(SessionWindowState& state, const document::LargeFileOpenMode& mode) {
    const auto persisted = mode.persisted();
    state.modeCode = persisted.code;
    state.modeByteStart = persisted.modeByteStart;
    state.modeByteEnd = persisted.modeByteEnd;
    state.modeLastBytes = persisted.modeLastBytes;
}

std::optional<SessionWindowState> WindowSession::sessionSnapshot() const {
    if (text_.document()->isUntitled()) return std::nullopt;
    const fs::path path = text_.document()->url();
    if (const auto temporary = platform::privateTemporaryDirectory();
        temporary && isInside(path, *temporary)) {
        return std::nullopt;
    }
    SessionWindowState state;
    state.path = path.string();
    recordOpenMode(state, text_.document()->openMode());
    // Just the head of the selection is recorded, so a selected range comes back as a plain caret.
    state.cursorByteOffset = text_.editorView().selection().head;
    state.scrollOffsetY = text_.editorView().scrollOffsetY();
    state.isCSVMode = modes_.csvModeActive();
    state.isWordWrap = modes_.isWordWrapOn();
    state.windowFrame = shell_.window() ? frameString(shell_.window()->geometry()) : "";
    struct stat st {};
    // When the file cannot be examined, the size and time fields keep their initial values and the
    // rest of the record is still returned.
    if (::stat(path.c_str(), &st) == 0) {
        state.fileSize = static_cast<uint64_t>(st.st_size);
        state.fileModificationTime =
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    }
    if (const auto forced = text_.document()->forcedEncoding()) {
        state.sourceEncoding = std::string(storage::toRaw(*forced));
    }
    if (text_.document()->logTimestamps().isOverridden()) {
        state.logTimestampSettings = text_.document()->logTimestamps().settings();
    }
    return state;
}

void WindowSession::restoreSessionState(const SessionWindowState& state, bool fileUnchanged) {
    if (!state.windowFrame.empty() && shell_.window()) {
        const auto frame = parseFrameString(state.windowFrame);
        // Both sides must exceed the minimum: a 200 by 600 frame is ignored and the window keeps
        // the geometry it has.
        if (frame && frame->width() > kMinimumSessionFrame &&
            frame->height() > kMinimumSessionFrame) {
            shell_.window()->setGeometry(*frame);
        }
    }
    if (state.isCSVMode) {
        platform::mainLoop().post(alive_.guard([this] {
            if (!shell_.isClosed()) modes_.enterCSVMode(true);
        }));
    }
    if (state.isWordWrap.value_or(false) && !modes_.isWordWrapOn()) modes_.setWordWrap(true);
    if (state.logTimestampSettings)
        text_.document()->logTimestamps().setOverride(state.logTimestampSettings);
    if (fileUnchanged) {
        text_.editorView().setSelection({state.cursorByteOffset, state.cursorByteOffset});
        // The position must be pending before the call below, which does nothing without one.
        pendingSessionScrollY = state.scrollOffsetY;
        applyPendingSessionScroll();
    } else {
        messages_.showMessage("File changed since last session \u2014 starting at the top");
    }
}

void WindowSession::applyPendingSessionScroll() {
    if (!pendingSessionScrollY) return;
    const double wanted = *pendingSessionScrollY;
    // The inner maximum guards against a negative scroll range. With 5000 wanted and 1200
    // reachable the view goes to 1200 for now.
    const double target =
        std::min(std::max(0.0, text_.editorView().maximumScrollOffsetY()), wanted);
    text_.editorView().setScrollOffsetY(target);
    // Within one unit of the wanted position counts as arrived: 5000 wanted and 4999.5 reached
    // ends the wait, while 1200 reached keeps it pending for the next call.
    if (wanted - 1.0 <= target) pendingSessionScrollY.reset();
}

}  // namespace tavrin::window
