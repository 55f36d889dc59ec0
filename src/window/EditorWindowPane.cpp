// The editor view behind the window's pane interface: the renderer's text
// pane, wired to its document, with the editing view attached to it.

#include <QPointer>

#include <algorithm>
#include <cmath>

#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"
#include "render/ui/PaneDocument.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace {

// Joins one document, the text pane that draws it and the editing view on that pane, and offers
// them through the window's pane interface. Commands and selection changes go to the view, while
// scrolling and display settings go to the pane or its renderer. In the other direction, the
// view's events are passed on to the pane's handlers through observer tokens kept here. The view
// is held by a pointer that turns null when Qt destroys it, so calls that need it check it first.
class EditorWindowPane final : public WindowPane {
public:
    EditorWindowPane(std::shared_ptr<document::TavrinDocument> document, QWidget* parent,
                     std::shared_ptr<render::SeverityTint> severityTint)
        : document_(document),
          pane_(std::make_unique<render::PaneDocument>(document, parent, std::move(severityTint))) {
        view_ = new editor::ui::EditorView(pane_->pane(), *document_);
        viewObservers_.push_back(view_->onSelectionChanged.add([this] { selectionChanged(); }));
        viewObservers_.push_back(view_->onEdited.add([this] { edited(); }));
        viewObservers_.push_back(view_->onDidBecomeActive.add([this] { didBecomeActive(); }));
        viewObservers_.push_back(
            view_->onEditRefused.add([this](const std::string& text) { editRefused(text); }));
        viewObservers_.push_back(view_->onDiagnosticsRefresh.add([this] { diagnosticsRefresh(); }));
        // The provider holds the document weakly, so a callback kept by the view does not keep the
        // document alive; once it is gone, lines simply have no note.
        std::weak_ptr<document::TavrinDocument> weak = document_;
        view_->setBookmarkNoteProvider([weak](int64_t line) -> std::optional<std::string> {
            const auto document = weak.lock();
            if (!document) return std::nullopt;
            const auto& notes = document->bookmarkStore().notes();
            const auto found = notes.find(line);
            if (found == notes.end()) return std::nullopt;
            return found->second;
        });
    }

    // The handlers capture this object, so their tokens go before the members they could reach are
    // destroyed.
    ~EditorWindowPane() override { viewObservers_.clear(); }

    QWidget* widget() const override { return pane_->pane(); }
    render::ViewportRenderer& renderer() const override { return pane_->renderer(); }
    editor::ui::EditorView* editorView() const override { return view_; }

    storage::Selection selection() const override {
        return view_ ? view_->interaction().selection : storage::Selection{};
    }

    void setSelection(storage::Selection selection) override {
        if (!view_) return;
        // The secondary selections go first, leaving the given selection as the only one.
        view_->interaction().clearSecondarySelections();
        view_->interaction().setSelection(selection, true);
    }

    void documentDidChange() override {
        if (view_) view_->documentDidChange();
    }

    void loadedRangeDidChange() override {
        pane_->loadedRangeChanged();
        if (view_) view_->documentDidChange();
    }

    void undo() override {
        if (view_) view_->undo();
    }
    void redo() override {
        if (view_) view_->redo();
    }

    void setWordWrap(bool enabled, std::optional<int64_t> column) override {
        if (!view_) {
            pane_->setWordWrap(enabled, column);
            return;
        }
        // The pane's change runs inside the view's call so that the view can act both before and
        // after the rows are laid out anew. The lambda refers to this call's arguments and must
        // not outlive it.
        view_->keepCaretRowThroughWrapChange([&] { pane_->setWordWrap(enabled, column); });
    }

    void setShowInvisibles(bool enabled) override {
        renderer().showInvisibles = enabled;
        renderer().invalidateLayoutCaches();
        pane_->pane()->viewport()->update();
    }

    double scrollOffsetY() const override {
        return static_cast<double>(pane_->pane()->scrollOriginY());
    }
    double maximumScrollOffsetY() const override {
        return static_cast<double>(pane_->pane()->maximumOriginY());
    }
    void setScrollOffsetY(double y) override {
        // Negative offsets become 0 and fractions round to the nearest whole unit, so 12.5 gives
        // 13. The horizontal origin is set to 0 as well.
        pane_->pane()->setScrollOrigin(0, static_cast<int64_t>(std::llround(std::max(0.0, y))));
    }

    std::pair<int64_t, int64_t> visibleLineRange() const override {
        if (!view_) return {0, 0};
        const auto rows = view_->lastVisibleRange();
        const auto first = renderer().lineForRow(rows.lower).value_or(rows.lower);
        const auto last =
            rows.empty() ? first : renderer().lineForRow(rows.upper - 1).value_or(first) + 1;
        return {first, last};
    }
    double lastFrameMilliseconds() const override { return view_ ? view_->lastFrameMs() : 0; }
    double estimatedFramesPerSecond() const override { return view_ ? view_->estimatedFPS() : 0; }

private:
    std::shared_ptr<document::TavrinDocument> document_;
    std::unique_ptr<render::PaneDocument> pane_;
    QPointer<editor::ui::EditorView> view_;
    platform::ObserverTokens viewObservers_;
};

}  // namespace

std::unique_ptr<WindowPane> makeEditorWindowPane(
    std::shared_ptr<document::TavrinDocument> document, QWidget* parent,
    std::shared_ptr<render::SeverityTint> severityTint) {
    return std::make_unique<EditorWindowPane>(std::move(document), parent, std::move(severityTint));
}

}  // namespace tavrin::window
