// The editor window over files that change under it: reloads and the
// external-change prompt, files that move or vanish, tail following
// (pausing by scroll, catching up, rotation, truncation, read errors) and
// the chunk capsules of slices and tails. Real files in a temporary folder,
// the manual main loop.

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QScrollBar>
#include <QToolButton>

#include <algorithm>
#include <limits>

#include "Eventually.h"
#include "PaintedRegion.h"
#include "RowsInView.h"
#include "WindowTestSupport.h"
#include "document/FileWatcher.h"
#include "editor/ui/EditorView.h"
#include "platform/ByteCountFormatter.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "storage/AppendBuffer.h"
#include "window/EditorWindowTesting.h"
#include "window/StatusBarView.h"
#include "window/WindowCapsules.h"
#include "window/WindowFolding.h"
#include "window/WindowLineCommands.h"
#include "window/WindowLiveFiles.h"
#include "window/WindowPane.h"
#include "window/WindowSaving.h"

namespace tavrin::test {
namespace {

using document::FileWatcher;
using document::LargeFileOpenMode;
using document::TavrinDocument;
using window::EditorWindowController;

class EditorWindowLiveTest : public WindowTest {
protected:
    static std::string message(EditorWindowController& controller) {
        return controller.statusBar()->banner.value_or("");
    }
    static bool messageIsPersistent(EditorWindowController& controller) {
        return controller.statusBar()->bannerIsPersistent;
    }
    static void edit(EditorWindowController& controller, uint64_t at, std::string_view text) {
        const auto outcome =
            controller.tavrinDocument()->applyEdit({at, at}, text, storage::Selection{at, at});
        ASSERT_TRUE(outcome.applied);
    }
    static render::TextPane& pane(EditorWindowController& controller) {
        return *qobject_cast<render::TextPane*>(controller.editorView().widget());
    }
    // Lines "line N" for N in [first, first + count).
    static std::string numberedLines(int first, int count) {
        std::string text;
        for (int i = first; i < first + count; ++i) text += "line " + std::to_string(i) + "\n";
        return text;
    }
    // Replaces the file the way editors save: a new file renamed over it
    // (the document's mapping keeps the old bytes).
    static void replaceFile(const fs::path& path, std::string_view text) {
        const fs::path sibling = path.string() + ".new";
        writeFile(sibling, text);
        fs::rename(sibling, path);
    }
    // One poll of the tail follower.
    void poll() {
        loop().advance(document::DocumentTail::kPollInterval);
        loop().runPending();
    }
};

// ---- Reloads and the external-change prompt ----

TEST_F(EditorWindowLiveTest, ACleanDocumentReloadsWithAMessageUnlessTheWindowCausedIt) {
    struct Case {
        const char* name;
        std::function<void(EditorWindowController&, const fs::path&)> change;
        bool announced;
    };
    const Case cases[] = {
        {"external write",
         [](EditorWindowController& c, const fs::path& path) {
             replaceFile(path, "changed on disk\nsecond\n");
             c.tavrinDocument()->externalChanges().handleWatcherEvent(FileWatcher::Event::write);
         },
         true},
        {"slice move",
         [](EditorWindowController& c, const fs::path&) {
             c.liveFiles().isRepositioningSlice = true;
             c.tavrinDocument()->reloadFromDisk(false);
             c.liveFiles().isRepositioningSlice = false;
         },
         false},
        {"own save",
         [](EditorWindowController& c, const fs::path&) {
             c.saving().isRefreshingAfterSave = true;
             c.tavrinDocument()->reloadFromDisk(true);
             c.saving().isRefreshingAfterSave = false;
         },
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "clean" + std::to_string(n++) + ".txt";
        auto& controller = open(name, "original\n");
        int reloads = 0;
        controller.testing().setHandlerProbe(
            [&](const std::string& handler) { reloads += handler == "handleDocumentReload"; });
        c.change(controller, dir / name);
        EXPECT_EQ(reloads, 1) << c.name;
        EXPECT_EQ(message(controller) == "File changed externally \u2014 reloaded", c.announced)
            << c.name << ": " << message(controller);
        waitForIndexOf(controller);
        EXPECT_EQ(bytes(controller), readFile(dir / name)) << c.name;
    }
}

// What the status bar shows for a caret in "short\n": its end, after the
// line break, is the first column of the row below.
std::string positionInShort(uint64_t caret) {
    return caret == 6 ? "Ln 2, Col 1" : "Ln 1, Col " + std::to_string(caret + 1);
}

TEST_F(EditorWindowLiveTest, AReloadClampsTheCaretToTheShorterFile) {
    auto& controller = open("shrink.txt", numberedLines(0, 200));
    const uint64_t end = controller.tavrinDocument()->length();
    controller.editorView().setSelection({end - 3, end - 3});
    replaceFile(dir / "shrink.txt", "short\n");
    controller.tavrinDocument()->externalChanges().handleWatcherEvent(FileWatcher::Event::write);
    waitForIndexOf(controller);
    const auto selection = controller.editorView().selection();
    EXPECT_LE(selection.head, 6u);
    EXPECT_LE(selection.anchor, 6u);
    EXPECT_EQ(controller.statusBar()->positionLabel->text().toStdString(),
              positionInShort(selection.head));
}

// A reload from disk keeps the place the user was reading: the view stays
// at the same offset once the new index reaches it (clamped to the new
// end when the file became shorter), instead of going back to the top.
TEST_F(EditorWindowLiveTest, AReloadKeepsTheScrollOffset) {
    struct Case {
        const char* name;
        int linesAfter;
    };
    const Case cases[] = {{"longer file", 4000}, {"same length", 3000}, {"shorter file", 1500}};
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "keep-scroll" + std::to_string(n++) + ".txt";
        auto& controller = open(name, numberedLines(0, 3000));
        waitForIndexOf(controller);
        controller.editorView().setScrollOffsetY(controller.editorView().maximumScrollOffsetY() *
                                                 0.75);
        const double kept = controller.editorView().scrollOffsetY();
        ASSERT_GT(kept, 0.0) << c.name;
        replaceFile(dir / name, numberedLines(0, c.linesAfter));
        controller.tavrinDocument()->externalChanges().handleWatcherEvent(
            FileWatcher::Event::write);
        waitForIndexOf(controller);
        const double expected = std::min(kept, controller.editorView().maximumScrollOffsetY());
        EXPECT_NEAR(controller.editorView().scrollOffsetY(), expected, 1.0) << c.name;
    }
}

// A reload that makes the document shorter keeps every cursor of both
// panes inside it (cursors that meet become one), and the position the
// status bar shows is a real one.
TEST_F(EditorWindowLiveTest, AShorterReloadClampsEveryCursorOfBothPanes) {
    auto& controller = open("shrink-all.txt", numberedLines(0, 200));
    const uint64_t end = controller.tavrinDocument()->length();
    controller.toggleSplitView();
    window::WindowPane* second = controller.splitEditorView();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(&controller.activeEditorView(), second);
    controller.editorView().editorView()->interaction().setSelections(
        {{end - 1, end - 1}, {end - 50, end - 40}}, 0);
    second->editorView()->interaction().setSelections(
        {{end - 3, end - 3}, {end - 20, end - 10}, {2, 2}}, 0);
    replaceFile(dir / "shrink-all.txt", "short\n");
    controller.tavrinDocument()->externalChanges().handleWatcherEvent(FileWatcher::Event::write);
    waitForIndexOf(controller);
    for (auto* pane : {&controller.editorView(), second}) {
        for (const auto& selection : pane->editorView()->interaction().allSelections()) {
            EXPECT_LE(selection.anchor, 6u);
            EXPECT_LE(selection.head, 6u);
        }
    }
    EXPECT_EQ(controller.editorView().editorView()->interaction().cursorCount(), 1);
    EXPECT_EQ(second->editorView()->interaction().cursorCount(), 2);
    EXPECT_EQ(controller.statusBar()->positionLabel->text().toStdString(),
              positionInShort(second->selection().head));
}

// While the index has not reached the caret, the status bar names no line
// (the last line known would give it a column no line has); once the index
// gets there, the caret's line and column show.
TEST_F(EditorWindowLiveTest, TheCaretPositionWaitsForTheIndexAndFollowsIt) {
    auto& controller = open("long.txt", numberedLines(0, 300'000));
    const auto caret = controller.tavrinDocument()->snapshot().lines().lineStart(200'000);
    ASSERT_TRUE(caret);
    controller.editorView().setSelection({*caret, *caret});
    EXPECT_EQ(controller.statusBar()->positionLabel->text().toStdString(), "Ln 200,001, Col 1");
    HeldPool held;
    // The same lines, fewer of them: the caret's place is still in the file.
    replaceFile(dir / "long.txt", numberedLines(0, 250'000));
    controller.tavrinDocument()->externalChanges().handleWatcherEvent(FileWatcher::Event::write);
    loop().runPending();
    ASSERT_FALSE(controller.tavrinDocument()->snapshot().lines().isComplete);
    EXPECT_EQ(controller.editorView().selection().head, *caret);
    EXPECT_EQ(controller.statusBar()->positionLabel->text().toStdString(), "");
    held.release();
    waitForIndexOf(controller);
    EXPECT_EQ(controller.statusBar()->positionLabel->text().toStdString(), "Ln 200,001, Col 1");
}

TEST_F(EditorWindowLiveTest, AnEditedDocumentAsksBeforeGivingWayToTheDisk) {
    struct Case {
        const char* name;
        int answer;
        bool saveRunning;
        bool removeFile;
        std::string expectedBytes;  // the document's bytes afterwards
        std::string expectedMessage;
    };
    const std::string mine = "MINE original\n";
    const Case cases[] = {
        {"Keep Mine", 0, false, false, mine,
         "Keeping your version \u2014 external changes ignored; Save will overwrite them"},
        {"Reload", 1, false, false, "theirs\n", "File changed externally \u2014 reloaded"},
        {"Reload while saving", 1, true, false, mine,
         "Reload unavailable while saving \u2014 try again in a moment"},
        {"Reload of a vanished file", 1, false, true, mine,
         "Reload failed \u2014 the file is no longer at its original path; keeping the "
         "in-memory version"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "edited" + std::to_string(n++) + ".txt";
        // Earlier windows and their file events are gone.
        controllers.clear();
        auto& controller = open(name, "original\n");
        auto& document = *controller.tavrinDocument();
        edit(controller, 0, "MINE ");
        dialogs->pending.clear();
        replaceFile(dir / name, "theirs\n");
        document.externalChanges().handleWatcherEvent(FileWatcher::Event::write);
        ASSERT_EQ(dialogs->pending.size(), 1u) << c.name;
        const auto& alert = dialogs->alerts.back();
        EXPECT_EQ(alert.message, "\u201C" + name + "\u201D changed on disk");
        EXPECT_EQ(alert.buttons,
                  (std::vector<std::string>{"Keep Mine", "Reload", "Compare\u2026"}));
        // A second change while the prompt is up asks nothing more.
        document.externalChanges().handleWatcherEvent(FileWatcher::Event::write);
        EXPECT_EQ(dialogs->pending.size(), 1u);

        if (c.saveRunning) document.beginSave();
        if (c.removeFile) fs::remove(dir / name);
        dialogs->answer(c.answer);
        if (c.saveRunning) document.endSave();
        waitForIndexOf(controller);
        EXPECT_EQ(bytes(controller), c.expectedBytes) << c.name;
        EXPECT_EQ(message(controller), c.expectedMessage) << c.name;
        EXPECT_EQ(messageIsPersistent(controller), c.removeFile) << c.name;
        EXPECT_FALSE(controller.isWindowClosed);
    }
}

TEST_F(EditorWindowLiveTest, KeepMineLetsALaterSaveOverwriteTheChangedFile) {
    auto& controller = open("keep.txt", "original\n");
    edit(controller, 0, "MINE ");
    replaceFile(dir / "keep.txt", "theirs\n");
    dialogs->answers.push_back(0);
    controller.tavrinDocument()->externalChanges().handleWatcherEvent(FileWatcher::Event::write);
    EXPECT_TRUE(controller.tavrinDocument()->externalChanges().externalOverwriteAuthorized());
    EXPECT_FALSE(controller.tavrinDocument()->externalChanges().isWatchingFile());
    controller.saving().saveDocument();
    ASSERT_TRUE(loop().runUntil([&] { return message(controller).starts_with("Saved"); }))
        << message(controller);
    EXPECT_EQ(readFile(dir / "keep.txt"), "MINE original\n");
}

TEST_F(EditorWindowLiveTest, CompareLeavesTheDocumentAndAsksAgainOnActivation) {
    int compares = 0;
    host->onCompareWithDisk = [&](EditorWindowController&) { ++compares; };
    auto& controller = open("compare.txt", "original\n");
    edit(controller, 0, "MINE ");
    replaceFile(dir / "compare.txt", "theirs\n");
    dialogs->answers.push_back(2);
    controller.tavrinDocument()->externalChanges().handleWatcherEvent(FileWatcher::Event::write);
    EXPECT_EQ(compares, 1);
    EXPECT_TRUE(controller.liveFiles().externalChangePromptDeferred);
    EXPECT_EQ(bytes(controller), "MINE original\n");
    EXPECT_EQ(dialogs->alerts.size(), 1u);
    controller.windowDidBecomeKey();
    EXPECT_FALSE(controller.liveFiles().externalChangePromptDeferred);
    EXPECT_EQ(dialogs->alerts.size(), 2u);
    EXPECT_EQ(dialogs->pending.size(), 1u);
}

TEST_F(EditorWindowLiveTest, DeletedMovedAndRevokedFilesKeepTheWindowAndItsEdits) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, TavrinDocument&)> happen;
        std::string expected;  // the message, "$" standing for the moved-to path
    };
    const Case cases[] = {
        {"deleted",
         [](const fs::path& path, TavrinDocument& document) {
             fs::remove(path);
             document.externalChanges().handleWatcherEvent(FileWatcher::Event::deleted);
         },
         "File was deleted. The document remains in memory"},
        {"moved",
         [](const fs::path& path, TavrinDocument& document) {
             fs::rename(path, path.string() + ".moved");
             document.externalChanges().handleWatcherEvent(FileWatcher::Event::deleted);
         },
         "File moved to $ \u2014 document remains in memory; bookmarks and markers follow it "
         "there; Save still writes the original path"},
        {"revoked",
         [](const fs::path&, TavrinDocument& document) {
             document.externalChanges().handleWatcherEvent(FileWatcher::Event::revoke);
         },
         "Volume disappeared \u2014 document remains in memory"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string name = "life" + std::to_string(n++) + ".txt";
        auto& controller = open(name, "original\n");
        edit(controller, 0, "MINE ");
        c.happen(dir / name, *controller.tavrinDocument());
        loop().advance(2 * document::DocumentExternalChanges::kDeletionRecheckDelay);
        std::string expected = c.expected;
        if (auto at = expected.find('$'); at != std::string::npos) {
            expected.replace(at, 1, (dir / name).string() + ".moved");
        }
        EXPECT_EQ(message(controller), expected) << c.name;
        EXPECT_TRUE(messageIsPersistent(controller));
        EXPECT_FALSE(controller.isWindowClosed);
        EXPECT_EQ(bytes(controller), "MINE original\n") << c.name;
    }
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

// ---- Tail following ----

TEST_F(EditorWindowLiveTest, AFollowingWindowScrollsToAppendsAndPausesWhenScrolledUp) {
    const fs::path path = dir / "follow.log";
    writeFile(path, numberedLines(0, 200));
    auto& controller = open("follow.log", "", LargeFileOpenMode::tail(1'000'000));
    auto* button = controller.liveFiles().followToggleButton();
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(controller.tavrinDocument()->tail().isFollowing());
    EXPECT_EQ(button->text(), "Following");
    EXPECT_TRUE(button->isChecked());

    append(path, numberedLines(200, 100));
    poll();
    waitForIndexOf(controller);
    EXPECT_EQ(bytes(controller), readFile(path));
    auto& textPane = pane(controller);
    EXPECT_EQ(textPane.scrollOriginY(), textPane.maximumOriginY());

    // Less than half a line up keeps following; more pauses it.
    const auto lineHeight = static_cast<int64_t>(controller.editorView().renderer().lineHeight);
    const int64_t bottom = textPane.maximumOriginY();
    ASSERT_GT(bottom, 4 * lineHeight);
    loop().runPending();
    textPane.setScrollOrigin(0, bottom - lineHeight / 2 + 1);
    EXPECT_TRUE(controller.tavrinDocument()->tail().isFollowing());
    textPane.setScrollOrigin(0, bottom - 3 * lineHeight);
    EXPECT_FALSE(controller.tavrinDocument()->tail().isFollowing());
    EXPECT_TRUE(controller.liveFiles().followPausedByScroll);
    EXPECT_EQ(button->text(), "Follow");
    EXPECT_FALSE(button->isChecked());

    // Nothing is appended while paused; the bottom resumes following.
    append(path, numberedLines(300, 10));
    poll();
    EXPECT_NE(bytes(controller), readFile(path));
    textPane.setScrollOrigin(0, textPane.maximumOriginY());
    EXPECT_TRUE(controller.tavrinDocument()->tail().isFollowing());
    EXPECT_FALSE(controller.liveFiles().followPausedByScroll);
    EXPECT_EQ(button->text(), "Following");
    poll();
    waitForIndexOf(controller);
    EXPECT_EQ(bytes(controller), readFile(path));

    // The button toggles following off and on again.
    button->click();
    EXPECT_FALSE(controller.tavrinDocument()->tail().isFollowing());
    button->click();
    EXPECT_TRUE(controller.tavrinDocument()->tail().isFollowing());
}

// The size beside the line count is the document's: it follows a followed
// log's growth, an edit, a reload and a save (the sizes here are kilobytes
// apart, so each shows differently).
TEST_F(EditorWindowLiveTest, TheStatusBarShowsTheSizeOfTheDocumentAsItIsNow) {
    const auto showsSize = [](EditorWindowController& c, uint64_t size) {
        c.statusBar()->clearMessage();
        const std::string text = c.statusBar()->labelText();
        if (text.find("lines \u00b7 " + window::formatStatusBytes(size)) != std::string::npos) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "\"" << text << "\" for " << size << " bytes";
    };
    const fs::path log = dir / "grows.log";
    writeFile(log, numberedLines(0, 1000));
    auto& tail = open("grows.log", "", LargeFileOpenMode::tail(1'000'000));
    EXPECT_TRUE(showsSize(tail, fs::file_size(log)));
    for (int block = 1; block <= 2; ++block) {
        append(log, numberedLines(1000 * block, 1000));
        poll();
        waitForIndexOf(tail);
        ASSERT_EQ(bytes(tail), readFile(log));
        EXPECT_TRUE(showsSize(tail, fs::file_size(log))) << block;
    }

    const fs::path path = dir / "changes.txt";
    auto& whole = open("changes.txt", numberedLines(0, 1000));
    replaceFile(path, numberedLines(0, 3000));
    whole.tavrinDocument()->externalChanges().handleWatcherEvent(FileWatcher::Event::write);
    waitForIndexOf(whole);
    EXPECT_TRUE(showsSize(whole, fs::file_size(path)));
    edit(whole, 0, std::string(4000, 'x'));
    EXPECT_TRUE(showsSize(whole, fs::file_size(path) + 4000));
    whole.saving().saveDocument();
    ASSERT_TRUE(
        loop().runUntil([&] { return !whole.isEdited() && readFile(path).size() > 30000; }));
    loop().runPending();
    EXPECT_TRUE(showsSize(whole, fs::file_size(path)));
    edit(whole, 0, std::string(9000, 'y'));
    dialogs->answers = {0};
    whole.saving().revertToSaved();
    waitForIndexOf(whole);
    EXPECT_EQ(bytes(whole), readFile(path));
    EXPECT_TRUE(showsSize(whole, fs::file_size(path)));
}

// A block taken in while following moves the drawn rows up and draws only
// the rows from the old last line on; the settled window shows what a whole
// frame draws. (The fold marks found for the new lines repaint on their own,
// once the detection returns: they are let settle outside the block's frame.)
TEST_F(EditorWindowLiveTest, AFollowingWindowDrawsOnlyTheRowsABlockAdds) {
    const fs::path path = dir / "rows.log";
    writeFile(path, numberedLines(0, 200));
    auto& controller = open("rows.log", "", LargeFileOpenMode::tail(1'000'000));
    auto& textPane = pane(controller);
    QWidget* viewport = textPane.viewport();
    const auto& renderer = controller.editorView().renderer();
    // Wide enough for every line: no horizontal scroll bar, whose changes
    // with the vertical one's would make the window repaint the whole pane
    // (Qt composites the box around both bars).
    controller.window()->resize(1400, 500);
    QApplication::processEvents();
    ASSERT_FALSE(textPane.horizontalScrollBar()->isVisible());
    // The caret's blink repaints on its own timer.
    controller.editorView().editorView()->stopCaretBlink();
    // A frame asks for the fold marks of the lines it draws; the detection
    // returns on a later turn and draws them.
    const auto settle = [&] {
        for (int turn = 0; turn < 3; ++turn) {
            QApplication::processEvents();
            ASSERT_TRUE(
                loop().runUntil([&] { return !controller.folding().foldDetectionScheduled; }));
            loop().runPending();
        }
        QApplication::processEvents();
    };
    for (int block = 0; block < 3; ++block) {
        settle();
        ASSERT_EQ(textPane.scrollOriginY(), textPane.maximumOriginY());
        const int64_t firstChanged = 200 + 7 * block;  // the first appended line
        append(path, numberedLines(200 + 7 * block, 7));
        QRegion painted;
        {
            PaintedRegion recorder(viewport);
            poll();
            QApplication::processEvents();
            painted = recorder.painted;
        }
        waitForIndexOf(controller);
        settle();
        EXPECT_EQ(bytes(controller), readFile(path));
        EXPECT_EQ(textPane.scrollOriginY(), textPane.maximumOriginY());
        const int top =
            std::max(0, static_cast<int>(static_cast<double>(firstChanged) * renderer.lineHeight -
                                         static_cast<double>(textPane.scrollOriginY())) -
                            1);
        const QRect changed(0, top, viewport->width(), viewport->height() - top);
        EXPECT_FALSE(painted.isEmpty()) << block;
        EXPECT_TRUE((painted - changed).isEmpty())
            << block << ": drawn from " << painted.boundingRect().top() << ", rows from " << top;
        EXPECT_TRUE(test::onScreen(viewport) ==
                    viewport->grab().toImage().convertToFormat(QImage::Format_ARGB32))
            << block;
    }
}

// A follower's burst: blocks taken in one after another before the pane
// paints again, each moving the rows up. Every appended line is drawn: the
// rows on screen are the consecutive lines a whole frame draws, each the
// line the file holds there.
TEST_F(EditorWindowLiveTest, AFollowingWindowDrawsEveryLineOfABurst) {
    const fs::path path = dir / "burst.log";
    writeFile(path, numberedLines(0, 200));
    auto& controller = open("burst.log", "", LargeFileOpenMode::tail(1'000'000));
    auto& textPane = pane(controller);
    QWidget* viewport = textPane.viewport();
    controller.window()->resize(1400, 500);
    QApplication::processEvents();
    controller.editorView().editorView()->stopCaretBlink();
    const auto settle = [&] {
        for (int turn = 0; turn < 3; ++turn) {
            QApplication::processEvents();
            ASSERT_TRUE(
                loop().runUntil([&] { return !controller.folding().foldDetectionScheduled; }));
            loop().runPending();
        }
        QApplication::processEvents();
    };
    int next = 200;
    struct Burst {
        int blocks;
        int lines;  // per block
        bool cut;   // each block ends inside a line, which the next one ends
    };
    // Blocks of a few rows each, and blocks of more rows than the pane shows.
    const Burst bursts[] = {
        {2, 3, false}, {4, 7, false}, {3, 40, false}, {4, 5, true}, {1, 3, false}};
    std::string carried;
    for (const Burst& burst : bursts) {
        SCOPED_TRACE(std::to_string(burst.blocks) + " blocks of " + std::to_string(burst.lines));
        settle();
        ASSERT_EQ(textPane.scrollOriginY(), textPane.maximumOriginY());
        for (int block = 0; block < burst.blocks; ++block) {
            std::string text = carried + numberedLines(next, burst.lines);
            next += burst.lines;
            carried.clear();
            if (burst.cut) {
                carried = numberedLines(next++, 1);
                text += carried.substr(0, 3);
                carried = carried.substr(3);
            }
            append(path, text);
            poll();
        }
        settle();
        waitForIndexOf(controller);
        EXPECT_EQ(bytes(controller), readFile(path));
        EXPECT_EQ(textPane.scrollOriginY(), textPane.maximumOriginY());
        EXPECT_TRUE(test::onScreen(viewport) ==
                    viewport->grab().toImage().convertToFormat(QImage::Format_ARGB32));
        EXPECT_TRUE(
            rowsShowFileLines(textPane, *controller.tavrinDocument(), linesOfFile(readFile(path))));
    }
}

TEST_F(EditorWindowLiveTest, OnlyTailWindowsHaveAFollowButton) {
    auto& whole = open("whole.log", numberedLines(0, 10));
    EXPECT_EQ(whole.liveFiles().followToggleButton(), nullptr);
    auto& slice =
        open("slice.log", numberedLines(0, 100), LargeFileOpenMode::windowedSlice(0, 500));
    EXPECT_EQ(slice.liveFiles().followToggleButton(), nullptr);
}

// A tail window on a file that then grows by a sparse backlog of `backlog`
// bytes (ending in a few lines), without the follower having read it.
class TailBacklogTest : public EditorWindowLiveTest {
protected:
    EditorWindowController& openWithBacklog(
        const std::string& name, uint64_t backlog,
        std::optional<storage::DetectedEncoding> encoding = {}) {
        const fs::path path = dir / name;
        writeFile(path, numberedLines(0, 50));
        auto document = TavrinDocument::open(path, LargeFileOpenMode::tail(1'000'000), encoding);
        EXPECT_TRUE(document.has_value());
        controllers.push_back(std::make_unique<EditorWindowController>(*document, host));
        auto& controller = *controllers.back();
        controller.window()->resize(900, 500);
        controller.window()->show();
        waitForIndexOf(controller);
        startSize = fs::file_size(path);
        if (backlog > 0) {
            const int fd = ::open(path.c_str(), O_WRONLY);
            EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(startSize + backlog - 12)), 0);
            ::close(fd);
            append(path, "\nlast line\n\n");
        }
        return controller;
    }
    uint64_t startSize = 0;
};

TEST_F(TailBacklogTest, ALagOverHalfAGibibyteCatchesUpByItself) {
    auto& controller = openWithBacklog("lag.log", 600'000'000);
    const uint64_t size = startSize + 600'000'000;
    // The threshold itself is not over it.
    controller.liveFiles().handleTailLag(window::WindowLiveFiles::kAutomaticCatchUpLag);
    EXPECT_FALSE(controller.tavrinDocument()->tail().lastSkip());

    controller.liveFiles().handleTailLag(window::WindowLiveFiles::kAutomaticCatchUpLag + 1);
    const auto skip = controller.tavrinDocument()->tail().lastSkip();
    ASSERT_TRUE(skip);
    EXPECT_EQ(skip->lower, startSize);
    EXPECT_LE(skip->upper, size - window::WindowLiveFiles::kCatchUpKeepBytes + 1);
    EXPECT_TRUE(controller.tavrinDocument()->tail().isFollowing());
    EXPECT_EQ(message(controller),
              "Fell too far behind; caught up to the last 67.1 MB. Skipped " +
                  platform::formatByteCount(skip->upper - skip->lower, platform::kUnitsKBtoGB) +
                  " (bytes " + platform::formatGroupedInteger(static_cast<int64_t>(skip->lower)) +
                  " to " + platform::formatGroupedInteger(static_cast<int64_t>(skip->upper - 1)) +
                  "); View \u25B8 Log \u25B8 Open Skipped Range as Slice reads them.");
    EXPECT_TRUE(messageIsPersistent(controller));

    std::optional<std::pair<uint64_t, uint64_t>> opened;
    host->onOpenSkippedRange = [&](const fs::path& url, uint64_t start, uint64_t end,
                                   storage::DetectedEncoding) {
        EXPECT_EQ(url, controller.tavrinDocument()->url());
        opened = {start, end};
    };
    controller.liveFiles().openSkippedTailRangeAsSlice();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->first, skip->lower);
    EXPECT_EQ(opened->second, skip->upper);
}

TEST_F(TailBacklogTest, CatchUpRefusalsEachSayWhy) {
    struct Case {
        const char* name;
        uint64_t backlog;
        bool edited;
        bool automatic;
        bool saving;
        std::optional<storage::DetectedEncoding> encoding;
        std::string expected;
        bool pausesFollowing;
    };
    const Case cases[] = {
        {"nothing to skip",
         0,
         false,
         false,
         false,
         {},
         "Already within 67.1 MB of the end of the file",
         false},
        {"saving",
         200'000'000,
         false,
         false,
         true,
         {},
         "Catch Up unavailable while saving \u2014 try again in a moment",
         false},
        {"edits, automatic",
         600'000'000,
         true,
         true,
         false,
         {},
         "Fell too far behind with unsaved edits; Follow paused. Save or discard them, then "
         "View \u25B8 Log \u25B8 Catch Up to Live",
         true},
        {"transcoded, automatic", 600'000'000, false, true, false,
         storage::DetectedEncoding::windows1252,
         "Fell 600 MB behind; Follow paused. Catching up on a reopened file reloads it: "
         "View \u25B8 Log \u25B8 Catch Up to Live when ready",
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto& controller =
            openWithBacklog("refuse" + std::to_string(n++) + ".log", c.backlog, c.encoding);
        auto& document = *controller.tavrinDocument();
        if (c.edited) edit(controller, 0, "X");
        if (c.saving) document.beginSave();
        const std::string before = bytes(controller);
        if (c.automatic) {
            controller.liveFiles().handleTailLag(c.backlog);
        } else {
            controller.liveFiles().catchUpTailToLive();
        }
        if (c.saving) document.endSave();
        EXPECT_EQ(message(controller), c.expected) << c.name;
        EXPECT_EQ(document.tail().isFollowing(), !c.pausesFollowing) << c.name;
        EXPECT_EQ(bytes(controller), before) << c.name;
        EXPECT_FALSE(document.tail().lastSkip()) << c.name;
    }
}

// Catch Up to Live is offered while following, and after a pause whose
// message sends the user to it; there it catches up and follows again.
TEST_F(TailBacklogTest, CatchUpIsOfferedWhileFollowingAndWhereAPauseNamesIt) {
    using Encoding = storage::DetectedEncoding;
    struct Case {
        const char* name;
        std::function<void(EditorWindowController&)> pause;
        std::optional<Encoding> encoding;
        bool offered;
    };
    const auto fellBehind = [](EditorWindowController& c) {
        c.liveFiles().handleTailLag(window::WindowLiveFiles::kAutomaticCatchUpLag + 1);
    };
    const Case cases[] = {
        {"following", [](EditorWindowController&) {}, {}, true},
        {"paused by the Follow button",
         [](EditorWindowController& c) { c.liveFiles().followToggleButton()->click(); },
         {},
         false},
        {"paused by a read error",
         [](EditorWindowController& c) { c.liveFiles().handleTailReadError(EIO); },
         {},
         false},
        {"fell behind with unsaved edits",
         [&](EditorWindowController& c) {
             edit(c, 0, "X");
             fellBehind(c);
         },
         {},
         true},
        {"fell behind, transcoded", fellBehind, Encoding::windows1252, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto& controller =
            openWithBacklog("offer" + std::to_string(n++) + ".log", 80'000'000, c.encoding);
        auto& document = *controller.tavrinDocument();
        c.pause(controller);
        EXPECT_EQ(controller.validateMenuItem("catchUpTailToLive:").enabled, c.offered) << c.name;
        if (!c.offered || document.tail().isFollowing()) continue;
        controller.liveFiles().catchUpTailToLive();
        if (!dialogs->pending.empty()) {
            EXPECT_EQ(dialogs->alerts.back().message, "Discard unsaved edits and catch up?");
            dialogs->answer(0);
        }
        EXPECT_TRUE(message(controller).starts_with("Caught up to the last 67.1 MB. Skipped "))
            << c.name << ": " << message(controller);
        EXPECT_TRUE(document.tail().isFollowing()) << c.name;
        EXPECT_TRUE(document.isClean()) << c.name;
        // Paused by the user now: it waits for following again.
        controller.liveFiles().followToggleButton()->click();
        EXPECT_FALSE(controller.validateMenuItem("catchUpTailToLive:").enabled) << c.name;
    }
}

TEST_F(TailBacklogTest, CatchUpWithUnsavedEditsAsksFirst) {
    auto& controller = openWithBacklog("ask.log", 200'000'000);
    edit(controller, 0, "X");
    const std::string edited = bytes(controller);
    controller.liveFiles().catchUpTailToLive();
    ASSERT_EQ(dialogs->pending.size(), 1u);
    EXPECT_EQ(dialogs->alerts.back().message, "Discard unsaved edits and catch up?");
    EXPECT_EQ(dialogs->alerts.back().buttons,
              (std::vector<std::string>{"Discard and Catch Up", "Cancel"}));
    dialogs->answer(1);
    EXPECT_EQ(bytes(controller), edited);
    EXPECT_FALSE(controller.tavrinDocument()->tail().lastSkip());

    controller.liveFiles().catchUpTailToLive();
    dialogs->answer(0);
    ASSERT_TRUE(controller.tavrinDocument()->tail().lastSkip());
    EXPECT_TRUE(message(controller).starts_with("Caught up to the last 67.1 MB. Skipped "))
        << message(controller);
    EXPECT_TRUE(controller.tavrinDocument()->isClean());
}

TEST_F(EditorWindowLiveTest, ALagDuringTheRotationAlertIsHandledAfterIt) {
    const fs::path path = dir / "rotate.log";
    auto& controller = open("rotate.log", numberedLines(0, 50), LargeFileOpenMode::tail(1'000'000));
    fs::rename(path, dir / "rotate.log.1");
    writeFile(path, "new file line\n");
    for (int i = 0; i < 6 && dialogs->pending.empty(); ++i) poll();
    ASSERT_EQ(dialogs->pending.size(), 1u);
    const auto& alert = dialogs->alerts.back();
    EXPECT_EQ(alert.message, "Log file rotated");
    EXPECT_TRUE(alert.informational);
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Stay on Old", "Follow New File"}));

    int lagsHandled = 0;
    controller.testing().setHandlerProbe(
        [&](const std::string& h) { lagsHandled += h == "handleTailLag"; });
    controller.tavrinDocument()->tail().setFollowing(true);
    controller.liveFiles().handleTailLag(window::WindowLiveFiles::kAutomaticCatchUpLag + 1);
    EXPECT_EQ(controller.liveFiles().deferredTailLag,
              window::WindowLiveFiles::kAutomaticCatchUpLag + 1);
    dialogs->answer(1);
    EXPECT_FALSE(controller.liveFiles().deferredTailLag);
    EXPECT_EQ(lagsHandled, 2);
    waitForIndexOf(controller);
    EXPECT_EQ(bytes(controller), "new file line\n");
    EXPECT_TRUE(controller.tavrinDocument()->tail().isFollowing());
}

TEST_F(EditorWindowLiveTest, FollowNewFileAsksBeforeDroppingEdits) {
    const fs::path path = dir / "rotedit.log";
    auto& controller = open("rotedit.log", "old\n", LargeFileOpenMode::tail(1'000'000));
    edit(controller, 0, "X");
    fs::rename(path, dir / "rotedit.log.1");
    writeFile(path, "new\n");
    for (int i = 0; i < 6 && dialogs->pending.empty(); ++i) poll();
    ASSERT_EQ(dialogs->pending.size(), 1u);
    dialogs->answer(1);
    ASSERT_EQ(dialogs->pending.size(), 1u);
    EXPECT_EQ(dialogs->alerts.back().message, "Discard unsaved edits and follow the new file?");
    dialogs->answer(1);
    EXPECT_EQ(bytes(controller), "Xold\n");
    EXPECT_EQ(message(controller), "Log rotated \u2014 staying on previous file content");
}

// The file watcher's thread can report the rename only after the follower
// has noticed the rotation and asked: one question per rotation, and the
// old content stays while it is open.
TEST_F(EditorWindowLiveTest, AWatcherReportArrivingAfterTheRotationAlertAsksNothingMore) {
    struct Case {
        const char* name;
        bool edited;
        FileWatcher::Event late;
    };
    const Case cases[] = {
        {"clean, rename", false, FileWatcher::Event::rename},
        {"edited, rename", true, FileWatcher::Event::rename},
        {"edited, delete", true, FileWatcher::Event::deleted},
    };
    int n = 0;
    for (const Case& c : cases) {
        controllers.clear();
        dialogs->pending.clear();
        const std::string name = "late" + std::to_string(n++) + ".log";
        auto& controller = open(name, "old\n", LargeFileOpenMode::tail(1'000'000));
        if (c.edited) edit(controller, 0, "X");
        const std::string before = bytes(controller);
        fs::rename(dir / name, dir / (name + ".1"));
        writeFile(dir / name, "new\n");
        for (int i = 0; i < 6 && dialogs->pending.empty(); ++i) poll();
        ASSERT_EQ(dialogs->pending.size(), 1u) << c.name;
        controller.tavrinDocument()->externalChanges().handleWatcherEvent(c.late);
        loop().runPending();
        ASSERT_EQ(dialogs->pending.size(), 1u) << c.name;
        EXPECT_EQ(dialogs->alerts.back().message, "Log file rotated") << c.name;
        EXPECT_EQ(bytes(controller), before) << c.name;
        dialogs->answer(0);
        EXPECT_EQ(bytes(controller), before) << c.name;
        EXPECT_EQ(message(controller), "Log rotated \u2014 staying on previous file content")
            << c.name;
    }
}

TEST_F(EditorWindowLiveTest, TruncationReloadsFromTheNewEndOrAsksOverEdits) {
    struct Case {
        const char* name;
        bool edited;
        int answer;  // to the question over edits
        std::string expectedBytes;
        std::string expectedMessage;
    };
    const Case cases[] = {
        {"clean", false, -1, "fresh\n", "File was truncated \u2014 reloaded from new end"},
        {"edited, Keep Mine", true, 0, "X" + numberedLines(0, 20),
         "File was truncated \u2014 keeping your version; Follow paused"},
        {"edited, Reload", true, 1, "fresh\n", "File was truncated \u2014 reloaded from new end"},
    };
    int n = 0;
    for (const Case& c : cases) {
        controllers.clear();
        const std::string name = "trunc" + std::to_string(n++) + ".log";
        auto& controller = open(name, numberedLines(0, 20), LargeFileOpenMode::tail(1'000'000));
        dialogs->pending.clear();
        if (c.edited) edit(controller, 0, "X");
        writeFile(dir / name, "fresh\n");
        for (int i = 0; i < 3 && dialogs->pending.empty() &&
                        !message(controller).starts_with("File was truncated");
             ++i) {
            poll();
        }
        if (c.edited) {
            ASSERT_EQ(dialogs->pending.size(), 1u) << c.name;
            EXPECT_EQ(dialogs->alerts.back().message,
                      "\u201C" + name + "\u201D was truncated on disk");
            dialogs->answer(c.answer);
        }
        waitForIndexOf(controller);
        EXPECT_EQ(message(controller), c.expectedMessage) << c.name;
        if (c.expectedBytes != "fresh\n") {
            // The edits stay (the bytes under them changed in place).
            EXPECT_FALSE(controller.tavrinDocument()->isClean()) << c.name;
            EXPECT_FALSE(controller.tavrinDocument()->tail().isFollowing()) << c.name;
            continue;
        }
        EXPECT_EQ(bytes(controller), c.expectedBytes) << c.name;
        EXPECT_TRUE(controller.tavrinDocument()->tail().isFollowing()) << c.name;
        append(dir / name, "more\n");
        poll();
        EXPECT_EQ(bytes(controller), "fresh\nmore\n") << c.name;
    }
}

TEST_F(EditorWindowLiveTest, ASkippedTruncationReloadIsReportedAsSkipped) {
    auto& controller = open("skip.log", numberedLines(0, 20), LargeFileOpenMode::tail(1'000'000));
    controller.tavrinDocument()->beginSave();
    controller.liveFiles().handleTruncation();
    controller.tavrinDocument()->endSave();
    EXPECT_EQ(message(controller),
              "File was truncated \u2014 Reload unavailable while saving \u2014 try again in a "
              "moment; Follow paused");
}

TEST_F(EditorWindowLiveTest, AReadErrorPausesFollowingWithItsText) {
    auto& controller = open("err.log", "a\n", LargeFileOpenMode::tail(1'000'000));
    controller.liveFiles().handleTailReadError(EACCES);
    EXPECT_FALSE(controller.tavrinDocument()->tail().isFollowing());
    EXPECT_EQ(controller.liveFiles().followToggleButton()->text(), "Follow");
    EXPECT_EQ(message(controller), "Follow paused: the file could not be read (Permission denied)");
    EXPECT_TRUE(messageIsPersistent(controller));
}

// Followed bytes go to a scratch file; when its disk is full they stay in
// memory, every byte kept, and the window says so once.
TEST_F(EditorWindowLiveTest, AFullScratchDiskKeepsTheFollowedLinesInMemoryAndSaysSo) {
    const fs::path path = dir / "full.log";
    writeFile(path, numberedLines(0, 10));
    auto& controller = open("full.log", "", LargeFileOpenMode::tail(1'000'000));
    int attempts = 0;
    storage::setScratchSpaceHook([&](int, int64_t, int64_t) {
        ++attempts;
        errno = ENOSPC;
        return -1;
    });
    // The first 16 MiB of followed bytes fill the buffer's smaller heap
    // chunks; the chunks after them are the ones meant for the scratch file.
    const std::string block = numberedLines(0, 400'000);
    for (int i = 0; i < 6; ++i) append(path, block);
    poll();
    storage::setScratchSpaceHook(nullptr);
    EXPECT_GE(attempts, 1);
    waitForIndexOf(controller);
    EXPECT_EQ(bytes(controller), readFile(path));
    const std::string expected =
        "The scratch folder has no room for the followed lines (No space left on device); they "
        "are kept in memory until the next catch-up";
    EXPECT_EQ(message(controller), expected);
    EXPECT_TRUE(messageIsPersistent(controller));
    EXPECT_TRUE(controller.tavrinDocument()->tail().isFollowing());

    // Said once: more followed lines on the heap bring no new message.
    controller.statusBar()->showMessage("other", true, 0);
    storage::setScratchSpaceHook([](int, int64_t, int64_t) {
        errno = ENOSPC;
        return -1;
    });
    append(path, block);
    poll();
    storage::setScratchSpaceHook(nullptr);
    EXPECT_EQ(message(controller), "other");
    waitForIndexOf(controller);
    EXPECT_EQ(bytes(controller), readFile(path));
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

// ---- Chunk capsules ----

std::string lineText(EditorWindowController& controller, int64_t line) {
    const auto snapshot = controller.tavrinDocument()->snapshot();
    const auto& lines = snapshot.lines();
    const auto start = lines.lineStart(line);
    const auto end = lines.lineEnd(line);
    if (!start || !end) return {};
    const auto b = snapshot.bytes(*start, *end);
    return std::string(b.begin(), b.end());
}

TEST_F(EditorWindowLiveTest, CapsulesShowNearAnEdgeWithMoreFileBeyondIt) {
    struct Case {
        const char* name;
        LargeFileOpenMode mode;
        bool previousAtTop;
        bool nextAtBottom;
    };
    const std::string text = numberedLines(0, 4'000);
    const Case cases[] = {
        {"middle slice", LargeFileOpenMode::windowedSlice(10'000, 20'000), true, true},
        {"slice from the start", LargeFileOpenMode::windowedSlice(0, 20'000), false, true},
        {"slice to the end", LargeFileOpenMode::windowedSlice(10'000, text.size()), true, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto& controller = open("caps" + std::to_string(n++) + ".log", text, c.mode);
        auto* previous = controller.liveFiles().loadPreviousCapsule();
        auto* next = controller.liveFiles().loadNextCapsule();
        ASSERT_TRUE(previous && next) << c.name;
        // The 10 MiB step in the decimal units of every size on screen.
        EXPECT_EQ(previous->button()->text(), "Load previous 10.5 MB");
        EXPECT_EQ(next->button()->text(), "Load next 10.5 MB");
        auto& textPane = pane(controller);
        const auto lineHeight = static_cast<int64_t>(controller.editorView().renderer().lineHeight);

        textPane.setScrollOrigin(0, 0);
        EXPECT_EQ(previous->shown(), c.previousAtTop) << c.name;
        EXPECT_FALSE(next->shown()) << c.name;
        // Within six lines of the top still counts; further does not.
        textPane.setScrollOrigin(0, 6 * lineHeight);
        EXPECT_EQ(previous->shown(), c.previousAtTop) << c.name;
        textPane.setScrollOrigin(0, 7 * lineHeight);
        EXPECT_FALSE(previous->shown()) << c.name;

        textPane.setScrollOrigin(0, textPane.maximumOriginY());
        EXPECT_FALSE(previous->shown()) << c.name;
        EXPECT_EQ(next->shown(), c.nextAtBottom) << c.name;
    }
}

// A jump shows the caret's row whole: inside the text's viewport (above a
// horizontal scroll bar the rows drawn there bring) and under no capsule.
// Ctrl+End after Load Next ends on wide lines of the chunk loaded, with more
// of the file after it; Ctrl+Home goes to a slice's first line, under where
// the Load Previous capsule floats.
TEST_F(EditorWindowLiveTest, AJumpShowsTheCaretsRowWholeAndClearOfTheCapsules) {
    // 2,000 short lines in the slice, then short lines up to just before the
    // end of the next 10 MiB, wide ones across it and 1 MiB more.
    const std::string slice = numberedLines(0, 2'000);
    const uint64_t chunkEnd = slice.size() + window::WindowLiveFiles::windowExtendChunkBytes;
    std::string text = slice;
    for (int i = 0; text.size() < chunkEnd - 20'000; ++i)
        text += "short " + std::to_string(i) + "\n";
    for (int i = 0; text.size() < chunkEnd + 20'000; ++i)
        text += "wide " + std::to_string(i) + " " + std::string(400, 'w') + "\n";
    text += std::string(1'000'000, 'a') + "\n";
    const auto caretRowClear =
        [&](EditorWindowController& controller) -> ::testing::AssertionResult {
        auto& textPane = pane(controller);
        auto* view = controller.editorView().editorView();
        const uint64_t head = view->interaction().selection.head;
        const auto rect = view->interaction().caretRect(head);
        if (!rect) return ::testing::AssertionFailure() << "no caret row";
        const double top = rect->y - static_cast<double>(textPane.scrollOriginY());
        const double bottom = top + controller.editorView().renderer().lineHeight;
        const int height = textPane.viewport()->height();
        if (top < 0 || bottom > height)
            return ::testing::AssertionFailure()
                   << "caret row at " << top << ".." << bottom << " of " << height;
        for (auto* capsule : {controller.liveFiles().loadPreviousCapsule(),
                              controller.liveFiles().loadNextCapsule()}) {
            if (!capsule || !capsule->shown()) continue;
            // Both float over the pane: the capsule's box in the viewport's terms.
            const QRect box = capsule->geometry().translated(-textPane.viewport()->pos());
            if (box.bottom() + 1 > top && box.top() < bottom)
                return ::testing::AssertionFailure()
                       << capsule->button()->text().toStdString() << " at " << box.top() << ".."
                       << box.bottom() + 1 << " over the caret row at " << top << ".." << bottom;
        }
        return ::testing::AssertionSuccess();
    };
    const auto settle = [&] {
        for (int turn = 0; turn < 4; ++turn) {
            QApplication::processEvents();
            loop().runPending();
        }
    };

    auto& next = open("jumps.log", text, LargeFileOpenMode::windowedSlice(0, slice.size()));
    // Wide enough for the slice's lines: no horizontal scroll bar at first.
    next.window()->resize(1400, 500);
    QWidget* view = next.editorView().widget();
    view->setFocus();
    settle();
    ASSERT_FALSE(pane(next).horizontalScrollBar()->isVisible());
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
    settle();
    EXPECT_TRUE(caretRowClear(next)) << "before Load Next";
    next.liveFiles().loadNextChunkClicked();
    waitForIndexOf(next);
    settle();
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
    settle();
    ASSERT_TRUE(next.liveFiles().loadNextCapsule()->shown());
    ASSERT_TRUE(pane(next).horizontalScrollBar()->isVisible());
    EXPECT_TRUE(caretRowClear(next)) << "after Load Next";

    auto& previous = open("first.log", numberedLines(0, 4'000),
                          LargeFileOpenMode::windowedSlice(10'000, 20'000));
    QWidget* previousView = previous.editorView().widget();
    previousView->setFocus();
    QTest::keyClick(previousView, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(previousView, Qt::Key_Home, Qt::ControlModifier);
    settle();
    ASSERT_TRUE(previous.liveFiles().loadPreviousCapsule()->shown());
    EXPECT_TRUE(caretRowClear(previous)) << "Ctrl+Home";
}

TEST_F(EditorWindowLiveTest, ACapsuleFadesOutAndHidesUnlessShownAgain) {
    auto& controller =
        open("fade.log", numberedLines(0, 4'000), LargeFileOpenMode::windowedSlice(10'000, 20'000));
    auto* previous = controller.liveFiles().loadPreviousCapsule();
    ASSERT_TRUE(previous);
    pane(controller).setScrollOrigin(0, 0);
    EXPECT_TRUE(previous->isVisible());
    TRY_COMPARE(previous->opacity(), 1.0);
    pane(controller).setScrollOrigin(0, pane(controller).maximumOriginY());
    TRY_VERIFY(previous->isHidden());
    // A show during the fade-out wins.
    pane(controller).setScrollOrigin(0, 0);
    pane(controller).setScrollOrigin(0, pane(controller).maximumOriginY());
    pane(controller).setScrollOrigin(0, 0);
    TRY_COMPARE(previous->opacity(), 1.0);
    EXPECT_TRUE(previous->isVisible());

    // Hovering tints the background toward the caret colour.
    const QColor plain = previous->backgroundColor();
    QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
    QApplication::sendEvent(previous, &enter);
    EXPECT_TRUE(previous->hovering());
    EXPECT_NE(previous->backgroundColor(), plain);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(previous, &leave);
    EXPECT_EQ(previous->backgroundColor(), plain);
}

TEST_F(EditorWindowLiveTest, LoadingThePreviousChunkKeepsTheVisibleTextInPlace) {
    auto& controller =
        open("grow.log", numberedLines(0, 4'000), LargeFileOpenMode::windowedSlice(20'000, 30'000));
    auto& textPane = pane(controller);
    const auto lineHeight = static_cast<int64_t>(controller.editorView().renderer().lineHeight);
    textPane.setScrollOrigin(0, 3 * lineHeight);
    const auto top = textPane.topLine();
    ASSERT_TRUE(top);
    const std::string before = lineText(controller, *top);
    ASSERT_FALSE(before.empty());
    controller.liveFiles().loadPreviousCapsule()->button()->click();
    loop().runPending();
    EXPECT_EQ(controller.tavrinDocument()->snapshot().lines().windowStart, 0u);
    const auto after = textPane.topLine();
    ASSERT_TRUE(after);
    EXPECT_GT(*after, *top);
    EXPECT_EQ(lineText(controller, *after), before);
    EXPECT_FALSE(controller.liveFiles().loadPreviousCapsule()->shown());

    // The next chunk reaches the end of this small file.
    controller.liveFiles().loadNextCapsule()->button()->click();
    waitForIndexOf(controller);
    const auto lines = controller.tavrinDocument()->snapshot().lines();
    EXPECT_EQ(lines.bufferLength(), controller.tavrinDocument()->length());
    textPane.setScrollOrigin(0, textPane.maximumOriginY());
    EXPECT_FALSE(controller.liveFiles().loadNextCapsule()->shown());
}

// Loading more of a slice moves lines under their numbers (before it) or
// makes the last line longer (after it, when the slice ended inside a line):
// each line is coloured by its own text, not by the tokens its number had.
// A slice opened at a byte offset begins inside a line. Grown backward
// (Ctrl+Home, then "Load previous"), the line across its old start is one
// line again, at the top of the view; grown forward (Ctrl+End, then "Load
// next") it goes on with the lines after it. After each load every row in
// view shows the file's line there and the line count is the file's; Go To
// lands on the line asked for around the joined line, bookmarks stay on
// their text and the saved file holds the file's bytes with the edit.
TEST_F(EditorWindowLiveTest, ASliceGrownBothWaysShowsTheLinesOfTheFile) {
    const std::string text = generatedLog(200'000);
    const uint64_t chunk = window::WindowLiveFiles::windowExtendChunkBytes;
    const uint64_t start = 10'500'037;
    const uint64_t end = start + 100'000;
    // More of the file lies beyond each chunk loaded.
    ASSERT_GT(start, chunk);
    ASSERT_GT(text.size(), end + chunk);
    ASSERT_NE(text[start - 1], '\n');
    auto& controller = open("grown.log", text, LargeFileOpenMode::windowedSlice(start, end));
    controller.window()->resize(1400, 500);
    controller.editorView().editorView()->stopCaretBlink();
    auto& textPane = pane(controller);
    auto& document = *controller.tavrinDocument();
    const auto shows = [&](uint64_t from, uint64_t to) {
        for (int turn = 0; turn < 3; ++turn) {
            QApplication::processEvents();
            loop().runPending();
        }
        EXPECT_EQ(document.loadedRange(), (storage::ByteRange{from, to}));
        const auto fileLines = linesOfFile(std::string_view(text).substr(from, to - from));
        EXPECT_EQ(document.snapshot().lines().lineCount(), static_cast<int64_t>(fileLines.size()));
        EXPECT_TRUE(rowsShowFileLines(textPane, document, fileLines));
        return fileLines;
    };
    shows(start, end);
    document.bookmarkStore().toggle(0);
    document.bookmarkStore().toggle(3);

    QWidget* editor = controller.editorView().widget();
    editor->setFocus();
    QTest::keyClick(editor, Qt::Key_Home, Qt::ControlModifier);
    auto* previous = controller.liveFiles().loadPreviousCapsule();
    ASSERT_TRUE(previous && previous->shown());
    previous->button()->click();
    const uint64_t grownStart = text.find('\n', start - chunk) + 1;
    const auto grown = shows(grownStart, end);
    // The line the slice began inside, whole, is the first one in view.
    const auto across =
        static_cast<int64_t>(std::count(text.begin() + static_cast<int64_t>(grownStart),
                                        text.begin() + static_cast<int64_t>(start), '\n'));
    EXPECT_EQ(textPane.topLine(), across);
    EXPECT_EQ(document.bookmarkStore().lines(), (std::vector<int64_t>{across, across + 3}));
    // The caret, on the slice's old first byte, is on that line, further in.
    EXPECT_EQ(controller.statusBar()->positionLabel->text().toStdString(),
              "Ln " + platform::formatGroupedInteger(across + 1) + ", Col " +
                  std::to_string(start - (text.rfind('\n', start) + 1) + 1));
    const auto startOf = [&](int64_t line) {
        uint64_t at = grownStart;
        for (int64_t i = 0; i < line; ++i) at += grown[static_cast<size_t>(i)].size() + 1;
        return at;
    };
    EXPECT_EQ(document.snapshot().lines().lineStart(across), startOf(across));
    // Go To selects the line asked for: the file's line there.
    for (const int64_t line : {across - 1, across, across + 1, across + 500}) {
        SCOPED_TRACE("Go To line " + std::to_string(line + 1));
        controller.lineCommands().jumpToLine(line);
        const uint64_t at = startOf(line);
        EXPECT_EQ(controller.editorView().selection(),
                  (storage::Selection{at, at + grown[static_cast<size_t>(line)].size()}));
        shows(grownStart, end);
    }

    QTest::keyClick(editor, Qt::Key_End, Qt::ControlModifier);
    auto* next = controller.liveFiles().loadNextCapsule();
    ASSERT_TRUE(next && next->shown());
    next->button()->click();
    waitForIndexOf(controller);
    // The view stays on the text it showed, now in the middle of the slice:
    // the capsule goes.
    shows(grownStart, end + chunk);
    EXPECT_FALSE(next->shown());
    TRY_VERIFY(next->isHidden());

    // An edit at the old start of the slice, saved: the whole file is written.
    edit(controller, start, "EDIT ");
    controller.saving().saveDocument();
    ASSERT_TRUE(loop().runUntil([&] { return message(controller).starts_with("Saved"); }))
        << message(controller);
    EXPECT_EQ(readFile(dir / "grown.log"), text.substr(0, start) + "EDIT " + text.substr(start));
}

TEST_F(EditorWindowLiveTest, LoadingAnotherChunkColoursEachLineByItsOwnText) {
    // Log lines of three levels and varied lengths: each line's colours
    // are its own.
    std::string text;
    const char* levels[] = {"INFO", "ERROR", "WARN"};
    for (int i = 0; i < 4'000; ++i) {
        text += "2026-01-01T00:00:00Z " + std::string(levels[i % 3]) + " [worker-" +
                std::to_string(i % 7) + "] " + std::string(static_cast<size_t>(i % 5) * 6, 'x') +
                " done key=value\n";
    }
    for (const bool previous : {true, false}) {
        SCOPED_TRACE(previous ? "previous" : "next");
        // The slice after 60,000 ends inside a line (the slice's end is
        // no line break), so loading the next chunk lengthens its last line.
        const uint64_t end = text.find('\n', 80'000) - 20;
        auto& controller = open(previous ? "before.log" : "after.log", text,
                                LargeFileOpenMode::windowedSlice(60'000, end));
        auto& renderer = controller.editorView().renderer();
        ASSERT_TRUE(renderer.syntaxLanguage() && renderer.syntaxLanguage()->isLog);
        auto& textPane = pane(controller);
        if (!previous) textPane.setScrollOrigin(0, std::numeric_limits<int32_t>::max());
        textPane.viewport()->grab();
        ASSERT_GT(renderer.syntax->tokenCacheSize(), 0u);
        const int64_t lastLine = controller.tavrinDocument()->snapshot().lines().lineCount() - 1;
        auto* capsule = previous ? controller.liveFiles().loadPreviousCapsule()
                                 : controller.liveFiles().loadNextCapsule();
        ASSERT_TRUE(capsule);
        capsule->button()->click();
        waitForIndexOf(controller);
        loop().runPending();
        // The first lines now hold the text loaded before the old first
        // line; the old last line goes on with the text loaded after it.
        int64_t first = lastLine;
        if (previous) {
            textPane.scrollToTop();
            const auto top = textPane.topLine();
            ASSERT_TRUE(top);
            first = *top;
        }
        textPane.viewport()->grab();
        const auto snapshot = controller.tavrinDocument()->snapshot();
        const auto& lines = snapshot.lines();
        for (int64_t line = first; line < first + (previous ? 10 : 1); ++line) {
            const auto start = lines.lineStart(line);
            const auto next = lines.lineStart(line + 1);
            ASSERT_TRUE(start && next);
            // What the frame drew with, then the tokens of the line's text.
            const auto drawn =
                renderer.syntax->syntaxTokens(line, *start, *next - 1, snapshot.pieces());
            renderer.syntax->dropTokens(line);
            EXPECT_EQ(drawn,
                      renderer.syntax->syntaxTokens(line, *start, *next - 1, snapshot.pieces()))
                << "line " << line;
        }
    }
}

TEST_F(EditorWindowLiveTest, ClickingACapsuleLeavesTheKeysWithTheText) {
    auto& controller =
        open("keys.log", numberedLines(0, 4'000), LargeFileOpenMode::windowedSlice(0, 10'000));
    QWidget* text = controller.editorView().widget();
    text->setFocus();
    QTest::keyClick(text, Qt::Key_End, Qt::ControlModifier);
    auto* next = controller.liveFiles().loadNextCapsule();
    ASSERT_TRUE(next && next->shown());
    QTest::mouseClick(next->button(), Qt::LeftButton);
    waitForIndexOf(controller);
    // The capsule fades out once the slice grew: had it taken the focus,
    // the keys would go wherever the focus went from there.
    EXPECT_FALSE(next->shown());
    QWidget* focused = controller.window()->focusWidget();
    ASSERT_EQ(focused, text);
    QTest::keyClick(focused, Qt::Key_End, Qt::ControlModifier);
    const auto lines = controller.tavrinDocument()->snapshot().lines();
    EXPECT_EQ(controller.editorView().selection().head, lines.bufferLength());
    EXPECT_EQ(lines.bufferLength(), controller.tavrinDocument()->length());
}

TEST_F(EditorWindowLiveTest, ATailHasOnlyThePreviousCapsule) {
    auto& controller =
        open("tailcaps.log", numberedLines(0, 4'000), LargeFileOpenMode::tail(10'000));
    ASSERT_NE(controller.liveFiles().loadPreviousCapsule(), nullptr);
    EXPECT_EQ(controller.liveFiles().loadNextCapsule(), nullptr);
    auto& whole = open("wholecaps.log", numberedLines(0, 10));
    EXPECT_EQ(whole.liveFiles().loadPreviousCapsule(), nullptr);
    EXPECT_EQ(whole.liveFiles().loadNextCapsule(), nullptr);
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

// ---- Encoding notices ----

TEST(EncodingNoticeTest, LowConfidenceWorkingCopyOrNothing) {
    using platform::MessageSeverity;
    using storage::DetectedEncoding;
    using window::EncodingNotice;
    struct Case {
        double confidence;
        DetectedEncoding source;
        std::optional<DetectedEncoding> suspect;
        bool workingCopy;
        std::optional<EncodingNotice> expected;
    };
    const Case cases[] = {
        {0.857,
         DetectedEncoding::windows1252,
         {},
         true,
         EncodingNotice{"Detected: Windows-1252 (85%). Reopen with different encoding? (File "
                        "\u25B8 Reopen with Encoding)",
                        true, MessageSeverity::warning}},
        {0.5, DetectedEncoding::isoLatin1, DetectedEncoding::shiftJIS, true,
         EncodingNotice{"Detected: ISO-8859-1 (50%). Some bytes look like Shift-JIS. Reopen "
                        "with that encoding? (File \u25B8 Reopen with Encoding)",
                        true, MessageSeverity::warning}},
        {0.9,
         DetectedEncoding::windows1252,
         {},
         true,
         EncodingNotice{"Windows-1252 source \u2014 editing a UTF-8 working copy; Save converts "
                        "back",
                        false, MessageSeverity::neutral}},
        {0.9, DetectedEncoding::utf8, {}, false, std::nullopt},
        {1.0, DetectedEncoding::utf8, {}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(window::encodingNotice(c.confidence, c.source, c.suspect, c.workingCopy),
                  c.expected)
            << c.confidence;
    }
}

TEST_F(EditorWindowLiveTest, AWorkingCopyIsAnnouncedOnceAndAConfidentUTF8FileIsNot) {
    const fs::path latin = dir / "latin.txt";
    writeFile(latin, "caf\xE9 cr\xE8me\n");
    auto document = TavrinDocument::open(latin, LargeFileOpenMode::wholeFileVirtual(),
                                         storage::DetectedEncoding::windows1252);
    ASSERT_TRUE(document.has_value());
    controllers.push_back(std::make_unique<EditorWindowController>(*document, host));
    auto& copy = *controllers.back();
    waitForIndexOf(copy);
    EXPECT_EQ(message(copy),
              "Windows-1252 source \u2014 editing a UTF-8 working copy; Save converts back");

    auto& plain = open("plain.txt", "plain \xC3\xA9t\xC3\xA9 text\n");
    EXPECT_EQ(message(plain), "");
}

}  // namespace
}  // namespace tavrin::test
