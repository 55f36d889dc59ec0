#pragma once
// A small translucent panel in the window's top-right corner listing the
// document's internal state: sizes, encoding, mode, index progress, pieces,
// undo, tail following, CSV state and frame timing. Hidden until asked for.

#include <QFrame>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "document/DocumentDiagnostics.h"

class QLabel;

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

class DebugOverlayView final : public QFrame {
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
    // Takes the size its text needs: as wide as it asks for up to
    // kMaximumWidth, as high as the text wrapped at that width.
    void fitToContents();

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Lays the rows out as the label's rich text: costly (a text document
    // layout), so a hidden overlay leaves it for when it shows.
    void renderRows();

    QLabel* textView_ = nullptr;
    std::vector<OverlayRow> rows_;
    bool textStale_ = false;
};

}  // namespace tavrin::window
