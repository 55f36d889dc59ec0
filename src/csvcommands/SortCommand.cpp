// The Sort command's steps.

#include "csvcommands/SortCommand.h"

#include <algorithm>

#include "platform/ByteCountFormatter.h"

namespace tavrin::csvcommands {

using csv::CSVColumnSortType;

// Turns the Sort dialog's answers and stored presets into sort specs, and a sort's outcome into
// the texts shown for it. The type list below is the base: a dialog type index is a position in
// it, sortSpecs maps that position to a type and sortTypePosition maps a type back. Popup entries
// are plain item numbers too, so presetPopupItems and presetPicked must agree on one layout. The
// functions keep no state apart from two constant lists built on first use.
const std::vector<CSVColumnSortType>& sortTypesInDialogOrder() {
    static const std::vector<CSVColumnSortType> types = {
        CSVColumnSortType::text,    CSVColumnSortType::textBinary, CSVColumnSortType::natural,
        CSVColumnSortType::numeric, CSVColumnSortType::currency,   CSVColumnSortType::date};
    return types;
}

const std::vector<std::string>& sortTypeTitles() {
    // Matched to the type list by position alone: a type added or moved there needs the same
    // change here, or the dialog would show one title and sort by another type.
    static const std::vector<std::string> titles = {"Text (alphabetical)",
                                                    "Text (case-sensitive bytes)",
                                                    "Natural (file manager-style)",
                                                    "Numeric",
                                                    "Currency",
                                                    "Date"};
    return titles;
}

// A type missing from the list yields position 0, plain text, so the result is always a valid
// dialog index.
int sortTypePosition(CSVColumnSortType type) {
    const auto& types = sortTypesInDialogOrder();
    const auto at = std::ranges::find(types, type);
    return at == types.end() ? 0 : static_cast<int>(at - types.begin());
}

std::string sortDialogInformative(bool fitsInUndo) {
    return std::string(
               "Sort is stable \u2014 equal keys keep their original order. Rows are "
               "moved verbatim; content is never reformatted. ") +
           (fitsInUndo ? "Ctrl+Z reverses the entire operation."
                       : "This operation is too large to undo on this computer \u2014 you'll be "
                         "asked before closing unsaved changes.");
}

std::vector<csv::CSVSortSpec> sortSpecs(const SortDialogChoice& choice,
                                        CSVColumnSortType secondaryType) {
    const auto& types = sortTypesInDialogOrder();
    // A combo box without a selection reports -1; the clamp turns that into 0 and anything past
    // the end into the last type, so the lookup below stays in range.
    const int t = std::clamp(choice.typeIndex, 0, static_cast<int>(types.size()) - 1);
    std::vector<csv::CSVSortSpec> specs{
        {choice.column, types[static_cast<size_t>(t)], choice.ascending}};
    // Item 0 is "None" and becomes -1, which adds no second key. With column 2 as primary, item 2
    // adds column 1, while item 3 means column 2 again and is dropped.
    const int secondary = choice.thenByItem - 1;
    if (secondary >= 0 && secondary != choice.column)
        specs.push_back({secondary, secondaryType, true});
    return specs;
}

std::string trimmedPresetName(std::string_view name) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!name.empty() && space(name.front())) name.remove_prefix(1);
    while (!name.empty() && space(name.back())) name.remove_suffix(1);
    return std::string(name);
}

// The pair holds the column and whether that sort was ascending. After {4, true}, a click on
// column 4 gives false and a click on column 5 gives true.
bool headerClickAscending(const std::optional<std::pair<int64_t, bool>>& lastSort, int64_t column) {
    if (lastSort && lastSort->first == column) return !lastSort->second;
    return true;
}

std::optional<SortTypeAlert> sortTypeAlert(const csv::CSVAnalysis::SortOutcome& outcome,
                                           CSVColumnSortType primaryType) {
    // The 5 % limit itself raises no alert: of 100 checked values, 5 misfits give 100 <= 100 and
    // pass, while 6 give 120 and alert.
    if (outcome.numericChecked < 1) return std::nullopt;
    // More than 5 %: compared in integers, N / M > 1/20.
    if (outcome.nonNumericNonEmpty * 20 <= outcome.numericChecked) return std::nullopt;
    const bool date = primaryType == CSVColumnSortType::date;
    SortTypeAlert alert;
    alert.message = date ? "Column doesn't look like dates" : "Column doesn't look numeric";
    alert.informative = platform::formatGroupedInteger(outcome.nonNumericNonEmpty) + " of " +
                        platform::formatGroupedInteger(outcome.numericChecked) +
                        " non-empty values aren't " + (date ? "dates" : "numbers") +
                        " (they sort last). Sort as text instead?";
    alert.buttons = {"Sort as Text", "Sort Numeric Anyway", "Cancel"};
    return alert;
}

std::vector<csv::CSVSortSpec> asTextSpecs(std::vector<csv::CSVSortSpec> specs) {
    for (auto& spec : specs) spec.type = CSVColumnSortType::text;
    return specs;
}

std::string sortSummary(int64_t sortedRows, const csv::CSVSortSpec& primary) {
    return "Sorted " + platform::formatGroupedInteger(sortedRows) + " rows (" +
           (primary.type == CSVColumnSortType::numeric ? "numeric" : "text") + ", " +
           (primary.ascending ? "ascending" : "descending") + ")";
}

// Expects an order that leaves out row 0 when skipHeader is set, since 0 is inserted without a
// check: {3, 1, 2} becomes {0, 3, 1, 2}.
std::vector<int64_t> withHeaderInFront(std::vector<int64_t> order, bool skipHeader) {
    if (skipHeader) order.insert(order.begin(), 0);
    return order;
}

std::vector<std::string> presetPopupItems(const std::vector<tools::NamedCSVSort>& presets) {
    std::vector<std::string> items{"Custom"};
    for (const auto& preset : presets) items.push_back(preset.name);
    if (!presets.empty()) {
        items.emplace_back(kPresetSeparator);
        items.emplace_back("Delete a Preset\u2026");
    }
    return items;
}

// Reads the layout of presetPopupItems back. With two presets, items 1 and 2 apply presets 0 and
// 1, item 3 is the separator and item 4 asks for removal; "Custom", the separator and -1 give
// Kind::none.
PresetPick presetPicked(int itemIndex, size_t presetCount) {
    const auto count = static_cast<int>(presetCount);
    if (count > 0 && itemIndex == count + 2) return {PresetPick::Kind::remove, 0};
    if (itemIndex >= 1 && itemIndex <= count)
        return {PresetPick::Kind::apply, static_cast<size_t>(itemIndex - 1)};
    return {};
}

std::optional<PresetControls> presetControls(const tools::NamedCSVSort& preset, int columnCount) {
    // At least one column is needed for the clamps below, whose upper bound would otherwise fall
    // under the lower one.
    if (preset.specs.empty() || columnCount < 1) return std::nullopt;
    const auto& first = preset.specs.front();
    PresetControls controls;
    controls.column = static_cast<int>(std::clamp<int64_t>(first.column, 0, columnCount - 1));
    controls.typeIndex = sortTypePosition(first.type);
    controls.ascending = first.ascending;
    // Only the second spec's column is used, as the controls have no type or direction for it. In
    // a three-column table a preset on columns 5 and 7 gives column 2 and item 3, which is column
    // 2 again, so sortSpecs then makes a single key.
    if (preset.specs.size() > 1)
        controls.thenByItem =
            static_cast<int>(std::clamp<int64_t>(preset.specs[1].column + 1, 0, columnCount));
    controls.skipHeader = preset.skipHeader;
    return controls;
}

}  // namespace tavrin::csvcommands
