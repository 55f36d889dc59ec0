// Memory stays bounded whatever the largest field: a record longer than
// kRecordHoldBytes is never read whole, its fields are found and decoded in
// pieces, sorts and dedupe compare its values in full, counts and filters by
// their first kFieldWindowBytes (and say so).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>

#include "csv/CSVAnalysis.h"
#include "csv/LargeValues.h"

using namespace tavrin::csv;
using namespace tavrin::csv::CSVAnalysis;
using tavrin::storage::LineEnding;

namespace {

// Bytes in memory that remember the largest range read at once.
class CountingSource final : public ByteSource {
public:
    explicit CountingSource(std::string bytes) : bytes_(std::move(bytes)) {}
    uint64_t totalLength() const override { return bytes_.size(); }
    int64_t largestRead() const { return largest_.load(); }
    const std::string& text() const { return bytes_; }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset >= bytes_.size()) return 0;
        const size_t count = std::min<uint64_t>(out.size(), bytes_.size() - offset);
        int64_t seen = largest_.load();
        while (static_cast<int64_t>(count) > seen &&
               !largest_.compare_exchange_weak(seen, static_cast<int64_t>(count))) {
        }
        std::memcpy(out.data(), bytes_.data() + offset, count);
        return count;
    }
    using ByteSource::read;

private:
    std::string bytes_;
    mutable std::atomic<int64_t> largest_{0};
};

// A value of more than kRecordHoldBytes with doubled quotes, delimiters and
// line breaks: the text `needle-early` in its first KiB, `needle-late` past
// its first kFieldWindowBytes, and `last` as its final character.
std::string bigText(char last) {
    std::string text = "lorem needle-early ";
    const std::string line = "ipsum, \"dolor\" sit;\tamet \xC3\xA9\n";
    bool late = false;
    while (text.size() < static_cast<size_t>(kRecordHoldBytes) + 200000) {
        text += line;
        if (!late && text.size() > 5 * 1024 * 1024) {
            text += "needle-late ";
            late = true;
        }
    }
    return text + last;
}

std::string quotedField(const std::string& text) {
    return CSVField::quotedText(text, ',', true);
}

struct BigTable {
    BigTable()
        : a(bigText('x')),
          b(bigText('y')),
          padded("7" + std::string(static_cast<size_t>(kRecordHoldBytes) + 10, ' ')),
          records({"id,v,w\n", "1,short,a\n", "2," + quotedField(a) + ",b\n", "3,short,c\n",
                   "2," + quotedField(a) + ",b\n", "5," + quotedField(b) + ",b\n",
                   "6," + padded + ",x\n"}),
          source(join(records)),
          index(std::make_shared<CSVRecordIndex>(CSVDelimiter::comma())) {
        index->setTotalBytes(source.totalLength());
        index->scan(source, {});
    }
    static std::string join(const std::vector<std::string>& parts) {
        std::string all;
        for (const auto& p : parts) all += p;
        return all;
    }
    std::string a, b, padded;
    std::vector<std::string> records;
    CountingSource source;
    std::shared_ptr<CSVRecordIndex> index;
};

using Rows = std::vector<int64_t>;

}  // namespace

TEST(CSVLargeValues, AnalysesNeverReadAWholeLargeRecord) {
    BigTable t;
    ASSERT_EQ(t.index->rowCount(), 7);
    ASSERT_EQ(t.index->stats().malformedRowCount, 0);

    // Sorts compare the whole values, in memory and in spilled runs.
    for (int64_t budget : {kSortCommandBudget, int64_t{1}}) {
        auto asc = sort(*t.index, t.source, {{1, CSVColumnSortType::text, true}}, true, budget);
        EXPECT_EQ(asc.order, (Rows{6, 2, 4, 5, 1, 3}));
        auto desc =
            sort(*t.index, t.source, {{1, CSVColumnSortType::textBinary, false}}, true, budget);
        EXPECT_EQ(desc.order, (Rows{1, 3, 5, 2, 4, 6}));
        auto after =
            sort(*t.index, t.source, {{2, CSVColumnSortType::natural, true}}, true, budget);
        EXPECT_EQ(after.order, (Rows{1, 2, 4, 5, 3, 6}));
    }
    // As numbers, values too long to read in full do not parse.
    auto numeric =
        sort(*t.index, t.source, {{1, CSVColumnSortType::numeric, true}}, true, kSortCommandBudget);
    EXPECT_EQ(numeric.numericChecked, 6);
    EXPECT_EQ(numeric.nonNumericNonEmpty, 6);
    EXPECT_EQ(detectSortType(*t.index, t.source, 1, true, 1000), CSVColumnSortType::text);

    // Dedupe hashes whole values: row 5 differs from row 2 in its last byte.
    auto byValue = dedupe(*t.index, t.source, std::vector<int64_t>{1}, CSVDedupeKeep::first, true);
    EXPECT_EQ(byValue.duplicateRows, (Rows{3, 4}));
    auto whole = dedupe(*t.index, t.source, std::nullopt, CSVDedupeKeep::last, true);
    EXPECT_EQ(whole.dropRows, (Rows{2}));

    // Counts group long values by their first part and say which were cut.
    auto counts = columnValueCounts(*t.index, t.source, 1, true, kValueBrowserDistinctCap);
    ASSERT_EQ(counts.values.size(), 3u);
    EXPECT_EQ(counts.values[0].second, 3);  // rows 2, 4 and 5 agree on their first part
    EXPECT_EQ(counts.values[1], (ValueCount{"short", 2}));
    EXPECT_EQ(counts.values[2].second, 1);
    EXPECT_EQ(counts.cutValues, (std::vector<size_t>{0, 2}));
    const std::string& cutText = counts.values[0].first;
    EXPECT_GT(cutText.size(), static_cast<size_t>(kFieldWindowBytes) * 3 / 4);
    EXPECT_LE(cutText.size(), static_cast<size_t>(kFieldWindowBytes));
    EXPECT_EQ(t.a.compare(0, cutText.size(), cutText), 0);

    // Filters compare the first part and report the values cut.
    auto contains = [&](CSVFilterScope scope, const std::string& query, int64_t& cut) {
        cut = 0;
        return filter(*t.index, t.source, {{scope, query, CSVFilterMatch::contains, true, false}},
                      {}, false, &cut);
    };
    int64_t cut = 0;
    EXPECT_EQ(contains(CSVFilterScope::columnAt(1), "needle-early", cut), (Rows{2, 4, 5}));
    EXPECT_EQ(cut, 4);
    EXPECT_EQ(contains(CSVFilterScope::columnAt(1), "needle-late", cut), Rows{});
    EXPECT_EQ(contains(CSVFilterScope::wholeLine(), "needle-early", cut), (Rows{2, 4, 5}));
    EXPECT_EQ(cut, 4);
    EXPECT_EQ(contains(CSVFilterScope::anyColumn(), "b", cut), (Rows{2, 4, 5}));
    EXPECT_EQ(filter(*t.index, t.source,
                     {{CSVFilterScope::columnAt(1), "5", CSVFilterMatch::greaterThan, true, false}},
                     {}, true),
              (Rows{0}));  // "7" and blanks would parse, but the value was cut
    int64_t cutMatches = 0;
    EXPECT_EQ(rowsMatchingValues(*t.index, t.source, 1, {cutText}, false, &cutMatches),
              (Rows{2, 4, 5}));
    EXPECT_EQ(cutMatches, 4);

    // Rows are copied in pieces.
    std::vector<uint8_t> out;
    EXPECT_TRUE(writeRows({6, 5, 4, 3, 2, 1, 0}, *t.index, t.source, LineEnding::lf, out));
    std::string expected;
    for (size_t r = t.records.size(); r-- > 0;) expected += t.records[r];
    EXPECT_TRUE(std::string(out.begin(), out.end()) == expected);

    EXPECT_LE(t.source.largestRead(), kRowWindowBytes);
    EXPECT_LT(kRowWindowBytes, static_cast<int64_t>(t.records[2].size()));
}

TEST(CSVLargeValues, PiecewiseSplitAndTextEqualTheWholeRecordOnes) {
    // Random records crossing the 64 KiB pieces at every kind of place:
    // inside quotes, on doubled quotes, inside multi-byte and invalid UTF-8.
    std::mt19937 rng(16);
    const std::vector<std::string> bits = {"a",
                                           ",",
                                           "\"",
                                           "\"\"",
                                           "\n",
                                           "\r\n",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "\xFF",
                                           "\xE2\x82",
                                           " ",
                                           "\t",
                                           "xyz"};
    std::uniform_int_distribution<size_t> bit(0, bits.size() - 1), field(0, 3);
    for (int round = 0; round < 40; ++round) {
        std::string record;
        const size_t size = round < 30 ? 150000 + 997 * static_cast<size_t>(round) : 1200000;
        while (record.size() < size) {
            if (field(rng) == 0) {
                // A quoted field with doubled quotes and line breaks.
                std::string text;
                for (int k = 0; k < 500; ++k) text += bits[bit(rng)];
                record += quotedField(text);
            } else {
                record += bits[bit(rng)];
            }
        }
        if (round % 3 == 0) record += "\r\n";
        const CountingSource source(record);
        const auto whole = CSVField::split(asBytes(record), ',');
        std::vector<CSVField> pieces;
        ASSERT_TRUE(
            splitRecordInPieces(source, 0, static_cast<int64_t>(record.size()), ',', pieces));
        ASSERT_EQ(pieces, whole) << "round " << round;
        std::vector<CSVField> first;
        ASSERT_TRUE(
            splitRecordInPieces(source, 0, static_cast<int64_t>(record.size()), ',', first, 3));
        EXPECT_EQ(first, std::vector<CSVField>(whole.begin(),
                                               whole.begin() + std::min<size_t>(3, whole.size())));
        for (const CSVField& f : whole) {
            FieldTextReader reader(source, f.offset, f.length, f.quoted);
            std::string text;
            while (reader.next(text)) {
            }
            EXPECT_FALSE(reader.readFailed());
            ASSERT_TRUE(text == f.textIn(asBytes(record))) << "round " << round;
            const WindowedValue held = windowedValue(f.bytes(asBytes(record)), f.quoted);
            const WindowedValue read = windowedValue(source, 0, f);
            EXPECT_EQ(held.cut, f.length > kFieldWindowBytes);
            EXPECT_EQ(read.cut, held.cut);
            ASSERT_TRUE(read.text == held.text) << "round " << round;
            ASSERT_EQ(text.compare(0, held.text.size(), held.text), 0) << "round " << round;
        }
    }
}
