// The tab strip of editor windows offscreen on real files: layout and the
// accessibility label, what a tab paints (close button, pin mark, edited
// dot, drag ghost), clicks, the plus button, live reorder by dragging within
// pinned and unpinned sections, tear-off, a drop on another window's strip,
// middle click and the context menu; and the routing operations behind them.

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>
#include <QToolBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "AppTestFixture.h"
#include "app/AppWindows.h"
#include "app/TabStripView.h"
#include "app/WindowRouting.h"
#include "document/TavrinDocument.h"
#include "platform/NotificationCenter.h"
#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::test {
namespace {

using Controller = window::EditorWindowController;
using Strip = app::TavrinTabStripView;

// Shared harness for the tests of the editor windows' tab strip. A test opens files through the
// delegate, fetches the front window's strip with stripOf(), sends it synthetic mouse events, and
// then reads the outcome from the delegate's windows and tab groups with visible() and order().
// Each tab is a window with a strip of its own, so once another tab has come forward the test must
// call stripOf() again for that controller. The helpers below hold no state; what they share is
// the delegate that the base fixture supplies.
class TabStripTest : public AppDelegateTest {
protected:
    void SetUp() override {
        // The base set-up has to run first, since the delegate used below comes from the base
        // fixture.
        AppDelegateTest::SetUp();
        // The drawing tests compare pixels with colours of the current theme, so the preference is
        // fixed before a test opens its windows.
        render::EditorTheme::setPreference(render::ThemePreference::light);
        // Answers an alert at once with 0, so that no test stops to wait for a button.
        delegate->runAlert = [](const app::AppDelegate::AlertText&) { return 0; };
    }
    // Opens files named by `names` as tabs of one group; the last is in front.
    std::vector<Controller*> openTabs(const std::vector<std::string>& names) {
        std::vector<Controller*> tabs;
        for (const auto& name : names) {
            tabs.push_back(delegate->openDocument(file(name)));
            // EXPECT rather than ASSERT, because googletest's ASSERT returns without a value and
            // this function returns one. A file that fails to open therefore stays in the list as
            // a null entry.
            EXPECT_NE(tabs.back(), nullptr);
        }
        return tabs;
    }
    // Lists the shown windows in the order of the delegate's windows(), not by stacking or tab
    // position. A group shows just its front tab, so one group gives a list of one controller and
    // two groups give two.
    std::vector<Controller*> visible() const {
        std::vector<Controller*> list;
        for (auto* c : delegate->windows()) {
            if (c->window()->isVisible()) list.push_back(c);
        }
        return list;
    }
    // The group's tabs by file name, "*" after a pinned one.
    std::string order(Controller* member) const {
        // For two pinned tabs followed by one unpinned, the text is "p1* p2* u1". The order comes
        // from the tab groups rather than from a strip, so it shows a reorder even before a strip
        // has been laid out again.
        std::string text;
        for (auto* c : delegate->appWindows().tabGroups().members(member)) {
            if (!text.empty()) text += " ";
            text += c->tavrinDocument()->url().filename().string();
            if (delegate->appWindows().tabGroups().isPinned(c)) text += "*";
        }
        return text;
    }
    // The strip of a window, laid out at the window's width.
    static Strip* stripOf(Controller* controller) {
        // Layouts normally settle in the event loop, which the tests mostly do not run, so they
        // are forced here from the outside in: first the window's layout, then that of the strip's
        // parent, which depends on the size the first one gave it, and last the tab frames, which
        // depend on the strip's width. Returns null when the window has no strip.
        auto* window = controller->window();
        window->layout()->activate();
        auto* strip = Strip::of(window);
        if (strip && strip->parentWidget() && strip->parentWidget()->layout()) {
            strip->parentWidget()->layout()->activate();
        }
        if (strip) strip->layoutTabs();
        return strip;
    }
    // Reads the frame as last laid out. After a reorder the same index names another tab, so a
    // test must pick its index from the current order; one past the end throws from at().
    static QPointF centre(Strip* strip, size_t tab) { return strip->tabs().at(tab).frame.center(); }
    // Builds one event with matching local and global positions, so that a point outside the strip
    // still names the right place on the screen. sendEvent() delivers it synchronously, so its
    // effects can be checked as soon as this returns.
    static void mouse(Strip* strip, QEvent::Type type, QPointF at,
                      Qt::MouseButton button = Qt::LeftButton) {
        // The left button stays down through a drag's moves.
        const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton
                                         : type == QEvent::MouseMove        ? Qt::LeftButton
                                                                     : Qt::MouseButtons(button);
        QMouseEvent event(type, at, strip->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(strip, &event);
    }
    // Leaves the button down after the last move, so a test can look at the strip in the middle of
    // a drag; the caller must send the release itself. The points are worked out before the press,
    // so centres used in `path` are those from before any tab moved.
    static void drag(Strip* strip, QPointF from, std::vector<QPointF> path) {
        mouse(strip, QEvent::MouseButtonPress, from);
        for (QPointF at : path) mouse(strip, QEvent::MouseMove, at, Qt::NoButton);
    }
};

// How many pixels of the rectangle lie further than `tolerance` from `color`.
int countDiffering(const QImage& image, const QRectF& rect, const QColor& color,
                   int tolerance = 24) {
    // The distance is the sum of the three channel differences: 8, 8 and 8 make 24 and do not
    // count at the default tolerance, while 10, 10 and 10 make 30 and do. Widget coordinates are
    // used directly as pixel positions, which presumes a device pixel ratio of 1.
    int count = 0;
    // Rounds outwards, so pixels the rectangle covers only in part are counted too, and clips to
    // the image, so pixelColor() is never asked for a point outside it. An empty intersection
    // gives 0.
    const QRect area = rect.toAlignedRect().intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) + std::abs(c.green() - color.green()) +
                    std::abs(c.blue() - color.blue()) >
                tolerance) {
                ++count;
            }
        }
    }
    return count;
}

QColor toColor(const render::Rgba& rgba) {
    return render::toQColor(rgba);
}

// ---- Layout and accessibility ----

TEST_F(TabStripTest, LayoutShrinksProportionallyButNeverBelowTheMinimum) {
    // Tabs are centred vertically in the strip, and the plus button shares their top edge.
    const double top = (Strip::kHeight - Strip::kTabHeight) / 2;
    {
        SCOPED_TRACE("no host window: the plus button alone");
        Strip strip(delegate->windowRouting(), nullptr);
        strip.resize(600, Strip::kHeight);
        strip.layoutTabs();
        EXPECT_TRUE(strip.tabs().empty());
        // With no tabs the row still starts at 8 and the button stands 4 further on, at 12. It is
        // the same x + 4 that the cases below expect after their last tab.
        EXPECT_EQ(strip.plusFrame(), QRectF(12, top, 28, 32));
        EXPECT_EQ(strip.accessibleLabel(), "Tabs: ");
    }
    const std::string longTitle(60, 'w');
    struct Case {
        const char* name;
        std::vector<std::string> titles;
        int width;
    };
    const std::vector<Case> cases = {
        {"one short tab", {"a"}, 800},
        {"three short tabs fit at the minimum", {"a", "b", "c"}, 800},
        {"six tabs in a narrow strip scroll, the first in view",
         {"a", "b", "c", "d", "e", "f"},
         500},
        {"long titles shrink proportionally", {longTitle, longTitle.substr(0, 40)}, 500},
        {"long titles that fit keep their width", {longTitle, "b"}, 1600},
    };
    // Runs on across the cases so that no file name comes up twice; a repeated name would refer to
    // a document that an earlier case has already opened. The variable hides the fixture's file()
    // in this test, which is why files are opened through openTabs().
    int file = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names;
        for (size_t i = 0; i < c.titles.size(); ++i) {
            names.push_back("f" + std::to_string(file++) + ".log");
        }
        auto tabs = openTabs(names);
        // A group of its own for this case.
        delegate->windowRouting().detachTab(tabs.front(), QPoint(0, 0));
        // Without a position a tab is appended, so the group ends up in the order of c.titles, as
        // the index-by-index checks below require.
        for (size_t i = 1; i < tabs.size(); ++i) {
            delegate->windowRouting().moveTab(tabs[i], tabs.front(), std::nullopt, true);
        }
        ASSERT_EQ(delegate->appWindows().tabGroups().members(tabs.front()).size(), tabs.size());
        for (size_t i = 0; i < tabs.size(); ++i) {
            // "[*]" is Qt's placeholder for the modified mark. It must not count towards the tab's
            // width, so the expected widths below are measured on the bare title.
            tabs[i]->window()->setWindowTitle(QString::fromStdString(c.titles[i]) + "[*]");
        }
        // A separate strip for the same host window, so that its width can be set to the case's
        // value without regard to the window's own size or minimum.
        Strip strip(delegate->windowRouting(), tabs.front()->window());
        strip.resize(c.width, Strip::kHeight);
        strip.layoutTabs();
        ASSERT_EQ(strip.tabs().size(), tabs.size());

        // The expected frames are computed here independently, with the font the tabs' titles are
        // measured in; a change to the tab font has to be repeated here.
        QFont font = QApplication::font();
        font.setPixelSize(13);
        font.setWeight(QFont::Medium);
        const QFontMetricsF metrics(font);
        std::vector<double> natural;
        double sum = 0;
        for (const auto& title : c.titles) {
            // The natural width is the text plus 54, but at least 128: a text 40 wide gives 94 and
            // so 128, one 200 wide gives 254.
            natural.push_back(
                std::max(metrics.horizontalAdvance(QString::fromStdString(title)) + 54, 128.0));
            sum += natural.back();
        }
        const double n = static_cast<double>(tabs.size());
        // What is left for the tabs after the left inset of 8, the gaps of 4 between them and 42
        // at the end for the plus button. Six tabs in 500 leave 500 - 8 - 20 - 42 = 430.
        const double available = c.width - 8 - 4 * (n - 1) - 42;
        const double scale = available < sum ? available / sum : 1;
        double x = 8;
        for (size_t i = 0; i < tabs.size(); ++i) {
            const auto& tab = strip.tabs()[i];
            EXPECT_EQ(tab.window, tabs[i]->window());
            // The minimum is applied after scaling, so the tabs can need more than the available
            // width. Six one-letter tabs scale by 430 / 768 to about 72 each, go back up to 128,
            // and together overflow the strip.
            const double width = std::max(scale * natural[i], 128.0);
            EXPECT_NEAR(tab.frame.x(), x, 0.01);
            EXPECT_NEAR(tab.frame.width(), width, 0.01);
            EXPECT_GE(tab.frame.width(), 128.0);
            EXPECT_EQ(tab.frame.y(), top);
            // The close frame is 13 by 13 and ends 10 short of the tab's right edge.
            EXPECT_EQ(tab.closeFrame, QRectF(x + width - 23, top + 9.5, 13, 13));
            x += width + 4;
        }
        // Tabs wider than the strip scroll: the plus button keeps its end.
        const bool scrolls = x - 4 - 8 > c.width - 8 - 42 + 0.5;
        EXPECT_EQ(strip.scrolls(), scrolls);
        EXPECT_NEAR(strip.plusFrame().x(), scrolls ? c.width - 42 + 4 : x + 4, 0.01);
    }
}

TEST_F(TabStripTest, ManyTabsScrollKeepingTheActiveTabAndThePlusButtonInView) {
    std::vector<std::string> names;
    for (int i = 0; i < 14; ++i) names.push_back("t" + std::to_string(i) + ".log");
    auto tabs = openTabs(names);
    ASSERT_EQ(delegate->appWindows().tabGroups().members(tabs.back()).size(), tabs.size());
    Controller* last = tabs.back();
    // Even at the minimum, 14 tabs with their gaps take 14 * 128 + 13 * 4 = 1844, more than the
    // 1550 that 1600 leaves them, so the strip has to scroll whatever the titles are.
    last->window()->setGeometry(QRect(0, 0, 1600, 800));
    Strip* strip = stripOf(last);
    ASSERT_EQ(strip->width(), 1600);
    ASSERT_EQ(strip->tabs().size(), 14u);
    ASSERT_TRUE(strip->scrolls());
    const QRectF band = strip->tabsArea();
    const QRectF whole = QRectF(strip->rect());
    // The band is read once, from the first strip, whereas `strip` is captured by reference and is
    // replaced further down. Blocks that switch to another window's strip therefore ask for
    // tabsArea() again instead of using this.
    auto inView = [&](size_t i) { return band.contains(strip->tabs().at(i).frame); };
    // Gives the number of tabs when none belongs to the current window, a value that cannot equal
    // a valid index in the checks below.
    auto activeIndex = [&] {
        for (size_t i = 0; i < strip->tabs().size(); ++i)
            if (strip->tabs()[i].window == strip->currentWindow()) return i;
        return strip->tabs().size();
    };
    auto click = [&](QPointF at) {
        mouse(strip, QEvent::MouseButtonPress, at);
        mouse(strip, QEvent::MouseButtonRelease, at);
    };

    // The active tab (the last one opened) lies wholly in the strip; the
    // arrows and the plus button follow the tabs' band, inside the strip.
    EXPECT_TRUE(inView(13));
    EXPECT_FALSE(inView(0));
    for (const QRectF& frame :
         {strip->scrollBackFrame(), strip->scrollForwardFrame(), strip->plusFrame()}) {
        EXPECT_TRUE(whole.contains(frame));
        EXPECT_GE(frame.left(), band.right());
    }
    // What lies under an arrow is the arrow, not a tab scrolled under it.
    const QImage image = strip->grab().toImage();
    const auto theme = render::EditorTheme::current();
    // Some pixels that differ from the bar's background show that a glyph was painted in the
    // frame; the exact shape is left open.
    EXPECT_GT(countDiffering(image, strip->scrollBackFrame(), toColor(theme.tabBarBackground)), 4);
    EXPECT_GT(countDiffering(image, strip->plusFrame(), toColor(theme.tabBarBackground)), 4);

    {
        SCOPED_TRACE("every tab comes into view with the back arrow, then the forward one");
        // A tab counts as seen only if its whole frame was inside the band at some step. Each pass
        // records the view before clicking, so the starting position counts as well, and the
        // surplus of 30 clicks for 14 tabs also covers clicks on an arrow that has reached its
        // end.
        std::vector<bool> seen(14, false);
        for (int step = 0; step < 30; ++step) {
            for (size_t i = 0; i < 14; ++i) seen[i] = seen[i] || inView(i);
            click(strip->scrollBackFrame().center());
        }
        EXPECT_TRUE(inView(0));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 14);
        // The back pass has ended at the first tab, so the forward pass starts from the opposite
        // end with nothing marked.
        std::fill(seen.begin(), seen.end(), false);
        for (int step = 0; step < 30; ++step) {
            for (size_t i = 0; i < 14; ++i) seen[i] = seen[i] || inView(i);
            click(strip->scrollForwardFrame().center());
        }
        EXPECT_TRUE(inView(13));
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 14);
        // Nothing of the tab cut at the band's end is drawn over the arrows:
        // they look the same whichever tab lies behind them.
        const QRect arrows =
            QRectF(band.right(), 0, strip->plusFrame().left() - band.right(), strip->height())
                .toAlignedRect();
        click(strip->scrollBackFrame().center());
        const QImage once = strip->grab(arrows).toImage();
        click(strip->scrollBackFrame().center());
        EXPECT_EQ(strip->grab(arrows).toImage(), once);
        // The arrows only scrolled: the same tab is in front.
        EXPECT_EQ(visible(), std::vector<Controller*>{last});
    }
    {
        SCOPED_TRACE("the wheel scrolls too; a tab brought into view is clicked in front");
        for (int notch = 0; notch < 30; ++notch) {
            // An angle delta of 120 is one notch of an ordinary wheel; a positive one scrolls
            // towards the first tab.
            QWheelEvent wheel(QPointF(100, 20), strip->mapToGlobal(QPointF(100, 20)), QPoint(),
                              QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                              false);
            QApplication::sendEvent(strip, &wheel);
        }
        ASSERT_TRUE(inView(0));
        click(centre(strip, 0));
        EXPECT_EQ(visible(), std::vector<Controller*>{tabs[0]});
    }
    {
        SCOPED_TRACE("the first tab's window scrolls its own strip to it");
        // The click brought another window forward, and its strip has a scroll position of its
        // own. It must have moved to the first tab without any arrow or wheel event.
        strip = stripOf(tabs[0]);
        ASSERT_TRUE(strip->scrolls());
        EXPECT_EQ(activeIndex(), 0u);
        EXPECT_TRUE(strip->tabsArea().contains(strip->tabs()[0].frame));
    }
    {
        SCOPED_TRACE("the plus button adds a tab, scrolled into view at the end");
        click(strip->plusFrame().center());
        ASSERT_EQ(delegate->windows().size(), 15u);
        // A new window is appended to the delegate's list, so the last entry is the tab just
        // added.
        Controller* added = delegate->windows().back();
        EXPECT_EQ(visible(), std::vector<Controller*>{added});
        strip = stripOf(added);
        ASSERT_EQ(strip->tabs().size(), 15u);
        EXPECT_EQ(activeIndex(), 14u);
        EXPECT_TRUE(strip->tabsArea().contains(strip->tabs()[14].frame));
    }
    {
        SCOPED_TRACE("a narrow window keeps the active tab and the plus button in the strip");
        Controller* front = delegate->windows().back();
        // At 520 just a few tabs fit, so the strip must scroll anew to keep the tab in front
        // visible. stripOf() carries the new size through the layouts before the frames are read.
        front->window()->resize(520, 600);
        strip = stripOf(front);
        ASSERT_TRUE(strip->scrolls());
        EXPECT_TRUE(strip->tabsArea().contains(strip->tabs()[activeIndex()].frame));
        EXPECT_TRUE(QRectF(strip->rect()).contains(strip->plusFrame()));
    }
}

TEST_F(TabStripTest, AccessibleTabListNamesItsTabsAndPressSelects) {
    auto tabs = openTabs({"a.log", "b.log", "c.log"});
    tabs[0]->window()->setWindowTitle("a");
    tabs[1]->window()->setWindowTitle("b");
    // An empty window title must be announced as "Untitled" rather than as a blank name.
    tabs[2]->window()->setWindowTitle("");
    Strip* strip = stripOf(tabs[2]);
    ASSERT_NE(strip, nullptr);
    EXPECT_EQ(strip->accessibleLabel(), "Tabs: a, b, Untitled");

    // Qt's accessibility cache owns the interfaces returned here, so the test deletes none of
    // them.
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(strip);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::PageTabList);
    EXPECT_EQ(list->text(QAccessible::Name), "Tabs: a, b, Untitled");
    ASSERT_EQ(list->childCount(), 3);
    QStringList names;
    for (int i = 0; i < 3; ++i) {
        QAccessibleInterface* tab = list->child(i);
        ASSERT_NE(tab, nullptr);
        EXPECT_EQ(tab->role(), QAccessible::PageTab);
        EXPECT_EQ(list->indexOfChild(tab), i);
        // The checked state marks the selected tab, here the last one opened.
        EXPECT_EQ(tab->state().checked, i == 2);
        names << tab->text(QAccessible::Name);
    }
    EXPECT_EQ(names, (QStringList{"a", "b", "Untitled"}));
    // The same tab keeps its element across queries.
    QAccessibleInterface* first = list->child(0);
    // Asks for the count again in between, since that query might rebuild the children; a client
    // that kept the pointer must still find the same element afterwards.
    EXPECT_EQ(list->childCount(), 3);
    EXPECT_EQ(list->child(0), first);

    auto* press = first->actionInterface();
    ASSERT_NE(press, nullptr);
    // The press action has to do what a click on the tab does: bring its window forward and hide
    // the one that was in front.
    press->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(visible(), std::vector<Controller*>{tabs[0]});
}

// ---- Drawing ----

TEST_F(TabStripTest, CloseButtonPinMarkAndEditedDotAreDrawnWhereTheyBelong) {
    auto tabs = openTabs({"a.log", "b.log", "c.log"});
    // Sets up the three kinds of tab side by side in one image: pinned, edited but inactive, and
    // active.
    delegate->windowRouting().setTabPinned(tabs[0], true);
    tabs[1]->window()->setWindowModified(true);
    const auto theme = render::EditorTheme::current();
    Strip* strip = stripOf(tabs[2]);
    ASSERT_EQ(strip->tabs().size(), 3u);
    const QImage image = strip->grab().toImage();
    const auto& pinned = strip->tabs()[0];
    const auto& edited = strip->tabs()[1];
    const auto& active = strip->tabs()[2];

    // Only the active unpinned tab has a close button.
    EXPECT_GT(countDiffering(image, active.closeFrame, toColor(theme.tabActiveBackground)), 8);
    // The reference colour is taken 9 pixels above the frame's centre, which is outside the 13
    // pixel high close frame but still on the same tab. No pixel may differ from it, so the
    // inactive tab shows its plain fill there although the layout still gives it a close frame.
    EXPECT_EQ(countDiffering(image, edited.closeFrame.adjusted(1, 1, -1, -1),
                             image.pixelColor(edited.closeFrame.center().toPoint() - QPoint(0, 9))),
              0);
    // Unlike an inactive tab, a pinned one has no close frame at all, so there is nothing to click
    // either.
    EXPECT_TRUE(pinned.closeFrame.isEmpty());

    // The pin mark stands where the title would start; the title follows it.
    const double midY = pinned.frame.center().y();
    // Sampled 5 from the tab's left edge, before the mark that starts at 10, so it is the tab's
    // own fill in whatever state the tab is.
    const QColor pinnedFill = image.pixelColor(QPoint(int(pinned.frame.left()) + 5, int(midY)));
    EXPECT_GT(countDiffering(image, QRectF(pinned.frame.left() + 10, midY - 5, 7, 10), pinnedFill),
              10);

    // The edited dot: the caret colour at its centre, on an inactive tab too.
    const QColor dot =
        image.pixelColor(QPoint(int(edited.frame.left() + 10 + 3), int(edited.frame.center().y())));
    EXPECT_LE(std::abs(dot.red() - toColor(theme.caret).red()) +
                  std::abs(dot.green() - toColor(theme.caret).green()) +
                  std::abs(dot.blue() - toColor(theme.caret).blue()),
              24);
    // No dot on a saved document.
    const QColor plain =
        image.pixelColor(QPoint(int(active.frame.left() + 10 + 3), int(active.frame.center().y())));
    // Only inequality is checked, because the active tab's title starts at about this spot and the
    // pixel may belong to a letter rather than to the fill.
    EXPECT_NE(plain, dot);

    // Unpinning brings the close button back to an active tab.
    delegate->windowRouting().setTabPinned(tabs[0], false);
    strip = stripOf(tabs[0]);
    // Unpinning does not bring the tab forward, and only an active tab has its close button drawn,
    // so it is shown first and its strip is laid out after that.
    delegate->appWindows().showController(tabs[0]);
    strip = stripOf(tabs[0]);
    EXPECT_FALSE(strip->tabs()[0].closeFrame.isEmpty());
}

// ---- Clicks ----

TEST_F(TabStripTest, ClicksSelectCloseAndAddTabs) {
    auto tabs = openTabs({"a.log", "b.log", "c.log"});
    // A distinctive geometry, so the checks below can tell that a tab coming forward takes over
    // the place of the one it replaces.
    tabs[2]->window()->setGeometry(QRect(40, 50, 900, 500));
    Strip* strip = stripOf(tabs[2]);

    // A click where an inactive tab's close button would be only selects it.
    mouse(strip, QEvent::MouseButtonPress, strip->tabs()[1].closeFrame.center());
    mouse(strip, QEvent::MouseButtonRelease, strip->tabs()[1].closeFrame.center());
    EXPECT_EQ(visible(), std::vector<Controller*>{tabs[1]});
    EXPECT_EQ(tabs[1]->window()->geometry(), QRect(40, 50, 900, 500));
    EXPECT_EQ(delegate->windows().size(), 3u);

    // The active tab's close button closes it; the next tab takes its place.
    strip = stripOf(tabs[1]);
    mouse(strip, QEvent::MouseButtonPress, strip->tabs()[1].closeFrame.center());
    mouse(strip, QEvent::MouseButtonRelease, strip->tabs()[1].closeFrame.center());
    EXPECT_EQ(delegate->windows().size(), 2u);
    EXPECT_EQ(visible(), std::vector<Controller*>{tabs[2]});

    // The plus button adds an untitled tab in place.
    strip = stripOf(tabs[2]);
    // The plus button acts on the press itself; no release is sent before the new window is
    // expected.
    mouse(strip, QEvent::MouseButtonPress, strip->plusFrame().center());
    ASSERT_EQ(delegate->windows().size(), 3u);
    auto* added = delegate->windows().back();
    EXPECT_EQ(delegate->appWindows().tabGroups().members(added).size(), 3u);
    EXPECT_EQ(visible(), std::vector<Controller*>{added});
    EXPECT_EQ(added->window()->geometry(), QRect(40, 50, 900, 500));

    // A middle click closes a tab, pinned too; outside every tab nothing.
    delegate->windowRouting().setTabPinned(tabs[0], true);
    strip = stripOf(added);
    // 2 from the right edge lies beyond the last tab. Like the plus button, the middle button acts
    // on the press.
    mouse(strip, QEvent::MouseButtonPress, QPointF(strip->width() - 2, 20), Qt::MiddleButton);
    EXPECT_EQ(delegate->windows().size(), 3u);
    mouse(strip, QEvent::MouseButtonPress, centre(strip, 0), Qt::MiddleButton);
    EXPECT_EQ(delegate->windows().size(), 2u);
    // It came forward to close, so the tab after it takes the place.
    EXPECT_EQ(visible(), std::vector<Controller*>{tabs[2]});
}

// ---- Dragging ----

TEST_F(TabStripTest, DraggingReordersLiveWithinTheTabsSection) {
    // The names have no extension, so the expected orders stay short; p marks the tabs to be
    // pinned, u the others.
    auto tabs = openTabs({"p1", "p2", "u1", "u2", "u3"});
    delegate->windowRouting().setTabPinned(tabs[0], true);
    delegate->windowRouting().setTabPinned(tabs[1], true);
    // Wide enough for five tabs without scrolling: at the minimum they take 5 * 128 + 4 * 4 = 656,
    // so index and position correspond directly.
    tabs[4]->window()->setGeometry(QRect(0, 0, 1200, 500));
    Strip* strip = stripOf(tabs[4]);
    ASSERT_EQ(order(tabs[4]), "p1* p2* u1 u2 u3");
    const double y = centre(strip, 4).y();

    {
        SCOPED_TRACE("a press released after 4 points changes nothing");
        // 4 points stay below the distance that starts a drag; the moves of 10 in the next blocks
        // go past it.
        drag(strip, centre(strip, 4), {centre(strip, 4) + QPointF(-4, 0)});
        EXPECT_FALSE(strip->dragging());
        mouse(strip, QEvent::MouseButtonRelease, centre(strip, 4) + QPointF(-4, 0));
        EXPECT_EQ(order(tabs[4]), "p1* p2* u1 u2 u3");
        EXPECT_FALSE(strip->pressedActiveTab());
    }
    {
        SCOPED_TRACE("past the second unpinned tab's centre: between the first and second");
        const QPointF start = centre(strip, 4);
        const double u2 = centre(strip, 3).x();
        // The first move only starts the drag, the second carries the tab to its goal. With tabs
        // of 128 the centres are 72 + 132 * i, so u3 goes from 600 to 466, just past u2's centre
        // at 468 but not past u1's at 336, and lands between them.
        drag(strip, start, {QPointF(start.x() - 10, y), QPointF(u2 - 2, y)});
        EXPECT_TRUE(strip->dragging());
        // Checked before the release: the group itself is reordered during the drag, and letting
        // go merely ends it.
        EXPECT_EQ(order(tabs[4]), "p1* p2* u1 u3 u2");
        mouse(strip, QEvent::MouseButtonRelease, QPointF(u2 - 2, y));
        EXPECT_EQ(order(tabs[4]), "p1* p2* u1 u3 u2");
    }
    {
        SCOPED_TRACE("over the pinned tabs: first among the unpinned");
        // The last drag changed the order, so the frames are laid out afresh; u3 is now at index
        // 3.
        strip->layoutTabs();
        const QPointF start = centre(strip, 3);
        // x = 20 lies over the first pinned tab. An unpinned tab cannot enter the pinned section,
        // so u3 stops at the first place after it.
        drag(strip, start, {QPointF(start.x() - 10, y), QPointF(20, y)});
        EXPECT_EQ(order(tabs[4]), "p1* p2* u3 u1 u2");
        mouse(strip, QEvent::MouseButtonRelease, QPointF(20, y));
    }
    {
        SCOPED_TRACE("far above the strip the ghost shows and reordering stops");
        strip->layoutTabs();
        const QPointF start = centre(strip, 2);
        const QPointF above(start.x() + 400, -Strip::kDetachDistance - 5);
        // Starts the drag without leaving the strip's reach or changing the order, so that the
        // image taken next differs from the later one by the ghost and not by the drag having
        // begun.
        drag(strip, start, {QPointF(start.x(), start.y() - 10)});
        const QImage before = strip->grab().toImage();
        mouse(strip, QEvent::MouseMove, above, Qt::NoButton);
        EXPECT_TRUE(strip->detachIntent());
        EXPECT_EQ(order(tabs[4]), "p1* p2* u3 u1 u2");
        const QImage ghosted = strip->grab().toImage();
        const double w = strip->tabs()[2].frame.width();
        int changed = 0;
        // Walks along one pixel row across the ghost, which is centred on the pointer's x and as
        // wide as the dragged tab. With a width of 128 and the pointer at 736 it checks the 124
        // columns from 674 to 797 and needs more than 120 of them changed, so at most 3 may look
        // the same by chance.
        for (int x = int(above.x() - w / 2) + 2; x < int(above.x() + w / 2) - 2; ++x) {
            if (before.pixelColor(x, 21) != ghosted.pixelColor(x, 21)) ++changed;
        }
        EXPECT_GT(changed, int(w) - 8);  // the ghost covers its whole width
        // Back within reach of the strip: reordering resumes.
        mouse(strip, QEvent::MouseMove, QPointF(above.x(), y), Qt::NoButton);
        EXPECT_FALSE(strip->detachIntent());
        // The pointer is now to the right of every tab, so the dragged u3 becomes the last one.
        EXPECT_EQ(order(tabs[4]), "p1* p2* u1 u2 u3");
        mouse(strip, QEvent::MouseButtonRelease, QPointF(above.x(), y));
        // The pointer had come back before the release, so no window was torn off and there is
        // still one group.
        EXPECT_EQ(delegate->appWindows().tabGroups().liveGroups().size(), 1u);
    }
}

TEST_F(TabStripTest, TearOffAndDropOnAnotherWindowsStrip) {
    auto tabs = openTabs({"a1", "a2", "b1"});
    delegate->windowRouting().detachTab(tabs[2], QPoint(0, 0));  // group B: b1
    // b1 was in front when it was detached, so a2 is brought forward explicitly; its strip is the
    // one dragged from.
    delegate->appWindows().showController(tabs[1]);
    // The two windows are placed well apart, so a drop point can lie in only one of them.
    tabs[2]->window()->setGeometry(QRect(1000, 400, 600, 400));
    tabs[1]->window()->setGeometry(QRect(100, 100, 700, 500));
    ASSERT_EQ(delegate->appWindows().tabGroups().liveGroups().size(), 2u);

    struct Case {
        const char* name;
        double fraction;  // across window B
        const char* expected;
    };
    for (const Case& c : {Case{"the left edge puts it first", 0.02, "a2 b1"},
                          Case{"the right edge puts it last", 0.98, "b1 a2"}}) {
        SCOPED_TRACE(c.name);
        Strip* strip = stripOf(tabs[1]);
        // Window B as placed (its minimum size may make it taller).
        const QRect target = tabs[2]->window()->geometry();
        // 20 below window B's top edge, which falls on its strip. The fractions give an x of about
        // 1012 and 1588, close to either end.
        const QPoint drop(1000 + int(600 * c.fraction), 400 + 20);
        // Mouse events go to the strip where the press happened, even over another window, so the
        // drop point is expressed in that strip's coordinates and lies far outside it.
        const QPointF local = strip->mapFromGlobal(QPointF(drop));
        drag(strip, centre(strip, 1), {centre(strip, 1) + QPointF(0, -40), local});
        EXPECT_TRUE(strip->detachIntent());
        mouse(strip, QEvent::MouseButtonRelease, local);
        EXPECT_EQ(order(tabs[2]), c.expected);
        // The old group shows its remaining tab in the old place; the moved
        // one shows in the target's place.
        EXPECT_EQ(visible().size(), 2u);
        EXPECT_TRUE(tabs[0]->window()->isVisible());
        EXPECT_EQ(tabs[0]->window()->geometry(), QRect(100, 100, 700, 500));
        EXPECT_TRUE(tabs[1]->window()->isVisible());
        EXPECT_EQ(tabs[1]->window()->geometry(), target);
        // Back into group A for the next case.
        delegate->windowRouting().moveTab(tabs[1], tabs[0], std::nullopt, true);
        // Each group must show its own front tab again before the next case: b1 in group B, then
        // a2 in group A, in front of a1.
        delegate->appWindows().showController(tabs[2]);
        delegate->appWindows().showController(tabs[1]);
        tabs[1]->window()->setGeometry(QRect(100, 100, 700, 500));
        tabs[2]->window()->setGeometry(QRect(1000, 400, 600, 400));
        ASSERT_EQ(visible().size(), 2u);
        ASSERT_EQ(order(tabs[0]), "a1 a2");
    }

    {
        SCOPED_TRACE("released elsewhere: a window of its own under the pointer");
        Strip* strip = stripOf(tabs[1]);
        // Below window A and to the left of window B, so the point hits no strip.
        const QPoint drop(400, 900);
        const QPointF local = strip->mapFromGlobal(QPointF(drop));
        drag(strip, centre(strip, 1), {centre(strip, 1) + QPointF(0, 40), local});
        mouse(strip, QEvent::MouseButtonRelease, local);
        EXPECT_EQ(delegate->appWindows().tabGroups().liveGroups().size(), 3u);
        // The new window is placed so that the pointer is 120 right and 40 down of its corner: a
        // drop at (400, 900) puts it at (280, 860).
        EXPECT_EQ(tabs[1]->window()->pos(), drop - QPoint(120, 40));
        EXPECT_TRUE(tabs[0]->window()->isVisible());
    }
    {
        SCOPED_TRACE("a lone tab torn off stays where it is");
        Strip* strip = stripOf(tabs[1]);
        const QPoint before = tabs[1]->window()->pos();
        const QPointF local = strip->mapFromGlobal(QPointF(QPoint(50, 1300)));
        // The tab is now the only one in its window, hence index 0. Tearing it off would just
        // create the same group again, so neither the position nor the number of groups may
        // change.
        drag(strip, centre(strip, 0), {centre(strip, 0) + QPointF(0, 40), local});
        mouse(strip, QEvent::MouseButtonRelease, local);
        EXPECT_EQ(tabs[1]->window()->pos(), before);
        EXPECT_EQ(delegate->appWindows().tabGroups().liveGroups().size(), 3u);
    }
}

// ---- Context menu ----

TEST_F(TabStripTest, ContextMenuPinsMovesAndClosesTabs) {
    auto tabs = openTabs({"a.log", "b.log"});
    tabs[1]->window()->setGeometry(QRect(30, 40, 800, 500));
    Strip* strip = stripOf(tabs[1]);
    // Turns a menu into comparable text: a separator becomes "-" and a disabled entry gets "
    // (off)" appended. Separators are actions too and take up an index, so "Close Tab" is at 3.
    auto titles = [](QMenu& menu) {
        QStringList list;
        for (auto* action : menu.actions()) {
            list << (action->isSeparator() ? QStringLiteral("-") : action->text()) +
                        (action->isEnabled() ? "" : " (off)");
        }
        return list;
    };
    // Outside every tab there is no menu at all, rather than an empty one.
    EXPECT_EQ(strip->makeContextMenu(QPointF(strip->width() - 2, 20)), nullptr);

    auto menu = strip->makeContextMenu(centre(strip, 0));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(titles(*menu), (QStringList{"Pin Tab", "Move Tab to New Window", "-", "Close Tab"}));
    // trigger() runs the entry without popping the menu up, which would wait for input.
    menu->actions()[0]->trigger();
    EXPECT_TRUE(delegate->appWindows().tabGroups().isPinned(tabs[0]));
    // The entries are fixed when a menu is made, so a new one is needed to see the changed pin
    // state.
    menu = strip->makeContextMenu(centre(strip, 0));
    EXPECT_EQ(menu->actions()[0]->text(), "Unpin Tab");

    // Move Tab to New Window: 60 right and down of the host window.
    const QPoint hostPosition = tabs[1]->window()->pos();
    menu->actions()[1]->trigger();
    EXPECT_EQ(delegate->appWindows().tabGroups().liveGroups().size(), 2u);
    EXPECT_EQ(tabs[0]->window()->pos(), hostPosition + QPoint(60, 60));
    EXPECT_TRUE(delegate->appWindows().tabGroups().isPinned(tabs[0]));  // keeps its pin
    // The host now has a single tab, and moving that to a new window would achieve nothing, so the
    // entry is disabled.
    strip = stripOf(tabs[1]);
    menu = strip->makeContextMenu(centre(strip, 0));
    EXPECT_EQ(titles(*menu),
              (QStringList{"Pin Tab", "Move Tab to New Window (off)", "-", "Close Tab"}));

    // Close Tab on a background tab shows it in the host's place first.
    delegate->windowRouting().moveTab(tabs[0], tabs[1], std::nullopt, true);
    delegate->appWindows().showController(tabs[1]);
    ASSERT_EQ(visible(), std::vector<Controller*>{tabs[1]});
    strip = stripOf(tabs[1]);
    // QPointer turns null when the widget is deleted, so the test can tell whether the closed
    // window still exists and may be asked for its geometry.
    QPointer<QWidget> background = tabs[0]->window();
    menu = strip->makeContextMenu(centre(strip, 0));
    ASSERT_EQ(strip->tabs()[0].window, background);
    menu->actions()[3]->trigger();
    EXPECT_EQ(delegate->windows(), std::vector<Controller*>{tabs[1]});
    ASSERT_TRUE(background);  // goes on a later turn
    EXPECT_EQ(background->geometry(), tabs[1]->window()->geometry());
    EXPECT_TRUE(tabs[1]->window()->isVisible());
}

// ---- Routing behind the strip ----

TEST_F(TabStripTest, RoutingPostsChangesAndIgnoresMovesWithinTheGroup) {
    auto tabs = openTabs({"a.log", "b.log"});
    int posted = 0;
    auto& center = platform::NotificationCenter::defaultCenter();
    // The centre is the process-wide default one and the callback refers to the local `posted`, so
    // the observer has to be removed before this function returns.
    const uint64_t observer = center.addObserver(app::AppWindows::kTabGroupsChanged,
                                                 [&](const platform::Notification&) { ++posted; });
    delegate->windowRouting().moveTab(tabs[0], 0);  // nothing moves, still posted
    delegate->windowRouting().setTabPinned(tabs[0], false);
    // Routing posts on these two calls even though the position and the pin state stay as they
    // were; the count is of calls, not of real changes.
    EXPECT_EQ(posted, 2);
    // The overload that takes a target tab is for moves between groups. With both tabs in one
    // group it returns without reordering or posting, so position 0 has no effect.
    delegate->windowRouting().moveTab(tabs[0], tabs[1], 0, false);  // same group: nothing
    delegate->windowRouting().detachTab(tabs[0], QPoint(5, 5));
    EXPECT_EQ(posted, 3);
    delegate->windowRouting().detachTab(tabs[0], QPoint(9, 9));  // alone already
    EXPECT_EQ(posted, 3);
    center.removeObserver(observer);
    EXPECT_EQ(delegate->windowRouting().windowsInTabGroup(tabs[0]->window()),
              std::vector<QWidget*>{tabs[0]->window()});
    // The only tab of a group dropped on another window: its group goes.
    delegate->windowRouting().moveTab(tabs[0], tabs[1], 5, false);
    EXPECT_EQ(delegate->appWindows().tabGroups().liveGroups().size(), 1u);
    EXPECT_EQ(order(tabs[1]), "b.log a.log");
    EXPECT_EQ(visible(), std::vector<Controller*>{tabs[0]});
}

}  // namespace
}  // namespace tavrin::test
