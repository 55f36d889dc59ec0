/*
 * Keeps the bookmarked lines in a sorted vector without duplicates and their notes in a map keyed
 * by line, where a note exists only for a bookmarked line. Lookups use insertionIndex or a binary
 * search, so every edit has to leave the vector sorted. Edits end in changed, which sets the dirty
 * flag if asked and then notifies; mergeNotes notifies by itself and leaves that flag alone. The
 * methods that edit lines or notes assert that they run on the main thread.
 */
#include "lognav/BookmarkStore.h"
#include "platform/ThreadChecks.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>

namespace tavrin::lognav {

namespace {

bool isTrimmable(UChar32 c) {
    return u_isUWhiteSpace(c) || c == 0x85 || c == 0x2028 || c == 0x2029 ||
           (c >= 0x0A && c <= 0x0D);
}

std::vector<int64_t> sortedUnique(const std::vector<int64_t>& lines) {
    std::set<int64_t> unique(lines.begin(), lines.end());
    return {unique.begin(), unique.end()};
}

}  // namespace

// Trims whole UTF-8 characters from both ends and leaves inner white space alone. An ill-formed
// sequence decodes to a negative value and stops the trimming, so such bytes are kept. Text of
// nothing but white space gives an empty string.
std::string trimWhitespaceAndNewlines(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const int32_t length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        if (c < 0 || !isTrimmable(c)) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !isTrimmable(c)) break;
        end = previous;
    }
    return std::string(text.substr(start, end - start));
}

void BookmarkStore::changed(bool markDirty) {
    if (markDirty) isDirty_ = true;
    onChanged.notify();
}

void BookmarkStore::removeAll() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (lines_.empty()) return;
    lines_.clear();
    notes_.clear();
    changed(true);
}

bool BookmarkStore::toggle(int64_t line) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto [index, found] = insertionIndex(line);
    if (found) {
        lines_.erase(lines_.begin() + static_cast<ptrdiff_t>(index));
        // The note must go with its line, or it would come back with a later bookmark there.
        notes_.erase(line);
    } else {
        lines_.insert(lines_.begin() + static_cast<ptrdiff_t>(index), line);
    }
    changed(true);
    return !found;
}

// Notes of lines that stay are kept, the others dropped. Listeners are notified even when nothing
// changed, unlike in replace.
void BookmarkStore::setLines(const std::vector<int64_t>& lines, bool markDirty) {
    TAVRIN_ASSERT_MAIN_THREAD();
    lines_ = sortedUnique(lines);
    for (auto it = notes_.begin(); it != notes_.end();) {
        it = std::binary_search(lines_.begin(), lines_.end(), it->first) ? std::next(it)
                                                                         : notes_.erase(it);
    }
    changed(markDirty);
}

void BookmarkStore::replace(const std::vector<int64_t>& lines, const Notes& notes, bool markDirty) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto newLines = sortedUnique(lines);
    Notes newNotes;
    for (const auto& [line, note] : notes) {
        if (!note.empty() && std::binary_search(newLines.begin(), newLines.end(), line))
            newNotes[line] = note;
    }
    if (newLines == lines_ && newNotes == notes_) return;
    lines_ = std::move(newLines);
    notes_ = std::move(newNotes);
    changed(markDirty);
}

void BookmarkStore::setNote(const std::optional<std::string>& note, int64_t line,
                            bool createBookmark) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const std::string text = note ? trimWhitespaceAndNewlines(*note) : std::string();
    auto [index, found] = insertionIndex(line);
    if (!found) {
        if (!createBookmark) return;
        lines_.insert(lines_.begin() + static_cast<ptrdiff_t>(index), line);
    }
    auto existing = notes_.find(line);
    if (!text.empty()) {
        if (found && existing != notes_.end() && existing->second == text) return;
        notes_[line] = text;
    } else {
        // A bookmark just created is reported even without a note, while one that existed is
        // reported only when its note really changes.
        if (found && existing == notes_.end()) return;
        if (existing != notes_.end()) notes_.erase(existing);
    }
    changed(true);
}

void BookmarkStore::mergeNotes(const Notes& notes) {
    TAVRIN_ASSERT_MAIN_THREAD();
    bool added = false;
    for (const auto& [line, note] : notes) {
        // A note already present wins, and one for a line without a bookmark is ignored.
        if (!insertionIndex(line).found || notes_.contains(line)) continue;
        notes_[line] = note;
        added = true;
    }
    if (added) onChanged.notify();
}

void BookmarkStore::moveLines(std::pair<int64_t, int64_t> block, int64_t offset) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (offset == 0 || lines_.empty()) return;
    const auto [first, last] = block;
    const int64_t length = last - first + 1;
    std::vector<std::pair<int64_t, std::optional<std::string>>> moved;
    moved.reserve(lines_.size());
    bool anyChanged = false;
    for (int64_t line : lines_) {
        int64_t target = line;
        if (line >= first && line <= last) {
            target = line + offset;
        } else if (offset < 0 && line >= first + offset && line < first) {
            target = line + length;
        } else if (offset > 0 && line > last && line <= last + offset) {
            target = line - length;
        }
        anyChanged = anyChanged || target != line;
        auto note = notes_.find(line);
        moved.emplace_back(target,
                           note == notes_.end() ? std::nullopt : std::optional(note->second));
    }
    if (!anyChanged) return;
    // The shifts can swap the order of bookmarks, and insertionIndex needs them sorted.
    std::stable_sort(moved.begin(), moved.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    lines_.clear();
    notes_.clear();
    for (auto& [line, note] : moved) {
        lines_.push_back(line);
        if (note) notes_[line] = std::move(*note);
    }
    changed(true);
}

BookmarkStore::InsertionIndex BookmarkStore::insertionIndex(int64_t line) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto it = std::lower_bound(lines_.begin(), lines_.end(), line);
    size_t index = static_cast<size_t>(it - lines_.begin());
    return {index, it != lines_.end() && *it == line};
}

BookmarkStore::Notes BookmarkStore::remapNotes(const Notes& notes,
                                               const std::vector<int64_t>& oldLines,
                                               const std::vector<int64_t>& newLines) {
    Notes out;
    // Pairs the lists by position and ignores the tail of the longer one. When two old lines map
    // to one new line, the later non-empty note wins.
    for (size_t i = 0; i < oldLines.size() && i < newLines.size(); ++i) {
        auto note = notes.find(oldLines[i]);
        if (note != notes.end() && !note->second.empty()) out[newLines[i]] = note->second;
    }
    return out;
}

}  // namespace tavrin::lognav
