/*
 * Tests word completion against piece tables built over real mapped files. A helper writes the
 * file, maps it and hands a snapshot of the table to the completion code with a prefix and a caret
 * offset. The cases cover ranking, what counts as a word, the limited window read around the
 * caret, and offsets beyond 4 GiB. The last test edits the table to see when a remembered prefix
 * range stops being valid.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "TestSupport.h"
#include "storage/MMapWrapper.h"
#include "storage/PieceTable.h"
#include "tools/WordCompletion.h"

namespace tavrin::tools {
namespace {

using storage::PieceTable;
using Words = std::vector<std::string>;

// A piece table over a real file in a temporary folder.
struct FileTable {
    // Members are destroyed in reverse order, so the table goes before the folder that holds its
    // file.
    tavrin::test::TempDir dir;
    std::unique_ptr<PieceTable> table;

    explicit FileTable(std::string_view contents) {
        tavrin::test::writeFile(dir / "doc.txt", contents);
        open();
    }
    // A sparse file of `size` bytes with `text` written at `offset`.
    FileTable(uint64_t size, uint64_t offset, std::string_view text) {
        const auto path = dir / "big.log";
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        // Constructors cannot use the ASSERT macros, which return from the enclosing function, so
        // these checks use EXPECT.
        EXPECT_GE(fd, 0);
        // Extending the file leaves a hole that reads as zero bytes, so a size of several
        // gigabytes needs hardly any disk space or time.
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        EXPECT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)),
                  static_cast<ssize_t>(text.size()));
        ::close(fd);
        openPath(path);
    }
    void open() { openPath(dir / "doc.txt"); }
    // Being a void function, this one may use ASSERT_TRUE, which the constructors that call it may
    // not.
    void openPath(const fs::path& path) {
        auto mapped = storage::MMapWrapper::open(path);
        ASSERT_TRUE(mapped);
        table = std::make_unique<PieceTable>(
            std::make_shared<storage::OriginalBuffer>(*mapped, std::nullopt),
            std::make_shared<storage::AppendBuffer>());
    }
    // Takes a new snapshot on each call, so the search sees the table as it is at that moment.
    Words candidates(std::string_view prefix, uint64_t caret) const {
        return WordCompletion::candidates(prefix, caret, table->snapshot());
    }
};

TEST(WordCompletion, CandidatesTable) {
    struct Case {
        const char* name;
        std::string text;
        std::string prefix;
        size_t caret;  // npos: the end
        Words expected;
    };
    const size_t end = std::string::npos;
    // Words that match the prefix in exact case come first, even when rarer: "return" occurs three
    // times and beats "Request" with five. Within each group a higher count wins, then byte order.
    // Only ASCII letters are folded, and bytes of multi-byte characters count as part of a word.
    const Case cases[] = {
        {"exact case first, then by count",
         "return return return Request Request Request Request Request re",
         "re",
         end,
         {"return", "Request"}},
        {"counts, then byte order",
         "readFile read_all readFile reb rea Zed ",
         "rea",
         0,
         {"readFile", "read_all"}},
        {"equal counts in byte order (capitals first)",
         "abcB abcA abca ",
         "abc",
         0,
         {"abcA", "abcB", "abca"}},
        {"the prefix itself is never offered", "foo FOO Foo food ", "foo", 0, {"food"}},
        {"short words never", "ab abc a", "a", 0, {"abc"}},
        {"word ending at the caret not counted", "hello help", "hel", end, {"hello"}},
        {"caret inside a word skips that occurrence", "foobar", "foo", 3, {}},
        {"… but other occurrences count", "foobar x foobar", "foo", 3, {"foobar"}},
        {"non-ASCII bytes belong to the word",
         "na\xC3\xAFve foo\xE2\x80\x94"
         "bar ",
         "",
         0,
         {}},
        {"em dash joins",
         "foo\xE2\x80\x94"
         "bar x",
         "fo",
         0,
         {"foo\xE2\x80\x94"
          "bar"}},
        {"accented word", "na\xC3\xAFve", "na", 0, {"na\xC3\xAFve"}},
        {"prefix letters fold, other bytes must be identical",
         "A_b1 a_B2 a-b3",
         "a_",
         0,
         {"a_B2", "A_b1"}},
        {"underscore and digits are word bytes", "x1_2 x-y", "x", 0, {"x1_2"}},
        {"empty document", "", "ab", 0, {}},
    };
    for (const auto& c : cases) {
        FileTable doc(c.text);
        // Turns the end marker into a real offset, which is the byte length of the text.
        const uint64_t caret = c.caret == end ? c.text.size() : c.caret;
        EXPECT_EQ(doc.candidates(c.prefix, caret), c.expected) << c.name;
    }
}

TEST(WordCompletion, AtMostFiftyWords) {
    std::string text;
    // The 80 words occur once each and their numbers all have three digits, so byte order equals
    // numeric order and "word100" must lead the list that is cut off.
    for (int i = 0; i < 80; ++i) text += "word" + std::to_string(100 + i) + " ";
    FileTable doc(text);
    auto words = doc.candidates("wo", 0);
    ASSERT_EQ(words.size(), WordCompletion::kMaxCandidates);
    EXPECT_EQ(words.front(), "word100");
}

TEST(WordCompletion, ReadsOnlyTheWindowAroundTheCaret) {
    const uint64_t radius = WordCompletion::kWindowRadius;
    // "farword" sits just outside the window, "nearword" just inside; the
    // word across the window's start contributes only its inside bytes.
    std::string text = "farword ";
    // Padding with spaces puts the next word at byte 100 exactly, whatever the length of the text
    // before it.
    text.resize(100, ' ');
    text += "nearword";  // at 100
    text.resize(100 + radius, ' ');
    text += "x";
    // The size is now 101 plus the radius, and subtracting the radius gives the window start of
    // 101.
    const uint64_t caret = text.size();  // window starts at 101
    // Replaces eight bytes with eight, so no offset moves. The word now runs from 96 to 108 and
    // crosses the window start.
    text.replace(96, 8, "xxxxnear");     // "near" from 100, "xxxx" before the window
    text += " tail";
    FileTable doc(text);
    auto words = doc.candidates("nea", caret);
    EXPECT_EQ(words, Words{});  // "nearword" starts at 100: cut to "earword"
    EXPECT_EQ(doc.candidates("ear", caret), Words{"earword"});
    EXPECT_EQ(doc.candidates("far", caret), Words{});
    // With the caret at 9 the window reaches back to the start of the file, so the same word is
    // found.
    EXPECT_EQ(doc.candidates("far", 9), Words{"farword"});
}

TEST(WordCompletion, DeepInAHugeFile) {
    // A sparse 5 GiB file: the words lie past 4 GiB, far from the start.
    const uint64_t size = 5ull << 30;
    // An offset cut to 32 bits would land at 12345, inside the hole, and find no words.
    const uint64_t at = (4ull << 30) + 12345;
    FileTable doc(size, at, "\nERROR connection refused; connect retry; connection lost\n");
    const uint64_t caret = at + 1;  // before "ERROR"
    // "connection" occurs twice and "connect" once, which settles their order.
    EXPECT_EQ(doc.candidates("con", caret), (Words{"connection", "connect"}));
    // Around this caret there are only zero bytes, which form no words.
    EXPECT_EQ(doc.candidates("con", 1000), Words{});
}

TEST(WordCompletion, AcceptOnlyWhileThePrefixIsStillThere) {
    FileTable doc("alpha beta alp");
    // Bytes 11 to 14 hold the final "alp", the prefix that was being completed.
    const storage::ByteRange range{11, 14};
    EXPECT_TRUE(WordCompletion::rangeStillHolds(doc.table->snapshot(), range, "alp"));

    doc.table->insert("zz", 0);  // text before it moved the prefix
    // The prefix now lies at 13 to 16, and the old range covers "a a" instead.
    EXPECT_FALSE(WordCompletion::rangeStillHolds(doc.table->snapshot(), range, "alp"));
    // Removing the inserted bytes restores the old positions, so the check depends on the current
    // content and not on whether edits took place.
    doc.table->deleteRange({0, 2});
    EXPECT_TRUE(WordCompletion::rangeStillHolds(doc.table->snapshot(), range, "alp"));
    doc.table->deleteRange({12, 14});  // the document shrank below the range
    // Only 12 bytes are left, so a range ending at 14 must give false rather than be read.
    EXPECT_FALSE(WordCompletion::rangeStillHolds(doc.table->snapshot(), range, "alp"));
    // The range covers "alpha", which merely begins with the prefix; the whole range has to equal
    // it.
    EXPECT_FALSE(WordCompletion::rangeStillHolds(doc.table->snapshot(), {0, 5}, "alp"));
}

}  // namespace
}  // namespace tavrin::tools
