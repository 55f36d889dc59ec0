/*
 * Keeps the look of the last paint as a baseline: paintEvent stores it, and both sliderChange and
 * the end of a Batch ask for a repaint only when a fresh look differs.
 */
#include "render/ui/SteadyScrollBar.h"

#include <QStyle>
#include <QStyleOptionSlider>

namespace tavrin::render {

SteadyScrollBar::SteadyScrollBar(Qt::Orientation orientation, QWidget* parent)
    : QScrollBar(orientation, parent) {}

// Null for any other kind of bar, which makes the batch do nothing.
SteadyScrollBar::Batch::Batch(QScrollBar* bar) : bar_(dynamic_cast<SteadyScrollBar*>(bar)) {
    if (bar_) bar_->batching_ = true;
}

SteadyScrollBar::Batch::~Batch() {
    if (!bar_) return;
    // A flag, not a count: an inner batch on the same bar would end the outer one's hold.
    bar_->batching_ = false;
    // Before the first paint there is no baseline, so this asks for an update.
    if (!bar_->drawn_ || *bar_->drawn_ != bar_->look()) bar_->update();
}

void SteadyScrollBar::sliderChange(SliderChange change) {
    // The base repaints the whole bar: a change that leaves the drawn bar
    // as it is needs no repaint.
    if (batching_ || (drawn_ && *drawn_ == look())) return;
    QScrollBar::sliderChange(change);
}

void SteadyScrollBar::paintEvent(QPaintEvent* event) {
    drawn_ = look();
    QScrollBar::paintEvent(event);
}

SteadyScrollBar::Look SteadyScrollBar::look() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    // With range 0 to 0 and value 0, all three flags are true.
    return {
        style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this),
        value() <= minimum(), value() >= maximum(), minimum() == maximum()};
}

}  // namespace tavrin::render
