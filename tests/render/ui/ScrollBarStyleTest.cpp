// Scroll bars drawn through ScrollBarStyle against the base style's own
// drawing, pixel for pixel: orientations, sizes, slider positions and
// lengths, hover and press, disabled, right to left, a scroll area's dark
// base, a device pixel ratio of 2; and the cached background drawn once per
// size and state, not once per position, and once for many windows whose
// palettes are equal copies, yet apart for colour groups. Tool bar panels
// alike: the base style's drawing in each area and position of a main
// window, in a dark palette, at a ratio of 2, outside a main window; drawn
// once per size and once for many windows. Group box frames and wide
// header sections: the base style's pixels, drawn off Qt's thread pool.

#include <QAbstractScrollArea>
#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QMainWindow>
#include <QPainter>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyleFactory>
#include <QStyleOption>
#include <QToolBar>

#include <memory>
#include <set>
#include <string>

#include "HeldQtPool.h"
#include "UiTestSupport.h"
#include "render/ui/ScrollBarStyle.h"

namespace tavrin::test {
namespace {

using render::ScrollBarStyle;

// A bar whose style option carries the hover or press the mouse would give.
class StatedBar : public QScrollBar {
public:
    using QScrollBar::QScrollBar;
    QStyle::State extraState = QStyle::State_None;
    QStyle::SubControls active = QStyle::SC_None;

    void initStyleOption(QStyleOptionSlider* option) const override {
        QScrollBar::initStyleOption(option);
        option->state |= extraState;
        if (active != QStyle::SC_None) option->activeSubControls = active;
    }
    QStyleOptionSlider option() const {
        QStyleOptionSlider option;
        initStyleOption(&option);
        option.subControls = QStyle::SC_All;  // as the bar paints itself
        return option;
    }
};

struct BarSetup {
    Qt::Orientation orientation = Qt::Vertical;
    QSize size;
    int maximum = 0;
    int pageStep = 1;
    QStyle::State state = QStyle::State_None;
    QStyle::SubControls active = QStyle::SC_None;
    bool enabled = true;
    Qt::LayoutDirection direction = Qt::LeftToRight;
};

void setUp(StatedBar& bar, QStyle& style, const BarSetup& setup, int value) {
    bar.setStyle(&style);
    bar.setOrientation(setup.orientation);
    bar.setLayoutDirection(setup.direction);
    bar.setRange(0, setup.maximum);
    bar.setPageStep(setup.pageStep);
    bar.setValue(value);
    bar.setEnabled(setup.enabled);
    bar.extraState = setup.state;
    bar.active = setup.active;
    bar.resize(setup.size);
}

// "" when equal, else where and how the first pixels differ.
std::string difference(const QImage& expected, const QImage& actual) {
    if (expected.size() != actual.size()) return "sizes differ";
    const QImage a = expected.convertToFormat(QImage::Format_ARGB32);
    const QImage b = actual.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) {
                return "first at (" + std::to_string(x) + ", " + std::to_string(y) +
                       "): " + QColor::fromRgba(a.pixel(x, y)).name(QColor::HexArgb).toStdString() +
                       " expected, " +
                       QColor::fromRgba(b.pixel(x, y)).name(QColor::HexArgb).toStdString();
            }
        }
    }
    return "";
}

// The bar drawn by `style` into an image at `dpr`.
QImage drawnAt(QStyle& style, const StatedBar& bar, int dpr) {
    QImage image(bar.size() * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::white);
    QPainter painter(&image);
    const QStyleOptionSlider option = bar.option();
    style.drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, &bar);
    return image;
}

class ScrollBarStyleTest : public ::testing::Test {
protected:
    void SetUp() override { uiApplication(); }

    std::unique_ptr<QStyle> reference{QStyleFactory::create(QStringLiteral("fusion"))};
    ScrollBarStyle cached{QStyleFactory::create(QStringLiteral("fusion"))};
};

TEST_F(ScrollBarStyleTest, BarsLookAsTheBaseStyleDrawsThem) {
    using S = QStyle;
    const int huge = 1'000'000;
    const struct {
        const char* name;
        BarSetup setup;
    } cases[] = {
        {"tall, short slider", {Qt::Vertical, {15, 900}, huge, 40}},
        {"tall, long slider", {Qt::Vertical, {15, 900}, 100, 300}},
        {"tall, no range", {Qt::Vertical, {15, 900}, 0, 10}},
        {"short", {Qt::Vertical, {15, 60}, 500, 20}},
        {"hover on the slider",
         {Qt::Vertical, {15, 700}, huge, 40, S::State_MouseOver, S::SC_ScrollBarSlider}},
        {"slider pressed",
         {Qt::Vertical, {15, 700}, huge, 40, S::State_Sunken, S::SC_ScrollBarSlider}},
        {"hover on the down arrow",
         {Qt::Vertical, {15, 700}, huge, 40, S::State_MouseOver, S::SC_ScrollBarAddLine}},
        {"up arrow pressed",
         {Qt::Vertical, {15, 700}, huge, 40, S::State_Sunken, S::SC_ScrollBarSubLine}},
        {"disabled", {Qt::Vertical, {15, 700}, 300, 40, {}, {}, false}},
        {"wide, short slider", {Qt::Horizontal, {900, 15}, huge, 40}},
        {"wide, long slider", {Qt::Horizontal, {900, 15}, 100, 500}},
        {"wide, slider pressed",
         {Qt::Horizontal, {600, 15}, huge, 40, S::State_Sunken, S::SC_ScrollBarSlider}},
        {"wide, right to left",
         {Qt::Horizontal, {600, 15}, 1000, 40, {}, {}, true, Qt::RightToLeft}},
        {"narrow", {Qt::Horizontal, {120, 15}, 1000, 40}},
    };
    for (const auto& c : cases) {
        const int maximum = c.setup.maximum;
        for (const int value : {0, 1, 2, maximum / 2, maximum - 1, maximum}) {
            if (value < 0) continue;
            SCOPED_TRACE(std::string(c.name) + ", value " + std::to_string(value));
            StatedBar expected, actual;
            setUp(expected, *reference, c.setup, value);
            setUp(actual, cached, c.setup, value);
            EXPECT_EQ(difference(expected.grab().toImage(), actual.grab().toImage()), "");
            EXPECT_EQ(difference(drawnAt(*reference, expected, 2), drawnAt(cached, actual, 2)), "")
                << "at a device pixel ratio of 2";
        }
    }
}

TEST_F(ScrollBarStyleTest, FollowsPaletteAndTheScrollAreasBase) {
    // The same bar keeps its size while its colours change: a cached
    // background of the old colours must not be reused.
    QAbstractScrollArea expectedArea, actualArea;
    for (auto* area : {&expectedArea, &actualArea}) {
        area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        area->resize(200, 500);
        area->verticalScrollBar()->setRange(0, 100'000);
        area->verticalScrollBar()->setValue(40'000);
    }
    expectedArea.verticalScrollBar()->setStyle(reference.get());
    actualArea.verticalScrollBar()->setStyle(&cached);
    const auto grabBar = [](QAbstractScrollArea& area) {
        return area.verticalScrollBar()->grab().toImage();
    };
    QPalette dark = expectedArea.palette();
    dark.setColor(QPalette::Base, QColor(20, 20, 24));
    dark.setColor(QPalette::Button, QColor(50, 52, 58));
    dark.setColor(QPalette::Window, QColor(40, 42, 46));
    const QPalette light = expectedArea.palette();
    for (const auto& [name, palette] :
         {std::pair{"light", light}, std::pair{"dark", dark}, std::pair{"light again", light}}) {
        SCOPED_TRACE(name);
        expectedArea.setPalette(palette);
        actualArea.setPalette(palette);
        EXPECT_EQ(difference(grabBar(expectedArea), grabBar(actualArea)), "");
    }
}

TEST_F(ScrollBarStyleTest, BackgroundIsDrawnOncePerSizeAndState) {
    StatedBar bar;
    const BarSetup setup{Qt::Vertical, {15, 800}, 1'000'000, 40};
    setUp(bar, cached, setup, 0);
    for (int value = 0; value <= 1'000'000; value += 25'000) {
        bar.setValue(value);
        bar.grab();
    }
    EXPECT_EQ(cached.backgroundRenders(), 1);
    bar.extraState = QStyle::State_MouseOver;
    bar.active = QStyle::SC_ScrollBarSlider;
    bar.grab();
    EXPECT_EQ(cached.backgroundRenders(), 2);
    bar.extraState = QStyle::State_None;
    bar.active = QStyle::SC_None;
    bar.grab();
    EXPECT_EQ(cached.backgroundRenders(), 2) << "the first state's background is still cached";
    bar.resize(15, 820);
    bar.grab();
    EXPECT_EQ(cached.backgroundRenders(), 3);
}

TEST_F(ScrollBarStyleTest, SliderZoneIsDrawnOncePerLengthAndStateAndCopiedAlongTheBar) {
    // A bar scrolled step by step from one end to the other and back, in one
    // style: every place looks as the base style draws it there, and the
    // zone around the slider is drawn once for the places clear of both ends
    // (plus once per place near an end), not once per step.
    using S = QStyle;
    const struct {
        const char* name;
        BarSetup setup;
        int steps;
    } cases[] = {
        {"wide, long slider (a table a little wider than its window)",
         {Qt::Horizontal, {1386, 14}, 312, 1386},
         80},
        {"wide, short slider", {Qt::Horizontal, {900, 15}, 100'000, 40}, 60},
        {"tall, short slider", {Qt::Vertical, {15, 900}, 1'000'000, 40}, 60},
        {"tall, slider hovered",
         {Qt::Vertical, {15, 700}, 1'000'000, 40, S::State_MouseOver, S::SC_ScrollBarSlider},
         40},
        {"wide, slider pressed",
         {Qt::Horizontal, {700, 15}, 5'000, 400, S::State_Sunken, S::SC_ScrollBarSlider},
         40},
        {"wide, right to left",
         {Qt::Horizontal, {700, 15}, 5'000, 400, {}, {}, true, Qt::RightToLeft},
         40},
    };
    for (const auto& c : cases) {
        ScrollBarStyle style(QStyleFactory::create(QStringLiteral("fusion")));
        StatedBar expected, actual;
        setUp(expected, *reference, c.setup, 0);
        setUp(actual, style, c.setup, 0);
        std::set<QRect, decltype([](const QRect& a, const QRect& b) {
                     return std::pair(a.x(), a.y()) < std::pair(b.x(), b.y());
                 })>
            placesNearAnEnd;
        int clearOfTheEnds = 0;
        for (int i = 0; i <= 2 * c.steps; ++i) {
            const int k = i <= c.steps ? i : 2 * c.steps - i;
            const int value = static_cast<int>(int64_t{c.setup.maximum} * k / c.steps);
            SCOPED_TRACE(std::string(c.name) + ", value " + std::to_string(value));
            expected.setValue(value);
            actual.setValue(value);
            ASSERT_EQ(difference(expected.grab().toImage(), actual.grab().toImage()), "");
            ASSERT_EQ(difference(drawnAt(*reference, expected, 2), drawnAt(style, actual, 2)), "")
                << "at a device pixel ratio of 2";
            const QStyleOptionSlider option = actual.option();
            const QRect slider =
                style.subControlRect(S::CC_ScrollBar, &option, S::SC_ScrollBarSlider, &actual);
            const QRect groove =
                style.subControlRect(S::CC_ScrollBar, &option, S::SC_ScrollBarGroove, &actual);
            const bool vertical = c.setup.orientation == Qt::Vertical;
            const int before =
                vertical ? slider.top() - groove.top() : slider.left() - groove.left();
            const int after =
                vertical ? groove.bottom() - slider.bottom() : groove.right() - slider.right();
            if (std::min(before, after) < 12)
                placesNearAnEnd.insert(slider);
            else
                ++clearOfTheEnds;
        }
        ASSERT_GT(clearOfTheEnds, 10) << c.name;
        // Two ratios (the grab and the image at 2), one zone each per place.
        EXPECT_LE(style.sliderZoneRenders(), 2 * (1 + static_cast<int>(placesNearAnEnd.size())))
            << c.name;
    }
}

TEST_F(ScrollBarStyleTest, WindowsWithEqualPalettesShareOneBackground) {
    // Each window resolves a palette of its own: equal colours, a cache key
    // of its own. More windows than the cache keeps, shown in turn, must not
    // draw their bars again and again.
    std::vector<std::unique_ptr<StatedBar>> bars;
    std::set<qint64> paletteKeys;
    for (int i = 0; i < 20; ++i) {
        auto& bar = *bars.emplace_back(std::make_unique<StatedBar>());
        setUp(bar, cached, {Qt::Vertical, {15, 600}, 100'000, 40}, 1'000 * i);
        QPalette own = bar.palette();
        own.setColor(QPalette::Base, own.color(QPalette::Base));
        bar.setPalette(own);
        paletteKeys.insert(bar.palette().cacheKey());
    }
    ASSERT_EQ(paletteKeys.size(), bars.size());
    for (int round = 0; round < 2; ++round) {
        for (auto& bar : bars) bar->grab();
    }
    EXPECT_EQ(cached.backgroundRenders(), 1);
}

TEST_F(ScrollBarStyleTest, DrawsWithTheColourGroupOfItsWindow) {
    // A hidden bar draws with the active colours and a visible one in an
    // inactive window with the inactive ones; their style options differ in
    // nothing else.
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::Inactive, QPalette::Button, QColor(200, 40, 40));
    palette.setColor(QPalette::Inactive, QPalette::Window, QColor(40, 200, 40));
    const BarSetup setup{Qt::Vertical, {15, 300}, 1'000, 100};
    StatedBar hiddenExpected, hidden, shownExpected, shown;
    for (auto [bar, style] : {std::pair{&hiddenExpected, reference.get()},
                              std::pair<StatedBar*, QStyle*>{&hidden, &cached},
                              std::pair{&shownExpected, reference.get()},
                              std::pair<StatedBar*, QStyle*>{&shown, &cached}}) {
        setUp(*bar, *style, setup, 500);
        bar->setPalette(palette);
    }
    for (StatedBar* bar : {&shownExpected, &shown}) {
        bar->setAttribute(Qt::WA_DontShowOnScreen);
        bar->show();
    }
    ASSERT_FALSE(shown.isActiveWindow());
    ASSERT_EQ(shown.palette().currentColorGroup(), QPalette::Inactive);
    EXPECT_EQ(difference(hiddenExpected.grab().toImage(), hidden.grab().toImage()), "");
    EXPECT_EQ(difference(shownExpected.grab().toImage(), shown.grab().toImage()), "");
}

TEST_F(ScrollBarStyleTest, OtherStylesAndTransformsAreDrawnByTheBaseStyle) {
    // A non-Fusion base and a rotated painter are left to the base style: the
    // result equals it and nothing is cached.
    std::unique_ptr<QStyle> windows(QStyleFactory::create(QStringLiteral("windows")));
    ScrollBarStyle overWindows(QStyleFactory::create(QStringLiteral("windows")));
    StatedBar expected, actual;
    const BarSetup setup{Qt::Vertical, {15, 400}, 1000, 40};
    setUp(expected, *windows, setup, 500);
    setUp(actual, overWindows, setup, 500);
    EXPECT_EQ(difference(expected.grab().toImage(), actual.grab().toImage()), "");
    EXPECT_EQ(overWindows.backgroundRenders(), 0);

    const auto rotated = [](QStyle& style, const StatedBar& bar) {
        QImage image(bar.height(), bar.width(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.translate(bar.height(), 0);
        painter.rotate(90);
        const QStyleOptionSlider option = bar.option();
        style.drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, &bar);
        return image;
    };
    setUp(expected, *reference, setup, 500);
    setUp(actual, cached, setup, 500);
    EXPECT_EQ(difference(rotated(*reference, expected), rotated(cached, actual)), "");
    EXPECT_EQ(cached.backgroundRenders(), 0);
}

// A main window with a tool bar in `area` (and a second one beside it when
// `pair`), all drawn by `style`.
struct ToolBarWindow {
    QMainWindow window;
    QToolBar* first = nullptr;
    QToolBar* second = nullptr;

    ToolBarWindow(QStyle& style, Qt::ToolBarArea area, bool pair, QSize size) {
        first = new QToolBar(&window);
        first->addAction(QStringLiteral("Open"));
        window.addToolBar(area, first);
        if (pair) {
            second = new QToolBar(&window);
            second->addAction(QStringLiteral("Save"));
            window.addToolBar(area, second);
        }
        window.setCentralWidget(new QWidget(&window));
        for (QToolBar* bar : {first, second}) {
            if (bar) bar->setStyle(&style);
        }
        window.resize(size);
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.show();
    }
};

// The panel of `bar` drawn by `style` into an image at `dpr`.
QImage panelAt(QStyle& style, const QToolBar& bar, int dpr) {
    QImage image(bar.size() * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::white);
    QPainter painter(&image);
    QStyleOptionToolBar option;
    option.initFrom(&bar);
    option.rect = bar.rect();
    option.toolBarArea = Qt::TopToolBarArea;
    option.features = QStyleOptionToolBar::Movable;
    // As the tool bar sets it.
    if (bar.orientation() == Qt::Horizontal) option.state |= QStyle::State_Horizontal;
    style.drawControl(QStyle::CE_ToolBar, &option, &painter, &bar);
    return image;
}

TEST_F(ScrollBarStyleTest, ToolBarPanelsLookAsTheBaseStyleDrawsThem) {
    QPalette dark = QApplication::palette();
    dark.setColor(QPalette::Window, QColor(40, 42, 46));
    dark.setColor(QPalette::Button, QColor(50, 52, 58));
    const struct {
        const char* name;
        Qt::ToolBarArea area;
        bool pair;
        bool darkPalette;
        Qt::LayoutDirection direction;
    } cases[] = {
        {"top", Qt::TopToolBarArea, false, false, Qt::LeftToRight},
        {"top, two in a line", Qt::TopToolBarArea, true, false, Qt::LeftToRight},
        {"bottom", Qt::BottomToolBarArea, false, false, Qt::LeftToRight},
        {"left, two in a line", Qt::LeftToolBarArea, true, false, Qt::LeftToRight},
        {"right", Qt::RightToolBarArea, false, false, Qt::LeftToRight},
        {"top, dark", Qt::TopToolBarArea, false, true, Qt::LeftToRight},
        {"top, right to left", Qt::TopToolBarArea, true, false, Qt::RightToLeft},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolBarWindow expected(*reference, c.area, c.pair, {700, 300});
        ToolBarWindow actual(cached, c.area, c.pair, {700, 300});
        for (auto* window : {&expected.window, &actual.window}) {
            window->setLayoutDirection(c.direction);
            if (c.darkPalette) window->setPalette(dark);
        }
        EXPECT_EQ(difference(expected.first->grab().toImage(), actual.first->grab().toImage()), "");
        if (c.pair) {
            EXPECT_EQ(
                difference(expected.second->grab().toImage(), actual.second->grab().toImage()), "")
                << "the second tool bar";
        }
        EXPECT_EQ(
            difference(panelAt(*reference, *expected.first, 2), panelAt(cached, *actual.first, 2)),
            "")
            << "at a device pixel ratio of 2";
    }
    EXPECT_GT(cached.toolBarRenders(), 0);
}

TEST_F(ScrollBarStyleTest, ToolBarPanelIsDrawnOncePerSizeAndOnlyInAMainWindow) {
    ToolBarWindow window(cached, Qt::TopToolBarArea, false, {600, 200});
    for (int i = 0; i < 5; ++i) window.first->grab();
    EXPECT_EQ(cached.toolBarRenders(), 1);
    window.window.resize(640, 200);
    window.first->grab();
    EXPECT_EQ(cached.toolBarRenders(), 2);

    // Outside a main window Fusion draws no panel: nothing opaque to cache,
    // so the base style draws it, the same as without the proxy.
    QToolBar loose, looseExpected;
    loose.setStyle(&cached);
    looseExpected.setStyle(reference.get());
    for (QToolBar* bar : {&loose, &looseExpected}) {
        bar->addAction(QStringLiteral("Open"));
        bar->resize(300, 30);
    }
    EXPECT_EQ(difference(looseExpected.grab().toImage(), loose.grab().toImage()), "");
}

TEST_F(ScrollBarStyleTest, StandardIconsAreReadWhenFirstDrawnAndLookAsTheBaseStyles) {
    using S = QStyle;
    const S::StandardPixmap kinds[] = {S::SP_ToolBarHorizontalExtensionButton, S::SP_ArrowDown,
                                       S::SP_BrowserReload, S::SP_MessageBoxWarning};
    std::vector<QIcon> icons;
    for (const auto kind : kinds) icons.push_back(cached.standardIcon(kind));
    // A tool bar makes its extension button (hidden until it overflows).
    ToolBarWindow window(cached, Qt::TopToolBarArea, false, {600, 200});
    EXPECT_EQ(cached.standardIconReads(), 0) << "read before anything drew them";

    for (size_t i = 0; i < icons.size(); ++i) {
        SCOPED_TRACE(static_cast<int>(kinds[i]));
        const QIcon expected = reference->standardIcon(kinds[i]);
        EXPECT_FALSE(icons[i].isNull());
        EXPECT_EQ(icons[i].availableSizes(), expected.availableSizes());
        for (const int side : {16, 32}) {
            for (const auto mode : {QIcon::Normal, QIcon::Disabled}) {
                EXPECT_EQ(difference(expected.pixmap(side, mode).toImage(),
                                     icons[i].pixmap(side, mode).toImage()),
                          "")
                    << side << " px, mode " << mode;
            }
        }
        // Asked again, and copied: the images are not read again.
        const QIcon again = cached.standardIcon(kinds[i]);
        again.pixmap(24);
        QIcon(icons[i]).pixmap(24);
    }
    EXPECT_EQ(cached.standardIconReads(), static_cast<int>(std::size(kinds)));
}

TEST_F(ScrollBarStyleTest, AnExtensionButtonsIconIsReadWhenDrawnInItsOptionsDirection) {
    // A tool bar's extension button asks for its icon with an option, in
    // the bar's direction: each direction's images, read when first drawn.
    using S = QStyle;
    struct Case {
        S::StandardPixmap kind;
        Qt::LayoutDirection direction;
    };
    const Case cases[] = {{S::SP_ToolBarHorizontalExtensionButton, Qt::LeftToRight},
                          {S::SP_ToolBarHorizontalExtensionButton, Qt::RightToLeft},
                          {S::SP_ToolBarVerticalExtensionButton, Qt::LeftToRight}};
    std::vector<QIcon> icons;
    for (const Case& c : cases) {
        QStyleOption option;
        option.direction = c.direction;
        icons.push_back(cached.standardIcon(c.kind, &option));
        // Asked again with another palette: the same icon.
        option.palette.setColor(QPalette::Window, Qt::red);
        icons.push_back(cached.standardIcon(c.kind, &option));
    }
    EXPECT_EQ(cached.standardIconReads(), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        QStyleOption option;
        option.direction = cases[i].direction;
        const QIcon expected = reference->standardIcon(cases[i].kind, &option);
        for (const QIcon& icon : {icons[2 * i], icons[2 * i + 1]}) {
            EXPECT_EQ(difference(expected.pixmap(16).toImage(), icon.pixmap(16).toImage()), "");
        }
    }
    EXPECT_EQ(cached.standardIconReads(), static_cast<int>(std::size(cases)));
    // The two directions' images differ (the test tells them apart).
    EXPECT_NE(difference(icons[0].pixmap(16).toImage(), icons[2].pixmap(16).toImage()), "");
}

TEST_F(ScrollBarStyleTest, MainWindowsWithEqualPalettesShareOnePanel) {
    std::vector<std::unique_ptr<ToolBarWindow>> windows;
    std::set<qint64> paletteKeys;
    for (int i = 0; i < 12; ++i) {
        auto& window = *windows.emplace_back(
            std::make_unique<ToolBarWindow>(cached, Qt::TopToolBarArea, false, QSize(600, 200)));
        QPalette own = window.window.palette();
        own.setColor(QPalette::Base, own.color(QPalette::Base));
        window.window.setPalette(own);
        paletteKeys.insert(window.first->palette().cacheKey());
    }
    ASSERT_EQ(paletteKeys.size(), windows.size());
    for (int round = 0; round < 2; ++round) {
        for (auto& window : windows) window->first->grab();
    }
    EXPECT_EQ(cached.toolBarRenders(), 1);
}

// A group box of `size` with `title` (none for "") drawn through `style` at
// `dpr`, as a window paints it.
QImage groupBoxAt(QStyle& style, QSize size, const QString& title, int dpr,
                  const QPalette& palette) {
    QGroupBox box(title);
    box.setStyle(&style);
    box.setPalette(palette);
    box.resize(size);
    QImage image(size * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(palette.color(QPalette::Window));
    box.render(&image, {}, {}, QWidget::RenderFlags());
    return image;
}

// The frame of a tall or wide group box, with a title or without, is the
// base style's, and drawing it never waits on Qt's thread pool (as a tall
// one drawn in one go does).
TEST_F(ScrollBarStyleTest, GroupBoxFramesLookAsTheBaseStyleDrawsThemOffThePool) {
    QPalette dark = QApplication::palette();
    dark.setColor(QPalette::Window, QColor(40, 42, 46));
    const struct {
        const char* name;
        QSize size;
        const char* title;
        int dpr;
        bool darkPalette;
    } cases[] = {
        {"tall", {300, 700}, "", 1, false},
        {"tall with a title", {300, 700}, "Search Mode", 1, false},
        {"wide", {1100, 140}, "", 1, false},
        {"tall at a ratio of 2", {300, 500}, "", 2, false},
        {"dark", {400, 300}, "Search Mode", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QPalette palette = c.darkPalette ? dark : QApplication::palette();
        const QString title = QString::fromUtf8(c.title);
        QImage drawn;
        {
            HeldQtPool held;
            drawn = groupBoxAt(cached, c.size, title, c.dpr, palette);
            held.release();
            EXPECT_FALSE(held.guardReleased()) << "the frame waited on the thread pool";
        }
        EXPECT_EQ(difference(groupBoxAt(*reference, c.size, title, c.dpr, palette), drawn), "");
    }
}

// A table's header drawn through `style` at a width of `width`, with
// sections of the given widths (the last one stretched) and the model's
// titles, as a grabbed image.
QImage headerGrab(QStyle& style, int width, const std::vector<int>& sections,
                  Qt::LayoutDirection direction, const QPalette& palette) {
    QStandardItemModel model(1, static_cast<int>(sections.size()));
    for (int i = 0; i < static_cast<int>(sections.size()); ++i)
        model.setHeaderData(i, Qt::Horizontal, QStringLiteral("Column %1").arg(i));
    QHeaderView header(Qt::Horizontal);
    header.setStyle(&style);
    header.setLayoutDirection(direction);
    header.setPalette(palette);
    header.setModel(&model);
    header.setStretchLastSection(true);
    for (int i = 0; i < static_cast<int>(sections.size()); ++i)
        header.resizeSection(i, sections[static_cast<size_t>(i)]);
    header.resize(width, header.sizeHint().height());
    return header.grab().toImage();
}

// Wide header sections (the Find in Files results, the jobs list) are the
// base style's pixels at every position, right to left and in a dark
// palette, drawn off Qt's thread pool, once per size and state.
TEST_F(ScrollBarStyleTest, HeaderSectionsLookAsTheBaseStyleDrawsThemOffThePool) {
    QPalette dark = QApplication::palette();
    dark.setColor(QPalette::Button, QColor(50, 52, 58));
    dark.setColor(QPalette::Window, QColor(40, 42, 46));
    const struct {
        const char* name;
        std::vector<int> sections;
        Qt::LayoutDirection direction;
        bool darkPalette;
    } cases[] = {
        {"three columns", {260, 60, 380}, Qt::LeftToRight, false},
        {"one column", {900}, Qt::LeftToRight, false},
        {"right to left", {260, 60, 380}, Qt::RightToLeft, false},
        {"dark", {300, 500}, Qt::LeftToRight, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QPalette palette = c.darkPalette ? dark : QApplication::palette();
        QImage drawn;
        {
            HeldQtPool held;
            drawn = headerGrab(cached, 900, c.sections, c.direction, palette);
            held.release();
            EXPECT_FALSE(held.guardReleased()) << "a section waited on the thread pool";
        }
        EXPECT_EQ(difference(headerGrab(*reference, 900, c.sections, c.direction, palette), drawn),
                  "");
    }
    const int renders = cached.headerRenders();
    EXPECT_GT(renders, 0);
    headerGrab(cached, 900, cases[0].sections, Qt::LeftToRight, QApplication::palette());
    EXPECT_EQ(cached.headerRenders(), renders);
}

// A bar partly covered (a masked overlay over it, a popup) is painted through
// a clip that is not a rectangle: its cached images are then copied as a
// texture, a span a row, yet never wait on Qt's thread pool.
TEST_F(ScrollBarStyleTest, CopyingTheCachedPartsThroughAnUnevenClipNeedsNoPoolThread) {
    StatedBar bar;
    setUp(bar, cached, {Qt::Vertical, {15, 900}, 1'000'000, 40}, 500'000);
    drawnAt(cached, bar, 1);  // the images are made
    QImage image(bar.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setClipRegion(QRegion(bar.rect()) - QRegion(4, 300, 6, 6));
        const QStyleOptionSlider option = bar.option();
        HeldQtPool held;
        cached.drawComplexControl(QStyle::CC_ScrollBar, &option, &painter, &bar);
        held.release();
        EXPECT_FALSE(held.guardReleased()) << "a copy waited on the thread pool";
    }
    QImage expected = drawnAt(*reference, bar, 1);
    for (int y = 300; y < 306; ++y)
        for (int x = 4; x < 10; ++x) expected.setPixel(x, y, qRgb(255, 255, 255));
    EXPECT_EQ(difference(expected, image), "");
}

TEST_F(ScrollBarStyleTest, DrawingTheCachedPartsNeedsNoPoolThread) {
    // Tall and wide bars and tool bar panels, each of a size not drawn
    // before, and a wide bar's long slider changing length (as the widest
    // line seen grows): their images are drawn now, on this thread alone.
    StatedBar shortSlider, longSlider, wide;
    setUp(shortSlider, cached, {Qt::Vertical, {15, 900}, 1'000'000, 40}, 500'000);
    setUp(longSlider, cached, {Qt::Vertical, {15, 700}, 100, 300}, 0);
    const BarSetup wideSetup{Qt::Horizontal, {1200, 15}, 100, 400};
    setUp(wide, cached, wideSetup, 50);
    ToolBarWindow left(cached, Qt::LeftToolBarArea, false, {700, 600});
    ToolBarWindow top(cached, Qt::TopToolBarArea, false, {1200, 300});
    QImage drawn[11];
    const int zonesBefore = cached.sliderZoneRenders();
    {
        HeldQtPool held;
        drawn[0] = drawnAt(cached, shortSlider, 1);
        drawn[1] = drawnAt(cached, longSlider, 1);
        drawn[2] = drawnAt(cached, longSlider, 2);
        drawn[3] = panelAt(cached, *left.first, 1);
        drawn[10] = panelAt(cached, *top.first, 1);
        drawn[8] = drawnAt(cached, wide, 1);
        drawn[9] = drawnAt(cached, wide, 2);
        wide.setPageStep(300);
        drawn[4] = drawnAt(cached, wide, 1);
        drawn[5] = drawnAt(cached, wide, 2);
        wide.setValue(0);  // near the start: the zone reaches the bar's end
        drawn[6] = drawnAt(cached, wide, 1);
        wide.setValue(100);
        drawn[7] = drawnAt(cached, wide, 1);
        held.release();
        EXPECT_FALSE(held.guardReleased()) << "a drawing waited on the thread pool";
    }
    EXPECT_GT(cached.backgroundRenders(), 0);
    EXPECT_GE(cached.sliderZoneRenders() - zonesBefore, 4);
    EXPECT_EQ(cached.toolBarRenders(), 2);
    // And they are the base style's pixels.
    StatedBar expectedShort, expectedLong, expectedWide;
    setUp(expectedShort, *reference, {Qt::Vertical, {15, 900}, 1'000'000, 40}, 500'000);
    setUp(expectedLong, *reference, {Qt::Vertical, {15, 700}, 100, 300}, 0);
    setUp(expectedWide, *reference, wideSetup, 50);
    EXPECT_EQ(difference(drawnAt(*reference, expectedWide, 1), drawn[8]), "");
    EXPECT_EQ(difference(drawnAt(*reference, expectedWide, 2), drawn[9]), "");
    expectedWide.setPageStep(300);
    ToolBarWindow expectedLeft(*reference, Qt::LeftToolBarArea, false, {700, 600});
    EXPECT_EQ(difference(drawnAt(*reference, expectedShort, 1), drawn[0]), "");
    EXPECT_EQ(difference(drawnAt(*reference, expectedLong, 1), drawn[1]), "");
    EXPECT_EQ(difference(drawnAt(*reference, expectedLong, 2), drawn[2]), "");
    EXPECT_EQ(difference(panelAt(*reference, *expectedLeft.first, 1), drawn[3]), "");
    ToolBarWindow expectedTop(*reference, Qt::TopToolBarArea, false, {1200, 300});
    EXPECT_EQ(difference(panelAt(*reference, *expectedTop.first, 1), drawn[10]), "");
    EXPECT_EQ(difference(drawnAt(*reference, expectedWide, 1), drawn[4]), "");
    EXPECT_EQ(difference(drawnAt(*reference, expectedWide, 2), drawn[5]), "");
    expectedWide.setValue(0);
    EXPECT_EQ(difference(drawnAt(*reference, expectedWide, 1), drawn[6]), "");
    expectedWide.setValue(100);
    EXPECT_EQ(difference(drawnAt(*reference, expectedWide, 1), drawn[7]), "");
}

}  // namespace
}  // namespace tavrin::test
