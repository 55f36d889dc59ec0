#pragma once
// A small translucent panel in the window's top-right corner listing the
// document's internal state: sizes, encoding, mode, index progress, pieces,
// undo, tail following, CSV state and frame timing. Hidden until asked for.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QWidget>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document/DocumentDiagnostics.h"

namespace tavrin::window {

struct OverlayRow {
    std::string label;
    std::string value;
    bool endsGroup = false;
    bool operator==(const OverlayRow&) const = default;
};

// The rows the overlay shows for these figures.
std::vector<OverlayRow> overlayRows(const document::DocumentDiagnostics& diagnostics,
                                    int64_t firstLine, int64_t endLine,
                                    const std::optional<std::string>& csvText, double frameMs,
                                    double fps, double cacheHitFraction);

class DebugOverlayView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kInset = 12;
    static constexpr int kMaximumWidth = 360;
    static constexpr int kMinimumHeight = 200;

    explicit DebugOverlayView(QWidget* parent = nullptr);

    void update(const document::DocumentDiagnostics& diagnostics, int64_t firstLine,
                int64_t endLine, const std::optional<std::string>& csvText, double frameMs,
                double fps, double cacheHitFraction);
    const std::vector<OverlayRow>& rows() const { return rows_; }
    // The shown text is behind the rows (updated while hidden).
    bool isTextStale() const { return textStale_; }
    // Takes the size its text needs: as wide as its longest row up to
    // kMaximumWidth, as high as the rows wrapped at that width (at least
    // kMinimumHeight). A change of width keeps the right edge in place.
    void fitToContents();
    // The lines of the value of row `index` as drawn (long values wrap).
    const std::vector<QString>& valueLines(size_t index) const { return laidOut_[index].lines; }

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    struct LaidOutRow {
        QString label;
        QString value;
        std::vector<QString> lines;  // the value broken to the panel's width
        bool endsGroup = false;
        double valueX = 0;  // from the left padding
        double width = 0;   // of the widest line
        double top = 0;
        double height = 0;
    };
    // Breaks the changed rows into the lines drawn and repaints them. The
    // text is drawn directly (a few short strings): a change costs a few
    // measurements and the changed rows' repaint, not a text document's
    // layout or a repaint of the whole panel.
    void renderRows();
    // Places the rows and sizes the panel; true when a row moved or the
    // panel's size changed.
    bool layOutRows();

    QImage panel_;  // the background and border at the current size
    std::pair<QColor, QColor> panelColors_;
    QFont headingFont_;
    QFont labelFont_;
    QFont valueFont_;
    std::vector<OverlayRow> rows_;
    std::vector<LaidOutRow> laidOut_;
    bool textStale_ = false;
};

}  // namespace tavrin::window
