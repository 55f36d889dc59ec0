// Copy, cut and paste with their limits and questions, the large-edit
// question of the edit guard, and the pasteboard request checks.

#include <cstdio>

#include "EditorTestSupport.h"
#include "document/TavrinDocumentTesting.h"
#include "editor/ServiceRequests.h"

namespace tavrin::editor {
namespace {

using testing::EditorTest;
using testing::FixedMemory;

// Limits are counted in binary units while the messages use decimal ones: 100 * kMiB is
// 104,857,600 bytes and reads "104.9 MB", 2048 * kMiB is 2,147,483,648 bytes and reads "2.15 GB".
// The 64-bit type matters, since the second product does not fit a signed 32-bit int.
constexpr uint64_t kMiB = 1'048'576;

class ClipboardTest : public EditorTest {
protected:
    // A document of `size` zero bytes (a sparse file) with a pane.
    std::shared_ptr<TextInteraction> zeros(uint64_t size) {
        // The count of opened documents goes into the name, so a file made at another count is not
        // overwritten.
        const fs::path path = dir / ("zeros" + std::to_string(opened.size()));
        // resize_file needs an existing file. Growing the empty one fills it with zero bytes, so
        // no buffer of that size is built here.
        test::writeFile(path, "");
        fs::resize_file(path, size);
        auto doc = openFile(path, document::LargeFileOpenMode::wholeFileVirtual());
        auto interaction = attach(*doc);
        // The undo cap is the document's floor, 100 MiB, whatever this
        // machine has free.
        document::TavrinDocumentTesting::setUndoMemoryProvider(*doc,
                                                               std::make_shared<FixedMemory>(0));
        return interaction;
    }
    // An empty optional compares unequal to a string, so a comparison with expected text also
    // fails when the clipboard holds no text.
    std::optional<std::string> clip(TextInteraction& interaction) {
        return interaction.clipboard->plainText();
    }
    std::vector<std::string> messages;
    // The callback captures the fixture and only appends, so the messages of one test pile up in
    // order and back() is the latest.
    void collectMessages(TextInteraction& interaction) {
        interaction.onOperationTooLargeToUndo = [this](const std::string& m) {
            messages.push_back(m);
        };
    }
};

// The document is one byte longer than 2 GiB so that a selection just over the upper limit still
// fits in it. Each limit is tried at its exact value and one byte above.
TEST_F(ClipboardTest, CopyAsksAbove100MiBAndRefusesAbove2GiB) {
    auto interaction = zeros(2 * 1024 * kMiB + 1);
    // The answer is an index into the buttons in the order they are listed. Cancel comes first in
    // the copy question but second in the large-edit question, so there a refusal is 1.
    alerts->modalAnswer = 0;  // "Cancel" to every question
    // Exactly 100 MiB is still copied without a question; the limit is inclusive.
    interaction->setSelection({0, 100 * kMiB}, true);
    interaction->clipboardTransfer().copy();
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_EQ(clip(*interaction)->size(), 100 * kMiB);
    // A short marker replaces the copied text. If it is still there later, the refused commands
    // wrote nothing.
    interaction->clipboard->setPlainText("old");

    interaction->setSelection({0, 100 * kMiB + 1}, true);
    interaction->clipboardTransfer().copy();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, "Copy 104.9 MB to clipboard?");
    EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"Cancel", "Copy Anyway"}));
    EXPECT_EQ(clip(*interaction), "old");

    // Exactly 2 GiB still brings a question and not a refusal. The command is a cut this time, so
    // both texts must carry its verb.
    interaction->setSelection({0, 2048 * kMiB}, true);
    interaction->clipboardTransfer().cut();
    ASSERT_EQ(alerts->shown.size(), 2u);
    EXPECT_EQ(alerts->shown[1].message, "Cut 2.15 GB to clipboard?");
    EXPECT_EQ(alerts->shown[1].informative,
              "Cutting this much data may freeze the app for several seconds and use a "
              "comparable amount of memory.");

    // One byte more turns the question into a refusal. Both the selection and the limit round to
    // 2.15 GB, which is why the message shows the same figure twice.
    interaction->setSelection({0, 2048 * kMiB + 1}, true);
    interaction->clipboardTransfer().copy();
    ASSERT_EQ(alerts->shown.size(), 3u);
    EXPECT_EQ(alerts->shown[2].message, "Selection too large to copy");
    EXPECT_EQ(alerts->shown[2].informative,
              "The selection is 2.15 GB. Selections larger than 2.15 GB cannot be placed on the "
              "clipboard.\n\nUse Save As or a slice operation to extract a portion of the "
              "document.");
    EXPECT_EQ(clip(*interaction), "old");
    // The full length shows that the cancelled cut removed nothing either.
    EXPECT_EQ(document().length(), 2048 * kMiB + 1);
}

TEST_F(ClipboardTest, CursorsJoinWithTheLineEndingInDocumentOrder) {
    auto interaction = interactionFor("one\r\ntwo\r\nthree\r\n");
    // The lines start at 0, 5 and 10. The ranges are given out of order and must come back as
    // "one", "two", "three". The caret at 7 lies inside 5 to 8 and must not add an empty piece,
    // and no line ending follows the last piece.
    interaction->setSelections({{10, 15}, {0, 3}, {7, 7}, {5, 8}}, 0);
    interaction->clipboardTransfer().copy();
    EXPECT_EQ(clip(*interaction), "one\r\ntwo\r\nthree");
    // One copy makes one history record, however many cursors took part.
    ASSERT_EQ(history->records.size(), 1u);
    EXPECT_EQ(history->records[0].second, document().displayName());
    // Carets only: nothing is copied.
    interaction->clipboard->setPlainText("kept");
    interaction->setSelections({{1, 1}, {6, 6}}, 0);
    interaction->clipboardTransfer().copy();
    EXPECT_EQ(clip(*interaction), "kept");
}

TEST_F(ClipboardTest, FilteredCopyAndCutLeaveHiddenLinesAlone) {
    auto interaction = interactionFor("l0\nl1\nl2\nl3\nl4\nl5\nl6\n");
    filterTo(document(), {0, 1, 2, 5, 6});
    int freshnessAsked = 0;
    // The count rises before the comparison, so the hook answers true each time. One copy and one
    // cut must therefore leave it at 2.
    interaction->ensureProjectionFreshForExport = [&] { return ++freshnessAsked > 0; };
    interaction->setSelection({3, 21}, true);  // lines 1 to 6
    interaction->clipboardTransfer().copy();
    EXPECT_EQ(clip(*interaction), "l1\nl2\nl5\nl6\n");
    interaction->clipboardTransfer().cut();
    EXPECT_EQ(text(), "l0\nl3\nl4\n");
    EXPECT_EQ(freshnessAsked, 2);
    // A stale projection stops the command.
    interaction->ensureProjectionFreshForExport = [] { return false; };
    interaction->clipboard->setPlainText("x");
    interaction->setSelection({0, 3}, true);
    interaction->clipboardTransfer().copy();
    EXPECT_EQ(clip(*interaction), "x");
}

TEST_F(ClipboardTest, PasteInsertsAtEveryCursor) {
    auto interaction = interactionFor("a b c");
    interaction->clipboard->setPlainText("<>");
    // The middle cursor selects "b", which the paste replaces, while the two carets only insert.
    // All three cursors remain afterwards.
    interaction->setSelections({{0, 0}, {2, 3}, {4, 4}}, 0);
    interaction->clipboardTransfer().paste();
    EXPECT_EQ(text(), "<>a <> <>c");
    EXPECT_EQ(interaction->cursorCount(), 3);
}

TEST_F(ClipboardTest, PasteToCursorsGivesEachCursorOneLine) {
    // Both texts must count as three lines: a final line break does not open a fourth, and CRLF
    // separates lines just as LF does.
    for (const std::string lines : {"1\n22\n333\n", "1\r\n22\r\n333"}) {
        auto interaction = interactionFor("ab\ncd\nef\n");
        // Lines are dealt out in document order, not in the order of the cursors: "1" replaces the
        // "a" at 0, "22" goes to 4 and "333" to 8.
        interaction->setSelections({{8, 8}, {0, 1}, {4, 4}}, 0);
        interaction->clipboardTransfer().paste(lines);
        EXPECT_EQ(text(), "1b\nc22d\nef333\n") << lines;
        // The primary cursor stays first in the list. It moves from 8 to 13, by the two bytes
        // added before it and its own three; the "1" that replaced "a" shifts nothing.
        EXPECT_EQ(interaction->allSelections(), (std::vector<Selection>{{13, 13}, {1, 1}, {6, 6}}));
        EXPECT_EQ(document().history().store().undoStack.back().description, "Paste to Cursors");
        document().history().undoBatch();
        EXPECT_EQ(text(), "ab\ncd\nef\n");
    }
}

TEST_F(ClipboardTest, PasteToCursorsFallsBackWhenTheCountsDiffer) {
    auto interaction = interactionFor("ab\ncd\nef\n");
    interaction->setSelections({{0, 0}, {3, 3}, {6, 6}}, 0);
    // Two lines cannot be dealt out to three cursors, so the whole text goes in at each one. The
    // text came as an argument, yet the clipboard must hold it afterwards.
    interaction->clipboardTransfer().paste(std::string("x\ny"));
    EXPECT_EQ(text(), "x\nyab\nx\nycd\nx\nyef\n");
    EXPECT_EQ(clip(*interaction), "x\ny");
}

TEST_F(ClipboardTest, ReadOnlyCutStillFillsTheClipboard) {
    auto interaction = interactionFor("abc def", document::LargeFileOpenMode::readOnlyInspect());
    interaction->setSelections({{0, 3}, {4, 7}}, 0);
    // The copying half of the cut works and only the deletion is refused. The text has no line
    // break to take a line ending from, and the pieces are joined with LF.
    interaction->clipboardTransfer().cut();
    EXPECT_EQ(clip(*interaction), "abc\ndef");
    EXPECT_EQ(text(), "abc def");
    // The clipboard is filled at this point, so it is the read-only document that stops the paste,
    // not a lack of text.
    interaction->clipboardTransfer().paste();
    EXPECT_EQ(text(), "abc def");
}

TEST_F(ClipboardTest, PasteTooLargeToUndoAsksAndChecksTheDocumentAfterwards) {
    auto interaction = interactionFor("xy");
    document::TavrinDocumentTesting::setUndoMemoryProvider(document(),
                                                           std::make_shared<FixedMemory>(0));
    collectMessages(*interaction);
    // With the undo cap at 100 MiB, a paste of exactly that size already asks, although a copy of
    // the same size does not.
    const std::string big(100 * kMiB, 'p');
    interaction->clipboard->setPlainText(big);
    interaction->setSelection({1, 1}, true);
    // With a window the question becomes a sheet. paste() returns before the answer is given,
    // which leaves room for another edit in between.
    alerts->hasWindow = true;

    interaction->clipboardTransfer().paste();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message,
              "This paste is too large to undo on this computer. Paste anyway?");
    EXPECT_EQ(alerts->shown[0].informative,
              "Pasting 104.9 MB exceeds the undo memory cap — the paste will apply, but Ctrl+Z "
              "won't reverse it. You'll be asked before closing unsaved changes.");
    // Another edit while the sheet is open cancels the paste.
    interaction->insert("!");
    // Answer 0 agrees to the paste, yet the document has changed since the question was put, so
    // the paste is dropped and a message says so.
    alerts->pendingSheets[0](0);
    EXPECT_EQ(messages, (std::vector<std::string>{ClipboardTransfer::kPasteCancelledMessage}));
    EXPECT_EQ(text(), "x!y");

    interaction->clipboardTransfer().paste();
    ASSERT_EQ(alerts->pendingSheets.size(), 2u);
    alerts->pendingSheets[1](1);  // Cancel
    EXPECT_EQ(document().length(), 3u);
    // Without an edit in between, the same answer applies the paste: 3 bytes become 3 + 100 MiB.
    interaction->clipboardTransfer().paste();
    alerts->pendingSheets[2](0);
    EXPECT_EQ(document().length(), 3 + 100 * kMiB);
    EXPECT_EQ(messages.back(), "Pasted 104.9 MB — too large to undo on this computer");
}

// The tests remove 64 MiB less one byte, exactly 64 MiB, and 101 MiB. Only the last is over the
// 100 MiB undo cap that zeros() sets, and only it may bring a question.
class LargeEditTest : public ClipboardTest {};

TEST_F(LargeEditTest, EditsBelowTheThresholdNeverAsk) {
    auto interaction = zeros(64 * kMiB);
    interaction->setSelection({0, 64 * kMiB - 1}, true);
    interaction->deletion().deleteBackward();
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_EQ(document().length(), 1u);
}

TEST_F(LargeEditTest, EditsWithinTheCapApplyAtOnceAndUndo) {
    auto interaction = zeros(64 * kMiB + 10);
    interaction->setSelection({0, 64 * kMiB}, true);
    interaction->deletion().deleteBackward();
    EXPECT_TRUE(alerts->shown.empty());
    EXPECT_EQ(document().length(), 10u);
    // The edit was applied without a question, so it has to be undoable; the restored length shows
    // that the removed bytes were kept.
    document().history().undoBatch();
    EXPECT_EQ(document().length(), 64 * kMiB + 10);
}

TEST_F(LargeEditTest, EditsOverTheCapAskAndAConcurrentEditCancels) {
    // 101 MiB is 105,906,176 bytes, hence the "105.9 MB" in the messages.
    auto interaction = zeros(101 * kMiB);
    collectMessages(*interaction);
    alerts->hasWindow = true;
    interaction->setSelection({0, 101 * kMiB}, true);
    interaction->deletion().deleteBackward();
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message,
              "This edit replaces 105.9 MB and is too large to undo. Continue?");
    EXPECT_EQ(alerts->shown[0].informative,
              "The edit will apply, but Ctrl+Z won't reverse it — the replaced text exceeds the "
              "undo memory cap. You'll be asked before closing unsaved changes.");
    EXPECT_EQ(alerts->shown[0].buttons, (std::vector<std::string>{"Continue", "Cancel"}));
    // Nothing may be removed while the sheet waits for its answer.
    EXPECT_EQ(document().length(), 101 * kMiB);

    interaction->setSelection({5, 5}, true);
    // This edit changes the document under the open question, so answering Continue to the first
    // sheet must not delete anything. Only the one typed byte is added.
    interaction->insert("x");
    alerts->pendingSheets[0](0);
    EXPECT_EQ(messages, (std::vector<std::string>{EditGuard::kEditCancelledMessage}));
    EXPECT_EQ(document().length(), 101 * kMiB + 1);

    // The document now holds one byte more than this selection, so the accepted deletion leaves a
    // length of 1.
    interaction->setSelection({0, 101 * kMiB}, true);
    interaction->deletion().deleteBackward();
    alerts->pendingSheets[1](0);
    EXPECT_EQ(document().length(), 1u);
    EXPECT_EQ(messages.back(), "Replaced 105.9 MB — too large to undo on this computer");
}

TEST_F(LargeEditTest, WithoutAWindowTheQuestionIsModal) {
    auto interaction = zeros(101 * kMiB);
    // No window is set up here, so the answer is taken within the deletion call itself and has to
    // be in place before it. The unchanged length can be checked right after.
    alerts->modalAnswer = 1;  // Cancel
    interaction->setSelection({0, 101 * kMiB}, true);
    interaction->deletion().deleteBackward();
    EXPECT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(document().length(), 101 * kMiB);
}

// The first check looks only at the types asked for and at the selection; the second takes the
// types on offer and a snapshot, and gives text or nothing.
TEST(ServiceRequestTest, OnlyPlainTextOfANonEmptyPrimarySelectionUpTo100MiB) {
    const Selection selected{10, 20};
    const std::optional<std::string> text = kPlainTextType;
    EXPECT_TRUE(isServiceRequestor(text, std::nullopt, selected));
    // A request that also names a second type is refused, even when both are plain text.
    EXPECT_FALSE(isServiceRequestor(text, text, selected));
    EXPECT_FALSE(isServiceRequestor(std::nullopt, std::nullopt, selected));
    EXPECT_FALSE(isServiceRequestor(std::string("image/png"), std::nullopt, selected));
    EXPECT_FALSE(isServiceRequestor(text, std::nullopt, Selection{4, 4}));

    storage::PieceTableSnapshot empty;
    EXPECT_FALSE(serviceSelectionText({"image/png"}, selected, empty));
    EXPECT_FALSE(serviceSelectionText({kPlainTextType}, Selection{3, 3}, empty));
    EXPECT_FALSE(
        serviceSelectionText({kPlainTextType}, Selection{0, kServiceSelectionLimit + 1}, empty));
    // The limit itself is allowed, and the selection runs backwards here, so its size must be
    // taken from the ordered ends. Only the presence of a result is checked, as the snapshot holds
    // no text.
    EXPECT_TRUE(
        serviceSelectionText({kPlainTextType}, Selection{kServiceSelectionLimit, 0}, empty));
}

}  // namespace
}  // namespace tavrin::editor
