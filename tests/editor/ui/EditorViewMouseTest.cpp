// The editor view's pointer side on real files: gutter zones (fold chevrons,
// line selection), the add-cursor and column gestures with their drag
// threshold, click counts, autoscroll past the edges on the manual clock,
// bookmark note tooltips and the context menu's markers.

#include <QApplication>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QTest>

#include <cmath>

#include "editor/ui/EditorViewTestSupport.h"
#include "lognav/MarkerStore.h"

namespace tavrin::editor::ui {
namespace {

// Sends hand-built mouse events to an editor view's viewport and checks the selection, scroll
// origin, tooltip or context menu that follows. The gesture helpers all go through send(), which
// delivers at once, so a test can read the result on its next line. A gesture is a press, its
// drags and a release with the same button; positions come from rowY() in the gutter and from
// pointOf() in the text. Autoscroll steps run when a test advances the manual clock. The last
// tests leave the mouse aside and look at the menu built from the current selection.
class EditorViewMouseTest : public EditorViewTest {
protected:
    static void send(EditorView& view, QEvent::Type type, QPointF at, Qt::MouseButton button,
                     Qt::MouseButtons buttons, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* viewport = view.pane()->viewport();
        // QMouseEvent takes a local and a global position. Mapping one from the other keeps them
        // in step, so a handler reading either sees the same place.
        QMouseEvent event(type, at, viewport->mapToGlobal(at), button, buttons, modifiers);
        QApplication::sendEvent(viewport, &event);
    }
    static void press(EditorView& view, QPointF at, Qt::KeyboardModifiers modifiers = {},
                      Qt::MouseButton button = Qt::LeftButton) {
        send(view, QEvent::MouseButtonPress, at, button, button, modifiers);
    }
    static void drag(EditorView& view, QPointF to, Qt::MouseButton button = Qt::LeftButton) {
        // A move has no causing button; the held one goes into the buttons state. A drag begun
        // with the middle button must pass it here too, or the move reads as a left drag.
        send(view, QEvent::MouseMove, to, Qt::NoButton, button);
    }
    static void release(EditorView& view, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        send(view, QEvent::MouseButtonRelease, at, button, Qt::NoButton);
    }
    static void click(EditorView& view, QPointF at, Qt::KeyboardModifiers modifiers = {}) {
        press(view, at, modifiers);
        release(view, at);
    }
    static void hover(EditorView& view, QPointF at) {
        // Qt sends moves without a button to a widget only when mouse tracking is on, but
        // sendEvent() delivers them regardless. A test of tracking must therefore check the flag
        // itself.
        send(view, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton);
    }
    // Middle of a row (viewport coordinates at the origin).
    static double rowY(EditorView& view, int64_t row) {
        const double height = view.pane()->renderer().lineHeight;
        // With rows of 16 px and a scroll origin of 32, row 3 gives 16 * 3.5 - 32 = 24. The half
        // row keeps the point off the border between rows, where rounding could pick the
        // neighbour.
        return height * (static_cast<double>(row) + 0.5) -
               static_cast<double>(view.pane()->scrollOriginY());
    }
    static Selection lineSelection(EditorView& view, int64_t first, int64_t last) {
        // Both lines must exist, as the lookups are dereferenced without a check.
        const auto lines = view.interaction().document.snapshot().lines();
        return {*lines.lineStart(first), *lines.lineEnd(last)};
    }
    static std::string numberedLines(int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += "line " + std::to_string(i) + "\n";
        return out;
    }
};

// The chevron zone runs from x = 5 to x = 19, both included. A press there goes to the hook if the
// line has a fold state and a hook is set; otherwise it selects the line, as in the rest of the
// gutter.
TEST_F(EditorViewMouseTest, GutterZonesToggleFoldsOrSelectLines) {
    struct Case {
        const char* name;
        double x;
        int64_t row;
        bool withHook;
        std::optional<int64_t> folded;  // the chevron pressed, else the line selected
    };
    const Case cases[] = {
        {"left of the chevrons", 4, 2, true, std::nullopt},
        {"chevron's left bound", 5, 2, true, 2},
        {"chevron's right bound", 19, 2, true, 2},
        {"past the chevrons", 19.5, 2, true, std::nullopt},
        {"folded region", 12, 4, true, 4},
        {"line without a region", 12, 3, true, std::nullopt},
        {"no chevron hook", 12, 2, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto& view = editorOn(numberedLines(60));
        // The largest x in the table is 19.5, so a gutter wider than 20 px ensures that a click
        // beside the chevron still lands in the gutter and not in the text.
        ASSERT_GT(
            view.pane()->renderer().gutterWidth(view.interaction().document.snapshot().lines()),
            20.0);
        view.pane()->renderer().foldAnchorState =
            [](int64_t line) -> std::optional<storage::FoldAnchorState> {
            if (line == 2) return storage::FoldAnchorState::foldable();
            if (line == 4) return storage::FoldAnchorState::folded(3);
            return std::nullopt;
        };
        std::vector<int64_t> toggled;
        if (c.withHook) view.onFoldChevronClick = [&](int64_t line) { toggled.push_back(line); };
        click(view, {c.x, rowY(view, c.row)});
        if (c.folded) {
            EXPECT_EQ(toggled, std::vector<int64_t>{*c.folded}) << c.name;
            // A chevron press must not select as well: the caret stays at 0, where the new view
            // has it.
            EXPECT_EQ(view.interaction().selection, (Selection{0, 0})) << c.name;
        } else {
            EXPECT_TRUE(toggled.empty()) << c.name;
            EXPECT_EQ(view.interaction().selection, lineSelection(view, c.row, c.row)) << c.name;
        }
    }
}

TEST_F(EditorViewMouseTest, GutterPressesSelectExtendAndDragByLines) {
    auto& view = editorOn(numberedLines(60));
    auto& t = view.interaction();
    click(view, {8, rowY(view, 1)});
    click(view, {8, rowY(view, 3)}, Qt::ShiftModifier);
    EXPECT_EQ(t.selection, lineSelection(view, 1, 3));
    // Ctrl plays no part in the gutter: a plain line selection, no caret.
    click(view, {8, rowY(view, 5)}, Qt::ControlModifier);
    EXPECT_EQ(t.selection, lineSelection(view, 5, 5));
    EXPECT_EQ(t.cursorCount(), 1);
    // A drag from the gutter goes on line by line, into the text area too.
    press(view, {8, rowY(view, 6)});
    drag(view, {200, rowY(view, 8)});
    release(view, {200, rowY(view, 8)});
    EXPECT_EQ(t.selection, lineSelection(view, 6, 8));
}

// What the press means is settled by the distance moved: 2 px still count as a click, 3 px make a
// column selection. A click with Ctrl adds a caret, while one with the middle button changes
// nothing.
TEST_F(EditorViewMouseTest, AddCursorAndColumnGesturesWaitForTheDragThreshold) {
    // No final line break: the drags below the last line stop on its row
    // (after a final line break they would reach the row of the text's end).
    const std::string start = "alpha\nbravo\ncharlie";
    enum class Expect { caretAdded, column, unchanged };
    struct Case {
        const char* name;
        Qt::KeyboardModifiers modifiers;
        Qt::MouseButton button;
        QPointF move;  // from the press point
        Expect expect;
        int64_t cursors;
    };
    const Case cases[] = {
        {"Ctrl, trembling 2 px",
         Qt::ControlModifier,
         Qt::LeftButton,
         {2, 0},
         Expect::caretAdded,
         2},
        {"Ctrl, 3 px", Qt::ControlModifier, Qt::LeftButton, {3, 0}, Expect::column, 1},
        {"Ctrl, down two rows", Qt::ControlModifier, Qt::LeftButton, {0, 40}, Expect::column, 3},
        {"Alt+Shift, down a row",
         Qt::AltModifier | Qt::ShiftModifier,
         Qt::LeftButton,
         {0, 20},
         Expect::column,
         2},
        {"middle, down a row", Qt::NoModifier, Qt::MiddleButton, {0, 20}, Expect::column, 2},
        {"middle, no drag", Qt::NoModifier, Qt::MiddleButton, {1, 0}, Expect::unchanged, 1},
    };
    for (const auto& c : cases) {
        auto& view = editorOn(start);
        auto& t = view.interaction();
        // With rows under 20 px, a move of 20 from anywhere in row 0 leaves that row, and one of
        // 40 passes row 1 as well. The latter stops on the third and last row, which gives the 3
        // cursors.
        ASSERT_LT(view.pane()->renderer().lineHeight, 20) << "rows used by the table";
        // Offset 17 is in "charlie", well away from the press at offset 2, so the checks can tell
        // the former caret from what the gesture made.
        t.setSelection({17, 17}, true);
        const QPointF origin = pointOf(view, 2);
        press(view, origin, c.modifiers, c.button);
        drag(view, origin + c.move, c.button);
        release(view, origin + c.move, c.button);
        EXPECT_EQ(t.cursorCount(), c.cursors) << c.name;
        switch (c.expect) {
            case Expect::caretAdded:
                // The former caret stays primary; the added one is a secondary selection.
                EXPECT_EQ(t.selection, (Selection{17, 17})) << c.name;
                ASSERT_EQ(t.secondarySelections.size(), 1u) << c.name;
                EXPECT_EQ(t.secondarySelections[0], (Selection{2, 2})) << c.name;
                EXPECT_FALSE(t.mouse().columnAnchorPoint) << c.name;
                break;
            case Expect::column:
                EXPECT_TRUE(t.mouse().columnAnchorPoint) << c.name;
                // A column replaces the former caret instead of joining it. Dragging straight down
                // from column 2 puts the heads at 2, 8 and 14.
                for (const auto& s : t.allSelections()) EXPECT_NE(s.head, 17u) << c.name;
                break;
            case Expect::unchanged:
                EXPECT_EQ(t.selection, (Selection{17, 17})) << c.name;
                break;
        }
    }
}

TEST_F(EditorViewMouseTest, AltShiftClickMakesAColumnFromTheCaret) {
    auto& view = editorOn("alpha\nbravo\ncharlie\n");
    auto& t = view.interaction();
    t.setSelection({1, 1}, true);
    click(view, pointOf(view, 15), Qt::AltModifier | Qt::ShiftModifier);
    // Columns 1 to 3 of the three lines, the last one primary.
    ASSERT_EQ(t.cursorCount(), 3);
    EXPECT_EQ(t.selection, (Selection{13, 15}));
    EXPECT_EQ(t.secondarySelections[0], (Selection{1, 3}));
    EXPECT_EQ(t.secondarySelections[1], (Selection{7, 9}));
}

// Events come in the order Qt reports a triple click: press, release, double click, release,
// press. The third press is an ordinary MouseButtonPress, so the view itself has to count it on
// from the double click.
TEST_F(EditorViewMouseTest, ClickCountsPickCaretWordOrLine) {
    auto& view = editorOn("one two three\nfour\n");
    auto& t = view.interaction();
    const QPointF inTwo = pointOf(view, 5);
    click(view, inTwo);
    EXPECT_EQ(t.selection, (Selection{5, 5}));
    send(view, QEvent::MouseButtonDblClick, inTwo, Qt::LeftButton, Qt::LeftButton);
    release(view, inTwo);
    EXPECT_EQ(t.selection, (Selection{4, 7}));
    click(view, inTwo);
    // The line is taken with its break: 13 bytes of text and 1 for the break.
    EXPECT_EQ(t.selection, (Selection{0, 14}));

    auto& other = editorOn("one two three\nfour\n");
    click(other, pointOf(other, 1));
    click(other, pointOf(other, 16), Qt::ShiftModifier);  // a new click count: Shift extends
    EXPECT_EQ(other.interaction().selection.anchor, 1u);
}

// The drag past the edge only starts the autoscroll; the origin changes on the clock's steps. The
// anchor set by the press must survive scrolling in both directions.
TEST_F(EditorViewMouseTest, DragPastAnEdgeAutoscrollsOnTheClock) {
    auto& view = editorOn(numberedLines(300));
    auto* pane = view.pane();
    auto& t = view.interaction();
    const double height = pane->viewport()->height();
    press(view, {100, rowY(view, 1)});
    const uint64_t anchor = t.selection.anchor;
    drag(view, {100, height + 30});
    ASSERT_TRUE(view.isAutoscrolling());
    const uint64_t head = t.selection.head;
    EXPECT_EQ(pane->scrollOriginY(), 0);
    loop().advance(EditorView::kAutoscrollSeconds);
    const int64_t afterOne = pane->scrollOriginY();
    EXPECT_EQ(afterOne, 30);  // past the edge by 30 px: 30 px a step
    // The pointer has not moved, but other rows are now under it, so a step must extend the
    // selection as well as scroll.
    EXPECT_GT(t.selection.head, head);
    loop().advance(EditorView::kAutoscrollSeconds);
    EXPECT_EQ(pane->scrollOriginY(), 60);
    // Back inside: the scrolling stops, the selection follows the pointer.
    drag(view, {100, height / 2});
    EXPECT_FALSE(view.isAutoscrolling());
    loop().advance(EditorView::kAutoscrollSeconds * 4);
    EXPECT_EQ(pane->scrollOriginY(), 60);
    // Above the top edge by less than a row: a row a step, upward.
    drag(view, {100, -3});
    loop().advance(EditorView::kAutoscrollSeconds);
    // The pointer is 3 px outside, yet the step is a full row. With rows of 16 px the origin would
    // go from 60 to 44.
    EXPECT_EQ(pane->scrollOriginY(),
              60 - static_cast<int64_t>(std::llround(pane->renderer().lineHeight)));
    EXPECT_EQ(t.selection.anchor, anchor);
    // The release ends it.
    release(view, {100, -3});
    EXPECT_FALSE(view.isAutoscrolling());
    const int64_t settled = pane->scrollOriginY();
    loop().advance(EditorView::kAutoscrollSeconds * 4);
    EXPECT_EQ(pane->scrollOriginY(), settled);
}

TEST_F(EditorViewMouseTest, NoteTooltipsFollowThePointerOverTheNoteStrip) {
    auto& view = editorOn(numberedLines(60));
    auto* viewport = view.pane()->viewport();
    EXPECT_FALSE(view.isTrackingNotes());
    view.setBookmarkNoteProvider([](int64_t line) -> std::optional<std::string> {
        if (line == 3) return "check this";
        if (line == 5) return "and this";
        return std::nullopt;
    });
    ASSERT_TRUE(view.isTrackingNotes());
    // Without mouse tracking Qt would report moves to the viewport only while a button is down,
    // and real hovering would show no notes.
    EXPECT_TRUE(viewport->hasMouseTracking());
    EXPECT_EQ(view.noteStripRect(), QRectF(0, 0, 14, viewport->height()));

    struct Case {
        double x;
        int64_t row;
        std::optional<int64_t> hovered;
        const char* tooltip;
    };
    // An x of 14 still counts as on the strip, 15 does not. Row 4 has no note: it is reported as
    // hovered all the same, with an empty tooltip.
    const Case cases[] = {
        {14, 3, 3, "check this"},   {15, 3, std::nullopt, ""}, {0, 5, 5, "and this"}, {7, 4, 4, ""},
        {200, 4, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        hover(view, {c.x, rowY(view, c.row)});
        EXPECT_EQ(view.hoveredNoteLine(), c.hovered) << c.x << "," << c.row;
        EXPECT_EQ(viewport->toolTip().toStdString(), c.tooltip) << c.x << "," << c.row;
    }

    // Leaving the view clears it.
    hover(view, {4, rowY(view, 3)});
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(viewport, &leave);
    EXPECT_FALSE(view.hoveredNoteLine());
    EXPECT_TRUE(viewport->toolTip().isEmpty());

    // Scrolling under a resting pointer shows the row that came under it,
    // and clears when the pointer is outside.
    std::optional<QPointF> pointer = QPointF(4, rowY(view, 3));
    // Scrolling brings no mouse move, so the view asks this hook where the pointer is. The lambda
    // reads the variable by reference, so assigning to it later moves the pointer.
    view.pointerPosition = [&] { return pointer; };
    hover(view, *pointer);
    const auto lineHeight = static_cast<int64_t>(std::llround(view.pane()->renderer().lineHeight));
    // The pointer rests in the middle of what was row 3; scrolling by two rows puts row 5 there.
    view.pane()->setScrollOrigin(0, 2 * lineHeight);
    EXPECT_EQ(view.hoveredNoteLine(), 5);
    EXPECT_EQ(viewport->toolTip().toStdString(), "and this");
    pointer = QPointF(4, -6);
    view.pane()->setScrollOrigin(0, 3 * lineHeight);
    EXPECT_FALSE(view.hoveredNoteLine());
    EXPECT_TRUE(viewport->toolTip().isEmpty());

    // Without a provider nothing is tracked.
    view.setBookmarkNoteProvider({});
    EXPECT_FALSE(view.isTrackingNotes());
    // rowY() allows for the scroll origin, so the pointer is on the strip again and the missing
    // provider alone explains the empty result.
    hover(view, {4, rowY(view, 3)});
    EXPECT_FALSE(view.hoveredNoteLine());
}

// The titles of a menu's items (separators empty).
std::vector<std::string> titles(const QMenu& menu) {
    std::vector<std::string> out;
    for (const QAction* action : menu.actions()) out.push_back(action->text().toStdString());
    return out;
}

// Mark is offered for a selection that is not empty, holds no line break and has at most 200
// bytes. The title is cut by characters instead, at 30, with an ellipsis if something was left
// off.
TEST_F(EditorViewMouseTest, ContextMenuOffersMarkersForShortOneLineSelections) {
    const std::string forty = "abcdefghijABCDEFGHIJabcdefghijABCDEFGHIJ";
    std::string accents;
    for (int i = 0; i < 31; ++i) accents += "\xC3\xA9";
    const std::string doc =
        "short word\n" + std::string(201, 'x') + "\n" + forty + "\n" + accents + "\n";
    const uint64_t longStart = 11;
    // "short word" and its break take 11 bytes, the 201 x and their break 202, so this line starts
    // at 213. The accents follow 41 bytes later, at 254, with two bytes to a character.
    const uint64_t fortyStart = longStart + 202;
    struct Case {
        const char* name;
        Selection selection;
        std::vector<lognav::Marker> markers;
        std::vector<std::string> items;
    };
    // Three near matches for the selected "short". Unmark appears for the literal one, but not for
    // the regex of the same text or the literal in another case.
    const lognav::Marker literal{"short", true, false, 0};
    const lognav::Marker regex{"short", true, true, 1};
    const lognav::Marker otherCase{"Short", true, false, 2};
    const Case cases[] = {
        {"empty", {3, 3}, {}, {"Markers…"}},
        {"201 bytes", {longStart, longStart + 201}, {}, {"Markers…"}},
        {"200 bytes",
         {longStart, longStart + 200},
         {},
         {"Mark “" + std::string(30, 'x') + "…”", "", "Markers…"}},
        {"a line break", {6, 13}, {}, {"Markers…"}},
        {"40 characters",
         {fortyStart, fortyStart + 40},
         {},
         {"Mark “" + forty.substr(0, 30) + "…”", "", "Markers…"}},
        {"literal marker", {0, 5}, {literal}, {"Mark “short”", "Unmark “short”", "", "Markers…"}},
        {"regex marker only", {0, 5}, {regex, otherCase}, {"Mark “short”", "", "Markers…"}},
        {"30 characters in 60 bytes",
         {fortyStart + 41, fortyStart + 101},
         {},
         {"Mark “" + accents.substr(0, 60) + "”", "", "Markers…"}},
        {"31 characters",
         {fortyStart + 41, fortyStart + 103},
         {},
         {"Mark “" + accents.substr(0, 60) + "…”", "", "Markers…"}},
    };
    for (const auto& c : cases) {
        auto& view = editorOn(doc);
        for (const auto& marker : c.markers) view.interaction().document.markerStore().add(marker);
        view.interaction().setSelection(c.selection, true);
        const auto menu = view.menuForEvent();
        EXPECT_EQ(titles(*menu), c.items) << c.name;
    }
}

TEST_F(EditorViewMouseTest, MarkAndUnmarkUseTheWholeSelectedText) {
    const std::string forty = "abcdefghijABCDEFGHIJabcdefghijABCDEFGHIJ";
    auto& view = editorOn(forty + "\n");
    auto& store = view.interaction().document.markerStore();
    view.interaction().setSelection({0, 40}, true);
    auto menu = view.menuForEvent();
    QMenu* colors = menu->actions().front()->menu();
    ASSERT_NE(colors, nullptr);
    const std::vector<std::string> names = {"Yellow", "Green", "Blue", "Pink", "Orange", "Purple"};
    EXPECT_EQ(titles(*colors), names);
    // An item's place in the menu is the colour number stored: Blue is 2, Orange 4. One text can
    // carry both colours, as two markers, and each holds the full 40 characters although the title
    // shows 30.
    colors->actions()[2]->trigger();
    colors->actions()[4]->trigger();
    const std::vector<lognav::Marker> marked = {{forty, true, false, 2}, {forty, true, false, 4}};
    EXPECT_EQ(store.markers(), marked);

    menu = view.menuForEvent();
    // Mark, Unmark, a separator and "Markers…". The check guards the index below; the single
    // Unmark then removes the markers of both colours.
    ASSERT_EQ(menu->actions().size(), 4u);
    menu->actions()[1]->trigger();  // Unmark
    EXPECT_TRUE(store.markers().empty());

    // A sender without text does nothing.
    QAction stray;
    // The test has not changed the selection of 40 characters, yet nothing gets marked: the
    // action's data is a bare number and gives no text to mark.
    stray.setData(7);
    view.markSelectionWithColor(&stray);
    view.unmarkSelection(&stray);
    EXPECT_TRUE(store.markers().empty());

    // "Markers…" asks the window for its panel; without one it is disabled.
    EXPECT_FALSE(menu->actions().back()->isEnabled());
    int shown = 0;
    view.onShowMarkersPanel = [&] { ++shown; };
    // Whether the item is enabled is settled as the menu is built, so setting the hook calls for a
    // new menu.
    menu = view.menuForEvent();
    ASSERT_TRUE(menu->actions().back()->isEnabled());
    menu->actions().back()->trigger();
    EXPECT_EQ(shown, 1);
}

// The menu key and Shift+F10 open the context menu below the caret, kept
// inside the text area when the caret is scrolled out of it.
TEST_F(EditorViewMouseTest, TheMenuKeyAndShiftF10OpenTheMenuAtTheCaret) {
    auto& view = editorOn(numberedLines(200));
    QWidget* viewport = view.pane()->viewport();
    const auto lines = view.interaction().document.snapshot().lines();
    const uint64_t visibleCaret = *lines.lineStart(3) + 2;
    const uint64_t caretBelow = *lines.lineStart(150);
    for (const bool menuKey : {true, false}) {
        for (const uint64_t caret : {visibleCaret, caretBelow}) {
            SCOPED_TRACE(std::string(menuKey ? "menu key" : "Shift+F10") + " at " +
                         std::to_string(caret));
            view.interaction().setSelection({caret, caret}, true);
            if (menuKey) {
                // The position in the event is the pane's corner. The menu must open at the caret
                // instead.
                QContextMenuEvent request(QContextMenuEvent::Keyboard, QPoint(0, 0),
                                          view.pane()->mapToGlobal(QPoint(0, 0)));
                QApplication::sendEvent(view.pane(), &request);
            } else {
                QTest::keyClick(view.pane(), Qt::Key_F10, Qt::ShiftModifier);
            }
            // The lookup works because the menu does not block: a menu run with exec() would hold
            // up the event until it closed.
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            ASSERT_NE(menu, nullptr);
            EXPECT_EQ(titles(*menu).back(), "Markers…");
            const QPoint at = viewport->mapFromGlobal(menu->pos());
            if (caret == visibleCaret) {
                // Below the caret's row, at its left edge.
                const QPoint middle = pointOf(view, caret);
                const double lineHeight = view.pane()->renderer().lineHeight;
                EXPECT_NEAR(at.x(), middle.x() - 1, 1);
                EXPECT_GT(at.y(), middle.y());
                EXPECT_LE(at.y(), middle.y() + lineHeight);
            } else {
                EXPECT_EQ(at.y(), viewport->height() - 1);
            }
            // A menu left open would be found again by the next round's lookup.
            menu->close();
            EXPECT_EQ(text(view), numberedLines(200));
        }
    }
}

}  // namespace
}  // namespace tavrin::editor::ui
