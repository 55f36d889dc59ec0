#include "tools/ClipboardHistory.h"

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

}  // namespace tavrin::tools
