// Folds in the editor window: the commands at the caret, the gutter's marks
// and chevrons, Fold All as a job (cancel, a document that changed), revealing
// hidden lines, folds across edits and filters, CSV mode and the folds badge.
// Real files in a temporary folder, the manual main loop.

#include <functional>

#include "LineEditSites.h"
#include "RecordingJobs.h"
#include "WindowTestSupport.h"
#include "findui/FilterController.h"
#include "lognav/BookmarkStore.h"
#include "platform/Jobs.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/DocumentJobs.h"
#include "window/EditorWindowTesting.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/WindowFolding.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using storage::FoldAnchorState;
using storage::FoldKind;
using storage::FoldRange;
using window::EditorWindowController;

// Lines 0-6: line 0 opens a block of lines 1-5, line 2 a block of lines 3-4;
// line 6 is outside both.
constexpr std::string_view kNested =
    "block:\n"
    "    one\n"
    "    inner:\n"
    "        two\n"
    "        three\n"
    "    four\n"
    "end\n";

FoldRange indent(int64_t anchor, int64_t end) {
    return {anchor, end, FoldKind::indent};
}

class EditorWindowViewFoldTest : public WindowTest {
protected:
    static std::string message(EditorWindowController& controller) {
        return controller.statusBar()->banner.value_or("");
    }
    static void caretAtLine(EditorWindowController& controller, int64_t line, uint64_t column = 0) {
        const auto start = controller.tavrinDocument()->snapshot().lines().lineStart(line);
        ASSERT_TRUE(start.has_value());
        controller.activeEditorView().setSelection({*start + column, *start + column});
    }
    static void edit(EditorWindowController& controller, uint64_t at, std::string_view text) {
        const auto outcome =
            controller.tavrinDocument()->applyEdit({at, at}, text, storage::Selection{at, at});
        ASSERT_TRUE(outcome.applied);
    }
    static std::vector<FoldRange> folds(EditorWindowController& controller) {
        return controller.folding().foldSet.folds();
    }
    // Lines an indented block of `inner` lines repeated `blocks` times.
    static std::string blocks(int count, int inner) {
        std::string text;
        for (int b = 0; b < count; ++b) {
            text += "head " + std::to_string(b) + "\n";
            for (int i = 0; i < inner; ++i) text += "  body\n";
        }
        return text;
    }
    // Runs the loop until a Fold All started before has ended.
    void finishJob(EditorWindowController& controller) {
        auto* strip = controller.filter().jobStrip();
        ASSERT_TRUE(loop().runUntil(
            [&] { return strip->isHidden() && controller.jobs().runningCount() == 0; }));
        loop().runPending();
    }
};

TEST_F(EditorWindowViewFoldTest, FoldAndUnfoldAtTheCaret) {
    auto& controller = open("nested.txt", kNested);
    // No region holds the last line.
    caretAtLine(controller, 6);
    controller.folding().foldCurrentRegion();
    EXPECT_EQ(message(controller), "No foldable region at the cursor");
    EXPECT_TRUE(controller.folding().foldSet.empty());

    // The innermost region around the caret; the caret goes to its anchor.
    caretAtLine(controller, 3, 5);
    controller.folding().foldCurrentRegion();
    EXPECT_EQ(folds(controller), std::vector<FoldRange>{indent(2, 4)});
    const auto anchorStart = controller.tavrinDocument()->snapshot().lines().lineStart(2);
    EXPECT_EQ(controller.activeEditorView().selection(),
              (storage::Selection{*anchorStart, *anchorStart}));
    auto& renderer = controller.editorView().renderer();
    ASSERT_TRUE(renderer.foldProjection);
    EXPECT_EQ(renderer.foldProjection->visibleLineCount(), 5);
    // Again on the anchor: the same region, nothing changes.
    controller.folding().foldCurrentRegion();
    EXPECT_EQ(folds(controller), std::vector<FoldRange>{indent(2, 4)});
    // From line 1 the enclosing block folds around the first fold.
    caretAtLine(controller, 1);
    controller.folding().foldCurrentRegion();
    EXPECT_EQ(folds(controller), (std::vector<FoldRange>{indent(0, 5), indent(2, 4)}));
    EXPECT_EQ(renderer.foldProjection->visibleLineCount(), 2);

    // Unfold takes the outermost fold holding the caret; off folds it does nothing.
    caretAtLine(controller, 6);
    controller.folding().unfoldCurrentRegion();
    EXPECT_EQ(controller.folding().foldSet.size(), 2u);
    caretAtLine(controller, 0);
    controller.folding().unfoldCurrentRegion();
    EXPECT_EQ(folds(controller), std::vector<FoldRange>{indent(2, 4)});
    controller.folding().unfoldAllFolds();
    EXPECT_TRUE(controller.folding().foldSet.empty());
    EXPECT_FALSE(renderer.foldProjection);
}

TEST_F(EditorWindowViewFoldTest, TheGutterShowsDetectedRegionsAndChevronsToggleThem) {
    auto& controller = open("gutter.txt", kNested);
    // Nothing detected yet: the first question schedules one detection.
    EXPECT_EQ(controller.folding().foldState(0), std::nullopt);
    EXPECT_TRUE(controller.folding().foldDetectionScheduled);
    ASSERT_TRUE(loop().runUntil([&] { return !controller.folding().foldDetectionScheduled; }));
    ASSERT_EQ(controller.folding().detectedFolds.size(), 1u);
    EXPECT_EQ(controller.folding().detectedFolds[0].first, 0);
    EXPECT_EQ(controller.folding().detectedFolds[0].end, 7);
    EXPECT_EQ(controller.folding().foldState(0), FoldAnchorState::foldable());
    EXPECT_EQ(controller.folding().foldState(2), FoldAnchorState::foldable());
    EXPECT_EQ(controller.folding().foldState(1), std::nullopt);

    // A chevron folds its own region only, and unfolds it again.
    controller.folding().toggleFold(1);
    EXPECT_TRUE(controller.folding().foldSet.empty());
    controller.folding().toggleFold(2);
    EXPECT_EQ(controller.folding().foldState(2), FoldAnchorState::folded(2));
    controller.folding().toggleFold(2);
    EXPECT_EQ(controller.folding().foldState(2), FoldAnchorState::foldable());

    // An edit moves the detected window: its marks stand (what the gutter
    // shows) and the next question detects again.
    edit(controller, 0, "x");
    ASSERT_EQ(controller.folding().detectedFolds.size(), 1u);
    EXPECT_TRUE(controller.folding().detectedFolds[0].moved);
    EXPECT_EQ(controller.folding().foldState(0), FoldAnchorState::foldable());
    EXPECT_TRUE(controller.folding().foldDetectionScheduled);
    // A detection of an older document is dropped: the moved window stays.
    edit(controller, 0, "y");
    ASSERT_TRUE(loop().runUntil([&] { return !controller.folding().foldDetectionScheduled; }));
    ASSERT_EQ(controller.folding().detectedFolds.size(), 1u);
    EXPECT_TRUE(controller.folding().detectedFolds[0].moved);
    // Asked again, the lines are detected as they are now.
    EXPECT_EQ(controller.folding().foldState(1), std::nullopt);
    ASSERT_TRUE(loop().runUntil([&] { return !controller.folding().foldDetectionScheduled; }));
    ASSERT_EQ(controller.folding().detectedFolds.size(), 1u);
    EXPECT_FALSE(controller.folding().detectedFolds[0].moved);
    EXPECT_EQ(controller.folding().foldState(2), FoldAnchorState::foldable());
    EXPECT_FALSE(controller.folding().foldDetectionScheduled);
}

TEST_F(EditorWindowViewFoldTest, DetectedMarksMoveWithTheirLinesAcrossAnEdit) {
    // kNested's anchors are lines 0 and 2, detected over lines 0-6.
    struct Case {
        const char* name;
        uint64_t from, to;
        std::string_view text;
        std::vector<int64_t> anchors;
        int64_t first, end;
    };
    const Case cases[] = {
        {"typed in line 0", 0, 0, "x", {0, 2}, 0, 7},
        // Line 2 is line 3 now.
        {"Return at line 1's end", 14, 14, "\n", {0, 3}, 0, 8},
        // Line 3 joins line 2, which keeps its mark until detected again.
        {"line 3 joined to line 2", 25, 26, "", {0, 2}, 0, 6},
        // Lines 1 and 2 go, and line 2's mark with them.
        {"lines 1 and 2 deleted", 7, 26, "", {0}, 0, 5},
    };
    for (const Case& c : cases) {
        auto& controller = open("moved.txt", kNested);
        EXPECT_EQ(controller.folding().foldState(0), std::nullopt) << c.name;
        ASSERT_TRUE(loop().runUntil([&] { return !controller.folding().foldDetectionScheduled; }));
        ASSERT_EQ(controller.folding().detectedFolds.size(), 1u) << c.name;
        const auto outcome = controller.tavrinDocument()->applyEdit(
            {c.from, c.to}, c.text, storage::Selection{c.from, c.from});
        ASSERT_TRUE(outcome.applied) << c.name;
        ASSERT_EQ(controller.folding().detectedFolds.size(), 1u) << c.name;
        const auto& moved = controller.folding().detectedFolds[0];
        EXPECT_TRUE(moved.moved) << c.name;
        EXPECT_EQ(moved.anchors, c.anchors) << c.name;
        EXPECT_EQ(moved.first, c.first) << c.name;
        EXPECT_EQ(moved.end, c.end) << c.name;
        controller.closeWindow();
    }
}

// The document moves the detected window and its anchors with its lines
// through every change: an edit before, inside and after them, its undo and
// redo, a reload. Each step starts from the state the one before left.
TEST_F(EditorWindowViewFoldTest, TheDocumentMovesDetectedMarksThroughEditsUndoRedoAndReload) {
    // kNested and 500 lines more: anchors 0 and 2, detected over lines 0-399.
    std::string text(kNested);
    for (int i = 0; i < 500; ++i) text += "x\n";
    auto& controller = open("followed.txt", text);
    EXPECT_EQ(controller.folding().foldState(0), std::nullopt);
    ASSERT_TRUE(loop().runUntil([&] { return !controller.folding().foldDetectionScheduled; }));
    ASSERT_EQ(controller.folding().detectedFolds.size(), 1u);
    ASSERT_EQ(controller.folding().detectedFolds[0].end, 400);
    auto* document = controller.tavrinDocument().get();
    const auto editAt = [&](uint64_t from, uint64_t to, std::string_view inserted) {
        ASSERT_TRUE(
            document->applyEdit({from, to}, inserted, storage::Selection{from, from}).applied);
    };
    struct Step {
        const char* name;
        std::function<void()> run;
        std::vector<int64_t> anchors;
        int64_t first, end;
    };
    const Step steps[] = {
        // Line 1 splits: line 2's anchor and the window's end move down.
        {"Return inside line 1, before the inner anchor",
         [&] { editAt(10, 10, "\n"); },
         {0, 3},
         0,
         401},
        {"undo", [&] { controller.editorView().undo(); }, {0, 2}, 0, 400},
        {"redo", [&] { controller.editorView().redo(); }, {0, 3}, 0, 401},
        // Lines 4 and 5 (the inner block's body) go: the anchors stay.
        {"lines inside the inner block deleted", [&] { editAt(27, 53, ""); }, {0, 3}, 0, 399},
        {"typed after the window",
         [&] { editAt(document->length(), document->length(), "z\n"); },
         {0, 3},
         0,
         399},
        // The inner anchor's line joins line 2: its mark goes.
        {"line 3 joined to line 2", [&] { editAt(15, 16, ""); }, {0}, 0, 398},
        {"undo of the join", [&] { controller.editorView().undo(); }, {0}, 0, 399},
        // A reload leaves the marks where they are (the next question
        // detects the lines as they are on disk).
        {"reload", [&] { ASSERT_TRUE(document->reloadFromDisk(false)); }, {0}, 0, 399},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        if (HasFatalFailure()) return;
        ASSERT_EQ(controller.folding().detectedFolds.size(), 1u);
        const auto& moved = controller.folding().detectedFolds[0];
        EXPECT_EQ(moved.anchors, step.anchors);
        EXPECT_EQ(moved.first, step.first);
        EXPECT_EQ(moved.end, step.end);
    }
    // Asked again, the lines are detected as they are now.
    EXPECT_EQ(controller.folding().foldState(1), std::nullopt);
    ASSERT_TRUE(loop().runUntil([&] { return !controller.folding().foldDetectionScheduled; }));
    ASSERT_EQ(controller.folding().detectedFolds.size(), 1u);
    EXPECT_FALSE(controller.folding().detectedFolds[0].moved);
    EXPECT_EQ(controller.folding().detectedFolds[0].anchors, (std::vector<int64_t>{0, 2}));
}

TEST_F(EditorWindowViewFoldTest, DistantLinesKeepTheirDetectedRegionsSideBySide) {
    auto& controller = open("distant.txt", blocks(2'000, 3));  // blocks every 4 lines
    // Two lines far apart asked at once, as two panes' frames ask: the second
    // is detected when the first detection returns.
    EXPECT_EQ(controller.folding().foldState(0), std::nullopt);
    EXPECT_EQ(controller.folding().foldState(6'000), std::nullopt);
    ASSERT_TRUE(loop().runUntil([&] {
        return controller.folding().detectedFolds.size() == 2 &&
               !controller.folding().foldDetectionScheduled;
    }));
    const uint64_t epoch = controller.folding().foldDetectionEpoch;
    for (int turn = 0; turn < 3; ++turn) {
        EXPECT_EQ(controller.folding().foldState(0), FoldAnchorState::foldable());
        EXPECT_EQ(controller.folding().foldState(6'000), FoldAnchorState::foldable());
        EXPECT_EQ(controller.folding().foldState(6'001), std::nullopt);
    }
    EXPECT_FALSE(controller.folding().foldDetectionScheduled);
    EXPECT_EQ(controller.folding().foldDetectionEpoch, epoch);

    // Further places push out the oldest window.
    for (const int64_t line : {2'000, 3'000, 4'000}) {
        EXPECT_EQ(controller.folding().foldState(line), std::nullopt);
        ASSERT_TRUE(loop().runUntil([&] { return !controller.folding().foldDetectionScheduled; }));
    }
    ASSERT_EQ(controller.folding().detectedFolds.size(),
              window::WindowFolding::kDetectedFoldWindows);
    EXPECT_EQ(controller.folding().detectedFolds.front().first,
              6'000 - window::WindowFolding::kFoldDetectionAbove);
    EXPECT_EQ(controller.folding().foldState(4'000), FoldAnchorState::foldable());
    EXPECT_EQ(controller.folding().foldState(0), std::nullopt);
    EXPECT_TRUE(controller.folding().foldDetectionScheduled);
}

TEST_F(EditorWindowViewFoldTest, EditsDropOverlappingFoldsAndShiftLaterOnes) {
    auto& controller = open("edits.txt", blocks(3, 3));  // blocks at lines 0, 4, 8
    controller.folding().foldSet.add(indent(4, 7));
    controller.folding().foldSet.add(indent(8, 11));
    controller.folding().applyFoldProjection();
    // A new line above both folds moves them down.
    edit(controller, 0, "new\n");
    EXPECT_EQ(folds(controller), (std::vector<FoldRange>{indent(5, 8), indent(9, 12)}));
    // A line inserted inside the first fold drops it.
    const auto inside = controller.tavrinDocument()->snapshot().lines().lineStart(6);
    edit(controller, *inside, "more\n");
    EXPECT_EQ(folds(controller), std::vector<FoldRange>{indent(10, 13)});
    ASSERT_TRUE(controller.editorView().renderer().foldProjection);
    EXPECT_EQ(controller.editorView().renderer().foldProjection->visibleLineCount(), 14 - 3);
}

// Folds made by the user follow the text through every change: edits
// before, inside and after them, undo and redo, edits at many sites. Each
// step starts from the state the one before left.
TEST_F(EditorWindowViewFoldTest, FoldsFollowEditsUndoRedoAndManySites) {
    // Blocks at lines 0, 4, 8 and 12; the last one stays unfolded.
    auto& controller = open("followed-folds.txt", blocks(4, 3));
    controller.folding().foldSet.add(indent(4, 7));
    controller.folding().foldSet.add(indent(8, 11));
    controller.folding().applyFoldProjection();
    auto* document = controller.tavrinDocument().get();
    const auto at = [&](int64_t line, uint64_t column) {
        return *document->snapshot().lines().lineStart(line) + column;
    };
    struct Step {
        const char* name;
        std::function<void()> run;
        std::vector<FoldRange> folds;
    };
    const Step steps[] = {
        {"a line added above",
         [&] { edit(controller, 0, "new\n"); },
         {indent(5, 8), indent(9, 12)}},
        {"undo", [&] { controller.editorView().undo(); }, {indent(4, 7), indent(8, 11)}},
        {"redo", [&] { controller.editorView().redo(); }, {indent(5, 8), indent(9, 12)}},
        {"typed after the folds",
         [&] { edit(controller, document->length(), "tail\n"); },
         {indent(5, 8), indent(9, 12)}},
        {"a line added inside the first",
         [&] { edit(controller, at(7, 0), "more\n"); },
         {indent(10, 13)}},
        // Undo takes the line out again; the dropped fold stays dropped.
        {"undo of it", [&] { controller.editorView().undo(); }, {indent(9, 12)}},
        {"redo of it", [&] { controller.editorView().redo(); }, {indent(10, 13)}},
        {"lines added at two sites above",
         [&] {
             const std::vector<storage::PieceTable::BulkEditSite> sites{
                 {{at(0, 0), at(0, 0)}, {'x', '\n'}}, {{at(2, 0), at(2, 0)}, {'y', '\n'}}};
             ASSERT_TRUE(document->applyLineEdits(sites, "Sites", {0, 0}).applied);
         },
         {indent(12, 15)}},
        {"typed in the anchor line", [&] { edit(controller, at(12, 1), "z"); }, {indent(12, 15)}},
        {"typed in a hidden line", [&] { edit(controller, at(13, 1), "z"); }, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        if (HasFatalFailure()) return;
        EXPECT_EQ(folds(controller), step.folds);
    }
}

TEST_F(EditorWindowViewFoldTest, RevealingAHiddenLineRemovesEveryFoldAroundItOnce) {
    auto& controller = open("reveal.txt", kNested);
    controller.folding().foldSet.add(indent(0, 5));
    controller.folding().foldSet.add(indent(2, 4));
    controller.folding().applyFoldProjection();
    EXPECT_FALSE(controller.folding().revealLineInsideFold(0));  // an anchor is visible
    EXPECT_FALSE(controller.folding().revealLineInsideFold(6));
    EXPECT_EQ(controller.folding().foldSet.size(), 2u);
    EXPECT_TRUE(controller.folding().revealLineInsideFold(3));
    EXPECT_TRUE(controller.folding().foldSet.empty());
    EXPECT_EQ(message(controller), "Line 4 was inside a fold \u2014 unfolded to reach it");
    EXPECT_FALSE(controller.editorView().renderer().foldProjection);
}

TEST_F(EditorWindowViewFoldTest, FoldAllReplacesTheFoldsAndReportsThemAsAJob) {
    auto& controller = open("all.txt", blocks(4, 2));
    controller.folding().foldSet.add(indent(1, 2));  // not a region of its own: replaced
    controller.folding().foldAllRegions();
    auto* strip = controller.filter().jobStrip();
    EXPECT_FALSE(strip->isHidden());
    EXPECT_EQ(strip->titleLabel()->text(), "Fold All");
    finishJob(controller);
    EXPECT_EQ(folds(controller),
              (std::vector<FoldRange>{indent(0, 2), indent(3, 5), indent(6, 8), indent(9, 11)}));
    EXPECT_EQ(strip->lastSummary(), "4 regions");
    EXPECT_EQ(controller.editorView().renderer().foldProjection->visibleLineCount(), 4);
}

TEST_F(EditorWindowViewFoldTest, FoldAllChangesNothingWhenCancelledOrTheDocumentChanged) {
    auto& controller = open("stale.txt", blocks(3, 2));
    controller.folding().foldSet.add(indent(3, 5));
    const auto before = folds(controller);

    // Cancelled from the job strip before the result arrives.
    controller.folding().foldAllRegions();
    controller.filter().jobStrip()->cancelButton()->click();
    finishJob(controller);
    EXPECT_EQ(folds(controller), before);
    EXPECT_EQ(controller.filter().jobStrip()->lastSummary(), "cancelled");

    // Edited meanwhile: the result is dropped with the message.
    controller.folding().foldAllRegions();
    edit(controller, controller.tavrinDocument()->length(), "tail\n");
    finishJob(controller);
    EXPECT_EQ(folds(controller), before);
    EXPECT_EQ(message(controller), "Fold All cancelled \u2014 document changed");
}

TEST_F(EditorWindowViewFoldTest, FoldAllIsListedInTheApplicationsJobsAndCancelledThroughThem) {
    InstalledRecordingJobs installed;
    auto& jobs = installed.jobs;
    auto& controller = open("listed.txt", blocks(4, 2));

    controller.folding().foldAllRegions();
    ASSERT_EQ(jobs->entries.size(), 1u);
    EXPECT_EQ(jobs->entries[0]->title, "Fold All");
    controller.refreshStatus();
    EXPECT_EQ(controller.statusBar()->jobsCount, 1);  // "⚙ 1 job" on the status line
    finishJob(controller);
    EXPECT_EQ(jobs->entries[0]->summary, "4 regions");
    ASSERT_FALSE(jobs->entries[0]->reports.empty());
    EXPECT_EQ(jobs->entries[0]->reports.back(), 1.0);
    controller.refreshStatus();
    EXPECT_EQ(controller.statusBar()->jobsCount, 0);

    // The strip's Cancel goes through the list, which records the cancel;
    // the folds stay as they were.
    const auto before = folds(controller);
    controller.folding().foldAllRegions();
    ASSERT_EQ(jobs->entries.size(), 2u);
    controller.filter().jobStrip()->cancelButton()->click();
    EXPECT_EQ(jobs->entries[1]->summary, "cancelled");
    finishJob(controller);
    EXPECT_EQ(folds(controller), before);

    // Cancelled from the list (the jobs panel): the window's job ends too.
    controller.folding().unfoldAllFolds();
    controller.folding().foldAllRegions();
    ASSERT_EQ(jobs->entries.size(), 3u);
    jobs->entries[2]->cancelAction();
    finishJob(controller);
    EXPECT_TRUE(controller.folding().foldSet.empty());
    EXPECT_EQ(jobs->entries[2]->summary, "cancelled");
}

TEST_F(EditorWindowViewFoldTest, LineNumbersStayValidOnlyWhileTheDocumentGrowsAfterALineBreak) {
    const fs::path path = dir / "grow.log";
    writeFile(path, "one\ntwo\n");
    auto& complete = open("grow.log", "", LargeFileOpenMode::tail(1'000'000));
    writeFile(dir / "partial.log", "one\ntw");
    auto& partial = open("partial.log", "", LargeFileOpenMode::tail(1'000'000));
    struct Stamp {
        uint64_t generation, length, version;
    };
    auto stamp = [](EditorWindowController& c) {
        const auto& d = *c.tavrinDocument();
        return Stamp{d.localEditGeneration(), d.length(), d.contentVersion()};
    };
    auto stale = [](EditorWindowController& c, const Stamp& s) {
        return window::lineStampIsStale(*c.tavrinDocument(), s.generation, s.length, s.version);
    };
    const Stamp completeBefore = stamp(complete);
    const Stamp partialBefore = stamp(partial);
    EXPECT_FALSE(stale(complete, completeBefore));
    append(path, "three\n");
    append(dir / "partial.log", "o\n");
    loop().advance(document::DocumentTail::kPollInterval);
    loop().runPending();
    waitForIndexOf(complete);
    waitForIndexOf(partial);
    ASSERT_GT(complete.tavrinDocument()->length(), completeBefore.length);
    ASSERT_GT(partial.tavrinDocument()->length(), partialBefore.length);
    EXPECT_FALSE(stale(complete, completeBefore));  // grew after "two\n"
    EXPECT_TRUE(stale(partial, partialBefore));     // "tw" became "two"
    // Any edit makes the stamp stale.
    edit(complete, 0, "x");
    EXPECT_TRUE(stale(complete, completeBefore));
}

TEST_F(EditorWindowViewFoldTest, AFilterKeepsTheFoldsAndTheProjectionWrapsIt) {
    auto& controller = open("filtered.txt", blocks(3, 3));
    controller.folding().foldSet.add(indent(4, 7));
    controller.folding().applyFoldProjection();
    auto& renderer = controller.editorView().renderer();
    EXPECT_EQ(renderer.foldProjection->visibleLineCount(), 12 - 3);
    // Only heads and block 1's body lines 5 and 6 pass the filter.
    controller.filter().controller().showOnly({{0, 0}, {4, 6}, {8, 8}}, false);
    ASSERT_TRUE(renderer.filterProjection);
    ASSERT_TRUE(renderer.foldProjection);
    EXPECT_EQ(controller.folding().foldSet.size(), 1u);
    EXPECT_EQ(renderer.foldProjection->visibleLineCount(), 3);
    EXPECT_EQ(renderer.foldProjection->line(1), 4);
    EXPECT_EQ(renderer.foldProjection->line(2), 8);

    // A line put in front (it takes the first line's bit): the folds are
    // laid over the filter's moved lines.
    edit(controller, 0, "new\n");
    ASSERT_TRUE(renderer.foldProjection);
    ASSERT_TRUE(renderer.foldProjection->innerBits());
    EXPECT_EQ(renderer.foldProjection->innerBits()->lineCount(), 13);
    EXPECT_EQ(renderer.foldProjection->visibleLineCount(), 4);
    EXPECT_EQ(renderer.foldProjection->line(2), 5);
    EXPECT_EQ(renderer.foldProjection->line(3), 9);
}

// The document reports an edit within each of a run of lines as one entry:
// folds, bookmarks and a shown filter end as they do from the same edits
// made one at a time (one report entry each, the last line first).
TEST_F(EditorWindowViewFoldTest, ARunOfLinesInTheLineReportReadsAsOneEntryPerLine) {
    using lognav::BulkLineEdit;
    // Lines 0-15: heads at 0, 4, 8 and 12; the last fold ends at the last line.
    const std::string text = blocks(4, 3);
    struct Seen {
        std::vector<FoldRange> folds;
        std::vector<int64_t> bookmarks;
        std::vector<int64_t> visible;
        std::optional<int64_t> reevaluated;
    };
    int opened = 0;
    auto read = [&](const std::vector<BulkLineEdit>& runs, bool oneAtATime) {
        auto& controller = open("runs" + std::to_string(opened++) + ".txt", text);
        auto doc = controller.tavrinDocument();
        controller.folding().foldSet.add(indent(4, 7));
        controller.folding().foldSet.add(indent(12, 15));
        controller.folding().applyFoldProjection();
        doc->bookmarkStore().setLines({0, 5, 11, 15}, false);
        auto& filter = controller.filter().controller();
        filter.showOnly({{0, 2}, {4, 15}}, false);
        const auto sites = test::sitesReporting(*doc, runs);
        if (oneAtATime) {
            for (auto it = sites.rbegin(); it != sites.rend(); ++it) {
                const std::string bytes(it->bytes.begin(), it->bytes.end());
                EXPECT_TRUE(doc->applyEdit(it->range, bytes, {0, 0}).applied);
            }
        } else {
            std::vector<BulkLineEdit> reported;
            platform::ObserverTokens tokens;
            tokens.push_back(doc->events().onBulkLinesEdited.add(
                [&](const std::vector<BulkLineEdit>& e) { reported = e; }));
            EXPECT_TRUE(doc->applyLineEdits(sites, "Edit", {0, 0}).applied);
            EXPECT_EQ(reported, runs);
        }
        loop().runPending();
        Seen seen{folds(controller), doc->bookmarkStore().lines(), {}, filter.pendingReevalLine};
        if (filter.projection) {
            const auto& bits = filter.projection->bitset();
            for (int64_t line = 0; line < bits.lineCount(); ++line)
                if (bits.isVisible(line)) seen.visible.push_back(line);
        }
        return seen;
    };
    const struct {
        const char* name;
        std::vector<BulkLineEdit> runs;
        size_t foldsLeft;  // an edit on a hidden line drops its fold
    } cases[] = {
        {"first lines up to a fold's anchor", {{0, 0, 0, false, 5}}, 2},
        {"first lines into a fold", {{0, 0, 0, false, 6}}, 1},
        {"a run to the end of the file", {{13, 0, 0, false, 3}}, 1},
        {"the last line", {{15, 0, 0, false, 1}}, 1},
        {"a run, a break, a run", {{1, 0, 0, false, 2}, {8, 0, 1}, {9, 0, 0, false, 3}}, 2},
        {"joined lines, then a run to the end", {{2, 1, 0}, {10, 0, 0, false, 6}}, 1},
        {"every line", {{0, 0, 0, false, 16}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Seen fromRuns = read(c.runs, false);
        const Seen fromLines = read(c.runs, true);
        EXPECT_EQ(fromRuns.folds.size(), c.foldsLeft);
        EXPECT_FALSE(fromRuns.visible.empty());
        EXPECT_EQ(fromRuns.folds, fromLines.folds);
        EXPECT_EQ(fromRuns.bookmarks, fromLines.bookmarks);
        EXPECT_EQ(fromRuns.visible, fromLines.visible);
        EXPECT_EQ(fromRuns.reevaluated, fromLines.reevaluated);
    }
}

TEST_F(EditorWindowViewFoldTest, TheFoldsBadgeCountsFoldsAndAClickRemovesThem) {
    auto& controller = open("badge.txt", blocks(3, 2));
    for (int64_t anchor : {0, 3, 6}) controller.folding().foldSet.add(indent(anchor, anchor + 2));
    controller.folding().applyFoldProjection();
    const auto& badges = controller.statusBar()->contextBadges;
    EXPECT_NE(std::ranges::find(badges, "Folds 3"), badges.end());
    controller.testing().handleStatusBadgeClick("Wrap");
    EXPECT_EQ(controller.folding().foldSet.size(), 3u);
    controller.testing().handleStatusBadgeClick("Folds 3");
    EXPECT_TRUE(controller.folding().foldSet.empty());
    const auto& after = controller.statusBar()->contextBadges;
    EXPECT_EQ(std::ranges::find(after, "Folds 3"), after.end());
}

TEST_F(EditorWindowViewFoldTest, CSVModeLeavesFoldsAloneAndShowsNoMarks) {
    auto& controller = open("table.csv", "a,b\n  1,2\n  3,4\n  5,6\n");
    ASSERT_TRUE(loop().runUntil([&] { return controller.isCSVModeActive; }));
    caretAtLine(controller, 0);
    controller.folding().foldCurrentRegion();
    controller.folding().foldAllRegions();
    controller.folding().toggleFold(0);
    loop().runPending();
    EXPECT_TRUE(controller.folding().foldSet.empty());
    EXPECT_TRUE(controller.filter().jobStrip()->isHidden());
    EXPECT_EQ(controller.folding().foldMarker(0), std::nullopt);
    EXPECT_FALSE(controller.folding().foldDetectionScheduled);
}

}  // namespace
}  // namespace tavrin::test
