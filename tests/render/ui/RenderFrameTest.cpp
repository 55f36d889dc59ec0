// The rules every painter draws by: which characters show an invisible mark
// or a warning box, and fills split into bands that cover exactly the rect.

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "UiTestSupport.h"
#include "render/ui/RenderFrame.h"

namespace tavrin::render {
namespace {

TEST(RenderFrameTest, InvisibleMarksAndWarningBoxes) {
    struct Case {
        char32_t c;
        const char16_t* glyph;
        bool warning;
    };
    const Case cases[] = {
        {U' ', u"\u00B7", false},      // space: a middle dot
        {U'\t', u"\u2192", false},     // tab: an arrow
        {U'\u00A0', u"\u00B7", true},  // no-break space: a boxed dot
        {U'\u202F', u"\u00B7", true},  // narrow no-break space
        {U'\u3000', u"\u00B7", true},  // ideographic space
        {U'\u200B', nullptr, true},    // zero-width space: a box alone
        {U'\uFEFF', nullptr, true},    // zero-width no-break space
        {U'a', nullptr, false},        // visible characters: nothing
        {U'\u2002', nullptr, false},   // en space: drawn as it is
        {U'\n', nullptr, false},       // line breaks have a mark of their own
        {U'\U0001F600', nullptr, false},
    };
    for (const auto& c : cases) {
        const InvisibleMark mark = invisibleMark(c.c);
        SCOPED_TRACE(static_cast<uint32_t>(c.c));
        EXPECT_EQ(mark.warning, c.warning);
        if (c.glyph) {
            ASSERT_NE(mark.glyph, nullptr);
            EXPECT_EQ(QString::fromUtf16(mark.glyph), QString::fromUtf16(c.glyph));
        } else {
            EXPECT_EQ(mark.glyph, nullptr);
        }
    }
}

TEST(RenderFrameTest, BandedFillsCoverTheRectAndNothingElse) {
    // Heights below, at and across the band height, the last band partial.
    for (int height : {1, 47, 48, 49, 96, 130}) {
        QImage image(20, 200, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            fillInBands(painter, QRectF(5, 10, 8, height), Qt::black);
        }
        int black = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const bool inside = x >= 5 && x < 13 && y >= 10 && y < 10 + height;
                const bool isBlack = image.pixel(x, y) == QColor(Qt::black).rgb();
                black += isBlack;
                if (inside != isBlack) {
                    ADD_FAILURE() << "height " << height << " at " << x << "," << y;
                    return;
                }
            }
        }
        EXPECT_EQ(black, 8 * height);
    }
}

}  // namespace
}  // namespace tavrin::render
