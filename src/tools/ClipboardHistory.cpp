#include "tools/ClipboardHistory.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>

#include "tools/FindText.h"
#include "tools/StoreSupport.h"
#include "tools/TextSupport.h"

namespace tavrin::tools {

namespace {

std::unique_ptr<ClipboardHistory>& sharedInstance() {
    static std::unique_ptr<ClipboardHistory> instance;
    return instance;
}

// Parts of file names that suggest keys, passwords or tokens.
constexpr std::array<std::string_view, 10> kSensitiveNameParts = {
    ".env", "id_rsa",    "id_ed25519",  ".pem",   ".key",
    ".p12", ".keychain", "credentials", ".netrc", ".htpasswd"};

}  // namespace

bool ClipboardHistory::Entry::operator==(const Entry& other) const {
    return pinned == other.pinned && canonicallyEqual(text, other.text) &&
           canonicallyEqual(sourceName, other.sourceName);
}

ClipboardHistory& ClipboardHistory::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        instance = std::make_unique<ClipboardHistory>();
        instance->load();
    }
    return *instance;
}

void ClipboardHistory::resetShared() {
    sharedInstance().reset();
}

bool ClipboardHistory::isSensitive(std::string_view sourceName) {
    if (sourceName.empty()) return false;
    const std::string lower = lowercaseUtf8(sourceName);
    return std::any_of(
        kSensitiveNameParts.begin(), kSensitiveNameParts.end(),
        [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

void ClipboardHistory::record(std::string_view text, std::string_view source) {
    if (text.empty() || text.size() > kMaxTextBytes) return;
    if (isSensitive(source)) return;
    auto same = std::find_if(entries_.begin(), entries_.end(),
                             [&](const Entry& e) { return canonicallyEqual(e.text, text); });
    if (same != entries_.end()) {
        Entry entry = std::move(*same);
        entries_.erase(same);
        entries_.insert(entries_.begin(), std::move(entry));
        return;
    }
    entries_.insert(entries_.begin(), Entry{std::string(text), false, std::string(source)});
    trim();
}

void ClipboardHistory::trim() {
    size_t pinned = 0;
    size_t unpinned = 0;
    std::erase_if(entries_, [&](const Entry& e) {
        return e.pinned ? ++pinned > kPinnedCap : ++unpinned > kUnpinnedCap;
    });
}

void ClipboardHistory::togglePin(int64_t index) {
    if (index < 0 || static_cast<uint64_t>(index) >= entries_.size()) return;
    entries_[static_cast<size_t>(index)].pinned = !entries_[static_cast<size_t>(index)].pinned;
    trim();
    save();
}

bool ClipboardHistory::remove(const Entry& entry) {
    auto it = std::find(entries_.begin(), entries_.end(), entry);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    save();
    return true;
}

std::vector<ClipboardHistory::Entry> ClipboardHistory::orderedEntries() const {
    std::vector<Entry> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) {
        if (e.pinned) out.push_back(e);
    }
    for (const auto& e : entries_) {
        if (!e.pinned) out.push_back(e);
    }
    return out;
}

void ClipboardHistory::save() const {
    if (benchSuiteRunning()) return;
    nlohmann::json array = nlohmann::json::array();
    for (const auto& e : entries_) {
        if (!e.pinned) continue;
        if (array.size() == kPinnedCap) break;
        array.push_back({{"text", e.text}, {"pinned", true}, {"sourceName", e.sourceName}});
    }
    writeJsonData(kDefaultsKey, array);
}

void ClipboardHistory::load() {
    auto stored = readJsonData(kDefaultsKey);
    if (!stored || !stored->is_array()) return;
    std::vector<Entry> loaded;
    for (const auto& element : *stored) {
        if (!element.is_object() || !element.contains("text") || !element["text"].is_string() ||
            !element.contains("pinned") || !element["pinned"].is_boolean() ||
            !element.contains("sourceName") || !element["sourceName"].is_string()) {
            return;
        }
        if (!element["pinned"].get<bool>()) continue;
        loaded.push_back(
            {element["text"].get<std::string>(), true, element["sourceName"].get<std::string>()});
    }
    entries_ = std::move(loaded);
}

// ---- rows of the clipboard history panel

namespace {

bool isInlineSpace(char32_t c) {
    return c == '\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

// Trims tabs and space separators (not line breaks) from both ends.
std::string_view trimInlineSpace(std::string_view line) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
    const auto length = static_cast<int32_t>(line.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t i = begin;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !isInlineSpace(static_cast<char32_t>(c))) break;
        begin = i;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t i = end;
        UChar32 c;
        U8_PREV(bytes, begin, i, c);
        if (c < 0 || !isInlineSpace(static_cast<char32_t>(c))) break;
        end = i;
    }
    return line.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace

std::string ClipboardHistory::rowTitle(const Entry& entry) {
    return rowTitle(entry, std::string::npos);
}

std::string ClipboardHistory::rowTitle(const Entry& entry, size_t maxBytes) {
    std::string title = entry.pinned ? "\U0001F4CC " : "";
    std::string_view text = entry.text;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a CR LF break
        line = trimInlineSpace(line);
        if (line.size() > maxBytes) {
            // Cut at a character's first byte.
            size_t cut = maxBytes;
            while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
            line = line.substr(0, cut);
        }
        if (!line.empty()) return title + std::string(line);
        start = end + 1;
    }
    return title + "(whitespace)";
}

size_t ClipboardHistory::characterCount(std::string_view text) {
    // ASCII: one character per byte but a CR LF pair (the common case of a
    // large copy, without a grapheme walk over a megabyte).
    size_t crlf = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) return graphemeCount(text);
        if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++crlf;
    }
    return text.size() - crlf;
}

std::string ClipboardHistory::rowDetail(const Entry& entry) {
    const int64_t lines =
        1 + static_cast<int64_t>(std::count(entry.text.begin(), entry.text.end(), '\n'));
    std::string detail = " " + std::to_string(characterCount(entry.text)) + " chars";
    if (lines >= 2) detail += " \u00B7 " + std::to_string(lines) + " lines";
    if (!entry.sourceName.empty()) detail += " \u00B7 " + entry.sourceName;
    return detail;
}

std::string_view ClipboardHistory::searchPrefix(std::string_view text) {
    return firstGraphemes(text, kSearchCharacters);
}

}  // namespace tavrin::tools
