/*
 * Exercises PickerController and its panel through key presses, mouse clicks and grabbed images.
 * The fixture's picker gets its items from a callback that reads names each time and counts its
 * calls in builds, so a test can change names and see when the list is built again. Choosing a row
 * closes the panel at once but leaves the item's action to the manual event loop, so tests call
 * loop().runPending() before they look at chosen. Later tests compare drawn pixels, the colours
 * after a theme switch, and the arithmetic that places the panel.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QScreen>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include "UiTestSupport.h"
#include "render/EditorTheme.h"
#include "render/ui/DesktopAppearance.h"
#include "tools/ui/PalettePanel.h"

namespace tavrin::tools::ui {
namespace {

class PickerTest : public tavrin::test::ManualLoopTest {
protected:
    void SetUp() override {
        ManualLoopTest::SetUp();
        tavrin::test::uiApplication();
        names = {"File \u25B8 Open\u2026", "File \u25B8 Save", "File \u25B8 Save As\u2026",
                 "Edit \u25B8 Copy", "View \u25B8 Word Wrap"};
        // The lambda reads names when it is called and not when the picker is made, so a name
        // added later appears at the next showing. Each item copies its own name, which stays
        // right when names changes.
        picker = std::make_unique<PickerController>(PickerLayout::standard(), [this] {
            ++builds;
            std::vector<PickerItem> items;
            for (const auto& name : names)
                items.push_back({name, QString(), [this, name] { chosen.push_back(name); }});
            return items;
        });
        // A fixed place keeps the panel independent of which window is active.
        picker->setPlacement([](QSize) { return QPoint(40, 40); });
    }
    void TearDown() override {
        picker.reset();
        ManualLoopTest::TearDown();
    }

    QLineEdit* field() { return picker->panel()->queryField(); }
    QListView* list() { return picker->panel()->listView(); }
    // Every key goes to the query field, the arrows and Return too, so the picker has to take
    // those from the field and act on the list.
    void key(Qt::Key k) { QTest::keyClick(field(), k); }
    std::vector<QString> rows() {
        std::vector<QString> out;
        for (const auto& item : picker->filtered()) out.push_back(item.primary);
        return out;
    }
    // The point is in viewport coordinates, which is why the clicks are sent to the list's
    // viewport and not to the list.
    QPoint rowCentre(int row) {
        return list()->visualRect(list()->model()->index(row, 0)).center();
    }

    std::vector<QString> names;
    std::vector<QString> chosen;
    int builds = 0;
    std::unique_ptr<PickerController> picker;
};

TEST_F(PickerTest, TypingNarrowsAndRanksAndEveryShowingRebuilds) {
    picker->show();
    EXPECT_TRUE(picker->isVisible());
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(rows().size(), names.size());  // empty query: all, in order
    EXPECT_EQ(picker->selectedRow(), 0);

    // The letters have to occur in order but not side by side. "File ▸ Save As…" holds f, s, a, s;
    // "File ▸ Save" has no second s and drops out until the last letter is deleted.
    QTest::keyClicks(field(), "fsas");
    EXPECT_EQ(rows(), (std::vector<QString>{"File \u25B8 Save As\u2026"}));
    QTest::keyClick(field(), Qt::Key_Backspace);
    // "fsa": both saves score the same points, the shorter one ranks first.
    EXPECT_EQ(rows(), (std::vector<QString>{"File \u25B8 Save", "File \u25B8 Save As\u2026"}));
    EXPECT_EQ(picker->selectedRow(), 0);

    picker->close();
    names.push_back("File \u25B8 Fresh");
    picker->show();
    // Two showings, two builds: the keys typed in between filtered the existing items without
    // calling the builder.
    EXPECT_EQ(builds, 2);
    EXPECT_TRUE(field()->text().isEmpty());  // the query starts empty again
    EXPECT_EQ(rows().size(), names.size());
}

// Made ahead of its first use (with sample rows drawn above its own or
// not), the picker stays hidden and empty, then shows what is there at show
// time, drawn as a picker made on demand.
TEST_F(PickerTest, APreparedPickerStaysHiddenAndShowsAsOneMadeOnDemand) {
    // The items have no action, since these pickers are only looked at and nothing is chosen from
    // them.
    const auto make = [this] {
        auto made = std::make_unique<PickerController>(PickerLayout::standard(), [this] {
            std::vector<PickerItem> items;
            for (const auto& name : names) items.push_back({name, QString(), {}});
            return items;
        });
        made->setPlacement([](QSize) { return QPoint(40, 40); });
        return made;
    };
    const auto grabbed = [](PickerController& shown) {
        return shown.panel()->listView()->viewport()->grab().toImage();
    };
    struct Case {
        const char* name;
        std::vector<PickerItem> sampleRows;
    };
    const Case cases[] = {
        {"its own rows", {}},
        {"sample rows above",
         {{QStringLiteral("Sample"), QStringLiteral(" detail"), {}},
          {QStringLiteral("Another"), QString(), {}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts show events, because a panel shown and hidden again within prepare would still
        // pass the isVisible check. The filter returns false so that the panel gets its events as
        // usual, and the counter is declared before the pickers so that it outlives the panel it
        // watches.
        struct ShowCounter : QObject {
            int shows = 0;
            bool eventFilter(QObject*, QEvent* event) override {
                if (event->type() == QEvent::Show) ++shows;
                return false;
            }
        } counter;
        auto prepared = make();
        prepared->panel()->installEventFilter(&counter);
        prepared->prepare(c.sampleRows);
        EXPECT_FALSE(prepared->isVisible());
        EXPECT_EQ(counter.shows, 0);
        EXPECT_TRUE(prepared->filtered().empty());
        EXPECT_TRUE(prepared->allItems().empty());

        // Added after prepare, so rows kept from that call would give five names here instead of
        // six.
        names.push_back("Edit \u25B8 Paste");  // the commands changed meanwhile
        prepared->show();
        EXPECT_EQ(counter.shows, 1);
        std::vector<QString> shownRows;
        for (const auto& item : prepared->filtered()) shownRows.push_back(item.primary);
        EXPECT_EQ(shownRows, names);
        EXPECT_EQ(prepared->selectedRow(), 0);
        const QImage preparedImage = grabbed(*prepared);
        const QPoint preparedAt = prepared->panel()->pos();
        // Closed before the second picker opens at the same point, so the two are not on the
        // screen together.
        prepared->close();

        auto fresh = make();
        fresh->show();
        EXPECT_EQ(fresh->panel()->pos(), preparedAt);
        // The whole viewport has to match pixel for pixel, so nothing of the sample rows may
        // remain in the drawing.
        EXPECT_EQ(grabbed(*fresh), preparedImage);
        fresh->close();
        // The next case starts from the original five names again.
        names.pop_back();
    }

    // Prepared while shown: nothing changes.
    picker->show();
    QTest::keyClicks(field(), "fsa");
    const auto shown = rows();
    picker->prepare({{QStringLiteral("Sample"), QString(), {}}});
    EXPECT_TRUE(picker->isVisible());
    EXPECT_EQ(field()->text(), QStringLiteral("fsa"));
    EXPECT_EQ(rows(), shown);
}

TEST_F(PickerTest, ArrowsAreClampedAndReturnChoosesOnTheNextTurn) {
    picker->show();
    key(Qt::Key_Up);
    EXPECT_EQ(picker->selectedRow(), 0);
    // More presses than rows: from row 0 the selection stops at row 4 of five and does not wrap.
    // One Up then gives row 3, "Edit ▸ Copy", which Return chooses.
    for (int i = 0; i < 10; ++i) key(Qt::Key_Down);
    EXPECT_EQ(picker->selectedRow(), static_cast<int>(names.size()) - 1);
    key(Qt::Key_Up);
    EXPECT_EQ(picker->selectedRow(), static_cast<int>(names.size()) - 2);

    key(Qt::Key_Return);
    EXPECT_FALSE(picker->isVisible());
    EXPECT_TRUE(chosen.empty());  // not before the panel has closed
    loop().runPending();
    EXPECT_EQ(chosen, std::vector<QString>{names[names.size() - 2]});
}

TEST_F(PickerTest, ReturnOnAnEmptyListKeepsThePickerOpen) {
    picker->show();
    QTest::keyClicks(field(), "zzz");
    EXPECT_TRUE(rows().empty());
    // With no rows there is nothing to move to, and Return has no item to run. The pending work is
    // run as well, so that a late choice would be noticed.
    key(Qt::Key_Down);
    key(Qt::Key_Return);
    loop().runPending();
    EXPECT_TRUE(picker->isVisible());
    EXPECT_TRUE(chosen.empty());
}

TEST_F(PickerTest, EscapeClosesWithoutChoosingAndToggleCloses) {
    picker->show();
    key(Qt::Key_Escape);
    loop().runPending();
    EXPECT_FALSE(picker->isVisible());
    EXPECT_TRUE(chosen.empty());

    picker->toggle();
    EXPECT_TRUE(picker->isVisible());
    picker->toggle();
    EXPECT_FALSE(picker->isVisible());
    // One build for the first show and one for the toggle that opened the picker; the toggle that
    // closed it built nothing.
    EXPECT_EQ(builds, 2);

    // Tab is the field's own unless the picker takes it.
    picker->show();
    key(Qt::Key_Tab);
    loop().runPending();
    EXPECT_TRUE(chosen.empty());
    // Takes effect on a picker that is already open. No arrow was pressed, so Tab chooses row 0.
    picker->setTabChooses(true);
    key(Qt::Key_Tab);
    loop().runPending();
    EXPECT_EQ(chosen, std::vector<QString>{names[0]});
}

TEST_F(PickerTest, ClickChoosesTheRowAndClicksBelowTheRowsDoNothing) {
    picker->show();
    // Three pixels above the bottom of the viewport, where five rows leave blank space. A click
    // there must neither choose the nearest row nor close the panel.
    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {},
                      QPoint(20, list()->viewport()->height() - 3));
    loop().runPending();
    EXPECT_TRUE(picker->isVisible());
    EXPECT_TRUE(chosen.empty());

    QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, rowCentre(2));
    EXPECT_FALSE(picker->isVisible());
    loop().runPending();
    EXPECT_EQ(chosen, std::vector<QString>{names[2]});
}

// The panel is drawn whole, corners included (a window with transparent
// corners shows them black without a compositing window manager), and a
// row's secondary text stands two spaces apart from its title.
TEST_F(PickerTest, CornersAreThePanelsColourAndTheSecondaryTextStandsApart) {
    // This local picker hides the fixture's rows(). Title and secondary text are both "MMMM", so
    // the widest blank run in the row can be taken as the space between them.
    PickerController rows(PickerLayout::standard(), [] {
        return std::vector<PickerItem>{{QStringLiteral("MMMM"), QStringLiteral("MMMM"), [] {}}};
    });
    rows.setPlacement([](QSize) { return QPoint(40, 40); });
    rows.show();
    PalettePanel& panel = *rows.panel();
    EXPECT_FALSE(panel.testAttribute(Qt::WA_TranslucentBackground));
    const QImage image = panel.grab().toImage();
    const QColor window = panel.palette().color(QPalette::Window);
    for (const QPoint corner :
         {QPoint(0, 0), QPoint(image.width() - 1, 0), QPoint(0, image.height() - 1),
          QPoint(image.width() - 1, image.height() - 1)})
        EXPECT_EQ(image.pixelColor(corner).rgb(), window.rgb()) << corner.x() << "," << corner.y();

    // The columns of the first row with ink in them: two runs of M, and
    // between them a blank run as wide as two spaces at least.
    QListView* view = panel.listView();
    // Selection and current row are dropped so that no highlight is drawn, which would differ from
    // the background sampled at (1, 1) and count as ink.
    view->clearSelection();
    view->selectionModel()->clearCurrentIndex();
    const QRect row = view->visualRect(view->model()->index(0, 0));
    const QImage cells = view->viewport()->grab(row).toImage();
    const QColor background = cells.pixelColor(1, 1);
    std::vector<bool> ink(static_cast<size_t>(cells.width()), false);
    for (int x = 0; x < cells.width(); ++x)
        for (int y = 0; y < cells.height(); ++y)
            if (cells.pixelColor(x, y) != background) ink[static_cast<size_t>(x)] = true;
    // The blank margins on both sides are cut off first, or they could pass for the gap. If no
    // column has ink, first ends at the image width, the loop below does not run, and the gap of 0
    // fails the check.
    int first = 0;
    while (first < cells.width() && !ink[static_cast<size_t>(first)]) ++first;
    int last = cells.width() - 1;
    while (last > first && !ink[static_cast<size_t>(last)]) --last;
    int widestGap = 0;
    // run is the length of the blank stretch ending at x and falls back to 0 on ink. Columns ink,
    // blank, blank, blank, ink give 0, 1, 2, 3, 0 and so a widest gap of 3.
    for (int x = first, run = 0; x <= last; ++x) {
        run = ink[static_cast<size_t>(x)] ? 0 : run + 1;
        widestGap = std::max(widestGap, run);
    }
    const QFontMetrics metrics(PickerLayout::standard().rowFont);
    // One pixel of tolerance, since glyph edges may reach slightly into the space.
    EXPECT_GE(widestGap, metrics.horizontalAdvance(QStringLiteral("  ")) - 1);
    rows.close();
}

// Switched from the light theme to the dark one while the application
// runs, a picker shows its rows in the dark theme's text colour and its
// scroll bar in the dark theme's colours: the panel keeps no colour of the
// theme it was first shown in.
TEST_F(PickerTest, APickerFollowsAThemeSwitchedWhileItExists) {
    // 65 rows are more than the panel can show, which brings up the scroll bar examined below.
    for (int n = 0; n < 60; ++n) names.push_back(QStringLiteral("Command %1").arg(n));
    QObject owner;
    render::DesktopAppearance::install(&owner);
    render::EditorTheme::setPreference(render::ThemePreference::light);
    picker->show();
    picker->close();
    render::EditorTheme::setPreference(render::ThemePreference::dark);
    picker->show();
    QApplication::processEvents();
    const QPalette dark = QApplication::palette();
    // Makes sure the dark palette has really arrived. Otherwise the comparisons below could pass
    // with the light colours on both sides.
    ASSERT_LT(dark.color(QPalette::Window).lightnessF(), 0.3);
    EXPECT_EQ(list()->palette().color(QPalette::Text), dark.color(QPalette::Text));
    EXPECT_EQ(field()->palette().color(QPalette::Text), dark.color(QPalette::Text));
    QScrollBar* bar = list()->verticalScrollBar();
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->palette().color(QPalette::Button), dark.color(QPalette::Button));
    // What is drawn: the bar is dark, and a row's text is light ink.
    const QImage barImage = bar->grab().toImage();
    double lightness = 0;
    for (int y = 0; y < barImage.height(); ++y)
        for (int x = 0; x < barImage.width(); ++x)
            lightness += barImage.pixelColor(x, y).lightnessF();
    // The mean over all pixels of the bar, so a few light pixels in its handle or edges do not
    // fail the check.
    EXPECT_LT(lightness / (barImage.width() * barImage.height()), 0.45);
    // Row 3 and not row 0, which is selected on showing and may be drawn in highlight colours.
    const QRect row = list()->visualRect(list()->model()->index(3, 0));
    const QImage cells = list()->viewport()->grab(row).toImage();
    // The lightest pixel and not the mean, because the thin strokes of the text cover little of a
    // mostly dark row.
    float lightest = 0;
    for (int y = 0; y < cells.height(); ++y)
        for (int x = 0; x < cells.width(); ++x)
            lightest = std::max(lightest, cells.pixelColor(x, y).lightnessF());
    EXPECT_GT(lightest, 0.6f);
    picker->close();
    // The preference and the two callbacks belong to the theme and not to the fixture, so they
    // would carry over into later tests. Light is set while the applier is still installed, and
    // then the callbacks are removed.
    render::EditorTheme::setPreference(render::ThemePreference::light);
    render::EditorTheme::setAppearanceApplier(nullptr);
    render::EditorTheme::setSystemAppearanceQuery(nullptr);
}

TEST_F(PickerTest, PlacementAndInactiveApplication) {
    struct Case {
        QRect reference;
        QSize size;
        QPoint origin;
    };
    // Centred across, and 80 above the centre down. In the second case x is 100 + (1000 - 580) / 2
    // = 310 and y is 200 + (700 - 420) / 2 - 80 = 260.
    const Case cases[] = {
        {QRect(0, 0, 1200, 800), QSize(580, 420), QPoint(310, 110)},
        {QRect(100, 200, 1000, 700), QSize(580, 420), QPoint(310, 260)},
        {QRect(0, 0, 1200, 800), QSize(360, 220), QPoint(420, 210)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PickerController::placement(c.reference, c.size), c.origin);

    // On a screen of 800 x 500 the panel stays on it.
    const struct {
        const char* what;
        QPoint origin;
        QSize size;
        QPoint kept;
    } onScreen[] = {
        {"80 above the centre of a window as large", {110, -40}, {580, 420}, {110, 0}},
        {"beside a caret near the right edge", {352, 80}, {580, 420}, {220, 80}},
        {"inside already", {110, 40}, {580, 420}, {110, 40}},
        {"larger than the screen", {-50, -60}, {900, 600}, {0, 0}},
    };
    // A panel past the right edge moves left until it fits: 352 + 580 is over 800, so x becomes
    // 800 - 580 = 220, while y = 80 just fits, as 80 + 420 = 500. One larger than the screen is
    // put at its top left corner, so its beginning stays visible.
    for (const auto& c : onScreen)
        EXPECT_EQ(PickerController::keptInside(c.origin, c.size, QRect(0, 0, 800, 500)), c.kept)
            << c.what;

    // Without a placement of its own, the panel goes over the active window,
    // kept on the screen.
    QWidget window;
    window.setGeometry(100, 200, 1000, 700);
    window.show();
    window.activateWindow();
    // Names the active window directly, so the placement does not wait for the window manager.
    QApplication::setActiveWindow(&window);
    PickerController plain(PickerLayout::standard(), [] { return std::vector<PickerItem>{}; });
    plain.show();
    // The reference is the frame, title bar included, and the expected point goes through the same
    // two functions checked above, so it holds on any screen size.
    const QPoint expected = PickerController::keptInside(
        PickerController::placement(window.frameGeometry(), plain.panel()->size()),
        plain.panel()->size(), QGuiApplication::primaryScreen()->availableGeometry());
    EXPECT_EQ(plain.panel()->pos(), expected);
    EXPECT_EQ(plain.panel()->size(), QSize(580, 420));

    // Leaving the application hides an open picker and coming back shows it again. One that was
    // closed beforehand stays closed, so the controller has to tell its own hiding from a real
    // close.
    plain.applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_FALSE(plain.isVisible());
    plain.applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(plain.isVisible());
    plain.close();
    plain.applicationStateChanged(Qt::ApplicationInactive);
    plain.applicationStateChanged(Qt::ApplicationActive);
    EXPECT_FALSE(plain.isVisible());
}

}  // namespace
}  // namespace tavrin::tools::ui
