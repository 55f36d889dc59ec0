#pragma once
// A one-line label that gives way when space is short: its text stays whole
// (text(), the tooltip, accessibility) and is drawn cut with "…" where the
// label is narrower than it. It asks for its text's width and needs no more
// than the ellipsis.

#include <QLabel>

namespace tavrin::render {

class ElidingLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidingLabel(QWidget* parent = nullptr, Qt::TextElideMode mode = Qt::ElideMiddle);

    // The text as drawn at the label's width now.
    QString shownText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Qt::TextElideMode mode_;
};

}  // namespace tavrin::render
