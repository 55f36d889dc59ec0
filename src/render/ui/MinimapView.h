#pragma once
// The overview strip beside a text pane: one pixel row per sampled visual
// row, a bar as long as the line (full width at 200 bytes), orange and red
// ticks for warning and error lines of a log, bookmark marks and a frame
// around the part of the document in view. Clicking or dragging in the
// strip scrolls the pane so that the clicked point comes to the middle of
// it. It has no model of its own: it reads the pane's renderer with
// snapshots of its own. Main thread only.

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "lognav/LogSeverity.h"
#include "render/SeverityTint.h"
#include "render/WrapRowMap.h"
#include "render/ui/TextPane.h"

namespace tavrin::render {

class MinimapView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kPreferredWidth = 100;
    static constexpr uint64_t kMaxSampledLineBytes = 200;
    static constexpr int64_t kTickCacheLimit = 8'192;
    static constexpr double kMinimumViewportHeight = 8.0;
    static constexpr double kMinimumHeight = 4.0;

    // Follows `editor` (held weakly): redraws when it scrolls, its document
    // changes or the theme changes.
    explicit MinimapView(TextPane* editor, QWidget* parent = nullptr);
    ~MinimapView() override;

    QPointer<TextPane> editorView;
    uint64_t maxSampledLineBytes = kMaxSampledLineBytes;
    // Severities already computed for ticks, for one snapshot version, one
    // rules object and one budget generation.
    std::unordered_map<int64_t, lognav::LogSeverity> tickCache;
    uint64_t tickCacheVersion = 0;
    SharedSeverityRules tickCacheRules;
    uint64_t tickCacheBudgetGeneration = 0;
    int64_t tickCacheLimit = kTickCacheLimit;

    // Paints the strip (the paint event's work).
    void drawMinimap(QPainter& painter);
    // Scrolls the pane so that the row at this height of the strip comes to
    // the middle of it.
    void scrollEditor(double toMinimapY);

    // Statistics (benchmarks and tests).
    double lastFrameMilliseconds() const { return lastFrameMs_; }
    int64_t ticksComputed() const { return ticksComputed_; }

    QSize sizeHint() const override { return {kPreferredWidth, 200}; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    void handleMouse(QMouseEvent* event);

    // Visible lines of the sampled rows through the wrap map, for one map,
    // row count and height.
    std::shared_ptr<const WrapRowMap> sampledMap_;
    int64_t sampledRows_ = 0;
    std::vector<int64_t> sampledVisibleLines_;
    // First rows of the bookmarked lines, for one map, projection, snapshot
    // version and list of bookmarks (-1: hidden).
    std::shared_ptr<const WrapRowMap> bookmarkMap_;
    const storage::LineProjection* bookmarkProjection_ = nullptr;
    uint64_t bookmarkVersion_ = UINT64_MAX;
    std::vector<int64_t> bookmarkLines_;
    std::vector<int64_t> bookmarkRows_;
    double lastFrameMs_ = 0;
    int64_t ticksComputed_ = 0;
    uint64_t themeObserver_ = 0;
};

}  // namespace tavrin::render
