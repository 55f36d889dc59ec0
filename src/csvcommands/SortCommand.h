#pragma once
// The Sort command's own steps: the dialog's texts and choices, the specs a
// choice makes, the direction of a header click, the type alert after a
// typed sort and the summary. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "csv/CSVAnalysis.h"
#include "tools/Presets.h"

namespace tavrin::csvcommands {

// The six types in dialog order, and their titles.
const std::vector<csv::CSVColumnSortType>& sortTypesInDialogOrder();
const std::vector<std::string>& sortTypeTitles();
// The position of a type in dialog order.
int sortTypePosition(csv::CSVColumnSortType type);

// The dialog's informative text, which ends with the undo verdict.
std::string sortDialogInformative(bool fitsInUndo);

// What the Sort Rows dialog answered.
struct SortDialogChoice {
    int column = 0;
    int typeIndex = 0;
    bool ascending = true;
    int thenByItem = 0;  // 0: "None"; i: column i − 1
    bool skipHeader = false;
    bool savePreset = false;
    std::string presetName;
    bool operator==(const SortDialogChoice&) const = default;
};

// The primary spec from the choice (type clamped to the six) and, when
// "Then by:" names another column, a secondary ascending spec of that
// column's default type.
std::vector<csv::CSVSortSpec> sortSpecs(const SortDialogChoice& choice,
                                        csv::CSVColumnSortType secondaryType);
// The preset name trimmed of white space and line breaks.
std::string trimmedPresetName(std::string_view name);

// The header click on `column`: the opposite direction when the last sort
// was of the same column, ascending otherwise.
bool headerClickAscending(const std::optional<std::pair<int64_t, bool>>& lastSort, int64_t column);

// Texts of the alert shown when more than 5 % of the checked values of a
// typed key do not read as that type.
struct SortTypeAlert {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;  // "Sort as Text", "Sort Numeric Anyway", "Cancel"
};
std::optional<SortTypeAlert> sortTypeAlert(const csv::CSVAnalysis::SortOutcome& outcome,
                                           csv::CSVColumnSortType primaryType);

// Every spec as text, keeping columns and directions.
std::vector<csv::CSVSortSpec> asTextSpecs(std::vector<csv::CSVSortSpec> specs);

// "Sorted <N> rows (<kind>, <direction>)"
std::string sortSummary(int64_t sortedRows, const csv::CSVSortSpec& primary);

// The sort's order with the header row put back in front.
std::vector<int64_t> withHeaderInFront(std::vector<int64_t> order, bool skipHeader);

// ---- Presets pop-up: "Custom", the names, then a separator and
// "Delete a Preset…" when there are presets.
inline constexpr std::string_view kPresetSeparator = "-";
std::vector<std::string> presetPopupItems(const std::vector<tools::NamedCSVSort>& presets);
struct PresetPick {
    enum class Kind { none, apply, remove };
    Kind kind = Kind::none;
    size_t preset = 0;
    bool operator==(const PresetPick&) const = default;
};
PresetPick presetPicked(int itemIndex, size_t presetCount);

// The dialog's controls as a preset sets them (columns clamped).
struct PresetControls {
    int column = 0;
    int typeIndex = 0;
    bool ascending = true;
    int thenByItem = 0;
    bool skipHeader = false;
    bool operator==(const PresetControls&) const = default;
};
std::optional<PresetControls> presetControls(const tools::NamedCSVSort& preset, int columnCount);

}  // namespace tavrin::csvcommands
