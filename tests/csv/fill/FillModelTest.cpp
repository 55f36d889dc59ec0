/*
 * Pins the value types behind a fill: error messages, date units, modes and the lists that a
 * custom series can walk through. Most checks are on fixed strings and on what counts as equal.
 * The last test goes through the user defaults, where stored JSON is turned into lists that follow
 * the built-in ones. The positions and ids of lists matter, because callers pick lists by them.
 */
#include "csv/fill/FillModel.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TestSupport.h"
#include "csv/fill/FillTestDecimal.h"
#include "platform/UserDefaults.h"

namespace tavrin::csv {
namespace {

using filltest::D;

TEST(FillModel, ErrorTexts) {
    // The series name is used twice: as given after "Cannot create a", and in lower case after "is
    // not a valid".
    EXPECT_EQ(FillError::parseFailure("abc", "Number").message(),
              "Cannot create a Number series because \u201C"
              "abc\u201D is not a valid number.");
    EXPECT_EQ(FillError::parseFailure("Colors", "Custom list").message(),
              "Cannot create a Custom list series because \u201C"
              "Colors\u201D is not a valid custom list.");
    EXPECT_EQ(
        FillError::parseFailure("x", "Text + number").message(),
        "Cannot create a Text + number series because \u201Cx\u201D is not a valid text + number.");
    const std::string limit =
        "The fill source is too large \u2014 select up to 100,000 source cells per lane.";
    // The text of an invalid stop is passed through unchanged, so the caller has to supply the
    // whole sentence.
    EXPECT_EQ(FillError::invalidStop(limit).message(), limit);
    EXPECT_EQ(FillError::overflow().message(), "The series overflows the supported range.");
    EXPECT_EQ(FillError::emptySource().message(), "The source selection is empty.");
    EXPECT_EQ(FillError::parseFailure("a", "Date"), FillError::parseFailure("a", "Date"));
    // The series name takes part in equality, not just the kind of error and the text.
    EXPECT_NE(FillError::parseFailure("a", "Date"), FillError::parseFailure("a", "Number"));
    EXPECT_NE(FillError::overflow(), FillError::emptySource());
}

TEST(FillModel, Units) {
    // Both arrays follow the order of allDateTimeFillUnits, so a new or moved unit has to be
    // entered in each at the same place. The size is asserted first because the loop reads them by
    // that index.
    const char* raw[] = {"day",  "weekday", "week",   "month", "quarter",
                         "year", "hour",    "minute", "second"};
    const char* names[] = {"Day",  "Weekday", "Week",   "Month", "Quarter",
                           "Year", "Hour",    "Minute", "Second"};
    const auto& all = allDateTimeFillUnits();
    ASSERT_EQ(all.size(), 9u);
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(toRaw(all[i]), raw[i]);
        EXPECT_EQ(displayName(all[i]), names[i]);
        EXPECT_EQ(dateTimeFillUnitFromRaw(raw[i]), all[i]);
    }
    // Raw names match by exact case, so the display name "Month" is not accepted as a raw one.
    EXPECT_EQ(dateTimeFillUnitFromRaw("Month"), std::nullopt);
    EXPECT_EQ(dateTimeFillUnitFromRaw("month"), DateTimeFillUnit::month);
    EXPECT_EQ(dateTimeFillUnitFromRaw(""), std::nullopt);
}

TEST(FillModel, ModeEqualityByDecimalValue) {
    // Amounts are equal by value, not by how many digits they were written with, but the same
    // amount in another kind of mode is different.
    EXPECT_EQ(FillMode::linear(D("1")), FillMode::linear(D("1.0")));
    EXPECT_NE(FillMode::linear(D("1")), FillMode::growth(D("1")));
    EXPECT_EQ(FillMode::textNumber(0, D("2.50"), std::nullopt),
              FillMode::textNumber(0, D("2.5"), std::nullopt));
    // An unset last argument is a state of its own and is not equal to 1.
    EXPECT_NE(FillMode::textNumber(0, D("1"), std::nullopt), FillMode::textNumber(0, D("1"), 1));
    EXPECT_EQ(FillMode::textNumber(0, D("1"), 3), FillMode::textNumber(0, D("1"), 3));
    EXPECT_NE(FillMode::dateTime(DateTimeFillUnit::day, 1),
              FillMode::dateTime(DateTimeFillUnit::week, 1));
    // List ids are compared with case, unlike the duplicate check on list items.
    EXPECT_NE(FillMode::customList("a", 1), FillMode::customList("A", 1));
    EXPECT_EQ(FillMode::copy(), FillMode::copy());
    EXPECT_NE(FillMode::copy(), FillMode::repeatPattern());
    EXPECT_EQ(FillMode().kind(), FillMode::Kind::auto_);
}

TEST(FillModel, BuiltInLists) {
    // The order is relied on: the generator tests take the full weekdays as list 0 and the full
    // months as list 2. Weekdays start at Sunday, so Friday is item 5.
    const auto& lists = FillList::builtIn();
    ASSERT_EQ(lists.size(), 4u);
    EXPECT_EQ(lists[0].id, "weekdays.full");
    EXPECT_EQ(lists[0].items.front(), "Sunday");
    EXPECT_EQ(lists[0].items.size(), 7u);
    EXPECT_EQ(lists[1].id, "weekdays.abbr");
    EXPECT_EQ(lists[1].items.back(), "Sat");
    EXPECT_EQ(lists[2].id, "months.full");
    EXPECT_EQ(lists[2].items.size(), 12u);
    EXPECT_EQ(lists[2].items[8], "September");
    EXPECT_EQ(lists[3].id, "months.abbr");
    EXPECT_EQ(lists[3].items[11], "Dec");
    EXPECT_TRUE(FillList::hasCaseInsensitiveDuplicates({"Red", "red", "Blue"}));
    // Case is folded beyond ASCII as well, so accented letters count as duplicates too.
    EXPECT_TRUE(FillList::hasCaseInsensitiveDuplicates({"\u00C9t\u00E9", "\u00E9T\u00C9"}));
    EXPECT_FALSE(FillList::hasCaseInsensitiveDuplicates({"Low", "Medium", "High"}));
}

class FillUserListsTest : public tavrin::test::ManualLoopTest {};

// The standard defaults are shared state, and the first check needs them to hold no custom lists
// when the test starts.
TEST_F(FillUserListsTest, ValidListsKeepTheirPositions) {
    auto& defaults = platform::UserDefaults::standard();
    EXPECT_EQ(FillList::allLists(), FillList::builtIn());

    // A list with a single item and one with items that differ only by case are skipped, and the
    // others stay. Ids use the position in the stored array, so ["A","B"] is "user.3" although it
    // is the second list returned; skipping a list does not rename those after it.
    defaults.setJson(std::string(kCustomFillListsKey),
                     nlohmann::json::parse(
                         R"([["Low","Medium","High"],["Only"],["Red","red","Blue"],["A","B"]])"));
    const auto user = FillList::userLists(defaults);
    ASSERT_EQ(user.size(), 2u);
    EXPECT_EQ(user[0], (FillList{"user.0", {"Low", "Medium", "High"}}));
    EXPECT_EQ(user[1], (FillList{"user.3", {"A", "B"}}));
    // allLists reads the standard defaults itself and puts the user lists after the four built-in
    // ones, so they start at index 4.
    const auto all = FillList::allLists();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[4].id, "user.0");
    EXPECT_EQ(all[5].id, "user.3");

    // Items are kept exactly as stored.
    defaults.setJson(std::string(kCustomFillListsKey), nlohmann::json::parse(R"([[" a ","B"]])"));
    EXPECT_EQ(FillList::userLists(defaults)[0].items, (std::vector<std::string>{" a ", "B"}));

    // One malformed element drops every list.
    const char* malformed[] = {R"([["Low","High"],5])", R"([["Low",3]])", R"({"a":["x","y"]})",
                               R"("Low")", R"([["Low","High"],null])"};
    for (const char* value : malformed) {
        defaults.setJson(std::string(kCustomFillListsKey), nlohmann::json::parse(value));
        EXPECT_TRUE(FillList::userLists(defaults).empty()) << value;
        EXPECT_EQ(FillList::allLists(), FillList::builtIn()) << value;
    }
}

}  // namespace
}  // namespace tavrin::csv
