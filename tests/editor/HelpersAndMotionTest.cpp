// Character steps, line lengths, word ranges, and caret movement.

#include <cstdlib>
#include <fstream>
#include <set>

#include "EditorTestSupport.h"

namespace tavrin::editor {
namespace {

using testing::EditorTest;
using testing::kDigit;
using testing::kRow;
using testing::kTextLeft;

class HelpersTest : public EditorTest {};

TEST_F(HelpersTest, CharacterStepsCoverWholeGraphemeClusters) {
    // "a" CR LF "e"+U+0301 flag(DE) "\xFF" (invalid) "\xE2\x82" (truncated) "z"
    const std::string text = "a\r\ne\xCC\x81\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xFF\xE2\x82z";
    auto interaction = interactionFor(text);
    struct Case {
        const char* name;
        uint64_t from;
        uint64_t previous;
        uint64_t next;
    };
    const Case cases[] = {
        {"start", 0, 0, 1},
        {"CR LF is one step", 3, 1, 6},
        {"combining accent joins its letter", 6, 3, 14},
        {"a flag is one step", 14, 6, 15},
        {"one invalid byte is one step", 15, 14, 16},
        {"each byte of a cut sequence is one step", 17, 16, 18},
        {"end", 18, 17, 18},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interaction->boundaries().previousCharacterBoundary(c.from), c.previous)
            << c.name;
        EXPECT_EQ(interaction->boundaries().nextCharacterBoundary(c.from), c.next) << c.name;
    }
    // The byte before the invalid ones is never eaten by a step back.
    EXPECT_EQ(interaction->boundaries().previousCharacterBoundary(16), 15u);
}

TEST_F(HelpersTest, LineContentLengthStripsEveryLineBreak) {
    auto interaction = interactionFor("ab\ncd\r\nef\rgh\n\n\r\n");
    struct Case {
        uint64_t start, end, length;
    };
    for (const Case& c : {Case{0, 3, 2}, Case{3, 7, 2}, Case{7, 10, 2}, Case{10, 13, 2},
                          Case{13, 14, 0}, Case{14, 16, 0}, Case{5, 5, 0}, Case{0, 2, 2}}) {
        EXPECT_EQ(interaction->boundaries().lineContentLength(c.start, c.end), c.length)
            << c.start << ".." << c.end;
    }
}

TEST_F(HelpersTest, WordRangeTakesTheRunOfLikeBytes) {
    const std::string text = "foo  bar=caf\xC3\xA9 x";
    auto interaction = interactionFor(text);
    struct Case {
        uint64_t at;
        ByteRange range;
    };
    for (const Case& c : {Case{3, {3, 5}}, Case{1, {0, 3}}, Case{8, {8, 9}}, Case{10, {9, 14}},
                          Case{12, {9, 14}}, Case{16, {16, 16}}, Case{99, {16, 16}}}) {
        EXPECT_EQ(interaction->boundaries().wordRange(c.at), c.range) << c.at;
    }
}

class MotionTest : public EditorTest {};

TEST_F(MotionTest, MovingRightCollapsesToTheUpperEndAndStepsWholeCharacters) {
    auto interaction = interactionFor("ab\xC3\xA9\r\ncd");
    interaction->setSelection({3, 1}, true);
    interaction->motion().moveRight(false);
    EXPECT_EQ(interaction->selection, (Selection{3, 3}));
    interaction->setSelection({2, 2}, true);
    interaction->motion().moveRight(false);
    EXPECT_EQ(interaction->selection.head, 4u);
    interaction->motion().moveRight(true);
    EXPECT_EQ(interaction->selection, (Selection{4, 6}));
    interaction->setSelection({8, 8}, true);
    interaction->motion().moveRight(false);
    EXPECT_EQ(interaction->selection.head, 8u);
    interaction->motion().moveLeft(false);
    EXPECT_EQ(interaction->selection.head, 7u);
}

TEST_F(MotionTest, VerticalMovesRememberTheColumnAcrossShortLines) {
    const std::string long40(40, 'x');
    auto interaction = interactionFor(long40 + "\n12345\n" + long40 + "\n");
    interaction->setSelection({30, 30}, true);
    interaction->motion().moveVertically(1, false);
    EXPECT_EQ(interaction->selection.head, 41u + 5);
    interaction->motion().moveVertically(1, false);
    EXPECT_EQ(interaction->selection.head, 47u + 30);
    interaction->motion().moveVertically(-1, false);
    interaction->motion().moveVertically(-1, false);
    EXPECT_EQ(interaction->selection.head, 30u);
    // Any other motion forgets the column.
    interaction->motion().moveRight(false);
    EXPECT_FALSE(interaction->motion().desiredX());
}

TEST_F(MotionTest, VerticalMovesAtTheEdges) {
    auto interaction = interactionFor("abcdefghij\nxyz");
    // Unwrapped last line: stays on it, moves to the remembered x (0, from
    // the step down to it; a selection set keeping the x keeps it).
    interaction->setSelection({0, 0}, true);
    interaction->motion().moveVertically(1, false);
    ASSERT_EQ(interaction->motion().desiredX(), 0.0);
    interaction->setSelection({12, 12}, false);
    interaction->motion().moveVertically(1, false);
    EXPECT_EQ(interaction->selection.head, 11u);
    // Wrapped: the last wrap row of the last line does not move at all.
    geometry->wrapColumns = 4;
    interaction->setSelection({13, 13}, true);
    interaction->motion().moveVertically(1, false);
    EXPECT_EQ(interaction->selection.head, 13u);
    EXPECT_FALSE(interaction->motion().desiredX());
    // Up from the second wrap row stays in the line; from its first row it
    // goes to the last wrap row of the line above.
    interaction->setSelection({5, 5}, true);
    interaction->motion().moveVertically(-1, false);
    EXPECT_EQ(interaction->selection.head, 1u);
    interaction->setSelection({12, 12}, true);
    interaction->motion().moveVertically(-1, false);
    EXPECT_EQ(interaction->selection.head, 9u);
}

TEST_F(MotionTest, MotionsSkipFoldedAndFilteredLines) {
    std::string content;
    for (int i = 0; i < 25; ++i) content += "line" + std::to_string(100 + i) + "\n";
    auto interaction = interactionFor(content);
    foldLines(document(), {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    interaction->setSelection({9 * 8 + 2, 9 * 8 + 2}, true);
    interaction->motion().moveVertically(1, false);
    EXPECT_EQ(interaction->selection.head, 21u * 8 + 2);
    interaction->motion().moveVertically(-1, false);
    EXPECT_EQ(interaction->selection.head, 9u * 8 + 2);
    // Moving right off the end of line 9 lands on line 21.
    interaction->setSelection({9 * 8 + 7, 9 * 8 + 7}, true);
    interaction->motion().moveRight(false);
    EXPECT_EQ(interaction->selection.head, 21u * 8);
    geometry->folds.reset();
    filterTo(document(), {3, 4});
    interaction->motion().moveToDocumentStart(false);
    EXPECT_EQ(interaction->selection.head, 3u * 8);
    interaction->motion().moveToDocumentEnd(false);
    EXPECT_EQ(interaction->selection.head, 4u * 8 + 7);
}

TEST_F(MotionTest, WordBoundaries) {
    auto interaction = interactionFor("foo_bar.baz\r\nq  \nend");
    struct Case {
        uint64_t from;
        uint64_t left;
        uint64_t right;
    };
    const Case cases[] = {
        {0, 0, 7},     // word right stops before the full stop
        {7, 0, 8},     // then after it
        {11, 8, 13},   // a CR LF is one step either way
        {13, 11, 14},  //
        {16, 13, 17},  // a letter and two blanks back to the line start
        {20, 17, 20},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interaction->boundaries().wordLeft(c.from), c.left) << c.from;
        EXPECT_EQ(interaction->boundaries().wordRight(c.from), c.right) << c.from;
    }
}

// A sparse file: "head", one line of 8 MiB of zeros (far too long to lay out
// or wrap), then "abc" and a final line break (the end of the document is the
// end of "abc": no empty line follows a final break).
TEST_F(MotionTest, VerticalMovesNextToALineTooLongToLayOut) {
    constexpr uint64_t kLong = uint64_t{8} << 20;
    constexpr uint64_t kBreak = kLong + 10;  // the zeros' line break
    constexpr uint64_t kAbc = kBreak + 1;
    constexpr uint64_t kEnd = kAbc + 4;
    const fs::path path = dir / "sparse.log";
    {
        std::ofstream out(path, std::ios::binary);
        out << "head\n";
    }
    fs::resize_file(path, kBreak);
    {
        std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(kBreak));
        out << "\nabc\n";
    }
    auto doc = openFile(path, document::LargeFileOpenMode::wholeFileVirtual());
    ASSERT_TRUE(doc);
    ASSERT_EQ(doc->snapshot().lines().lineCount(), 3);
    auto interaction = attach(*doc);
    struct Case {
        const char* name;
        uint64_t wrapColumns;
        uint64_t from;
        std::vector<int> moves;
        uint64_t to;
    };
    const uint64_t deep = 5 + kLong;
    const Case cases[] = {
        {"down into the long line keeps the column", 0, 2, {1}, 7},
        {"up into the long line keeps the column", 0, kAbc + 1, {-1}, 6},
        {"up from the end row: the last line at the row's column", 0, kEnd, {-1}, kAbc},
        {"on up from the end row into the long line", 0, kEnd, {-1, -1}, 5},
        {"down out of the long line", 0, 8, {1}, kAbc + 3},
        {"deep in the long line, up clamps to the short line", 0, deep, {-1}, 4},
        {"deep in the long line, down clamps to the short line", 0, deep, {1}, kAbc + 3},
        {"a far column survives a short line", 0, deep, {1, -1}, deep},
        {"there and back over the long line", 0, 3, {1, 1, -1, -1}, 3},
        {"wrapped: down from a last wrap row into the long line", 2, 3, {1}, 6},
        {"wrapped: up from the long line to the last wrap row", 2, 6, {-1}, 3},
        {"wrapped: down from the long line to the first wrap row", 2, 6, {1}, kAbc + 1},
        {"wrapped: a far column stops at the first wrap row's end", 2, deep, {1}, kAbc + 2},
        {"wrapped: up from a first wrap row into the long line", 2, kAbc + 1, {-1}, 6},
    };
    for (const auto& c : cases) {
        geometry->wrapColumns = c.wrapColumns;
        interaction->setSelection({c.from, c.from}, true);
        interaction->motion().forgetDesiredX();
        for (int by : c.moves) interaction->motion().moveVertically(by, false);
        EXPECT_EQ(interaction->selection.head, c.to) << c.name;
    }
}

// A text that ends with a line break ends on a row of its own below its last
// line, a row without bytes: the caret reaches it, Up and Down cross it like
// an empty line, and what is typed there starts a new last line.
TEST_F(MotionTest, TheEndAfterAFinalLineBreakIsARowBelowTheLastLine) {
    const struct {
        const char* name;
        std::string text;
        uint64_t lastLineStart;
        int64_t lines;
    } cases[] = {
        {"LF", "ab\ncd\n", 3, 2},
        {"CR LF", "ab\r\ncd\r\n", 4, 2},
        {"one empty line", "\n", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto interaction = interactionFor(c.text);
        const uint64_t end = c.text.size();
        const auto row = [](int64_t r) { return kRow * static_cast<double>(r); };
        ASSERT_EQ(document().snapshot().lines().lineCount(), c.lines);
        interaction->motion().moveToDocumentEnd(false);
        EXPECT_EQ(interaction->selection, caret(end));
        EXPECT_EQ(interaction->caretRect(end),
                  (ViewRect{kTextLeft, row(c.lines), TextInteraction::kCaretWidth, kRow}));
        EXPECT_EQ(interaction->offset(at(c.lines, 5)), end);
        EXPECT_EQ(interaction->offset(at(c.lines + 3, 0)), end);
        // The row has no bytes: its start and end are the caret, and there is
        // nothing before it on the row to delete.
        interaction->motion().moveToLineStart(false);
        EXPECT_EQ(interaction->selection, caret(end));
        interaction->motion().moveToLineEnd(false);
        EXPECT_EQ(interaction->selection, caret(end));
        interaction->deletion().deleteToBeginningOfLine();
        EXPECT_EQ(text(), c.text);
        // Up reaches the last line at the row's column; Down comes back and
        // goes no further.
        interaction->motion().moveVertically(-1, false);
        EXPECT_EQ(interaction->selection, caret(c.lastLineStart));
        interaction->motion().moveVertically(1, false);
        EXPECT_EQ(interaction->selection, caret(end));
        interaction->motion().moveVertically(1, false);
        EXPECT_EQ(interaction->selection, caret(end));
        // Typed there: a new last line, numbered after the others.
        interaction->insert("x");
        EXPECT_EQ(text(), c.text + "x");
        EXPECT_EQ(document().snapshot().lines().lineCount(), c.lines + 1);
        EXPECT_EQ(interaction->caretRect(end + 1),
                  (ViewRect{kTextLeft + kDigit, row(c.lines), TextInteraction::kCaretWidth, kRow}));
    }

    // Wrapped, the row follows the last line's last wrap row.
    auto wrapped = interactionFor("ab\ncd\n");
    geometry->wrapColumns = 1;
    EXPECT_EQ(wrapped->caretRect(6),
              (ViewRect{kTextLeft, 4 * kRow, TextInteraction::kCaretWidth, kRow}));
    wrapped->setSelection(caret(6), true);
    wrapped->motion().moveVertically(-1, false);
    EXPECT_EQ(wrapped->selection, caret(4));
    wrapped->motion().moveVertically(1, false);
    EXPECT_EQ(wrapped->selection, caret(6));

    // Without a final line break the end is on the last line.
    auto unended = interactionFor("ab\ncd");
    unended->motion().moveToDocumentEnd(false);
    EXPECT_EQ(unended->selection, caret(5));
    EXPECT_EQ(unended->caretRect(5),
              (ViewRect{kTextLeft + 2 * kDigit, kRow, TextInteraction::kCaretWidth, kRow}));
    EXPECT_EQ(unended->offset(at(3, 0)), 3u);
    unended->motion().moveVertically(1, false);
    EXPECT_EQ(unended->selection, caret(5));
}

TEST_F(MotionTest, WordMotionStopsAfterItsWindow) {
    auto interaction = interactionFor(std::string(10'000, 'w'));
    EXPECT_EQ(interaction->boundaries().wordLeft(10'000), 10'000u - 4'096);
    EXPECT_EQ(interaction->boundaries().wordRight(0), 4'096u);
}

TEST_F(MotionTest, LineEndsAndWrapRows) {
    auto interaction = interactionFor("abcdefghij\r\nxyz\n");
    interaction->setSelection({5, 5}, true);
    interaction->motion().moveToLineEnd(false);
    EXPECT_EQ(interaction->selection.head, 10u);
    interaction->motion().moveToLineStart(true);
    EXPECT_EQ(interaction->selection, (Selection{10, 0}));
    geometry->wrapColumns = 4;
    interaction->setSelection({5, 5}, true);
    interaction->motion().moveToLineStart(false);
    EXPECT_EQ(interaction->selection.head, 4u);
    interaction->motion().moveToLineEnd(false);
    EXPECT_EQ(interaction->selection.head, 8u);
}

TEST_F(MotionTest, PagesMoveTheVisibleRowsLessTwo) {
    std::string content;
    for (int i = 0; i < 100; ++i) content += "ab\n";
    auto interaction = interactionFor(content);
    EXPECT_EQ(interaction->motion().pageRows(30 * testing::kRow), 28);
    EXPECT_EQ(interaction->motion().pageRows(2 * testing::kRow), 1);
    int changes = 0;
    const auto selectionToken = interaction->onSelectionChanged.add([&] { ++changes; });
    interaction->motion().moveByPage(interaction->motion().pageRows(30 * testing::kRow), false);
    EXPECT_EQ(interaction->selection.head, 28u * 3);
    interaction->motion().moveByPage(-5, true);
    EXPECT_EQ(interaction->selection, (Selection{84, 23 * 3}));
    // A page is one change for the listeners, not one per row it crosses;
    // a page that cannot move is none.
    EXPECT_EQ(changes, 2);
    interaction->setSelection({0, 0}, true);
    changes = 0;
    interaction->motion().moveByPage(-3, false);
    EXPECT_EQ(changes, 0);
    interaction->motion().moveByPage(200, false);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(interaction->selection.head, content.size());
    // Single rows still tell each step.
    interaction->motion().moveVertically(-1, false);
    EXPECT_EQ(changes, 2);
}

TEST_F(MotionTest, APageLandsWhereItsRowsTakenOneByOneLand) {
    // Lines of 9, 2, 0, 12, 5, 9, 1 and 7 bytes and an end row: the caret's
    // column is kept over short and empty lines, hidden lines are passed over
    // and a wrapped line is walked a row at a time.
    const std::string content = "aaaaaaaaa\nbb\n\ncccccccccccc\nddddd\neeeeeeeee\nf\nggggggg\n";
    auto interaction = interactionFor(content);
    struct Case {
        const char* name;
        uint64_t from;
        int64_t rows;
        bool extending;
        uint64_t wrapColumns;
        std::set<int64_t> hidden;
    };
    const Case cases[] = {
        {"down over short lines", 7, 5, false, 0, {}},
        {"down to the end row", 7, 20, false, 0, {}},
        {"up from the end row", content.size(), -4, false, 0, {}},
        {"up, extending", 50, -6, true, 0, {}},
        {"over hidden lines", 3, 3, false, 0, {1, 4}},
        {"through wrapped rows", 7, 4, false, 5, {}},
        {"up through wrapped rows, extending", 40, -5, true, 5, {}},
    };
    for (const Case& c : cases) {
        geometry->wrapColumns = c.wrapColumns;
        if (c.hidden.empty()) {
            geometry->folds.reset();
        } else {
            foldLines(document(), c.hidden);
        }
        const auto start = [&] {
            interaction->setSelection({c.from, c.from}, true);
            interaction->motion().forgetDesiredX();
        };
        start();
        for (int64_t i = 0; i < std::abs(c.rows); ++i)
            interaction->motion().moveVertically(c.rows < 0 ? -1 : 1, c.extending);
        const Selection walked = interaction->selection;
        const auto walkedX = interaction->motion().desiredX();
        start();
        interaction->motion().moveByPage(c.rows, c.extending);
        EXPECT_EQ(interaction->selection, walked) << c.name;
        EXPECT_EQ(interaction->motion().desiredX(), walkedX) << c.name;
    }
}

TEST_F(MotionTest, SelectAllCoversTheIndexedRange) {
    auto interaction = interactionFor("abc\ndef");
    interaction->secondarySelections = {{1, 1}};
    interaction->motion().selectAll();
    EXPECT_EQ(interaction->selection, (Selection{0, 7}));
    EXPECT_TRUE(interaction->secondarySelections.empty());
}

}  // namespace
}  // namespace tavrin::editor
