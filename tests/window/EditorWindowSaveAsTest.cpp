// Save As in an editor window: the window stays, with its document, and
// only the file changes. Real files in a temporary folder, the manual main
// loop.

#include <gtest/gtest.h>

#include "WindowTestSupport.h"
#include "document/UntitledDocuments.h"
#include "lognav/BookmarkSidecar.h"
#include "platform/ByteCountFormatter.h"
#include "window/WindowFolding.h"
#include "window/WindowPane.h"
#include "window/WindowSaving.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using document::TavrinDocument;
using window::EditorWindowController;

class EditorWindowSaveAsTest : public WindowTest {
protected:
    // Saves through the Save panel, answered with `target`, and waits for
    // the answer on the status line.
    void saveAs(EditorWindowController& controller, const fs::path& target) {
        dialogs->panelAnswer = target;
        controller.saving().presentSavePanel();
        ASSERT_TRUE(loop().runUntil([&] {
            return !controller.tavrinDocument()->isSaveInProgress() &&
                   label(controller).starts_with("Saved");
        }));
        loop().runPending();
    }
};

// Blocks of an anchor line and indented lines, which fold.
std::string foldableBlocks(int count) {
    std::string text;
    for (int b = 0; b < count; ++b) {
        text += "head " + std::to_string(b) + "\n";
        for (int i = 0; i < 3; ++i) text += "  body " + std::to_string(i) + "\n";
    }
    return text;
}

// In every open mode (the modes a file of 300 MiB or more opens in too)
// and for an untitled document, Save As writes the file and keeps the
// window as it was: the same document with its history (Ctrl+Z undoes what
// was typed before, and the next save goes to the new file), the caret and
// selection, bookmarks and folds; the title names the new file, the host
// files the window under it and the bookmark sidecar is there too. The old
// file is not touched.
TEST_F(EditorWindowSaveAsTest, SaveAsKeepsTheWindowAndChangesOnlyTheFile) {
    const std::string text = foldableBlocks(150);
    struct Case {
        const char* name;
        LargeFileOpenMode mode;
        bool untitled;
    };
    const Case cases[] = {
        {"whole file", LargeFileOpenMode::wholeFileVirtual(), false},
        {"slice", LargeFileOpenMode::windowedSlice(1'000, 3'000), false},
        {"tail", LargeFileOpenMode::tail(2'000), false},
        {"untitled", LargeFileOpenMode::wholeFileVirtual(), true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = dir / ("source" + std::to_string(n) + ".log");
        const fs::path target = dir / ("copy" + std::to_string(n++) + ".log");
        writeFile(source, text);
        auto opened = TavrinDocument::open(
            source, c.mode, std::nullopt, c.untitled,
            c.untitled ? std::optional<std::string>("Untitled 7") : std::nullopt);
        ASSERT_TRUE(opened);
        controllers.push_back(std::make_unique<EditorWindowController>(*opened, host));
        auto& controller = *controllers.back();
        controller.window()->resize(900, 500);
        controller.window()->show();
        waitForIndexOf(controller);
        auto document = controller.tavrinDocument();
        std::vector<EditorWindowController*> filed;
        host->onDocumentSavedAs = [&](EditorWindowController& window) { filed.push_back(&window); };

        // Type at a block's anchor inside the loaded part, fold the block
        // further on, bookmark a line and select a few bytes.
        const auto lines = document->snapshot().lines();
        const uint64_t head = text.find("head", lines.windowStart);
        controller.editorView().setSelection({head, head});
        QTest::keyClicks(controller.editorView().widget(), "ZZ");
        const uint64_t next = text.find("head", head + 1) + 2;
        controller.editorView().setSelection({next, next});
        controller.folding().foldCurrentRegion();
        const auto folds = controller.folding().foldSet.folds();
        ASSERT_EQ(folds.size(), 1u);
        const int64_t bookmarked = 2;
        document->bookmarkStore().toggle(bookmarked);
        const storage::Selection selection{head + 3, head + 9};
        controller.editorView().setSelection(selection);
        const std::string edited = bytes(controller);
        ASSERT_EQ(edited, text.substr(0, head) + "ZZ" + text.substr(head));

        saveAs(controller, target);
        EXPECT_EQ(label(controller),
                  "Saved " + platform::formatByteCount(edited.size()) + " (atomic rewrite)");
        EXPECT_FALSE(controller.isWindowClosed);
        EXPECT_EQ(controller.tavrinDocument(), document);
        EXPECT_EQ(document->url(), target);
        EXPECT_EQ(controller.window()->windowTitle().toStdString(),
                  target.filename().string() + "[*]");
        EXPECT_FALSE(controller.isEdited());
        EXPECT_EQ(filed, std::vector<EditorWindowController*>{&controller});
        EXPECT_EQ(readFile(target), edited);
        EXPECT_EQ(fs::exists(source), !c.untitled);
        if (!c.untitled) {
            EXPECT_EQ(readFile(source), text);
        }
        EXPECT_EQ(document->openMode().kind, c.mode.kind);
        EXPECT_EQ(controller.editorView().selection(), selection);
        EXPECT_EQ(controller.folding().foldSet.folds(), folds);
        EXPECT_EQ(document->bookmarkStore().lines(), std::vector<int64_t>{bookmarked});
        EXPECT_TRUE(lognav::BookmarkSidecar::exists(target.string()));

        // Ctrl+Z takes back what was typed before the Save As; Save writes
        // that to the new file.
        controller.routeUndoRedo(true);
        EXPECT_EQ(bytes(controller), text);
        EXPECT_TRUE(controller.isEdited());
        controller.saving().saveDocument();
        ASSERT_TRUE(loop().runUntil([&] { return !controller.isEdited(); }));
        EXPECT_EQ(readFile(target), text);
        if (!c.untitled) {
            EXPECT_EQ(readFile(source), text);
        }
        host->onDocumentSavedAs = nullptr;
    }
}

// A close that asked to save an untitled document goes on once its Save As
// succeeded; one whose Save panel was cancelled leaves the window open.
TEST_F(EditorWindowSaveAsTest, SaveAndCloseOfAnUntitledDocumentClosesAfterTheSaveAs) {
    auto untitled = document::UntitledDocuments::make();
    ASSERT_TRUE(untitled);
    controllers.push_back(std::make_unique<EditorWindowController>(*untitled, host));
    auto& controller = *controllers.back();
    controller.window()->show();
    waitForIndexOf(controller);
    QTest::keyClicks(controller.editorView().widget(), "note");
    std::vector<bool> answers;
    controller.saving().quitReviewCompletion = [&](bool answer) { answers.push_back(answer); };

    dialogs->panelAnswer.reset();
    controller.saving().saveAndClose();
    EXPECT_FALSE(controller.isWindowClosed);
    EXPECT_EQ(answers, std::vector<bool>{false});

    controller.saving().quitReviewCompletion = [&](bool answer) { answers.push_back(answer); };
    dialogs->panelAnswer = dir / "note.txt";
    controller.saving().saveAndClose();
    ASSERT_TRUE(loop().runUntil([&] { return controller.isWindowClosed; }));
    EXPECT_EQ(readFile(dir / "note.txt"), "note\n");
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace tavrin::test
