/*
 * Reads and writes find/replace pairs as delimited text. On import, importPairs settles the
 * delimiter and readWith does the work: splitRecords cuts the text into records,
 * csv::CSVField::scan finds the fields, fieldText unquotes them and flagValue reads the option
 * columns. Rows that don't fit are skipped and unreadable flags take defaults, so there is no
 * error result. On export, quotedWhenNeeded applies the quoting that the import side undoes. The
 * record views point into the caller's text, which must outlive the reading.
 */
#include "tools/ReplacePair.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "csv/CSVField.h"
#include "text/AsciiCase.h"

namespace tavrin::search {

namespace {

// Records split at line feeds outside quotes; a trailing carriage return
// belongs to the separator; empty records are dropped.
std::vector<std::string_view> splitRecords(std::string_view text) {
    std::vector<std::string_view> records;
    size_t start = 0;
    bool inQuotes = false;
    const auto push = [&](size_t end) {
        std::string_view record = text.substr(start, end - start);
        if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
        if (!record.empty()) records.push_back(record);
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // Any quote toggles the state, so a doubled quote toggles twice and leaves it as it
            // was. While a quote stays open, line feeds belong to the record, which lets a field
            // span several lines.
            inQuotes = !inQuotes;
        } else if (c == '\n' && !inQuotes) {
            push(i);
            start = i + 1;
            inQuotes = false;
        }
    }
    if (start < text.size()) push(text.size());
    return records;
}

// Strips the outer quotes, repairs the UTF-8, then makes each doubled quote single: "a""b" in
// quotes becomes a""b and then a"b. Unquoted fields keep their quotes as they are.
std::string fieldText(std::string_view bytes, bool quoted) {
    if (quoted) {
        if (!bytes.empty() && bytes.front() == '"') bytes.remove_prefix(1);
        // The emptiness test is repeated because a field holding one lone quote is already empty
        // after the first strip.
        if (!bytes.empty() && bytes.back() == '"') bytes.remove_suffix(1);
    }
    std::string text = csv::repairUTF8(csv::asBytes(bytes));
    if (!quoted) return text;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        out.push_back(text[i]);
        if (text[i] == '"' && i + 1 < text.size() && text[i + 1] == '"') ++i;
    }
    return out;
}

// Blanks around the value and letter case don't matter, so " Yes " is true. Other text, such as
// "on" or an empty field, gives none and leaves the choice to the caller.
std::optional<bool> flagValue(std::string_view field) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!field.empty() && isBlank(field.front())) field.remove_prefix(1);
    while (!field.empty() && isBlank(field.back())) field.remove_suffix(1);
    const std::string value = text::asciiLowercased(field);
    if (value == "1" || value == "true" || value == "yes") return true;
    if (value == "0" || value == "false" || value == "no") return false;
    return std::nullopt;
}

std::vector<ReplacePair> readWith(std::string_view text, uint8_t delimiter) {
    std::vector<ReplacePair> pairs;
    bool first = true;
    for (std::string_view record : splitRecords(text)) {
        // Only the first record can be a header, and it uses up that chance even when it is
        // skipped for having fewer than two fields. A "find,replace" line further down is read as
        // a pair.
        const bool isFirst = std::exchange(first, false);
        const auto* begin = reinterpret_cast<const uint8_t*>(record.data());
        const std::vector<csv::CSVField> fields =
            csv::CSVField::scan(begin, begin + record.size(), delimiter);
        if (fields.size() < 2) continue;
        std::vector<std::string> texts;
        texts.reserve(std::min<size_t>(fields.size(), 6));
        // Fields past the sixth are ignored.
        for (size_t i = 0; i < fields.size() && i < 6; ++i) {
            const csv::CSVField& f = fields[i];
            texts.push_back(fieldText(
                record.substr(static_cast<size_t>(f.offset), static_cast<size_t>(f.length)),
                f.quoted));
        }
        if (isFirst && text::asciiLowercased(texts[0]) == "find" &&
            text::asciiLowercased(texts[1]) == "replace")
            continue;
        // A missing column and an unreadable one get the same fallback. The record a,b,0,,yes
        // gives enabled false, caseSensitive true by fallback, wholeWord true and regex false by
        // fallback.
        const auto flag = [&](size_t index, bool fallback) {
            return index < texts.size() ? flagValue(texts[index]).value_or(fallback) : fallback;
        };
        pairs.push_back(ReplacePair{texts[0], texts[1], flag(2, true), flag(3, true),
                                    flag(4, false), flag(5, false)});
    }
    return pairs;
}

// The delimiter in use counts, so a comma forces quotes in comma output but not in tab output.
// With a comma, a,"b becomes "a,""b".
std::string quotedWhenNeeded(std::string_view field, char delimiter) {
    if (field.find_first_of(std::string{delimiter, '"', '\n', '\r'}) == std::string_view::npos)
        return std::string(field);
    std::string out = "\"";
    for (char c : field) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace

std::vector<ReplacePair> ReplacePair::importPairs(std::string_view text,
                                                  std::optional<uint8_t> delimiter,
                                                  std::optional<std::string_view> fileExtension) {
    // An explicit delimiter wins over the extension.
    if (delimiter) return readWith(text, *delimiter);
    if (fileExtension) {
        const std::string extension = text::asciiLowercased(*fileExtension);
        if (extension == "tsv" || extension == "tab") return readWith(text, kTab);
        if (extension == "csv") return readWith(text, kComma);
    }
    // The wrong delimiter mostly leaves one field per record, which yields no pair: a line of a,
    // tab, b gives 0 pairs by comma and 1 by tab, so the tab reading is returned.
    std::vector<ReplacePair> commas = readWith(text, kComma);
    std::vector<ReplacePair> tabs = readWith(text, kTab);
    return tabs.size() > commas.size() ? tabs : commas;
}

std::string ReplacePair::exportPairs(const std::vector<ReplacePair>& pairs, uint8_t delimiter) {
    const char separator = static_cast<char>(delimiter);
    std::string out;
    const auto line = [&](std::initializer_list<std::string> fields) {
        bool firstField = true;
        for (const std::string& field : fields) {
            if (!std::exchange(firstField, false)) out.push_back(separator);
            out += field;
        }
        out.push_back('\n');
    };
    // readWith recognises a header by these first two names; with others, importing an exported
    // file would add the header as a pair.
    line({"find", "replace", "enabled", "case_sensitive", "whole_word", "regex"});
    const auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
    for (const ReplacePair& pair : pairs) {
        line({quotedWhenNeeded(pair.find, separator), quotedWhenNeeded(pair.replace, separator),
              flag(pair.enabled), flag(pair.caseSensitive), flag(pair.wholeWord),
              flag(pair.regex)});
    }
    return out;
}

uint8_t ReplacePair::delimiterForExportExtension(std::string_view extension) {
    return text::asciiLowercased(extension) == "tsv" ? kTab : kComma;
}

}  // namespace tavrin::search
