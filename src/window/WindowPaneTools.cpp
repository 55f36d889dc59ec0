/*
 * Bridges the interfaces an editor pane calls for clipboard history, snippets and word completion
 * to the application-wide tools behind them. Installing the tools on a pane hands its interaction
 * two stateless adapters, shared by all panes, and a completion callback. When the pane asks for a
 * completion, the callback wraps that pane's view in a new target and passes it to the window's
 * host. The target can outlive both the pane and the tools object, so it watches both through
 * pointers that clear themselves. The menu commands take another path: they look up the active
 * pane each time they are checked or run.
 */
#include "window/WindowPaneTools.h"

#include <QGuiApplication>
#include <QMainWindow>
#include <QPointer>
#include <QScreen>
#include <filesystem>

#include "document/TavrinDocument.h"
#include "editor/EditorServices.h"
#include "editor/TextInteraction.h"
#include "editor/ui/EditorView.h"
#include "render/ui/TextPane.h"
#include "tools/ClipboardHistory.h"
#include "tools/Snippet.h"
#include "tools/ui/CompletionPopup.h"
#include "window/StatusBarView.h"
#include "window/WindowDialogs.h"
#include "window/WindowHost.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace {

class HistoryRecorder final : public editor::ClipboardHistoryRecorder {
public:
    void record(const std::string& text, const std::string& source) override {
        tools::ClipboardHistory::shared().record(text, source);
    }
};

// The stored snippets, read afresh at every lookup so that an edit in the
// Snippets window applies at the next Tab.
class StoredSnippets final : public editor::SnippetSource {
public:
    std::optional<editor::Snippet> snippet(const std::string& abbreviation,
                                           const std::optional<std::string>& language) override {
        auto found = tools::SnippetStore::snippet(abbreviation, language);
        if (!found) return std::nullopt;
        // Only the abbreviation and body go on to the editor; the language serves just to pick the
        // snippet.
        return editor::Snippet{found->abbreviation, found->body};
    }
    editor::ExpandedSnippet expand(const editor::Snippet& snippet, const std::string& fileName,
                                   const std::string& clipboard) override {
        const auto expansion = tools::SnippetEngine::expand(
            snippet.body, tools::SnippetEngine::Variables::current(fileName, clipboard));
        editor::ExpandedSnippet out{expansion.text, {}};
        out.stops.reserve(expansion.stops.size());
        // Each stop keeps its index and bounds as the engine gave them: index 1 from 4 to 9
        // becomes {1, {4, 9}}, counted in the expanded text, not in the document.
        for (const auto& stop : expansion.stops) {
            out.stops.push_back({stop.index, {stop.lower, stop.upper}});
        }
        return out;
    }
};

class PaneCompletionTarget final : public tools::ui::CompletionTarget {
public:
    // `text` and `shell` are the window's: they last as long as the
    // controller that made the target.
    PaneCompletionTarget(WindowPaneTools& controller, WindowText& text, WindowShell& shell,
                         editor::ui::EditorView* view)
        : controller_(&controller), text_(text), shell_(shell), view_(view) {}

    // The controller is tested first because shell_ is a reference that may dangle once the
    // controller is gone; the order of the operands matters.
    bool isAlive() const override { return controller_ && !shell_.isClosed() && view_; }
    std::optional<std::pair<std::string, storage::ByteRange>> completionPrefix() const override {
        if (!view_) return std::nullopt;
        return view_->interaction().completionPrefix();
    }
    // With the view gone this gives 0, which is also a real caret position, so 0 alone does not
    // tell that the pane has closed.
    uint64_t caret() const override { return view_ ? view_->interaction().selection.head : 0; }
    // There is no empty answer here, so the view must still exist when this is called.
    storage::PieceTableSnapshot snapshot() const override {
        return view_->interaction().document.snapshot().pieces();
    }
    std::optional<QRect> caretScreenRect(uint64_t offset) const override {
        if (!view_ || !view_->pane() || !view_->pane()->window()) return std::nullopt;
        const auto rect = view_->interaction().caretRect(offset);
        if (!rect) return std::nullopt;
        auto* pane = view_->pane();
        const auto visible = pane->visibleDocRect();
        // The caret rectangle is in document coordinates, so the scroll position comes off before
        // mapping to the screen: a caret at y 1000 with the visible part starting at 900 lies 100
        // below the viewport's top.
        const QPoint topLeft = pane->viewport()->mapToGlobal(
            QPointF(rect->x - visible.x, rect->y - visible.y).toPoint());
        return QRect(topLeft, QSizeF(rect->width, rect->height).toSize());
    }
    std::optional<QRect> windowFrame() const override {
        if (!controller_ || !shell_.window()) return std::nullopt;
        return shell_.window()->frameGeometry();
    }
    std::optional<QRect> screenArea() const override {
        QScreen* screen = nullptr;
        if (controller_ && shell_.window()) screen = shell_.window()->screen();
        // Without a window the primary screen stands in, so the result is empty only when there is
        // no screen at all.
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen) return std::nullopt;
        return screen->availableGeometry();
    }
    void replace(storage::ByteRange range, const std::string& word) override {
        if (view_) view_->interaction().replace(range, word);
    }
    void showMessage(const std::string& text, double seconds) override {
        if (controller_ && text_.statusBar()) {
            text_.statusBar()->showMessage(text, false, seconds);
        }
    }

private:
    QPointer<WindowPaneTools> controller_;
    WindowText& text_;
    WindowShell& shell_;
    QPointer<editor::ui::EditorView> view_;
};

}  // namespace

WindowPaneTools::WindowPaneTools(WindowText& text, WindowShell& shell, WindowViewModes& modes)
    : text_(text), shell_(shell), modes_(modes) {}

WindowPaneTools::~WindowPaneTools() = default;

std::shared_ptr<tools::ui::CompletionTarget> WindowPaneTools::completionTarget(WindowPane& pane) {
    // A pane without an editor view still gets a target, but one that reports itself as not alive.
    return std::make_shared<PaneCompletionTarget>(*this, text_, shell_, pane.editorView());
}

void WindowPaneTools::installPaneTools(WindowPane& pane) {
    auto* view = pane.editorView();
    if (!view) return;
    auto& interaction = view->interaction();
    // Made on the first call and then shared by every pane of every window, which works because
    // neither adapter holds state of its own.
    static const auto recorder = std::make_shared<HistoryRecorder>();
    static const auto snippets = std::make_shared<StoredSnippets>();
    interaction.clipboardHistory = recorder;
    interaction.snippets = snippets;
    // The pane that asked is the one completed: the focused one.
    interaction.onCompleteRequested = alive_.guard([this, paneView = QPointer(view)] {
        // The guard covers only the tools object; the pane may be closed separately, as when a
        // split ends, so its view is checked too.
        if (!paneView) return;
        shell_.host().completeWord(
            std::make_shared<PaneCompletionTarget>(*this, text_, shell_, paneView.data()));
    });
}

platform::ActionSpecs WindowPaneTools::actionSpecs() {
    return editor::ui::EditorView::actionSpecs();
}

void WindowPaneTools::registerActions(ActionRegistry& registry) {
    const auto view = [this]() -> editor::ui::EditorView* {
        // Looked up at each call, so a command follows the focus between split panes and finds no
        // view while the grid shows.
        return modes_.csvModeActive() ? nullptr : text_.activeEditorView().editorView();
    };
    for (const platform::ActionSpec& spec : actionSpecs()) {
        const std::string_view name = spec.name;
        // Both closures keep a view of the name, not a copy, so the text behind it must outlive
        // the registry.
        registry.add(
            name,
            [view, name](int) {
                auto* pane = view();
                // No answer from the view about a name counts as disabled.
                return ActionState{pane && pane->validateAction(name).value_or(false)};
            },
            [view, name](int) {
                if (auto* pane = view()) pane->performAction(name);
            });
    }
}

}  // namespace tavrin::window
