/*
 * Decodes and encodes preset records, and changes a stored list by loading all of it, editing the
 * copy and writing it back. A read goes from readJsonData through PresetStore::decode to the
 * record's fromJson overload, and one element that fails there fails the whole list. A write goes
 * through the matching toJson overload to writeJsonData. Saving, deleting and importing share
 * withoutName, which drops presets by canonical name equality before anything is added. The
 * histories take another path: recordInto edits plain string arrays in the user defaults.
 */
#include "tools/Presets.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "platform/OwnJsonFiles.h"
#include "platform/UserDefaults.h"
#include "tools/FindText.h"
#include "tools/StoreSupport.h"
#include "tools/TextSupport.h"

namespace tavrin::tools {

using nlohmann::json;

namespace {

// The contains test must come first: the const operator[] of nlohmann::json has no defined result
// for a missing key. A wrong type counts the same as a missing key.
bool hasString(const json& j, const char* key) {
    return j.contains(key) && j[key].is_string();
}
bool hasBool(const json& j, const char* key) {
    return j.contains(key) && j[key].is_boolean();
}

// The unnamed pointer is never read; its type alone selects the overload, because C++ cannot
// overload on the return type. Any string passes as modeRaw here.
std::optional<NamedPairList> fromJson(const json& j, NamedPairList*) {
    if (!j.is_object() || !hasString(j, "name") || !hasString(j, "modeRaw") ||
        !j.contains("pairs") || !j["pairs"].is_array()) {
        return std::nullopt;
    }
    NamedPairList preset{j["name"].get<std::string>(), {}, j["modeRaw"].get<std::string>()};
    for (const auto& element : j["pairs"]) {
        auto pair = replacePairFromJson(element);
        // One incomplete pair refuses the whole preset, so a list is never loaded with some of its
        // replacements silently gone.
        if (!pair) return std::nullopt;
        preset.pairs.push_back(std::move(*pair));
    }
    return preset;
}

std::optional<NamedCSVSort> fromJson(const json& j, NamedCSVSort*) {
    if (!j.is_object() || !hasString(j, "name") || !hasBool(j, "skipHeader") ||
        !j.contains("specs") || !j["specs"].is_array()) {
        return std::nullopt;
    }
    NamedCSVSort preset{j["name"].get<std::string>(), {}, j["skipHeader"].get<bool>()};
    for (const auto& element : j["specs"]) {
        // CSVSortSpec reads its own JSON text, so the element is turned back into text for it.
        auto spec = csv::CSVSortSpec::fromJSON(element.dump());
        if (!spec) return std::nullopt;
        preset.specs.push_back(*spec);
    }
    return preset;
}

std::optional<NamedFilter> fromJson(const json& j, NamedFilter*) {
    // Only the presence of "options" is tested here; FilterOptions::fromJson decides whether the
    // value is usable.
    if (!j.is_object() || !hasString(j, "name") || !j.contains("options")) return std::nullopt;
    auto options = search::FilterOptions::fromJson(j["options"]);
    if (!options) return std::nullopt;
    return NamedFilter{j["name"].get<std::string>(), std::move(*options)};
}

// No field falls back to its default: an object without "escapes", say, is refused although the
// struct has a default for it.
std::optional<NamedSearch> fromJson(const json& j, NamedSearch*) {
    if (!j.is_object() || !hasString(j, "name") || !hasString(j, "query") ||
        !hasString(j, "replacement") || !hasBool(j, "caseSensitive") || !hasBool(j, "wholeWord") ||
        !hasBool(j, "regex") || !hasBool(j, "escapes")) {
        return std::nullopt;
    }
    return NamedSearch{j["name"].get<std::string>(),
                       j["query"].get<std::string>(),
                       j["caseSensitive"].get<bool>(),
                       j["wholeWord"].get<bool>(),
                       j["regex"].get<bool>(),
                       j["escapes"].get<bool>(),
                       j["replacement"].get<std::string>()};
}

// Takes the list by value so that callers can move theirs in. Canonical equality means that "é"
// stored as one code point and "é" stored as "e" plus a combining accent are the same name.
template <typename Preset>
std::vector<Preset> withoutName(std::vector<Preset> list, std::string_view name) {
    std::erase_if(list, [&](const Preset& p) { return canonicallyEqual(p.name, name); });
    return list;
}

}  // namespace

// The keys must stay equal to those replacePairFromJson asks for; a key renamed on one side only
// would make stored pair lists undecodable.
json toJson(const ReplacePair& pair) {
    return json{{"find", pair.find},           {"replace", pair.replace},
                {"enabled", pair.enabled},     {"caseSensitive", pair.caseSensitive},
                {"wholeWord", pair.wholeWord}, {"regex", pair.regex}};
}

std::optional<ReplacePair> replacePairFromJson(const json& j) {
    if (!j.is_object() || !hasString(j, "find") || !hasString(j, "replace") ||
        !hasBool(j, "enabled") || !hasBool(j, "caseSensitive") || !hasBool(j, "wholeWord") ||
        !hasBool(j, "regex")) {
        return std::nullopt;
    }
    return ReplacePair{j["find"].get<std::string>(), j["replace"].get<std::string>(),
                       j["enabled"].get<bool>(),     j["caseSensitive"].get<bool>(),
                       j["wholeWord"].get<bool>(),   j["regex"].get<bool>()};
}

json toJson(const NamedPairList& preset) {
    json pairs = json::array();
    for (const auto& pair : preset.pairs) pairs.push_back(toJson(pair));
    return json{{"name", preset.name}, {"pairs", std::move(pairs)}, {"modeRaw", preset.modeRaw}};
}

json toJson(const NamedCSVSort& preset) {
    json specs = json::array();
    // Parsing the spec's text embeds it as a JSON value; pushing the text itself would store a
    // quoted string.
    for (const auto& spec : preset.specs) specs.push_back(json::parse(spec.toJSON()));
    return json{
        {"name", preset.name}, {"specs", std::move(specs)}, {"skipHeader", preset.skipHeader}};
}

namespace {

// Rebuilds an ordered_json value as the plain json type that the stores use, level by level.
// Object keys end up sorted, while array order is kept.
json toPlain(const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, element] : value.items()) out[key] = toPlain(element);
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& element : value) out.push_back(toPlain(element));
        return out;
    }
    switch (value.type()) {
        case json::value_t::string:
            return value.get<std::string>();
        case json::value_t::boolean:
            return value.get<bool>();
        case json::value_t::number_integer:
            return value.get<int64_t>();
        // Unsigned numbers have their own case because a value above the int64_t maximum would not
        // survive the signed one.
        case json::value_t::number_unsigned:
            return value.get<uint64_t>();
        case json::value_t::number_float:
            return value.get<double>();
        // Null arrives here, as does any other kind not listed above.
        default:
            return nullptr;
    }
}

}  // namespace

json toJson(const NamedFilter& preset) {
    return json{{"name", preset.name}, {"options", toPlain(preset.options.toJson())}};
}

json toJson(const NamedSearch& preset) {
    return json{{"name", preset.name},
                {"query", preset.query},
                {"caseSensitive", preset.caseSensitive},
                {"wholeWord", preset.wholeWord},
                {"regex", preset.regex},
                {"escapes", preset.escapes},
                {"replacement", preset.replacement}};
}

// All or nothing, yet an empty array is a valid empty list and not a failure. The fromJson
// overloads must be declared above this template: they sit in an unnamed namespace, where
// argument-dependent lookup at instantiation does not find them.
template <typename Preset>
std::optional<std::vector<Preset>> PresetStore<Preset>::decode(const json& j) {
    if (!j.is_array()) return std::nullopt;
    std::vector<Preset> list;
    list.reserve(j.size());
    for (const auto& element : j) {
        auto preset = fromJson(element, static_cast<Preset*>(nullptr));
        if (!preset) return std::nullopt;
        list.push_back(std::move(*preset));
    }
    return list;
}

template <typename Preset>
std::vector<Preset> PresetStore<Preset>::load() {
    auto stored = readJsonData(Preset::kDefaultsKey);
    if (!stored) return {};
    return decode(*stored).value_or(std::vector<Preset>{});
}

template <typename Preset>
void PresetStore<Preset>::write(const std::vector<Preset>& list) {
    json array = json::array();
    for (const auto& preset : list) array.push_back(toJson(preset));
    writeJsonData(Preset::kDefaultsKey, array);
}

// Saving a known name also moves it to the front: with A, B, C stored, saving a new B gives B, A,
// C.
template <typename Preset>
void PresetStore<Preset>::save(const Preset& preset) {
    auto list = withoutName(load(), preset.name);
    list.insert(list.begin(), preset);
    write(list);
}

template <typename Preset>
void PresetStore<Preset>::deleteNamed(std::string_view name) {
    write(withoutName(load(), name));
}

// The member templates are defined in this source file, so other sources can link only against the
// instantiations listed here. A new preset type needs its own line.
template class PresetStore<NamedPairList>;
template class PresetStore<NamedCSVSort>;
template class PresetStore<NamedFilter>;
template class PresetStore<NamedSearch>;

std::optional<std::vector<uint8_t>> NamedSearchStore::exportJSON() {
    // nlohmann::json objects keep their keys sorted, as the export wants.
    json array = json::array();
    for (const auto& preset : load()) array.push_back(toJson(preset));
    return encodeJson(array, /*pretty=*/true);
}

// Parsing and decoding both finish before the stored list is touched, which is what makes a
// refused file leave it unchanged.
std::optional<int64_t> NamedSearchStore::importJSON(const std::vector<uint8_t>& bytes) {
    auto parsed = platform::parseJsonText(bytes);
    if (!parsed) return std::nullopt;
    auto imported = decode(*parsed);
    if (!imported) return std::nullopt;
    auto list = load();
    // Names repeated within the file are resolved too, the last one winning. With A, B stored and
    // B1, C, B2 imported under the names B, C, B, the list goes A B1, then A B1 C, then A C B2.
    // The result is 3, the elements read, not the distinct names.
    for (const auto& preset : *imported) {
        list = withoutName(std::move(list), preset.name);
        list.push_back(preset);
    }
    write(list);
    return static_cast<int64_t>(imported->size());
}

// ---- histories

namespace {

// Erasing before inserting makes a repeated entry move to the front without pushing another one
// out. With 20 stored, a repeat goes 20, 19, 20; a new entry goes 20, 21 and is cut to 20, losing
// the oldest.
void recordInto(const std::string& entry, const std::string& key) {
    auto& defaults = platform::UserDefaults::standard();
    auto values = defaults.stringArrayValue(key).value_or(std::vector<std::string>{});
    std::erase_if(values, [&](const std::string& v) { return canonicallyEqual(v, entry); });
    values.insert(values.begin(), entry);
    if (values.size() > kHistoryLimit) values.resize(kHistoryLimit);
    // The encoding serves only as a test and its result is dropped; the strings themselves are
    // stored.
    if (!encodeJson(json(values))) return;  // text that is not UTF-8: keep the old history
    defaults.setStringArray(key, values);
}

}  // namespace

void recordHistory(std::string_view entry, const std::string& key) {
    if (entry.empty()) return;
    if (benchSuiteRunning()) return;
    recordInto(std::string(entry), key);
}

void recordFilterQuery(std::string_view query) {
    std::string trimmed = trimWhitespaceAndLineBreaks(query);
    // Tested after trimming, so a query of blanks alone is not recorded, whereas recordHistory
    // would keep such an entry.
    if (trimmed.empty()) return;
    recordInto(trimmed, kFilterQueryHistoryKey);
}

// Returns the array as stored; the limit and the uniqueness come from recordInto, not from this
// read.
std::vector<std::string> history(const std::string& key) {
    return platform::UserDefaults::standard().stringArrayValue(key).value_or(
        std::vector<std::string>{});
}

}  // namespace tavrin::tools
