/*
 * Answers geometry questions by forwarding them to a renderer that may already be gone. Each
 * RendererGeometry method locks the weak pointer for the length of one call and falls back to
 * zero, false, null, nullopt or a default when the lock fails. Line and wrap layouts come back
 * wrapped in small adapters, which share ownership of the layout and so outlive the call. Row and
 * uncounted-line results are copied field by field into the interface's own structs.
 */
#include "editor/ui/RendererGeometry.h"

namespace tavrin::editor::ui {

namespace {

// Shares ownership of the layout, so hit testing through it goes on working after the renderer has
// let go of its own reference.
class LayoutGeometry final : public LineGeometry {
public:
    explicit LayoutGeometry(std::shared_ptr<const render::LineLayout> layout)
        : layout_(std::move(layout)) {}
    uint64_t byteOffset(double atX) const override { return layout_->byteOffset(atX); }
    double xForByte(uint64_t byteOffset) const override { return layout_->xForByte(byteOffset); }

private:
    std::shared_ptr<const render::LineLayout> layout_;
};

// The wrapped counterpart of LayoutGeometry, with the same shared ownership. Row arguments count
// within this one line, from 0 up to rowCount() - 1.
class WrapGeometry final : public WrappedLineGeometry {
public:
    explicit WrapGeometry(std::shared_ptr<const render::WrapLayout> layout)
        : layout_(std::move(layout)) {}
    size_t rowCount() const override { return layout_->rows().size(); }
    storage::ByteRange rowBytes(size_t row) const override {
        // Indexed without a range check: the caller keeps row below rowCount().
        const auto& r = layout_->rows()[row];
        return {r.byteStart, r.byteEnd};
    }
    size_t rowIndex(uint64_t forByteOffset) const override {
        return layout_->rowIndex(forByteOffset);
    }
    uint64_t byteOffset(size_t inRow, double atX) const override {
        return layout_->byteOffset(inRow, atX);
    }
    double xPosition(uint64_t forByteOffset, size_t inRow) const override {
        return layout_->xPosition(forByteOffset, inRow);
    }

private:
    std::shared_ptr<const render::WrapLayout> layout_;
};

}  // namespace

// Returns 0 once the renderer is gone, so a caller that divides by the height must handle zero
// first.
double RendererGeometry::lineHeight() const {
    auto r = renderer_.lock();
    return r ? r->lineHeight : 0;
}

double RendererGeometry::digitWidth() const {
    auto r = renderer_.lock();
    return r ? r->digitWidth : 0;
}

double RendererGeometry::gutterWidth(const storage::LineIndexSnapshot& lines) const {
    auto r = renderer_.lock();
    return r ? r->gutterWidth(lines) : 0;
}

int64_t RendererGeometry::rowCount(const storage::LineIndexSnapshot& lines) const {
    auto r = renderer_.lock();
    return r ? r->rowCount(lines) : 0;
}

std::optional<int64_t> RendererGeometry::lineForRow(int64_t row) const {
    auto r = renderer_.lock();
    return r ? r->lineForRow(row) : std::nullopt;
}

std::optional<PaneRowInfo> RendererGeometry::rowInfo(int64_t row) const {
    auto r = renderer_.lock();
    // Two separate cases give nullopt: no renderer, and a renderer that has no info for this row.
    if (!r) return std::nullopt;
    auto info = r->rowInfo(row);
    if (!info) return std::nullopt;
    return PaneRowInfo{info->line, info->rowInLine};
}

std::optional<int64_t> RendererGeometry::firstRow(int64_t line) const {
    auto r = renderer_.lock();
    return r ? r->firstRow(line) : std::nullopt;
}

bool RendererGeometry::isWrapping() const {
    auto r = renderer_.lock();
    return r && r->isWrapping();
}

// Null means that the renderer is gone or gave no layout for the line, so callers test the result
// before use.
std::shared_ptr<const WrappedLineGeometry> RendererGeometry::wrapLayout(
    int64_t line, const storage::LineIndexSnapshot& lines,
    const storage::PieceTableSnapshot& pieces) {
    auto r = renderer_.lock();
    if (!r) return nullptr;
    auto layout = r->wrapLayout(line, lines, pieces);
    if (!layout) return nullptr;
    return std::make_shared<WrapGeometry>(std::move(layout));
}

std::shared_ptr<const LineGeometry> RendererGeometry::lineLayout(
    int64_t line, const storage::LineIndexSnapshot& lines,
    const storage::PieceTableSnapshot& pieces) {
    auto r = renderer_.lock();
    if (!r) return nullptr;
    auto layout = r->lineLayout(line, lines, pieces);
    if (!layout) return nullptr;
    return std::make_shared<LayoutGeometry>(std::move(layout));
}

// The renderer's span holds offsets only, so the line number asked for is put back into the
// result. uncountedLineAt takes the number from what it found instead.
std::optional<UncountedLine> RendererGeometry::uncountedLine(
    int64_t line, const storage::LineIndexSnapshot& lines,
    const storage::PieceTableSnapshot& pieces) const {
    auto r = renderer_.lock();
    if (!r) return std::nullopt;
    const auto span = r->uncountedLineSpan(line, lines, pieces);
    if (!span) return std::nullopt;
    return UncountedLine{line, span->start, span->end, span->contentEnd};
}

std::optional<UncountedLine> RendererGeometry::uncountedLineAt(
    uint64_t offset, const storage::LineIndexSnapshot& lines,
    const storage::PieceTableSnapshot& pieces) const {
    auto r = renderer_.lock();
    if (!r) return std::nullopt;
    const auto found = r->uncountedLineAt(offset, lines, pieces);
    if (!found) return std::nullopt;
    return UncountedLine{found->line, found->span.start, found->span.end, found->span.contentEnd};
}

// The pointer is borrowed: the lock ends with this call, so nothing here keeps the projection
// alive for the caller. Null stands for no projection as well as for no renderer.
const storage::LineProjection* RendererGeometry::foldProjection() const {
    auto r = renderer_.lock();
    return r ? r->foldProjection.get() : nullptr;
}

const search::FilterProjection* RendererGeometry::filterProjection() const {
    auto r = renderer_.lock();
    return r ? r->filterProjection.get() : nullptr;
}

int64_t RendererGeometry::tabWidthColumns() const {
    auto r = renderer_.lock();
    // The fallback is 4 rather than 0, so column arithmetic still has a usable tab width without a
    // renderer.
    return r ? r->tabWidthColumns : 4;
}

std::optional<std::string> RendererGeometry::syntaxLanguageIdentifier() const {
    auto r = renderer_.lock();
    // The language is tested before its id is read, as a living renderer can have none.
    if (!r || !r->syntaxLanguage()) return std::nullopt;
    return r->syntaxLanguage()->id;
}

}  // namespace tavrin::editor::ui
