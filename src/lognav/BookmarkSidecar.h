#pragma once
// Bookmarks kept across runs: one JSON sidecar per document path, holding an
// anchor per bookmark (line, content hash, byte offset, note), and the
// re-anchoring of stored anchors against the current text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/SnapshotReader.h"

namespace tavrin::lognav {

// Only the first this many bytes of a line count for its content hash.
inline constexpr uint64_t kBookmarkHashedLineBytes = 65'536;
// How far (in lines, either side) a moved bookmark's content is sought.
inline constexpr int64_t kBookmarkSearchRadius = 500;
// Two matches this close (in lines) make a placement uncertain.
inline constexpr int64_t kBookmarkAmbiguityLines = 10;

struct BookmarkAnchor {
    int64_t line = 0;
    std::string contentHash;  // 64 lowercase hex digits; empty when the line was not readable
    uint64_t byteOffset = 0;  // 0 when the hash is empty
    std::optional<std::string> note;
    bool operator==(const BookmarkAnchor&) const = default;

    // SHA-256 of the line without its terminator (first 64 KiB only). (The
    // field above holds the stored hash, hence the longer name.)
    static std::optional<std::string> contentHashOfLine(int64_t line,
                                                        const storage::SnapshotReader& source);
};

struct BookmarkRestoreSummary {
    std::vector<int64_t> anchoredLines;  // in placement order
    int64_t exactCount = 0;
    int64_t repositionedCount = 0;
    int64_t lowConfidenceCount = 0;
    int64_t discardedCount = 0;
    std::map<int64_t, std::string> anchoredNotes;
    bool operator==(const BookmarkRestoreSummary&) const = default;
};

struct BookmarkSidecar {
    std::string filePath;
    std::vector<BookmarkAnchor> bookmarks;
    bool operator==(const BookmarkSidecar&) const = default;

    static constexpr const char* kFolderName = "Bookmarks";

    // Application Support/Tavrin/Bookmarks (not created).
    static std::optional<std::filesystem::path> directory();
    static std::optional<std::filesystem::path> url(std::string_view documentPath);
    static bool exists(std::string_view documentPath);
    // Writes the anchors atomically; an empty list removes the sidecar.
    static void write(const std::vector<BookmarkAnchor>& anchors, std::string_view documentPath);
    static void copy(std::string_view fromPath, std::string_view toPath);
    // The stored anchors; absent when the file is missing, unreadable or
    // does not decode as a whole.
    static std::optional<std::vector<BookmarkAnchor>> read(std::string_view documentPath);

    std::string encode() const;
    static std::expected<BookmarkSidecar, std::string> decode(std::span<const uint8_t> bytes);

    // Re-anchors stored anchors against the current text. Pure.
    static BookmarkRestoreSummary restore(const std::vector<BookmarkAnchor>& anchors,
                                          const storage::SnapshotReader& source);
    static std::optional<std::string> restoreMessage(int64_t repositioned, int64_t lowConfidence,
                                                     int64_t discarded);
};

// The window's status texts after a restore and a Catch Up (counts with digit
// grouping), and the log line for anchors dropped after two Catch Up passes.
std::string restoredBookmarksMessage(int64_t exactCount);
std::string catchUpReanchorMessage(int64_t placed, int64_t discarded);
std::string catchUpAnchorsDroppedLogLine(int64_t anchors, uint64_t pieceVersion,
                                         uint64_t currentVersion);

// One anchor per bookmarked line, in ascending order; lines that are not
// indexed get an empty hash and offset 0.
std::vector<BookmarkAnchor> makeBookmarkAnchors(const std::vector<int64_t>& lines,
                                                const std::map<int64_t, std::string>& notes,
                                                const storage::SnapshotReader& source);

// Combines the anchors already stored (bookmarks not yet restored) with the
// current ones before an immediate write: stored anchors first, current ones
// matched by byte offset update the stored note or are appended.
std::vector<BookmarkAnchor> mergeStoredAnchors(const std::vector<BookmarkAnchor>& stored,
                                               const std::vector<BookmarkAnchor>& current);

}  // namespace tavrin::lognav
