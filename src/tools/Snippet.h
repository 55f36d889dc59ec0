#pragma once
// Snippets: named templates typed by their abbreviation and expanded on
// Tab. The store keeps the whole list under one user defaults key and reads
// it afresh on every lookup; the engine turns a body into text plus the
// ordered tab stops (byte ranges into the expanded text).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrin::tools {

struct Snippet {
    std::string name;
    std::string abbreviation;
    std::string body;
    std::vector<std::string> languages;  // empty: every document
    bool operator==(const Snippet&) const = default;

    nlohmann::json toJson() const;
    static std::optional<Snippet> fromJson(const nlohmann::json& json);
};

namespace SnippetStore {

inline constexpr const char* kDefaultsKey = "TavrinSnippets";

// The stored list; empty when absent or when any element is incomplete.
std::vector<Snippet> load();
// Writes the whole list; nothing while a benchmark suite runs or when it
// cannot be encoded.
void save(const std::vector<Snippet>& snippets);
// The first stored snippet with exactly this abbreviation that is for every
// language or lists `language`. An empty abbreviation finds nothing.
std::optional<Snippet> snippet(std::string_view abbreviation,
                               const std::optional<std::string>& language);

}  // namespace SnippetStore

namespace SnippetEngine {

struct Variables {
    std::string date;
    std::string time;
    std::string fileName;
    std::string clipboard;

    // Date "yyyy-MM-dd" and time "HH:mm" of the current instant, in the
    // user's locale and time zone.
    static Variables current(std::string fileName, std::string clipboard);
};

struct Stop {
    int index = 0;  // 0–9; 0 is the final caret position
    uint64_t lower = 0;
    uint64_t upper = 0;  // byte offsets into the expanded text, half-open
    bool operator==(const Stop&) const = default;
};

struct Expansion {
    std::string text;
    std::vector<Stop> stops;  // 1–9 by index and position, then the 0 stops
};

// Never fails: text that is not template syntax is copied as it is.
Expansion expand(std::string_view body, const Variables& variables);

}  // namespace SnippetEngine

}  // namespace tavrin::tools
