// Column edits planned as one small edit per row: the bytes they make, the
// rows they leave alone, and the record index patched with the plan's
// deltas compared with a fresh scan of the edited text.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "csv/CSVRecordIndex.h"
#include "csvcommands/AlignedColumns.h"

namespace tavrin::csvcommands {
namespace {

using csv::CSVRecordIndex;

// The newline byte is the one that ends a row: '\n' for LF and CR LF text alike, '\r' for text
// with lone CRs. The source lives only for this call, so the planners later get a source of their
// own over the same text.
std::shared_ptr<CSVRecordIndex> scanned(const std::string& doc, uint8_t newline) {
    auto index = std::make_shared<CSVRecordIndex>(csv::CSVDelimiter::comma());
    csv::MemoryByteSource source(doc);
    index->setTotalBytes(static_cast<int64_t>(doc.size()));
    CSVRecordIndex::ScanOptions options;
    options.newline = newline;
    index->scan(source, options);
    return index;
}

// The sites applied the way the document applies them: all against the
// text before the edit.
std::string applied(std::string doc, const AlignedColumnPlan& plan) {
    // An expectation and not an assertion, because gtest's fatal checks can't be used in a
    // function that returns a value.
    EXPECT_TRUE(plan.sites.isWellFormed());
    // From the last site to the first, so that a replacement never moves a site still to come.
    // Appending to two rows a,b and c,d puts commas at 3 and 7; done forwards, the first comma
    // would push the second spot to 8. The condition tests before it decrements, so the unsigned
    // index ends cleanly at 0 and an empty plan runs no round.
    for (size_t i = plan.sites.size(); i-- > 0;) {
        const auto range = plan.sites.range(i);
        const auto bytes = plan.sites.inserted(i);
        doc.replace(static_cast<size_t>(range.lower), static_cast<size_t>(range.count()),
                    std::string(bytes.begin(), bytes.end()));
    }
    return doc;
}

// Traces print an edit as its number, from 0 for append to 8 for deleteTrailingBlock. A new value
// needs a case in plan() and an entry in the edits array to be tried against the patched index.
enum class Edit {
    append,
    insertFirst,
    insertMiddle,
    insertPastEnd,
    deleteFirst,
    deleteMiddle,
    deleteLast,
    deleteBlock,
    deleteTrailingBlock
};

// Column positions are fixed and counted from 0. The deleting edits are picked for rows of three
// columns, so the two-column texts are used with the adding edits only.
AlignedColumnPlan plan(Edit edit, const CSVRecordIndex& index, const std::string& doc) {
    csv::MemoryByteSource source(doc);
    switch (edit) {
        case Edit::append:
            return planAppendColumn(index, source, ',');
        case Edit::insertFirst:
            return planInsertColumn(index, source, 0, ',');
        case Edit::insertMiddle:
            return planInsertColumn(index, source, 1, ',');
        case Edit::insertPastEnd:
            // Column 7 lies beyond the rows of these texts, so the result has to equal an append.
            return planInsertColumn(index, source, 7, ',');
        case Edit::deleteFirst:
            return planDeleteColumn(index, source, 0, ',');
        case Edit::deleteMiddle:
            return planDeleteColumn(index, source, 1, ',');
        case Edit::deleteLast:
            return planDeleteColumn(index, source, 2, ',');
        case Edit::deleteBlock:
            // The two numbers are the first and the last column to go, both included: 0 and 1 turn
            // a,b,c into c.
            return planDeleteColumns(index, source, 0, 1, ',');
        case Edit::deleteTrailingBlock:
            return planDeleteColumns(index, source, 1, 2, ',');
    }
    return {};
}

// A deleted field takes one delimiter with it. The first column of a,b,c goes as "a," and leaves
// b,c, while the last goes as ",c" because no delimiter follows it. An added column brings in a
// delimiter alone, since an empty field has no bytes.
TEST(AlignedColumnsTest, EditsTouchOneSpotPerRow) {
    struct Case {
        const char* what;
        std::string doc;
        uint8_t newline;
        Edit edit;
        std::string expected;
    };
    // In the last case the rows are held to three fields. The row short,row has two, and "q"x has
    // text after its closing quote, so both keep their bytes although the second does have three
    // fields. Only a,b,c and d,e,f lose their middle column.
    const Case cases[] = {
        {"append before LF", "a,b\nc,d\n", '\n', Edit::append, "a,b,\nc,d,\n"},
        {"append before CR LF", "a,b\r\nc,d\r\n", '\n', Edit::append, "a,b,\r\nc,d,\r\n"},
        {"append before a lone CR", "a,b\rc,d\r", '\r', Edit::append, "a,b,\rc,d,\r"},
        {"append at the end of an unterminated last row", "a,b\nc,d", '\n', Edit::append,
         "a,b,\nc,d,"},
        {"insert first", "a,b\nc,d\n", '\n', Edit::insertFirst, ",a,b\n,c,d\n"},
        {"insert in the middle", "a,b,c\n", '\n', Edit::insertMiddle, "a,,b,c\n"},
        {"insert past the end appends", "a,b\r\nc,d", '\n', Edit::insertPastEnd, "a,b,\r\nc,d,"},
        {"delete first", "a,b,c\n", '\n', Edit::deleteFirst, "b,c\n"},
        {"delete middle", "a,b,c\n", '\n', Edit::deleteMiddle, "a,c\n"},
        {"delete last", "a,b,c\r\n", '\n', Edit::deleteLast, "a,b\r\n"},
        {"delete a block", "a,b,c\n", '\n', Edit::deleteBlock, "c\n"},
        {"delete a block that ends the row", "a,b,c", '\n', Edit::deleteTrailingBlock, "a"},
        {"quoted field with a delimiter and a break goes whole", "\"x,\ny\",b,c\nd,e,f\n", '\n',
         Edit::deleteFirst, "b,c\ne,f\n"},
        {"quoted last field with a doubled quote goes whole", "a,b,\"q\"\"\r\n,\"\n", '\n',
         Edit::deleteLast, "a,b\n"},
        {"quoted fields keep their quotes when a column is added before them", "\"a,1\",\"b\nc\"\n",
         '\n', Edit::insertMiddle, "\"a,1\",,\"b\nc\"\n"},
        {"rows of another width and broken quoting are left alone",
         "a,b,c\nshort,row\n\"q\"x,y,z\nd,e,f\n", '\n', Edit::deleteMiddle,
         "a,c\nshort,row\n\"q\"x,y,z\nd,f\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto index = scanned(c.doc, c.newline);
        const AlignedColumnPlan p = plan(c.edit, *index, c.doc);
        EXPECT_EQ(applied(c.doc, p), c.expected);
    }
}

// Everything a scan of `text` knows about its rows, against `index`.
void expectEqualsFreshScan(const CSVRecordIndex& index, const std::string& text, uint8_t newline) {
    // Two routes to one table are compared: offsets moved by the deltas, and offsets found by
    // reading the text again. The checks don't stop at the first difference, so one run shows
    // which parts of the table went wrong.
    const auto fresh = scanned(text, newline);
    const auto patched = index.copyRows(), scan = fresh->copyRows();
    EXPECT_EQ(patched.rowStarts, scan.rowStarts);
    EXPECT_EQ(patched.fieldCounts, scan.fieldCounts);
    EXPECT_EQ(patched.bytesScanned, scan.bytesScanned);
    // The expected width has to move together with the field counts. After an append the aligned
    // rows hold four fields, and a width still at three would make them rows of another width.
    EXPECT_EQ(patched.expectedColumns, scan.expectedColumns);
    for (size_t r = 0; r < scan.rowStarts.size(); ++r)
        EXPECT_EQ(patched.isAnomalous(static_cast<int64_t>(r)),
                  scan.isAnomalous(static_cast<int64_t>(r)))
            << "row " << r;
    const auto patchedStats = index.stats(), scanStats = fresh->stats();
    EXPECT_EQ(patchedStats.malformedRowCount, scanStats.malformedRowCount);
    EXPECT_EQ(patchedStats.malformedRows, scanStats.malformedRows);
    EXPECT_EQ(patchedStats.maxContiguousMalformed, scanStats.maxContiguousMalformed);
    EXPECT_EQ(index.parseState(), fresh->parseState());
    EXPECT_EQ(index.anomalyRowCount(), fresh->anomalyRowCount());
    EXPECT_EQ(index.totalBytes(), static_cast<int64_t>(text.size()));
}

// The edit patched into the index, then its undo and its redo patched from
// the undo step's sites (as on a worker, swapped in): after each the index
// is what a scan of the text then finds.
TEST(AlignedColumnsTest, ThePatchedIndexEqualsAFreshScan) {
    struct Doc {
        const char* what;
        std::string text;
        uint8_t newline;
    };
    // The first row of each text has three columns, so the deletions in plan() find their columns.
    // The last text mixes in a blank line, a short row, broken quoting and a row of four fields:
    // their bytes stay, but their starts still move with the edits above them.
    const Doc docs[] = {
        {"LF", "id,name,city\n1,Ann,Oslo\n2,Bo,Rome\n3,Cy,Lima\n", '\n'},
        {"CR LF", "id,name,city\r\n1,Ann,Oslo\r\n2,Bo,Rome\r\n", '\n'},
        {"CR", "id,name,city\r1,Ann,Oslo\r2,Bo,Rome\r", '\r'},
        {"unterminated last row", "id,name,city\n1,Ann,Oslo\n2,Bo,Rome", '\n'},
        {"quoted delimiters and breaks",
         "id,\"na,me\",city\n1,\"Ann\nLee\",Oslo\n\"2\r\n\",Bo,\"Ro,\"\"me\"\n3,Cy,Lima\n", '\n'},
        {"byte order mark", "\xEF\xBB\xBFid,name,city\n1,Ann,Oslo\n", '\n'},
        {"blank line and malformed rows",
         "id,name,city\n1,Ann,Oslo\n\n4,Di\n\"5\"x,Ed,Rio\n6,Fa,Bern,extra\n7,Gu,Kiev\n", '\n'},
    };
    const Edit edits[] = {Edit::append,        Edit::insertFirst, Edit::insertMiddle,
                          Edit::insertPastEnd, Edit::deleteFirst, Edit::deleteMiddle,
                          Edit::deleteLast,    Edit::deleteBlock, Edit::deleteTrailingBlock};
    // In place on the main thread, or prepared from the plan's copy of the
    // table and swapped in.
    for (const bool prepared : {false, true})
        for (const Doc& d : docs) {
            for (const Edit edit : edits) {
                SCOPED_TRACE(std::string(d.what) + " / edit " +
                             std::to_string(static_cast<int>(edit)) +
                             (prepared ? " / prepared" : " / in place"));
                // A new index for each round, since the patch changes it.
                const auto index = scanned(d.text, d.newline);
                const auto before = index->copyRows();
                AlignedColumnPlan p = plan(edit, *index, d.text);
                // Both arrays need one entry per row, skipped rows included, because a row's new
                // start is its old one plus the deltas of the rows before it.
                ASSERT_EQ(p.byteDeltas.size(), before.rowStarts.size());
                ASSERT_EQ(p.newFieldCounts.size(), before.rowStarts.size());
                EXPECT_EQ(p.editedRows + p.skippedRows,
                          static_cast<int64_t>(before.rowStarts.size()));
                EXPECT_EQ(p.editedRows, static_cast<int64_t>(p.sites.size()));
                // Ascending and not overlapping, which applied() relies on when it replaces from
                // the back. Starting at 1 keeps i - 1 valid and passes over plans with fewer than
                // two sites.
                for (size_t i = 1; i < p.sites.size(); ++i)
                    EXPECT_LE(p.sites.range(i - 1).upper, p.sites.range(i).lower);

                const std::string after = applied(d.text, p);
                if (prepared) {
                    // The new table is built from the plan's copy, and the index stays as it was
                    // until commitRowPatch swaps the result in. The plan's sites and column delta
                    // outlive this step; the replay below reads both.
                    prepareIndexPatch(p);
                    ASSERT_TRUE(index->commitRowPatch(p.indexPatch));
                } else {
                    index->applyRowByteDeltas(p.byteDeltas, &p.newFieldCounts,
                                              p.expectedColumnsDelta);
                }
                expectEqualsFreshScan(*index, after, d.newline);
                if (!prepared) continue;

                // Undo, redo, undo again.
                for (const bool undo : {true, false, true}) {
                    // The first undo starts from the table the edit left and the redo from the one
                    // the undo left, so an error in one step carries into the next. The second
                    // undo shows that a redone table is again a sound base.
                    SCOPED_TRACE(undo ? "undo" : "redo");
                    // The same sites and the edit's own column delta serve both directions. The
                    // flag alone says which way they are applied, so the delta is not negated for
                    // an undo.
                    auto patch = prepareReplayIndexPatch(index->copyRows(), p.sites, undo,
                                                         p.expectedColumnsDelta);
                    ASSERT_TRUE(patch.valid);
                    ASSERT_TRUE(index->commitRowPatch(patch));
                    expectEqualsFreshScan(*index, undo ? d.text : after, d.newline);
                }
            }
        }
}

// A replay patch is refused whenever the sites do not each fall into an
// aligned row of their own in the table it starts from.
TEST(AlignedColumnsTest, AReplayPatchNeedsOneAlignedRowPerSite) {
    // The rows start at 0, 6, 12 and 16, and the text ends at 21. The third row, 4,5, is one field
    // short, so a valid site must fall in one of the other three.
    const std::string doc = "a,b,c\n1,2,3\n4,5\n6,7,8";
    const auto index = scanned(doc, '\n');
    const std::vector<uint8_t> comma{','};
    // Each site takes out nothing and puts in one comma, as an added column does.
    auto sites = [&](std::vector<uint64_t> at) {
        storage::CompactSites s;
        for (uint64_t offset : at) s.add(offset, 0, comma);
        return s;
    };
    struct Case {
        const char* what;
        storage::CompactSites sites;
        bool undo;
        bool valid;
    };
    // Site offsets refer to the text before the edit, so an undo has to add what earlier sites
    // brought in. For 5 and 15, the first comma moves the second site to 16, the start of the last
    // row; unmoved, 15 would be the line break of the short row. For 21, the comma to take out
    // would be byte 21, but the text holds only bytes 0 to 20.
    const Case cases[] = {
        {"one site per aligned row, the last at the text's end", sites({5, 11, 21}), false, true},
        {"two sites in one row", sites({1, 3}), false, false},
        {"a site in the short row", sites({5, 14}), false, false},
        {"an undo finds the rows moved by the sites before", sites({5, 15}), true, true},
        {"an undo whose bytes are not there runs past the text", sites({21}), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto patch = prepareReplayIndexPatch(index->copyRows(), c.sites, c.undo, 1);
        EXPECT_EQ(patch.valid, c.valid);
    }
    // A table still being scanned is no base for it.
    auto partial = index->copyRows();
    // Offset 5 also opens two accepted lists above, so the cleared flag is what makes this patch
    // invalid.
    partial.isComplete = false;
    EXPECT_FALSE(prepareReplayIndexPatch(partial, sites({5}), false, 1).valid);
}

// A prepared patch holds finished arrays for the table as it was, and installing them over a
// changed table would lose the change. Moving rows keeps their number at three, so comparing row
// counts alone would not be enough.
TEST(AlignedColumnsTest, APreparedPatchInstallsOnlyOnTheTableItWasBuiltFrom) {
    const std::string doc = "a,b,c\n1,2,3\n4,5,6\n";
    struct Case {
        const char* what;
        std::function<void(CSVRecordIndex&)> change;  // between the plan and its commit
        bool installs;
    };
    const Case cases[] = {
        {"unchanged", [](CSVRecordIndex&) {}, true},
        {"a cell edit moved the rows after it", [](CSVRecordIndex& i) { i.shiftRows(0, 2); },
         false},
        {"a row was appended", [](CSVRecordIndex& i) { i.appendRow(18, 3, 6); }, false},
        {"rows were removed", [](CSVRecordIndex& i) { i.removeRows({1}); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto index = scanned(doc, '\n');
        csv::MemoryByteSource source(doc);
        AlignedColumnPlan p = planDeleteColumn(*index, source, 1, ',');
        // Preparing uses up the plan's deltas and its copy of the table, as the next two checks
        // show, so neither can be read from the plan afterwards.
        prepareIndexPatch(p);
        EXPECT_TRUE(p.byteDeltas.empty());
        EXPECT_TRUE(p.base.rowStarts.empty());
        c.change(*index);
        // Taken after the change and before the commit, so that a refused commit is held to the
        // changed table and not to the scanned one.
        const auto before = index->copyRows();
        const auto statsBefore = index->stats();
        EXPECT_EQ(index->commitRowPatch(p.indexPatch), c.installs);
        const auto after = index->copyRows();
        if (c.installs) {
            // Each row loses two bytes, its middle field and one comma: the starts 0, 6, 12 become
            // 0, 4, 8, and 18 bytes become 12.
            EXPECT_EQ(after.rowStarts, (std::vector<uint64_t>{0, 4, 8}));
            EXPECT_EQ(after.fieldCounts, (std::vector<uint16_t>{2, 2, 2}));
            EXPECT_EQ(index->expectedColumns(), 2);
            EXPECT_EQ(index->bytesScanned(), 12);
            // The index's previous arrays are handed back; a second commit is refused.
            EXPECT_EQ(p.indexPatch.rowStarts, (std::vector<uint64_t>{0, 6, 12}));
            EXPECT_FALSE(index->commitRowPatch(p.indexPatch));
        } else {
            EXPECT_EQ(after.rowStarts, before.rowStarts);
            EXPECT_EQ(after.fieldCounts, before.fieldCounts);
            EXPECT_EQ(after.expectedColumns, before.expectedColumns);
            EXPECT_EQ(after.bytesScanned, before.bytesScanned);
            EXPECT_EQ(index->stats().malformedRowCount, statsBefore.malformedRowCount);
        }
    }
    // Deltas that do not cover the table give a patch that never installs.
    const auto index = scanned(doc, '\n');
    // Two deltas and two counts for a table of three rows: the patch is invalid even though the
    // deltas are all zero.
    auto patch = CSVRecordIndex::prepareRowByteDeltas(index->copyRows(), {0, 0}, {3, 3}, 0);
    EXPECT_FALSE(patch.valid);
    EXPECT_FALSE(index->commitRowPatch(patch));
}

// Rows 0 and 3 are aligned; row 1 has two fields, and row 2 has three but broken quoting. The
// skipped rows still get their entries, a delta of 0 and their old field count.
TEST(AlignedColumnsTest, CountsDeltasAndWeight) {
    const std::string doc = "a,b,c\n1,2\n\"x\"y,2,3\nd,e,f\n";
    const auto index = scanned(doc, '\n');
    csv::MemoryByteSource source(doc);

    // Each aligned row gains one comma, so the weight comes to 256 + 2 * 17 = 290.
    const auto add = planAppendColumn(*index, source, ',');
    EXPECT_EQ(add.editedRows, 2);
    EXPECT_EQ(add.skippedRows, 2);
    EXPECT_EQ(add.expectedColumnsDelta, 1);
    // One step's overhead, then each row's changed bytes and its site.
    EXPECT_EQ(add.weight, 256 + 2 * (1 + 16));
    EXPECT_TRUE(add.sites.insertsRepeated());
    EXPECT_EQ(add.byteDeltas, (std::vector<int64_t>{1, 0, 0, 1}));
    EXPECT_EQ(add.newFieldCounts, (std::vector<uint16_t>{4, 2, 3, 4}));

    // Each aligned row loses four bytes, such as "a,b,", and keeps one field. The weight counts
    // removed bytes as a positive size: 256 + 2 * 20 = 296.
    const auto del = planDeleteColumns(*index, source, 0, 1, ',');
    EXPECT_EQ(del.expectedColumnsDelta, -2);
    EXPECT_EQ(del.byteDeltas, (std::vector<int64_t>{-4, 0, 0, -4}));
    EXPECT_EQ(del.newFieldCounts, (std::vector<uint16_t>{1, 2, 3, 1}));
    EXPECT_EQ(del.weight, 256 + 2 * (4 + 16));

    // No rows: an empty plan that still says which way the columns move.
    const auto empty = scanned("", '\n');
    csv::MemoryByteSource none("");
    const auto nothing = planDeleteColumn(*empty, none, 0, ',');
    EXPECT_TRUE(nothing.sites.empty());
    EXPECT_EQ(nothing.editedRows, 0);
    EXPECT_EQ(nothing.expectedColumnsDelta, -1);
}

// The range is half-open and takes in the row's line break, so the result is where the fields end:
// 2 for ab with LF, CR LF or a lone CR. A blank row ends where it starts.
TEST(AlignedColumnsTest, ContentEndOfARow) {
    struct Case {
        std::string doc;
        uint64_t start, end, expected;
    };
    const Case cases[] = {
        {"ab\n", 0, 3, 2},
        {"ab\r\n", 0, 4, 2},
        {"ab\r", 0, 3, 2},
        {"ab", 0, 2, 2},
        {"\n", 0, 1, 0},
        {"ab", 2, 2, 2},
        {"x\n\n", 2, 3, 2},
        // A CR before the row's LF belongs to the row only when it is inside it.
        {"a\r\n", 2, 3, 2},
        // Past the readable bytes: the range's end.
        {"ab", 0, 5, 5},
    };
    for (const Case& c : cases) {
        csv::MemoryByteSource source(c.doc);
        EXPECT_EQ(rowContentEnd(source, c.start, c.end), c.expected) << c.doc;
    }
}

// The malformed part disappears when no row was skipped, and the flag picks the ending: the undo
// hint or the notice that the edit is too large to undo.
TEST(AlignedColumnsTest, ResultMessage) {
    EXPECT_EQ(alignedResultMessage("Insert Column", 998, 2, true),
              "Insert Column: 998 rows \u00B7 2 malformed left unchanged \u2014 Ctrl+Z restores "
              "exact text");
    EXPECT_EQ(alignedResultMessage("Delete Column", 1234, 0, false),
              "Delete Column: 1,234 rows \u2014 too large to undo on this computer");
    EXPECT_EQ(alignedResultMessage("Add Column", 1, 12345, true),
              "Add Column: 1 rows \u00B7 12345 malformed left unchanged \u2014 Ctrl+Z restores "
              "exact text");
}

}  // namespace
}  // namespace tavrin::csvcommands
