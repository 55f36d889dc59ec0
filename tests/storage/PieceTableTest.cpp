/*
 * Checks a piece table, which describes a document as a list of ranges in two buffers: the mapped
 * original file and an append buffer for inserted bytes. A test builds a table over a temporary
 * file, edits it through insert, insertStored, insertPrepared, deleteRange or applyBulkEdit, and
 * reads the outcome back through a snapshot. Expected values cover the piece list, the text, the
 * reported line starts and the version, which rises by one for an edit that changes the list and
 * stays put otherwise. Larger tests compare against a plain string, a twin table or a concurrent
 * reader instead of fixed values.
 */
#include "storage/PieceTable.h"

#include <unistd.h>

#include <random>
#include <thread>

#include "storage/StorageTestSupport.h"
#include "storage/Utf8Validator.h"

namespace tavrin::storage {
namespace {

using testing::data;
using testing::tableOver;
using testing::text;

constexpr auto kOriginal = PieceSource::original;
constexpr auto kAppend = PieceSource::append;

class PieceTableTest : public test::ManualLoopTest {
protected:
    // Tests that build several tables give each its own file name in here, since tableOver
    // otherwise uses file.txt.
    test::TempDir dir;
};

TEST_F(PieceTableTest, NewTableHasOneOriginalPieceAfterTheByteOrderMark) {
    // The literal is split because a hex escape takes in as many hex digits as follow: written as
    // one, \xBF would swallow the letters a to f.
    auto table = tableOver(dir,
                           "\xEF\xBB\xBF"
                           "abcdefg");
    auto s = table->snapshot();
    // The piece starts at buffer offset 3, past the mark, while document offsets count from the
    // "a". The mark is in neither the length nor the text.
    EXPECT_EQ(s.pieces(), (std::vector<Piece>{{kOriginal, 3, 7}}));
    EXPECT_EQ(s.totalLength, 7u);
    EXPECT_EQ(s.version, 0u);
    EXPECT_EQ(text(s), "abcdefg");

    // An empty file yields no pieces at all rather than one piece of length zero, and reads on it
    // come back empty or absent.
    auto empty = tableOver(dir, "", std::nullopt, "empty.txt")->snapshot();
    EXPECT_EQ(empty.pieceCount(), 0u);
    EXPECT_EQ(empty.totalLength, 0u);
    EXPECT_TRUE(empty.bytes({0, 10}).empty());
    EXPECT_FALSE(empty.byte(0).has_value());
}

TEST_F(PieceTableTest, InsertSplitsAPieceAndReportsInsertedLineStarts) {
    auto table = tableOver(dir, "0123456789");
    auto r = table->insert("x", 5);
    EXPECT_EQ(r.docByteStart, 5u);
    EXPECT_EQ(r.bytesInserted, 1u);
    EXPECT_EQ(r.netByteDelta, 1);
    EXPECT_EQ(r.cursorByteOffset, 6u);
    EXPECT_EQ(r.newVersion, 1u);
    auto s = table->snapshot();
    // The ten-byte piece is cut at 5 into {0, 5} and {5, 5}, both still pointing into the file;
    // only the "x" is new storage.
    EXPECT_EQ(s.pieces(),
              (std::vector<Piece>{{kOriginal, 0, 5}, {kAppend, 0, 1}, {kOriginal, 5, 5}}));
    // Each entry is the document offset where its piece ends: 5, then 5 + 1, then 6 + 5.
    EXPECT_EQ(s.prefixLengths(), (std::vector<uint64_t>{5, 6, 11}));
    EXPECT_EQ(text(s), "01234x56789");

    auto atEnd = table->insert("a\nb\n", 11);
    // The offsets are those of the bytes after each newline. The LFs land at 12 and 14, so lines
    // start at 13 and 15.
    EXPECT_EQ(atEnd.insertedNewlineOffsets, (std::vector<uint64_t>{13, 15}));
    // The append buffer already holds "x" at 0, so these four bytes begin at 1.
    EXPECT_EQ(table->snapshot().pieces().back(), (Piece{kAppend, 1, 4}));

    // An empty insert is no edit: the version stays at the 2 reached by the two inserts above.
    auto none = table->insert("", 3);
    EXPECT_EQ(none.newVersion, 2u);
    EXPECT_EQ(none.bytesInserted, 0u);
    EXPECT_EQ(table->version(), 2u);
}

TEST_F(PieceTableTest, InsertedLineStartsFollowTheDocumentsTerminator) {
    const std::pair<std::string, std::vector<uint64_t>> cases[] = {
        {"0123456789\n", {12, 14}},    // lf document
        {"0123456789\r", {}},          // cr document: LF starts nothing
        {"0123456789\r\n", {12, 14}},  // crlf: the LF counts
    };
    int n = 0;
    for (const auto& [file, expected] : cases) {
        auto table = tableOver(dir, file, std::nullopt, "t" + std::to_string(n++));
        EXPECT_EQ(table->insert("a\nb\n", 10).insertedNewlineOffsets, expected) << file;
    }
    auto cr = tableOver(dir, "x\ry", std::nullopt, "cr.txt");
    // In a CR document the CRs at 1 and 3 start lines at 2 and 4; the LF at 4 starts none,
    // although it follows a CR.
    EXPECT_EQ(cr->insert("a\rb\r\n", 0).insertedNewlineOffsets, (std::vector<uint64_t>{2, 4}));
    auto crlf = tableOver(dir, "x\r\ny", std::nullopt, "crlf.txt");
    // In a CRLF document the lone CR at 1 starts nothing. Only the LF at 4 counts, giving 5.
    EXPECT_EQ(crlf->insert("a\rb\r\n", 0).insertedNewlineOffsets, (std::vector<uint64_t>{5}));
}

TEST_F(PieceTableTest, StoredBytesInsertLikeBytesWithTheirScannedLineStarts) {
    auto table = tableOver(dir, "0123456789");
    // The bytes go into the append buffer first, without touching the piece list; insertStored
    // then only refers to them. That is why the version is 1 and not 2 afterwards.
    auto stored = table->appendBuffer->append(std::string_view("a\nbc\n"));
    // Line starts are relative to the stored text, and the insert offset is added to them: 2 + 10
    // and 5 + 10.
    const std::vector<uint64_t> relative{2, 5};
    auto r = table->insertStored(stored, relative, 10);
    EXPECT_EQ(r.insertedNewlineOffsets, (std::vector<uint64_t>{12, 15}));
    EXPECT_EQ(r.bytesInserted, 5u);
    EXPECT_EQ(r.cursorByteOffset, 15u);
    EXPECT_EQ(r.newVersion, 1u);
    EXPECT_EQ(text(table->snapshot()), "0123456789a\nbc\n");
    EXPECT_EQ(table->snapshot().pieces().back(), (Piece{kAppend, 0, 5}));

    auto none = table->insertStored({5, 5}, {}, 3);
    EXPECT_EQ(none.bytesInserted, 0u);
    EXPECT_EQ(table->version(), 1u);
}

TEST_F(PieceTableTest, DeleteClampsAndOnlyChangesTheListWhenItRemovesBytes) {
    auto table = tableOver(dir, std::string(100, 'd'));
    auto nothing = table->deleteRange({5, 5});
    EXPECT_EQ(nothing.bytesRemoved, 0u);
    EXPECT_EQ(table->version(), 0u);
    // The upper end is clamped from 200 to 100, so 10 bytes go and the cursor stays at the lower
    // end.
    auto tail = table->deleteRange({90, 200});
    EXPECT_EQ(tail.bytesRemoved, 10u);
    EXPECT_EQ(tail.netByteDelta, -10);
    EXPECT_EQ(tail.cursorByteOffset, 90u);
    EXPECT_EQ(table->totalLength(), 90u);
    table->insert("XYZ", 10);
    // Removes five of the "d" bytes before the insert plus "XY", leaving 5 + 80 of the 90 "d"
    // bytes around the "Z".
    table->deleteRange({5, 12});  // across the original/append boundary
    EXPECT_EQ(text(table->snapshot()), "dddddZ" + std::string(80, 'd'));
    table->deleteRange({0, table->totalLength()});
    auto s = table->snapshot();
    EXPECT_EQ(s.pieceCount(), 0u);
    EXPECT_EQ(s.totalLength, 0u);
}

TEST_F(PieceTableTest, BulkEditAppliesAscendingSitesAndSkipsOverlaps) {
    auto table = tableOver(dir, "0123456789abcdefghijklmnopqrstuvwxyz");
    // The second site starts at 5, before the end (12) of the site already applied, so it is
    // skipped; the third starts at 20 and goes in. Two bytes removed and three inserted give a
    // delta of +1.
    std::vector<PieceTable::BulkEditSite> sites{
        {{10, 12}, data("AB")}, {{5, 6}, data("!")}, {{20, 20}, data("+")}};
    auto r = table->applyBulkEdit(sites);
    EXPECT_EQ(r.siteApplied, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(r.sitesApplied, 2);
    EXPECT_EQ(r.bytesRemoved, 2u);
    EXPECT_EQ(r.bytesInserted, 3u);
    EXPECT_EQ(r.netByteDelta, 1);
    EXPECT_EQ(r.newVersion, 1u);
    EXPECT_EQ(text(table->snapshot()), "0123456789ABcdefghij+klmnopqrstuvwxyz");

    // A site that overlaps only in part is skipped whole, not trimmed: {9, 30} starts one byte
    // before the first deletion ends.
    auto overlapping = table->applyBulkEdit({{{0, 10}, {}}, {{5, 8}, data("q")}, {{9, 30}, {}}});
    EXPECT_EQ(overlapping.siteApplied, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(table->version(), 2u);

    // A range whose end lies before its start is skipped, and a batch in which nothing applied
    // leaves the version alone.
    auto skipped = table->applyBulkEdit({{{5, 3}, data("z")}});
    EXPECT_EQ(skipped.sitesApplied, 0);
    EXPECT_EQ(skipped.newVersion, 2u);
    EXPECT_EQ(table->version(), 2u);
}

TEST_F(PieceTableTest, BulkEditStoresRunsOfEqualReplacementsOnceAndKeepsInsertOrder) {
    auto table = tableOver(dir, "a.b.c.d");
    auto before = table->appendBuffer->count();
    // Offsets refer to the text before the batch: {3, 4} is still the second dot although the
    // first replacement grew the text. A site may start where the previous one ended, so both
    // inserts at 5 and the replacement of {5, 6} apply, in list order.
    auto r = table->applyBulkEdit({{{1, 2}, data("--")},
                                   {{3, 4}, data("--")},
                                   {{5, 5}, data("1")},
                                   {{5, 5}, data("2")},
                                   {{5, 6}, data("--")},
                                   {{7, 7}, data("!")}});
    EXPECT_EQ(r.sitesApplied, 6);
    EXPECT_EQ(text(table->snapshot()), "a--b--c12--d!");
    // "--" twice in a row, then "1", "2", "--" again and "!".
    EXPECT_EQ(table->appendBuffer->count() - before, 2u + 1 + 1 + 2 + 1);
}

TEST_F(PieceTableTest, KeysTypedAtManyCaretsJoinThePiecesBeforeThem) {
    // Three carets, each after its line's first byte; every key goes in
    // right after the one before it at each caret.
    auto table = tableOver(dir, "a\nb\nc\n");
    const size_t before = table->snapshot().pieces().size();
    for (uint64_t key = 0; key < 20; ++key) {
        const uint64_t stride = 2 + key;  // a line grows by one byte a key
        std::vector<PieceTable::BulkEditSite> sites;
        for (uint64_t caret = 0; caret < 3; ++caret) {
            // For key 1 the text is "ax\nbx\ncx\n" and the stride 3, so the second caret is at 3 +
            // 1 + 1 = 5, just after "bx".
            const uint64_t at = caret * stride + 1 + key;
            // All carets get the same letter, so one key is stored once and the next key's byte
            // follows it directly in the append buffer. That adjacency lets each caret's piece
            // grow; a copy per caret would put other bytes in between.
            sites.push_back({{at, at}, data(key % 2 == 0 ? "x" : "y")});
        }
        ASSERT_EQ(table->applyBulkEdit(sites).sitesApplied, 3);
    }
    const std::string typed = "xyxyxyxyxyxyxyxyxyxy";
    EXPECT_EQ(text(table->snapshot()), "a" + typed + "\nb" + typed + "\nc" + typed + "\n");
    // Each caret's keys are one piece between two pieces of the file, as
    // after one insert per caret, however many keys were typed.
    EXPECT_EQ(table->snapshot().pieces().size(), before + 2 * 3);
}

// Every range of a small document with pieces from both buffers and broken
// sequences in some of them (a character split between pieces, a lone
// continuation byte, a cut at the range's ends) decodes like each piece's
// part repaired on its own.
TEST_F(PieceTableTest, StringOfEveryRangeMatchesPiecesRepairedOneByOne) {
    auto table = tableOver(dir, "h\xC3\xA9llo w\xC3\xB6rld \xE2\x82\xAC end");
    table->insert("\xC3", 3);
    // Offset 4 is right after the \xC3 just inserted, so the two bytes would form one character if
    // the pieces were decoded together.
    table->insert("\xA9 \x80x", 4);
    table->insert("\xF0\x9F\x98\x80!", 12);
    auto s = table->snapshot();
    for (uint64_t lower = 0; lower <= s.totalLength; ++lower) {
        for (uint64_t upper = lower; upper <= s.totalLength; ++upper) {
            std::string expected;
            uint64_t at = lower;
            // The running offset advances by each part's length, which keeps it at the document
            // position where the next part begins.
            s.list->forEachPart(lower, upper, [&](const storage::Piece&, uint64_t, uint64_t n) {
                expected += storage::repairUTF8(s.bytes({at, at + n}));
                at += n;
                return true;
            });
            ASSERT_EQ(s.string({lower, upper}), expected) << lower << ".." << upper;
        }
    }
}

TEST_F(PieceTableTest, ReadsClampToTheDocumentAndDecodePieceByPiece) {
    auto table = tableOver(dir, "hello world");
    auto s0 = table->snapshot();
    EXPECT_TRUE(s0.bytes({11, 20}).empty());
    EXPECT_EQ(text(s0.bytes({6, 100})), "world");
    EXPECT_EQ(s0.pieceIndex(3), 0u);
    // The offset just past the last byte gives the piece count, not the last piece.
    EXPECT_EQ(s0.pieceIndex(11), 1u);
    // These two inserts stay separate pieces, so each half of the character is repaired alone and
    // the text shows two replacement characters. Offset 6 is therefore in piece 2, after "hello"
    // and \xC3.
    table->insert("\xC3", 5);
    table->insert("\xA9", 6);
    auto s = table->snapshot();
    EXPECT_EQ(s.string({0, s.totalLength}), "hello\xEF\xBF\xBD\xEF\xBF\xBD world");
    EXPECT_EQ(*s.byte(5), 0xC3);
    EXPECT_EQ(*s.byte(12), 'd');
    EXPECT_FALSE(s.byte(13).has_value());
    EXPECT_EQ(s.pieceIndex(6), 2u);
    EXPECT_EQ(s0.version, 0u) << "an old snapshot keeps its own list";
    EXPECT_EQ(text(s0), "hello world");
}

TEST_F(PieceTableTest, StringDecodesNonUTF8Documents) {
    auto table = tableOver(dir, "caf\xE9", DetectedEncoding::isoLatin1);
    // Inserted bytes are in the document's encoding, not UTF-8: this \xE9 decodes to the same
    // two-byte character as the one from the file.
    table->insert("\xE9", 4);
    auto s = table->snapshot();
    EXPECT_EQ(s.string({0, s.totalLength}), "caf\xC3\xA9\xC3\xA9");
}

TEST_F(PieceTableTest, FileThatShrankGivesShortReadsZeroBytesAndAbsentPastTheMapping) {
    auto table = tableOver(dir, std::string(100, 'f'));
    table->insert("++", 50);
    // Truncating shortens the mapped file itself. The document is still 102 bytes long: 50 from
    // the file, "++", then 50 more from the file.
    ASSERT_EQ(::truncate((dir / "file.txt").c_str(), 40), 0);
    clock().advance(1);
    auto s = table->snapshot();
    // A read stops where the file was cut: later bytes never slide into the
    // lost part's place.
    EXPECT_EQ(text(s.bytes({0, s.totalLength})), std::string(40, 'f'));
    EXPECT_EQ(s.string({30, 60}), std::string(10, 'f'));
    // A read that starts in the append piece is whole; the read from 0 above never gets there,
    // because it stops at 40.
    EXPECT_EQ(text(s.bytes({50, 52})), "++");
    EXPECT_EQ(*s.byte(45), 0) << "inside the lost part";
    EXPECT_EQ(*s.byte(50), '+');
    EXPECT_EQ(*s.byte(39), 'f');
}

TEST_F(PieceTableTest, ByteAtOrPastTheMappingLengthIsAbsent) {
    // A table whose original piece reaches past the mapping cannot be built
    // through the public API, so the check is made on the mapping directly.
    auto table = tableOver(dir, "abc");
    auto s = table->snapshot();
    EXPECT_FALSE(s.originalBuffer->mmap->byte(3).has_value());
}

// A long run of random single-byte edits checked against a plain string:
// exercises splitting across chunk boundaries, chunk splits and deletions
// spanning several chunks.
TEST_F(PieceTableTest, RandomEditsMatchAPlainStringModel) {
    std::string model(5000, '.');
    for (size_t i = 0; i < model.size(); ++i) model[i] = static_cast<char>('a' + i % 26);
    auto table = tableOver(dir, model);
    // The fixed seed repeats the same edits on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    // Snapshots kept along the way must not see later edits, whether those
    // edits copy the shared piece list or change an unshared one in place.
    std::vector<std::pair<PieceTableSnapshot, std::string>> kept;
    for (int step = 0; step < 8000; ++step) {
        if (step % 997 == 500) kept.emplace_back(table->snapshot(), model);
        uint64_t length = model.size();
        bool big = step % 1000 == 999;  // now and then a deletion over several chunks
        if ((big || rng() % 10 == 0) && length > 0) {
            uint64_t lo = rng() % length;
            // The length drawn can be zero, which makes an empty deletion that leaves the version
            // unchanged.
            uint64_t hi = std::min<uint64_t>(length, lo + rng() % (big ? 2500 : 10));
            table->deleteRange({lo, hi});
            model.erase(lo, hi - lo);
        } else {
            // One more than the length is allowed for, so that inserts at the very end occur too.
            uint64_t at = rng() % (length + 1);
            std::string b(1 + rng() % 3, static_cast<char>('A' + rng() % 26));
            table->insert(b, at);
            model.insert(at, b);
        }
    }
    // Compared only after the last edit, so each kept snapshot has lived through all the edits
    // that followed it.
    for (const auto& [snapshot, expected] : kept) EXPECT_EQ(text(snapshot), expected);
    auto s = table->snapshot();
    // Guards the test itself: with fewer pieces the run would not have exercised a list of several
    // chunks.
    EXPECT_GT(s.pieceCount(), 2 * PieceList::kChunkPieces);
    ASSERT_EQ(s.totalLength, model.size());
    EXPECT_EQ(text(s), model);
    for (uint64_t d : std::vector<uint64_t>{0, 1, 777, model.size() / 2, model.size() - 1}) {
        EXPECT_EQ(*s.byte(d), static_cast<uint8_t>(model[d])) << d;
        EXPECT_EQ(text(s.bytes({d, d + 100})), model.substr(d, 100)) << d;
    }
    auto prefix = s.prefixLengths();
    auto pieces = s.pieces();
    ASSERT_EQ(prefix.size(), pieces.size());
    EXPECT_EQ(prefix.back(), model.size());
    // pieceIndex agrees with the flat prefix sums.
    for (uint64_t d : std::vector<uint64_t>{0, 5, 3000, model.size() - 1}) {
        // The piece holding d is the first whose end is greater than d. With ends {5, 6, 11},
        // offset 5 belongs to piece 1, which lower_bound would miss.
        size_t i =
            static_cast<size_t>(std::upper_bound(prefix.begin(), prefix.end(), d) - prefix.begin());
        EXPECT_EQ(s.pieceIndex(d), i) << d;
    }
    // Empty deletions do not count as versions; they are roughly one step in a hundred, so this
    // bound leaves ample room.
    EXPECT_GE(table->version(), 7000u);
}

TEST_F(PieceTableTest, SnapshotsStayConsistentWhileTheTableMovesOn) {
    auto table = tableOver(dir, std::string(10'000, 'o'));
    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent{0};
    std::thread reader([&] {
        while (!stop.load()) {
            auto s = table->snapshot();
            auto b = s.bytes({0, s.totalLength});
            // Every edit inserts "ab" pairs, so the count of 'a' equals the
            // count of 'b' in any consistent state.
            auto as = std::count(b.begin(), b.end(), 'a');
            auto bs = std::count(b.begin(), b.end(), 'b');
            if (b.size() != s.totalLength || as != bs) inconsistent.fetch_add(1);
        }
    });
    for (int i = 0; i < 2000; ++i)
        table->insert("ab", static_cast<uint64_t>(i * 37) % table->totalLength());
    // Must come before the join, as the reader loops until it sees the flag.
    stop = true;
    reader.join();
    EXPECT_EQ(inconsistent.load(), 0);
}

}  // namespace
}  // namespace tavrin::storage

namespace tavrin::storage {
namespace {

TEST_F(PieceTableTest, PreparedInsertsMatchCopiedInsertsInEveryLineEnding) {
    // Just long enough for the adoption threshold, so the second text below exceeds it while the
    // others are short and take the small path.
    const std::string big(AppendBuffer::kAdoptMinimumBytes, 'x');
    const std::string inserts[] = {"a\nb\r\nc\rd", big + "\n" + big + "\r\n", "\n", ""};
    int n = 0;
    for (const char* file : {"0123\n456789\n", "0123\r456789\r", "0123\r\n456789\r\n"}) {
        for (const auto& bytes : inserts) {
            SCOPED_TRACE(::testing::Message() << n);
            auto copied = tableOver(dir, file, std::nullopt, "c" + std::to_string(n));
            auto prepared = tableOver(dir, file, std::nullopt, "p" + std::to_string(n++));
            // Offset 5 begins the second line in the LF and CR files but falls between the CR and
            // the LF in the CRLF file, so a split terminator is compared as well.
            auto expected = copied->insert(bytes, 5);
            // Line starts are scanned here, ahead of the insert, so the table's own terminator
            // byte has to be passed in.
            auto ready = PreparedInsert::make(bytes, prepared->terminatorByte());
            const auto result = prepared->insertPrepared(ready, 5);
            // The line starts stay the prepared ones, relative to the offset.
            std::vector<uint64_t> starts;
            for (uint64_t start : ready.relativeLineStarts) starts.push_back(5 + start);
            EXPECT_EQ(starts, expected.insertedNewlineOffsets);
            // The prepared insert reports no line starts in its result, so they are dropped here
            // to let the remaining fields be compared at once.
            expected.insertedNewlineOffsets.clear();
            EXPECT_EQ(result, expected);
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing the very long texts.
            EXPECT_TRUE(text(prepared->snapshot()) == text(copied->snapshot()));
            EXPECT_TRUE(ready.bytes.empty());
            // The next insert goes after the adopted bytes.
            prepared->insert("!", 0);
            copied->insert("!", 0);
            EXPECT_TRUE(text(prepared->snapshot()) == text(copied->snapshot()));
        }
    }
}

}  // namespace
}  // namespace tavrin::storage
