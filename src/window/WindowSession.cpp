#include "window/WindowSession.h"

#include <sys/stat.h>

#include <QMainWindow>
#include <QPointer>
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
    const fs::path a = path.lexically_normal();
    const fs::path b = folder.lexically_normal();
    auto ai = a.begin();
    for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
        if (bi->empty()) continue;  // a trailing separator
        if (ai == a.end() || *ai != *bi) return false;
    }
    return ai != a.end();
}

}  // namespace

WindowSession::WindowSession(WindowContext& context) : ctx(context) {}

WindowSession::~WindowSession() = default;

std::string frameString(const QRect& frame) {
    return "{{" + std::to_string(frame.x()) + ", " + std::to_string(frame.y()) + "}, {" +
           std::to_string(frame.width()) + ", " + std::to_string(frame.height()) + "}}";
}

std::optional<QRect> parseFrameString(const std::string& text) {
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
    if (ctx.document()->isUntitled()) return std::nullopt;
    const fs::path path = ctx.document()->url();
    if (const auto temporary = platform::privateTemporaryDirectory();
        temporary && isInside(path, *temporary)) {
        return std::nullopt;
    }
    SessionWindowState state;
    state.path = path.string();
    recordOpenMode(state, ctx.document()->openMode());
    state.cursorByteOffset = ctx.editorView().selection().head;
    state.scrollOffsetY = ctx.editorView().scrollOffsetY();
    state.isCSVMode = ctx.csvModeActive();
    state.isWordWrap = ctx.wordWrapEnabled();
    state.windowFrame = ctx.window() ? frameString(ctx.window()->geometry()) : "";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        state.fileSize = static_cast<uint64_t>(st.st_size);
        state.fileModificationTime =
            static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    }
    if (const auto forced = ctx.document()->forcedEncoding()) {
        state.sourceEncoding = std::string(storage::toRaw(*forced));
    }
    if (ctx.document()->logTimestamps().isOverridden()) {
        state.logTimestampSettings = ctx.document()->logTimestamps().settings();
    }
    return state;
}

void WindowSession::restoreSessionState(const SessionWindowState& state, bool fileUnchanged) {
    if (!state.windowFrame.empty() && ctx.window()) {
        const auto frame = parseFrameString(state.windowFrame);
        if (frame && frame->width() > kMinimumSessionFrame &&
            frame->height() > kMinimumSessionFrame) {
            ctx.window()->setGeometry(*frame);
        }
    }
    if (state.isCSVMode) {
        QPointer<WindowSession> weakSelf = this;
        platform::mainLoop().post([weakSelf] {
            if (weakSelf && !weakSelf->ctx.isWindowClosed()) weakSelf->ctx.enterCSVMode(true);
        });
    }
    if (state.isWordWrap.value_or(false) && !ctx.wordWrapEnabled()) ctx.setWordWrap(true);
    if (state.logTimestampSettings)
        ctx.document()->logTimestamps().setOverride(state.logTimestampSettings);
    if (fileUnchanged) {
        ctx.editorView().setSelection({state.cursorByteOffset, state.cursorByteOffset});
        pendingSessionScrollY = state.scrollOffsetY;
        applyPendingSessionScroll();
    } else {
        ctx.showMessage("File changed since last session \u2014 starting at the top");
    }
}

void WindowSession::applyPendingSessionScroll() {
    if (!pendingSessionScrollY) return;
    const double wanted = *pendingSessionScrollY;
    const double target = std::min(std::max(0.0, ctx.editorView().maximumScrollOffsetY()), wanted);
    ctx.editorView().setScrollOffsetY(target);
    if (wanted - 1.0 <= target) pendingSessionScrollY.reset();
}

}  // namespace tavrin::window
