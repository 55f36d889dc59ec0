/*
 * Tests the side by side comparison view by drawing it offscreen and reading back pixels, scroll
 * positions, clicks and accessibility texts. The fixture makes a fresh view in the light theme
 * with a viewport of fixed width, and a test then assigns the alignment and the two line sources
 * straight to the view's fields. Tests that draw or scroll call updateSize() after that, so that
 * the extent matches the new rows. Rows are 18 pixels high, and the pixel positions in the tests
 * are worked out from that height and from the divider's place.
 */
#include <QAccessible>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include "UiTestSupport.h"
#include "compare/ui/DiffContentView.h"
#include "render/EditorTheme.h"

namespace tavrin::compare::testing {
namespace {

using ui::DiffContentView;

std::shared_ptr<DiffPaneSource> source(const std::string& prefix, int64_t count) {
    return std::make_shared<DiffPaneSource>(
        prefix, count, [prefix](int64_t line) { return prefix + std::to_string(line + 1); });
}

// True if one pixel of the rectangle is within 8 of the colour in each channel. QRect::bottom()
// and right() are inclusive, hence the <= in both loops.
bool contains(const QImage& image, const QRect& rect, const QColor& color) {
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) <= 8 && std::abs(c.green() - color.green()) <= 8 &&
                std::abs(c.blue() - color.blue()) <= 8)
                return true;
        }
    return false;
}

class DiffContentViewTest : public test::ManualLoopTest {
protected:
    std::unique_ptr<DiffContentView> view;

    void SetUp() override {
        // The order matters: a QApplication has to exist before the first widget, and the theme is
        // chosen before the view is built.
        test::ManualLoopTest::SetUp();
        test::uiApplication();
        render::EditorTheme::setPreference(render::ThemePreference::light);
        view = std::make_unique<DiffContentView>();
        // A viewport 801 pixels wide: the divider stands at x 400.
        view->resize(801 + view->verticalScrollBar()->sizeHint().width(), 300);
        view->show();
    }
    void TearDown() override {
        // The view goes before the base fixture is torn down. The theme preference outlives a
        // test, so it is put back for the tests that follow.
        view.reset();
        render::EditorTheme::setPreference(render::ThemePreference::system);
        test::ManualLoopTest::TearDown();
    }
    // Left lines 0..4 and right lines 0..4 in the rows
    //   (0,0) (1,1)* (2,2) (3,-)* (4,3) (-,4)*   (* changed)
    void showSample() {
        view->alignment = DiffAlignment(5, 5, {{1, 1, 1, 1}, {3, 1, 3, 0}, {5, 0, 4, 1}});
        view->leftSource = source("left ", 5);
        view->rightSource = source("right ", 5);
        view->updateSize();
    }
    QImage grab() { return view->viewport()->grab().toImage(); }
    static QColor pixel(const QImage& image, int x, int y) { return image.pixelColor(x, y); }
    // Compares channel by channel with an inclusive tolerance; 0 asks for the identical colour.
    static bool near(const QColor& a, const QColor& b, int tolerance = 4) {
        return std::abs(a.red() - b.red()) <= tolerance &&
               std::abs(a.green() - b.green()) <= tolerance &&
               std::abs(a.blue() - b.blue()) <= tolerance;
    }
};

TEST_F(DiffContentViewTest, ChangeAndPaddingColoursWithTheDividerOverThem) {
    showSample();
    const auto p = DiffContentView::palette(false);
    const QImage image = grab();
    // The x positions below hold only for this width: (801 - 1) / 2 puts the divider at 400 and
    // the right pane's first pixel at 401.
    ASSERT_EQ(view->viewport()->width(), 801);
    const int left = 2, right = 403, divider = 400;
    // One pixel below the top of a row, so row 3 is sampled at y 55.
    const auto rowY = [](int row) { return row * 18 + 1; };
    const QColor plain = p.background;
    struct Case {
        int row;
        QColor left, right;
    } cases[] = {
        {0, plain, plain},
        {1, test::composite({plain, p.modified}), test::composite({plain, p.modified})},
        {3, test::composite({plain, p.removed}), test::composite({plain, p.padding})},
        {5, test::composite({plain, p.padding}), test::composite({plain, p.added})},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(near(pixel(image, left, rowY(c.row)), c.left)) << "row " << c.row;
        EXPECT_TRUE(near(pixel(image, right, rowY(c.row)), c.right)) << "row " << c.row;
    }
    // The modified row runs under the divider, which is drawn over it.
    EXPECT_TRUE(
        near(pixel(image, divider, rowY(1)), test::composite({plain, p.modified, p.separator}), 2));
    // With tolerance 0, a difference in one channel is enough to tell the divider from the row
    // beside it.
    EXPECT_FALSE(near(pixel(image, divider, rowY(1)), pixel(image, divider - 1, rowY(1)), 0));
    EXPECT_TRUE(near(pixel(image, divider, rowY(0)), test::composite({plain, p.separator}), 2));
    // Changes are distinct from one another and from the background.
    EXPECT_FALSE(near(cases[2].left, cases[2].right, 6));
    EXPECT_FALSE(near(cases[1].left, plain, 6));
}

TEST_F(DiffContentViewTest, OutlineOfTheCurrentBlockOnly) {
    showSample();
    const auto accent = DiffContentView::palette(false).accent;
    // Covers y 52 to 55, so it spans the edge between rows 2 and 3.
    const QRect topEdgeOfSecondBlock(300, 52, 40, 4);  // row 3 starts at y 54
    EXPECT_FALSE(contains(grab(), topEdgeOfSecondBlock, accent));
    view->highlightedBlock = 1;
    view->viewport()->update();
    QImage image = grab();
    EXPECT_TRUE(contains(image, topEdgeOfSecondBlock, accent));
    // Block 0 is row 1, whose top edge is at y 18; it must stay without an outline while block 1
    // is current.
    EXPECT_FALSE(contains(image, QRect(300, 16, 40, 4), accent));
    view->highlightedBlock = 7;  // out of range: no outline
    view->viewport()->update();
    // The six rows end at y 108, so this area takes in all the blocks.
    EXPECT_FALSE(contains(grab(), QRect(0, 0, 801, 120), accent));
}

TEST_F(DiffContentViewTest, ThemesHaveTheirOwnColours) {
    showSample();
    EXPECT_TRUE(near(pixel(grab(), 2, 1), DiffContentView::palette(false).background));
    render::EditorTheme::setPreference(render::ThemePreference::dark);
    loop().runPending();
    const auto dark = DiffContentView::palette(true);
    const QImage image = grab();
    EXPECT_TRUE(near(pixel(image, 2, 1), dark.background));
    EXPECT_TRUE(
        near(pixel(image, 2, 3 * 18 + 1), test::composite({dark.background, dark.removed})));
}

TEST_F(DiffContentViewTest, LineNumbersAreRightAlignedAndTextIsClippedToItsPane) {
    view->alignment = DiffAlignment(12, 12, {});
    // 600 wide letters are far more than a pane of 400 pixels can show, so the text has to be cut.
    view->leftSource =
        std::make_shared<DiffPaneSource>("l", 12, [](int64_t) { return std::string(600, 'W'); });
    view->rightSource = source("r", 12);
    view->updateSize();
    const QImage image = grab();
    // The rightmost x in [from, to) with a pixel clearly off the background, or -1 when there is
    // none. The tolerance of 40 passes over faint antialiased edges.
    const auto inkRight = [&](int row, int from, int to) {
        int found = -1;
        for (int x = from; x < to; ++x)
            for (int y = row * 18; y < row * 18 + 18; ++y)
                if (!near(image.pixelColor(x, y), DiffContentView::palette(false).background, 40))
                    found = x;
        return found;
    };
    // Lines 9 and 10 end at the same x, before 48.
    const int nine = inkRight(8, 0, 56);
    EXPECT_EQ(nine, inkRight(9, 0, 56));
    EXPECT_LE(nine, 48);
    EXPECT_GT(nine, 40);
    // A long left line stops 4 pixels short of its pane's edge.
    const int text = inkRight(0, 56, 399);
    EXPECT_LE(text, 56 + 340);
    // The lower bound shows that the text fills its pane; without it, a line cut much too early
    // would pass.
    EXPECT_GT(text, 56 + 300);
}

TEST_F(DiffContentViewTest, TheGutterFitsTheLargestLineNumberOfEitherSide) {
    // Seven-digit numbers in the bottom rows of one side or of both; the
    // other side of the first case ends long before (its rows are padding).
    struct Case {
        int64_t left, right;
    } cases[] = {{12, 8'500'000}, {8'500'000, 8'500'000}};
    for (const auto& c : cases) {
        std::vector<DiffChange> changes;
        if (c.left != c.right) changes.push_back({c.left, 0, c.left, c.right - c.left});
        view->alignment = DiffAlignment(c.left, c.right, changes);
        view->leftSource = source("l", c.left);
        view->rightSource = source("r", c.right);
        view->updateSize();
        // The longest numbers are in the last rows, so the view has to be at its end before the
        // grab.
        view->setOriginY(view->maximumOriginY());
        const QImage image = grab();
        const int half = (image.width() - 1) / 2;
        const int bottom = view->viewport()->height() - 18;
        // The first pixels of a pane hold no digit: they have the colour of
        // the pane's empty end (its text stops short of the right edge).
        const auto inkFrom = [&](int paneLeft, int paneRight) {
            for (int y = bottom; y < bottom + 18; ++y) {
                // The reference is taken from the same pixel row, so the tint of a changed or
                // padding row does not count as ink.
                const QColor empty = image.pixelColor(paneRight - 1, y);
                for (int x = paneLeft; x < paneLeft + DiffContentView::kNumberMargin; ++x)
                    if (!near(image.pixelColor(x, y), empty, 40)) return true;
            }
            return false;
        };
        EXPECT_FALSE(inkFrom(half + 1, image.width())) << c.left << " / " << c.right;
        // In the uneven case the left side has only padding here, with no number to check.
        if (c.left == c.right) {
            EXPECT_FALSE(inkFrom(0, half)) << c.left;
        }
    }
}

TEST_F(DiffContentViewTest, SizeClicksAndNothingToDraw) {
    // No alignment: background only, no click.
    std::vector<int64_t> clicks;
    view->onRowClick = [&](int64_t row) { clicks.push_back(row); };
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(10, 5));
    EXPECT_TRUE(clicks.empty());
    // The height never falls below 100 in these cases: none and 3 rows (54 pixels) both give 100,
    // while 10 rows give 180.
    EXPECT_EQ(view->contentHeight(), 100);

    view->alignment = DiffAlignment(3, 3, {});
    EXPECT_EQ(view->contentHeight(), 100);
    view->alignment = DiffAlignment(10, 10, {});
    EXPECT_EQ(view->contentHeight(), 180);
    view->leftSource = source("l", 10);
    view->rightSource = source("r", 10);
    view->updateSize();
    // Both sides of a row edge and of the content's end: 17 is row 0, 18 is row 1, 179 is row 9,
    // and 180 and 250 lie below the last row and report nothing.
    for (int y : {17, 18, 179, 180, 250})
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, QPoint(10, y));
    EXPECT_EQ(clicks, (std::vector<int64_t>{0, 1, 9}));
}

TEST_F(DiffContentViewTest, AccessibilityLabelValueAndVisibleRows) {
    // The interface is fetched once and must follow the view's later changes.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(view.get());
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Grouping);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Comparison"));
    EXPECT_EQ(accessible->childCount(), 0);

    view->alignment = DiffAlignment(0, 0, {});
    view->leftSource = source("l", 0);
    view->rightSource = source("r", 0);
    // An alignment without rows is announced with its count, unlike no alignment at all.
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Comparison, 0 rows"));
    EXPECT_EQ(accessible->childCount(), 0);

    showSample();
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Comparison, 6 rows"));
    EXPECT_EQ(accessible->text(QAccessible::Value), QString());
    // Blocks count from 0 in the view and from 1 in the spoken text.
    view->highlightedBlock = 0;
    EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("Difference 1 selected"));
    ASSERT_EQ(accessible->childCount(), 6);
    struct Case {
        int index;
        QString label, value;
    } cases[] = {
        {0, QStringLiteral("Row 1"), QStringLiteral("left 1: left 1; right 1: right 1")},
        {3, QStringLiteral("Row 4"), QStringLiteral("left 4: left 4; right: no line")},
        {5, QStringLiteral("Row 6"), QStringLiteral("left: no line; right 5: right 5")},
    };
    for (const auto& c : cases) {
        QAccessibleInterface* row = accessible->child(c.index);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->role(), QAccessible::StaticText);
        EXPECT_EQ(row->text(QAccessible::Name), c.label);
        EXPECT_EQ(row->text(QAccessible::Value), c.value);
        EXPECT_EQ(row->parent(), accessible);
        EXPECT_EQ(accessible->indexOfChild(row), c.index);
        EXPECT_EQ(row->rect().height(), 18);
    }
}

TEST_F(DiffContentViewTest, ScrollsToTheLastOfMillionsOfRows) {
    // 150,000,000 rows of 18 pixels are 2,700,000,000 pixels, more than an int holds, and so more
    // than a scroll bar's value can express one to one. The smaller count still fits.
    for (int64_t rows : {int64_t{1'500'000}, int64_t{150'000'000}}) {
        view->alignment = DiffAlignment(rows, rows, {{rows - 1, 1, rows - 1, 1}});
        view->leftSource = source("left ", rows);
        view->rightSource = source("right ", rows);
        view->highlightedBlock = 0;
        view->updateSize();
        // The view is reused by the second round, so it starts from the top again.
        view->setOriginY(0);
        view->setFocus();
        QTest::keyClick(view.get(), Qt::Key_End);
        EXPECT_EQ(view->originY(), rows * 18 - view->viewport()->height());
        EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
        auto [first, last] = view->visibleRows();
        EXPECT_EQ(last, rows - 1);
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(view.get());
        // Only rows in view are children: 300 pixels hold about 17 rows, whatever the total. Their
        // names still carry the row number in the whole comparison.
        const int count = accessible->childCount();
        ASSERT_GT(count, 10);
        EXPECT_LT(count, 20);
        EXPECT_EQ(accessible->child(count - 1)->text(QAccessible::Name),
                  QStringLiteral("Row %1").arg(rows));
        // The last row is drawn in yellow across, at the bottom.
        const QImage image = grab();
        // The subtraction comes before the cast, since only the distance from the viewport's top
        // is small enough for an int.
        const int y = static_cast<int>(last * 18 - view->originY()) + 1;
        EXPECT_TRUE(near(image.pixelColor(2, y),
                         test::composite({DiffContentView::palette(false).background,
                                          DiffContentView::palette(false).modified})));
        // The scroll bar back to its top and to its end.
        view->verticalScrollBar()->setValue(0);
        EXPECT_EQ(view->originY(), 0);
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        // The bar's end must lead to the exact last origin, with nothing lost in converting
        // between bar values and pixels.
        EXPECT_EQ(view->originY(), view->maximumOriginY());
        QTest::keyClick(view.get(), Qt::Key_PageUp);
        EXPECT_LT(view->originY(), view->maximumOriginY());
    }
}

}  // namespace
}  // namespace tavrin::compare::testing
