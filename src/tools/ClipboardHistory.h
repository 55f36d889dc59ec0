#pragma once
// The texts the user copied, for the clipboard history panel: one list for
// the whole application, fed by every copy command after it has written the
// pasteboard. At most 20 pinned and 50 unpinned entries; copies from files
// whose names suggest secrets are refused; pinned entries persist in the
// user defaults. Bound to the main thread.

#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::tools {

class ClipboardHistory {
public:
    // What a row tells of a whole text: its characters and lines.
    struct TextCounts {
        size_t characters = 0;
        int64_t lines = 1;
        bool operator==(const TextCounts&) const = default;
    };

    struct Entry {
        std::string text;
        bool pinned = false;
        std::string sourceName;
        // Given by the history when it makes the entry, unique in the
        // process: what the panel keeps an entry's row texts by. Not part of
        // equality.
        uint64_t id = 0;
        // The text's counts, made on a background thread when the history
        // made the entry (a megabyte is read whole); until they are ready,
        // or without them, the row counts the text itself. Not part of
        // equality.
        std::shared_future<TextCounts> counts;
        // The text's canonicalHash, kept once made (record compares it
        // before the texts). Not part of equality.
        mutable std::optional<uint64_t> canonicalKey;
        bool operator==(const Entry& other) const;
    };

    static constexpr const char* kDefaultsKey = "TavrinClipboardPins";
    static constexpr size_t kPinnedCap = 20;
    static constexpr size_t kUnpinnedCap = 50;
    static constexpr size_t kMaxTextBytes = 1'048'576;

    // The application's history, created on first use with the stored pins.
    static ClipboardHistory& shared();
    // Drops the shared instance (tests start a "new process" with it).
    static void resetShared();

    ClipboardHistory() = default;

    const std::vector<Entry>& entries() const { return entries_; }
    // Adds the text at the front, or moves an entry of the same text there
    // unchanged (pin and first source kept). Never saves.
    void record(std::string_view text, std::string_view source);
    // Flips a pin (storage index), trims to the caps and saves. Out of range:
    // nothing.
    void togglePin(int64_t index);
    // Removes the first entry equal to `entry` and saves; false when absent.
    bool remove(const Entry& entry);
    // Pinned entries in storage order, then unpinned ones.
    std::vector<Entry> orderedEntries() const;
    // Writes the pinned entries (at most 20); nothing while a benchmark runs.
    void save() const;
    // Replaces the entries with the stored pins; unreadable or missing data
    // leaves them as they are.
    void load();

    static bool isSensitive(std::string_view sourceName);

    // The panel's row texts: the pin and the first line that is not blank
    // ("(whitespace)" when none is), and " N chars · L lines · source".
    static std::string rowTitle(const Entry& entry);
    // The same with the line cut to at most `maxBytes` (whole characters).
    static std::string rowTitle(const Entry& entry, size_t maxBytes);
    static std::string rowDetail(const Entry& entry);
    // User-perceived characters (grapheme clusters).
    static size_t characterCount(std::string_view text);
    static TextCounts textCounts(std::string_view text);
    // The part of a text the panel's query is matched against.
    static constexpr size_t kSearchCharacters = 400;
    static std::string_view searchPrefix(std::string_view text);

private:
    void trim();
    std::vector<Entry> entries_;
};

}  // namespace tavrin::tools
