#pragma once
// One find/replace pair of a batch replace list, and the delimited text
// (CSV or TSV) that pair lists are imported from and exported to. Pure
// functions: text in, pairs out, and back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::search {

struct ReplacePair {
    std::string find;  // literal, or a pattern when `regex`; empty finds are never run
    std::string replace;
    bool enabled = true;
    bool caseSensitive = true;
    bool wholeWord = false;
    bool regex = false;
    bool operator==(const ReplacePair&) const = default;

    static constexpr uint8_t kComma = 0x2C;
    static constexpr uint8_t kTab = 0x09;
    // The largest pair-list file imported.
    static constexpr uint64_t kMaxImportBytes = 268'435'456;

    // The pairs of a pair-list file, in file order. With no delimiter the
    // extension decides (tsv/tab: tab, csv: comma), else the reading that
    // yields more pairs (the comma on a tie). Never fails.
    static std::vector<ReplacePair> importPairs(
        std::string_view text, std::optional<uint8_t> delimiter = std::nullopt,
        std::optional<std::string_view> fileExtension = std::nullopt);
    // The file text: a header line, one line per pair, a final line feed.
    static std::string exportPairs(const std::vector<ReplacePair>& pairs, uint8_t delimiter);
    // The delimiter for an export file name's extension: the tab for "tsv"
    // in any letter case, else the comma.
    static uint8_t delimiterForExportExtension(std::string_view extension);
};

}  // namespace tavrin::search
