// Themed buttons and theme switches: sizes, title colours, fills for hover
// and press, pills filled off Qt's thread pool, and a new theme reaching the
// pane and every button at once.

#include <QEnterEvent>
#include <QTest>

#include <QPainter>
#include <QPainterPath>

#include "HeldQtPool.h"
#include "UiTestSupport.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ThemedButtons.h"
#include "render/ui/UiMetrics.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::test {
namespace {

using render::AccentButton;
using render::EditorTheme;
using render::ThemePreference;
using render::ToolbarPillButton;
using render::ToolbarPillGroup;

// Fixture for the button tests. The theme preference, editor font size and appearance query are
// static settings of EditorTheme, so a test sets them without holding a button or pane, and a test
// that depends on a theme sets it first.
class ThemedButtonsTest : public PaneTest {
protected:
    // The query is static and would outlive the test, so it is cleared before the base class tears
    // down.
    void TearDown() override {
        EditorTheme::setSystemAppearanceQuery(nullptr);
        PaneTest::TearDown();
    }
    // Sends the event straight to the widget, so its hover state has changed by the time this
    // returns and no real cursor is involved. The point (5, 5) lies inside a 40 by 28 pill; a
    // leave event carries no position.
    static void hover(QWidget* widget, bool inside) {
        if (inside) {
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
            QApplication::sendEvent(widget, &enter);
        } else {
            QEvent leave(QEvent::Leave);
            QApplication::sendEvent(widget, &leave);
        }
    }
};

TEST_F(ThemedButtonsTest, AccentButtonSizeTitleAndPress) {
    int clicks = 0;
    std::unique_ptr<AccentButton> button(AccentButton::make("Open", [&] { ++clicks; }));
    // The title is measured with a font built here, so the expected width follows the machine's
    // fonts. The 32 is added before rounding up: a text 33.4 wide gives 65.4, hence 66.
    QFont font;
    font.setPointSizeF(render::uiPointSize(13));
    font.setWeight(QFont::DemiBold);
    const double textWidth = QFontMetricsF(font).horizontalAdvance(QStringLiteral("Open"));
    EXPECT_EQ(button->sizeHint().height(), 30);
    EXPECT_EQ(button->sizeHint().width(), static_cast<int>(std::ceil(textWidth + 32)));
    EXPECT_EQ(button->height(), 30);
    // The built-in accent (216, 72, 24) has a luma of about 0.43: white title.
    EXPECT_EQ(button->titleColor(), QColor(Qt::white));
    // By the weights that give the accent 0.43, this pale yellow has a luma of about 0.87, so the
    // title turns to black at 85% opacity.
    EXPECT_EQ(AccentButton::titleColorFor({240, 230, 140}), QColor::fromRgbF(0, 0, 0, 0.85f));
    const QColor rest = button->fillColor();
    EXPECT_EQ(rest, QColor(216, 72, 24));
    // setDown changes only the look and emits no clicked signal, which is why the count below is 1
    // after the single click().
    button->setDown(true);
    const QColor pressed = button->fillColor();
    // Pressing scales the channels by 0.75: red 216 becomes 162 and green 72 becomes 54. The
    // tolerance of 0.01 is about two and a half steps of 255, enough for rounding.
    EXPECT_NEAR(pressed.redF(), rest.redF() * 0.75, 0.01);
    EXPECT_NEAR(pressed.greenF(), rest.greenF() * 0.75, 0.01);
    button->setDown(false);
    EXPECT_EQ(button->fillColor(), rest);
    button->click();
    EXPECT_EQ(clicks, 1);
}

TEST_F(ThemedButtonsTest, PillFillsForRestHoverAndPress) {
    struct Case {
        ThemePreference theme;
        bool inGroup;
        // Alpha of the fill when neither hovered nor pressed. It is 0 inside a group, because the
        // group paints one fill behind its pills.
        double rest;
    };
    const std::vector<Case> cases = {{ThemePreference::dark, false, 0.10},
                                     {ThemePreference::light, false, 0.06},
                                     {ThemePreference::dark, true, 0.0},
                                     {ThemePreference::light, true, 0.0}};
    for (const auto& c : cases) {
        EditorTheme::setPreference(c.theme);
        ToolbarPillButton pill("no-such-icon-name", "Find", c.inGroup);
        // An unknown icon name leaves the icon null, and the pill keeps its full size and tooltip.
        EXPECT_TRUE(pill.icon().isNull());
        EXPECT_EQ(pill.toolTip(), QStringLiteral("Find"));
        EXPECT_EQ(pill.size(), QSize(40, 28));
        EXPECT_NEAR(pill.fillAlpha(), c.rest, 1e-9);
        hover(&pill, true);
        EXPECT_TRUE(pill.hovering());
        EXPECT_NEAR(pill.fillAlpha(), c.rest + 0.04, 1e-9);
        // The pill is still hovered here, and the press replaces the hover's 0.04 instead of
        // adding to it: a lone dark pill goes 0.10, 0.14, 0.18, not 0.22.
        pill.setDown(true);
        EXPECT_NEAR(pill.fillAlpha(), c.rest + 0.08, 1e-9);
        pill.setDown(false);
        hover(&pill, false);
        EXPECT_NEAR(pill.fillAlpha(), c.rest, 1e-9);
        const QColor base = pill.fillColor();
        EXPECT_EQ(base.red(), c.theme == ThemePreference::dark ? 255 : 0);
    }
}

// The pill group's and a lone pill's rounded fills are the same pixels as
// the fill done in one go, and painting them never waits on Qt's thread
// pool (a fill of their antialiased ends in one go does).
TEST_F(ThemedButtonsTest, PillFillsArePaintedOffThePoolWithTheirOwnPixels) {
    // The widget grabbed while every pool thread is held, on a white ground.
    auto grabbed = [](QWidget& widget, int dpr) {
        // The image is in device pixels while painting stays in logical units: a pill 120 wide
        // fills 240 pixels at ratio 2.
        QImage image(widget.size() * dpr, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::white);
        HeldQtPool held;
        // Empty flags drop the default window background and children, so only the widget's own
        // painting lands on the white. The render must come between taking the pool and releasing
        // it, or the check below proves nothing.
        widget.render(&image, {}, {}, QWidget::RenderFlags());
        held.release();
        EXPECT_FALSE(held.guardReleased()) << "the fill waited on the thread pool";
        return image;
    };
    // The rounded rectangle filled in one go.
    auto filled = [](QSize size, double radius, const QColor& color, int dpr) {
        // This reference fill may need the pool. grabbed() lets go of it before returning, so the
        // two calls can be evaluated in either order.
        QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPainterPath path;
        path.addRoundedRect(QRectF(QPoint(0, 0), size), radius, radius);
        painter.fillPath(path, color);
        return image;
    };
    EditorTheme::setPreference(ThemePreference::light);
    for (const int dpr : {1, 2}) {
        SCOPED_TRACE(dpr);
        // Empty pills: the group's own fill only.
        std::vector<ToolbarPillButton*> pills;
        for (int i = 0; i < 3; ++i) pills.push_back(new ToolbarPillButton("", "", true));
        ToolbarPillGroup group(pills);
        // The size is set while the pills still show, before hiding them can affect the size hint.
        group.resize(group.sizeHint());
        for (auto* pill : pills) pill->hide();
        EXPECT_EQ(grabbed(group, dpr),
                  filled(group.size(), ToolbarPillGroup::kCornerRadius, group.fillColor(), dpr));

        ToolbarPillButton alone("", "", false);
        alone.setFixedSize(120, ToolbarPillButton::kHeight);
        EXPECT_EQ(grabbed(alone, dpr),
                  filled(alone.size(), ToolbarPillButton::kAloneRadius, alone.fillColor(), dpr));
    }
}

TEST_F(ThemedButtonsTest, PillTitlesAndGroups) {
    ToolbarPillButton pill("", "Filter", false);
    pill.setShowsTitle(true);
    QFont font;
    font.setPointSizeF(render::uiPointSize(12));
    font.setWeight(QFont::Medium);
    EXPECT_EQ(pill.width(),
              static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance("Filter")) + 16));
    pill.setShowsTitle(false);
    EXPECT_EQ(pill.width(), 40);

    // The group becomes the parent of both pills and deletes them with itself, so they are
    // allocated with new and not freed here.
    auto* a = new ToolbarPillButton("", "Find", true);
    auto* b = new ToolbarPillButton("", "Filter", true);
    ToolbarPillGroup group({a, b});
    group.adjustSize();
    EXPECT_EQ(group.pillButtons().size(), 2u);
    EXPECT_EQ(a->parentWidget(), &group);
    // Three pixels of margin at each edge and two between the pills: 88 by 34.
    EXPECT_EQ(group.sizeHint(), QSize(3 + 40 + 2 + 40 + 3, 3 + 28 + 3));
    EditorTheme::setPreference(ThemePreference::dark);
    EXPECT_EQ(group.fillColor(), QColor::fromRgbF(1, 1, 1, 0.10f));
    EditorTheme::setPreference(ThemePreference::light);
    EXPECT_EQ(group.fillColor(), QColor::fromRgbF(0, 0, 0, 0.06f));
}

TEST_F(ThemedButtonsTest, ADisabledPillDrawsItsTitleFaded) {
    EditorTheme::setPreference(ThemePreference::light);
    ToolbarPillButton pill("", "Commands", true);
    pill.setShowsTitle(true);
    // The darkest pixel of the title: the theme's text colour, faded when disabled.
    auto darkest = [&pill] {
        const QImage image = pill.grab().toImage();
        // Starts at 1020, above the 765 that three white channels add up to, so the first pixel
        // replaces it.
        int best = 255 * 4;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                best = std::min(best, c.red() + c.green() + c.blue());
            }
        }
        return best;
    };
    const int enabled = darkest();
    pill.setEnabled(false);
    // The sums cover three channels, so 150 means the darkest pixel is more than 50 lighter per
    // channel on average.
    EXPECT_GT(darkest(), enabled + 150);
}

TEST_F(ThemedButtonsTest, AThemeSwitchRecoloursThePaneAndTheButtonsAtOnce) {
    EditorTheme::setPreference(ThemePreference::light);
    auto& pane = openPane(generatedLog(20), "switch.log");
    ToolbarPillButton pill("", "Find", false);
    pill.resize(40, 28);
    const QColor lightBackground = render::toQColor(EditorTheme::lightTheme().background);
    const QColor darkBackground = render::toQColor(EditorTheme::darkTheme().background);
    auto image = grab(pane);
    EXPECT_EQ(QColor(image.pixel(image.width() - 5, image.height() - 5)), lightBackground);
    const QImage lightPill = pill.grab().toImage();

    EditorTheme::setPreference(ThemePreference::dark);
    // No events are processed between the switch and this check, so the renderer must take the new
    // theme within setPreference itself.
    EXPECT_EQ(pane.renderer().theme.id, "dark");
    image = grab(pane);
    EXPECT_EQ(QColor(image.pixel(image.width() - 5, image.height() - 5)), darkBackground);
    EXPECT_NE(pill.grab().toImage(), lightPill);

    // A font change reaches the pane too.
    EditorTheme::setEditorFontSize(20);
    EXPECT_EQ(pane.renderer().fontSize, 20);
    EXPECT_GT(pane.renderer().lineHeight, 20);
}

}  // namespace
}  // namespace tavrin::test
