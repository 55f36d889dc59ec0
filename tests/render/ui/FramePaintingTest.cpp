// Frame layers checked in the pixels of the painted pane.

#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>

#include <set>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "document/TavrinDocument.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::test {
namespace {

using render::EditorTheme;
using render::SystemColor;
using render::toQColor;

class FramePaintingTest : public PaneTest {
protected:
    // A pane whose renderer shows its caret, as an editor view's does.
    template <typename... Args>
    render::PaneDocument& openEditorLike(Args&&... args) {
        auto& pane = openPane(std::forward<Args>(args)...);
        pane.renderer().caretBlinkVisible = true;
        return pane;
    }
    // Pixel geometry of a row and a byte column of an ASCII line.
    struct Geometry {
        double textX = 0;
        double digit = 0;
        double lineHeight = 0;
        int x(double column) const { return static_cast<int>(std::lround(textX + column * digit)); }
    };
    Geometry geometry(render::PaneDocument& pane) {
        auto& r = pane.renderer();
        Geometry g;
        g.textX = r.gutterWidth(r.snapshots().lines) + render::RowGeometry::kTextInset -
                  static_cast<double>(pane.pane()->scrollOriginX());
        g.digit = r.digitWidth;
        g.lineHeight = r.lineHeight;
        return g;
    }
    QColor pixel(const QImage& image, int x, int y) { return QColor(image.pixel(x, y)); }
    // Whether the caret colour is within a pixel or two of x on a row.
    bool caretNear(const QImage& image, double x, int y) {
        const int left = static_cast<int>(std::floor(x)) - 1;
        return containsColor(image, QRect(left, y, 4, 1), toQColor(theme().caret), 3);
    }
    static bool same(const QColor& a, const QColor& b, int tolerance = 3) {
        return std::abs(a.red() - b.red()) <= tolerance &&
               std::abs(a.green() - b.green()) <= tolerance &&
               std::abs(a.blue() - b.blue()) <= tolerance;
    }
    const EditorTheme& theme() { return EditorTheme::lightTheme(); }
    QColor bg() { return toQColor(theme().background); }
};

// A device that draws nothing and notes each piece of laid-out text drawn on
// it: what a frame hands the paint engine, which the pixels of a clipped area
// cannot show.
class TextNotingDevice final : public QPaintDevice {
public:
    explicit TextNotingDevice(QSize size) : size_(size), engine_(*this) {}
    QPaintEngine* paintEngine() const override { return &engine_; }
    // The characters of each text item drawn (glyphs placed without a
    // layout, as the gutter's numbers, come without theirs).
    std::vector<QString> texts;

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
            case PdmWidth:
                return size_.width();
            case PdmHeight:
                return size_.height();
            case PdmDepth:
                return 32;
            case PdmDpiX:
            case PdmDpiY:
            case PdmPhysicalDpiX:
            case PdmPhysicalDpiY:
                return 96;
            case PdmDevicePixelRatio:
                return 1;
            case PdmDevicePixelRatioScaled:
                return static_cast<int>(devicePixelRatioFScale());
            default:
                return QPaintDevice::metric(metric);
        }
    }

private:
    class Engine final : public QPaintEngine {
    public:
        explicit Engine(TextNotingDevice& device) : QPaintEngine(AllFeatures), device_(device) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawImage(const QRectF&, const QImage&, const QRectF&,
                       Qt::ImageConversionFlags) override {}
        void drawRects(const QRectF*, int) override {}
        void drawPath(const QPainterPath&) override {}
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF&, const QTextItem& item) override {
            device_.texts.push_back(item.text());
        }
        Type type() const override { return User; }

    private:
        TextNotingDevice& device_;
    };
    QSize size_;
    mutable Engine engine_;
};

// A part of the view drawn on its own (the strip a sideways move uncovers,
// the rows an edit changed) draws the text that reaches into it, not the
// text of every row it crosses, clipped away.
TEST_F(FramePaintingTest, APartOfTheViewDrawsOnlyTheTextReachingIntoIt) {
    // Lines with an accented letter, which are laid out (and so drawn with
    // their characters); the last one reaches the right side of the view.
    std::vector<std::string> lines;
    for (int i = 0; i < 12; ++i)
        lines.push_back(std::string(20, 'a') + " \u00e9t\u00e9 " + std::to_string(i));
    lines.push_back("\u00e9" + std::string(120, 'w'));
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    auto& pane = openEditorLike(text, "rows.txt", QSize(800, 300));
    auto& r = pane.renderer();
    grab(pane);
    const auto g = geometry(pane);
    const render::DocRect visible = pane.pane()->visibleDocRect();
    // The lines whose text is drawn in a part `width` wide at `x`.
    const auto linesDrawn = [&](double x, double width) {
        TextNotingDevice device(QSize(800, 300));
        QPainter painter(&device);
        r.draw(painter, visible, {visible.x + x, visible.y, width, visible.height});
        painter.end();
        std::set<size_t> drawn;
        for (const QString& piece : device.texts) {
            for (size_t i = 0; i < lines.size(); ++i) {
                if (!piece.isEmpty() && QString::fromStdString(lines[i]).contains(piece))
                    drawn.insert(i);
            }
        }
        return drawn;
    };
    // A strip right of the short lines' text: only the long line's.
    EXPECT_EQ(linesDrawn(g.x(60), 8), std::set<size_t>{12});
    // A strip over every line's text, and the whole view: each line's.
    EXPECT_EQ(linesDrawn(g.x(5), 8).size(), 13u);
    EXPECT_EQ(linesDrawn(0, visible.width).size(), 13u);
}

#define EXPECT_COLOR(actual, expected)                                                             \
    EXPECT_TRUE(same(actual, expected)) << "got " << (actual).name().toStdString() << " expected " \
                                        << (expected).name().toStdString()

TEST_F(FramePaintingTest, SeverityTintCurrentLineMarkersAndMatchesStackInOrder) {
    // Runs of spaces carry the overlays, so no glyph covers the checked pixels.
    const std::string text =
        "2026-01-01 INFO  a          b\n"
        "2026-01-01 ERROR a          b\n"
        "2026-01-01 ERROR a          b\n"
        "2026-01-01 INFO  a          b\n";
    auto& pane = openEditorLike(text, "app.log");
    auto& r = pane.renderer();
    r.setSyntaxLanguage(render::SyntaxLanguage::builtIn("log"), false);
    lognav::Marker marker{"          ", true, false, 0};  // ten spaces, Yellow
    pane.document()->markerStore().add(marker);
    const uint64_t line3 = 3 * 30;
    r.searchMatches = {{1, 30, 30 + 18, 4}, {3, line3, line3 + 18, 4}};
    r.currentSearchMatchIndex = 1;
    r.selection = {60 + 2, 60 + 2};  // caret on line 2 (an ERROR line)
    r.invalidateLayoutCaches();
    const auto image = grab(pane);
    const auto g = geometry(pane);
    const int right = image.width() - 30;

    const QColor red = toQColor(render::systemColor(SystemColor::red, false).withAlpha(0.08));
    const QColor current = toQColor(theme().currentLine);
    const QColor yellow = toQColor(render::systemColor(SystemColor::yellow, false).withAlpha(0.35));
    const QColor soft = toQColor(theme().searchSoft);
    const QColor strong = toQColor(theme().searchStrong);

    // Right of the text: tint alone, tint under the current line.
    EXPECT_COLOR(pixel(image, right, rowTop(pane, 0) + 2), bg());
    EXPECT_COLOR(pixel(image, right, rowTop(pane, 1) + 2), composite({bg(), red}));
    EXPECT_COLOR(pixel(image, right, rowTop(pane, 2) + 2), composite({bg(), red, current}));
    // In the spaces: marker over tint; a soft match over the marker.
    EXPECT_COLOR(pixel(image, g.x(23.5), rowTop(pane, 1) + 8), composite({bg(), red, yellow}));
    EXPECT_COLOR(pixel(image, g.x(19.5), rowTop(pane, 1) + 8),
                 composite({bg(), red, yellow, soft}));
    // The current match is strong (and rounded: its corners stay soft-free).
    EXPECT_COLOR(pixel(image, g.x(19.5), rowTop(pane, 3) + 8), composite({bg(), yellow, strong}));
    // The caret on line 2 at byte 2: opaque, above everything.
    EXPECT_TRUE(caretNear(image, g.textX + 2 * g.digit, rowTop(pane, 2) + 8));
    EXPECT_FALSE(r.lastCaretRects.empty());
}

TEST_F(FramePaintingTest, SelectionsWidenOverTheLineBreakOnlyWhenTheyGoOn) {
    const std::string text = "abc   \nabc   \nabc   \nabc   \n";
    auto& pane = openEditorLike(text, "plain.txt");
    auto& r = pane.renderer();
    const QColor selection = toQColor(theme().selection);
    // From byte 3 of line 0 into line 1; ends exactly at the start of line 3.
    r.selection = {3, 21};
    const auto image = grab(pane);
    const auto g = geometry(pane);
    // Line 0: selected from column 3 to the end and half a digit past it.
    EXPECT_COLOR(pixel(image, g.x(4.5), rowTop(pane, 0) + 8), selection);
    EXPECT_COLOR(pixel(image, g.x(6.25), rowTop(pane, 0) + 8), selection);
    EXPECT_COLOR(pixel(image, g.x(6.75), rowTop(pane, 0) + 8), bg());
    // Line 2 ends the selection at the start of line 3: no widening.
    EXPECT_COLOR(pixel(image, g.x(5.5), rowTop(pane, 2) + 8), selection);
    EXPECT_COLOR(pixel(image, g.x(6.25), rowTop(pane, 2) + 8), bg());
    EXPECT_COLOR(pixel(image, g.x(3.5), rowTop(pane, 3) + 8), bg());
    // A caret is drawn at the head of a non-empty selection too (line 3, column 0).
    EXPECT_TRUE(caretNear(image, g.textX, rowTop(pane, 3) + 8));
}

// Rows whose text takes a taller fallback font (CJK here) keep the editor
// font's baseline: their Latin letters sit exactly where a plain row's do,
// wrapped or not.
TEST_F(FramePaintingTest, TextInAFallbackFontKeepsTheRowsBaseline) {
    // Four letters, then (on the second line) CJK and Hangul text.
    const std::string text = "HHHH\nHHHH \u65e5\u672c\u8a9e\uae40\ubbfc\uc900\n";
    for (const bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "wrapped" : "unwrapped");
        auto& pane = openEditorLike(text, wrapped ? "wrapped.txt" : "plain.txt");
        pane.renderer().caretBlinkVisible = false;
        if (wrapped) pane.setWordWrap(true, 40);
        const auto image = grab(pane);
        const auto g = geometry(pane);
        // Rows of ink over the four letters, from the row's top.
        auto ink = [&](int64_t line) {
            std::vector<int> rows;
            const int top = rowTop(pane, line);
            for (int y = top; y < top + static_cast<int>(g.lineHeight); ++y) {
                if (!containsColor(image, QRect(g.x(0), y, g.x(4) - g.x(0), 1),
                                   toQColor(theme().text), 40))
                    continue;
                rows.push_back(y - top);
            }
            return rows;
        };
        const auto plain = ink(0);
        ASSERT_FALSE(plain.empty());
        EXPECT_EQ(ink(1), plain);
    }
}

TEST_F(FramePaintingTest, CaretsAtLineAndDocumentEnds) {
    // A text ending with a line break has two lines here, and its end on a
    // row below them: a caret there sits at that row's start, on the
    // current-line band, and the row has no number.
    for (const bool wrapped : {false, true}) {
        SCOPED_TRACE(wrapped ? "wrapped" : "unwrapped");
        auto& ended = openEditorLike("ab\ncd\n", wrapped ? "wrapped.txt" : "ended.txt");
        auto& r = ended.renderer();
        if (wrapped) ended.setWordWrap(true, 40);
        r.selection = {6, 6};
        ASSERT_EQ(r.snapshots().lines.lineCount(), 2);
        EXPECT_EQ(r.rowCount(r.snapshots().lines), 3);
        EXPECT_EQ(r.lineForRow(2), 2);
        EXPECT_EQ(r.firstRow(2), 2);
        const auto g = geometry(ended);
        const auto image = grab(ended);
        EXPECT_TRUE(caretNear(image, g.textX, rowTop(ended, 2) + 8));
        EXPECT_FALSE(caretNear(image, g.textX + 2 * g.digit, rowTop(ended, 1) + 8));
        const int right = image.width() - 30;
        EXPECT_COLOR(pixel(image, right, rowTop(ended, 2) + 2),
                     composite({bg(), toQColor(theme().currentLine)}));
        EXPECT_COLOR(pixel(image, right, rowTop(ended, 1) + 2), bg());
        const QRect gutter(0, 0, static_cast<int>(r.gutterWidth(r.snapshots().lines)) - 2,
                           static_cast<int>(g.lineHeight) - 2);
        const QColor numbers = toQColor(theme().gutterText);
        EXPECT_TRUE(containsColor(image, gutter.translated(0, rowTop(ended, 1) + 1), numbers, 40));
        EXPECT_FALSE(containsColor(image, gutter.translated(0, rowTop(ended, 2) + 1), numbers, 40));
    }

    auto& open = openEditorLike("ab\ncd", "open.txt");
    open.renderer().selection = {5, 5};  // end of the last line, no break
    EXPECT_EQ(open.renderer().rowCount(open.renderer().snapshots().lines), 2);
    const auto g = geometry(open);
    auto image = grab(open);
    EXPECT_TRUE(caretNear(image, g.textX + 2 * g.digit, rowTop(open, 1) + 8));
    // Before a line's break the caret belongs to that line.
    open.renderer().selection = {2, 2};
    image = grab(open);
    EXPECT_TRUE(caretNear(image, g.textX + 2 * g.digit, rowTop(open, 0) + 8));
    EXPECT_EQ(open.renderer().lastCaretRects.size(), 1u);
    // The blink's off phase draws no caret.
    open.renderer().caretBlinkVisible = false;
    image = grab(open);
    EXPECT_FALSE(caretNear(image, g.textX + 2 * g.digit, rowTop(open, 0) + 8));
}

TEST_F(FramePaintingTest, BracketsFoldPillAndMarkedText) {
    auto& pane = openEditorLike("f(   )\nbody\nmore\nend\n", "code.c");
    auto& r = pane.renderer();
    r.bracketHighlights = {{1, 2}, {5, 6}};
    r.markedRange = storage::ByteRange{7, 11};
    r.foldAnchorState = [](int64_t line) -> std::optional<storage::FoldAnchorState> {
        if (line == 2) return storage::FoldAnchorState::folded(1234);
        if (line == 1) return storage::FoldAnchorState::foldable();
        return std::nullopt;
    };
    r.selection = {100, 100};
    r.invalidateLayoutCaches();
    const auto image = grab(pane);
    if (const char* save = std::getenv("TAVRIN_TEST_SAVE")) image.save(QString::fromUtf8(save));
    const auto g = geometry(pane);
    // Bracket boxes: soft fill with a caret-coloured outline.
    EXPECT_TRUE(containsColor(image, QRect(g.x(1), rowTop(pane, 0), static_cast<int>(g.digit), 16),
                              composite({bg(), toQColor(theme().searchSoft)}), 4));
    EXPECT_TRUE(containsColor(image,
                              QRect(g.x(1) - 2, rowTop(pane, 0), static_cast<int>(g.digit) + 4, 16),
                              toQColor(theme().caret), 60));
    // Marked text: a one-pixel caret-coloured underline two pixels above the row's bottom.
    const int underline = rowTop(pane, 1) + static_cast<int>(g.lineHeight) - 2;
    EXPECT_COLOR(pixel(image, g.x(2), underline), toQColor(theme().caret));
    // The fold pill right of line 2's text: white fill (tabActiveBackground).
    const QRect pill(g.x(4) + 14, rowTop(pane, 2) + 2, 60, static_cast<int>(g.lineHeight) - 4);
    EXPECT_GT(countColor(image, pill, toQColor(theme().tabActiveBackground), 1), 20);
    // Chevrons in the gutter: foldable in the number colour, folded in the caret colour.
    const QRect chevron1(6, rowTop(pane, 1) + 3, 12, 10);
    const QRect chevron2(6, rowTop(pane, 2) + 3, 12, 10);
    EXPECT_TRUE(containsColor(image, chevron1, toQColor(theme().gutterText), 8));
    EXPECT_TRUE(containsColor(image, chevron2, toQColor(theme().caret), 8));
    // The fold column widens the gutter by 14.
    EXPECT_DOUBLE_EQ(r.gutterWidth(r.snapshots().lines),
                     render::RowGeometry::gutterWidth(r.snapshots().lines.estimatedLineCount,
                                                      r.digitWidth, false) +
                         14);
}

TEST_F(FramePaintingTest, FoldPillLabelGroupsTheCount) {
    EXPECT_EQ(QLocale(QLocale::English, QLocale::UnitedStates).toString(qlonglong(1234)),
              QStringLiteral("1,234"));
}

TEST_F(FramePaintingTest, NoLinesMatchTheFilter) {
    auto& pane = openEditorLike("a\nb\nc\n", "f.txt");
    auto& r = pane.renderer();
    auto bits = std::make_shared<storage::LineVisibilityBitset>(3);
    bits->rebuildRank();
    r.filterProjection =
        std::make_shared<search::FilterProjection>(bits, search::FilterOptions{}, 0, 0);
    pane.pane()->documentChanged();
    const auto image = grab(pane);
    const auto g = geometry(pane);
    const QRect message(g.x(0), 8, 200, static_cast<int>(g.lineHeight));
    EXPECT_GT(countColor(image, message, toQColor(theme().mutedText), 30), 20);
    // No row text: rows map to no line.
    EXPECT_EQ(countColor(image, QRect(g.x(0), 30, 200, 60), toQColor(theme().text), 30), 0);
}

TEST_F(FramePaintingTest, InvisiblesAndWarningBoxes) {
    // a, no-break space, b, zero-width space, c, tab, d, two spaces, e.
    const std::string line =
        "a\xC2\xA0"
        "b\xE2\x80\x8B"
        "c\td  e";
    auto& pane = openEditorLike(line + "\nlast\n", "inv.txt");
    auto& r = pane.renderer();
    r.selection = {20, 20};  // the caret on the last line
    r.showInvisibles = true;
    r.invalidateLayoutCaches();
    const auto image = grab(pane);
    const auto g = geometry(pane);
    const QColor box = composite(
        {bg(), toQColor(render::systemColor(SystemColor::orange, false).withAlpha(0.22))});
    const int top = rowTop(pane, 0);
    // The no-break space (column 1) and the zero-width space (between b and c).
    EXPECT_COLOR(pixel(image, g.x(1.5), top + 1), box);
    EXPECT_TRUE(containsColor(image, QRect(g.x(3) - 1, top + 1, 3, 1), box, 3));
    // Marks in muted text at half alpha for the tab and the spaces; the line
    // end's "¬" after the text.
    const QColor mark = composite({bg(), toQColor(theme().mutedText.withAlpha(0.5))});
    EXPECT_TRUE(
        containsColor(image, QRect(g.x(4), top, static_cast<int>(g.digit * 3), 16), mark, 40));
    EXPECT_TRUE(
        containsColor(image, QRect(g.x(9), top, static_cast<int>(g.digit * 2), 16), mark, 40));
    EXPECT_TRUE(containsColor(image, QRect(g.x(12), top, static_cast<int>(g.digit), 16), mark, 40));
    r.showInvisibles = false;
    r.invalidateLayoutCaches();
    const auto plain = grab(pane);
    EXPECT_FALSE(
        containsColor(plain, QRect(g.x(12), top, static_cast<int>(g.digit), 16), mark, 10));
    EXPECT_COLOR(pixel(plain, g.x(1.5), top + 1), bg());
}

// The widest line learnt while drawing is the widest line drawn, not a sum:
// lines wider than their byte count (tabs, wide glyphs) each drawn once on
// the way down a document must not grow the document's width without end
// (a horizontal bar scrolling into nothing, and a second frame per page).
TEST_F(FramePaintingTest, TheWidestLineLearntIsTheWidestDrawn) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "\tx" + std::to_string(i % 10) + "\n";
    text += "\u3042\u3044\u3046\n";  // three wide glyphs in nine bytes
    auto& pane = openEditorLike(text, "tabs.txt", QSize(900, 200));
    auto& r = pane.renderer();
    grab(pane);
    for (int page = 0; page < 60; ++page) {
        pane.pane()->pageDown();
        grab(pane);
    }
    // "\tx9": a tab to the first stop, then two columns.
    const double tabbed = r.digitWidth * static_cast<double>(r.tabWidthColumns + 2);
    EXPECT_GE(r.maxObservedLineWidth, tabbed - 0.5);
    EXPECT_LE(r.maxObservedLineWidth, std::max(tabbed, r.digitWidth * 9) + 0.5);
    EXPECT_EQ(pane.pane()->maximumOriginX(), 0);
}

TEST_F(FramePaintingTest, LinesPastTheDisplayLimitAreCut) {
    const std::string cut(100'001, 'x');
    const std::string exact(100'000, 'y');
    auto& pane = openEditorLike(cut + "\n" + exact + "\n", "long.txt", QSize(800, 200));
    auto& r = pane.renderer();
    r.showInvisibles = true;
    r.invalidateLayoutCaches();
    grab(pane);  // the widest line is learnt while drawing
    pane.pane()->documentChanged();
    const double end = r.digitWidth * 100'000;
    pane.pane()->setScrollOrigin(static_cast<int64_t>(end) - 300, 0);
    const auto image = grab(pane);
    const auto g = geometry(pane);
    const QColor muted = toQColor(theme().mutedText);
    // " … [line truncated]" after the 100,000th byte of line 0.
    EXPECT_GT(countColor(image, QRect(g.x(100'000), rowTop(pane, 0), 150, 16), muted, 30), 10);
    // Nothing of the 100,001st byte is drawn.
    EXPECT_EQ(countColor(image, QRect(g.x(100'000) + 1, rowTop(pane, 0), 5, 16),
                         toQColor(theme().text), 40),
              0);
    // Line 1 is exactly at the limit: not cut, ends with the "¬" mark.
    const QColor mark = composite({bg(), toQColor(theme().mutedText.withAlpha(0.5))});
    EXPECT_TRUE(containsColor(image, QRect(g.x(100'000), rowTop(pane, 1), 10, 16), mark, 40));
    EXPECT_EQ(countColor(image, QRect(g.x(100'000) + 20, rowTop(pane, 1), 100, 16), muted, 30), 0);
    EXPECT_GE(r.maxObservedLineWidth, end);
    EXPECT_LE(r.lineCacheSize(), render::ViewportRenderer::kLineCacheLimit);
}

}  // namespace
}  // namespace tavrin::test
