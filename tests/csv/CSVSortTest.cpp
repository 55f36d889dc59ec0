/*
 * Checks sorting of records by typed column keys, in memory and through run files that are merged
 * back, and the detection of a column's type. A sort yields record numbers plus a failure text
 * that is empty on success. The budget decides the path: the default keeps these small tables in
 * memory, while a budget of 1 spills runs of 1,024 rows. Run files live in one private temporary
 * directory shared by the tests, so two of them compare the number of files before and after.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "FullMatch.h"
#include "csv/CSVAnalysis.h"
#include "csv/CSVTestTable.h"
#include "platform/Paths.h"
#include "support/TestSupport.h"

using namespace tavrin;
using namespace tavrin::csv;
using namespace tavrin::csv::CSVAnalysis;
using csv::test::Table;

namespace {

// One-column table (with a header) from values; returns the sorted values.
std::vector<std::string> sortedValues(const std::vector<std::string>& values,
                                      CSVColumnSortType type, bool ascending,
                                      int64_t budget = kSortCommandBudget) {
    // The header takes record 0, so record r holds values[r - 1]. Quoting keeps a value such as
    // 1,000 in one field; unquoted, it would split and only its first part would be the key.
    std::string doc = "header\n";
    for (const auto& v : values) doc += CSVField::quotedText(v, ',', false) + "\n";
    Table t(doc);
    auto outcome = sort(*t.index, t.source, {{0, type, ascending}}, true, budget);
    EXPECT_TRUE(outcome.failure.empty()) << outcome.failure;
    std::vector<std::string> out;
    for (int64_t r : outcome.order) out.push_back(values[static_cast<size_t>(r - 1)]);
    return out;
}

// Returns 0 when the folder is unavailable, so a count of 0 does not prove that the folder was
// looked at.
size_t runFilesLeft() {
    auto folder = platform::privateTemporaryDirectory();
    size_t n = 0;
    if (!folder) return 0;
    for (const auto& e : std::filesystem::directory_iterator(*folder))
        if (e.path().filename().string().rfind(std::string(kRunFilePrefix), 0) == 0) ++n;
    return n;
}

}  // namespace

TEST(CSVSort, OrdersEachKindOfKey) {
    using V = std::vector<std::string>;
    struct Case {
        std::string name;
        V values;
        CSVColumnSortType type;
        bool ascending;
        V expected;
    };
    // Numeric and date keys put unparsable text after the parsed values in both directions, with
    // empty fields last where they occur; for text, an empty value is simply the lowest, so it
    // moves with the direction. 9007199254740993 is 2^53 + 1 and rounds to the same double as
    // 2^53, so an integer key has to break that tie. For currency, (5.00) counts as -5, and a lone
    // euro sign leaves no number. For dates, slashes mean month first, so 31/12/2024 is no date
    // and 01/02/2024 is January 2.
    const std::vector<Case> cases = {
        {"text asc", {"B", "ab", "", "a"}, CSVColumnSortType::text, true, {"", "a", "ab", "B"}},
        {"text desc", {"B", "ab", "", "a"}, CSVColumnSortType::text, false, {"B", "ab", "a", ""}},
        {"bytes asc", {"a", "B"}, CSVColumnSortType::textBinary, true, {"B", "a"}},
        {"natural asc",
         {"file10b", "file2", "file10"},
         CSVColumnSortType::natural,
         true,
         {"file2", "file10", "file10b"}},
        {"natural equal keys stay in record order",
         {"file10b", "file010b", "file2"},
         CSVColumnSortType::natural,
         true,
         {"file2", "file10b", "file010b"}},
        {"numeric asc",
         {"abc", "10", "", "-3", "1e2", "2"},
         CSVColumnSortType::numeric,
         true,
         {"-3", "2", "10", "1e2", "abc", ""}},
        {"numeric desc",
         {"abc", "10", "", "-3", "1e2", "2"},
         CSVColumnSortType::numeric,
         false,
         {"1e2", "10", "2", "-3", "abc", ""}},
        {"numeric trims white space",
         {" 5 ", "4", "\t3"},
         CSVColumnSortType::numeric,
         true,
         {"\t3", "4", " 5 "}},
        {"integer ties beyond doubles",
         {"9007199254740993", "9007199254740992"},
         CSVColumnSortType::numeric,
         true,
         {"9007199254740992", "9007199254740993"}},
        {"negative integer ties",
         {"-9007199254740992", "-9007199254740993"},
         CSVColumnSortType::numeric,
         true,
         {"-9007199254740993", "-9007199254740992"}},
        {"currency",
         {"$3", "\xE2\x82\xAC", "(5.00)", "1,000"},
         CSVColumnSortType::currency,
         true,
         {"(5.00)", "$3", "1,000", "\xE2\x82\xAC"}},
        {"date asc",
         {"31/12/2024", "2024-01-15", "01/02/2024"},
         CSVColumnSortType::date,
         true,
         {"01/02/2024", "2024-01-15", "31/12/2024"}},
        {"date desc",
         {"31/12/2024", "2024-01-15", "", "01/02/2024"},
         CSVColumnSortType::date,
         false,
         {"2024-01-15", "01/02/2024", "31/12/2024", ""}},
        {"equal keys keep record order descending",
         {"x", "y", "x"},
         CSVColumnSortType::text,
         false,
         {"y", "x", "x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sortedValues(c.values, c.type, c.ascending), c.expected) << c.name;
}

TEST(CSVSort, StableWithRecordNumbers) {
    Table t("k,v\n1,a\n0,b\n1,c\n0,d\n");
    auto asc =
        sort(*t.index, t.source, {{0, CSVColumnSortType::numeric, true}}, true, kSortCommandBudget);
    EXPECT_EQ(asc.order, (std::vector<int64_t>{2, 4, 1, 3}));
    auto desc = sort(*t.index, t.source, {{0, CSVColumnSortType::numeric, false}}, true,
                     kSortCommandBudget);
    // Ties keep record order here too, so this is not the ascending order reversed, which would be
    // 3, 1, 4, 2. Records 1 and 3 share key 1, records 2 and 4 share key 0.
    EXPECT_EQ(desc.order, (std::vector<int64_t>{1, 3, 2, 4}));
}

TEST(CSVSort, SeveralSpecsCountersAndMissingColumns) {
    // With the header flag false, record 0 is sorted as data. The x group shows the second spec at
    // work: records 1 and 3 tie on text, and descending numbers put 2 before 1.
    Table t("a,b\nx,2\ny,1\nx,1\nz\nw,zz\n");
    auto outcome =
        sort(*t.index, t.source,
             {{0, CSVColumnSortType::text, true}, {1, CSVColumnSortType::numeric, false}}, false,
             kSortCommandBudget);
    // "a,b" header: text "a" first; row 4 "z" has no column 1 (empty, last in its group).
    EXPECT_EQ(outcome.order, (std::vector<int64_t>{0, 5, 1, 3, 2, 4}));
    EXPECT_EQ(outcome.numericChecked, 5);      // b, 2, 1, 1, zz
    EXPECT_EQ(outcome.nonNumericNonEmpty, 2);  // b, zz
    // A column past every field reads as empty: record order.
    auto beyond =
        sort(*t.index, t.source, {{9, CSVColumnSortType::date, true}}, true, kSortCommandBudget);
    // Equal keys leave the order to stability, and record 0 is left out as the header.
    EXPECT_EQ(beyond.order, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(beyond.numericChecked, 0);
}

TEST(CSVSort, NothingToSort) {
    // An empty order with an empty failure text means there was nothing to sort. That holds for a
    // table with just its header and for one sorted without specs, although the latter has two
    // records.
    Table header("only\n");
    auto outcome = sort(*header.index, header.source, {{0, CSVColumnSortType::text, true}}, true,
                        kSortCommandBudget);
    EXPECT_TRUE(outcome.order.empty());
    EXPECT_TRUE(outcome.failure.empty());
    Table rows("a\nb\n");
    EXPECT_TRUE(sort(*rows.index, rows.source, {}, false, kSortCommandBudget).order.empty());
}

TEST(CSVSort, ACancelledTokenStopsTheSortAndLeavesNoRunFiles) {
    std::string doc = "k\n";
    for (int r = 0; r < 3000; ++r) doc += std::to_string(3000 - r) + "\n";
    Table t(doc);
    // Taken before the sorts run, so leftovers from elsewhere do not count against this test.
    const size_t filesBefore = runFilesLeft();
    platform::CancellationToken running;
    platform::CancellationToken cancelled;
    cancelled.cancel();
    // In memory, and spilled to runs of 1,024 rows.
    for (const int64_t budget : {kSortCommandBudget, int64_t{1}}) {
        // The live token shows that passing one does not disturb the result: 3,000 records come
        // back both from memory and from runs of 1,024, 1,024 and 952.
        const auto sorted = sort(*t.index, t.source, {{0, CSVColumnSortType::numeric, true}}, true,
                                 budget, &running);
        ASSERT_TRUE(sorted.failure.empty()) << sorted.failure;
        EXPECT_EQ(sorted.order.size(), 3000u);
        const auto stopped = sort(*t.index, t.source, {{0, CSVColumnSortType::numeric, true}}, true,
                                  budget, &cancelled);
        // A cancelled sort reports the fixed kSortCancelled text, so a caller can recognise it by
        // comparison, and the order is empty rather than partial.
        EXPECT_EQ(stopped.failure, kSortCancelled);
        EXPECT_TRUE(stopped.order.empty());
    }
    EXPECT_EQ(runFilesLeft(), filesBefore);
}

TEST(CSVSort, SpilledRunsGiveTheInMemoryOrderAndAreRemoved) {
    // Comparing two sorts of one document makes a listed result unnecessary. The 2,500 records
    // share 1,001 possible amounts, 26 names and 28 days, so ties are certain, and the merge has
    // to keep record order among equal keys from different runs.
    std::mt19937 rng(11);
    std::string doc = "id,amount,name,when\n";
    std::uniform_int_distribution<int> amount(-500, 500), letter(0, 25), day(1, 28);
    for (int r = 0; r < 2500; ++r) {
        doc += std::to_string(r) + "," + std::to_string(amount(rng)) + ",\"n" +
               char('a' + letter(rng)) + "\"" + ",2024-03-" + std::to_string(day(rng)) + "\n";
    }
    Table t(doc);
    const std::vector<std::vector<CSVSortSpec>> specSets = {
        {{1, CSVColumnSortType::numeric, true}},
        {{2, CSVColumnSortType::text, false}, {1, CSVColumnSortType::numeric, true}},
        {{3, CSVColumnSortType::date, false}},
    };
    const size_t filesBefore = runFilesLeft();
    for (const auto& specs : specSets) {
        auto inMemory = sort(*t.index, t.source, specs, true, kSortCommandBudget);
        // A tiny budget gives runs of 1,024 rows: three run files.
        auto spilled = sort(*t.index, t.source, specs, true, 1);
        ASSERT_TRUE(spilled.failure.empty()) << spilled.failure;
        EXPECT_EQ(spilled.order.size(), 2500u);
        EXPECT_EQ(spilled.order, inMemory.order);
        // Spilling must neither skip nor repeat a value in the counters.
        EXPECT_EQ(spilled.numericChecked, inMemory.numericChecked);
    }
    EXPECT_EQ(runFilesLeft(), filesBefore);
}

TEST(CSVSort, MergeFailsInsteadOfReturningAShorterOrder) {
    auto folder = platform::privateTemporaryDirectory();
    ASSERT_TRUE(folder);
    // Two runs of 24-byte entries (16-byte key + 8-byte row number).
    auto writeRun = [&](const std::string& name, const std::vector<uint64_t>& rows,
                        size_t extraBytes = 0) {
        std::string bytes;
        for (uint64_t r : rows) {
            // The key's first 8 bytes and the trailing row number both hold r, most significant
            // byte first, so comparing bytes from the left ranks entries as numbers do. Row 4
            // gives seven zero bytes and then a 4 in both places; bytes 8 to 15 stay zero.
            std::string entry(24, '\0');
            for (int k = 0; k < 8; ++k)
                entry[static_cast<size_t>(k)] = static_cast<char>((r >> (56 - 8 * k)) & 0xFF);
            for (int k = 0; k < 8; ++k)
                entry[static_cast<size_t>(16 + k)] = static_cast<char>((r >> (56 - 8 * k)) & 0xFF);
            bytes += entry;
        }
        bytes += std::string(extraBytes, 'x');
        auto path = *folder / name;
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    };
    auto a = writeRun("merge-a.bin", {1, 4, 5});
    auto b = writeRun("merge-b.bin", {2, 3});
    // The arguments after the runs are the entry size, the key width and the row count the merge
    // has to reach. The runs interleave: 1 from the first, 2 and 3 from the second, then 4 and 5
    // from the first again.
    auto good = mergeRuns({a, b}, 24, 16, 5);
    EXPECT_TRUE(good.failure.empty());
    EXPECT_EQ(good.order, (std::vector<int64_t>{1, 2, 3, 4, 5}));
    // Fewer entries than rows sorted: a failure, not a short order.
    auto shortRuns = mergeRuns({a}, 24, 16, 5);
    EXPECT_TRUE(shortRuns.order.empty());
    EXPECT_FALSE(shortRuns.failure.empty());
    // A run whose length is not whole entries cannot be read.
    auto torn = writeRun("merge-c.bin", {2, 3}, 7);
    auto broken = mergeRuns({a, torn}, 24, 16, 5);
    EXPECT_TRUE(broken.order.empty());
    EXPECT_NE(broken.failure.find("merge-c.bin"), std::string::npos);
    // A directory opens but cannot be read: the read error fails the merge.
    auto dirRun = *folder / "merge-dir.bin";
    std::filesystem::create_directory(dirRun);
    // Three rows are expected, exactly what run a holds, so treating the directory as an empty run
    // would pass unnoticed.
    auto unreadable = mergeRuns({a, dirRun}, 24, 16, 3);
    EXPECT_TRUE(unreadable.order.empty());
    EXPECT_FALSE(unreadable.failure.empty());
    // A missing run cannot be opened.
    auto missing = mergeRuns({a, *folder / "merge-missing.bin"}, 24, 16, 3);
    EXPECT_TRUE(missing.order.empty());
    EXPECT_FALSE(missing.failure.empty());
    removeRunFiles({a, b, torn, dirRun});
    EXPECT_FALSE(std::filesystem::exists(a));
}

TEST(CSVSort, RowNumbersAreSixtyFourBit) {
    // Entries end in an 8-byte row number: numbers above 2^32 survive a merge.
    auto folder = platform::privateTemporaryDirectory();
    ASSERT_TRUE(folder);
    const uint64_t big = (1ULL << 32) + 7;
    // Row 4294967303 is stored as the bytes 0 0 0 1 0 0 0 7 after an 8-byte key of zeros; cut to
    // 32 bits it would come back as 7.
    std::string entry(16, '\0');
    for (int k = 0; k < 8; ++k)
        entry[static_cast<size_t>(8 + k)] = static_cast<char>((big >> (56 - 8 * k)) & 0xFF);
    auto path = *folder / "merge-big.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(entry.data(), 1, entry.size(), f);
    std::fclose(f);
    auto merged = mergeRuns({path}, 16, 8, 1);
    EXPECT_EQ(merged.order, (std::vector<int64_t>{static_cast<int64_t>(big)}));
    removeRunFiles({path});
    EXPECT_EQ(kRowNumberWidth, 8);
}

TEST(CSVSort, RunFilesArePrivateAndNamedByUUID) {
    const std::vector<uint64_t> words = {5, 1, 3, 2};  // two entries of two words
    auto run = writeRunFile(words.data(), 2, 2);
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->parent_path(), *platform::privateTemporaryDirectory());
    EXPECT_TRUE(tavrin::test::fullMatch(
        run->filename().string(),
        "tavrin-sortrun-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.bin"))
        << *run;
    // Runs hold keys taken from the document, so nobody but the owner gets access.
    EXPECT_EQ(tavrin::test::fileMode(*run), 0600u);
    EXPECT_EQ(std::filesystem::file_size(*run), 32u);
    // The order comes back as 1, 2 although key 5 precedes key 3: the merge takes a run as already
    // sorted and does not reorder inside it, so entries must be sorted before they are written.
    auto merged = mergeRuns({*run}, 16, 8, 2);
    EXPECT_EQ(merged.order, (std::vector<int64_t>{1, 2}));
    removeRunFiles({*run});
}

TEST(CSVSort, UnwritableRunFolderFailsTheSort) {
    // A sort that cannot create its runs fails with a message and leaves nothing.
    auto folder = platform::privateTemporaryDirectory();
    ASSERT_TRUE(folder);
    // Without write permission on the directory no file can be created in it, while listing it
    // still works. The 1,500 records exceed one run of 1,024, so the sort has to spill.
    std::filesystem::permissions(
        *folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    std::string doc;
    for (int r = 0; r < 1500; ++r) doc += std::to_string(1500 - r) + "\n";
    Table t(doc);
    auto outcome = sort(*t.index, t.source, {{0, CSVColumnSortType::numeric, true}}, false, 1);
    // Restored before the checks, since other tests use the same folder and need to create and
    // remove files in it.
    std::filesystem::permissions(*folder, std::filesystem::perms::owner_all);
    if (::geteuid() != 0) {  // root writes anyway
        EXPECT_TRUE(outcome.order.empty());
        EXPECT_NE(outcome.failure.find("sort run"), std::string::npos) << outcome.failure;
    }
    // This counts run files from any sort, not just this one, so the folder has to hold none
    // beforehand.
    EXPECT_EQ(runFilesLeft(), 0u);
}

TEST(CSVSortTypeDetection, PicksTheColumnKind) {
    // Values go in unquoted, so they must not contain commas, quotes or line breaks. The last
    // argument limits the sample to 1,000 values, which the 1,200 dates and the 1,500 mixed values
    // below exceed.
    auto detect = [](const std::vector<std::string>& values) {
        std::string doc = "h\n";
        for (const auto& v : values) doc += v + "\n";
        Table t(doc);
        return detectSortType(*t.index, t.source, 0, true, 1000);
    };
    std::vector<std::string> dates(1200, "2024-01-15");
    EXPECT_EQ(detect(dates), CSVColumnSortType::date);
    EXPECT_EQ(detect({"", " ", ""}), CSVColumnSortType::text);
    // 96 numbers among 100 values are enough for numeric, so a few stray words do not force the
    // column to text.
    std::vector<std::string> mostlyNumbers(96, "12.5");
    for (int i = 0; i < 4; ++i) mostlyNumbers.push_back("word");
    EXPECT_EQ(detect(mostlyNumbers), CSVColumnSortType::numeric);
    EXPECT_EQ(detect({"$1", "$2", "(3.00)"}), CSVColumnSortType::currency);
    // With two plain numbers and two that carry a symbol, neither numeric nor currency wins, and
    // the column falls back to text.
    EXPECT_EQ(detect({"1", "2", "$3", "$4"}), CSVColumnSortType::text);
    // Only the first sampleLimit non-empty values count.
    std::vector<std::string> numbersThenWords(1000, "7");
    for (int i = 0; i < 500; ++i) numbersThenWords.push_back("w");
    EXPECT_EQ(detect(numbersThenWords), CSVColumnSortType::numeric);
}
