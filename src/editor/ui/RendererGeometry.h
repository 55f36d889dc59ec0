/*
 * Declares the adapter through which text interaction asks a renderer about rows, lines and
 * positions without owning it. Calls take the line index and piece table snapshots they need as
 * arguments, so the object stores nothing but the weak reference to the renderer. Every query may
 * find that renderer gone and then gives an empty or default answer.
 */
#pragma once
// The pane geometry of the text interaction, answered by a pane's
// renderer: rows, lines, the gutter, and hit testing and caret positions
// through its cached line and wrap layouts.

#include <memory>

#include "editor/PaneGeometry.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::editor::ui {

class RendererGeometry final : public PaneGeometry {
public:
    explicit RendererGeometry(std::weak_ptr<render::ViewportRenderer> renderer)
        : renderer_(std::move(renderer)) {}

    double lineHeight() const override;
    double digitWidth() const override;
    double gutterWidth(const storage::LineIndexSnapshot& lines) const override;
    int64_t rowCount(const storage::LineIndexSnapshot& lines) const override;
    std::optional<int64_t> lineForRow(int64_t row) const override;
    std::optional<PaneRowInfo> rowInfo(int64_t row) const override;
    std::optional<int64_t> firstRow(int64_t line) const override;
    bool isWrapping() const override;
    // The result shares ownership of its layout and may be held after the call; it can be null.
    std::shared_ptr<const WrappedLineGeometry> wrapLayout(
        int64_t line, const storage::LineIndexSnapshot& lines,
        const storage::PieceTableSnapshot& pieces) override;
    std::shared_ptr<const LineGeometry> lineLayout(
        int64_t line, const storage::LineIndexSnapshot& lines,
        const storage::PieceTableSnapshot& pieces) override;
    std::optional<UncountedLine> uncountedLine(
        int64_t line, const storage::LineIndexSnapshot& lines,
        const storage::PieceTableSnapshot& pieces) const override;
    std::optional<UncountedLine> uncountedLineAt(
        uint64_t offset, const storage::LineIndexSnapshot& lines,
        const storage::PieceTableSnapshot& pieces) const override;
    // This and filterProjection() return borrowed pointers, to be fetched again when needed rather
    // than stored.
    const storage::LineProjection* foldProjection() const override;
    const search::FilterProjection* filterProjection() const override;
    int64_t tabWidthColumns() const override;
    std::optional<std::string> syntaxLanguageIdentifier() const override;

private:
    // Weak, so that a geometry object left over does not prolong the renderer's life.
    std::weak_ptr<render::ViewportRenderer> renderer_;
};

}  // namespace tavrin::editor::ui
