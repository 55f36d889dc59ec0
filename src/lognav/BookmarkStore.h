#pragma once
// The bookmarks of one open document: bookmarked lines (0-based, strictly
// ascending) with at most one note each, a dirty flag and the observers of
// its changes. The document moves the lines with its edits. Main thread
// only; background work uses copies of lines() and notes().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ObserverList.h"

namespace tavrin::lognav {

// Removes white space and line breaks (Unicode) at both ends of a text.
std::string trimWhitespaceAndNewlines(std::string_view text);

class BookmarkStore {
public:
    using Notes = std::map<int64_t, std::string>;

    const std::vector<int64_t>& lines() const { return lines_; }
    const Notes& notes() const { return notes_; }
    bool isDirty() const { return isDirty_; }
    // Only the document clears the flag, when it takes the bookmarks for writing.
    void setDirty(bool dirty) { isDirty_ = dirty; }

    // Called after a change (any number of observers: gutters, the bookmark
    // list, the minimap).
    platform::ObserverList<BookmarkStore> onChanged;

    void removeAll();
    // Adds or removes the bookmark on `line`; true when one was added.
    bool toggle(int64_t line);
    void setLines(const std::vector<int64_t>& lines, bool markDirty);
    void replace(const std::vector<int64_t>& lines, const Notes& notes, bool markDirty);
    void setNote(const std::optional<std::string>& note, int64_t line, bool createBookmark);
    void mergeNotes(const Notes& notes);
    // Moves the inclusive block first...last by `offset` lines, carrying the
    // bookmarks the block passes over to the other side.
    void moveLines(std::pair<int64_t, int64_t> block, int64_t offset);

    struct InsertionIndex {
        size_t index = 0;  // bookmarked lines smaller than the line
        bool found = false;
        bool operator==(const InsertionIndex&) const = default;
    };
    InsertionIndex insertionIndex(int64_t line) const;

    // Carries notes from old line positions to new ones by position.
    static Notes remapNotes(const Notes& notes, const std::vector<int64_t>& oldLines,
                            const std::vector<int64_t>& newLines);

private:
    void changed(bool markDirty);

    std::vector<int64_t> lines_;
    Notes notes_;
    bool isDirty_ = false;
};

}  // namespace tavrin::lognav
