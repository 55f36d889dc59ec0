// The editor view on a real file: keys, clicks and the clipboard reach the
// document through the text interaction, and undo reverses them.

#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>

#include <cmath>
#include <fstream>

#include "PaintedRegion.h"
#include "editor/ui/EditorAccessibility.h"
#include "editor/ui/EditorViewTestSupport.h"

namespace tavrin::editor::ui {
namespace {

// Feeds keys, clicks, input-method events and accessibility calls to an editor view and checks the
// text, the selection and what is drawn. Input goes to the pane or its viewport, the view passes
// it to its TextInteraction, and the tests read the outcome from there or from the renderer. The
// caret's blink and the diagnostics refresh run on loop(), a clock moved by hand. Repaint tests
// depend on order: show the window, finish pending paints, start recording, send the input,
// process events. Otherwise earlier paints would count as the input's.
TEST_F(EditorViewTest, KeysTypeDeleteMoveAndUndo) {
    auto& view = editorOn("one\ntwo\n");
    auto* pane = view.pane();
    QTest::keyClick(pane, Qt::Key_End);
    QTest::keyClicks(pane, "!x");
    QTest::keyClick(pane, Qt::Key_Backspace);
    QTest::keyClick(pane, Qt::Key_Return);
    QTest::keyClick(pane, Qt::Key_Down);
    QTest::keyClick(pane, Qt::Key_Home);
    QTest::keyClicks(pane, "(");
    EXPECT_EQ(text(view), "one!\n\n()two\n");
    QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(text(view), "one!\n\ntwo\n");
}

TEST_F(EditorViewTest, ControlClickAddsACursorAndPasteGoesToEach) {
    auto& view = editorOn("alpha\nbeta\n");
    auto* viewport = view.pane()->viewport();
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::NoModifier, pointOf(view, 1));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, pointOf(view, 7));
    EXPECT_EQ(view.interaction().cursorCount(), 2);
    QGuiApplication::clipboard()->setText("--");
    QTest::keyClick(view.pane(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(text(view), "a--lpha\nb--eta\n");
    // The paste at both cursors is a single undo step, so one Ctrl+Z restores both lines.
    QTest::keyClick(view.pane(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(text(view), "alpha\nbeta\n");
}

// In the start text "one" covers 0 to 3, "two" 4 to 7, "three" 8 to 13, and the text ends at 14.
// Each case opens a new view, so no edit carries over to the next.
TEST_F(EditorViewTest, KeysRunTheirCommands) {
    const std::string start = "one two\nthree\n";
    struct Case {
        const char* name;
        Selection before;
        int key;
        Qt::KeyboardModifiers modifiers;
        std::string text;
        // Anchor first, then head. Shift+Home from 4 gives {4, 0}, a backward selection that is
        // not the same as {0, 4}.
        Selection after;
    };
    const Case cases[] = {
        {"delete to line start",
         {4, 4},
         Qt::Key_Backspace,
         Qt::ControlModifier | Qt::ShiftModifier,
         "two\nthree\n",
         {0, 0}},
        {"delete to line end",
         {4, 4},
         Qt::Key_Delete,
         Qt::ControlModifier | Qt::ShiftModifier,
         "one \nthree\n",
         {4, 4}},
        {"word right extending",
         {0, 0},
         Qt::Key_Right,
         Qt::ControlModifier | Qt::ShiftModifier,
         start,
         {0, 3}},
        {"expand selection",
         {1, 1},
         Qt::Key_Right,
         Qt::AltModifier | Qt::ShiftModifier,
         start,
         {0, 3}},
        {"cut", {0, 4}, Qt::Key_X, Qt::ControlModifier, "two\nthree\n", {0, 0}},
        {"document end", {4, 4}, Qt::Key_End, Qt::ControlModifier, start, {14, 14}},
        {"line start extending", {4, 4}, Qt::Key_Home, Qt::ShiftModifier, start, {4, 0}},
        {"collapse to the lower end", {2, 6}, Qt::Key_Left, Qt::NoModifier, start, {2, 2}},
        {"newline", {3, 3}, Qt::Key_Return, Qt::NoModifier, "one\n two\nthree\n", {4, 4}},
    };
    for (const auto& c : cases) {
        auto& view = editorOn(start);
        view.interaction().setSelection(c.before, true);
        QTest::keyClick(view.pane(), Qt::Key(c.key), c.modifiers);
        EXPECT_EQ(text(view), c.text) << c.name;
        EXPECT_EQ(view.interaction().selection, c.after) << c.name;
    }
}

// doCommand() returns whether the view had a use for the command. A single Escape clears the
// snippet stops and the extra cursor together; the next finds neither and returns false, which
// leaves the key to others.
TEST_F(EditorViewTest, EscapeDropsSnippetStopsAndCursorsElseGoesOn) {
    auto& view = editorOn("alpha\nbeta\n");
    auto& t = view.interaction();
    t.setSelections({{1, 1}, {7, 7}}, 0);
    t.smartTyping().snippetStops() = {{{2, 2}}};
    EXPECT_TRUE(view.doCommand("cancelOperation:"));
    EXPECT_TRUE(t.smartTyping().snippetStops().empty());
    EXPECT_EQ(t.cursorCount(), 1);
    // With neither, the key is not the pane's.
    EXPECT_FALSE(view.doCommand("cancelOperation:"));
}

TEST_F(EditorViewTest, MenuValidationFollowsSelectionHistoryAndReadOnly) {
    auto& view = editorOn("alpha\n");
    EXPECT_EQ(view.validateAction("copy:"), false);
    EXPECT_EQ(view.validateAction("paste:"), true);
    EXPECT_EQ(view.validateAction("undo:"), false);
    // No value means that the action is not the view's to judge, unlike false, which means one of
    // its own that is disabled now.
    EXPECT_EQ(view.validateAction("saveDocument:"), std::nullopt);
    QTest::keyClicks(view.pane(), "x");
    EXPECT_EQ(view.validateAction("undo:"), true);
    view.interaction().setSelection({0, 2}, true);
    EXPECT_EQ(view.validateAction("cut:"), true);
    EXPECT_EQ(view.validateAction("delete:"), true);

    auto& inspect = editorOn("alpha\n", document::LargeFileOpenMode::readOnlyInspect());
    std::vector<std::string> refusals;
    const auto refusalToken =
        inspect.onEditRefused.add([&](const std::string& text) { refusals.push_back(text); });
    inspect.interaction().setSelection({0, 2}, true);
    EXPECT_EQ(inspect.validateAction("copy:"), true);
    // Undo and redo are refused along with the direct edits, since they too would change the text.
    // Copy stays available.
    for (const char* action : {"cut:", "paste:", "delete:", "undo:", "redo:"}) {
        EXPECT_EQ(inspect.validateAction(action), false) << action;
    }
    QTest::keyClicks(inspect.pane(), "q");
    QTest::keyClick(inspect.pane(), Qt::Key_Backspace);
    EXPECT_EQ(text(inspect), "alpha\n");
    // One refusal for the typed character and one for Backspace: each blocked key reports once and
    // leaves the text as it was.
    EXPECT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals.front(), "Typing unavailable \u2014 this document is read-only");
    // Motions still work.
    QTest::keyClick(inspect.pane(), Qt::Key_End);
    EXPECT_EQ(inspect.interaction().selection, (Selection{5, 5}));
}

TEST_F(EditorViewTest, CaretBlinksWhileFocusedAndRepaintsOnlyTheCaret) {
    auto& view = editorOn("alpha\nbeta\n");
    auto* viewport = view.pane()->viewport();
    viewport->window()->show();
    viewport->repaint();
    EXPECT_FALSE(view.isCaretBlinking());
    // Selection changes do not start a timer without the focus.
    view.interaction().setSelection({2, 2}, true);
    EXPECT_FALSE(view.isCaretBlinking());

    // The focus event is sent by hand, so the result does not depend on whether the desktop
    // activates the window.
    QFocusEvent focusIn(QEvent::FocusIn, Qt::OtherFocusReason);
    QApplication::sendEvent(view.pane(), &focusIn);
    ASSERT_TRUE(view.isCaretBlinking());
    viewport->repaint();
    auto& renderer = view.pane()->renderer();
    ASSERT_EQ(renderer.lastCaretRects.size(), 1u);

    struct PaintRecorder : QObject {
        std::vector<QRect> regions;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint)
                regions.push_back(static_cast<QPaintEvent*>(event)->region().boundingRect());
            // Returning false lets the paint go on to the viewport. Returning true would swallow
            // it, and the caret would not be redrawn.
            return false;
        }
    } recorder;
    viewport->installEventFilter(&recorder);
    // One interval turns the caret off. The flag changes on the clock, but the paint it asks for
    // arrives with processEvents(), so the recorder has to stay installed until then.
    loop().advance(EditorView::kCaretBlinkSeconds);
    EXPECT_FALSE(renderer.caretBlinkVisible);
    QApplication::processEvents();
    viewport->removeEventFilter(&recorder);
    ASSERT_FALSE(recorder.regions.empty());
    for (const auto& region : recorder.regions) {
        EXPECT_LE(region.width(), static_cast<int>(TextInteraction::kCaretWidth) + 4);
        EXPECT_LE(region.height(), static_cast<int>(renderer.lineHeight) + 2);
    }
    loop().advance(EditorView::kCaretBlinkSeconds);
    EXPECT_TRUE(renderer.caretBlinkVisible);

    QFocusEvent focusOut(QEvent::FocusOut, Qt::OtherFocusReason);
    // This third interval hides the caret again, so the focus is lost in the dark phase. Losing it
    // must bring the caret back and not leave it hidden.
    loop().advance(EditorView::kCaretBlinkSeconds);
    QApplication::sendEvent(view.pane(), &focusOut);
    EXPECT_FALSE(view.isCaretBlinking());
    EXPECT_TRUE(renderer.caretBlinkVisible);
}

// The rows look the same with and without the keyboard focus: gaining or
// losing it repaints the caret, not the view (a window's first activation
// gives the pane the focus right after its first frame).
TEST_F(EditorViewTest, FocusInAndOutRepaintOnlyTheCaret) {
    auto& view = editorOn("first line\nsecond line\nthird line\n");
    auto* viewport = view.pane()->viewport();
    viewport->window()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(viewport->window()));
    // No caret drawn yet (as before a pane first has the focus, or while
    // the blink hides it).
    auto& renderer = view.pane()->renderer();
    // A frame drawn with the caret hidden leaves no caret rectangle behind. The focus event then
    // cannot rely on an earlier one and has to work out where the caret is.
    renderer.caretBlinkVisible = false;
    viewport->repaint();
    ASSERT_TRUE(renderer.lastCaretRects.empty());
    for (const QEvent::Type type : {QEvent::FocusIn, QEvent::FocusOut, QEvent::FocusIn}) {
        SCOPED_TRACE(type == QEvent::FocusIn ? "in" : "out");
        // A new recorder for each event keeps the painted areas from adding up over the rounds.
        test::PaintedRegion recorder(viewport);
        QFocusEvent focus(type, Qt::OtherFocusReason);
        QApplication::sendEvent(view.pane(), &focus);
        QApplication::processEvents();
        EXPECT_EQ(view.isCaretBlinking(), type == QEvent::FocusIn);
        EXPECT_LE(recorder.painted.boundingRect().width(),
                  static_cast<int>(TextInteraction::kCaretWidth) + 4);
        EXPECT_LE(recorder.painted.boundingRect().height(),
                  static_cast<int>(renderer.lineHeight) + 2);
        EXPECT_FALSE(recorder.painted.isEmpty());
        // One caret is drawn after the focus is lost too; the blinking stops, the caret does not
        // go away.
        EXPECT_EQ(renderer.lastCaretRects.size(), 1u);
    }
}

TEST_F(EditorViewTest, BlinkOfACaretOutsideTheViewRepaintsNothing) {
    std::string lines;
    for (int i = 0; i < 400; ++i) lines += "line " + std::to_string(i) + "\n";
    auto& view = editorOn(lines);
    auto* viewport = view.pane()->viewport();
    viewport->window()->show();
    QFocusEvent focusIn(QEvent::FocusIn, Qt::OtherFocusReason);
    QApplication::sendEvent(view.pane(), &focusIn);
    ASSERT_TRUE(view.isCaretBlinking());
    auto& renderer = view.pane()->renderer();
    // The caret stays on the first line while the view shows the end.
    view.pane()->setScrollOrigin(0, static_cast<int64_t>(renderer.lineHeight * 350));
    viewport->repaint();
    ASSERT_TRUE(renderer.lastCaretRects.empty());

    {
        test::PaintedRegion recorder(viewport);
        loop().advance(EditorView::kCaretBlinkSeconds);
        QApplication::processEvents();
        // The blink state changes even with nothing to paint, so the phase is still right when the
        // caret comes back into view.
        EXPECT_FALSE(renderer.caretBlinkVisible);
        EXPECT_TRUE(recorder.painted.isEmpty());
    }

    // Back on screen while the blink is off: nothing of the caret is drawn,
    // so the next blink must paint it where it now is.
    view.pane()->setScrollOrigin(0, 0);
    viewport->repaint();
    ASSERT_TRUE(renderer.lastCaretRects.empty());
    // Recording starts after the full repaint above, so whatever it sees comes from the blink
    // alone.
    test::PaintedRegion recorder(viewport);
    loop().advance(EditorView::kCaretBlinkSeconds);
    QApplication::processEvents();
    EXPECT_TRUE(renderer.caretBlinkVisible);
    EXPECT_FALSE(recorder.painted.isEmpty());
    EXPECT_EQ(renderer.lastCaretRects.size(), 1u);
}

// Checks from both sides that a key draws neither too little nor too much, then compares the
// screen with a full new frame. The second check is needed because rows that were moved rather
// than drawn could show old pixels.
TEST_F(EditorViewTest, KeysAtALoneCaretRepaintOnlyTheRowsTheyChange) {
    struct Case {
        const char* name;
        storage::Selection before;
        Qt::Key key;
        // Rows of the text drawn anew; none: the whole view.
        std::optional<std::pair<int, int>> rows;
        // Rows at the foot of the view drawn anew as the rows move up.
        int exposedAtFoot = 0;
    };
    // Line 1 "beta ()" runs from offset 6 to its break at 13; more lines
    // than the view shows follow.
    std::string doc = "alpha\nbeta ()\ngamma\n";
    for (int i = 3; i < 60; ++i) doc += "line " + std::to_string(i) + "\n";
    const std::vector<Case> cases = {
        {"character at a caret", {8, 8}, Qt::Key_X, std::pair{1, 1}},
        {"character beside a bracket pair on the line", {12, 12}, Qt::Key_X, std::pair{1, 1}},
        {"character over a selection of two lines", {2, 8}, Qt::Key_X, std::nullopt},
        {"Backspace inside a line", {8, 8}, Qt::Key_Backspace, std::pair{1, 1}},
        // The lines below move: their drawn rows move with them.
        {"Return inside a line", {8, 8}, Qt::Key_Return, std::pair{1, 2}},
        {"Return at a line's end", {13, 13}, Qt::Key_Return, std::pair{1, 2}},
        {"Backspace joining two lines", {14, 14}, Qt::Key_Backspace, std::pair{1, 1}, 1},
        {"Delete joining two lines", {13, 13}, Qt::Key_Delete, std::pair{1, 1}, 1},
        // A lone caret moved: the rows from the one to the other.
        {"Right within a line", {8, 8}, Qt::Key_Right, std::pair{1, 1}},
        {"Right into a bracket pair", {11, 11}, Qt::Key_Right, std::pair{1, 1}},
        {"Down to the next line", {8, 8}, Qt::Key_Down, std::pair{1, 2}},
        {"Up to the line above", {15, 15}, Qt::Key_Up, std::pair{1, 2}},
        {"Left over a line break", {14, 14}, Qt::Key_Left, std::pair{1, 2}},
        {"Right collapsing a selection of two lines", {2, 8}, Qt::Key_Right, std::nullopt},
    };
    for (const auto& c : cases) {
        auto& view = editorOn(doc);
        auto* viewport = view.pane()->viewport();
        viewport->window()->show();
        view.interaction().setSelection(c.before, true);
        view.scrollCaretIntoView();
        viewport->repaint();
        // Paints still pending from showing and scrolling must be done before the recording
        // starts, or they would count as the key's.
        QApplication::processEvents();
        const auto& renderer = view.pane()->renderer();
        QRegion painted;
        {
            test::PaintedRegion recorder(viewport);
            QTest::keyClick(view.pane(), c.key);
            QApplication::processEvents();
            // Copied out before the recorder goes away, so that the grab() further down, which
            // renders the whole view, is not part of the measured region.
            painted = recorder.painted;
        }
        ASSERT_FALSE(painted.isEmpty()) << c.name;
        if (c.rows) {
            // The text beside the gutter (whose line numbers may move).
            const int textX = static_cast<int>(std::ceil(renderer.gutterWidth(
                                  view.interaction().document.snapshot().lines()))) +
                              1;
            const QRegion text =
                painted & QRect(textX, 0, viewport->width() - textX, viewport->height());
            const int top = rowTop(*panes.back(), c.rows->first);
            // The last row is included, so the band reaches to the top of the row after it: for
            // rows 1 to 2, from the top of row 1 to the top of row 3.
            const int bottom = rowTop(*panes.back(), c.rows->second + 1);
            const QRect band(textX, top, viewport->width() - textX, bottom - top);
            // A pixel either side of the rows for the caret.
            QRegion allowed = band.adjusted(0, -1, 0, 1);
            const int foot = c.exposedAtFoot * static_cast<int>(renderer.lineHeight);
            // Joining two lines moves the rows below up by one and uncovers a row at the foot,
            // which has to be drawn. In the other cases the height is 0 and the rectangle adds
            // nothing.
            allowed += QRect(textX, viewport->height() - foot, viewport->width() - textX, foot);
            // Subtracting regions leaves the pixels of the first that the second lacks. Here that
            // is what should have been drawn and was not; the next check finds what was drawn
            // outside the permitted area.
            EXPECT_TRUE((QRegion(band) - text).isEmpty()) << c.name;
            EXPECT_TRUE((text - allowed).isEmpty())
                << c.name << ": drawn " << text.boundingRect().top() << ".."
                << text.boundingRect().bottom() << ", rows " << top << ".." << bottom;
        } else {
            // Keys that begin with a selection over two lines are not narrowed to rows: the whole
            // viewport is drawn.
            EXPECT_EQ(painted.boundingRect(), viewport->rect()) << c.name;
        }
        // What is on screen is what a whole new frame draws.
        const QImage onScreen = test::onScreen(viewport);
        // QImage's comparison covers the format as well as the pixels, so the new frame is
        // converted before the two are compared.
        const QImage fresh = viewport->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        EXPECT_TRUE(onScreen == fresh) << c.name;
    }
}

// A character typed at the right edge moves the view sideways: the text's
// drawn pixels move, and only the edited row and the strip they uncover are
// drawn; the gutter stays. What is on screen is what a whole frame draws.
TEST_F(EditorViewTest, TypingPastTheRightEdgeMovesTheDrawnTextSideways) {
    std::string doc = "alpha\n" + std::string(300, 'w') + "\ngamma\n";
    // The other rows are long too, so that they still have text in view after the sideways scroll
    // and its movement can be compared.
    for (int i = 3; i < 60; ++i)
        doc += "line " + std::to_string(i) + " " + std::string(200, 'v') + "\n";
    auto& view = editorOn(doc);
    auto* viewport = view.pane()->viewport();
    viewport->window()->show();
    const auto& renderer = view.pane()->renderer();
    // The caret after the 150th 'w' of line 1, at the right edge of the view.
    view.interaction().setSelection({6 + 150, 6 + 150}, true);
    view.scrollCaretIntoView();
    viewport->repaint();
    QApplication::processEvents();
    for (int key = 0; key < 3; ++key) {
        const int64_t before = view.pane()->scrollOriginX();
        QRegion painted;
        {
            test::PaintedRegion recorder(viewport);
            QTest::keyClick(view.pane(), Qt::Key_X);
            QApplication::processEvents();
            painted = recorder.painted;
        }
        const int64_t dx = view.pane()->scrollOriginX() - before;
        // If the view had not moved, the checks below would say nothing about shifted pixels.
        ASSERT_GT(dx, 0) << key;
        const int top = rowTop(*panes.back(), 1);
        const QRect row(0, top - 1, viewport->width(), static_cast<int>(renderer.lineHeight) + 2);
        // Text moved left by dx uncovers dx pixels at the right: with a width of 800 and a dx of
        // 8, the columns from 792 on.
        const QRect strip(viewport->width() - static_cast<int>(dx), 0, static_cast<int>(dx),
                          viewport->height());
        // The gutter's edge, blended over the text's first column.
        const double gutter = renderer.gutterWidth(renderer.snapshots().lines);
        const QRect edge(static_cast<int>(std::floor(gutter)), 0, 2, viewport->height());
        EXPECT_TRUE((painted - row - strip - edge).isEmpty())
            << key << ": drawn " << painted.boundingRect().width() << "x"
            << painted.boundingRect().height();
        // Compared after each key, since an error in the moved pixels would be carried along by
        // the next move.
        EXPECT_TRUE(test::onScreen(viewport) ==
                    viewport->grab().toImage().convertToFormat(QImage::Format_ARGB32))
            << key;
    }
    EXPECT_EQ(text(view).substr(6 + 150, 4), "xxxw");
}

// A character typed on the widest line widens the document: the horizontal
// bar takes the new width as the key is handled, so that the frame drawing
// the row draws the bar too (not a second frame after it).
TEST_F(EditorViewTest, TypingOnTheWidestLineWidensTheBarBeforeItsFrame) {
    std::string doc = "alpha\n" + std::string(300, 'w') + "\ngamma\n";
    auto& view = editorOn(doc);
    auto* viewport = view.pane()->viewport();
    viewport->window()->show();
    auto* bar = view.pane()->horizontalScrollBar();
    view.interaction().setSelection({6 + 20, 6 + 20}, true);
    view.scrollCaretIntoView();
    viewport->repaint();
    QApplication::processEvents();
    const int before = bar->maximum();
    ASSERT_GT(before, 0);
    const double digit = view.pane()->renderer().digitWidth;
    for (int key = 1; key <= 3; ++key) {
        QTest::keyClick(view.pane(), Qt::Key_X);
        // Read before processEvents(), which shows that the key's own handling set the new width.
        // Each x adds the width of a digit, and the tolerance allows for the bar's whole numbers.
        EXPECT_NEAR(bar->maximum(), before + key * digit, 1.0) << key;
        QApplication::processEvents();
    }
    EXPECT_EQ(text(view).substr(6 + 20, 4), "xxxw");
}

// A repaint asks for a refresh. The first runs at once; requests that follow within 100 ms are
// gathered into one that runs when the interval is over.
TEST_F(EditorViewTest, DiagnosticsRefreshAtMostEveryHundredMilliseconds) {
    auto& view = editorOn("alpha\nbeta\n");
    int refreshes = 0;
    const auto refreshToken = view.onDiagnosticsRefresh.add([&] { ++refreshes; });
    view.pane()->viewport()->window()->show();
    view.pane()->viewport()->repaint();
    loop().advance(0);
    EXPECT_EQ(refreshes, 1);
    // Ten repaints 5 ms apart take up 50 ms and give no refresh. The further 50 ms below complete
    // the interval, and the ten requests yield a single refresh.
    for (int i = 0; i < 10; ++i) {
        view.pane()->viewport()->repaint();
        loop().advance(0.005);
    }
    EXPECT_EQ(refreshes, 1);
    loop().advance(0.05);
    EXPECT_EQ(refreshes, 2);
    EXPECT_FALSE(view.isDiagnosticsRefreshPending());
}

TEST_F(EditorViewTest, PrefetchAdvisesTheReadableVisibleBytes) {
    constexpr uint64_t page = 4096;
    struct Case {
        uint64_t start, end, readable;
        std::optional<storage::ByteRange> advised;
    };
    // The start goes down to a page boundary; the end is cut at the readable length but not
    // rounded up. In the third case 5000 becomes 4096 and 9000 becomes 8000.
    const Case cases[] = {
        {0, 0, 100, std::nullopt},                           // nothing visible
        {5000, 6000, 4000, std::nullopt},                    // beyond the readable length
        {5000, 9000, 8000, storage::ByteRange{4096, 8000}},  // cut at it; start to a page
        {8192, 8200, 10000, storage::ByteRange{8192, 8200}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EditorView::prefetchRange(c.start, c.end, c.readable, page), c.advised)
            << c.start << ".." << c.end;
    }
    std::string lines;
    for (int i = 0; i < 2'000; ++i) lines += "line " + std::to_string(i) + "\n";
    auto& view = editorOn(lines);
    view.pane()->resize(800, 400);
    view.pane()->scrollToLine(1'000);
    const auto advised = view.prefetchVisibleBytes();
    ASSERT_TRUE(advised);
    const auto snap = view.interaction().document.snapshot().lines();
    EXPECT_LE(advised->lower, *snap.lineStart(1'000));
    EXPECT_GT(advised->upper, *snap.lineStart(1'010));
    EXPECT_LT(advised->upper, *snap.lineStart(1'100));
}

TEST_F(EditorViewTest, ScrollRangeIntoViewCentresATargetThatIsNotWellInside) {
    std::string lines;
    for (int i = 0; i < 2'000; ++i) lines += "line " + std::to_string(i) + "\n";
    auto& view = editorOn(lines);
    auto* pane = view.pane();
    const auto snap = view.interaction().document.snapshot().lines();
    const uint64_t target = *snap.lineStart(1'000);
    view.scrollRangeIntoView(target, target + 4);
    const auto visible = pane->visibleDocRect();
    const auto rect = view.interaction().caretRect(target);
    ASSERT_TRUE(rect);
    // The middle of the target's row may be off the middle of the view by up to one row.
    EXPECT_NEAR(rect->y + rect->height / 2, visible.y + visible.height / 2,
                pane->renderer().lineHeight);
    // Already well inside: nothing moves.
    view.scrollRangeIntoView(*snap.lineStart(1'001), *snap.lineStart(1'001));
    EXPECT_EQ(pane->visibleDocRect().y, visible.y);
    // Near the end the origin stays within the document.
    view.scrollRangeIntoView(*snap.lineStart(1'999), *snap.lineStart(1'999));
    EXPECT_EQ(pane->scrollOriginY(), pane->maximumOriginY());
}

TEST_F(EditorViewTest, InputMethodCompositionsCommitAndCancel) {
    auto& view = editorOn("ab\n");
    auto* pane = view.pane();
    auto& t = view.interaction();
    t.setSelection({1, 1}, true);
    // Sends one input-method event. A null commit leaves the commit string out, so null for both
    // arguments ends the composition with nothing, which is how it is cancelled. The cursor counts
    // within the preedit text; -1 leaves that attribute out.
    auto send = [&](const QString& preedit, const QString& commit, int cursor = -1) {
        QList<QInputMethodEvent::Attribute> attributes;
        if (cursor >= 0) attributes.append({QInputMethodEvent::Cursor, cursor, 1, QVariant()});
        QInputMethodEvent event(preedit, attributes);
        if (!commit.isNull()) event.setCommitString(commit);
        QApplication::sendEvent(pane, &event);
    };
    // A dead key, then the composed character.
    send(QString::fromUtf8("\u00B4"), QString());
    // Preedit text goes into the document itself and is tracked as the marked range. The renderer
    // must hold the same range, or the screen would mark other text than the composition replaces.
    EXPECT_EQ(text(view), "a\u00B4b\n");
    EXPECT_TRUE(t.composition().markedRange());
    EXPECT_EQ(pane->renderer().markedRange, t.composition().markedRange());
    send(QString(), QString::fromUtf8("\u00E9"));
    EXPECT_EQ(text(view), "a\u00E9b\n");
    EXPECT_FALSE(t.composition().markedRange());
    // A CJK composition with its cursor after the first character, then
    // cancelled: the bytes go and the caret stays where it began.
    send(QString::fromUtf8("\u306B\u307B"), QString(), 1);
    EXPECT_EQ(text(view), "a\u00E9\u306B\u307Bb\n");
    // The accented letter takes 2 bytes, so the composition starts at 3. Its first character takes
    // 3 bytes, which puts the caret at 6, though the input method gave the cursor as 1.
    EXPECT_EQ(t.selection, (Selection{6, 6}));
    send(QString(), QString());
    EXPECT_EQ(text(view), "a\u00E9b\n");
    EXPECT_EQ(t.selection, (Selection{3, 3}));
    // A commit that replaces the character before the caret (UTF-16 units).
    QInputMethodEvent replace(QString(), {});
    // One UTF-16 unit back is the whole accented letter, which takes two bytes in the document.
    // Going back by one byte instead would split the character.
    replace.setCommitString(QStringLiteral("E"), -1, 1);
    QApplication::sendEvent(pane, &replace);
    EXPECT_EQ(text(view), "aEb\n");
}

TEST_F(EditorViewTest, InputMethodQueriesAnswerInBytesWithinTheirLimits) {
    auto& view = editorOn("first\nsecond line\n");
    auto& t = view.interaction();
    t.setSelection({9, 12}, true);
    EXPECT_EQ(view.inputMethodQuery(Qt::ImSurroundingText).toString(), "second line");
    // Cursor and anchor count from the start of the line, which is at offset 6: the head at 12
    // gives 6 and the anchor at 9 gives 3. The absolute position stays 12.
    EXPECT_EQ(view.inputMethodQuery(Qt::ImCursorPosition).toInt(), 6);
    EXPECT_EQ(view.inputMethodQuery(Qt::ImAnchorPosition).toInt(), 3);
    EXPECT_EQ(view.inputMethodQuery(Qt::ImAbsolutePosition).toLongLong(), 12);
    EXPECT_EQ(view.inputMethodQuery(Qt::ImCurrentSelection).toString(), "ond");
    const QRectF rect = view.inputMethodQuery(Qt::ImCursorRectangle).toRectF();
    EXPECT_GT(rect.height(), 0);
    EXPECT_GT(rect.y(), 0);

    // A 300 MB line: positions clamp to 2^28, surrounding text to 1 MiB.
    const fs::path path = dir / "huge.txt";
    {
        std::ofstream out(path, std::ios::binary);
        out << "x";
    }
    // The stream is closed by the end of its block before the file is resized. The added bytes are
    // zeros with no line break among them, so the text is a single line.
    fs::resize_file(path, 300'000'000);
    auto& pane = openPaneOnFile(path, QSize(800, 400), true,
                                document::LargeFileOpenMode::wholeFileVirtual());
    views.push_back(std::make_unique<EditorView>(pane.pane(), *pane.document()));
    auto& huge = *views.back();
    huge.interaction().setSelection({299'999'000, 299'999'000}, true);
    // The limit of 2^28 is 268,435,456, below the caret's 299,999,000, so the query returns the
    // limit and not the real offset.
    EXPECT_EQ(huge.inputMethodQuery(Qt::ImAbsolutePosition).toLongLong(),
              static_cast<qlonglong>(InputComposition::kInputMethodOffsetLimit));
    EXPECT_LE(huge.inputMethodQuery(Qt::ImSurroundingText).toString().size(),
              static_cast<qsizetype>(EditorView::kSurroundingTextLimit));
    // A selection of the whole file must not be turned into a string of 300 MB: the text handed
    // over is cut to the same limit.
    huge.interaction().setSelection({0, 300'000'000}, true);
    EXPECT_LE(huge.inputMethodQuery(Qt::ImCurrentSelection).toString().size(),
              static_cast<qsizetype>(EditorView::kSurroundingTextLimit));
}

TEST_F(EditorViewTest, AccessibilityAnswersInBytesWithinItsLimits) {
    auto& view = editorOn("one\r\ntwo\n");
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(view.pane());
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::EditableText);
    EXPECT_EQ(accessible->text(QAccessible::Name), "doc0.txt");
    EXPECT_EQ(accessible->text(QAccessible::Value), "one\r\ntwo\n");
    auto* text = accessible->textInterface();
    ASSERT_NE(text, nullptr);
    // Counts are in bytes, with both bytes of the CR LF included: 3 + 2 + 3 + 1 = 9. That places
    // "two" at 5 to 8.
    EXPECT_EQ(text->characterCount(), 9);
    EXPECT_EQ(text->text(5, 8), "two");
    // A range that starts at the end of the text gives an empty string, even if it reaches beyond
    // it.
    EXPECT_EQ(text->text(9, 20), "");
    EXPECT_EQ(text->text(3, 3), "");
    text->setSelection(0, 1, 3);
    // The accessible selection is the view's own, not a copy: one set here shows in the
    // interaction and is read back through the interface.
    EXPECT_EQ(view.interaction().selection, (Selection{1, 3}));
    int start = 0, end = 0;
    text->selection(0, &start, &end);
    EXPECT_EQ(std::pair(start, end), std::pair(1, 3));
    EXPECT_EQ(text->cursorPosition(), 3);
    EXPECT_FALSE(text->characterRect(5).isEmpty());

    // A 300 MB one-line file: counts clamp to 2^28, texts to 1 MiB.
    const fs::path path = dir / "huge.txt";
    {
        std::ofstream out(path, std::ios::binary);
        out << "x";
    }
    fs::resize_file(path, 300'000'000);
    auto& pane = openPaneOnFile(path, QSize(800, 400), true,
                                document::LargeFileOpenMode::wholeFileVirtual());
    views.push_back(std::make_unique<EditorView>(pane.pane(), *pane.document()));
    auto& huge = *views.back();
    auto* hugeAccessible = QAccessible::queryAccessibleInterface(huge.pane());
    ASSERT_NE(hugeAccessible, nullptr);
    auto* hugeText = hugeAccessible->textInterface();
    EXPECT_EQ(hugeText->characterCount(), EditorAccessible::kOffsetLimit);
    // Five million bytes are asked for, and the answer stops at 1 MiB.
    EXPECT_EQ(hugeText->text(100, 5'000'100).size(),
              static_cast<qsizetype>(EditorAccessible::kTextLimit));
    EXPECT_EQ(hugeAccessible->text(QAccessible::Value).size(),
              static_cast<qsizetype>(EditorAccessible::kTextLimit));
    QTest::keyClick(huge.pane(), Qt::Key_A, Qt::ControlModifier);
    hugeText->selection(0, &start, &end);
    // The selection ends at 300,000,000, but the interface reports offsets as int and clamps them
    // here to 2^28.
    EXPECT_EQ(end, EditorAccessible::kOffsetLimit);
    // selectedText() belongs to EditorAccessible and not to Qt's interface, hence the cast.
    EXPECT_EQ(static_cast<EditorAccessible*>(hugeAccessible)->selectedText().size(),
              static_cast<qsizetype>(EditorAccessible::kTextLimit));
}

TEST_F(EditorViewTest, FoldChevronsAreButtonsThatPressThroughTheHook) {
    std::string lines;
    for (int i = 0; i < 60; ++i) lines += "line " + std::to_string(i) + "\n";
    auto& view = editorOn(lines);
    auto* accessible = QAccessible::queryAccessibleInterface(view.pane());
    ASSERT_NE(accessible, nullptr);
    // Children exist for chevrons alone, and these depend on the fold query. It is set below on
    // the same accessible object, which then has to report two children without being queried
    // anew.
    EXPECT_EQ(accessible->childCount(), 0);  // no fold query: no chevrons
    view.pane()->renderer().foldAnchorState =
        [](int64_t line) -> std::optional<storage::FoldAnchorState> {
        if (line == 2) return storage::FoldAnchorState::folded(12);
        if (line == 5) return storage::FoldAnchorState::foldable();
        return std::nullopt;
    };
    std::vector<int64_t> pressed;
    view.onFoldChevronClick = [&](int64_t line) { pressed.push_back(line); };
    ASSERT_EQ(accessible->childCount(), 2);
    QAccessibleInterface* folded = accessible->child(0);
    ASSERT_NE(folded, nullptr);
    EXPECT_EQ(folded->role(), QAccessible::Button);
    EXPECT_EQ(folded->text(QAccessible::Name), "Folded region at line 3, 12 lines hidden");
    EXPECT_TRUE(folded->state().expandable);
    EXPECT_FALSE(folded->state().expanded);
    EXPECT_EQ(accessible->child(1)->text(QAccessible::Name), "Foldable region at line 6");
    EXPECT_TRUE(accessible->child(1)->state().expanded);
    auto* action = folded->actionInterface();
    ASSERT_NE(action, nullptr);
    // The press action runs the hook that a click on the chevron runs, and passes the line counted
    // from 0.
    action->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(pressed, std::vector<int64_t>{2});
}

TEST_F(EditorViewTest, AlertsAreWindowModalSheetsOnAShownWindow) {
    auto& view = editorOn("alpha\n");
    auto& alerts = *view.interaction().alerts;
    const EditorAlert alert{EditorAlert::Style::warning, "Paste anyway?", "", {"Paste", "Cancel"}};
    QWidget* window = view.pane()->window();
    window->hide();
    // No button has the index -2, so the value shows that the callback has not run yet.
    int answer = -2;
    // A hidden window cannot carry a sheet: the call returns false and the callback stays unused,
    // which the check for -2 further down confirms.
    EXPECT_FALSE(alerts.presentSheet(alert, [&](int chosen) { answer = chosen; }));
    window->show();
    ASSERT_TRUE(alerts.presentSheet(alert, [&](int chosen) { answer = chosen; }));
    auto* box = window->findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->text(), "Paste anyway?");
    EXPECT_EQ(answer, -2);  // nothing answered while it shows
    ASSERT_EQ(box->buttons().size(), 2);
    // The button is looked up by its text because QMessageBox arranges buttons by the platform's
    // conventions. The answer is the index in the alert's own list, where "Cancel" is 1.
    for (auto* button : box->buttons()) {
        if (button->text() == "Cancel") button->click();
    }
    EXPECT_EQ(answer, 1);
}

}  // namespace
}  // namespace tavrin::editor::ui
