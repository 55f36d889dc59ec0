#pragma once
// The editing side of a text pane: a TextInteraction over the pane's
// renderer, with the keys, the mouse and the clipboard of the pane routed
// to it. The pane keeps drawing and scrolling; this object watches its key
// and mouse events, turns them into commands, copies the selection into the
// renderer after every change and scrolls the caret into view after every
// command. Main thread only.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "editor/TextInteraction.h"
#include "render/ui/TextPane.h"

class QKeyEvent;
class QMouseEvent;

namespace tavrin::editor::ui {

// The system clipboard, plain text.
class QtClipboard final : public Clipboard {
public:
    std::optional<std::string> plainText() const override;
    void setPlainText(const std::string& text) override;
};

// Alerts as window-modal message boxes run to their answer.
class QtAlertPresenter final : public AlertPresenter {
public:
    explicit QtAlertPresenter(QWidget* parent) : parent_(parent) {}
    bool presentSheet(const EditorAlert&, std::function<void(int)>) override { return false; }
    int runModal(const EditorAlert& alert) override;

private:
    QPointer<QWidget> parent_;
};

class EditorView final : public QObject {
    Q_OBJECT
public:
    // Interval within which a third press makes a triple click.
    static constexpr int kTripleClickMs = 400;

    EditorView(render::TextPane* pane, document::TavrinDocument& document);
    ~EditorView() override;

    TextInteraction& interaction() const { return *interaction_; }
    render::TextPane* pane() const { return pane_; }

    std::function<void()> onSelectionChangedHook;
    std::function<void()> onEditedHook;
    // The pane takes the focus (the window records its active pane).
    std::function<void()> onDidBecomeActive;
    // A key asked for an edit the document does not take now (read-only,
    // saving), with the sentence to show.
    std::function<void(const std::string&)> onEditRefusedHook;

    // Figures of the last frame.
    double lastFrameMs() const { return lastFrameMs_; }
    double estimatedFPS() const { return estimatedFPS_; }
    render::RowRange lastVisibleRange() const { return lastVisibleRange_; }

    // After an edit, a reload or index progress: redraw, and re-measure the
    // document when its line count or gutter changed.
    void documentDidChange();

    // Scrolls so that the caret, grown by twice the line height, shows.
    void scrollCaretIntoView();
    void undo();
    void redo();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool handleKey(QKeyEvent* event);
    bool handleMousePress(QMouseEvent* event);
    bool handleMouseMove(QMouseEvent* event);
    bool handleMouseRelease(QMouseEvent* event);
    ViewPoint documentPoint(const QPointF& viewportPoint) const;
    void selectionChanged();
    void edited();
    void framePainted(double milliseconds);
    // Whether a key edits; tells the window when the document refuses edits.
    bool refuseEditKey(QKeyEvent* event);

    QPointer<render::TextPane> pane_;
    document::TavrinDocument& document_;
    std::shared_ptr<TextInteraction> interaction_;
    std::shared_ptr<PaneGeometry> geometry_;
    // Mouse gesture state.
    bool dragging_ = false;
    bool columnDrag_ = false;
    bool addCursorOnRelease_ = false;
    std::optional<ViewPoint> pressPoint_;
    int clickCount_ = 0;
    QElapsedTimer lastClick_;
    // Frame figures and the line-index state of the last size check.
    double lastFrameMs_ = 0;
    double estimatedFPS_ = 0;
    render::RowRange lastVisibleRange_;
    int64_t lastLineCount_ = 0;
    double lastGutterWidth_ = 0;
};

}  // namespace tavrin::editor::ui
