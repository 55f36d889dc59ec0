#pragma once
// A scroll bar that repaints only when what it draws changes. Qt repaints a
// bar whole for every change of its range or steps; a pane over a document
// whose line index is still being built changes its range at every step of
// the build, mostly without moving or resizing the handle. Main thread only.

#include <QScrollBar>

#include <optional>

namespace tavrin::render {

class SteadyScrollBar final : public QScrollBar {
public:
    explicit SteadyScrollBar(Qt::Orientation orientation, QWidget* parent = nullptr);

    // Changes made while this lives (a new range, then the value that goes
    // with it) are judged together at its end: the handle may pass through
    // another place between them, where the bar is never shown.
    class Batch {
    public:
        explicit Batch(QScrollBar* bar);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        SteadyScrollBar* bar_;
    };

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent* event) override;

private:
    // What the bar's pixels depend on besides its size, state and style:
    // where the handle is and whether each end is reached (the arrows'
    // states).
    struct Look {
        QRect handle;
        bool atMinimum = false;
        bool atMaximum = false;
        bool empty = false;
        bool operator==(const Look&) const = default;
    };
    Look look() const;
    // What the last paint drew.
    std::optional<Look> drawn_;
    bool batching_ = false;
};

}  // namespace tavrin::render
