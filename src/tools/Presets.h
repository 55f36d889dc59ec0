#pragma once
// Saved presets of four tools (batch replace pair lists, CSV sort orders,
// filters, find queries) and the most-recent-first query histories. Every
// store keeps its whole list as one JSON array under one user defaults key
// and holds nothing in memory: each call reads the current value and every
// change writes the whole list back before it returns. Main thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "csv/CSVAnalysis.h"
#include "search/FilterOptions.h"
#include "tools/ReplacePair.h"

namespace tavrin::tools {

// One row of the batch replace panel (its pair-list file form is in search/).
using search::ReplacePair;

struct NamedPairList {
    std::string name;
    std::vector<ReplacePair> pairs;
    std::string modeRaw;  // "simultaneous" or "sequential"
    bool operator==(const NamedPairList&) const = default;
    static constexpr const char* kDefaultsKey = "TavrinBatchReplacePresets";
};

struct NamedCSVSort {
    std::string name;
    std::vector<csv::CSVSortSpec> specs;
    bool skipHeader = false;
    bool operator==(const NamedCSVSort&) const = default;
    static constexpr const char* kDefaultsKey = "TavrinNamedCSVSorts";
};

struct NamedFilter {
    std::string name;
    search::FilterOptions options;
    bool operator==(const NamedFilter&) const = default;
    static constexpr const char* kDefaultsKey = "TavrinNamedFilters";
};

struct NamedSearch {
    std::string name;
    std::string query;
    bool caseSensitive = false;
    bool wholeWord = false;
    bool regex = false;
    bool escapes = false;
    std::string replacement;
    bool operator==(const NamedSearch&) const = default;
    static constexpr const char* kDefaultsKey = "TavrinNamedSearches";
};

// JSON forms (object keys are the field names; every key is required).
nlohmann::json toJson(const ReplacePair& pair);
nlohmann::json toJson(const NamedPairList& preset);
nlohmann::json toJson(const NamedCSVSort& preset);
nlohmann::json toJson(const NamedFilter& preset);
nlohmann::json toJson(const NamedSearch& preset);
std::optional<ReplacePair> replacePairFromJson(const nlohmann::json& json);

// The store of one preset record. Names compare as whole texts,
// case-sensitive, canonically equivalent texts counting as equal.
template <typename Preset>
class PresetStore {
public:
    // The stored list, newest first; empty when absent or unreadable (the
    // unreadable value stays until the next save or delete replaces it).
    static std::vector<Preset> load();
    // Upsert by name: every preset of that name goes, the new one comes first.
    static void save(const Preset& preset);
    // Removes every preset of that name; writes the list back in any case.
    static void deleteNamed(std::string_view name);

    // The whole list decoded from JSON; none when any element is incomplete.
    static std::optional<std::vector<Preset>> decode(const nlohmann::json& json);
    // Writes the list (compact JSON); nothing when it cannot be encoded.
    static void write(const std::vector<Preset>& list);
};

using NamedPairListStore = PresetStore<NamedPairList>;
using NamedCSVSortStore = PresetStore<NamedCSVSort>;
using NamedFilterStore = PresetStore<NamedFilter>;

class NamedSearchStore : public PresetStore<NamedSearch> {
public:
    // The stored find presets as pretty-printed JSON with sorted keys; none
    // when they cannot be encoded. The default file name for it:
    static constexpr const char* kExportFileName = "tavrin-searches.json";
    // The largest preset file imported.
    static constexpr uint64_t kMaxImportBytes = 33'554'432;
    static std::optional<std::vector<uint8_t>> exportJSON();
    // Merges a preset file: each imported preset replaces the stored ones of
    // its name and goes to the end. Returns the number of presets in the
    // file, or none (nothing written) when the bytes are not a preset file.
    static std::optional<int64_t> importJSON(const std::vector<uint8_t>& bytes);
};

// ---- histories (string arrays, newest first, at most 20, no two equal)
inline constexpr const char* kFindQueryHistoryKey = "TavrinFindQueryHistory";
inline constexpr const char* kFindReplaceHistoryKey = "TavrinFindReplaceHistory";
inline constexpr const char* kFilterQueryHistoryKey = "TavrinFilterQueryHistory";
inline constexpr size_t kHistoryLimit = 20;

// Records an entry as typed (not trimmed). Does nothing for an empty entry
// or while a benchmark suite runs.
void recordHistory(std::string_view entry, const std::string& key);
// Records a trimmed filter query; also during benchmark runs.
void recordFilterQuery(std::string_view query);
// The history under a key; empty when absent.
std::vector<std::string> history(const std::string& key);

}  // namespace tavrin::tools
