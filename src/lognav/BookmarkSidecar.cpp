/*
 * Saves bookmarks as anchors in JSON and finds their lines again after the text has changed.
 * makeBookmarkAnchors records each line's number, hash and start offset, write and read store and
 * load them through the sidecar helpers, and restore runs them one by one through a RestorePass.
 * An anchor with a hash is tried at its stored line, then at its stored offset, then by a search
 * nearby, and ends in exactly one of the summary's four counts. The anchors of a pass share its
 * used lines and hash cache, so their order matters: the first to claim a line gets it.
 */
#include "lognav/BookmarkSidecar.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "lognav/Sha256.h"
#include "lognav/SidecarFiles.h"
#include "lognav/SidecarJson.h"
#include "platform/ByteCountFormatter.h"

namespace tavrin::lognav {

namespace {

std::string countSentence(int64_t count, std::string_view tail) {
    std::string out = std::to_string(count) + " bookmark";
    if (count != 1) out += "s";
    out += tail;
    return out;
}

// One re-anchoring pass: the used lines, the placements and the hash cache.
struct RestorePass {
    const storage::SnapshotReader& source;
    int64_t lineCount;
    BookmarkRestoreSummary summary;
    std::unordered_set<int64_t> used;
    std::unordered_map<int64_t, std::optional<std::string>> hashes;

    // Anchors close together search overlapping ranges, so each line is hashed at most once per
    // pass. A line that could not be hashed is cached too, as an empty optional. The returned
    // reference stays valid while the map grows, since unordered_map does not move its elements.
    const std::optional<std::string>& hashOf(int64_t line) {
        auto it = hashes.find(line);
        if (it == hashes.end())
            it = hashes.emplace(line, BookmarkAnchor::contentHashOfLine(line, source)).first;
        return it->second;
    }

    bool hashMatches(int64_t line, const std::string& hash) {
        const auto& lineHash = hashOf(line);
        return lineHash && *lineHash == hash;
    }

    // Places the anchor on `line`; false when the line already had one (the
    // notes are then combined).
    bool place(int64_t line, const std::optional<std::string>& note) {
        const bool hasNote = note && !note->empty();
        // The line is already taken, so only the note can still be added. Notes "a" and "b" become
        // "a | b", while a note equal to the whole existing text is not repeated.
        if (used.contains(line)) {
            if (!hasNote) return false;
            auto existing = summary.anchoredNotes.find(line);
            if (existing == summary.anchoredNotes.end()) {
                summary.anchoredNotes[line] = *note;
            } else if (existing->second != *note) {
                existing->second += " | " + *note;
            }
            return false;
        }
        used.insert(line);
        summary.anchoredLines.push_back(line);
        if (hasNote) summary.anchoredNotes[line] = *note;
        return true;
    }

    std::optional<int64_t> offsetLine(uint64_t offset) const {
        auto line = source.lineContaining(offset);
        if (line && *line >= 0 && *line < lineCount) return line;
        return std::nullopt;
    }

    void restore(const BookmarkAnchor& anchor) {
        // Lines written by this system are never negative; a damaged
        // sidecar's negative line is treated as out of range.
        const bool storedLineValid = anchor.line >= 0 && anchor.line < lineCount;
        // Without a hash nothing can be verified, so the stored line is taken as it stands and
        // counts as low confidence at best.
        if (anchor.contentHash.empty()) {
            if (storedLineValid && place(anchor.line, anchor.note)) {
                ++summary.lowConfidenceCount;
            } else {
                ++summary.discardedCount;
            }
            return;
        }
        const auto byOffset = offsetLine(anchor.byteOffset);
        std::vector<int64_t> candidates;
        if (storedLineValid) candidates.push_back(anchor.line);
        // The stored line goes first and wins when both match. The offset helps when an earlier
        // edit changed the line count but not the byte count.
        if (byOffset && *byOffset != anchor.line) candidates.push_back(*byOffset);
        for (int64_t candidate : candidates) {
            if (!hashMatches(candidate, anchor.contentHash)) continue;
            if (place(candidate, anchor.note)) {
                ++summary.exactCount;
            } else {
                // The content was found but another anchor holds the line. The search ends here
                // even so, and place has already merged the note.
                ++summary.discardedCount;
            }
            return;
        }
        const int64_t centre = storedLineValid ? anchor.line : byOffset ? *byOffset : lineCount - 1;
        const int64_t first = std::max<int64_t>(0, centre - kBookmarkSearchRadius);
        const int64_t last = std::min(centre + kBookmarkSearchRadius, lineCount - 1);
        std::vector<int64_t> matches;
        for (int64_t line = first; line <= last; ++line) {
            if (hashMatches(line, anchor.contentHash)) matches.push_back(line);
        }
        if (matches.empty()) {
            ++summary.discardedCount;
            return;
        }
        if (matches.size() == 1) {
            if (place(matches[0], anchor.note)) {
                ++summary.repositionedCount;
            } else {
                ++summary.discardedCount;
            }
            return;
        }
        // Distance in bytes between a line's start and the stored offset, taken larger minus
        // smaller because the values are unsigned. A line without a known start counts as if it
        // began at offset 0.
        auto distance = [&](int64_t line) -> uint64_t {
            auto start = source.lineStart(line);
            if (!start) return anchor.byteOffset;
            return *start > anchor.byteOffset ? *start - anchor.byteOffset
                                              : anchor.byteOffset - *start;
        };
        // The matches were collected in ascending order, and the stable sort keeps that order for
        // equal distances, so a tie goes to the lower line.
        std::stable_sort(matches.begin(), matches.end(),
                         [&](int64_t a, int64_t b) { return distance(a) < distance(b); });
        const int64_t chosen = matches[0];
        if (!place(chosen, anchor.note)) {
            ++summary.discardedCount;
            return;
        }
        const bool ambiguous = std::any_of(matches.begin() + 1, matches.end(), [&](int64_t other) {
            return std::llabs(other - chosen) <= kBookmarkAmbiguityLines;
        });
        if (ambiguous) {
            ++summary.lowConfidenceCount;
        } else {
            ++summary.repositionedCount;
        }
    }
};

}  // namespace

// Hashes the line's raw bytes after dropping one trailing CR, LF or CRLF, so a change of line
// endings alone keeps the hash. Gives nothing for a line out of range or without a known start.
std::optional<std::string> BookmarkAnchor::contentHashOfLine(
    int64_t line, const storage::SnapshotReader& source) {
    if (line < 0 || line >= source.lineCount()) return std::nullopt;
    auto start = source.lineStart(line);
    if (!start) return std::nullopt;
    uint64_t end = source.lineEnd(line).value_or(source.totalLength());
    if (*start < end) {
        auto last = source.byte(end - 1);
        if (last == 13) {
            end -= 1;
        } else if (last == 10) {
            end -= 1;
            if (*start < end && source.byte(end - 1) == 13) end -= 1;
        }
    }
    // The cut comes after the terminator is removed, so two lines that differ only past the first
    // 65,536 bytes share a hash.
    end = std::min(end, *start + kBookmarkHashedLineBytes);
    // An empty line gets the hash of no bytes, not an absent one, so all blank lines share it and
    // a bookmark on one can match another nearby.
    if (*start >= end) return sha256Hex(std::span<const uint8_t>());
    auto bytes = source.bytes(*start, end);
    return sha256Hex(std::span<const uint8_t>(bytes));
}

std::optional<std::filesystem::path> BookmarkSidecar::directory() {
    return sidecar::directory(kFolderName);
}

std::optional<std::filesystem::path> BookmarkSidecar::url(std::string_view documentPath) {
    return sidecar::url(kFolderName, documentPath);
}

bool BookmarkSidecar::exists(std::string_view documentPath) {
    auto file = url(documentPath);
    if (!file) return false;
    struct stat st {};
    return ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void BookmarkSidecar::write(const std::vector<BookmarkAnchor>& anchors,
                            std::string_view documentPath) {
    sidecar::writeEncoded(kFolderName, documentPath,
                          BookmarkSidecar{std::string(documentPath), anchors}, anchors.empty());
}

void BookmarkSidecar::copy(std::string_view fromPath, std::string_view toPath) {
    if (fromPath == toPath) return;
    auto from = url(fromPath);
    auto to = url(toPath);
    if (!from || !to || !exists(fromPath)) return;
    sidecar::copy(kFolderName, *from, *to, sidecar::decodes<BookmarkSidecar>);
}

std::optional<std::vector<BookmarkAnchor>> BookmarkSidecar::read(std::string_view documentPath) {
    auto stored = sidecar::readDecoded<BookmarkSidecar>(kFolderName, documentPath);
    if (!stored) return std::nullopt;
    return std::move(stored->bookmarks);
}

std::string BookmarkSidecar::encode() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& anchor : bookmarks) {
        nlohmann::ordered_json entry;
        entry["line"] = anchor.line;
        entry["contentHash"] = anchor.contentHash;
        entry["byteOffset"] = anchor.byteOffset;
        // An absent note is left out; decode takes a missing or null note as absent.
        if (anchor.note) entry["note"] = *anchor.note;
        list.push_back(std::move(entry));
    }
    return sidecar::encodeFrame(filePath, "bookmarks", std::move(list));
}

std::expected<BookmarkSidecar, std::string> BookmarkSidecar::decode(
    std::span<const uint8_t> bytes) {
    BookmarkSidecar out;
    // The callback returns nothing to accept an entry, or a message to reject it. An accepted
    // entry goes straight into out, which is handed back only when the whole frame decodes.
    auto path = sidecar::decodeFrame(
        bytes, "bookmarks", "bookmark",
        [&](const nlohmann::json& entry) -> std::optional<std::string> {
            auto line = entry.find("line");
            auto hash = entry.find("contentHash");
            auto offset = entry.find("byteOffset");
            if (line == entry.end() || !sidecar::isInt64(*line)) return "bad \"line\"";
            if (hash == entry.end() || !hash->is_string()) return "bad \"contentHash\"";
            // The JSON library parses non-negative integers as unsigned, and those may exceed
            // int64_t. The signed comparison therefore runs only on the rest, where it refuses
            // negative offsets.
            if (offset == entry.end() || !offset->is_number_integer() ||
                (!offset->is_number_unsigned() && offset->get<int64_t>() < 0)) {
                return "bad \"byteOffset\"";
            }
            BookmarkAnchor anchor;
            anchor.line = line->get<int64_t>();
            anchor.contentHash = hash->get<std::string>();
            anchor.byteOffset = offset->get<uint64_t>();
            auto note = entry.find("note");
            if (note != entry.end() && !note->is_null()) {
                if (!note->is_string()) return "bad \"note\"";
                anchor.note = note->get<std::string>();
            }
            out.bookmarks.push_back(std::move(anchor));
            return std::nullopt;
        });
    if (!path) return std::unexpected(std::move(path.error()));
    out.filePath = std::move(*path);
    return out;
}

BookmarkRestoreSummary BookmarkSidecar::restore(const std::vector<BookmarkAnchor>& anchors,
                                                const storage::SnapshotReader& source) {
    RestorePass pass{source, source.lineCount(), {}, {}, {}};
    // Without lines there is nowhere to place an anchor, and lineCount - 1 would give -1 as a
    // search centre.
    if (pass.lineCount < 1) {
        pass.summary.discardedCount = static_cast<int64_t>(anchors.size());
        return pass.summary;
    }
    for (const auto& anchor : anchors) pass.restore(anchor);
    return pass.summary;
}

std::optional<std::string> BookmarkSidecar::restoreMessage(int64_t repositioned,
                                                           int64_t lowConfidence,
                                                           int64_t discarded) {
    std::vector<std::string> sentences;
    if (repositioned >= 1) {
        sentences.push_back(
            countSentence(repositioned, " repositioned due to file changes. Verify positions."));
    }
    if (lowConfidence >= 1) {
        sentences.push_back(countSentence(
            lowConfidence,
            " could not be reliably restored and were placed approximately. Review recommended."));
    }
    if (discarded >= 1) {
        sentences.push_back(countSentence(
            discarded, " could not be restored (file content changed significantly)."));
    }
    if (sentences.empty()) return std::nullopt;
    std::string out = sentences[0];
    for (size_t i = 1; i < sentences.size(); ++i) out += " " + sentences[i];
    return out;
}

std::string restoredBookmarksMessage(int64_t exactCount) {
    return "Restored " + platform::formatGroupedInteger(exactCount) +
           (exactCount == 1 ? " bookmark" : " bookmarks");
}

std::string catchUpReanchorMessage(int64_t placed, int64_t discarded) {
    std::string out =
        platform::formatGroupedInteger(placed) + (placed == 1 ? " bookmark" : " bookmarks");
    if (discarded >= 1) {
        return out + " re-anchored; " + platform::formatGroupedInteger(discarded) +
               " fell outside the caught-up window";
    }
    return out + " re-anchored after Catch Up";
}

std::string catchUpAnchorsDroppedLogLine(int64_t anchors, uint64_t pieceVersion,
                                         uint64_t currentVersion) {
    return "Tavrin: " + std::to_string(anchors) +
           " bookmark anchors dropped after Catch Up; the document was edited during both "
           "re-anchor passes (piece "
           "version " +
           std::to_string(pieceVersion) + ", now " + std::to_string(currentVersion) + ")";
}

std::vector<BookmarkAnchor> makeBookmarkAnchors(const std::vector<int64_t>& lines,
                                                const std::map<int64_t, std::string>& notes,
                                                const storage::SnapshotReader& source) {
    std::vector<BookmarkAnchor> out;
    out.reserve(lines.size());
    const int64_t count = source.lineCount();
    for (int64_t line : lines) {
        // Filled where it stands: moving a local anchor in made GCC 12 with
        // the address sanitizer warn that its note might be uninitialised.
        BookmarkAnchor& anchor = out.emplace_back();
        anchor.line = line;
        if (auto note = notes.find(line); note != notes.end()) anchor.note = note->second;
        if (line >= 0 && line < count) {
            auto start = source.lineStart(line);
            auto hash = BookmarkAnchor::contentHashOfLine(line, source);
            // Both are set or neither, which keeps the offset at 0 whenever the hash is empty.
            // mergeStoredAnchors relies on that to spot unreadable lines.
            if (start && hash) {
                anchor.contentHash = *hash;
                anchor.byteOffset = *start;
            }
        }
    }
    return out;
}

std::vector<BookmarkAnchor> mergeStoredAnchors(const std::vector<BookmarkAnchor>& stored,
                                               const std::vector<BookmarkAnchor>& current) {
    std::vector<BookmarkAnchor> out = stored;
    // The last stored anchor with a hash at each offset.
    std::unordered_map<uint64_t, size_t> byOffset;
    for (size_t i = 0; i < stored.size(); ++i) {
        if (!stored[i].contentHash.empty()) byOffset[stored[i].byteOffset] = i;
    }
    for (const auto& anchor : current) {
        // An offset of 0 here is only the default, since a line after the first cannot start at 0.
        // Matching by offset could wrongly tie the anchor to the first line's stored one, so it is
        // appended.
        if (anchor.contentHash.empty() && anchor.byteOffset == 0 && anchor.line > 0) {
            out.push_back(anchor);
            continue;
        }
        auto found = byOffset.find(anchor.byteOffset);
        // Equal offsets are not enough when the current hash is known: after an edit other content
        // may start there, and the current anchor is then appended as a separate one.
        if (found != byOffset.end() && (anchor.contentHash.empty() ||
                                        anchor.contentHash == stored[found->second].contentHash)) {
            // An index into stored is good for out as well, because out began as its copy and only
            // grows at the end. An absent or empty current note leaves the stored note alone.
            if (anchor.note && !anchor.note->empty()) out[found->second].note = anchor.note;
            continue;
        }
        out.push_back(anchor);
    }
    return out;
}

}  // namespace tavrin::lognav
