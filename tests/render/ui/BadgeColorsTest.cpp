// Badge colours: the contrast ratio against the WCAG examples, and a text
// colour made readable on its background without losing its hue; the
// eliding label that keeps its whole text.

#include <gtest/gtest.h>

#include <QLabel>

#include "UiTestSupport.h"
#include "render/EditorTheme.h"
#include "render/ui/BadgeColors.h"
#include "render/ui/ElidingLabel.h"

namespace tavrin::render {
namespace {

TEST(BadgeColorsTest, ContrastRatioFollowsTheWcagFormula) {
    struct Case {
        QColor a;
        QColor b;
        double ratio;
    };
    const Case cases[] = {
        {Qt::black, Qt::white, 21.0},
        {Qt::white, Qt::white, 1.0},
        {QColor(0x76, 0x76, 0x76), Qt::white, 4.54},  // the lightest grey passing on white
        {QColor(0xff, 0x00, 0x00), Qt::white, 4.0},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(contrastRatio(c.a, c.b), c.ratio, 0.01) << c.a.name().toStdString();
        EXPECT_NEAR(contrastRatio(c.b, c.a), c.ratio, 0.01);
    }
}

TEST(BadgeColorsTest, ReadableOnKeepsAReadableColourAndMovesAFaintOneJustFarEnough) {
    struct Case {
        const char* name;
        QColor preferred;
        QColor background;
    };
    const QColor darkBar(0x25, 0x26, 0x28);
    const QColor lightBar(0xf3, 0xf3, 0xf3);
    const Case cases[] = {
        {"red on a dark bar", QColor(0xd7, 0x26, 0x1e), darkBar},
        {"orange on a light bar", QColor(0xd2, 0x6a, 0x00), lightBar},
        {"green on a light badge", QColor(0x34, 0xc7, 0x59), QColor(0xdf, 0xf3, 0xe4)},
        {"half-transparent grey on a dark bar", QColor(255, 255, 255, 80), darkBar},
        {"black on white", Qt::black, Qt::white},
    };
    for (const auto& c : cases) {
        const QColor readable = readableOn(c.preferred, c.background);
        EXPECT_EQ(readable.alpha(), 255) << c.name;
        EXPECT_GE(contrastRatio(readable, c.background), kMinimumBadgeContrast) << c.name;
        // No further than needed: one step less would not do.
        const QColor opaque = composited(c.preferred, c.background);
        if (contrastRatio(opaque, c.background) >= kMinimumBadgeContrast) {
            EXPECT_EQ(readable.rgb(), opaque.rgb()) << c.name;
        } else {
            EXPECT_LT(contrastRatio(readable, c.background), kMinimumBadgeContrast + 2) << c.name;
        }
    }
    // A red stays red: its red channel leads.
    const QColor red = readableOn(QColor(0xd7, 0x26, 0x1e), darkBar);
    EXPECT_GT(red.red(), red.green());
    EXPECT_GT(red.red(), red.blue());
}

TEST(BadgeColorsTest, ElidingLabelKeepsItsTextAndDrawsItCutWithAnEllipsis) {
    test::uiApplication();
    ElidingLabel label;
    label.setText(QStringLiteral("/home/someone/projects/tavrin/logs/2026/service"));
    label.resize(label.sizeHint());
    EXPECT_EQ(label.shownText(), label.text());
    label.resize(label.sizeHint().width() / 2, label.sizeHint().height());
    EXPECT_EQ(label.text().toStdString(), "/home/someone/projects/tavrin/logs/2026/service");
    EXPECT_TRUE(label.shownText().contains(QChar(0x2026)));
    EXPECT_LE(label.fontMetrics().horizontalAdvance(label.shownText()), label.width());
    EXPECT_LT(label.minimumSizeHint().width(), label.width());
}

}  // namespace
}  // namespace tavrin::render
