#include "tools/ClipboardHistory.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/Queues.h"
#include "tools/FindText.h"
#include "tools/StoreSupport.h"
#include "tools/TextSupport.h"

namespace tavrin::tools {

namespace {

std::unique_ptr<ClipboardHistory>& sharedInstance() {
    static std::unique_ptr<ClipboardHistory> instance;
    return instance;
}

// Entry ids, unique in the process (also across history instances).
uint64_t nextEntryId() {
    static uint64_t next = 0;
    return ++next;
}

constexpr uint64_t kLowSevenBits = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

uint64_t loadWord(const char* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

// Bytes equal to `byte`, eight at a time (an entry may be a megabyte).
size_t countByte(std::string_view text, char byte) {
    const uint64_t pattern = 0x0101010101010101ULL * static_cast<unsigned char>(byte);
    size_t count = 0;
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        const uint64_t x = loadWord(text.data() + i) ^ pattern;  // zero bytes where equal
        const uint64_t zero = ~(((x & kLowSevenBits) + kLowSevenBits) | x | kLowSevenBits);
        // One high bit per equal byte: moved down to the bytes' low bits,
        // they are summed by the multiply into the top byte (at most 8).
        count += static_cast<size_t>(((zero >> 7) * 0x0101010101010101ULL) >> 56);
    }
    for (; i < text.size(); ++i) count += text[i] == byte ? 1 : 0;
    return count;
}

bool isAscii(std::string_view text) {
    size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        if (loadWord(text.data() + i) & kHighBits) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

// Counts an entry's text on a thread of their own (not the global pool,
// which a large file's indexing may keep busy for seconds). Never destroyed:
// the process may end with it waiting.
std::shared_future<ClipboardHistory::TextCounts> countInBackground(const std::string& text) {
    static auto* queue = new platform::SerialQueue("clipboard history counts");
    auto promise = std::make_shared<std::promise<ClipboardHistory::TextCounts>>();
    std::shared_future<ClipboardHistory::TextCounts> counts = promise->get_future().share();
    queue->async(
        [promise, copy = text] { promise->set_value(ClipboardHistory::textCounts(copy)); });
    return counts;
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
    // A copy of a megabyte is compared with up to 70 others on every copy:
    // the texts' hashes first, the texts only when those agree.
    const uint64_t key = canonicalHash(text);
    auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
        if (!e.canonicalKey) e.canonicalKey = canonicalHash(e.text);
        return *e.canonicalKey == key && canonicallyEqual(e.text, text);
    });
    if (same != entries_.end()) {
        Entry entry = std::move(*same);
        entries_.erase(same);
        entries_.insert(entries_.begin(), std::move(entry));
        return;
    }
    Entry entry{std::string(text), false, std::string(source), nextEntryId()};
    entry.counts = countInBackground(entry.text);
    entry.canonicalKey = key;
    entries_.insert(entries_.begin(), std::move(entry));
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
        loaded.push_back({element["text"].get<std::string>(), true,
                          element["sourceName"].get<std::string>(), nextEntryId()});
        loaded.back().counts = countInBackground(loaded.back().text);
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

namespace {

// The first byte after the inline space (tabs and space separators) that
// begins at `from`; an ill-formed sequence counts as text.
size_t skipInlineSpace(std::string_view text, size_t from) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    auto at = static_cast<int32_t>(from);
    while (at < length) {
        int32_t i = at;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0 || !isInlineSpace(static_cast<char32_t>(c))) break;
        at = i;
    }
    return static_cast<size_t>(at);
}

// A line break at `at`: LF, CR LF, or a CR that ends the text.
bool atLineEnd(std::string_view text, size_t at) {
    if (at >= text.size() || text[at] == '\n') return true;
    return text[at] == '\r' && (at + 1 == text.size() || text[at + 1] == '\n');
}

// Cut at a character's first byte, at most `maxBytes` into `line`.
std::string_view cutAtCharacter(std::string_view line, size_t maxBytes) {
    if (line.size() <= maxBytes) return line;
    size_t cut = maxBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    return line.substr(0, cut);
}

}  // namespace

std::string ClipboardHistory::rowTitle(const Entry& entry, size_t maxBytes) {
    std::string title = entry.pinned ? "\U0001F4CC " : "";
    std::string_view text = entry.text;
    // Only as much of the text is read as the title needs: a megabyte on one
    // line is not scanned for its end to show its first few hundred bytes.
    size_t start = 0;
    while (start <= text.size()) {
        const size_t first = skipInlineSpace(text, start);
        if (atLineEnd(text, first)) {
            // A blank line: on to the next one.
            const size_t next = text.find('\n', first);
            if (next == std::string_view::npos) break;
            start = next + 1;
            continue;
        }
        const size_t window = maxBytes >= text.size() - first ? text.size() - first : maxBytes + 1;
        const size_t end = text.substr(first, window).find('\n');
        if (end != std::string_view::npos || window == text.size() - first) {
            // The whole line is within reach: trimmed, then cut.
            std::string_view line =
                text.substr(first, end == std::string_view::npos ? window : end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a CR LF break
            return title + std::string(cutAtCharacter(trimInlineSpace(line), maxBytes));
        }
        // The line goes on past the cut. When only inline space follows the
        // cut up to the line's end, that space is trimmed, not cut.
        const std::string_view cut = cutAtCharacter(text.substr(first), maxBytes);
        if (atLineEnd(text, skipInlineSpace(text, first + cut.size()))) {
            return title + std::string(trimInlineSpace(cut));
        }
        return title + std::string(cut);
    }
    return title + "(whitespace)";
}

size_t ClipboardHistory::characterCount(std::string_view text) {
    // ASCII: one character per byte but a CR LF pair (the common case of a
    // large copy, without a grapheme walk over a megabyte).
    if (!isAscii(text)) return graphemeCount(text);
    size_t crlf = 0;
    for (size_t at = text.find('\r'); at != std::string_view::npos; at = text.find('\r', at + 1)) {
        if (at + 1 < text.size() && text[at + 1] == '\n') ++crlf;
    }
    return text.size() - crlf;
}

ClipboardHistory::TextCounts ClipboardHistory::textCounts(std::string_view text) {
    return {characterCount(text), 1 + static_cast<int64_t>(countByte(text, '\n'))};
}

std::string ClipboardHistory::rowDetail(const Entry& entry) {
    const bool ready = entry.counts.valid() &&
                       entry.counts.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    const TextCounts counts = ready ? entry.counts.get() : textCounts(entry.text);
    std::string detail = " " + std::to_string(counts.characters) + " chars";
    if (counts.lines >= 2) detail += " \u00B7 " + std::to_string(counts.lines) + " lines";
    if (!entry.sourceName.empty()) detail += " \u00B7 " + entry.sourceName;
    return detail;
}

std::string_view ClipboardHistory::searchPrefix(std::string_view text) {
    return firstGraphemes(text, kSearchCharacters);
}

}  // namespace tavrin::tools
