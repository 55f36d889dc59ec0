#include <stdio.h>

#include "DocumentTestSupport.h"
#include "persistence/InPlacePatch.h"

namespace tavrin::document {
namespace {

using testing::DocumentTest;

class DocumentPreparedEditTest : public DocumentTest {
protected:
    PreparedEdit prepare(const TavrinDocument& doc, ByteRange range, std::string replacement) {
        return PreparedEdit::make(doc.snapshot().pieces(), doc.localEditGeneration(), range,
                                  std::move(replacement));
    }
    // Two rounds of undo and redo between `before` and `after`, each giving
    // the text and its lines back without copying a byte into the append
    // buffer.
    void undoAndRedoCopyNothing(TavrinDocument& doc, const std::string& before,
                                const std::string& after) {
        const uint64_t appended = doc.snapshot().pieces().appendBuffer->count();
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_TRUE(doc.history().undoBatch());
            EXPECT_EQ(text(doc), before);
            EXPECT_EQ(lineStarts(doc), expectedStarts(before));
            ASSERT_TRUE(doc.history().redoBatch());
            EXPECT_EQ(text(doc), after);
            EXPECT_EQ(lineStarts(doc), expectedStarts(after));
            EXPECT_EQ(doc.snapshot().pieces().appendBuffer->count(), appended) << "nothing copied";
        }
    }
};

// Lines of a text large enough that the append buffer adopts the buffer.
std::string manyLines(size_t bytes, char fill) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i)
        out += std::string(static_cast<size_t>(i % 97), fill) + "\n";
    return out;
}

TEST_F(DocumentPreparedEditTest, MatchesTheCopyingEditAndUndoesInOneStep) {
    const std::string big = manyLines(storage::AppendBuffer::kAdoptMinimumBytes + 4096, 'b');
    struct Case {
        const char* name;
        std::string text;
        ByteRange range;
        std::string replacement;
    };
    const Case cases[] = {
        {"lines for lines", "one\ntwo\nthree\nfour\n", {4, 14}, "B\nA\nC\nD\n"},
        {"more lines than before", "a\nb\nc\n", {2, 4}, "x\ny\nz\n"},
        {"delete only", "a\nb\nc\n", {0, 4}, ""},
        {"insert only", "a\nb\n", {2, 2}, "new\n"},
        {"the last line without a break", "a\nb\nlast", {4, 8}, "z\ny"},
        {"crlf lines", "a\r\nb\r\nc\r\n", {0, 6}, "b\r\na\r\n"},
        {"adopted buffer",
         "head\n" + big + "tail\n",
         {5, 5 + big.size()},
         manyLines(big.size(), 'c')},
        {"adopted insert at the end", "a\nb", {3, 3}, "\n" + big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto copying = openText(c.text);
        auto prepared = openText(c.text);
        // Earlier typing leaves pending deltas in the index, as in a session.
        copying->applyEdit({0, 0}, "#", {0, 0});
        prepared->applyEdit({0, 0}, "#", {0, 0});
        const ByteRange range{c.range.lower + 1, c.range.upper + 1};
        std::string model = "#" + c.text;
        const std::string before = model;
        model.replace(range.lower, range.count(), c.replacement);

        const auto expected = copying->applyEdit(range, c.replacement, {range.lower, range.upper});
        auto edit = prepare(*prepared, range, c.replacement);
        const auto outcome = prepared->applyPreparedEdit(edit, {range.lower, range.upper});
        EXPECT_EQ(outcome, expected);
        EXPECT_EQ(text(*prepared), model);
        EXPECT_EQ(lineStarts(*prepared), expectedStarts(model));
        EXPECT_EQ(lineStarts(*prepared), lineStarts(*copying));
        EXPECT_TRUE(edit.insert.bytes.empty());

        ASSERT_TRUE(prepared->history().undoBatch());
        EXPECT_EQ(text(*prepared), before);
        EXPECT_EQ(lineStarts(*prepared), expectedStarts(before));
        ASSERT_TRUE(prepared->history().redoBatch());
        EXPECT_EQ(text(*prepared), model);
        EXPECT_EQ(lineStarts(*prepared), expectedStarts(model));
        // Typing after the adopted bytes lands in a chunk of its own.
        prepared->applyEdit({model.size(), model.size()}, "z\n", {0, 0});
        EXPECT_EQ(text(*prepared), model + "z\n");
    }
}

// Undo and redo put back the pieces the bytes still lie in: the append
// buffer does not grow by a copy, and the index takes the kept line starts.
TEST_F(DocumentPreparedEditTest, UndoAndRedoPutPiecesBackWithoutCopying) {
    const std::string big = manyLines(storage::AppendBuffer::kAdoptMinimumBytes + 4096, 'b');
    // The removed range spans the file and typed bytes: several pieces.
    const std::string original = "head\n" + big + "tail\n";
    auto doc = openText(original);
    doc->applyEdit({5, 5}, "typed\n", {5, 5});
    std::string before = original;
    before.insert(5, "typed\n");
    const ByteRange range{2, before.size() - 2};
    const std::string replacement = manyLines(big.size() / 2, 'c');
    std::string after = before;
    after.replace(range.lower, range.count(), replacement);

    auto edit = prepare(*doc, range, replacement);
    ASSERT_TRUE(doc->applyPreparedEdit(edit, {range.lower, range.upper}).applied);
    undoAndRedoCopyNothing(*doc, before, after);

    // Saved and reloaded: the pieces belong to buffers the document no
    // longer reads; the entry's own bytes are used.
    test::writeFile(doc->url(), after);
    ASSERT_TRUE(doc->reloadFromDisk(true));
    buildIndex(*doc);
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(text(*doc), before);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(before));
    ASSERT_TRUE(doc->history().redoBatch());
    EXPECT_EQ(text(*doc), after);
}

// An edit too large for the save and recovery roads (here: any) copies no
// bytes: the entry keeps their sizes, which weigh as the bytes did, and
// the pieces, which undo and redo put back; once the document maps the
// saved file, the bytes are read from the buffers the entry holds. The
// roads refuse it by its sizes.
TEST_F(DocumentPreparedEditTest, EditTooLargeForTheRoadsKeepsNoCopy) {
    const std::string big = manyLines(storage::AppendBuffer::kAdoptMinimumBytes + 4096, 'b');
    const std::string original = "head\n" + big + "tail\n";
    auto doc = openText(original);
    doc->applyEdit({5, 5}, "typed\n", {5, 5});
    std::string before = original;
    before.insert(5, "typed\n");
    const ByteRange range{2, before.size() - 2};
    const std::string replacement = manyLines(big.size() / 2, 'c') + "no break";
    std::string after = before;
    after.replace(range.lower, range.count(), replacement);

    auto edit = PreparedEdit::make(doc->snapshot().pieces(), doc->localEditGeneration(), range,
                                   replacement, 1);
    EXPECT_TRUE(edit.unheld);
    EXPECT_TRUE(edit.removedBytes.empty());
    EXPECT_TRUE(edit.insertedBytes.empty());
    std::vector<uint64_t> removedStarts;
    for (uint64_t i = range.lower; i < range.upper; ++i)
        if (before[i] == '\n') removedStarts.push_back(i + 1 - range.lower);
    EXPECT_EQ(edit.removedLineStarts, removedStarts);
    ASSERT_TRUE(doc->applyPreparedEdit(edit, {range.lower, range.upper}).applied);
    EXPECT_EQ(text(*doc), after);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(after));
    {
        const auto& entry = doc->history().store().undoStack.back();
        ASSERT_TRUE(entry.unheld);
        EXPECT_EQ(entry.unheld->original, range.count());
        EXPECT_EQ(entry.unheld->inserted, replacement.size());
        EXPECT_TRUE(entry.originalBytes.empty() && entry.insertedBytes.empty());
        EXPECT_EQ(entry.memoryWeight(), static_cast<int64_t>(range.count() + replacement.size()) +
                                            storage::kUndoEntryOverheadBytes +
                                            entry.pieces->memoryBytes());
        const auto regions = persistence::InPlacePatch::unsavedPatchEdits(
            doc->history().store().entriesSinceSavePoint());
        ASSERT_FALSE(regions.empty());
        EXPECT_TRUE(regions.back().unheld);
    }
    undoAndRedoCopyNothing(*doc, before, after);

    // Saved as a new file and reloaded: the held buffers give the bytes.
    const auto saved = doc->url().string() + ".saved";
    test::writeFile(saved, after);
    ASSERT_EQ(::rename(saved.c_str(), doc->url().c_str()), 0);
    ASSERT_TRUE(doc->reloadFromDisk(true));
    buildIndex(*doc);
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(text(*doc), before);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(before));
    ASSERT_TRUE(doc->history().redoBatch());
    EXPECT_EQ(text(*doc), after);
    EXPECT_EQ(lineStarts(*doc), expectedStarts(after));
}

// The entry's own bytes (what saving in place and the recovery journal
// write, and what undo uses once the pieces are gone) for a range copied in
// several parts by several threads: parts that cross pieces, a range that
// starts and ends inside a part.
TEST_F(DocumentPreparedEditTest, LargeRangeIsCopiedWholeIntoTheUndoEntry) {
    const std::string big = manyLines(size_t{17} << 20, 'b');
    const std::string original = "head\n" + big + "tail\n";
    auto doc = openText(original);
    const uint64_t typedAt = (uint64_t{8} << 20) - 3;  // typed bytes across a part boundary
    doc->applyEdit({typedAt, typedAt}, "typed\n", {typedAt, typedAt});
    std::string before = original;
    before.insert(typedAt, "typed\n");
    const ByteRange range{3, before.size() - 3};
    const std::string replacement = manyLines(big.size() + 12'345, 'c');
    std::string after = before;
    after.replace(range.lower, range.count(), replacement);
    const auto asText = [](const std::vector<uint8_t>& bytes) {
        return std::string(bytes.begin(), bytes.end());
    };

    auto edit = prepare(*doc, range, replacement);
    EXPECT_TRUE(asText(edit.removedBytes) == before.substr(range.lower, range.count()));
    EXPECT_TRUE(asText(edit.insertedBytes) == replacement);
    ASSERT_TRUE(doc->applyPreparedEdit(edit, {range.lower, range.upper}).applied);
    const auto& entry = doc->history().store().undoStack.back();
    EXPECT_TRUE(asText(entry.originalBytes) == before.substr(range.lower, range.count()));
    EXPECT_TRUE(asText(entry.insertedBytes) == replacement);

    test::writeFile(doc->url(), after);
    ASSERT_TRUE(doc->reloadFromDisk(true));
    buildIndex(*doc);
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_TRUE(text(*doc) == before);
    ASSERT_TRUE(doc->history().redoBatch());
    EXPECT_TRUE(text(*doc) == after);
}

// A file cut short on disk after it was opened: the removed bytes are the
// ones still there, read in parts by several threads, then zeros from where
// the read stopped (part of the way into a later part), and no pieces are
// kept for the undo (their bytes are gone).
TEST_F(DocumentPreparedEditTest, RangeTheFileLostIsCopiedUpToTheLossThenZeros) {
    const std::string original = manyLines(size_t{20} << 20, 'b');
    auto doc = openText(original);
    const size_t kept = (size_t{8} << 20) + 12'345;
    ASSERT_EQ(::truncate(doc->url().c_str(), static_cast<off_t>(kept)), 0);

    const ByteRange range{5, original.size()};
    auto edit = prepare(*doc, range, "x\n");
    ASSERT_EQ(edit.removedBytes.size(), range.count());
    const std::string removed(edit.removedBytes.begin(), edit.removedBytes.end());
    EXPECT_TRUE(removed.substr(0, kept - range.lower) ==
                original.substr(range.lower, kept - range.lower));
    EXPECT_EQ(removed.find_first_not_of('\0', kept - range.lower), std::string::npos);
    EXPECT_FALSE(edit.hasRemovedPieces);
    EXPECT_TRUE(edit.removedPieces.empty());
}

TEST_F(DocumentPreparedEditTest, RefusedWhenTheDocumentChangedSinceItWasRead) {
    const std::string original = "one\ntwo\nthree\n";
    auto doc = openText(original);

    // An edit between preparing and applying.
    auto stale = prepare(*doc, {0, 4}, "ONE\n");
    doc->applyEdit({8, 8}, "2", {8, 8});
    const size_t depth = doc->history().store().undoStack.size();
    auto outcome = doc->applyPreparedEdit(stale, {0, 0});
    EXPECT_EQ(outcome.status, EditStatus::refusedDocumentChanged);
    EXPECT_FALSE(outcome.applied);
    EXPECT_EQ(text(*doc), "one\ntwo\n2three\n");
    EXPECT_EQ(doc->history().store().undoStack.size(), depth);
    EXPECT_EQ(stale.insert.bytes, "ONE\n");  // nothing taken

    // An undo brings the bytes back but not the version.
    ASSERT_TRUE(doc->history().undoBatch());
    EXPECT_EQ(doc->applyPreparedEdit(stale, {0, 0}).status, EditStatus::refusedDocumentChanged);

    // A reload makes a new piece table whose version can equal the old one.
    auto fresh = openText(original);
    auto beforeReload = prepare(*fresh, {0, 4}, "ONE\n");
    test::writeFile(fresh->url(), "other\n");
    ASSERT_TRUE(fresh->reloadFromDisk(false));
    buildIndex(*fresh);
    EXPECT_EQ(fresh->applyPreparedEdit(beforeReload, {0, 0}).status,
              EditStatus::refusedDocumentChanged);
    EXPECT_EQ(text(*fresh), "other\n");

    // Read-only and saving refusals are the copying edit's.
    auto saving = openText(original);
    auto edit = prepare(*saving, {0, 4}, "ONE\n");
    saving->beginSave();
    EXPECT_EQ(saving->applyPreparedEdit(edit, {0, 0}).status, EditStatus::refusedWhileSaving);
    saving->endSave();
    EXPECT_EQ(saving->applyPreparedEdit(edit, {0, 0}).status, EditStatus::applied);
    EXPECT_EQ(text(*saving), "ONE\ntwo\nthree\n");
}

}  // namespace
}  // namespace tavrin::document
