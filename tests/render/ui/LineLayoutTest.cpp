// Unwrapped line layouts: offsets over invalid UTF-8 and tabs, terminators,
// the layout limit, and x positions to bytes.

#include "UiTestSupport.h"
#include "render/ui/LineLayout.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::test {
namespace {

class LineLayoutTest : public PaneTest {
protected:
    std::shared_ptr<const render::LineLayout> layout(render::PaneDocument& pane, int64_t line) {
        auto& r = pane.renderer();
        const auto s = r.snapshots();
        return r.lineLayout(line, s.lines, s.pieces);
    }
};

TEST_F(LineLayoutTest, BoundsStripOneTerminator) {
    auto& pane = openPane("ab\r\ncd\n\nlast", "t.txt");
    struct Case {
        int64_t line;
        uint64_t start, end;
    };
    for (const auto& c : std::vector<Case>{{0, 0, 2}, {1, 4, 6}, {2, 7, 7}, {3, 8, 12}}) {
        const auto l = layout(pane, c.line);
        ASSERT_TRUE(l) << c.line;
        EXPECT_EQ(l->byteStart, c.start) << c.line;
        EXPECT_EQ(l->byteEnd, c.end) << c.line;
    }
    EXPECT_FALSE(layout(pane, 7));
    auto& cr = openPane("one\rtwo\r", "cr.txt");
    EXPECT_EQ(layout(cr, 0)->byteEnd, 3u);
}

TEST_F(LineLayoutTest, TheLayoutLimit) {
    const std::string fits(65'536, 'a');
    const std::string over(65'537, 'b');
    auto& pane = openPane(fits + "\r\n" + over + "\n", "limit.txt");
    EXPECT_TRUE(layout(pane, 0));
    EXPECT_FALSE(layout(pane, 1));
    // The same line asked twice is the same layout; a version change is not.
    auto& r = pane.renderer();
    const auto first = layout(pane, 0);
    EXPECT_EQ(layout(pane, 0), first);
    r.invalidateLayoutCaches();
    EXPECT_NE(layout(pane, 0), first);
}

TEST_F(LineLayoutTest, ConversionsOverInvalidBytesAndTabs) {
    // a, an invalid byte, é, a tab, b.
    auto& pane = openPane("a\xFF\xC3\xA9\tb\n", "conv.txt");
    auto& r = pane.renderer();
    const auto l = layout(pane, 0);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->invalidByteOffsets(), (std::vector<size_t>{1}));
    EXPECT_EQ(l->text(), QString::fromUtf8("a\xEF\xBF\xBD\xC3\xA9\tb"));
    EXPECT_EQ(l->textOffset(2), 4u);
    EXPECT_EQ(l->byteOffsetForText(4), 2u);
    EXPECT_EQ(l->utf16Offset(3), 2u);  // inside é: its start
    EXPECT_EQ(l->byteOffsetForUtf16(3), 4u);
    const double d = r.digitWidth;
    EXPECT_NEAR(l->xForByte(2), 2 * d, 0.5);
    // The tab runs to the next stop of four digit widths.
    EXPECT_NEAR(l->xForByte(5), 4 * d, 0.5);
    EXPECT_NEAR(l->typographicWidth(), 5 * d, 0.5);
    // Clicks: left of the text is byte 0, past it the line length.
    EXPECT_EQ(l->byteOffset(-20), 0u);
    EXPECT_EQ(l->byteOffset(1e6), l->length());
    EXPECT_EQ(l->byteOffset(2 * d + 1), 2u);
    EXPECT_EQ(l->byteOffset(4 * d + 1), 5u);
    // A wider tab stop moves the text after it.
    r.tabWidthColumns = 8;
    r.invalidateLayoutCaches();
    EXPECT_NEAR(layout(pane, 0)->xForByte(5), 8 * d, 0.5);
}

TEST_F(LineLayoutTest, PlainTextAgreesWithTheTextLayout) {
    // Plain ASCII takes the path without shaping; the same text with one
    // character beyond ASCII takes Qt's layout. Positions must agree.
    auto& pane = openPane("ab\tcd efg\nab\tcd ef\xC3\xA9\n", "plain.txt");
    const auto plain = layout(pane, 0);
    const auto shaped = layout(pane, 1);
    ASSERT_TRUE(plain && shaped);
    for (uint64_t b = 0; b <= 8; ++b) {
        EXPECT_NEAR(plain->xForByte(b), shaped->xForByte(b), 0.01) << b;
    }
    const double d = pane.renderer().digitWidth;
    EXPECT_NEAR(plain->xForByte(3), 4 * d, 0.01);  // after the tab
    for (double x : {-5.0, 0.4 * d, 0.6 * d, 2.0 * d, 3.9 * d, 4.4 * d, 5.6 * d, 100 * d}) {
        EXPECT_EQ(plain->byteOffset(x), std::min<uint64_t>(shaped->byteOffset(x), 9)) << x / d;
    }
    EXPECT_EQ(plain->byteOffset(100 * d), 9u);
}

TEST_F(LineLayoutTest, DigitWidthIsTheAdvanceTheLayoutUses) {
    auto& pane = openPane(std::string(100, '0') + "\n", "digits.txt");
    const auto l = layout(pane, 0);
    EXPECT_NEAR(l->typographicWidth(), 100 * pane.renderer().digitWidth, 0.01);
    EXPECT_EQ(pane.renderer().font.family(), QStringLiteral("DejaVu Sans Mono"));
}

}  // namespace
}  // namespace tavrin::test
