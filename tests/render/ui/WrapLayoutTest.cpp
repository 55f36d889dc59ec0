// Wrapped line layouts: contiguous rows, the hanging indent, the 20-column
// floor and preset columns, hit testing and x positions, rows made on first
// use, the layout limit.

#include <QImage>
#include <QPainter>
#include <QTextCharFormat>

#include <cmath>
#include <random>

#include "UiTestSupport.h"
#include "render/ui/ViewportRenderer.h"
#include "render/ui/WrapLayout.h"

namespace tavrin::test {
namespace {

using render::WrapLayout;

class WrapLayoutTest : public PaneTest {
protected:
    std::shared_ptr<const WrapLayout> layout(render::PaneDocument& pane, int64_t line) {
        auto& r = pane.renderer();
        const auto s = r.snapshots();
        return r.wrapLayout(line, s.lines, s.pieces);
    }
    static void expectContiguous(const WrapLayout& l) {
        ASSERT_FALSE(l.rows().empty());
        EXPECT_EQ(l.rows().front().byteStart, 0u);
        EXPECT_EQ(l.rows().front().utf16Start, 0);
        for (size_t k = 1; k < l.rows().size(); ++k) {
            EXPECT_EQ(l.rows()[k].byteStart, l.rows()[k - 1].byteEnd) << k;
            EXPECT_EQ(l.rows()[k].utf16Start, l.rows()[k - 1].utf16End) << k;
            EXPECT_LT(l.rows()[k].byteStart, l.rows()[k].byteEnd) << k;
        }
        EXPECT_EQ(l.rows().back().byteEnd, l.length());
        EXPECT_EQ(l.rows().back().utf16End, static_cast<int>(l.text().size()));
    }
};

TEST_F(WrapLayoutTest, RowsCoverTheLineContiguouslyAtThePresetColumn) {
    // Words, multi-byte characters and an invalid byte, then one long word.
    std::string words;
    for (int i = 0; i < 40; ++i) words += "wörd\xFF" + std::to_string(i) + " ";
    const std::string longWord(250, 'x');
    auto& pane = openPane(words + "\n" + longWord + "\n\nshort\n", "rows.txt");
    pane.setWordWrap(true, 40);
    auto& r = pane.renderer();
    EXPECT_DOUBLE_EQ(r.wrap->wrapWidth(), 40 * r.digitWidth);

    const auto first = layout(pane, 0);
    ASSERT_TRUE(first);
    expectContiguous(*first);
    EXPECT_GT(first->rows().size(), 5u);
    EXPECT_EQ(first->invalidByteOffsets().size(), 40u);
    // Breaks fall after spaces: every row but the last ends with one.
    for (size_t k = 0; k + 1 < first->rows().size(); ++k) {
        EXPECT_EQ(first->text().at(first->rows()[k].utf16End - 1), QLatin1Char(' ')) << k;
    }

    // A word longer than the width breaks anywhere: 40 columns per row, the
    // continuation rows narrower by the hanging indent (one tab: 4 columns).
    const auto word = layout(pane, 1);
    ASSERT_TRUE(word);
    expectContiguous(*word);
    EXPECT_DOUBLE_EQ(word->hangingIndent(), 4 * r.digitWidth);
    EXPECT_EQ(word->rows()[0].byteEnd, 40u);
    EXPECT_EQ(word->rows()[1].byteEnd - word->rows()[1].byteStart, 36u);
    EXPECT_EQ(word->rows().size(), 7u);  // 40 + 5 × 36 = 220, then 30

    // An empty line has one empty row; a short line one row.
    const auto empty = layout(pane, 2);
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->rows().size(), 1u);
    EXPECT_EQ(empty->rows()[0].byteEnd, 0u);
    EXPECT_EQ(empty->xPosition(0, 0), 0.0);
    EXPECT_EQ(empty->byteOffset(0, 50), 0u);
    EXPECT_EQ(empty->rowIndex(0), 0u);
    EXPECT_EQ(layout(pane, 3)->rows().size(), 1u);
}

TEST_F(WrapLayoutTest, TheHangingIndentFollowsTheLeadingBlanksUpToFortyPercent) {
    const std::string text = std::string("\t\t") + std::string(300, 'a') + "\n" +
                             std::string(60, ' ') + std::string(300, 'b') + "\n" +
                             std::string(80, 'c') + "\n";
    auto& pane = openPane(text, "indent.txt");
    pane.setWordWrap(true, 100);
    auto& r = pane.renderer();
    const double dw = r.digitWidth;
    // Two tabs of 4 columns, plus one tab width: 12 digits.
    const auto tabs = layout(pane, 0);
    EXPECT_DOUBLE_EQ(tabs->hangingIndent(), 12 * dw);
    EXPECT_DOUBLE_EQ(tabs->rows()[0].xIndent, 0);
    for (size_t k = 1; k < tabs->rows().size(); ++k) {
        EXPECT_DOUBLE_EQ(tabs->rows()[k].xIndent, 12 * dw);
    }
    // 60 spaces + 4 would be 64 digits: capped at 40 of the 100.
    EXPECT_DOUBLE_EQ(layout(pane, 1)->hangingIndent(), 40 * dw);
    // 80 bytes at 100 columns: one row (the map estimates from bytes).
    EXPECT_EQ(layout(pane, 2)->rows().size(), 1u);

    // With a tab width of 8 the indent grows with it.
    r.tabWidthColumns = 8;
    r.invalidateLayoutCaches();
    EXPECT_DOUBLE_EQ(layout(pane, 0)->hangingIndent(), 24 * dw);
}

TEST_F(WrapLayoutTest, NarrowPanesStillWrapAtTwentyColumns) {
    auto& pane = openPane(std::string(200, 'n') + "\n", "narrow.txt", QSize(120, 300));
    pane.setWordWrap(true, std::nullopt);
    auto& r = pane.renderer();
    EXPECT_DOUBLE_EQ(r.wrap->wrapWidth(), 20 * r.digitWidth);
    ASSERT_TRUE(r.wrap->wrapMap);
    EXPECT_EQ(r.wrap->wrapMap->wrapColumns(), 20);
    EXPECT_EQ(layout(pane, 0)->rows()[0].byteEnd, 20u);
}

TEST_F(WrapLayoutTest, HitTestingAndXPositionsPerRow) {
    const std::string text = "\t" + std::string(100, 'h') + "\n";
    auto& pane = openPane(text, "hit.txt");
    pane.setWordWrap(true, 30);
    auto& r = pane.renderer();
    const double dw = r.digitWidth;
    const auto l = layout(pane, 0);
    ASSERT_TRUE(l);
    ASSERT_GE(l->rows().size(), 3u);
    const auto& row1 = l->rows()[1];
    const double indent = l->hangingIndent();
    EXPECT_DOUBLE_EQ(indent, 8 * dw);  // one tab of leading blank, plus one tab

    // Left of a continuation row's indent: its first byte; past its end:
    // the end of its byte range.
    EXPECT_EQ(l->byteOffset(1, 0), row1.byteStart);
    EXPECT_EQ(l->byteOffset(1, indent / 2), row1.byteStart);
    EXPECT_EQ(l->byteOffset(1, 10'000), row1.byteEnd);
    EXPECT_EQ(l->byteOffset(1, indent + 3.4 * dw), row1.byteStart + 3);
    EXPECT_EQ(l->byteOffset(0, -5), 0u);
    EXPECT_EQ(l->byteOffset(99, 0), l->rows().back().byteStart);  // row clamped

    // x of a byte: the indent plus its offset in the row; clamped to the row.
    EXPECT_NEAR(l->xPosition(row1.byteStart + 3, 1), indent + 3 * dw, 0.01);
    EXPECT_NEAR(l->xPosition(0, 1), indent, 0.01);
    EXPECT_NEAR(l->xPosition(row1.byteEnd, 0), l->xPosition(l->rows()[0].byteEnd, 0), 0.01);

    // Rows of bytes; the line's end lies on the last row.
    EXPECT_EQ(l->rowIndex(0), 0u);
    EXPECT_EQ(l->rowIndex(row1.byteStart), 1u);
    EXPECT_EQ(l->rowIndex(row1.byteStart - 1), 0u);
    EXPECT_EQ(l->rowIndex(l->length()), l->rows().size() - 1);
    EXPECT_EQ(l->rowIndex(1'000'000), l->rows().size() - 1);
}

TEST_F(WrapLayoutTest, PlainTextBreaksWhereATextLayoutWould) {
    // Plain ASCII is broken without a text layout: the same rows, the same
    // positions, the same hit testing as through one.
    auto& pane = openPane("x\n", "plain.txt");
    auto& r = pane.renderer();
    std::mt19937_64 random(9);
    const std::vector<std::string> pieces = {"word",
                                             "a",
                                             "request",
                                             "/srv/app/handlers/user.go:142",
                                             "key=value",
                                             "(paren)",
                                             "\"quoted\"",
                                             "a-b-c",
                                             "1,234.5",
                                             "x?y",
                                             "--flag",
                                             "[tag]",
                                             "http://h/p?q=1&r=2",
                                             std::string(70, 'z'),
                                             "\t",
                                             "  ",
                                             ";",
                                             "!",
                                             "{",
                                             "}"};
    for (int round = 0; round < 300; ++round) {
        std::string line;
        const int words = 1 + static_cast<int>(random() % 40);
        for (int w = 0; w < words; ++w) {
            line += pieces[random() % pieces.size()];
            if (random() % 3 != 0) line += ' ';
        }
        for (double columns : {13.0, 40.0, 77.0}) {
            WrapLayout::Metrics metrics{r.font, QRawFont::fromFont(r.font), r.ascent, r.digitWidth,
                                        4,      columns * r.digitWidth};
            const WrapLayout fast(0, 0, line.size(), 1, 1, 1, line, metrics, {});
            metrics.rawFont = QRawFont();
            const WrapLayout laidOut(0, 0, line.size(), 1, 1, 1, line, metrics, {});
            ASSERT_TRUE(fast.isFastPath());
            ASSERT_FALSE(laidOut.isFastPath());
            auto rowsOf = [](const WrapLayout& l) {
                std::string out;
                for (const auto& row : l.rows()) out += std::to_string(row.utf16End) + " ";
                return out;
            };
            ASSERT_EQ(rowsOf(fast), rowsOf(laidOut)) << line << " at " << columns;
            for (size_t k = 0; k < fast.rows().size(); ++k) {
                ASSERT_EQ(fast.rows()[k].utf16End, laidOut.rows()[k].utf16End)
                    << line << " at " << columns << ", row " << k;
                for (int u = fast.rows()[k].utf16Start; u <= fast.rows()[k].utf16End; ++u) {
                    ASSERT_NEAR(fast.xInRow(k, u), laidOut.xInRow(k, u), 0.05)
                        << line << " row " << k << " offset " << u;
                }
                // Clicks on the text and far past the row's end (the trailing
                // blanks of a wrapping row answer the end of its text).
                for (double x : {0.0, 10.3, 55.0, 123.4, 4'000.0}) {
                    if (x < 4'000.0 && x - fast.rows()[k].xIndent >= laidOut.naturalRowWidth(k)) {
                        continue;
                    }
                    ASSERT_EQ(fast.byteOffset(k, x), laidOut.byteOffset(k, x))
                        << "[" << line << "] at " << columns << " row " << k << " ["
                        << fast.rows()[k].utf16Start << ", " << fast.rows()[k].utf16End << ") x "
                        << x;
                }
            }
        }
    }
}

TEST_F(WrapLayoutTest, PlainRowsAreDrawnTheSameWhicheverRowsWereMadeFirst) {
    // A plain row's positions and glyph runs are made when it is first
    // measured or drawn. Rows made out of order, or drawn with no row
    // before them made, must look as rows made in order; colours that
    // cross a row's edge colour both rows.
    auto& pane = openPane("x\n", "lazy.txt");
    auto& r = pane.renderer();
    std::string line;
    for (int i = 0; i < 12; ++i) line += "\tword" + std::to_string(i) + " key=value ";
    const WrapLayout::Metrics metrics{r.font, QRawFont::fromFont(r.font), r.ascent, r.digitWidth,
                                      4,      24 * r.digitWidth};
    QTextCharFormat red;
    red.setForeground(QColor(255, 0, 0));
    QTextCharFormat blue;
    blue.setForeground(QColor(0, 0, 255));
    // Red from the middle of the first row to the middle of the second;
    // blue over the third row's end and the fourth row's start.
    const WrapLayout probe(0, 0, line.size(), 1, 1, 1, line, metrics, {});
    ASSERT_TRUE(probe.isFastPath());
    ASSERT_GE(probe.rows().size(), 5u);
    const auto& rows = probe.rows();
    const QVector<QTextLayout::FormatRange> formats = {
        {rows[0].utf16Start + 4, rows[1].utf16Start + 4 - (rows[0].utf16Start + 4), red},
        {rows[2].utf16End - 3, 6, blue}};
    const WrapLayout inOrder(0, 0, line.size(), 1, 1, 1, line, metrics, formats);
    const WrapLayout outOfOrder(0, 0, line.size(), 1, 1, 1, line, metrics, formats);
    const size_t count = inOrder.rows().size();
    ASSERT_EQ(outOfOrder.rows().size(), count);

    const QSize size(static_cast<int>(metrics.wrapWidth + 4 * r.digitWidth),
                     static_cast<int>(std::ceil(r.lineHeight)));
    auto draw = [&](const WrapLayout& l, size_t k) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setPen(Qt::black);
        l.drawRow(painter, k, 0, 0);
        painter.end();
        return image;
    };
    auto has = [](const QImage& image, auto pick) {
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if (pick(QColor(image.pixel(x, y)))) return true;
            }
        }
        return false;
    };
    auto reddish = [](const QColor& c) {
        return c.red() > 150 && c.green() < 100 && c.blue() < 100;
    };
    auto bluish = [](const QColor& c) {
        return c.blue() > 150 && c.red() < 100 && c.green() < 100;
    };

    std::vector<QImage> expected;
    for (size_t k = 0; k < count; ++k) expected.push_back(draw(inOrder, k));
    // The other layout: a middle row measured first, then rows drawn from
    // the last to the first.
    EXPECT_NEAR(outOfOrder.xInRow(2, rows[2].utf16End), inOrder.xInRow(2, rows[2].utf16End), 0.01);
    for (size_t k = count; k-- > 0;) {
        EXPECT_EQ(draw(outOfOrder, k), expected[k]) << "row " << k;
        for (int u = rows[k].utf16Start; u <= rows[k].utf16End; ++u) {
            ASSERT_DOUBLE_EQ(outOfOrder.xInRow(k, u), inOrder.xInRow(k, u)) << k << " " << u;
        }
    }
    for (size_t k = 0; k < count; ++k) {
        EXPECT_EQ(has(expected[k], reddish), k <= 1) << "row " << k;
        EXPECT_EQ(has(expected[k], bluish), k == 2 || k == 3) << "row " << k;
    }
}

TEST_F(WrapLayoutTest, LinesOverTheLayoutLimitAreNotWrappedAndLayoutsAreCached) {
    const std::string fits(65'536, 'a');
    const std::string over(65'537, 'b');
    auto& pane = openPane(fits + "\n" + over + "\nend\n", "limit.txt");
    auto& r = pane.renderer();
    EXPECT_FALSE(layout(pane, 0));  // wrapping off: no wrapped layouts
    pane.setWordWrap(true, 80);
    ASSERT_TRUE(layout(pane, 0));
    EXPECT_GT(layout(pane, 0)->rows().size(), 820u);  // continuation rows are indented
    EXPECT_FALSE(layout(pane, 1));
    // The map counts the long line as one row.
    EXPECT_EQ(r.wrap->wrapMap->estimatedRows(1), 1);

    // Reused while the versions hold; a new render state or a rebuild makes
    // a new one.
    const auto first = layout(pane, 2);
    EXPECT_EQ(layout(pane, 2), first);
    r.invalidateLayoutCaches();
    const auto second = layout(pane, 2);
    EXPECT_NE(second, first);
    r.wrap->rebuildWrapMap();
    EXPECT_EQ(r.wrapLayoutCacheSize(), 0u);
    EXPECT_NE(layout(pane, 2), second);

    // Long lines fill the cache by their bytes before its 300 entries.
    std::string longLines;
    for (int i = 0; i < 40; ++i) longLines += std::string(60'000, 'w') + "\n";
    auto& wide = openPane(longLines, "wide.txt");
    wide.setWordWrap(true, 200);
    size_t largest = 0;
    std::vector<std::weak_ptr<const render::WrapLayout>> wideLayouts;
    for (int64_t line = 0; line < 40; ++line) {
        const auto each = layout(wide, line);
        ASSERT_TRUE(each);
        wideLayouts.push_back(each);
        largest = std::max(largest, wide.renderer().wrapLayoutCacheSize());
    }
    const size_t byBytes = render::ViewportRenderer::kWrapLayoutCacheBytes / 60'000;
    EXPECT_LE(largest, byBytes);
    EXPECT_GE(largest, size_t{10});
    // Full, it evicts a layout per new one rather than emptying itself.
    EXPECT_EQ(wide.renderer().wrapLayoutCacheSize(), largest);
    // The evicted ones are freed on the main loop's next turn, and no more
    // of them wait for it than the cache itself may hold.
    auto alive = [&] {
        return std::ranges::count_if(wideLayouts, [](const auto& weak) { return !weak.expired(); });
    };
    EXPECT_GT(alive(), static_cast<std::ptrdiff_t>(largest));
    EXPECT_LE(alive(), static_cast<std::ptrdiff_t>(largest + byBytes));
    loop_->advance(0);
    EXPECT_EQ(alive(), static_cast<std::ptrdiff_t>(largest));

    // Past 300 lines the least recently used layouts go: a line asked for
    // all along keeps its layout, the first of the others is made anew.
    std::string shortLines;
    for (int i = 0; i < 400; ++i) shortLines += "line " + std::to_string(i) + "\n";
    auto& many = openPane(shortLines, "many.txt");
    many.setWordWrap(true, 200);
    auto& manyRenderer = many.renderer();
    const auto kept = layout(many, 0);
    const auto firstOther = layout(many, 1);
    for (int64_t line = 2; line < 400; ++line) {
        ASSERT_TRUE(layout(many, line));
        EXPECT_EQ(layout(many, 0), kept) << "after line " << line;
        ASSERT_LE(manyRenderer.wrapLayoutCacheSize(),
                  render::ViewportRenderer::kWrapLayoutCacheLimit);
    }
    EXPECT_EQ(manyRenderer.wrapLayoutCacheSize(), render::ViewportRenderer::kWrapLayoutCacheLimit);
    const int64_t made = manyRenderer.counters().wrapLayoutsMade;
    EXPECT_EQ(layout(many, 399), layout(many, 399));
    EXPECT_EQ(manyRenderer.counters().wrapLayoutsMade, made) << "the latest lines are still cached";
    EXPECT_NE(layout(many, 1), firstOther);
    EXPECT_EQ(manyRenderer.counters().wrapLayoutsMade, made + 1);
}

}  // namespace
}  // namespace tavrin::test
