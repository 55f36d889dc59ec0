/*
 * Turns a list of search matches into what the results show: groups by captured text, an order by
 * matched text, one row's line text, and a text file of the matched lines. The functions keep no
 * state between calls; they reread line bytes from the piece table snapshot at positions taken
 * from the matches and the line index snapshot. The list and both snapshots therefore have to
 * describe the same document content. Groups and sort orders refer to matches by position in the
 * list passed in, so they mean nothing against another list.
 */
#include "findui/FindResultsWork.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "persistence/DurableFile.h"
#include "platform/Paths.h"
#include "search/SearchReplacement.h"
#include "text/DecodeLineBytes.h"
#include "text/Regex.h"
#include "text/SearchQuery.h"
#include "tools/FindText.h"

namespace tavrin::findui {

using search::SearchMatch;

namespace {

// The bytes of a match's line, its terminator included; none when the
// line start lies after the line end.
std::optional<storage::ByteRange> lineRange(const SearchMatch& match,
                                            const storage::PieceTableSnapshot& pieces,
                                            const storage::LineIndexSnapshot& lines) {
    // The last line has no following line start, so its range runs to the end of the document.
    const uint64_t end = lines.lineStart(match.line + 1).value_or(pieces.totalLength);
    if (match.lineByteStart > end) return std::nullopt;
    return storage::ByteRange{match.lineByteStart, end};
}

// Whether the work was cancelled, looked at every few thousand matches.
bool stopped(const platform::CancellationToken* cancel, size_t i) {
    // Polls at i = 0, 4,096, 8,192 and so on; the check at 0 stops work that was cancelled before
    // it began.
    constexpr size_t kPollMask = 4'095;
    return cancel && (i & kPollMask) == 0 && cancel->isCancelled();
}

}  // namespace

// A match carries its position but no captures, so the pattern is run again over each match's line
// to recover them. The whole line is searched, not just the matched bytes, so that anchors and
// lookaround see the surrounding text.
std::vector<ResultGroup> groupMatchesByCapture(const search::SearchOptions& options,
                                               const std::vector<SearchMatch>& matches,
                                               const storage::PieceTableSnapshot& pieces,
                                               const storage::LineIndexSnapshot& lines,
                                               const platform::CancellationToken* cancel) {
    if (!options.regex) return {};
    const auto regex = search::SearchReplacement::compileSearchPattern(options);
    if (!regex) return {};
    auto matcher = regex->makeMatcher();
    std::map<std::string, std::vector<int64_t>> groups;
    for (size_t i = 0; i < matches.size(); ++i) {
        if (stopped(cancel, i)) return {};
        const SearchMatch& m = matches[i];
        // Stays the key when the line has no range, the rerun finds nothing at the match's offset,
        // or the group took no part in the match. A group that captured empty text gets an empty
        // title instead.
        std::string key = kNoCapture;
        if (const auto range = lineRange(m, pieces, lines)) {
            const std::vector<uint8_t> bytes = pieces.bytes(*range);
            auto decoded = search::SearchReplacement::decodeLineText(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            const uint64_t offset = m.matchByteStart - m.lineByteStart;
            matcher->reset(decoded.text);
            while (auto found = matcher->findNext()) {
                // Decoding can change the text's length, so the found start is mapped back to a
                // byte offset in the raw line before it is compared with the match's own.
                uint64_t start = found->start;
                if (decoded.offsetMap && start < decoded.offsetMap->size())
                    start = (*decoded.offsetMap)[start];
                // Results come left to right: earlier matches on the line are skipped, and the
                // first one at or past the offset ends the search.
                if (start < offset) continue;
                if (start == offset) {
                    const auto group = matcher->group(matcher->groupCount() > 0 ? 1 : 0);
                    if (group) key = decoded.text.substr(group->start, group->length());
                }
                break;
            }
            // The matcher outlives this line's decoded text, so it is pointed away before that
            // text is destroyed.
            matcher->reset({});
        }
        groups[key].push_back(static_cast<int64_t>(i));
    }
    std::vector<ResultGroup> out;
    out.reserve(groups.size());
    for (auto& [title, members] : groups) out.push_back({title, std::move(members)});
    // The map yields titles in byte order and the stable sort keeps it among equal sizes: a with
    // 2, b with 2 and c with 5 members come out as c, a, b.
    std::stable_sort(out.begin(), out.end(), [](const ResultGroup& a, const ResultGroup& b) {
        return a.members.size() > b.members.size();
    });
    return out;
}

std::optional<fs::path> exportMatches(const fs::path& folder, const std::string& fileName,
                                      const std::vector<SearchMatch>& matches,
                                      const storage::PieceTableSnapshot& pieces,
                                      const storage::LineIndexSnapshot& lines,
                                      const platform::CancellationToken* cancel) {
    // A new private file: never one of the same name, nor a planted link.
    auto created = platform::createExclusiveFile(folder, fileName);
    if (!created) return std::nullopt;
    constexpr size_t kFlushBytes = 4 * 1024 * 1024;
    std::string buffer;
    // The size is checked only after a line is appended, so the buffer can pass the flush mark;
    // the extra 64 KB usually avoids a reallocation then.
    buffer.reserve(kFlushBytes + 64 * 1024);
    bool ok = true;
    std::optional<int64_t> lastLine;
    for (size_t i = 0; i < matches.size(); ++i) {
        if (stopped(cancel, i)) {
            ok = false;
            break;
        }
        const SearchMatch& m = matches[i];
        if (lastLine == m.line) continue;
        const auto range = lineRange(m, pieces, lines);
        if (!range) continue;
        lastLine = m.line;
        const std::vector<uint8_t> raw = pieces.bytes(*range);
        std::string bytes(raw.begin(), raw.end());
        while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
        buffer += std::to_string(m.line + 1);
        buffer += ": ";
        buffer += bytes;
        buffer += '\n';
        if (buffer.size() >= kFlushBytes) {
            ok = persistence::writeAll(created->fd, buffer) == 0;
            buffer.clear();
            if (!ok) break;
        }
    }
    // Writes what is left below the flush mark. With no matches the file is created empty and its
    // path is still returned.
    if (ok) ok = persistence::writeAll(created->fd, buffer) == 0;
    // Runs on cancellation and failed writes too, so the descriptor is not leaked; a failing close
    // counts as a failed export because write errors can surface there.
    if (::close(created->fd) != 0) ok = false;
    if (!ok) {
        std::error_code ignored;
        fs::remove(created->path, ignored);
        return std::nullopt;
    }
    return created->path;
}

std::string resultLineText(int64_t line, const storage::PieceTableSnapshot& pieces,
                           const storage::LineIndexSnapshot& lines) {
    if (line < 0 || line >= lines.lineCount()) return {};
    const auto start = lines.lineStart(line);
    const auto end = lines.lineEnd(line);
    if (!start || !end || *start >= *end) return {};
    // The cap counts bytes, so it can cut through a multi-byte character at the end.
    const std::vector<uint8_t> bytes =
        pieces.bytes({*start, std::min(*end, *start + kResultLineBytes)});
    std::string text =
        text::decodeLineBytes(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
            .text;
    // The order matters: "abc\r\n" loses both characters, while "abc\n\r" loses only the carriage
    // return.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
}

std::vector<int64_t> orderByMatchText(const std::vector<SearchMatch>& matches,
                                      const storage::PieceTableSnapshot& pieces,
                                      const storage::LineIndexSnapshot& lines,
                                      const platform::CancellationToken* cancel) {
    std::vector<std::pair<std::string, int64_t>> keyed;
    keyed.reserve(matches.size());
    std::optional<int64_t> cachedLine;
    std::string lineText;
    for (size_t i = 0; i < matches.size(); ++i) {
        // An empty list gives the same empty answer, so a caller tells cancellation apart by the
        // token.
        if (stopped(cancel, i)) return {};
        const SearchMatch& m = matches[i];
        if (cachedLine != m.line) {
            lineText = resultLineText(m.line, pieces, lines);
            cachedLine = m.line;
        }
        const uint64_t size = lineText.size();
        // Clamping keeps substr in range. In a 5,000-byte ASCII line, cut to 4,096, a match of 5
        // bytes at 4,094 gets a two-byte key, and one at 4,500 gets an empty key, which sorts
        // first.
        const uint64_t start = std::min<uint64_t>(size, m.matchByteStart - m.lineByteStart);
        const uint64_t end = std::min<uint64_t>(size, start + m.matchByteLength);
        const std::string key =
            text::decodeLineBytes(std::string_view(lineText).substr(start, end - start)).text;
        // Composing makes an accented letter compare equal whether it is stored as one code point
        // or as a letter plus a combining mark.
        keyed.emplace_back(tools::composedUtf8(key), static_cast<int64_t>(i));
    }
    // UTF-8 byte order is code point order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Entry k is the list position of the match shown k-th: texts b, a, b give 1, 0, 2.
    std::vector<int64_t> order;
    order.reserve(keyed.size());
    for (const auto& entry : keyed) order.push_back(entry.second);
    return order;
}

std::string exportFileName(const fs::path& documentURL, const std::string& stamp) {
    return exportTitle(documentURL) + " " + stamp + ".txt";
}

// Only the last extension is dropped: "server.log.gz" becomes "server.log (matches)".
std::string exportTitle(const fs::path& documentURL) {
    return documentURL.stem().string() + " (matches)";
}

}  // namespace tavrin::findui
