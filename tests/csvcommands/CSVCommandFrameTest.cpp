// The CSV commands' frame: guard, titles, undo preflight, limits, derived files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "csvcommands/CSVCommandFrame.h"
#include "document/TavrinDocument.h"
#include "platform/Jobs.h"
#include "support/TestSupport.h"

namespace tavrin::csvcommands {
namespace {

using csv::CSVParseState;

// The two sevens are the version the index was built from and the current version of the text; the
// guard needs them equal. Each failing case departs from this good state in a single field, so the
// field named in the label is the one that decides.
TEST(CSVCommandFrameTest, GuardRefusesAtTheFirstFailingTest) {
    const CSVGuardState ok{true, true, true, 7, 7, false, CSVParseState::normal};
    struct Case {
        const char* what;
        CSVGuardState state;
        bool reading;
        bool editing;
    };
    // Works on a copy, so ok stays good for the next case. The parameter is a plain function
    // pointer, which only lambdas without captures convert to.
    auto with = [&](void (*change)(CSVGuardState&)) {
        CSVGuardState s = ok;
        change(s);
        return s;
    };
    // Reading and editing part ways only for a read-only document. A warning still lets both
    // through, while degraded and failed stop both. An index that was never built has an empty
    // version, which can't equal the current one.
    const Case cases[] = {
        {"all well", ok, true, true},
        {"not in CSV mode", with([](CSVGuardState& s) { s.csvModeActive = false; }), false, false},
        {"no index", with([](CSVGuardState& s) { s.hasIndex = false; }), false, false},
        {"index building", with([](CSVGuardState& s) { s.indexComplete = false; }), false, false},
        {"older text", with([](CSVGuardState& s) { s.currentVersion = 8; }), false, false},
        {"never built", with([](CSVGuardState& s) { s.builtVersion.reset(); }), false, false},
        {"read-only", with([](CSVGuardState& s) { s.readOnly = true; }), true, false},
        {"warning", with([](CSVGuardState& s) { s.parseState = CSVParseState::warning; }), true,
         true},
        {"degraded", with([](CSVGuardState& s) { s.parseState = CSVParseState::degraded; }), false,
         false},
        {"failed", with([](CSVGuardState& s) { s.parseState = CSVParseState::failed; }), false,
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(csvGuardPasses(c.state, false), c.reading) << c.what;
        EXPECT_EQ(csvGuardPasses(c.state, true), c.editing) << c.what;
    }
}

TEST(CSVCommandFrameTest, ARefusalSaysDocumentChangedOnlyWhenTheTextChanged) {
    const CSVGuardState ok{true, true, true, 7, 7, false, CSVParseState::normal};
    struct Case {
        const char* what;
        void (*change)(CSVGuardState&);
        bool forEditing;
        const char* refusal;
    };
    // The read-only case asks for editing, because a reading command passes the guard in that
    // state and has nothing to refuse. Lost CSV mode and a degraded parse share one general
    // message, so a user isn't told that the text changed when it didn't.
    const Case cases[] = {
        {"older text", [](CSVGuardState& s) { s.currentVersion = 8; }, false,
         "Sort cancelled \u2014 document changed"},
        {"read-only", [](CSVGuardState& s) { s.readOnly = true; }, true,
         "Read-Only \u2014 cannot sort"},
        {"not in CSV mode", [](CSVGuardState& s) { s.csvModeActive = false; }, false,
         "Sort unavailable \u2014 CSV structure issues or index still building"},
        {"degraded", [](CSVGuardState& s) { s.parseState = CSVParseState::degraded; }, true,
         "Sort unavailable \u2014 CSV structure issues or index still building"},
    };
    for (const auto& c : cases) {
        CSVGuardState state = ok;
        c.change(state);
        EXPECT_EQ(csvGuardRefusal(state, c.forEditing, "Sort"), c.refusal) << c.what;
    }
}

// Titles count from 1, and a column count of 0 still yields the single title "1", so the list is
// never empty in that case.
TEST(CSVCommandFrameTest, ColumnTitlesNumberColumnsAndCutHeaderNames) {
    EXPECT_EQ(columnTitles(0, std::nullopt), std::vector<std::string>{"1"});
    EXPECT_EQ(columnTitles(3, std::nullopt), (std::vector<std::string>{"1", "2", "3"}));
    // The first name has 25 letters and is cut after its twentieth, t. The empty name leaves a
    // bare number without a colon.
    const std::vector<std::string> header = {"abcdefghijklmnopqrstuvwxy", "",
                                             "caf\u00e9 \u00e9t\u00e9", "extra"};
    EXPECT_EQ(columnTitles(4, header),
              (std::vector<std::string>{"1: abcdefghijklmnopqrst", "2",
                                        "3: caf\u00e9 \u00e9t\u00e9", "4: extra"}));
    // Fields past the expected columns are ignored; missing ones keep numbers.
    EXPECT_EQ(columnTitles(2, std::vector<std::string>{"a", "b", "c"}),
              (std::vector<std::string>{"1: a", "2: b"}));
    EXPECT_EQ(columnTitles(3, std::vector<std::string>{"a"}),
              (std::vector<std::string>{"1: a", "2", "3"}));
    // Twenty characters, not twenty bytes.
    std::string e;
    // Each é takes two bytes in UTF-8, so 25 of them make 50 bytes. The cut must fall at twice the
    // character limit; a cut counted in bytes would keep only half as many letters.
    for (int i = 0; i < 25; ++i) e += "\u00e9";
    EXPECT_EQ(columnTitles(1, std::vector<std::string>{e})[0],
              "1: " + e.substr(0, 2 * kColumnTitleNameCharacters));
}

TEST(CSVCommandFrameTest, UndoPreflightAndSuffixes) {
    // The estimate is 256 plus twice the length: 256 + 2 * 1000 = 2256. It equals the limit given,
    // so the limit itself still fits, and one more byte of text is too much.
    const auto p = measureUndoPreflight(1000, 2256);
    EXPECT_EQ(p.estimatedWeightBytes, 2256);
    EXPECT_TRUE(fitsInUndo(p));
    EXPECT_FALSE(fitsInUndo(measureUndoPreflight(1001, 2256)));
    // Huge lengths are clamped instead of overflowing.
    EXPECT_GT(measureUndoPreflight(UINT64_MAX, 0).estimatedWeightBytes, 0);
    // Twice 2^62 is 2^63, one more than an int64_t can hold. Without the clamp the estimate could
    // turn negative and seem to fit under any limit.
    EXPECT_GT(measureUndoPreflight(uint64_t{1} << 62, 0).estimatedWeightBytes, 0);
    EXPECT_EQ(undoSuffix(true), " \u2014 Ctrl+Z restores exact text");
    EXPECT_EQ(undoSuffix(false), " \u2014 too large to undo on this computer");
}

TEST(CSVCommandFrameTest, InPlaceLimitIsInclusiveAndTheOfferNamesTheOperation) {
    // The limit is 256 * 1024 * 1024 bytes; a text of exactly that size is still edited in place.
    EXPECT_TRUE(editsInPlace(268'435'456));
    EXPECT_FALSE(editsInPlace(268'435'457));
    const auto offer = streamOfferTexts("Sort");
    EXPECT_EQ(offer.message, "File too large for an in-place edit");
    EXPECT_EQ(offer.informative,
              "\u201cSort\u201d on a file this size can't keep single-step undo. Tavrin can stream "
              "the result to a new document instead \u2014 the original stays unchanged.");
    EXPECT_EQ(offer.buttons, (std::vector<std::string>{"Stream to New Document", "Cancel"}));
    EXPECT_EQ(platform::documentChangedMessage("Sort"), "Sort cancelled \u2014 document changed");
}

TEST(CSVCommandFrameTest, DerivedNames) {
    EXPECT_EQ(derivedBase(fs::path("/x/data.csv")), "data");
    EXPECT_EQ(derivedBase(std::nullopt), "Untitled");
    // A known extension wins over the fallback, and it comes back without its dot because
    // derivedFileName adds one.
    EXPECT_EQ(derivedExtension(fs::path("/x/data.tsv"), "csv"), "tsv");
    EXPECT_EQ(derivedExtension(fs::path("/x/data"), "csv"), "csv");
    EXPECT_EQ(derivedFileName("data", "sort", "20240131-235959", "csv"),
              "data (sort) 20240131-235959.csv");
    // A custom delimiter label may hold a slash or control characters.
    EXPECT_EQ(derivedFileName("data", "a/b\tc\x7f", "s", "csv"), "data (a_b_c_) s.csv");
    // The display name leaves out the time stamp and the extension that the file name carries.
    EXPECT_EQ(derivedDisplayName("data", "sort"), "data (sort)");
}

// The first file stays on disk after its descriptor is closed, so the second call meets a taken
// name and has to choose another. Each result carries an open descriptor that the caller must
// close.
TEST(CSVCommandFrameTest, DerivedFilesNeverReplaceAFileOfTheSameName) {
    test::TempDir dir;
    const auto first = createDerivedFile(dir.path(), "data (sort) s.csv");
    ASSERT_TRUE(first);
    ::close(first->fd);
    const auto second = createDerivedFile(dir.path(), "data (sort) s.csv");
    ASSERT_TRUE(second);
    ::close(second->fd);
    EXPECT_NE(first->path, second->path);
    // A missing directory is not created; the call returns an empty result.
    EXPECT_FALSE(createDerivedFile(dir.path() / "missing", "x.csv"));
}

}  // namespace
}  // namespace tavrin::csvcommands
