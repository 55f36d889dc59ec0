/*
 * Drives the compare window over files in a test folder and checks its counter, notices and
 * buttons, the documents it writes to and the report it saves. A comparison has two asynchronous
 * steps, reading the sides and computing the differences, so a test runs the event loop until the
 * window exists and calls settle before it reads a new result. An edit made in a document reaches
 * the window when it is activated or when a copy finds its offsets stale; both lead to a new
 * computation. Block indexes start at 0, while the counter shown to the user starts at 1.
 */
#include <QAction>
#include <QCheckBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include "CompareWindowTestSupport.h"
#include "RecordingJobs.h"

namespace tavrin::compare::testing {
namespace {

using ui::DiffWindowController;

// Lines and the keys of replaced count from 1, while the rows of the view count from 0: a
// replacement at 10 appears in row 9. Each line ends with a line feed, so there is no unfinished
// last line.
std::string numbered(int count, const std::map<int, std::string>& replaced = {}) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
        auto it = replaced.find(i);
        text += it != replaced.end() ? it->second : "line " + std::to_string(i);
        text += '\n';
    }
    return text;
}

TEST_F(CompareWindowTest, StatusMessageTitleAndCounter) {
    auto left = openNamed("a.txt", "1\n2\n3\n4\n5\n");
    const fs::path right = file("b.txt", "1\nX\n3\n4\nY\n");
    // The call returns before the right side has been read. Until the window opens, the status
    // message is the one sign that something is happening, so it has to be persistent.
    DiffWindowController::present(left, right, &status);
    EXPECT_EQ(status.message, QStringLiteral("Comparing with b.txt…"));
    EXPECT_TRUE(status.persistent);
    EXPECT_TRUE(DiffWindowController::openControllers().empty());

    ASSERT_TRUE(loop().runUntil([] { return !DiffWindowController::openControllers().empty(); }));
    auto& controller = *DiffWindowController::openControllers().back();
    // The opened window takes over from the message, which must not stay behind in the asking
    // window.
    EXPECT_TRUE(status.message.isEmpty());
    EXPECT_EQ(controller.window()->windowTitle(), QStringLiteral("Compare: a.txt ↔ b.txt"));
    EXPECT_TRUE(controller.window()->isVisible());
    settle(controller);
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 2 differences"));
    EXPECT_EQ(controller.currentBlock(), 0);

    // While a computation runs the counter says so and nothing can be copied.
    controller.recompute();
    // The counter changes within the call to recompute, before the event loop runs again, so the
    // old result can't be taken for the new one.
    EXPECT_EQ(controller.counterText(), QStringLiteral("Comparing…"));
    EXPECT_FALSE(controller.copyLeftButton()->isEnabled());
    settle(controller);
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 2 differences"));
}

TEST_F(CompareWindowTest, CounterTexts) {
    struct Case {
        std::string left, right;
        QString counter;
    } cases[] = {
        {"a\nb\n", "a\nb\n", QStringLiteral("No differences")},
        {"a\nb\n", "a\nc\n", QStringLiteral("1 of 1 difference")},
        {"a\nb\nc\nd\n", "x\nb\ny\nd\n", QStringLiteral("1 of 2 differences")},
    };
    // Neighbouring changed lines would count as one block; in the third case the equal line b
    // separates a/x from c/y, which makes two.
    for (const auto& c : cases) {
        auto left = openNamed("l.txt", c.left);
        auto& controller = present(left, file("r.txt", c.right));
        EXPECT_EQ(controller.counterText(), c.counter) << c.left;
        // Closing takes the controller off the list of open ones, so each case starts without the
        // window of the one before.
        controller.window()->close();
    }
}

TEST_F(CompareWindowTest, UnreadableRightFileSaysCouldNotCompare) {
    auto left = openNamed("a.txt", "a\n");
    DiffWindowController::present(left, dir / "missing.txt", &status);
    // The message appears even for a file that doesn't exist, because the failure is found only
    // when the file is read, after present has returned.
    EXPECT_FALSE(status.message.isEmpty());
    ASSERT_TRUE(loop().runUntil([&] { return !presenter->warnings.empty(); }));
    EXPECT_EQ(presenter->warnings[0].message, QStringLiteral("Couldn't compare"));
    EXPECT_EQ(presenter->warnings[0].informative,
              QStringLiteral("“missing.txt” couldn't be read for comparison."));
    // A failed reading ends like a successful one for the asking window: its message is taken
    // back. No compare window was opened, so there is none to close.
    EXPECT_TRUE(status.message.isEmpty());
    EXPECT_TRUE(DiffWindowController::openControllers().empty());
}

TEST_F(CompareWindowTest, PreviousAndNextClampAndFollowTheirKeysAndCtrlWCloses) {
    auto left = openNamed("a.txt", numbered(40));
    auto& controller = present(left, file("b.txt", numbered(40, {{5, "x"}, {20, "y"}, {35, "z"}})));
    // Shortcuts are delivered only to the active window, so the key presses below would be lost
    // without this wait.
    controller.window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(controller.window()));

    // Presses Ctrl with the key and returns the block that is current afterwards, so each
    // expectation shows one step through blocks 0, 1 and 2.
    const auto ctrl = [&](Qt::Key key) {
        QTest::keyClick(controller.window(), key, Qt::ControlModifier);
        return controller.currentBlock();
    };
    EXPECT_EQ(controller.currentBlock(), 0);
    EXPECT_EQ(ctrl(Qt::Key_Up), 0);  // the first stays
    EXPECT_EQ(ctrl(Qt::Key_Down), 1);
    EXPECT_EQ(controller.counterText(), QStringLiteral("2 of 3 differences"));
    EXPECT_EQ(ctrl(Qt::Key_Down), 2);
    EXPECT_EQ(ctrl(Qt::Key_Down), 2);  // the last stays
    EXPECT_EQ(ctrl(Qt::Key_Up), 1);
    controller.action(QStringLiteral("previousDifference"))->trigger();
    EXPECT_EQ(controller.currentBlock(), 0);
    // The view keeps its own highlighted block, which has to follow the controller's current one.
    EXPECT_EQ(controller.contentView()->highlightedBlock, 0);

    // Ctrl+W closes the window, as it closes a document window.
    QTest::keyClick(controller.window(), Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(DiffWindowController::openControllers().empty());

    // No differences: both do nothing.
    auto same = openNamed("c.txt", "a\n");
    auto& idle = present(same, file("d.txt", "a\n"));
    idle.nextDifference();
    idle.previousDifference();
    // -1 stands for no current block. The two calls before it must leave it alone instead of
    // clamping it to 0, which would name a block that doesn't exist.
    EXPECT_EQ(idle.currentBlock(), -1);
    EXPECT_EQ(idle.counterText(), QStringLiteral("No differences"));
}

TEST_F(CompareWindowTest, SelectingScrollsTheBlockIntoViewAndARowClickDoesNot) {
    auto left = openNamed("a.txt", numbered(400));
    auto& controller = present(left, file("b.txt", numbered(400, {{10, "x"}, {300, "y"}})));
    ui::DiffContentView& view = *controller.contentView();
    // At this height the view can't hold all 400 rows of 18 pixels (7200), and row 299 starts at
    // 5382, so the second block is out of view until something scrolls.
    controller.window()->resize(900, 500);
    EXPECT_EQ(view.originY(), 0);

    controller.nextDifference();  // rows 299 ..< 300
    const int64_t row = 299;
    // At least 80 pixels stay free above and below the block: for row 299 the origin may be at
    // most 5382 - 80 = 5302, and the lower edge must reach at least 5400 + 80 = 5480.
    EXPECT_LE(view.originY(), row * 18 - 80);
    EXPECT_GE(view.originY() + view.viewport()->height(), (row + 1) * 18 + 80);

    // A click on a row of another block makes it current without scrolling;
    // a click on an unchanged row keeps it.
    view.setOriginY(0);
    // Turns a row into a point of the viewport by taking off the scroll origin; the added 9 aims
    // at the middle of an 18-pixel row. The row must be in view, or the click lands outside.
    const auto clickRow = [&](int64_t r) {
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                          QPoint(100, static_cast<int>(r * 18 - view.originY() + 9)));
    };
    clickRow(9);
    EXPECT_EQ(controller.currentBlock(), 0);
    EXPECT_EQ(view.originY(), 0);
    clickRow(3);
    EXPECT_EQ(controller.currentBlock(), 0);
    // Puts row 299 at 5382 - 5220 = 162 pixels from the top, close enough to click. It is in view
    // but not where a scrolling selection has to leave it for certain, so the origin is compared
    // afterwards.
    view.setOriginY(290 * 18);
    const int64_t origin = view.originY();
    clickRow(299);
    EXPECT_EQ(controller.currentBlock(), 1);
    EXPECT_EQ(view.originY(), origin);
    EXPECT_EQ(controller.counterText(), QStringLiteral("2 of 2 differences"));
}

TEST_F(CompareWindowTest, QuickOptionTogglesInstallOnlyTheLastResultKeepingTheIndexClamped) {
    auto left = openNamed("a.txt", "a\nB\nc\nD\ne\nF\ng\nH\ni\nJ\nk\n");
    auto& controller = present(left, file("b.txt", "a\nb\nc\nd\ne\nf\ng\nh2\ni\nj2\nk\n"));
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 5 differences"));
    for (int i = 0; i < 3; ++i) controller.nextDifference();
    EXPECT_EQ(controller.currentBlock(), 3);

    // Two quick clicks start two computations, and the second replaces the first. The generation
    // goes up by two, yet a single result is installed, computed with both options on.
    const int64_t before = controller.computeGeneration();
    controller.caseCheck()->click();
    controller.whitespaceCheck()->click();
    EXPECT_EQ(controller.computeGeneration(), before + 2);
    EXPECT_EQ(controller.counterText(), QStringLiteral("Comparing…"));
    settle(controller);
    EXPECT_TRUE(controller.options().ignoreCase);
    EXPECT_TRUE(controller.options().ignoreWhitespace);
    // H/h2 and J/j2 remain: the fourth difference becomes the last one.
    EXPECT_EQ(controller.counterText(), QStringLiteral("2 of 2 differences"));
    // Index 3 no longer exists among two blocks, so it is clamped to the last one, 1.
    EXPECT_EQ(controller.currentBlock(), 1);

    // With case counting again the five differences return. The index stays at the clamped 1 and
    // doesn't jump back to 3; ignoring whitespace is still on but changes nothing in these lines.
    controller.caseCheck()->click();
    settle(controller);
    EXPECT_EQ(controller.counterText(), QStringLiteral("2 of 5 differences"));
}

TEST_F(CompareWindowTest, ActivationRechecksTheRightFileOnceAndRefreshesEditedDocuments) {
    auto left = openNamed("a.txt", "a\nb\nc\n");
    const fs::path right = file("b.txt", "a\nx\nc\n");
    auto& controller = present(left, right);
    controller.windowBecameActive();  // nothing changed: nothing happens
    EXPECT_FALSE(controller.computeInFlight());

    // The added line would make a second difference if it were read. The counter below stays at
    // one, which shows that the window goes on comparing the lines it read when it opened.
    test::writeFile(right, "a\nx\nc\nmore\n");
    controller.windowBecameActive();
    EXPECT_TRUE(controller.computeInFlight());
    settle(controller);
    EXPECT_EQ(controller.noticeText(),
              QStringLiteral("“b.txt” changed on disk — close and reopen Compare to refresh"));
    // Compared again over the same lines; the notice once.
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 1 difference"));
    // The change on disk has been reported, so another activation must not start a computation for
    // it again.
    controller.windowBecameActive();
    EXPECT_FALSE(controller.computeInFlight());
    controller.recompute();
    settle(controller);
    EXPECT_EQ(controller.noticeText(), QString());

    // An edit of the left document in its window.
    ASSERT_TRUE(left->applyEdit({2, 3}, std::string_view("x"), {2, 2}).applied);
    // The edit turned b into x, so the left side now equals the right side as it was first read.
    // The line "more" on disk still doesn't count, hence no differences below.
    loop().runPending();
    controller.windowBecameActive();
    settle(controller);
    EXPECT_EQ(controller.noticeText(), QStringLiteral("updated to match the document"));
    EXPECT_EQ(controller.counterText(), QStringLiteral("No differences"));
    // The activation event of the window runs the same check.
    ASSERT_TRUE(left->applyEdit({0, 1}, std::string_view("z"), {0, 0}).applied);
    loop().runPending();
    // sendEvent delivers the event before it returns, so the computation must already be running
    // at the next check.
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(controller.window(), &activate);
    EXPECT_TRUE(controller.computeInFlight());
    settle(controller);
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 1 difference"));
}

TEST_F(CompareWindowTest, CopyButtonsAndCopyRightTooltip) {
    auto left = openNamed("a.txt", "a\nb\n");
    // The right side from disk: Copy Right never.
    auto& disk = present(left, file("disk.txt", "a\nc\n"));
    // A right side that is only a file has no document to write into, so its button stays off and
    // the tooltip tells how to get one.
    EXPECT_TRUE(disk.copyLeftButton()->isEnabled());
    EXPECT_FALSE(disk.copyRightButton()->isEnabled());
    EXPECT_EQ(disk.copyRightButton()->toolTip(),
              QStringLiteral("Open disk.txt in Tavrin to copy changes into it"));
    EXPECT_EQ(
        disk.copyLeftButton()->toolTip(),
        QStringLiteral("Replace the selected change in the left document with the right side"));

    // The right side open in an editor window.
    auto right = openNamed("open.txt", "a\nc\n");
    // The comparison below is given only a path. The document shown in an editor under that path
    // is what makes the right side writable.
    showInEditor(right);
    auto& both = present(left, right->url());
    EXPECT_TRUE(both.copyLeftButton()->isEnabled());
    EXPECT_TRUE(both.copyRightButton()->isEnabled());
    EXPECT_EQ(both.copyRightButton()->toolTip(),
              QStringLiteral("Replace the selected change in open.txt with the left side"));
    // Closed documents disable both, and the tooltip asks to open the file.
    right->tearDown();
    // The test asks for the refresh itself, since it closes the document without activating the
    // compare window. The tooltip must return to the text used for a file that isn't open.
    both.updateButtons();
    EXPECT_FALSE(both.copyRightButton()->isEnabled());
    EXPECT_EQ(both.copyRightButton()->toolTip(),
              QStringLiteral("Open open.txt in Tavrin to copy changes into it"));

    // A read-only left document, and a left side cut by the budget of a
    // slice: never Copy Left.
    auto readOnly = openNamed("ro.txt", "a\nb\n", document::LargeFileOpenMode::readOnlyInspect());
    // The button and the menu action are two ways to the same copy, so both must be off when the
    // left document can't be edited.
    auto& inspect = present(readOnly, file("r2.txt", "a\nc\n"));
    EXPECT_FALSE(inspect.copyLeftButton()->isEnabled());
    EXPECT_FALSE(inspect.action(QStringLiteral("copyChangeLeft"))->isEnabled());
}

TEST_F(CompareWindowTest, CopyChangeThroughTheWindow) {
    auto left = openNamed("a.txt", "a\nb1\nb2\nz\nend\n");
    auto right = openNamed("b.txt", "a\nc1\nc2\nc3\nz\n");
    showInEditor(right);
    auto& controller = present(left, right->url());
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 2 differences"));

    // The first block pairs b1 and b2 with c1, c2 and c3. The copy replaces two lines by three,
    // and the notice counts the lines written, not those replaced.
    controller.copyLeftButton()->click();
    // The document changes within the click. The comparison follows later, so the notice and the
    // counter are read only after settle.
    EXPECT_EQ(bytesOf(*left), "a\nc1\nc2\nc3\nz\nend\n");
    ASSERT_EQ(host->edited.size(), 1u);
    EXPECT_EQ(host->edited[0], left.get());
    settle(controller);
    EXPECT_EQ(controller.noticeText(),
              QStringLiteral("Copied 3 lines — Ctrl+Z in the document window restores"));
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 1 difference"));

    // The remaining block (a line only on the left) copied to the right
    // removes nothing there: it inserts; copied to the left it removes.
    controller.copyLeftButton()->click();
    settle(controller);
    // The right side of this block is empty, so copying it to the left deletes "end". No line was
    // copied, which is why the notice speaks of a removal.
    EXPECT_EQ(bytesOf(*left), "a\nc1\nc2\nc3\nz\n");
    EXPECT_EQ(controller.noticeText(),
              QStringLiteral("Removed the change — Ctrl+Z in the document window restores"));
    EXPECT_EQ(controller.counterText(), QStringLiteral("No differences"));
    // Each copy is one undo step of the document.
    ASSERT_TRUE(left->history().undoBatch());
    // One undo brings back "end" alone. The first copy stays in the text, so the two copies were
    // not merged into one step.
    EXPECT_EQ(bytesOf(*left), "a\nc1\nc2\nc3\nz\nend\n");
    loop().runPending();
    // The undo happened in the document, not through the compare window. The activation makes it
    // compare again, so that the block with "end" is there for Copy Right.
    controller.windowBecameActive();
    settle(controller);
    EXPECT_EQ(controller.noticeText(), QStringLiteral("updated to match the document"));
    controller.copyRightButton()->click();
    settle(controller);
    EXPECT_EQ(bytesOf(*right), "a\nc1\nc2\nc3\nz\nend\n");
    EXPECT_EQ(controller.noticeText(),
              QStringLiteral("Copied 1 line — Ctrl+Z in the document window restores"));
}

TEST_F(CompareWindowTest, CopyIntoADocumentChangedSinceTheComparisonIsNotWritten) {
    auto left = openNamed("a.txt", "a\nb\nc\n");
    auto& controller = present(left, file("b.txt", "a\nB\nc\n"));
    // The left document grows (an edit, a reload or tail growth) while the
    // compare window stays active: the old offsets are stale.
    ASSERT_TRUE(left->applyEdit({0, 0}, std::string_view("new\n"), {0, 0}).applied);
    // Four bytes were inserted at the front, so the line b moved from offset 2 to 6. A copy to the
    // old offset would overwrite the end of "new". The window isn't activated here, so the copy
    // itself has to notice the change.
    loop().runPending();
    controller.copyChangeLeft();
    EXPECT_EQ(bytesOf(*left), "new\na\nb\nc\n");
    settle(controller);
    EXPECT_EQ(controller.noticeText(), QStringLiteral("comparison out of date — recomputed"));
    // Compared again over the document as it is; now the copy goes in.
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 2 differences"));
    // Block 0 is now the line "new", which exists only on the left. Block 1 is b against B;
    // copying it must leave "new" in place.
    controller.selectBlock(1);
    controller.copyChangeLeft();
    settle(controller);
    EXPECT_EQ(bytesOf(*left), "new\na\nB\nc\n");
}

TEST_F(CompareWindowTest, CopyRefusedDuringASaveAndSilentWhileComputing) {
    auto left = openNamed("a.txt", "a\nb\n");
    auto& controller = present(left, file("b.txt", "a\nc\n"));
    controller.recompute();
    controller.copyChangeLeft();  // a computation runs: nothing at all
    EXPECT_EQ(bytesOf(*left), "a\nb\n");
    settle(controller);
    // The ignored copy leaves no notice behind, unlike the refusals, which explain themselves.
    EXPECT_EQ(controller.noticeText(), QString());

    // The copy falls between beginSave and endSave, so it is refused. The text is checked after
    // endSave to show that the refused copy isn't carried out late either.
    left->beginSave();
    controller.copyChangeLeft();
    settle(controller);
    left->endSave();
    EXPECT_EQ(bytesOf(*left), "a\nb\n");
    EXPECT_EQ(controller.noticeText(),
              QStringLiteral("copy refused — a save is in flight, try again"));
    // The notice lasts one result.
    controller.recompute();
    settle(controller);
    EXPECT_EQ(controller.noticeText(), QString());
}

TEST_F(CompareWindowTest, NoticesJoinWithTheTransientOneAndTheBudget) {
    std::string leftText, rightText;
    // The prefixes l and r leave no line in common, so 1500 lines against 1501 go over the
    // comparison budget and end up as a single block.
    for (int i = 0; i < 1500; ++i) {
        leftText += "l" + std::to_string(i) + "\n";
        rightText += "r" + std::to_string(i) + "\n";
    }
    auto left = openNamed("a.txt", leftText);
    auto& controller =
        present(left, file("b.txt", std::string("\xEF\xBB\xBF") + "x\r\n" + rightText));
    // Only the first line on the right ends in CRLF, yet that decides the side's line ending in
    // the notice. Both notices share one text, joined by a middle dot.
    EXPECT_EQ(controller.noticeText().toStdString(),
              "line endings differ (left LF, right CRLF) and are not compared · differences "
              "exceed the comparison budget — middle shown as one block");
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 1 difference"));
}

TEST_F(CompareWindowTest, ReportIsSavedThroughThePanel) {
    auto left = openNamed("a.txt", "a\nb\nc\n");
    auto& controller = present(left, file("b.txt", "a\nx\nc\nd\n"));
    presenter->saveAnswer = dir / "out" / "compare-report.txt";
    fs::create_directory(dir / "out");
    // The action asks for the name, and the file is written before trigger returns, so it can be
    // read at once.
    controller.action(QStringLiteral("saveReport"))->trigger();
    EXPECT_EQ(presenter->proposedName, QStringLiteral("compare-report.txt"));
    EXPECT_EQ(test::readFile(*presenter->saveAnswer),
              "Tavrin compare report\nLeft:  a.txt (3 lines)\nRight: b.txt (4 lines)\n"
              "Options: ignore whitespace off, ignore case off\nDifferences: 2\n\n"
              "@@ L2-2 R2-2 @@\n- b\n+ x\n\n@@ L- R4-4 @@\n+ d\n\n");

    // The options line follows the checkboxes.
    controller.whitespaceCheck()->click();
    // While computing: a beep and no panel.
    controller.saveReport();
    // The click on the checkbox has started a computation, so there is no finished result to
    // report. The panel count stays at the one from the first save.
    EXPECT_EQ(presenter->beeps, 1);
    EXPECT_EQ(presenter->panels, 1);
    settle(controller);
    controller.saveReport();
    EXPECT_NE(test::readFile(*presenter->saveAnswer).find("ignore whitespace on"),
              std::string::npos);

    // A write that fails: the alert with the system's description.
    presenter->saveAnswer = dir / "no-such-folder" / "r.txt";
    // The panel's answer names a folder that doesn't exist, so the write fails after the name was
    // chosen, and the alert passes on the reason given by the system.
    controller.saveReport();
    ASSERT_EQ(presenter->warnings.size(), 1u);
    EXPECT_EQ(presenter->warnings[0].message, QStringLiteral("Couldn't save the report"));
    EXPECT_TRUE(presenter->warnings[0].informative.contains(QStringLiteral("No such file")));
    // A cancelled panel writes nothing.
    presenter->saveAnswer.reset();
    controller.saveReport();
    // The one warning is from the failed write above; cancelling adds none.
    EXPECT_EQ(presenter->warnings.size(), 1u);
}

TEST_F(CompareWindowTest, ClosingRemovesTheWorkingCopyAndTheController) {
    // Windows-1252: enough text for the detector to be sure.
    std::string latin, utf8;
    for (int i = 0; i < 40; ++i) {
        // The literal is split before the last e because a hex escape takes in every hex digit
        // that follows: "\xE9e" would be read as one number.
        latin +=
            "caf\xE9 cr\xE8me br\xFBl\xE9"
            "e\n";
        utf8 +=
            "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9"
            "e\n";
    }
    auto left = openNamed("a.txt", utf8);
    auto& controller = present(left, file("latin.txt", latin));
    // Text that isn't Unicode is converted into a working copy on disk, and the comparison reads
    // that copy. The assertion comes first because the next line follows the pointer.
    ASSERT_TRUE(controller.inputs().rightScratch);
    // Keeps a path of its own, because the controller and its inputs go away when the window
    // closes.
    const fs::path copy = controller.inputs().rightScratch->url;
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(controller.noticeText(), QStringLiteral("Windows-1252 source compared as Unicode"));
    EXPECT_EQ(controller.counterText(), QStringLiteral("No differences"));
    controller.window()->close();
    // The copy is gone as soon as close returns, without waiting for the event loop.
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_TRUE(DiffWindowController::openControllers().empty());
    // Qt deletes objects marked with deleteLater when this event is delivered, so sending it here
    // lets such deletions happen inside the test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(CompareWindowTest, RightDocumentOpenInAnEditorIsComparedWithItsUnsavedText) {
    auto left = openNamed("a.txt", "a\nb\n");
    auto right = openNamed("b.txt", "a\nb\n");
    ASSERT_TRUE(right->applyEdit({2, 3}, std::string_view("c"), {2, 2}).applied);
    // The edit from b to c isn't saved. Without it both texts are equal, so the one difference
    // found below can only come from the open document.
    loop().runPending();
    showInEditor(right);
    auto& controller = present(left, right->url());
    EXPECT_EQ(controller.rightDocument(), right);
    EXPECT_EQ(controller.noticeText(),
              QStringLiteral("right side is the open document's text, unsaved edits included"));
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 1 difference"));

    // The document's own file (the external-change prompt): read from disk.
    showInEditor(left);
    // The path belongs to the left document, which is open in an editor. Taking its open text for
    // the right side too would compare it with itself and never show a difference, so the file is
    // mapped instead.
    auto& own = present(left, left->url());
    EXPECT_EQ(own.rightDocument(), nullptr);
    EXPECT_TRUE(own.inputs().rightMMap);
}

// Both steps of a comparison are listed as "Compare" jobs. Cancelling the
// reading opens no window and takes the status message back; cancelling a
// computation leaves the window idle with the counter saying so; a
// computation replaced by a newer one ends as cancelled without a word.
TEST_F(CompareWindowTest, EachStepIsAJobWhoseCancelStopsIt) {
    test::InstalledRecordingJobs installed;
    auto& entries = installed.jobs->entries;
    auto left = openNamed("a.txt", numbered(200));
    const fs::path right = file("b.txt", numbered(200, {{5, "x"}}));
    DiffWindowController::present(left, right, &status);
    // The reading is listed as a job before present returns, so it can be cancelled before any
    // window exists.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->title, "Compare");
    entries[0]->cancel();
    ASSERT_TRUE(loop().runUntil([&] { return status.message.isEmpty(); }));
    // Gives a late result the chance to arrive, so the empty list below shows that the cancelled
    // reading opens no window.
    loop().runPending();
    EXPECT_TRUE(DiffWindowController::openControllers().empty());

    auto& controller = present(left, right);
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 1 difference"));
    controller.recompute();
    // New jobs are added at the end, so the one just started is the last. Its index is kept
    // because later computations make the list longer.
    const size_t cancelledAt = entries.size() - 1;
    entries[cancelledAt]->cancel();
    settle(controller);
    EXPECT_EQ(controller.counterText(), QStringLiteral("Comparison cancelled"));
    EXPECT_EQ(entries[cancelledAt]->summary, "cancelled");

    controller.recompute();
    const size_t replacedAt = entries.size() - 1;
    // Starts while the computation before it is still running, which ends that one as cancelled.
    // The counter must show the newer result and not "Comparison cancelled".
    controller.recompute();
    settle(controller);
    EXPECT_EQ(entries[replacedAt]->summary, "cancelled");
    // The job that ran to its end has an empty summary, which tells it apart from the two
    // cancelled computations.
    EXPECT_EQ(entries.back()->summary, "");
    EXPECT_EQ(controller.counterText(), QStringLiteral("1 of 1 difference"));
}

}  // namespace
}  // namespace tavrin::compare::testing
