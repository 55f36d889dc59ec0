// Wrapped frames in the pixels of the painted pane: gutter labels, selections
// and carets across row boundaries, the guide at a preset column, lines too
// long to wrap, invisibles, the band a frame records, and folded lines.

#include <QPainter>
#include <QTest>

#include "UiTestSupport.h"
#include "document/TavrinDocument.h"
#include "render/ui/MinimapView.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::test {
namespace {

using render::EditorTheme;
using render::toQColor;

class WrappedFrameTest : public PaneTest {
protected:
    const EditorTheme& theme() { return EditorTheme::lightTheme(); }
    QColor bg() { return toQColor(theme().background); }
    QColor gutterBg() { return toQColor(theme().gutterBackground); }
    static QColor alpha(QColor color, double a) {
        color.setAlphaF(static_cast<float>(a));
        return color;
    }
    static bool same(const QColor& a, const QColor& b, int tolerance = 3) {
        return std::abs(a.red() - b.red()) <= tolerance &&
               std::abs(a.green() - b.green()) <= tolerance &&
               std::abs(a.blue() - b.blue()) <= tolerance;
    }
    static QColor at(const QImage& image, double x, int y) {
        return QColor(image.pixel(static_cast<int>(std::lround(x)), y));
    }
    double textX(render::PaneDocument& pane) {
        auto& r = pane.renderer();
        return r.gutterWidth(r.snapshots().lines) + render::RowGeometry::kTextInset -
               static_cast<double>(pane.pane()->scrollOriginX());
    }
    // A gutter label drawn the way the wrapped painter draws it, on the
    // gutter background, for comparison with the pane's pixels.
    QImage referenceLabel(render::PaneDocument& pane, const QString& text, const QColor& color,
                          bool left) {
        auto& r = pane.renderer();
        const double gw = r.gutterWidth(r.snapshots().lines);
        QImage image(static_cast<int>(gw), static_cast<int>(r.lineHeight), QImage::Format_ARGB32);
        image.fill(gutterBg());
        QPainter painter(&image);
        painter.setFont(r.font);
        painter.setPen(color);
        const double x = left ? 8.0 : gw - 8.0 - QFontMetricsF(r.font).horizontalAdvance(text);
        painter.drawText(QPointF(x, r.ascent), text);
        return image;
    }
    // The gutter cell of a row (left of the separator).
    QImage gutterCell(render::PaneDocument& pane, const QImage& image, int64_t row) {
        auto& r = pane.renderer();
        const double gw = r.gutterWidth(r.snapshots().lines);
        return image.copy(0, rowTop(pane, row), static_cast<int>(gw),
                          static_cast<int>(r.lineHeight));
    }
    static bool sameImage(const QImage& a, const QImage& b, int tolerance = 2) {
        if (a.size() != b.size()) return false;
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width() - 1; ++x) {  // the separator column may blend
                if (!same(QColor(a.pixel(x, y)), QColor(b.pixel(x, y)), tolerance)) return false;
            }
        }
        return true;
    }
};

#define EXPECT_COLOR(actual, expected)                                                             \
    EXPECT_TRUE(same(actual, expected)) << "got " << (actual).name().toStdString() << " expected " \
                                        << (expected).name().toStdString()

TEST_F(WrappedFrameTest, TheNumberOnTheFirstRowAndADimmedHookOnTheOthers) {
    auto& pane = openPane(std::string(100, 'x') + "\nshort\n", "labels.txt");
    pane.setWordWrap(true, 40);  // rows of 40, 36 and 24 bytes
    auto& r = pane.renderer();
    ASSERT_TRUE(r.isWrapping());
    const auto image = grab(pane);
    const QColor number = toQColor(theme().gutterText);
    const QColor dimmed = alpha(number, 0.45);
    const QString hook(QChar(0x21AA));

    EXPECT_TRUE(sameImage(gutterCell(pane, image, 0), referenceLabel(pane, "1", number, false)));
    for (int64_t row : {1, 2}) {
        EXPECT_TRUE(
            sameImage(gutterCell(pane, image, row), referenceLabel(pane, hook, dimmed, false)))
            << "row " << row;
        EXPECT_FALSE(
            sameImage(gutterCell(pane, image, row), referenceLabel(pane, hook, number, false)));
    }
    EXPECT_TRUE(sameImage(gutterCell(pane, image, 3), referenceLabel(pane, "2", number, false)));
    EXPECT_EQ(r.rowInfo(2), (render::RowInfo{0, 2}));
    EXPECT_EQ(r.rowInfo(3), (render::RowInfo{1, 0}));
    EXPECT_EQ(r.lineForRow(3), 1);
    EXPECT_EQ(r.firstRow(1), 3);
}

TEST_F(WrappedFrameTest, SelectionsAcrossARowBoundaryHaveNoGapAndNoLineBreakExtension) {
    auto& pane = openPane(std::string(100, 'x') + "\n" + std::string(20, 'x') + "\n", "sel.txt");
    pane.setWordWrap(true, 40);
    auto& r = pane.renderer();
    const double dw = r.digitWidth;
    const double x0 = textX(pane);
    const double indent = 4 * dw;  // no leading blanks: one tab width
    const QColor selection = composite({bg(), toQColor(theme().selection)});
    auto selected = [&](const QImage& image, double x, int64_t row) {
        return same(at(image, x, rowTop(pane, row) + 1), selection);
    };

    r.selection = {30, 50};  // from row 0 (bytes 0–40) into row 1 (40–76)
    auto image = grab(pane);
    EXPECT_TRUE(selected(image, x0 + 30.5 * dw, 0));
    EXPECT_TRUE(selected(image, x0 + 39.5 * dw, 0));  // up to the row's end
    EXPECT_FALSE(selected(image, x0 + 42 * dw, 0));   // nothing past it
    EXPECT_FALSE(selected(image, x0 + 1.5 * dw, 1));  // left of the indent
    EXPECT_TRUE(selected(image, x0 + indent + 0.5 * dw, 1));
    EXPECT_TRUE(selected(image, x0 + indent + 9.5 * dw, 1));
    EXPECT_FALSE(selected(image, x0 + indent + 10.5 * dw, 1));
    EXPECT_FALSE(selected(image, x0 + 29.5 * dw, 0));

    // Across the line break: the last row of line 0 ends at its text.
    r.selection = {90, 106};
    image = grab(pane);
    EXPECT_TRUE(selected(image, x0 + indent + 23.5 * dw, 2));  // byte 99
    EXPECT_FALSE(selected(image, x0 + indent + 24.5 * dw, 2));
    EXPECT_TRUE(selected(image, x0 + 4.5 * dw, 3));
    EXPECT_FALSE(selected(image, x0 + 5.5 * dw, 3));
    // A non-empty selection draws no caret.
    EXPECT_TRUE(r.lastCaretRects.empty());
}

TEST_F(WrappedFrameTest, ACaretAtTheEndOfAWrappedLineStaysOnItsLastRow) {
    auto& pane = openPane(std::string(100, 'x') + "\nnext\n", "caret.txt");
    pane.setWordWrap(true, 40);
    auto& r = pane.renderer();
    const double dw = r.digitWidth;
    const double x0 = textX(pane);
    const QColor caret = toQColor(theme().caret);
    r.caretBlinkVisible = true;  // the read-only pane has no blinking caret of its own
    r.selection = {100, 100};
    const auto image = grab(pane);
    ASSERT_EQ(r.lastCaretRects.size(), 1u);
    const double caretX = x0 + 4 * dw + 24 * dw;  // indent and 24 bytes of row 2
    EXPECT_NEAR(r.lastCaretRects[0].x - static_cast<double>(pane.pane()->scrollOriginX()), caretX,
                0.01);
    EXPECT_EQ(r.lastCaretRects[0].y, 2 * r.lineHeight);
    EXPECT_TRUE(containsColor(image, QRect(static_cast<int>(caretX) - 1, rowTop(pane, 2) + 2, 4, 4),
                              caret, 3));
    EXPECT_FALSE(
        containsColor(image, QRect(static_cast<int>(x0) - 1, rowTop(pane, 3) + 2, 4, 4), caret, 3));
    // At the start of the next line the caret is drawn there.
    r.selection = {101, 101};
    grab(pane);
    ASSERT_EQ(r.lastCaretRects.size(), 1u);
    EXPECT_EQ(r.lastCaretRects[0].y, 3 * r.lineHeight);
}

TEST_F(WrappedFrameTest, InvisiblesSitOnTheRowTheyWrapTo) {
    // 50 x, a no-break space (column 10 of row 1, after the indent), 20 x:
    // rows of 40 and 31 columns, then the line break's mark after row 1.
    auto& pane =
        openPane(std::string(50, 'x') + "\xC2\xA0" + std::string(20, 'x') + "\nnext\n", "inv.txt");
    pane.setWordWrap(true, 40);
    auto& r = pane.renderer();
    const double dw = r.digitWidth;
    const double rowX = textX(pane) + 4 * dw;  // no leading blanks: one tab width
    const QColor box = composite(
        {bg(), toQColor(render::systemColor(render::SystemColor::orange, false).withAlpha(0.22))});
    const QColor mark = composite({bg(), toQColor(theme().mutedText.withAlpha(0.5))});
    auto markAfterText = [&](const QImage& image, int tolerance) {
        return containsColor(image,
                             QRect(static_cast<int>(rowX + 31 * dw), rowTop(pane, 1),
                                   static_cast<int>(dw), static_cast<int>(r.lineHeight)),
                             mark, tolerance);
    };
    r.selection = {73, 73};  // on "next": no current-line band on the wrapped line
    r.showInvisibles = true;
    r.invalidateLayoutCaches();
    auto image = grab(pane);
    EXPECT_COLOR(at(image, rowX + 10.5 * dw, rowTop(pane, 1) + 1), box);
    EXPECT_COLOR(at(image, rowX + 9.5 * dw, rowTop(pane, 1) + 1), bg());
    EXPECT_TRUE(markAfterText(image, 40));
    // Row 0 ends inside the line: no mark there.
    EXPECT_FALSE(containsColor(image,
                               QRect(static_cast<int>(textX(pane) + 40 * dw), rowTop(pane, 0),
                                     static_cast<int>(dw), static_cast<int>(r.lineHeight)),
                               mark, 10));

    r.showInvisibles = false;
    r.invalidateLayoutCaches();
    image = grab(pane);
    EXPECT_COLOR(at(image, rowX + 10.5 * dw, rowTop(pane, 1) + 1), bg());
    EXPECT_FALSE(markAfterText(image, 10));
}

TEST_F(WrappedFrameTest, TheGuideSitsAtThePresetColumn) {
    auto& pane = openPane("a\nb\n", "guide.txt");
    auto& r = pane.renderer();
    pane.setWordWrap(true, 30);
    const QColor guide = composite({bg(), alpha(toQColor(theme().gutterText), 0.18)});
    const double x = textX(pane) + 30 * r.digitWidth;
    auto image = grab(pane);
    const int y = rowTop(pane, 5) + 3;
    EXPECT_TRUE(containsColor(image, QRect(static_cast<int>(x) - 1, y, 3, 1), guide, 2));
    EXPECT_TRUE(same(at(image, x + 4, y), bg()));
    // Wrapping at the pane's width draws no guide.
    pane.setWordWrap(true, std::nullopt);
    image = grab(pane);
    EXPECT_FALSE(containsColor(image, QRect(static_cast<int>(x) - 1, y, 3, 1), guide, 2));
}

TEST_F(WrappedFrameTest, ALineTooLongToWrapTakesOneRowFlaggedWithAnArrow) {
    const std::string longLine(70'000, 'L');
    auto& pane = openPane("first\n" + longLine + "\nlast\n", "long.txt");
    pane.setWordWrap(true, 40);
    auto& r = pane.renderer();
    const auto image = grab(pane);
    EXPECT_EQ(r.rowInfo(1), (render::RowInfo{1, 0}));
    EXPECT_EQ(r.rowInfo(2), (render::RowInfo{2, 0}));
    EXPECT_EQ(r.wrap->wrapMap->totalRows(), 3);
    const QColor dimmed = alpha(toQColor(theme().gutterText), 0.45);
    const QImage cell = gutterCell(pane, image, 1);
    // The number on the right and the arrow on the left of the cell.
    QImage expected = referenceLabel(pane, "2", toQColor(theme().gutterText), false);
    {
        QPainter painter(&expected);
        painter.setFont(r.font);
        painter.setPen(dimmed);
        painter.drawText(QPointF(8.0, r.ascent), QString(QChar(0x2194)));
    }
    EXPECT_TRUE(sameImage(cell, expected));
    // The line's text is drawn unwrapped across the row.
    const int y = rowTop(pane, 1) + static_cast<int>(r.lineHeight / 2);
    EXPECT_TRUE(
        containsColor(image, QRect(image.width() - 60, y - 3, 40, 6), toQColor(theme().text), 60));
}

TEST_F(WrappedFrameTest, AFrameStartingInsideALineRecordsTheBandFromThatRow) {
    // 300 lines of 100 bytes: three rows each (40, 36, 24) at 40 columns.
    std::string text;
    for (int i = 0; i < 300; ++i) text += std::string(99, static_cast<char>('a' + i % 26)) + "\n";
    auto& pane = openPane(text, "band.txt", QSize(800, 400));
    pane.setWordWrap(true, 40);
    auto& r = pane.renderer();
    const auto h = static_cast<int64_t>(r.lineHeight);
    const int64_t visibleRows = pane.pane()->viewport()->height() / h + 1;
    // The view starts on the second row of line 40: so does the frame.
    const int64_t top = 3 * 40 + 1;
    pane.pane()->setScrollOrigin(0, top * h);
    grab(pane);
    const auto& wrap = *r.wrap;
    ASSERT_TRUE(wrap.bandIsValid());
    const int64_t first = wrap.wrappedBandFirstRow;
    EXPECT_EQ(first, top);
    EXPECT_EQ(wrap.wrappedBandRows.front(), (render::RowInfo{40, 1}));
    EXPECT_EQ(r.wrap->bandRowInfo(first), wrap.wrappedBandRows.front());
    EXPECT_EQ(r.wrap->bandRowStart(40), top - 1);
    EXPECT_EQ(r.rowInfo(top + 2), (render::RowInfo{41, 0}));
    // The band covers every row down to the last one painted.
    EXPECT_GE(first + static_cast<int64_t>(wrap.wrappedBandRows.size()), top + visibleRows - 1);
}

TEST_F(WrappedFrameTest, RowMappingAndTheMinimapReuseTheBandOverTheEstimate) {
    // 80 bytes and a line feed at 80 columns: estimated at two rows, laid
    // out in one. The frame knows better than the map.
    std::string text;
    for (int i = 0; i < 400; ++i) text += std::string(80, 'e') + "\n";
    auto& pane = openPane(text, "estimate.log", QSize(1200, 400));
    pane.setWordWrap(true, 80);
    auto& r = pane.renderer();
    EXPECT_EQ(r.wrap->wrapMap->line(10), (render::WrapRowMap::Position{5, 0}));
    EXPECT_EQ(r.wrap->wrapMap->rowStart(15), 30);
    render::MinimapView minimap(pane.pane());
    minimap.resize(100, 400);
    pane.document()->bookmarkStore().toggle(15);
    grab(pane);
    EXPECT_EQ(r.rowInfo(10), (render::RowInfo{10, 0}));
    EXPECT_EQ(r.lineForRow(10), 10);
    EXPECT_EQ(r.firstRow(15), 15);

    QImage strip(minimap.size(), QImage::Format_ARGB32);
    strip.fill(Qt::transparent);
    {
        QPainter painter(&strip);
        minimap.drawMinimap(painter);
    }
    const int64_t rows = r.rowCount(r.snapshots().lines);
    const QColor caret = toQColor(theme().caret);
    // The mark (two pixels high) at the band's row, not at the map's.
    auto markAt = [&](double row) {
        const double y = 400.0 * row / static_cast<double>(rows);
        int count = 0;
        for (int p = static_cast<int>(y) - 1; p <= static_cast<int>(y) + 2; ++p) {
            count += same(QColor(strip.pixel(50, p)), caret, 2) ? 1 : 0;
        }
        return count;
    };
    EXPECT_EQ(markAt(15), 2);
    EXPECT_EQ(markAt(30), 0);
}

// Words wrap earlier than bytes: 30 words of 5 bytes take five rows at 40
// columns where the estimate counts four.
class WrappedScrollingTest : public WrappedFrameTest {
protected:
    render::PaneDocument& openWords(int lines) {
        std::string text;
        for (int i = 0; i < lines; ++i) {
            for (int w = 0; w < 30; ++w) text += w == 29 ? "word" : "word ";
            text += "\n";
        }
        auto& pane = openPane(text, "words.txt", QSize(800, 400));
        pane.setWordWrap(true, 40);
        return pane;
    }
    static void settle(render::PaneDocument& pane) {
        for (int i = 0; i < 8; ++i) {
            pane.pane()->viewport()->repaint();
            QCoreApplication::sendPostedEvents();
        }
    }
    static int64_t rowHeight(render::PaneDocument& pane) {
        return static_cast<int64_t>(pane.renderer().lineHeight);
    }
    int64_t topRow(render::PaneDocument& pane) {
        return pane.pane()->scrollOriginY() / static_cast<int64_t>(pane.renderer().lineHeight);
    }
};

TEST_F(WrappedScrollingTest, TheLastLineEndsOnTheLastRowWhateverTheEstimate) {
    auto lastRowShown = [&](render::PaneDocument& pane) {
        auto& r = pane.renderer();
        return (pane.pane()->scrollOriginY() + pane.pane()->viewport()->height()) /
                   static_cast<int64_t>(r.lineHeight) -
               1;
    };
    // A frame reaching the end lays out the lines down to the last one and
    // the document's height follows: the last line's last row is the last
    // row but one, above the row of the end after the final line break.
    auto& pane = openWords(300);
    auto& r = pane.renderer();
    ASSERT_EQ(r.wrap->wrapMap->totalRows(), 1'200);
    QTest::keyClick(pane.pane(), Qt::Key_End, Qt::ControlModifier);
    settle(pane);
    const int64_t rows = r.rowCount(r.snapshots().lines);
    EXPECT_GT(rows, 1'200);
    EXPECT_EQ(lastRowShown(pane), rows - 1);
    EXPECT_EQ(r.rowInfo(rows - 2), (render::RowInfo{299, 4}));
    EXPECT_EQ(r.rowInfo(rows - 1), (render::RowInfo{300, 0}));

    // A short document counted from its top: every row is exact.
    auto& shortPane = openWords(20);
    QTest::keyClick(shortPane.pane(), Qt::Key_End, Qt::ControlModifier);
    settle(shortPane);
    auto& s = shortPane.renderer();
    EXPECT_EQ(s.rowCount(s.snapshots().lines), 101);
    EXPECT_EQ(lastRowShown(shortPane), 100);
    EXPECT_EQ(s.rowInfo(99), (render::RowInfo{19, 4}));
    EXPECT_EQ(s.rowInfo(100), (render::RowInfo{20, 0}));
    EXPECT_EQ(s.rowInfo(0), (render::RowInfo{0, 0}));
}

TEST_F(WrappedScrollingTest, AJumpToTheEndLaysOutOnlyTheRowsNearIt) {
    // 80 bytes and a line feed at 80 columns: estimated at two rows, laid out
    // in one. Paging down from the top counts the rows as laid out, so the
    // end is found half way down the map's estimate of it.
    std::string text;
    for (int i = 0; i < 600; ++i) text += std::string(80, 'e') + "\n";
    auto& pane = openPane(text, "halves.txt", QSize(1200, 400));
    pane.setWordWrap(true, 80);
    auto& r = pane.renderer();
    ASSERT_EQ(r.wrap->wrapMap->totalRows(), 1'200);
    settle(pane);
    for (int page = 0; page < 100 && r.rowCount(r.snapshots().lines) > 601; ++page) {
        pane.pane()->pageDown();
        settle(pane);
    }
    ASSERT_EQ(r.rowCount(r.snapshots().lines), 601);

    // The end is where the map puts line 300: a frame there lays out the
    // lines in view and a margin, not the 300 lines between.
    const int64_t viewRows = pane.pane()->viewport()->height() / rowHeight(pane) + 1;
    r.invalidateLayoutCaches();
    const int64_t before = r.counters().wrapLayoutsMade;
    QTest::keyClick(pane.pane(), Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(pane.pane(), Qt::Key_End, Qt::ControlModifier);
    settle(pane);
    EXPECT_LE(r.counters().wrapLayoutsMade - before, 4 * viewRows);
    // The last line still ends on the last row but one.
    const int64_t rows = r.rowCount(r.snapshots().lines);
    EXPECT_EQ((pane.pane()->scrollOriginY() + pane.pane()->viewport()->height()) / rowHeight(pane),
              rows);
    EXPECT_EQ(r.rowInfo(rows - 2), (render::RowInfo{599, 0}));
    EXPECT_EQ(r.rowInfo(rows - 1), (render::RowInfo{600, 0}));

    // A repaint of the end row alone (a caret blinking there) neither, and
    // it draws the caret.
    r.invalidateLayoutCaches();
    r.caretBlinkVisible = true;
    r.selection = {600 * 81, 600 * 81};
    const int64_t beforeEndRow = r.counters().wrapLayoutsMade;
    pane.pane()->viewport()->repaint(0, rowTop(pane, rows - 1), 1200, rowHeight(pane));
    EXPECT_LE(r.counters().wrapLayoutsMade - beforeEndRow, 4 * viewRows);
    EXPECT_EQ(r.rowCount(r.snapshots().lines), rows);
    ASSERT_EQ(r.lastCaretRects.size(), 1u);
    EXPECT_EQ(r.lastCaretRects[0].y, static_cast<double>(rows - 1) * r.lineHeight);
}

TEST_F(WrappedScrollingTest, RowsStayWhereTheLastFrameDrewThemWhileScrolling) {
    auto& pane = openWords(300);
    auto& r = pane.renderer();
    pane.pane()->setScrollOrigin(0, 400 * static_cast<int64_t>(r.lineHeight));
    settle(pane);
    for (int step = 0; step < 12; ++step) {
        const int64_t top = topRow(pane);
        std::vector<std::optional<render::RowInfo>> before;
        for (int64_t row = top + 1; row < top + 20; ++row) before.push_back(r.rowInfo(row));
        QTest::keyClick(pane.pane(), Qt::Key_Down);
        settle(pane);
        ASSERT_EQ(topRow(pane), top + 1);
        for (int64_t row = top + 1; row < top + 20; ++row) {
            EXPECT_EQ(r.rowInfo(row), before[static_cast<size_t>(row - top - 1)])
                << "row " << row << " after step " << step;
        }
    }
}

TEST_F(WrappedScrollingTest, TurningWrapOnAndOffKeepsTheTopLine) {
    auto& pane = openWords(300);
    pane.setWordWrap(false, std::nullopt);
    pane.pane()->scrollToLine(150);
    settle(pane);
    ASSERT_EQ(pane.pane()->topLine(), 150);
    pane.setWordWrap(true, 40);
    settle(pane);
    EXPECT_EQ(pane.pane()->topLine(), 150);
    EXPECT_EQ(pane.renderer().rowInfo(topRow(pane)), (render::RowInfo{150, 0}));
    QTest::keyClick(pane.pane(), Qt::Key_Down);
    settle(pane);
    EXPECT_EQ(pane.renderer().rowInfo(topRow(pane)), (render::RowInfo{150, 1}));
    pane.setWordWrap(false, std::nullopt);
    settle(pane);
    EXPECT_EQ(pane.pane()->topLine(), 150);
}

TEST_F(WrappedScrollingTest, GoingToALineBringsItToTheTop) {
    auto& pane = openWords(300);
    auto& r = pane.renderer();
    for (int64_t line : {int64_t{150}, int64_t{40}, int64_t{260}}) {
        pane.pane()->scrollToLine(line);
        settle(pane);
        EXPECT_EQ(pane.pane()->topLine(), line);
        EXPECT_EQ(r.rowInfo(topRow(pane)), (render::RowInfo{line, 0}));
    }
}

TEST_F(WrappedFrameTest, FoldedLinesLeaveTheRowsWrappedOrNot) {
    std::string text;
    for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + "\n";
    auto& pane = openPane(text, "folds.txt");
    auto& r = pane.renderer();
    render::FoldSet folds;
    folds.add({5, 12, storage::FoldKind::indent});
    folds.add({20, 22, storage::FoldKind::indent});
    r.foldProjection = render::FoldProjection::make(folds, nullptr, 30);
    r.foldAnchorState = [](int64_t line) -> std::optional<storage::FoldAnchorState> {
        if (line == 5) return storage::FoldAnchorState::folded(7);
        if (line == 20) return storage::FoldAnchorState::folded(2);
        return std::nullopt;
    };
    r.invalidateLayoutCaches();
    pane.pane()->documentChanged();
    const QColor pill = toQColor(theme().tabActiveBackground);
    for (bool wrapped : {false, true}) {
        pane.setWordWrap(wrapped, 40);
        const auto image = grab(pane);
        // 21 rows of lines and the row of the end after the final break.
        EXPECT_EQ(r.rowCount(r.snapshots().lines), 22) << wrapped;
        EXPECT_EQ(r.lineForRow(5), 5) << wrapped;
        EXPECT_EQ(r.lineForRow(6), 13) << wrapped;
        EXPECT_EQ(r.lineForRow(13), 20) << wrapped;
        EXPECT_EQ(r.lineForRow(14), 23) << wrapped;
        EXPECT_EQ(r.firstRow(8), std::nullopt) << wrapped;
        // The pill right of the anchor's text.
        const int x = static_cast<int>(textX(pane) + 6 * r.digitWidth) + 14;
        EXPECT_GT(countColor(image, QRect(x, rowTop(pane, 5) + 2, 50, 12), pill, 1), 20) << wrapped;
        EXPECT_EQ(countColor(image, QRect(x, rowTop(pane, 6) + 2, 50, 12), pill, 1), 0) << wrapped;
    }
    // Unwrapped, the gutter marks the folded anchors with the caret-coloured chevron.
    pane.setWordWrap(false, std::nullopt);
    const auto image = grab(pane);
    EXPECT_TRUE(
        containsColor(image, QRect(6, rowTop(pane, 5) + 3, 12, 10), toQColor(theme().caret), 8));
}

}  // namespace
}  // namespace tavrin::test
