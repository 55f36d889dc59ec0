#pragma once
// The two panes of a comparison side by side, row by row as the row layout
// gives them: a line-number gutter per side, tinted change rows, grey
// padding where a side has no line, a divider between the panes and an
// outline around the selected difference. Only the rows in view are drawn,
// their texts fetched from the two line sources, so millions of rows cost
// what one screen costs. The vertical origin is a 64-bit pixel offset and
// the scroll bar is scaled when the rows are taller than it can count; the
// widget is never sized to the rows. Main thread.

#include <QAbstractScrollArea>
#include <QFont>
#include <QRawFont>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "compare/CompareInputs.h"
#include "compare/Diff.h"
#include "platform/OwnerToken.h"
#include "render/EditorTheme.h"

namespace tavrin::compare::ui {

class DiffContentView : public QAbstractScrollArea {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 18;
    // The narrowest line-number gutter of a pane; the numbers end
    // kNumberGap before the text and keep kNumberMargin from the pane's
    // left edge, so that the gutter widens for numbers that need it.
    static constexpr double kGutterWidth = 56;
    static constexpr double kNumberGap = 8;
    static constexpr double kNumberMargin = 4;
    // The content is never shorter than this.
    static constexpr int64_t kMinimumHeight = 100;
    // Scroll bars count at most this many steps; taller contents scale.
    static constexpr int64_t kScrollBarSteps = int64_t{1} << 30;

    explicit DiffContentView(QWidget* parent = nullptr);
    ~DiffContentView() override;

    std::shared_ptr<DiffPaneSource> leftSource;
    std::shared_ptr<DiffPaneSource> rightSource;
    std::optional<DiffAlignment> alignment;
    // The outlined block; -1 for none.
    int64_t highlightedBlock = -1;
    // Called with the row of a click on a row.
    std::function<void(int64_t row)> onRowClick;

    const QFont& textFont() const { return font_; }
    int64_t rowCount() const { return alignment ? alignment->rowCount() : 0; }
    // The gutter of both panes: wide enough for the largest line number of
    // either side, at least kGutterWidth.
    double gutterWidth() const;
    // The content's height in pixels: the rows, at least 100.
    int64_t contentHeight() const;
    // Recomputes the scroll range after a new alignment and repaints.
    void updateSize();

    // The visible part of the content: its top, 64-bit, and its height.
    int64_t originY() const { return originY_; }
    int64_t maximumOriginY() const;
    void setOriginY(int64_t y);
    // Scrolls as little as possible to show content rows top ..< top+height
    // (the top when the rectangle is taller than the view).
    void scrollToVisible(int64_t top, int64_t height);
    // The rows in view: first and last (inclusive); last < first when none.
    std::pair<int64_t, int64_t> visibleRows() const;

    // How long the last frame took to paint (framePainted tells each).
    double lastFrameMilliseconds() const { return lastFrameMs_; }

    // The colours of a frame, for the theme in use.
    struct Palette {
        QColor background;
        QColor text;
        QColor number;
        QColor modified;
        QColor removed;
        QColor added;
        QColor padding;
        QColor separator;
        QColor accent;
    };
    static Palette palette(bool dark);

    // Accessibility: "Comparison[, <n> rows]", "Difference <k> selected",
    // and one description per visible row.
    QString accessibleLabel() const;
    QString accessibleValue() const;
    QString rowAccessibleLabel(int64_t row) const;
    QString rowAccessibleValue(int64_t row) const;

Q_SIGNALS:
    void framePainted(double milliseconds);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void updateScrollBar();
    void onScrollBar(int value);
    double scale() const;
    void drawSide(QPainter& painter, const QString& number, const std::string& text,
                  double numberEnd, double textStart, double textWidth, double y,
                  const Palette& colours);

    QFont font_;
    QRawFont rawFont_;
    double ascent_ = 0;
    double columnWidth_ = 7;
    int64_t originY_ = 0;
    bool updatingBar_ = false;
    double lastFrameMs_ = 0;
    uint64_t themeObserver_ = 0;
    // Notifications that come after the view has gone are dropped.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::compare::ui
