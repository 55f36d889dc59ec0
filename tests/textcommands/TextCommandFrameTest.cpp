/*
 * Runs the text commands against real documents and checks the resulting bytes, the messages
 * posted to the view and the selection left behind. A test opens a text, sets a selection and
 * perhaps a line filter in the view, then calls the frame, which takes both from that view. Small
 * selection transforms finish inside the call, while line commands, format commands and large
 * selection transforms deliver their edit only after settle(). An edit placed between the call and
 * settle() therefore plays the part of someone typing while the worker runs. The closing tests
 * cover comment toggling and bracket pairs, which apply at once.
 */
#include "textcommands/TextCommandFrame.h"

#include <gtest/gtest.h>

#include <string>

#include "FrameTestSupport.h"
#include "platform/ByteCountFormatter.h"

namespace tavrin::textcommands {
namespace {

using storage::ByteRange;
using testing::FrameTest;
namespace ops = TextOperations;

const std::string kFive = "one\ntwo\nthree\nfour\nfive\n";  // starts 0 4 8 14 19, length 24

TEST_F(FrameTest, SelectionAndCaretLineRanges) {
    open(kFive);
    struct Case {
        const char* name;
        uint64_t anchor, head;
        std::optional<ByteRange> wholeLines;  // selectionByteRange(false)
        std::optional<ByteRange> caretLines;
    };
    const Case cases[] = {
        {"middle of one line to middle of a later line", 5, 10, ByteRange{4, 14}, ByteRange{4, 14}},
        {"reversed selection", 10, 5, ByteRange{4, 14}, ByteRange{4, 14}},
        {"ending at a line start leaves that line out", 4, 8, ByteRange{4, 8}, ByteRange{4, 8}},
        {"caret: whole document / its line", 9, 9, ByteRange{0, 24}, ByteRange{8, 14}},
        {"caret at the end", 24, 24, ByteRange{0, 24}, ByteRange{19, 24}},
    };
    for (const auto& c : cases) {
        select(c.anchor, c.head);
        EXPECT_EQ(frame->selectionByteRange(false), c.wholeLines) << c.name;
        EXPECT_EQ(frame->caretLinesByteRange(), c.caretLines) << c.name;
    }
    // With true, a caret no longer widens to the whole document: the call returns nothing and has
    // already posted the message.
    select(3, 3);
    EXPECT_FALSE(frame->selectionByteRange(true));
    EXPECT_EQ(view.lastMessage(), "Select some text first");
}

// With no bytes to work on, line and format commands return silently, while a selection command
// still reports the missing selection. The silent calls come first, so the empty message list
// speaks for both of them.
TEST_F(FrameTest, EmptyDocumentHasNoTarget) {
    open("");
    EXPECT_FALSE(frame->selectionByteRange(false));
    // The three flags, as the tests below show them: the first demands a selection, the second
    // narrows a caret to its own line, and the third lets the operation spread over several
    // visible blocks, which requires that it keep the line count.
    frame->transformTargetLines("Sort Lines", false, false, false, [](ops::Lines l) { return l; });
    frame->formatTarget("Format JSON", "bad", [](std::string_view) { return std::string(); });
    EXPECT_TRUE(view.messages.empty());
    frame->transformSelection("Uppercase", ops::uppercase);
    EXPECT_EQ(view.lastMessage(), "Select some text first");
}

TEST_F(FrameTest, VisibleBlocks) {
    open(kFive);
    struct Case {
        const char* name;
        // One character per document line, '1' for a line that is shown.
        std::string visible;
        ByteRange range;
        // No value means that no filter is active; an empty vector means that a filter hides the
        // whole range. The two must stay distinct, because the first allows a command to run and
        // the second makes it refuse.
        std::optional<std::vector<ByteRange>> blocks;
    };
    // Neighbouring shown lines merge into one block, and blocks are cut to the range without
    // growing to full lines: 11011 gives {0, 8} and {14, 24}, which {2, 16} trims to {2, 8} and
    // {14, 16}. Lines past the end of a short bitset count as hidden, so 011 shows just the second
    // and third lines, {4, 14}.
    const Case cases[] = {
        {"no filter", "", {0, 24}, std::nullopt},
        {"every line shown", "11111", {0, 24}, std::vector<ByteRange>{{0, 24}}},
        {"two runs", "11011", {0, 24}, std::vector<ByteRange>{{0, 8}, {14, 24}}},
        {"three runs", "10101", {0, 24}, std::vector<ByteRange>{{0, 4}, {8, 14}, {19, 24}}},
        {"clipped to the range", "11011", {2, 16}, std::vector<ByteRange>{{2, 8}, {14, 16}}},
        {"all hidden", "10001", {4, 19}, std::vector<ByteRange>{}},
        {"bitset shorter than the document", "011", {0, 24}, std::vector<ByteRange>{{4, 14}}},
    };
    for (const auto& c : cases) {
        // The bits are removed here instead of set to zero length, since lines beyond a bitset's
        // end count as hidden.
        if (c.visible.empty())
            view.bits.reset();
        else
            view.filter(c.visible);
        EXPECT_EQ(frame->visibleBlocks(c.range), c.blocks) << c.name;
    }
}

TEST_F(FrameTest, VisibleBlocksAcrossWords) {
    // 130 lines of 2 bytes: runs that cross 64-bit words.
    std::string text;
    for (int i = 0; i < 130; ++i) text += "x\n";
    open(text);
    std::string visible(130, '0');
    for (int i = 60; i < 70; ++i) visible[i] = '1';
    visible[129] = '1';
    view.filter(visible);
    EXPECT_EQ(frame->visibleBlocks({0, 260}), (std::vector<ByteRange>{{120, 140}, {258, 260}}));
}

TEST_F(FrameTest, TargetRefusals) {
    open(kFive);
    // Only the first and last lines show, and 4 to 19 covers exactly the three hidden lines
    // between them, so no block is left to work on.
    view.filter("10001");
    select(4, 19);
    frame->transformTargetLines("Sort Lines", false, false, false, [](ops::Lines l) { return l; });
    EXPECT_EQ(view.lastMessage(),
              "Nothing visible to sort lines — the filter hides every line in the selection");
    // The title is lower-cased with the full Unicode mapping.
    EXPECT_EQ(frame->textTargetRange({4, 19}, "\u00c9TAPE", false).kind, TextTarget::Kind::refused);
    EXPECT_EQ(view.lastMessage(),
              "Nothing visible to \u00e9tape — the filter hides every line in the selection");

    // Now two blocks show, {0, 8} and {14, 24}. Because the third flag is false, the result could
    // not be divided between them, so the command refuses and leaves the text alone.
    view.filter("11011");
    select(0, 24);
    frame->transformTargetLines("Sort Lines", false, false, false, [](ops::Lines l) { return l; });
    EXPECT_EQ(view.lastMessage(),
              "Sort Lines needs one contiguous block — the selection spans lines the filter "
              "hides. Select within one visible block, or clear the filter.");
    EXPECT_EQ(content(), kFive);
}

TEST_F(FrameTest, ReadOnlyDocumentIsRefused) {
    open(kFive, document::LargeFileOpenMode::readOnlyInspect());
    // A non-empty selection, so that the refusal comes from the open mode and not from a missing
    // selection.
    select(0, 3);
    frame->transformSelection("Uppercase", ops::uppercase);
    EXPECT_EQ(view.lastMessage(), "Read-Only — cannot edit");
    EXPECT_EQ(content(), kFive);
}

TEST_F(FrameTest, InvalidUtf8IsRefusedWithItsGroupedLine) {
    std::string text;
    for (int i = 0; i < 12344; ++i) text += "ok\n";
    text += "bad \xC3\x28 byte\nlast\n";
    open(text);
    select(0, static_cast<uint64_t>(text.size()));
    frame->transformTargetLines("Sort Lines", false, false, false, [](ops::Lines l) { return l; });
    settle();  // the scan runs on the worker
    EXPECT_EQ(view.messages.back().text,
              "Sort Lines refused — the selection has bytes that aren't valid UTF-8 (line "
              "12,345); the Text menu won't rewrite them. Reopen with Encoding if the file "
              "isn't UTF-8.");
    EXPECT_TRUE(view.messages.back().persistent);
    EXPECT_EQ(content(), text);
    // The selection drivers refuse the same way.
    frame->transformSelection("Uppercase", ops::uppercase);
    // No settle() is needed here: the text is about 37 KB, and at that size the selection driver
    // scans and answers within the call.
    EXPECT_TRUE(view.lastMessage().starts_with("Uppercase refused — the selection has bytes"));
    EXPECT_EQ(content(), text);
}

TEST_F(FrameTest, WorkersFindTheIllFormedByteTheSnapshotScanFinds) {
    // The workers scan the copy they read (ASCII a word at a time, large
    // ranges read in parts): the refusal must name the same offset's line as
    // the snapshot's byte-by-byte scan, and a well-formed text must pass.
    std::string longLines;
    // Lines of 7 or 8 bytes, about 9.5 MB together, so that the appended tail falls in a later
    // read part.
    for (int i = 0; i < 1'200'000; ++i) longLines += "line " + std::to_string(i % 97) + "\n";
    struct Case {
        const char* name;
        std::string text;
    };
    // E2 82 at the end lacks its third byte, E0 80 80 spells a value that has a shorter form, and
    // ED A0 80 is the surrogate U+D800. The literal before "abcdefgh" must stay separate: a hex
    // escape swallows every hex digit after it, so a joined literal would read the letters a to f
    // as part of \x82.
    const Case cases[] = {
        {"stray continuation after a long ASCII run", std::string(4099, 'a') + "\nxy\x80z\nok\n"},
        {"sequence cut by the end of the text", "ok\nabc\xE2\x82"},
        {"sequence broken by a word of ASCII, then a continuation byte",
         "ok\n\xE2\x82"
         "abcdefgh\xAC\n"},
        {"overlong lead across a word boundary", "1234567\xE0\x80\x80\nok\n"},
        {"surrogate", "ab\ncd\n\xED\xA0\x80\n"},
        {"valid four-byte sequence across words, bad byte later",
         "abcdefg\xF0\x9F\x98\x80x\n\xC3\x28\n"},
        {"bad lead in the last partial word", "abcdefgh\nab\xFF"},
        {"bad byte in a later read part", longLines + "tail \xC0\xAF\n"},
        {"well-formed across parts", longLines + "caf\xC3\xA9 \xE2\x82\xAC\n"},
    };
    for (const auto& c : cases) {
        open(c.text);
        // Taken before a command runs, because both the expected offset and the line number in the
        // expected message are derived from it. No offset means that the text is well formed.
        const auto whole = doc->snapshot();
        const auto expected = whole.pieces().scanBytes({0, c.text.size()});
        select(0, 0);
        frame->transformTargetLines("Reverse Lines", false, false, false, [](ops::Lines l) {
            std::ranges::reverse(l);
            return l;
        });
        settle();
        // A well-formed text really was reversed, so it no longer equals c.text and the refusal
        // checks below do not apply.
        if (!expected) {
            EXPECT_EQ(view.lastMessage(), "Reverse Lines applied — Ctrl+Z restores") << c.name;
            continue;
        }
        EXPECT_EQ(view.lastMessage(),
                  TextCommandFrame::invalidUTF8Message(whole.lines(), *expected, "Reverse Lines"))
            << c.name;
        EXPECT_EQ(content(), c.text) << c.name;
        // Sends the selection driver to the worker whatever the size, so that both drivers are
        // held to the same offset.
        frame->backgroundThreshold = 0;
        select(0, c.text.size());
        frame->transformSelection("Uppercase", ops::uppercase);
        settle();
        EXPECT_EQ(view.lastMessage(),
                  TextCommandFrame::invalidUTF8Message(whole.lines(), *expected, "Uppercase"))
            << c.name;
    }
}

TEST_F(FrameTest, SelectionDriverAppliesAtTheCaret) {
    open(kFive);
    view.hasSecondaryCursors = true;
    // Bytes 9 to 12 are "hre" inside "three": a selection transform does not widen to whole lines.
    // Afterwards the selection is a caret at the start of the replaced range, and the secondary
    // cursors are gone.
    select(9, 12);
    frame->transformSelection("Uppercase", ops::uppercase);
    EXPECT_EQ(content(), "one\ntwo\ntHREe\nfour\nfive\n");
    EXPECT_EQ(view.lastMessage(), "Uppercase applied — Ctrl+Z restores");
    EXPECT_EQ(view.selection, (storage::Selection{9, 9}));
    EXPECT_FALSE(view.hasSecondaryCursors);
    EXPECT_EQ(view.editedCalls, 1);
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(content(), kFive);
}

// Each visible block is transformed on its own, yet the blocks land as a single edit, so one undo
// brings all three back.
TEST_F(FrameTest, SelectionDriverOverBlocksAndItsFailureVariant) {
    open(kFive);
    view.filter("10101");
    select(0, 24);
    frame->transformSelection("Uppercase", ops::uppercase);
    EXPECT_EQ(content(), "ONE\ntwo\nTHREE\nfour\nFIVE\n");
    EXPECT_EQ(view.lastMessage(), "Uppercase applied to 3 visible blocks — Ctrl+Z restores");
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(content(), kFive);

    // One block without a result: the failure message and nothing changes.
    select(0, 24);
    // All or nothing: the first and last blocks do get "X" as their result, but the middle one
    // returns none, so no block may be written.
    frame->transformSelection("Decode", "Not decodable",
                              [](std::string_view t) -> std::optional<std::string> {
                                  if (t.starts_with("three")) return std::nullopt;
                                  return std::string("X");
                              });
    EXPECT_EQ(view.lastMessage(), "Not decodable");
    EXPECT_EQ(content(), kFive);
}

TEST_F(FrameTest, LargeSelectionsAreTransformedInTheBackground) {
    open(kFive);
    // Zero makes even these few bytes go to the worker, without the need for a large text.
    frame->backgroundThreshold = 0;
    view.filter("10101");
    select(0, 24);
    frame->transformSelection("Uppercase", ops::uppercase);
    // Up to settle() only the progress message exists; the bytes are still the old ones.
    EXPECT_EQ(view.lastMessage(), "Uppercase…");
    EXPECT_EQ(content(), kFive);
    settle();
    EXPECT_EQ(content(), "ONE\ntwo\nTHREE\nfour\nFIVE\n");
    EXPECT_EQ(view.lastMessage(), "Uppercase applied to 3 visible blocks — Ctrl+Z restores");
    ASSERT_TRUE(doc->history().undoBatch());

    view.bits.reset();
    select(0, 3);
    frame->transformSelection("Uppercase", ops::uppercase);
    // Offset 23 is just before the final newline, far from the selected bytes 0 to 3. The result
    // is dropped all the same: the test is whether the document changed, not whether the selected
    // text did.
    doc->applyEdit({23, 23}, std::string_view("!"), view.selection);  // meanwhile
    settle();
    EXPECT_EQ(view.lastMessage(), "Uppercase cancelled — document changed");
    EXPECT_EQ(content(), "one\ntwo\nthree\nfour\nfive!\n");

    select(0, 3);
    frame->transformSelection("Decode", "Not decodable",
                              [](std::string_view) { return std::optional<std::string>(); });
    settle();
    EXPECT_EQ(view.lastMessage(), "Not decodable");

    open("ok\nbad \xC3\x28\n");
    frame->backgroundThreshold = 0;
    select(0, 10);
    frame->transformSelection("Uppercase", ops::uppercase);
    settle();
    EXPECT_TRUE(
        view.lastMessage().starts_with("Uppercase refused — the selection has bytes that "
                                       "aren't valid UTF-8 (line 2)"));
    EXPECT_EQ(content(), "ok\nbad \xC3\x28\n");
}

// A caret targets the whole document. The operation sees lines without their terminators: b, a, c
// come back as a, b, c joined by CRLF, and the last line still has no terminator.
TEST_F(FrameTest, LineDriverSingleRange) {
    open("b\r\na\r\nc");
    select(0, 0);
    frame->transformTargetLines("Sort Lines", false, false, false, [](ops::Lines l) {
        return ops::sortLines(std::move(l), ops::LineSortMode::ascending, "en_US");
    });
    // The progress message is the first one posted and is persistent, so it stays until the result
    // replaces it.
    EXPECT_EQ(view.messages.front().text, "Sort Lines…");
    EXPECT_TRUE(view.messages.front().persistent);
    settle();
    EXPECT_EQ(content(), "a\r\nb\r\nc");
    EXPECT_EQ(view.lastMessage(), "Sort Lines applied — Ctrl+Z restores");
    EXPECT_EQ(view.selection, (storage::Selection{0, 0}));
}

TEST_F(FrameTest, WorkerPreparedApplyKeepsTheIndexAndUndoesInOneStep) {
    const std::string original = "delta\nalpha\ncharlie\nbravo\necho";
    open(original);
    doc->applyEdit({0, 0}, std::string_view("z"), {0, 0});  // a pending index delta
    // Read after the setup edit, so depth + 1 counts the sort alone, and a single undo leaves the
    // inserted z in place.
    const size_t depth = doc->history().store().undoStack.size();
    select(0, 0);
    frame->transformTargetLines("Sort Lines", false, false, false, [](ops::Lines l) {
        return ops::sortLines(std::move(l), ops::LineSortMode::ascending, "en_US");
    });
    settle();
    const std::string sorted = "alpha\nbravo\ncharlie\necho\nzdelta";
    EXPECT_EQ(content(), sorted);
    // Compares the document's line index with starts computed from the text. Content alone would
    // not show an index that still describes the order before the sort.
    EXPECT_EQ(lineStarts(*doc), expectedStarts(sorted));
    EXPECT_EQ(doc->history().store().undoStack.size(), depth + 1);
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(content(), "z" + original);
    EXPECT_EQ(lineStarts(*doc), expectedStarts("z" + original));
}

TEST_F(FrameTest, ReorderingASelectionReadsItsLinesAgainFromTheSnapshot) {
    // A selection that starts inside the document, over bytes of the file
    // and an edit: its copy is let go once sorted, and the result is read
    // from the snapshot again at the selection's own offsets.
    open("keep\r\ndelta\r\nalpha\r\ncharlie\r\nbravo\r\necho\r\nlast\r\n");
    doc->applyEdit({6, 6}, std::string_view("z"), {6, 6});
    // The inserted z moves the later lines by one byte, so 43 is the start of "last" and that line
    // stays out. Offset 7 lies inside "zdelta", so the range grows back to 6, where "keep" ends.
    select(7, 43);  // "zdelta" … "echo"
    frame->transformTargetLines("Sort Lines", false, false, false, [](const ops::LineViews& l) {
        return ops::sortedOrder(l, ops::LineSortMode::ascending, "en_US");
    });
    settle();
    EXPECT_EQ(content(), "keep\r\nalpha\r\nbravo\r\ncharlie\r\necho\r\nzdelta\r\nlast\r\n");
    // No line occurs twice, so keeping first occurrences keeps them all and the bytes must stay as
    // the sort left them.
    frame->transformTargetLines("Delete Duplicate Lines", false, false, false,
                                ops::LineOrderOperation(ops::firstOccurrences));
    settle();
    EXPECT_EQ(content(), "keep\r\nalpha\r\nbravo\r\ncharlie\r\necho\r\nzdelta\r\nlast\r\n");
}

// Reads each text in pieces of about 8 bytes and checks two things: the pieces join up to the very
// text a single read returns, and a running count over them equals the count over the whole. The
// texts include lone CRs, ill-formed bytes and a 50-byte line, where splitting is most likely to
// go wrong.
TEST_F(FrameTest, LinePiecesCountLikeTheWholeText) {
    const std::string texts[] = {
        "one two\nthree\r\nfour five six\n\nseven", "lone\rcarriage\rreturns",
        std::string(50, 'x') + "\n" + "a b\n",  // a line longer than a piece
        "bad \xC3\x28 byte\n\xFF\ncaf\xC3\xA9\n",   "ends\n",
    };
    for (const auto& t : texts) {
        open(t);
        const auto snapshot = doc->snapshot().pieces();
        // The second range starts and ends inside the text, so its last piece need not end with a
        // newline.
        for (const ByteRange range : {ByteRange{0, t.size()}, ByteRange{2, t.size() - 1}}) {
            std::string joined;
            ops::WordCounter counter;
            TextCommandFrame::readLinePieces(
                snapshot, range,
                [&](std::string_view piece, bool last) {
                    // A piece may be cut only after a newline, or a word or a multi-byte character
                    // could be counted in halves. A line longer than 8 bytes therefore has to come
                    // as one larger piece.
                    EXPECT_TRUE(last || piece.ends_with('\n')) << piece;
                    joined += piece;
                    counter.add(piece, last);
                },
                8);
            const std::string whole = TextCommandFrame::readText(snapshot, range);
            EXPECT_EQ(joined, whole);
            EXPECT_EQ(counter.summary(), ops::countSummary(whole)) << whole;
        }
    }
}

TEST_F(FrameTest, LineDriverSpreadsACountPreservingOperationOverBlocks) {
    open(kFive);
    view.filter("10101");
    select(0, 0);
    // The shown lines reach the operation as one list, so the numbers run on across the gaps: 1, 2
    // and 3 for the first, third and fifth lines. The results then go back to their blocks by
    // count, which is why the third flag is true.
    frame->transformTargetLines("Number Lines", false, false, true, [](ops::Lines l) {
        return *ops::numberLines(std::move(l), 1, ". ");
    });
    settle();
    EXPECT_EQ(content(), "1. one\ntwo\n2. three\nfour\n3. five\n");
    EXPECT_EQ(view.lastMessage(), "Number Lines applied to 3 visible blocks — Ctrl+Z restores");
    EXPECT_EQ(view.selection, (storage::Selection{0, 0}));
    // One undo step restores all blocks.
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(content(), kFive);

    // Breaks the promise made by the third flag: two lines come back for three, so they cannot be
    // matched to the blocks and nothing is applied.
    frame->transformTargetLines("Drop", false, false, true, [](ops::Lines l) {
        l.pop_back();
        return l;
    });
    settle();
    EXPECT_EQ(view.lastMessage(),
              "Drop cancelled — it changed the line count across filtered blocks");
    EXPECT_EQ(content(), kFive);
}

TEST_F(FrameTest, LineDriverCaretScopeAndRequireSelection) {
    open(kFive);
    // The second flag is true below, so this caret in "three" selects that line alone instead of
    // the whole document.
    select(9, 9);
    frame->transformTargetLines("Indent", false, true, true,
                                [](ops::Lines l) { return ops::indentLines(std::move(l), "\t"); });
    settle();
    EXPECT_EQ(content(), "one\ntwo\n\tthree\nfour\nfive\n");
    // Cleared so that the next check cannot be met by a message from the indent command.
    view.messages.clear();
    frame->transformTargetLines("camelCase", true, false, true, [](ops::Lines l) { return l; });
    EXPECT_EQ(view.lastMessage(), "Select some text first");
}

TEST_F(FrameTest, ChangedDocumentCancelsTheApply) {
    open(kFive);
    select(0, 0);
    frame->transformTargetLines("Reverse Lines", false, false, false,
                                [](ops::Lines l) { return ops::reverseLines(std::move(l)); });
    // An edit lands before the result comes back to the main thread.
    doc->applyEdit({0, 0}, std::string_view("X"), {0, 0});
    settle();
    EXPECT_EQ(view.lastMessage(), "Reverse Lines cancelled — document changed");
    EXPECT_EQ(content(), "X" + kFive);
}

// Two things can go wrong here at once, and the order of the tests decides which one is reported.
// A formatter without a result wins over a changed document; only a usable result is measured
// against the document's version.
TEST_F(FrameTest, FormatterFailureComesBeforeTheVersionTest) {
    open("{bad");
    select(0, 0);
    frame->formatTarget(
        "Format JSON", "Not valid JSON",
        [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
    doc->applyEdit({0, 0}, std::string_view("X"), {0, 0});
    settle();
    EXPECT_EQ(view.lastMessage(), "Not valid JSON");

    // Runs on the text with the X that the edit above put in, hence "X{bad}".
    frame->formatTarget(
        "Format JSON", "Not valid JSON",
        [](std::string_view t) -> std::optional<std::string> { return std::string(t) + "}"; });
    settle();
    EXPECT_EQ(content(), "X{bad}");
    EXPECT_EQ(view.lastMessage(), "Format JSON applied — Ctrl+Z restores");

    frame->formatTarget(
        "Format JSON", "Not valid JSON",
        [](std::string_view t) -> std::optional<std::string> { return std::string(t) + "}"; });
    // This time the formatter succeeds, so the change made meanwhile is what cancels the apply,
    // and only the Y is added.
    doc->applyEdit({0, 0}, std::string_view("Y"), {0, 0});
    settle();
    EXPECT_EQ(view.lastMessage(), "Format JSON cancelled — document changed");
    EXPECT_EQ(content(), "YX{bad}");
}

TEST_F(FrameTest, SizeLimitsRefuseOneByteOver) {
    // A sparse file of zero bytes (valid UTF-8) one byte over the limit.
    const uint64_t limit = TextCommandFrame::kSizeLimit;
    const auto path = dir / "big.txt";
    test::writeFile(path, "");
    fs::resize_file(path, limit + 1);
    auto made = document::TavrinDocument::open(
        path, document::LargeFileOpenMode::wholeFileVirtual(), storage::DetectedEncoding::utf8);
    ASSERT_TRUE(made);
    // The document is opened by hand instead of through open(), so its line index and the frame
    // have to be set up here as well.
    doc = *made;
    opened.push_back(doc);
    buildIndex(*doc);
    frame = std::make_unique<TextCommandFrame>(doc, view);

    // The refusals name the limit as the byte-count formatter writes the
    // constant, in the decimal units of every size on screen.
    const std::string figure = platform::formatByteCount(limit);
    EXPECT_EQ(figure, "268.4 MB");
    // All three commands refuse inside the call, so no settle() follows and the large range is not
    // transformed.
    select(0, limit + 1);
    frame->transformSelection("Uppercase", ops::uppercase);
    EXPECT_EQ(view.lastMessage(), "Uppercase is limited to " + figure + " selections");
    frame->formatTarget("Format JSON", "Not valid JSON",
                        [](std::string_view) { return std::optional<std::string>(); });
    EXPECT_EQ(view.lastMessage(), "Format JSON is limited to " + figure + " — select a region");
    frame->transformTargetLines("Sort Lines", false, false, false, [](ops::Lines l) { return l; });
    EXPECT_EQ(view.lastMessage(), "Sort Lines is limited to " + figure + " — select a region");
}

TEST_F(FrameTest, SizeLimitBoundaryPasses) {
    // The same comparisons with a small limit: exactly the limit passes.
    open("abcdef\nghij\n");  // 12 bytes
    // The third argument replaces the default limit. At 11 the 12-byte text is one byte too long
    // for both drivers.
    frame = std::make_unique<TextCommandFrame>(doc, view, 11);
    select(0, 12);
    frame->transformSelection("Uppercase", ops::uppercase);
    EXPECT_EQ(view.lastMessage(), "Uppercase is limited to 11 bytes selections");
    frame->transformTargetLines("Sort Lines", false, false, false, [](ops::Lines l) { return l; });
    EXPECT_EQ(view.lastMessage(), "Sort Lines is limited to 11 bytes — select a region");
    // Only the frame is replaced; the selection lives in the view and still covers bytes 0 to 12,
    // exactly the new limit.
    frame = std::make_unique<TextCommandFrame>(doc, view, 12);
    frame->transformSelection("Uppercase", ops::uppercase);
    EXPECT_EQ(content(), "ABCDEF\nGHIJ\n");
    // The transform above left a caret, so the range is selected again.
    select(0, 12);
    frame->formatTarget("Format JSON", "Not valid JSON", [](std::string_view t) {
        std::string out(t);
        out.front() = 'x';
        return std::optional<std::string>(out);
    });
    settle();
    EXPECT_EQ(view.lastMessage(), "Format JSON applied — Ctrl+Z restores");
}

// The suffix depends on the outcome's undoable flag alone, so an edit that cannot be undone does
// not promise Ctrl+Z.
TEST(TextCommandFrameMessages, UndoSuffixFollowsTheOutcome) {
    document::EditOutcome kept;
    kept.undoable = true;
    document::EditOutcome dropped;
    dropped.undoable = false;
    EXPECT_EQ(TextCommandFrame::undoSuffix(kept), " — Ctrl+Z restores");
    EXPECT_EQ(TextCommandFrame::undoSuffix(dropped), " — too large to undo on this computer");
}

}  // namespace
}  // namespace tavrin::textcommands

namespace tavrin::textcommands {
namespace {

using testing::FrameTest;

// The first part lists line prefixes, the second is the optional pair of block delimiters.
const CommentSyntax kSlashes{{"//"}, std::pair<std::string, std::string>{"/*", "*/"}};

TEST_F(FrameTest, LineCommentAtSeveralCursorsSkipsHiddenLines) {
    open("a\nb\nc\nd\n");
    view.secondary = {{6, 6}};  // line d
    select(0, 3);               // lines a and b
    // Hides line b, which the main selection touches, so only a and d are changed and counted.
    // Each prefix adds 3 bytes: the selection {0, 3} moves to {3, 6}, and the caret at 6 has both
    // prefixes before it and lands at 12.
    view.filter("1011");
    frame->toggleLineComment(kSlashes);
    EXPECT_EQ(content(), "// a\nb\nc\n// d\n");
    EXPECT_EQ(view.lastMessage(), "Commented 2 lines — Ctrl+Z restores");
    // Selections are carried behind the inserted prefixes.
    EXPECT_EQ(view.selection, (storage::Selection{3, 6}));
    ASSERT_EQ(view.secondary.size(), 1u);
    EXPECT_EQ(view.secondary[0], (storage::Selection{12, 12}));
    frame->toggleLineComment(kSlashes);
    EXPECT_EQ(content(), "a\nb\nc\nd\n");
    EXPECT_EQ(view.lastMessage(), "Uncommented 2 lines — Ctrl+Z restores");
}

TEST_F(FrameTest, CommentRefusalsAndBlockFallback) {
    open("x\n");
    frame->toggleLineComment(std::nullopt);
    EXPECT_EQ(view.lastMessage(), "No comment syntax for this file type");
    // A syntax without line prefixes falls through to the block toggle, and as it has no
    // delimiters either, the message is the block one.
    frame->toggleLineComment(CommentSyntax{});
    EXPECT_EQ(view.lastMessage(), "No block comment syntax for this file type");
    // A language without line prefixes toggles a block comment instead.
    select(1, 1);
    // An empty selection gets both delimiters with a space inside each, and the caret goes between
    // them: 1 + 4 for the opener + 1 for the space = 6.
    frame->toggleLineComment(CommentSyntax{{}, std::pair<std::string, std::string>{"<!--", "-->"}});
    EXPECT_EQ(content(), "x<!--  -->\n");
    EXPECT_EQ(view.selection, (storage::Selection{6, 6}));
    EXPECT_EQ(view.lastMessage(), "Block comment added — Ctrl+Z restores");
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(content(), "x\n");
}

// A tag picks the new pair, here 2 for braces, and no tag deletes the pair. The caret need only be
// somewhere inside the brackets; both brackets change in one undo step.
TEST_F(FrameTest, SurroundingPairCommands) {
    open("f(a) (b)\n");
    select(2, 2);
    frame->editSurroundingPair(2);
    EXPECT_EQ(content(), "f{a} (b)\n");
    EXPECT_EQ(view.lastMessage(), "Surrounding pair changed — Ctrl+Z restores");
    frame->editSurroundingPair(std::nullopt);
    EXPECT_EQ(content(), "fa (b)\n");
    EXPECT_EQ(view.lastMessage(), "Surrounding pair deleted — Ctrl+Z restores");
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(content(), "f{a} (b)\n");
    // Selects the b between the second pair, at 5 and 7, so that pair is removed and the braces
    // stay.
    select(6, 7);
    view.messages.clear();
    frame->editSurroundingPair(std::nullopt);
    EXPECT_EQ(content(), "f{a} b\n");
    frame->editSurroundingPair(7);  // a tag out of range does nothing
    EXPECT_EQ(view.messages.size(), 1u);
}

// The selection "a) (b" has an opening bracket just before it and a closing one just after, but
// they do not belong together: the one at 0 closes at 2. Deleting them would leave "a) (b", so the
// command refuses.
TEST_F(FrameTest, SurroundingPairThatIsNotBalancedIsRefused) {
    open("(a) (b)");
    select(1, 6);
    frame->editSurroundingPair(std::nullopt);
    EXPECT_EQ(view.lastMessage(), "No surrounding bracket pair");
    EXPECT_EQ(content(), "(a) (b)");
}

}  // namespace
}  // namespace tavrin::textcommands
