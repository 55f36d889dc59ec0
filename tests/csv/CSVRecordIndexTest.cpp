/*
 * Checks the CSV record index, which records where each record starts, how many fields it has and
 * whether its quoting is damaged, against a slow scan of the same text one byte at a time. The
 * scan tests build an index from random, hand-made or chunk-crossing documents and compare it row
 * by row with that reference. The patch tests change an index in place and then require it to
 * equal one scanned anew from the edited text. The copy tests change an index between the slices
 * of a copy, or around a frozen view, and require the result to be one single state of the index.
 * Tests that wait for callbacks scan first and then run the main loop by hand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include "csv/CSVRecordIndex.h"
#include "storage/AppendBuffer.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"
#include "storage/SnapshotReader.h"
#include "support/TestSupport.h"

using namespace tavrin;
using namespace tavrin::csv;

namespace {

// What a scan must find, as parallel lists: entry r of each one belongs to record r. Field counts
// are already capped at 65,535 as the index stores them, so the lists can be compared directly.
// The last member speaks of the whole document, not of one record.
struct Reference {
    std::vector<uint64_t> rowStarts;
    std::vector<uint16_t> fieldCounts;
    std::vector<bool> anomalies;
    bool unterminated = false;
};

// One byte at a time through the state machine: what the index must equal.
Reference referenceScan(std::string_view doc, uint8_t delimiter = ',', uint8_t newline = '\n') {
    // Works on "a,b\nc,d" like this: the LF at byte 3 ends a record that started at 0, the next
    // start becomes 4, and the text runs out with 4 < 7, so the rest is added as a second record
    // without a terminator.
    Reference ref;
    CSVRecordScanState st(delimiter, newline);
    size_t start = 0;
    size_t i = 0;
    if (hasByteOrderMark(asBytes(doc))) start = i = 3;  // the first record starts after the mark
    for (; i < doc.size(); ++i) {
        // The step that returns true has consumed the terminator, so the next record starts one
        // byte later. The field count and the anomaly flag must be read before endRecord, which
        // readies the state for that next record.
        if (st.step(static_cast<uint8_t>(doc[i]))) {
            ref.rowStarts.push_back(start);
            ref.fieldCounts.push_back(
                static_cast<uint16_t>(std::min<int64_t>(st.fieldCount, 65535)));
            ref.anomalies.push_back(st.anomaly);
            st.endRecord();
            start = i + 1;
        }
    }
    // A document that ends with a terminator leaves start equal to its size, so no empty record is
    // added after it. A rest that ends in state 1, inside quotes, counts as anomalous even if no
    // step had flagged it, because the closing quote never came.
    if (start < doc.size()) {
        ref.rowStarts.push_back(start);
        ref.fieldCounts.push_back(static_cast<uint16_t>(std::min<int64_t>(st.fieldCount, 65535)));
        ref.anomalies.push_back(st.anomaly || st.state == 1);
    }
    ref.unterminated = st.state == 1;
    return ref;
}

// Scans the whole text in the calling thread, so the index is finished when this returns. The
// total is set before the scan. A scan that reports false fails the test here, but the index is
// returned all the same.
std::shared_ptr<CSVRecordIndex> buildIndex(std::string_view doc, uint8_t delimiter = ',',
                                           uint8_t newline = '\n') {
    auto index = std::make_shared<CSVRecordIndex>(CSVDelimiter::custom(delimiter));
    index->setTotalBytes(static_cast<int64_t>(doc.size()));
    MemoryByteSource source{std::string(doc)};
    CSVRecordIndex::ScanOptions options;
    options.newline = newline;
    EXPECT_TRUE(index->scan(source, options));
    return index;
}

// Compares the row starts first, and stops at a difference, because the loop below asks for rows
// by the reference's numbering and the index answers true for a row it doesn't have. ASSERT leaves
// only this helper; the calling test goes on.
void expectMatchesReference(const CSVRecordIndex& index, const Reference& ref,
                            const std::string& label) {
    auto rows = index.copyRows();
    ASSERT_EQ(rows.rowStarts, ref.rowStarts) << label;
    ASSERT_EQ(rows.fieldCounts, ref.fieldCounts) << label;
    for (size_t r = 0; r < ref.anomalies.size(); ++r)
        ASSERT_EQ(index.isAnomalous(static_cast<int64_t>(r)), ref.anomalies[r])
            << label << " row " << r;
    EXPECT_EQ(index.stats().unterminatedQuote, ref.unterminated) << label;
}

// Random records exercising every branch of the state machine.
std::string randomDocument(std::mt19937& rng, size_t targetBytes, bool wellFormed) {
    // Each piece is one sound field by itself: commas, line breaks and doubled quotes occur only
    // within quotes. The longest has 12 bytes, so a line of six fields takes at most 72 bytes, 5
    // commas and a 2-byte terminator, 79 in all.
    static const std::vector<std::string> pieces = {
        "a",
        "bb",
        "123",
        "",
        "\"q\"",
        "\"x,y\"",
        "\"multi\nline\"",
        "\"dq\"\"in\"",
        "\"cr\r\nlf\"",
        "  ",
    };
    // Text after a closing quote, a quote within an unquoted field, a lone CR and a quote that is
    // never closed. The open one takes in the commas and line breaks that follow until some later
    // quote, so damaged input can have fewer records than lines written.
    static const std::vector<std::string> damaged = {"\"bad\"x", "mid\"quote", "\"cr\"\r,z",
                                                     "\"open", "\r"};
    std::string doc;
    std::uniform_int_distribution<size_t> piece(0, pieces.size() - 1), bad(0, damaged.size() - 1);
    std::uniform_int_distribution<int> fields(1, 6), coin(0, 99);
    // Whole lines are added until the target is reached, so the result can be longer than asked by
    // up to 78 bytes, and it ends with a line break. A target of 0 gives an empty text.
    while (doc.size() < targetBytes) {
        // Mostly four fields, so that the table's column count is clear.
        const int n = wellFormed || coin(rng) < 90 ? 4 : fields(rng);
        for (int f = 0; f < n; ++f) {
            if (f) doc += ',';
            // About one field in twenty is damaged. For well-formed input the left side already
            // decides, so no random number is drawn here, and the same seed gives different
            // sequences for the two kinds of document.
            if (!wellFormed && coin(rng) < 5)
                doc += damaged[bad(rng)];
            else
                doc += pieces[piece(rng)];
        }
        doc += coin(rng) < 50 ? "\r\n" : "\n";
    }
    return doc;
}

}  // namespace

// Small inputs with known answers. In "c,\"d\n" the final LF is inside the quotes, so it ends no
// record and the row is both unterminated and anomalous. One bad row of two or three is far above
// a tenth of the rows, hence the degraded state. With a byte order mark the first row starts at 3,
// yet the mark counts among the bytes scanned.
TEST(CSVRecordIndexScan, SmallDocuments) {
    struct Case {
        std::string name, doc;
        int64_t rows, expected;
        std::vector<bool> anomalies;
        bool unterminated;
        CSVParseState state;
    };
    const std::vector<Case> cases = {
        {"empty", "", 0, 1, {}, false, CSVParseState::normal},
        {"ends with terminator", "a,b\nc,d\n", 2, 2, {false, false}, false, CSVParseState::normal},
        {"no final terminator", "a,b\nc,d", 2, 2, {false, false}, false, CSVParseState::normal},
        {"ends inside quotes", "a,b\nc,\"d\n", 2, 2, {false, true}, true, CSVParseState::degraded},
        {"crlf and multi-line field",
         "a,\"x\r\ny\"\r\nc,d\r\n",
         2,
         2,
         {false, false},
         false,
         CSVParseState::normal},
        {"bom and quoted header",
         "\xEF\xBB\xBF\"id\",v\n1,2\n",
         2,
         2,
         {false, false},
         false,
         CSVParseState::normal},
        {"damaged record",
         "a,b\n\"c\"x,d\ne,f\n",
         3,
         2,
         {false, true, false},
         false,
         CSVParseState::degraded},
    };
    for (const auto& c : cases) {
        auto index = buildIndex(c.doc);
        EXPECT_TRUE(index->isComplete()) << c.name;
        EXPECT_EQ(index->rowCount(), c.rows) << c.name;
        EXPECT_EQ(index->expectedColumns(), c.expected) << c.name;
        EXPECT_EQ(index->bytesScanned(), static_cast<int64_t>(c.doc.size())) << c.name;
        for (size_t r = 0; r < c.anomalies.size(); ++r)
            EXPECT_EQ(index->isAnomalous(static_cast<int64_t>(r)), c.anomalies[r])
                << c.name << " row " << r;
        EXPECT_EQ(index->stats().unterminatedQuote, c.unterminated) << c.name;
        EXPECT_EQ(index->parseState(), c.state) << c.name;
        expectMatchesReference(*index, referenceScan(c.doc), c.name);
    }
}

TEST(CSVRecordIndexScan, CRTerminatedDocuments) {
    // Row 0 takes bytes 0 to 3 with its CR, so row 1 starts at 4. The CR between x and y is inside
    // quotes and ends nothing, which leaves row 1 the range from 4 to 12, its own terminator
    // included.
    const std::string doc = "a,b\rc,\"x\ry\"\r";
    auto index = buildIndex(doc, ',', '\r');
    EXPECT_EQ(index->rowCount(), 2);
    EXPECT_EQ(index->byteRange(1), (ByteRange{4, static_cast<int64_t>(doc.size())}));
}

TEST(CSVRecordIndexScan, WideRecordsSaturateFieldCounts) {
    // 69,999 commas separate 70,000 fields, more than a 16-bit count can hold. The stored count
    // must stop at 65,535; wrapping around would give 4,464 and make the row look like an ordinary
    // one.
    std::string wide(69999, ',');
    auto index = buildIndex("a,b\n" + wide + "\n");
    EXPECT_EQ(index->fieldCount(1), 65535);
    auto stats = index->stats();
    EXPECT_EQ(stats.expectedColumns, 65535);  // tie between 2 and 65,535: the larger wins
    EXPECT_EQ(stats.malformedRows, (std::vector<int64_t>{0}));
}

TEST(CSVRecordIndexScan, BlockScannerMatchesByteMachineOnRandomInput) {
    // Random bytes from a small alphabet hit every state and block layout;
    // the buffer is cut at random places as the chunked scan would.
    const std::string alphabet = ",\"\r\nab;\t";
    for (unsigned seed = 1; seed <= 300; ++seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
        std::uniform_int_distribution<size_t> len(0, 700);
        std::string doc(len(rng), ' ');
        for (char& c : doc) c = alphabet[pick(rng)];
        using Kernel = void (*)(const uint8_t*, size_t, int64_t, CSVRecordScanState&, int64_t&,
                                CSVRecordIndex::Batch&);
        // The baseline kernel is checked on every machine, the AVX2 one only where the processor
        // has those instructions, since calling it elsewhere would run illegal ones.
        std::vector<Kernel> kernels = {&scanRecordsBaseline};
        if (processorHasAVX2()) kernels.push_back(&scanRecordsAVX2);
        // Delimiters that are also quote or CR bytes included.
        for (Kernel kernel : kernels)
            for (uint8_t delimiter : {uint8_t(','), uint8_t('"'), uint8_t('\r')})
                for (uint8_t newline : {uint8_t('\n'), uint8_t('\r')}) {
                    const Reference ref = referenceScan(doc, delimiter, newline);
                    // The scan state, the start of the open record and the batch live across all
                    // kernel calls for one document. A record or a quoted field cut in two by a
                    // random piece boundary can only be continued from them. Starting at 0 suits
                    // the reference, because the alphabet can't form a byte order mark.
                    CSVRecordScanState st(delimiter, newline);
                    CSVRecordIndex::Batch batch;
                    int64_t recordStart = 0;
                    size_t pos = 0;
                    while (pos < doc.size()) {
                        const size_t n = std::min(
                            doc.size() - pos, std::uniform_int_distribution<size_t>(1, 200)(rng));
                        // The kernel gets a pointer to the piece and, separately, the piece's
                        // offset in the document, so that the starts it records are document
                        // offsets and not offsets within the piece.
                        kernel(reinterpret_cast<const uint8_t*>(doc.data()) + pos, n,
                               static_cast<int64_t>(pos), st, recordStart, batch);
                        pos += n;
                    }
                    // The kernel reports a record only when it meets the terminator, while the
                    // reference also lists an open last record. For "ab" the batch is empty and
                    // the reference has one row. So only the reference's first rows are compared,
                    // and the size check comes first to keep the ranges below within its lists.
                    const size_t terminated = batch.rowStarts.size();
                    ASSERT_LE(terminated, ref.rowStarts.size());
                    ASSERT_EQ(batch.rowStarts,
                              std::vector<uint64_t>(
                                  ref.rowStarts.begin(),
                                  ref.rowStarts.begin() + static_cast<ptrdiff_t>(terminated)))
                        << seed;
                    ASSERT_EQ(batch.fieldCounts,
                              std::vector<uint16_t>(
                                  ref.fieldCounts.begin(),
                                  ref.fieldCounts.begin() + static_cast<ptrdiff_t>(terminated)))
                        << seed;
                    // A batch lists its anomalies as row numbers, not as one flag per row, so the
                    // reference's flags are turned into such a list. The numbers can be compared
                    // as they are because the batch was never cleared and its first row is the
                    // document's first.
                    std::vector<uint32_t> anomalies;
                    for (size_t r = 0; r < terminated; ++r)
                        if (ref.anomalies[r]) anomalies.push_back(static_cast<uint32_t>(r));
                    ASSERT_EQ(batch.anomalies, anomalies) << seed;
                }
    }
}

TEST(CSVRecordIndexScan, ChunkedScanEqualsOneShotScanAcrossChunkBoundaries) {
    // More than 12 MiB: quoted multi-line fields and CR LF pairs straddle the
    // 4 MiB chunk boundaries.
    std::mt19937 rng(7);
    std::string doc;
    // Extends the document to exactly the target size, so that what is added next lands on a
    // chosen byte. The random part aims 300 bytes short and can overshoot by 78, which leaves at
    // least 222 bytes for a run of f and its line break. The document must be at least 300 bytes
    // short of the target on entry, or the unsigned subtraction wraps.
    auto fillTo = [&](size_t target) {
        doc += randomDocument(rng, target - doc.size() - 300, false);
        const size_t room = target - doc.size();
        doc += std::string(room - 1, 'f') + "\n";
    };
    const size_t chunk = static_cast<size_t>(kScanChunkBytes);
    fillTo(chunk - 2);
    doc += "z\r";  // the CR is the last byte of chunk 1 ...
    ASSERT_EQ(doc.size(), chunk);
    doc += "\nnext,row\r\n";  // ... and the LF the first byte of chunk 2
    fillTo(2 * chunk - 10);
    doc += "q,\"span\n";  // opening quote before, line break and closing quote after the boundary
    doc += "ning\r\nfield\",end\r\n";
    // Ends one byte before the third boundary, so that the single quote added next is byte 3 *
    // chunk - 1 and its field's text begins in the next chunk.
    fillTo(3 * chunk - 1);
    doc += "\"";  // a quoted field opens on the last byte of chunk 3
    doc += "x,\"\"y\r\nz\",w\r\n";
    // One quoted field longer than a whole chunk: no record ends in chunk 5.
    doc += "big,\"";
    while (doc.size() < 4 * chunk + chunk / 2) doc += "inside, quotes\r\n";
    // The loop above stops at or just after four and a half chunks and this adds another full
    // chunk, so the bytes from 4 to 5 chunks hold no quote at all. The closing quote comes only in
    // the sixth chunk.
    doc += std::string(chunk, 'q') + "\",tail\n";
    doc += randomDocument(rng, 600 * 1024, false);
    ASSERT_GT(doc.size(), 12u * 1024 * 1024);

    auto index = buildIndex(doc);
    expectMatchesReference(*index, referenceScan(doc), "13 MiB");
    // The bytes on both sides of the first boundary, CR and LF, must belong to one row: a
    // terminator is part of the record it ends. A scan that took them for two line ends, or lost
    // the CR between chunks, would give two rows here.
    EXPECT_TRUE(index->row(static_cast<int64_t>(chunk)).has_value());
    EXPECT_EQ(*index->row(static_cast<int64_t>(chunk)),
              *index->row(static_cast<int64_t>(chunk - 1)));
}

TEST(CSVRecordIndexScan, StatisticsWaitForTheFirstThousandRows) {
    auto index = std::make_shared<CSVRecordIndex>(CSVDelimiter::comma());
    CSVRecordIndex::Batch batch;
    // One row in three, from 0 to 996, has three fields, the other 666 have two. No two odd rows
    // are neighbours, so once the statistics are made the longest malformed run is 1.
    for (int r = 0; r < 999; ++r) {
        batch.rowStarts.push_back(static_cast<uint64_t>(r * 4));
        batch.fieldCounts.push_back(r % 3 == 0 ? 3 : 2);
    }
    // Publishing without a scan leaves the index incomplete, which is the state a viewer meets
    // while a file is still being read. The second argument is the number of bytes scanned so far.
    index->publish(batch, 999 * 4);
    auto stats = index->stats();
    EXPECT_EQ(stats.expectedColumns, 0);
    EXPECT_EQ(stats.malformedRowCount, 0);
    EXPECT_EQ(index->parseState(), CSVParseState::degraded);  // nothing decided yet
    // While the scan runs the last row's end is open.
    EXPECT_FALSE(index->byteRange(998));
    EXPECT_FALSE(index->row(998 * 4 + 1));
    EXPECT_EQ(index->byteRange(997), (ByteRange{997 * 4, 998 * 4}));
    batch.clear();
    // The thousandth row is what triggers the statistics. Now 667 rows have two fields and 333
    // have three, so two columns are expected and the 333 are malformed, row 0 first among them.
    batch.rowStarts.push_back(999 * 4);
    batch.fieldCounts.push_back(2);
    index->publish(batch, 1000 * 4);
    stats = index->stats();
    EXPECT_EQ(stats.expectedColumns, 2);
    EXPECT_EQ(stats.malformedRowCount, 333);
    EXPECT_EQ(stats.malformedRows.front(), 0);
    EXPECT_EQ(stats.maxContiguousMalformed, 1);
}

TEST(CSVRecordIndexScan, BareQuotesInUnquotedFieldsAreMalformed) {
    // The damage a generated table holds: a bare quote inside an unquoted
    // number (12") and text after a closing quote ("Smith" Jr), among rows
    // whose quoting is sound, long enough for the block scanner.
    std::string doc = "id,qty,name\n";
    // The header is row 0, so the loop's r is also the row number in the index. All rows have
    // three fields, which means that only the quoting can make a row malformed here.
    std::vector<int64_t> expected;
    for (int r = 1; r <= 2000; ++r) {
        const std::string id = std::to_string(r);
        // Multiples of 250 up to 2,000 give 8 rows and multiples of 333 give 6, with none in
        // common. That makes 14 bad rows among 2,001, well under a tenth and never adjacent, so
        // the state is a warning and not degraded.
        if (r % 250 == 0) {
            doc += id + ",12\",\"Ann\"\n";
            expected.push_back(r);
        } else if (r % 333 == 0) {
            doc += id + ",7,\"Smith\" Jr\n";
            expected.push_back(r);
        } else {
            doc += id + ",7,\"Ann \"\"B\"\"\"\n";
        }
    }
    auto index = buildIndex(doc);
    const auto stats = index->stats();
    EXPECT_EQ(stats.expectedColumns, 3);
    EXPECT_EQ(stats.malformedRows, expected);
    EXPECT_EQ(stats.malformedRowCount, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(index->parseState(), CSVParseState::warning);
    expectMatchesReference(*index, referenceScan(doc), "bare quotes");
}

TEST(CSVRecordIndexScan, ExpectedColumnsTieGoesToTheLargerCount) {
    // Two rows of three fields stand against two of four. As the larger count wins, the first two
    // rows are the malformed ones, although they came first.
    auto index = buildIndex("a,b,c\na,b,c\na,b,c,d\na,b,c,d\n");
    EXPECT_EQ(index->expectedColumns(), 4);
    EXPECT_EQ(index->stats().malformedRows, (std::vector<int64_t>{0, 1}));
}

TEST(CSVRecordIndexScan, ParseStateThresholds) {
    // Bad rows have one field and the others two, so with these row counts two columns stay
    // expected and exactly the listed rows are malformed.
    auto table = [](int rows, const std::vector<int>& bad) {
        std::string doc;
        for (int r = 0; r < rows; ++r)
            doc += std::find(bad.begin(), bad.end(), r) != bad.end() ? "x\n" : "a,b\n";
        return doc;
    };
    // Consecutive bad rows test the limit on run length alone: 21 of 1,000 rows are only 2.1 %,
    // far from the limit on the share. A run of 20 is still a warning, one of 21 is degraded.
    auto run = [](int from, int count) {
        std::vector<int> v;
        for (int i = 0; i < count; ++i) v.push_back(from + i);
        return v;
    };
    // Bad rows nine apart never form a run, so only their share counts. Eleven of them reach row
    // 91 and still fit in 100 rows; 11 % is degraded while exactly 10 % is a warning.
    auto spaced = [](int count) {
        std::vector<int> v;
        for (int i = 0; i < count; ++i) v.push_back(1 + i * 9);
        return v;
    };
    struct Case {
        std::string name;
        int rows;
        std::vector<int> bad;
        CSVParseState state;
    };
    const std::vector<Case> cases = {
        {"21 consecutive", 1000, run(100, 21), CSVParseState::degraded},
        {"20 consecutive", 1000, run(100, 20), CSVParseState::warning},
        {"11 of 100 spaced", 100, spaced(11), CSVParseState::degraded},
        {"10 of 100 spaced", 100, spaced(10), CSVParseState::warning},
        {"clean", 100, {}, CSVParseState::normal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(buildIndex(table(c.rows, c.bad))->parseState(), c.state) << c.name;
    // Statistics that no scan has filled in count as failed, which differs from the normal state
    // of an empty but scanned document.
    EXPECT_EQ(CSVStructureStats{}.parseState(), CSVParseState::failed);
    EXPECT_EQ(parseStateFromRaw("Warning"), CSVParseState::warning);
    // The stored names are matched with their case, so a lower-case spelling gives no value
    // instead of a guess.
    EXPECT_FALSE(parseStateFromRaw("warning"));
    EXPECT_EQ(toRaw(CSVParseState::degraded), "Degraded");
}

TEST(CSVRecordIndexScan, MalformedRowListIsCapped) {
    std::string doc = "a,b\n";
    for (int r = 0; r < 12000; ++r) doc += r % 2 ? "a,b\n" : "x\n";
    auto stats = buildIndex(doc)->stats();
    EXPECT_EQ(stats.malformedRowCount, 6000);
    std::string doc2;
    // The first thousand rows alone settle the expected column count. Later the one-field rows
    // outnumber the others by ten to one, yet they are the malformed ones; a count over the whole
    // document would have expected one column and reported 1,000 rows.
    for (int r = 0; r < 1000; ++r) doc2 += "a,b\n";
    for (int r = 0; r < 10005; ++r) doc2 += "x\n";
    stats = buildIndex(doc2)->stats();
    // Only the list of row numbers is cut at the cap. The count and the longest run go on past it,
    // so a caller must not take the list's size for the number of malformed rows.
    EXPECT_EQ(stats.malformedRowCount, 10005);
    EXPECT_EQ(stats.malformedRows.size(), kMalformedRowsListCap);
    EXPECT_EQ(stats.maxContiguousMalformed, 10005);
}

TEST(CSVRecordIndexScan, LookupsAtTheEdges) {
    auto index = buildIndex("a,b\ncc,d\ne,f");
    // Ranges include the terminator and exclude their end: the rows are 0 to 4, 4 to 9 and 9 to
    // 12. Byte 8, the LF of row 1, thus still belongs to row 1, and byte 12, the end of the
    // document, belongs to no row.
    EXPECT_EQ(index->byteRange(0), (ByteRange{0, 4}));
    EXPECT_EQ(index->byteRange(2), (ByteRange{9, 12}));
    EXPECT_FALSE(index->byteRange(3));
    EXPECT_FALSE(index->byteRange(-1));
    EXPECT_EQ(index->row(0), 0);
    EXPECT_EQ(index->row(4), 1);
    EXPECT_EQ(index->row(8), 1);
    EXPECT_EQ(index->row(11), 2);
    EXPECT_FALSE(index->row(12));
    EXPECT_FALSE(index->row(-1));
    // A row that doesn't exist counts as anomalous, so a caller that takes a shortcut for sound
    // rows won't take it for a number outside the table.
    EXPECT_TRUE(index->isAnomalous(3));
    EXPECT_TRUE(index->isAnomalous(-1));
}

// A reader on another thread while the scan publishes: every row it sees is
// already exact (rows are only appended), through the growth of the table's
// storage and the readying of the pages the next rows go to.
TEST(CSVRecordIndexScan, AReaderDuringTheScanSeesOnlyExactRows) {
    // A first chunk of long records, then far denser short ones: the table
    // outgrows what the first chunk predicted, again and again.
    std::mt19937 rng(11);
    std::string doc;
    const std::string longField(180, 'x');
    for (int i = 0; doc.size() < static_cast<size_t>(kScanChunkBytes) + 1000; ++i)
        doc += std::to_string(i) + ",\"" + longField + "\",z\n";
    while (doc.size() < static_cast<size_t>(3 * kScanChunkBytes))
        doc += randomDocument(rng, 64 * 1024, false);
    const Reference ref = referenceScan(doc);
    const auto rows = static_cast<int64_t>(ref.rowStarts.size());

    auto index = std::make_shared<CSVRecordIndex>(CSVDelimiter::comma());
    index->setTotalBytes(static_cast<int64_t>(doc.size()));
    std::atomic<bool> done{false};
    // Plain variables are enough: only the reader thread writes them, and the test reads them
    // after join. The flag that stops the reader is atomic because both threads use it at the same
    // time.
    int64_t mismatches = 0, readsWhileBuilding = 0;
    std::string firstMismatch;
    std::thread reader([&] {
        std::mt19937 pick(3);
        while (!done.load()) {
            // Completion is read before the row count and the range. Once it was seen as true, the
            // last row must have an end, so a missing range is then a mismatch; before that it is
            // allowed, but for the last row only.
            const bool complete = index->isComplete();
            const int64_t seen = index->rowCount();
            // A count above the reference's is already wrong, and going on would read past the end
            // of the reference's lists.
            if (seen > rows) {
                ++mismatches;
                continue;
            }
            // The rows checked below start at seen - 2, which would be negative with fewer than
            // two rows.
            if (seen < 2) continue;
            if (!complete) ++readsWhileBuilding;
            // The newest rows, where the appends go on, and one anywhere.
            for (int64_t r :
                 {seen - 2, seen - 1, std::uniform_int_distribution<int64_t>(0, seen - 1)(pick)}) {
                const auto u = static_cast<size_t>(r);
                const int64_t end = r + 1 < rows ? static_cast<int64_t>(ref.rowStarts[u + 1])
                                                 : static_cast<int64_t>(doc.size());
                const auto range = index->byteRange(r);
                // The last row has no end until the next one comes (which
                // may have come since the count was read).
                const bool open = r == seen - 1 && !complete && !range;
                // The three lookups are separate calls, and the scan may publish between them.
                // They can still be held to the reference's exact values because a published row
                // never changes during the scan; only the missing end of the newest row gets
                // filled in.
                const bool ok =
                    (open || range == ByteRange{static_cast<int64_t>(ref.rowStarts[u]), end}) &&
                    index->fieldCount(r) == ref.fieldCounts[u] &&
                    index->isAnomalous(r) == ref.anomalies[u];
                // The count goes up only for a failed row, since the right side isn't evaluated
                // otherwise. The old value 0 marks the first failure, the one whose row is kept
                // for the message.
                if (!ok && mismatches++ == 0)
                    firstMismatch = "row " + std::to_string(r) + " of " + std::to_string(seen);
            }
        }
    });
    MemoryByteSource source{doc};
    EXPECT_TRUE(index->scan(source, {}));
    // Set only after the scan has returned, so the reader keeps checking through the last batch
    // and the completion. Without it the join below would wait forever.
    done.store(true);
    reader.join();
    EXPECT_EQ(mismatches, 0) << firstMismatch;
    expectMatchesReference(*index, ref, "after a read meanwhile");
    // Not a condition of the test (it depends on the scheduler): whether
    // the reader did read while the scan ran.
    RecordProperty("readsWhileBuilding", std::to_string(readsWhileBuilding));
}

// Gives the build tests a main loop that runs posted work only when a test calls runPending. That
// lets a test tell what the scan has posted from what has been delivered.
class CSVRecordIndexBuild : public tavrin::test::ManualLoopTest {};

TEST_F(CSVRecordIndexBuild, ReportsProgressAndCompletionOnTheMainLoop) {
    std::string doc;
    while (doc.size() < 3 * static_cast<size_t>(kScanChunkBytes)) doc += "alpha,beta,\"gamma\"\n";
    MemoryByteSource source{doc};
    auto index = std::make_shared<CSVRecordIndex>(CSVDelimiter::comma());
    std::vector<double> fractions;
    std::shared_ptr<CSVRecordIndex> completed;
    CSVRecordIndex::ScanOptions options;
    options.progress = [&](double f) { fractions.push_back(f); };
    options.completion = [&](std::shared_ptr<CSVRecordIndex> done) { completed = std::move(done); };
    bool finished = false;
    // The scan runs on a worker, as a caller with a user interface would run it, and the join
    // makes its result readable here. The completion is still waiting in the loop at that point.
    std::thread worker([&] { finished = index->scan(source, options); });
    worker.join();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(completed);  // delivered only by the main loop
    loop().runPending();
    EXPECT_EQ(completed, index);
    // Four chunks; the last holds a few bytes, less than 2 % after the third.
    ASSERT_EQ(fractions.size(), 3u);
    // The third chunk ends a few bytes before the end of the document, so its fraction is just
    // under 1. The rest is too small a step for a report of its own, and the completion tells that
    // the scan has finished.
    EXPECT_NEAR(fractions.back(), 1.0, 0.001);
}

TEST_F(CSVRecordIndexBuild, CancellationStopsSilently) {
    std::string doc;
    while (doc.size() < 2 * static_cast<size_t>(kScanChunkBytes) + 10) doc += "a,b\n";
    // The token is set by the read of a later chunk: the build stops at its
    // next poll, between chunks.
    struct CancellingSource final : storage::SnapshotReader {
        // Wraps a source by reference, so the wrapped one must outlive it. The token is shared
        // with the scan's options; read can set it although it is const, because the pointer's
        // constness doesn't extend to the token.
        const MemoryByteSource& bytes;
        uint64_t cancelAt;
        std::shared_ptr<platform::CancellationToken> token;
        CancellingSource(const MemoryByteSource& b, uint64_t at)
            : bytes(b), cancelAt(at), token(std::make_shared<platform::CancellationToken>()) {}
        uint64_t totalLength() const override { return bytes.totalLength(); }
        size_t read(uint64_t offset, std::span<uint8_t> out) const override {
            // Cancels and then still delivers the bytes asked for. The scan therefore sees a
            // normal read and must notice the token by itself.
            if (offset >= cancelAt) token->cancel();
            return bytes.read(offset, out);
        }
        using SnapshotReader::read;
    };
    MemoryByteSource memory{doc};
    const CancellingSource source(memory, static_cast<uint64_t>(kScanChunkBytes));
    auto index = std::make_shared<CSVRecordIndex>(CSVDelimiter::comma());
    bool completed = false;
    CSVRecordIndex::ScanOptions options;
    options.cancellation = source.token;
    options.completion = [&](std::shared_ptr<CSVRecordIndex>) { completed = true; };
    EXPECT_FALSE(index->scan(source, options));
    loop().runPending();
    EXPECT_FALSE(completed);
    EXPECT_FALSE(index->isComplete());
    // Whole chunks are published up to the poll that saw the token (one or
    // two, by how many chunks the processors read at once), never the tail.
    EXPECT_EQ(index->bytesScanned() % kScanChunkBytes, 0);
    EXPECT_GE(index->bytesScanned(), kScanChunkBytes);
    EXPECT_LT(index->bytesScanned(), static_cast<int64_t>(doc.size()));
    // Lines of 4 bytes fit a chunk without a remainder, so no record is cut at a chunk's end and
    // the number of rows published is exactly the bytes scanned divided by 4.
    EXPECT_EQ(index->rowCount(), index->bytesScanned() / 4);
    // A token set before the build: nothing is scanned.
    auto index2 = std::make_shared<CSVRecordIndex>(CSVDelimiter::comma());
    auto cancelled = std::make_shared<platform::CancellationToken>();
    cancelled->cancel();
    // The same options are used again with a token that is already set. The plain memory source is
    // read this time, so nothing but that token can stop the build.
    options.cancellation = cancelled;
    EXPECT_FALSE(index2->scan(memory, options));
    EXPECT_FALSE(index2->isComplete());
    EXPECT_EQ(index2->bytesScanned(), 0);
}

TEST_F(CSVRecordIndexBuild, TheFirstChunkIsPublishedAndAnnouncedAlone) {
    // 64 chunks of "a,b\n", made up on the fly; the build is cancelled once
    // a read reaches past the second chunk, long before 2 % of the whole.
    struct PatternSource final : storage::SnapshotReader {
        // The length is only claimed, never allocated: reads compute their bytes. At 64 chunks,
        // one chunk is about 1.6 % of the whole, less than the 2 % step between ordinary progress
        // reports.
        uint64_t length = 64 * static_cast<uint64_t>(kScanChunkBytes);
        std::shared_ptr<platform::CancellationToken> token =
            std::make_shared<platform::CancellationToken>();
        uint64_t totalLength() const override { return length; }
        size_t read(uint64_t offset, std::span<uint8_t> out) const override {
            if (offset >= 2 * static_cast<uint64_t>(kScanChunkBytes)) token->cancel();
            // A read near the end is cut to what is left. The offset must not be beyond the
            // length, since the unsigned difference would wrap to a huge number.
            const size_t n = static_cast<size_t>(std::min<uint64_t>(out.size(), length - offset));
            // 4,096 is a multiple of the 4-byte line, so the block joins onto itself without a
            // seam and the byte at any offset is the block's byte at that offset modulo 4,096. A
            // local static is built once even if several threads read at the same time.
            static const std::string block = [] {
                std::string b;
                while (b.size() < 4096) b += "a,b\n";
                return b;
            }();
            // Copies up to the end of the block and then starts over at its beginning. A read of
            // 10 bytes at offset 4,094 takes the last 2 bytes of the block and then its first 8.
            for (size_t i = 0; i < n;) {
                const size_t at = static_cast<size_t>((offset + i) % block.size());
                const size_t k = std::min(n - i, block.size() - at);
                std::memcpy(out.data() + i, block.data() + at, k);
                i += k;
            }
            return n;
        }
        using SnapshotReader::read;
    };
    const PatternSource source;
    auto index = std::make_shared<CSVRecordIndex>(CSVDelimiter::comma());
    std::vector<double> fractions;
    int64_t rowsWhenAnnounced = -1;
    CSVRecordIndex::ScanOptions options;
    options.cancellation = source.token;
    options.progress = [&](double f) {
        fractions.push_back(f);
        // Keeps the row count seen by the first report only; -1 means that none has come. The rows
        // of the first chunk must be in the index by the time its progress is announced, or a
        // viewer would redraw with nothing to show.
        if (rowsWhenAnnounced < 0) rowsWhenAnnounced = index->rowCount();
    };
    EXPECT_FALSE(index->scan(source, options));
    loop().runPending();
    ASSERT_FALSE(fractions.empty());
    // Exactly one chunk of 64: the first report must neither wait for the usual step of 2 % nor
    // take in a second chunk that was read along with the first.
    EXPECT_DOUBLE_EQ(fractions.front(), 1.0 / 64);
    EXPECT_GE(rowsWhenAnnounced, kScanChunkBytes / 4);
}

TEST_F(CSVRecordIndexBuild, TheHeadIsReadableBeforeTheFirstChunkIsScanned) {
    // A viewer draws the first screen of a large file from the first rows
    // published: they come before the scan has read the whole first chunk,
    // each published row whole and in order, and the finished index is the
    // same. A head without a whole record (one long first record) publishes
    // nothing early.
    struct WatchedSource final : storage::SnapshotReader {
        // Both references are held, not owned, so the source and the index must outlive this
        // object. Looking at the index from within a read is what shows how much was published
        // while the first chunk was still being fetched.
        const MemoryByteSource& bytes;
        const CSVRecordIndex& index;
        // Rows and bytes published, at each read of the first chunk.
        mutable std::vector<std::pair<int64_t, int64_t>> published;
        WatchedSource(const MemoryByteSource& b, const CSVRecordIndex& i) : bytes(b), index(i) {}
        uint64_t totalLength() const override { return bytes.totalLength(); }
        size_t read(uint64_t offset, std::span<uint8_t> out) const override {
            if (offset < static_cast<uint64_t>(kScanChunkBytes))
                published.emplace_back(index.rowCount(), index.bytesScanned());
            return bytes.read(offset, out);
        }
        using SnapshotReader::read;
    };
    std::string rows;
    while (rows.size() < 2 * static_cast<size_t>(kScanChunkBytes) + 10) rows += "a,b\n";
    // With its quotes, the second field and the LF, this record ends 95 bytes before the end of
    // the first chunk. A head much shorter than a chunk thus holds no complete record.
    std::string longFirst = "\"" + std::string(static_cast<size_t>(kScanChunkBytes) - 100, 'x');
    longFirst += "\",y\n";
    while (longFirst.size() < 2 * static_cast<size_t>(kScanChunkBytes)) longFirst += "a,b\n";
    for (const auto& [name, doc, early] :
         {std::tuple{"short rows", rows, true},
          std::tuple{"a first record of nearly a chunk", longFirst, false}}) {
        SCOPED_TRACE(name);
        const MemoryByteSource memory{doc};
        auto index = std::make_shared<CSVRecordIndex>(CSVDelimiter::comma());
        const WatchedSource source(memory, *index);
        EXPECT_TRUE(index->scan(source, {}));
        const auto& published = source.published;
        ASSERT_FALSE(published.empty());
        // The last read of the first chunk tells the two cases apart: by then the short rows of
        // the head are published, while the long record has given none.
        EXPECT_EQ(published.back().first > 0, early);
        // What was readable then: whole "a,b" records up to the bytes scanned.
        if (early) {
            // With 4-byte records, rows and bytes published must agree at each read, including the
            // first, where both are 0. A count ahead of the bytes would mean that part of a record
            // was published.
            for (const auto& [rowCount, bytes] : published) EXPECT_EQ(rowCount, bytes / 4);
        }
        expectMatchesReference(*index, referenceScan(doc), name);
    }
}

TEST(CSVRecordIndexScan, ReadsThroughPieceTableSnapshots) {
    tavrin::test::TempDir dir;
    const std::string original = "h1,h2\n1,2\n3,4\n";
    tavrin::test::writeFile(dir / "t.csv", original);
    auto mmap = storage::MMapWrapper::open(dir / "t.csv");
    ASSERT_TRUE(mmap);
    auto buffer = std::make_shared<storage::OriginalBuffer>(*mmap, storage::DetectedEncoding::utf8);
    storage::PieceTable table(buffer, std::make_shared<storage::AppendBuffer>());
    // Byte 10 is the start of the record "3,4". The insertion splits the original text there, so
    // the scan has to join records from the mapped file with one from the append buffer, which
    // itself has a line break in quotes.
    table.insert(std::string_view("\"x\ny\",5\n"), 10);
    storage::DocumentSnapshot source(table.snapshot());
    const std::string expected = "h1,h2\n1,2\n\"x\ny\",5\n3,4\n";
    ASSERT_EQ(source.totalLength(), static_cast<int64_t>(expected.size()));
    auto index = std::make_shared<CSVRecordIndex>(CSVDelimiter::comma());
    EXPECT_TRUE(index->scan(source, {}));
    expectMatchesReference(*index, referenceScan(expected), "piece table");
}

// ---------------------------------------------------------------- patches

namespace {

// Compares a patched index with one scanned from the text the patch stands for: the rows first,
// then the statistics, which a patch must bring up to date as well. The generation is left out,
// since it follows the changes made to an index and not its content.
void expectSameIndex(const CSVRecordIndex& patched, const std::string& newDoc,
                     const std::string& label) {
    auto fresh = buildIndex(newDoc);
    auto a = patched.copyRows(), b = fresh->copyRows();
    ASSERT_EQ(a.rowStarts, b.rowStarts) << label;
    ASSERT_EQ(a.fieldCounts, b.fieldCounts) << label;
    EXPECT_EQ(a.bytesScanned, b.bytesScanned) << label;
    EXPECT_EQ(patched.totalBytes(), static_cast<int64_t>(newDoc.size())) << label;
    for (int64_t r = 0; r < static_cast<int64_t>(a.rowStarts.size()); ++r)
        ASSERT_EQ(patched.isAnomalous(r), fresh->isAnomalous(r)) << label << " row " << r;
    auto sa = patched.stats(), sb = fresh->stats();
    EXPECT_EQ(sa.expectedColumns, sb.expectedColumns) << label;
    EXPECT_EQ(sa.malformedRowCount, sb.malformedRowCount) << label;
    EXPECT_EQ(sa.maxContiguousMalformed, sb.maxContiguousMalformed) << label;
    EXPECT_EQ(sa.malformedRows, sb.malformedRows) << label;
    EXPECT_EQ(patched.anomalyRowCount(), fresh->anomalyRowCount()) << label;
}

// Cuts the document at the reference's row starts, terminators included, so that join gives back
// the same text when nothing was edited. A test can then edit, drop or add whole records and get
// the new document by joining them.
std::vector<std::string> recordsOf(const std::string& doc) {
    Reference ref = referenceScan(doc);
    std::vector<std::string> records;
    for (size_t r = 0; r < ref.rowStarts.size(); ++r) {
        const size_t end = r + 1 < ref.rowStarts.size() ? ref.rowStarts[r + 1] : doc.size();
        records.push_back(doc.substr(ref.rowStarts[r], end - ref.rowStarts[r]));
    }
    return records;
}

std::string join(const std::vector<std::string>& records) {
    std::string s;
    for (const auto& r : records) s += r;
    return s;
}

std::shared_ptr<CSVRecordIndex> indexWithTotal(const std::string& doc) {
    auto index = buildIndex(doc);
    index->setTotalBytes(static_cast<int64_t>(doc.size()));
    return index;
}

}  // namespace

TEST(CSVRecordIndexPatches, EveryPatchEqualsAFreshRescan) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        std::mt19937 rng(seed);
        std::string doc;
        // Mostly four-field rows, a few damaged ones, every row terminated.
        while (doc.size() < 3000) doc += randomDocument(rng, 40, seed % 2 == 0);
        auto records = recordsOf(doc);
        const int64_t rows = static_cast<int64_t>(records.size());
        std::uniform_int_distribution<int64_t> anyRow(0, rows - 1);
        const std::string label = "seed " + std::to_string(seed);

        {  // a cell edit inside one record: shiftRows
            auto index = indexWithTotal(doc);
            const int64_t r = anyRow(rng);
            auto edited = records;
            const std::string grown = "\"edit,ed\"";
            // Up to the first comma lies the first field only if the record is sound and doesn't
            // open with a quote; in "x,y" the first comma is part of the text. Rows that don't
            // qualify are left alone, and the block then checks nothing for that seed.
            const size_t comma = edited[static_cast<size_t>(r)].find(',');
            if (comma != std::string::npos && !index->isAnomalous(r) &&
                edited[static_cast<size_t>(r)][0] != '"') {
                edited[static_cast<size_t>(r)] =
                    grown + edited[static_cast<size_t>(r)].substr(comma);
                // The new field has 9 bytes, so replacing "bb" gives a delta of 7. Its comma is
                // inside quotes and leaves the field count as it was, which is why moving the
                // later rows is all that the index needs.
                const int64_t delta = static_cast<int64_t>(edited[static_cast<size_t>(r)].size()) -
                                      static_cast<int64_t>(records[static_cast<size_t>(r)].size());
                index->shiftRows(r, delta);
                expectSameIndex(*index, join(edited), label + " shift");
            }
        }
        {  // remove random rows
            auto index = indexWithTotal(doc);
            std::vector<int64_t> remove;
            // The same row may be drawn more than once. Together with the row past the end this
            // shows that removeRows takes a list that is neither unique nor entirely in range.
            for (int k = 0; k < 5; ++k) remove.push_back(anyRow(rng));
            remove.push_back(rows + 4);  // ignored
            std::vector<std::string> kept;
            for (int64_t r = 0; r < rows; ++r)
                if (std::find(remove.begin(), remove.end(), r) == remove.end())
                    kept.push_back(records[static_cast<size_t>(r)]);
            index->removeRows(remove);
            expectSameIndex(*index, join(kept), label + " remove");
        }
        {  // insert a row anywhere, the end included
            auto index = indexWithTotal(doc);
            const int64_t at = std::uniform_int_distribution<int64_t>(0, rows)(rng);
            const std::string row = "n,e,w,\"r\nw\"\n";
            const auto table = index->copyRows();
            // A row put after the last one has no successor whose start it could take over, so it
            // starts where the scanned bytes end.
            const int64_t start =
                at < rows ? static_cast<int64_t>(table.rowStarts[static_cast<size_t>(at)])
                          : table.bytesScanned;
            auto inserted = records;
            inserted.insert(inserted.begin() + at, row);
            index->insertRow(at, start, 4, static_cast<int64_t>(row.size()));
            expectSameIndex(*index, join(inserted), label + " insert");
        }
        {  // a column appended to every well-formed row: applyRowByteDeltas
            auto index = indexWithTotal(doc);
            const auto table = index->copyRows();
            std::vector<int64_t> deltas;
            std::vector<uint16_t> counts = table.fieldCounts;
            auto edited = records;
            for (int64_t r = 0; r < rows; ++r) {
                std::string& rec = edited[static_cast<size_t>(r)];
                if (index->isAnomalous(r)) {
                    deltas.push_back(0);
                    continue;
                }
                // The new field goes before the terminator, be it LF or CR LF. In "a,b\r\n" the
                // body is 3 bytes long, and the row becomes "a,b,added\r\n", 6 bytes longer.
                size_t body = rec.size();
                if (body && rec[body - 1] == '\n') --body;
                if (body && rec[body - 1] == '\r') --body;
                rec.insert(body, ",added");
                deltas.push_back(6);
                ++counts[static_cast<size_t>(r)];
            }
            // Anomalous rows carry a delta of 0 and their old count, so that both lists still have
            // one entry for each row. The counts are passed along because byte deltas alone can't
            // tell that the other rows gained a field.
            index->applyRowByteDeltas(deltas, &counts, 1);
            expectSameIndex(*index, join(edited), label + " column");
        }
    }
}

TEST(CSVRecordIndexPatches, MismatchedArgumentsChangeNothing) {
    const std::string doc = "a,b\nc,d\ne,f\n";
    auto index = indexWithTotal(doc);
    const auto before = index->copyRows();
    // Each of these calls must leave the index as it is: removing the last remaining rows
    // altogether, rows that don't exist, an empty list, two deltas for three rows, and a shift by
    // nothing.
    index->removeRows({0, 1, 2});
    index->removeRows({7, -1});
    index->removeRows({});
    index->applyRowByteDeltas({1, 1}, nullptr, 0);
    index->shiftRows(0, 0);
    EXPECT_EQ(index->copyRows().rowStarts, before.rowStarts);
    EXPECT_EQ(index->bytesScanned(), before.bytesScanned);
    // Shifting after the last row only moves the ends.
    index->shiftRows(2, 5);
    EXPECT_EQ(index->copyRows().rowStarts, before.rowStarts);
    EXPECT_EQ(index->bytesScanned(), 17);
    EXPECT_EQ(index->totalBytes(), 17);
    // Removing with duplicates counts each row once.
    index->removeRows({1, 1});
    // Row 1 had 4 bytes, so row 2 moves from 8 to 4 and the total falls from 17 to 13. Counting
    // the row twice would have taken away 8.
    EXPECT_EQ(index->copyRows().rowStarts, (std::vector<uint64_t>{0, 4}));
    EXPECT_EQ(index->bytesScanned(), 13);
}

TEST(CSVRecordIndexPatches, AppendRowAtTheEnd) {
    auto index = indexWithTotal("");
    // An empty document expects one column; its first appended row must replace that with its own
    // count, here 3, and not be marked malformed against the old one.
    index->appendRow(0, 3, 6);
    EXPECT_EQ(index->rowCount(), 1);
    EXPECT_EQ(index->expectedColumns(), 3);
    EXPECT_EQ(index->byteRange(0), (ByteRange{0, 6}));
    EXPECT_FALSE(index->isAnomalous(0));
}

// ---------------------------------------------------------------- copies

namespace {

// Publishes reference rows [from, to) as the scan would: one batch, scanned
// up to the next row's start (or the document's end after the last row).
void publishRows(CSVRecordIndex& index, const Reference& ref, size_t from, size_t to,
                 size_t docSize) {
    CSVRecordIndex::Batch batch;
    for (size_t r = from; r < to; ++r) {
        batch.rowStarts.push_back(ref.rowStarts[r]);
        batch.fieldCounts.push_back(ref.fieldCounts[r]);
        // Anomalies are numbered within their batch, so row 45 of a batch that starts at row 40 is
        // listed as 5. For this to name the right rows, from must equal the number of rows already
        // published.
        if (ref.anomalies[r]) batch.anomalies.push_back(static_cast<uint32_t>(r - from));
    }
    const int64_t scanned = to < ref.rowStarts.size() ? static_cast<int64_t>(ref.rowStarts[to])
                                                      : static_cast<int64_t>(docSize);
    index.publish(batch, scanned);
}

// Holds each member of the two tables equal, the generation included: a copy with the right rows
// but an older generation could not be used to prepare a patch.
void expectSameTable(const CSVRecordIndex::RowTable& a, const CSVRecordIndex::RowTable& b,
                     const std::string& label) {
    ASSERT_EQ(a.rowStarts, b.rowStarts) << label;
    ASSERT_EQ(a.fieldCounts, b.fieldCounts) << label;
    EXPECT_EQ(a.anomalyBits, b.anomalyBits) << label;
    EXPECT_EQ(a.bytesScanned, b.bytesScanned) << label;
    EXPECT_EQ(a.isComplete, b.isComplete) << label;
    EXPECT_EQ(a.expectedColumns, b.expectedColumns) << label;
    EXPECT_EQ(a.generation, b.generation) << label;
}

}  // namespace

TEST(CSVRecordIndexCopy, ASlicedCopyIsOneStateOfTheIndexWhileItChanges) {
    std::mt19937 rng(7);
    std::string doc;
    while (doc.size() < 16000) doc += randomDocument(rng, 200, false);
    const Reference ref = referenceScan(doc);
    const size_t rows = ref.rowStarts.size();
    ASSERT_GT(rows, 600u);  // several anomaly words, many slices
    ASSERT_NE(std::count(ref.anomalies.begin(), ref.anomalies.end(), true), 0);

    // What runs between slices: `slice` counts from 1; the index starts
    // with `initialRows` rows published.
    using Change = std::function<void(CSVRecordIndex&, int slice)>;
    struct Case {
        const char* label;
        size_t initialRows;
        Change change;
        // True when only appends happen: the copy then also equals the
        // reference's first rows.
        bool appendsOnly;
    };
    // Shared by the cases below through their captures, and set back to 0 for each run, since each
    // starts with an empty index. A request for no more than what is published does nothing; one
    // beyond the document is cut to its rows.
    size_t published = 0;
    auto publishUpTo = [&](CSVRecordIndex& index, size_t to) {
        to = std::min(to, rows);
        if (to > published) publishRows(index, ref, published, to, doc.size());
        published = std::max(published, to);
    };
    const std::vector<Case> cases = {
        {"unchanged", rows, [](CSVRecordIndex&, int) {}, true},
        {"the scan publishes a batch after every slice", 40,
         [&](CSVRecordIndex& index, int) { publishUpTo(index, published + 13); }, true},
        {"one batch past the copy's reserved room", 20,
         [&](CSVRecordIndex& index, int slice) {
             if (slice == 2) publishUpTo(index, rows);
         },
         true},
        {"a batch that ends inside the last anomaly word", 130,
         [&](CSVRecordIndex& index, int slice) {
             // 131 rows don't fill a word of anomaly bits, and nineteen slices of 7 rows reach
             // 133, past that end. The later batch adds bits to a word the copy may already have
             // taken, so that word has to be brought up to date.
             if (slice == 2) publishUpTo(index, 131);
             if (slice == 19) publishUpTo(index, 200);
         },
         true},
        {"a row appended after the scan", rows,
         [&](CSVRecordIndex& index, int slice) {
             if (slice == 3) index.appendRow(static_cast<int64_t>(doc.size()), 4, 8);
         },
         false},
        {"a row moved (a cell edit) after a few slices", rows,
         [](CSVRecordIndex& index, int slice) {
             // Five slices have copied about 35 rows, and the edit moves the rows after row 2. The
             // copied starts are out of date, so continuing after them would mix two states in one
             // table.
             if (slice == 5) index.shiftRows(2, 3);
         },
         false},
        {"rows removed midway", rows,
         [](CSVRecordIndex& index, int slice) {
             // Two of the removed rows lie in the part that is already copied and two in the part
             // still to come, so both the copied starts and the remaining row numbers are wrong
             // afterwards.
             if (slice == 20) index.removeRows({1, 5, 300, 301});
         },
         false},
        {"a row inserted while the scan appends", 200,
         [&](CSVRecordIndex& index, int slice) {
             publishUpTo(index, published + 20);
             if (slice == 4) index.insertRow(10, static_cast<int64_t>(ref.rowStarts[10]), 4, 9);
         },
         false},
        {"a rewrite after every slice (finished in one hold)", rows,
         [](CSVRecordIndex& index, int) { index.shiftRows(0, 1); }, false},
    };
    for (const Case& c : cases) {
        for (const bool withCounts : {true, false}) {
            const std::string label =
                std::string(c.label) + (withCounts ? "" : " (without field counts)");
            auto index = std::make_shared<CSVRecordIndex>(CSVDelimiter::comma());
            published = 0;
            publishUpTo(*index, c.initialRows);
            int slices = 0;
            // The hook runs between slices, when the index can be changed. For the case that
            // rewrites the index each time, the copy can't succeed by trying again forever and
            // must end by taking the rows in one go.
            const auto copy = index->copyRowsInSlices(withCounts, 7, [&] {
                ++slices;
                c.change(*index, slices);
            });
            // Without this check a copy that took the rows at once would pass the comparisons
            // below without any change having happened in the middle of it.
            EXPECT_GT(slices, 2) << label;
            // Nothing changed after the last slice: the copy is the index as it is now.
            auto now = index->copyRowsInSlices(withCounts, SIZE_MAX, {});
            expectSameTable(copy, now, label);
            EXPECT_EQ(copy.fieldCounts.empty(), !withCounts) << label;
            if (c.appendsOnly) {
                // The copy may end before the reference does, as the scan may not have published
                // the rest, so the comparison covers the rows that the copy has.
                const auto n = static_cast<ptrdiff_t>(copy.rowStarts.size());
                EXPECT_EQ(copy.rowStarts,
                          std::vector<uint64_t>(ref.rowStarts.begin(), ref.rowStarts.begin() + n))
                    << label;
                for (ptrdiff_t r = 0; r < n; ++r)
                    ASSERT_EQ(copy.isAnomalous(r), ref.anomalies[static_cast<size_t>(r)])
                        << label << " row " << r;
            }
            // A patch prepared from the copy installs: its generation is the
            // state it holds.
            if (withCounts) {
                auto patch = CSVRecordIndex::prepareRowByteDeltas(
                    copy, std::vector<int64_t>(copy.rowStarts.size(), 0), copy.fieldCounts, 0);
                EXPECT_TRUE(index->commitRowPatch(patch)) << label;
            }
        }
    }
}

// A frozen view is the index of the moment it was taken, whether the index
// changes before the view is first read, while its reader copies the rows
// slice by slice, or after; the index itself changes as it would without a
// view (a twin given the same changes shows it).
TEST(CSVRecordIndexCopy, AFrozenViewKeepsItsMomentWhileTheIndexChanges) {
    std::mt19937 rng(11);
    std::string doc;
    while (doc.size() < 16000) doc += randomDocument(rng, 200, false);
    const Reference ref = referenceScan(doc);
    const size_t rows = ref.rowStarts.size();
    ASSERT_GT(rows, 600u);
    constexpr size_t kInitialRows = 500;

    using Change = std::function<void(CSVRecordIndex&)>;
    struct Case {
        const char* label;
        Change change;
    };
    const Case changes[] = {
        {"the scan publishes more rows",
         [&](CSVRecordIndex& index) {
             // Goes on from the index's own row count, so the same change works for the index and
             // for its twin, whichever rows they hold at that time.
             publishRows(index, ref, static_cast<size_t>(index.rowCount()), rows, doc.size());
         }},
        {"a row appended", [&](CSVRecordIndex& i) { i.appendRow(i.bytesScanned(), 4, 8); }},
        {"a cell edit moves later rows", [](CSVRecordIndex& i) { i.shiftRows(2, 3); }},
        {"rows removed",
         [](CSVRecordIndex& i) {
             i.removeRows({1, 5, 300, 301});
         }},
        {"a row inserted", [&](CSVRecordIndex& i) { i.insertRow(10, 40, 4, 9); }},
        {"every row's length changes",
         [](CSVRecordIndex& i) {
             const auto n = static_cast<size_t>(i.rowCount());
             std::vector<uint16_t> counts(n, 3);
             i.applyRowByteDeltas(std::vector<int64_t>(n, 1), &counts, 1);
         }},
        {"a few rows' lengths change",
         [](CSVRecordIndex& i) {
             i.applySparseRowByteDeltas({{3, 2}, {400, -1}});
         }},
        {"a prepared patch swapped in",
         [](CSVRecordIndex& i) {
             // Prepares the patch from a copy taken within the change itself, so the generations
             // match and the commit has to succeed.
             const auto table = i.copyRows();
             auto patch = CSVRecordIndex::prepareRowByteDeltas(
                 table, std::vector<int64_t>(table.rowStarts.size(), 2), table.fieldCounts, 0);
             ASSERT_TRUE(i.commitRowPatch(patch));
         }},
    };
    enum class When { beforeTheFirstRead, betweenSlices, afterTheCopy };
    for (const Case& c : changes)
        for (const When when :
             {When::beforeTheFirstRead, When::betweenSlices, When::afterTheCopy}) {
            const std::string label =
                std::string(c.label) + " / when " + std::to_string(static_cast<int>(when));
            auto index = std::make_shared<CSVRecordIndex>(CSVDelimiter::comma());
            auto twin = std::make_shared<CSVRecordIndex>(CSVDelimiter::comma());
            publishRows(*index, ref, 0, kInitialRows, doc.size());
            publishRows(*twin, ref, 0, kInitialRows, doc.size());
            // Taken before the view is made and before any change; it is the state that the view
            // must show from then on.
            const auto moment = index->copyRows();
            const auto momentStats = index->stats();
            const auto momentState = index->parseState();
            int slices = 0;
            auto view = index->frozenViewInSlices(64, [&] {
                // 500 rows in slices of 64 need eight of them, so the third falls in the middle of
                // the copy. The counter equals 3 only once, which keeps the change from being made
                // again should the copy start over.
                if (++slices == 3 && when == When::betweenSlices) c.change(*index);
            });
            if (when == When::beforeTheFirstRead) c.change(*index);
            const auto seen = view->copyRows();
            if (when == When::afterTheCopy) c.change(*index);
            // The twin never had a view and gets the change once, in each of the three timings. If
            // keeping the view's state disturbed the live index, the two would differ in the last
            // comparison.
            c.change(*twin);
            expectSameTable(seen, moment, label);
            // Reads the view again after the change in all three timings; the copy made by the
            // first read must not follow the index either.
            expectSameTable(view->copyRows(), moment, label);
            EXPECT_EQ(view->rowCount(), static_cast<int64_t>(kInitialRows)) << label;
            EXPECT_EQ(view->byteRange(7), (ByteRange{static_cast<int64_t>(ref.rowStarts[7]),
                                                     static_cast<int64_t>(ref.rowStarts[8])}))
                << label;
            EXPECT_EQ(view->stats().malformedRows, momentStats.malformedRows) << label;
            EXPECT_EQ(view->parseState(), momentState) << label;
            auto live = index->copyRows(), alone = twin->copyRows();
            live.generation = alone.generation = 0;  // the counts of changes may differ
            expectSameTable(live, alone, label);
        }
}

TEST(CSVRecordIndexCopy, FrozenViewsOfViewsUnsharedIndexesAndAThreadReadingMeanwhile) {
    const std::string doc = "a,b\n1,2\n3,4\n5,6\n";
    // A view is its own view.
    auto index = buildIndex(doc);
    const auto view = index->frozenView();
    // Freezing a view gives the same object, not a copy, since a view doesn't change.
    EXPECT_EQ(view->frozenView(), view);
    // The view keeps what it needs of an index that is gone.
    index.reset();
    EXPECT_EQ(view->byteRange(2), (ByteRange{8, 12}));

    // An index not held by a shared pointer is copied at once.
    CSVRecordIndex onStack(CSVDelimiter::comma());
    CSVRecordIndex::Batch batch;
    batch.rowStarts = {0, 4};
    batch.fieldCounts = {2, 2};
    onStack.publish(batch, 8);
    const auto copied = onStack.frozenView();
    // Moves row 1 of the live index from 4 to 9, which would also stretch row 0 to 9 bytes. The
    // view must still end row 0 at 4.
    onStack.shiftRows(0, 5);
    EXPECT_EQ(copied->byteRange(0), (ByteRange{0, 4}));

    // A reader on another thread copies while edits go on here.
    std::mt19937 rng(5);
    std::string big;
    while (big.size() < 64000) big += randomDocument(rng, 400, true);
    auto live = buildIndex(big);
    const auto moment = live->copyRows();
    const auto frozen = live->frozenViewInSlices(16, {});
    // Asking for the row count is the first read of the view, so its copying falls together with
    // the edits below. Which of the two gets ahead differs from run to run, and the result must be
    // the same.
    std::thread reader([&] { (void)frozen->rowCount(); });
    // Each edit moves the rows after row i by one byte, so the starts the view still needs are
    // changed again and again while it may be copying them.
    for (int i = 0; i < 50; ++i) live->shiftRows(i, 1);
    reader.join();
    expectSameTable(frozen->copyRows(), moment, "read on another thread");
}
