#include "tools/FindInFilesScan.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/ByteCountFormatter.h"
#include "search/ByteFinder.h"
#include "text/DecodeLineBytes.h"
#include "text/SearchQuery.h"
#include "tools/FindText.h"

namespace tavrin::tools {

std::string reasons::overCap() {
    return "over the " + platform::formatByteCount(static_cast<uint64_t>(kScanSizeCap)) +
           " scan cap";
}

namespace {

std::function<int(size_t)>& readHook() {
    static std::function<int(size_t)> hook;
    return hook;
}
thread_local size_t readIndex = 0;

// A read that repeats on EINTR: the byte count, 0 at the end, -1 on error.
ssize_t readSome(int fd, uint8_t* into, size_t size) {
    if (readHook()) {
        if (const int error = readHook()(readIndex++)) {
            errno = error;
            return -1;
        }
    }
    for (;;) {
        const ssize_t n = ::read(fd, into, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Appends up to `size` bytes read from `fd` to `into` without clearing the
// room first; the result of the read.
ssize_t appendRead(std::string& into, int fd, size_t size) {
    ssize_t result = 0;
    const size_t old = into.size();
    into.resize_and_overwrite(old + size, [&](char* data, size_t) {
        result = readSome(fd, reinterpret_cast<uint8_t*>(data + old), size);
        return old + static_cast<size_t>(std::max<ssize_t>(result, 0));
    });
    return result;
}

void closeScannedFileQuietly(int fd) {
    if (fd >= 0) (void)::close(fd);
}

// The preview of a line of the text scan: its first 200 characters decoded
// (invalid bytes as U+FFFD), one trailing CR removed, spaces and tabs trimmed.
std::string textPreview(std::string_view line) {
    // Only the start of the line is decoded; a prefix that does not hold 200
    // characters falls back to the whole line.
    constexpr size_t kPrefix = 8192;
    std::string_view prefix = line;
    if (line.size() > kPrefix) {
        size_t cut = kPrefix;
        while (cut > kPrefix - 4 && (static_cast<uint8_t>(line[cut]) & 0xC0) == 0x80) --cut;
        prefix = line.substr(0, cut);
    }
    std::string decoded =
        text::isValidUtf8(prefix) ? std::string(prefix) : text::decodeLineBytes(prefix).text;
    std::string_view first = firstGraphemes(decoded, kPreviewCharacters);
    if (first.size() == decoded.size() && prefix.size() < line.size()) {
        decoded = text::decodeLineBytes(line).text;
        first = firstGraphemes(decoded, kPreviewCharacters);
    }
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    return std::string(trimSpacesAndTabs(first));
}

// Matching of the lines of one file, shared by the whole-line and the
// very-long-line paths of the text scan.
class LineMatcher {
public:
    LineMatcher(const ScanQuery& query, int64_t remaining, std::vector<FileMatch>& out,
                const fs::path& file)
        : query_(query), remaining_(remaining), out_(out), file_(file) {
        if (query.regex) {
            matcher_ = query.regex->makeMatcher();
            if (query.caseSensitive) {
                if (auto literal = text::requiredLiteral(query.query, true))
                    prefilter_.assign(literal->begin(), literal->end());
            }
        } else {
            needle_ = query.caseSensitive ? query.query : lowercaseUtf8(query.query);
            // A line never holds its line feed.
            neverMatches_ = needle_.find('\n') != std::string::npos;
            needleIsAscii_ = text::isAscii(needle_);
        }
    }

    bool full() const { return static_cast<int64_t>(out_.size()) >= remaining_; }
    const std::string& needle() const { return needle_; }
    bool usesRegex() const { return matcher_ != nullptr; }

    // Whether one line (without its line feed) matches.
    bool lineMatches(std::string_view line) {
        if (!matcher_)
            return !neverMatches_ && dataContainsNeedle(line, needle_, query_.caseSensitive);
        return regexFinds(line);
    }

    // Whether the regular expression matches anywhere in the decoded bytes.
    bool regexFinds(std::string_view bytes) {
        if (text::isValidUtf8(bytes)) {
            matcher_->reset(bytes);
            return matcher_->findNext().has_value();
        }
        const std::string decoded = text::decodeLineBytes(bytes).text;
        matcher_->reset(decoded);
        return matcher_->findNext().has_value();
    }

    void add(int64_t line, std::string preview) {
        if (!full()) out_.push_back(FileMatch{file_, line, std::move(preview)});
    }

    // Tests every line of `block`, which holds whole lines each ending with
    // a line feed; `line` is the number of its first line and is advanced
    // past the block (or to where the cap stopped it).
    void scanLines(std::string_view block, int64_t& line) {
        size_t pos = 0;
        const std::string_view searched = candidateText(block);
        while (pos < block.size() && !full()) {
            const size_t hit = nextCandidate(searched, pos);
            if (hit == std::string_view::npos) {
                line += std::count(block.begin() + static_cast<ptrdiff_t>(pos), block.end(), '\n');
                return;
            }
            size_t lineStart = pos;
            if (hit > pos) {
                const void* lf = ::memrchr(block.data() + pos, '\n', hit - pos);
                if (lf) {
                    lineStart =
                        static_cast<size_t>(static_cast<const char*>(lf) - block.data()) + 1;
                    line += std::count(block.begin() + static_cast<ptrdiff_t>(pos),
                                       block.begin() + static_cast<ptrdiff_t>(lineStart), '\n');
                }
            }
            const size_t lineEnd = block.find('\n', hit);
            const std::string_view text = block.substr(lineStart, lineEnd - lineStart);
            // A literal hit of the byte search is a match as it stands.
            if (candidatesAreHits_ || lineMatches(text)) add(line, textPreview(text));
            ++line;
            pos = lineEnd + 1;
        }
    }

private:
    // The text the candidates are searched in: the block, or its lowered
    // copy when a literal ignores case and the block is ASCII (lowering is
    // then byte for byte, so offsets agree).
    std::string_view candidateText(std::string_view block) {
        candidatesAreHits_ = false;
        everyLine_ = false;
        if (matcher_) {
            everyLine_ = prefilter_.empty();
            return block;
        }
        if (neverMatches_) return block;
        if (query_.caseSensitive) {
            candidatesAreHits_ = true;
            return block;
        }
        // Lowering ASCII letters byte for byte finds exactly the lines that
        // hold an ASCII query after full lowering, unless a line holds one of
        // the two characters whose full lowercase has an ASCII letter
        // (U+0130 and U+212A). Other text is lowered line by line.
        if (!text::isAscii(block) &&
            (!needleIsAscii_ || block.find("\xC4\xB0") != std::string_view::npos ||
             block.find("\xE2\x84\xAA") != std::string_view::npos)) {
            everyLine_ = true;
            return block;
        }
        thread_local std::string lowered;
        lowered.assign(block);
        search::asciiLowercaseBytes(reinterpret_cast<uint8_t*>(lowered.data()), lowered.size());
        candidatesAreHits_ = true;
        return lowered;
    }

    // Offset of the next place a match may start at or after `pos`, npos
    // when no later line can match.
    size_t nextCandidate(std::string_view searched, size_t pos) const {
        if (everyLine_) return pos;
        if (!matcher_ && neverMatches_) return std::string_view::npos;
        const std::string& needle = matcher_ ? prefilter_ : needle_;
        const uint8_t* base = reinterpret_cast<const uint8_t*>(searched.data());
        const uint8_t* found =
            search::findBytes(base + pos, searched.size() - pos,
                              reinterpret_cast<const uint8_t*>(needle.data()), needle.size());
        return found ? static_cast<size_t>(found - base) : std::string_view::npos;
    }

    const ScanQuery& query_;
    const int64_t remaining_;
    std::vector<FileMatch>& out_;
    const fs::path& file_;
    std::unique_ptr<text::RegexMatcher> matcher_;
    std::string needle_;
    std::string prefilter_;
    bool needleIsAscii_ = false;
    bool neverMatches_ = false;
    bool candidatesAreHits_ = false;
    bool everyLine_ = false;
};

// Decodes UTF-16 with the byte order of its mark; none when the bytes are
// not well-formed UTF-16 (odd length, unpaired surrogate).
std::optional<std::u16string> decodeUtf16(std::string_view bytes) {
    const bool little = static_cast<uint8_t>(bytes[0]) == 0xFF;
    bytes.remove_prefix(2);
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::u16string out(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i) {
        const auto lo = static_cast<uint8_t>(bytes[2 * i + (little ? 0 : 1)]);
        const auto hi = static_cast<uint8_t>(bytes[2 * i + (little ? 1 : 0)]);
        out[i] = static_cast<char16_t>(lo | (hi << 8));
    }
    for (size_t i = 0; i < out.size(); ++i) {
        if (U16_IS_LEAD(out[i])) {
            if (i + 1 >= out.size() || !U16_IS_TRAIL(out[i + 1])) return std::nullopt;
            ++i;
        } else if (U16_IS_TRAIL(out[i])) {
            return std::nullopt;
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (size_t i = 0; i < units.size();) {
        UChar32 c = 0;
        U16_NEXT(units.data(), i, units.size(), c);
        uint8_t buffer[4];
        size_t length = 0;
        U8_APPEND_UNSAFE(buffer, length, c);
        out.append(reinterpret_cast<const char*>(buffer), length);
    }
    return out;
}

FileScanResult scanUtf16(int fd, const fs::path& file, const std::string& name,
                         const ScanQuery& query, int64_t remaining) {
    FileScanResult result;
    (void)::lseek(fd, 0, SEEK_SET);
    std::string bytes;
    bool failed = false;
    for (;;) {
        const ssize_t n = appendRead(bytes, fd, kReadBytes);
        if (n < 0) failed = true;
        if (n <= 0) break;
    }
    closeScannedFileQuietly(fd);
    const auto units = failed ? std::nullopt : decodeUtf16(bytes);
    if (!units) {
        result.note = SkipNote{name, reasons::kUtf16DidNotDecode};
        return result;
    }
    const std::string needle =
        query.regex ? std::string()
                    : composedUtf8(query.caseSensitive ? query.query : lowercaseUtf8(query.query));
    std::unique_ptr<text::RegexMatcher> matcher =
        query.regex ? query.regex->makeMatcher() : nullptr;
    const std::u16string_view all(*units);
    size_t start = 0;
    for (int64_t line = 0;; ++line) {
        if (static_cast<int64_t>(result.matches.size()) >= remaining) break;
        size_t end = start;
        while (end < all.size() && all[end] != u'\n' && all[end] != u'\r') ++end;
        const std::string text = utf16ToUtf8(all.substr(start, end - start));
        bool matched = false;
        if (matcher) {
            matcher->reset(text);
            matched = matcher->findNext().has_value();
        } else {
            const std::string haystack =
                composedUtf8(query.caseSensitive ? text : lowercaseUtf8(text));
            matched = haystack.find(needle) != std::string::npos;
        }
        if (matched) {
            result.matches.push_back(FileMatch{
                file, line, trimUnicodeSpacesAndTabs(firstGraphemes(text, kPreviewCharacters))});
        }
        if (end >= all.size()) break;
        start =
            end + ((all[end] == u'\r' && end + 1 < all.size() && all[end + 1] == u'\n') ? 2 : 1);
    }
    return result;
}

}  // namespace

std::vector<std::string> filePatterns(std::string_view field) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= field.size(); ++i) {
        if (i == field.size() || field[i] == ';' || field[i] == ' ') {
            if (i > start) out.emplace_back(field.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

bool nameMatchesPatterns(const std::string& name, const std::vector<std::string>& patterns) {
    if (patterns.empty()) return true;
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
    });
}

std::expected<std::shared_ptr<const text::Regex>, text::RegexError> compileFindRegex(
    std::string_view query, bool caseSensitive) {
    text::RegexOptions options;
    options.unicodeWordBoundaries = true;
    options.anchorsMatchLines = true;
    options.caseInsensitive = !caseSensitive;
    return text::Regex::compile(query, options);
}

bool dataContainsNeedle(std::string_view haystack, std::string_view needle, bool caseSensitive) {
    if (needle.empty()) return false;
    if (caseSensitive) return haystack.find(needle) != std::string_view::npos;
    return lowercaseUtf8(haystack).find(needle) != std::string::npos;
}

void setScanReadHook(std::function<int(size_t readIndex)> hook) {
    readHook() = std::move(hook);
}

FileScanResult scanFile(const fs::path& file, const ScanQuery& query,
                        const platform::CancellationToken& cancellation, int64_t remaining) {
    FileScanResult result;
    readIndex = 0;
    const std::string name = file.filename().string();
    // A link or a FIFO put in the file's place is refused, not followed or
    // waited on.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        closeScannedFileQuietly(fd);
        result.note = SkipNote{name, reasons::kUnreadable};
        return result;
    }
    uint8_t sniff[kSniffBytes];
    const ssize_t sniffed = readSome(fd, sniff, sizeof sniff);
    if (sniffed <= 0) {
        closeScannedFileQuietly(fd);
        result.note = SkipNote{name, reasons::kUnreadable};
        return result;
    }
    const auto sniffSize = static_cast<size_t>(sniffed);
    if (sniffSize >= 2 &&
        ((sniff[0] == 0xFF && sniff[1] == 0xFE) || (sniff[0] == 0xFE && sniff[1] == 0xFF)))
        return scanUtf16(fd, file, name, query, remaining);
    if (std::memchr(sniff, 0, sniffSize)) {
        closeScannedFileQuietly(fd);
        result.note = SkipNote{name, reasons::kBinary};
        return result;
    }

    (void)::lseek(fd, 0, SEEK_SET);
    LineMatcher lines(query, remaining, result.matches, file);
    const size_t keep = lines.usesRegex() ? 0 : std::max<size_t>(lines.needle().size(), 1) - 1;
    // The buffers stay with the walking thread from file to file: fresh
    // 4 MiB buffers per file would cost more than reading small files.
    thread_local std::string pending;
    thread_local std::string chunk;
    pending.clear();
    chunk.clear();
    std::string overlap;
    int64_t line = 0;
    bool matched = false;
    bool longLine = false;
    bool sawLongLine = false;
    bool readError = false;
    // Keeps the last `keep` bytes of a window, so that a query straddling
    // two reads of a very long line is still found.
    auto tailOf = [keep](std::string_view window) {
        return std::string(window.size() > keep ? window.substr(window.size() - keep) : window);
    };
    while (!cancellation.isCancelled() && !lines.full()) {
        if (longLine) chunk.clear();
        const ssize_t n = appendRead(longLine ? chunk : pending, fd, kReadBytes);
        if (n < 0) readError = true;
        if (n <= 0) break;

        if (longLine) {
            const size_t lf = chunk.find('\n');
            if (lf == std::string::npos) {
                overlap += chunk;
                if (!matched && !lines.usesRegex()) matched = lines.lineMatches(overlap);
                overlap = tailOf(overlap);
                continue;  // the very long line goes on: the mode stays
            }
            overlap.append(chunk, 0, lf);
            if (!matched && !lines.usesRegex()) matched = lines.lineMatches(overlap);
            if (matched) lines.add(line, kLongLinePreview);
            ++line;
            overlap.clear();
            pending.assign(chunk, lf + 1);
            matched = false;
            longLine = false;
        }

        const size_t lastLF = pending.rfind('\n');
        if (lastLF != std::string::npos) {
            lines.scanLines(std::string_view(pending).substr(0, lastLF + 1), line);
            pending.erase(0, lastLF + 1);
        }
        if (!lines.full() && pending.size() > kLongLineBytes) {
            matched = lines.usesRegex() ? lines.regexFinds(pending) : lines.lineMatches(pending);
            overlap = tailOf(pending);
            pending.clear();
            longLine = true;
            sawLongLine = true;
        }
    }
    if (longLine) {
        if (matched) lines.add(line, kLongLinePreview);
    } else if (!pending.empty() && !lines.full()) {
        if (lines.lineMatches(pending)) lines.add(line, textPreview(pending));
    }
    closeScannedFileQuietly(fd);
    if (readError)
        result.note = SkipNote{name, reasons::kReadError};
    else if (sawLongLine && lines.usesRegex())
        result.note = SkipNote{name, reasons::kRegexLongLine};
    return result;
}

namespace {

// The names in a folder, sorted bytewise; none when it cannot be listed.
std::optional<std::vector<std::string>> sortedNames(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> names;
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

void scanFolder(const fs::path& root, const std::vector<std::string>& patterns,
                const ScanQuery& query, const platform::CancellationToken& cancellation,
                const std::function<void(ScanBatch)>& post) {
    int64_t searched = 0;
    int64_t matchedFiles = 0;
    int64_t total = 0;
    ScanBatch pending;
    auto postBatch = [&](bool done) {
        if (!done && pending.matches.empty() && pending.skips.empty()) return;
        pending.done = done;
        pending.totalMatches = total;
        pending.scannedFiles = searched;
        pending.matchedFiles = matchedFiles;
        post(std::exchange(pending, ScanBatch{}));
    };

    // The folders being walked, each with its sorted names and the next one.
    struct Level {
        fs::path folder;
        std::vector<std::string> names;
        size_t next = 0;
    };
    std::vector<Level> levels;
    if (auto names = sortedNames(root)) levels.push_back({root, std::move(*names)});
    while (!levels.empty()) {
        if (levels.back().next == levels.back().names.size()) {
            levels.pop_back();
            continue;
        }
        if (cancellation.isCancelled() || total >= kScanMatchCap) break;
        Level& level = levels.back();
        const std::string name = level.names[level.next++];
        const fs::path path = level.folder / name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        // Hidden: neither searched nor entered.
        if (!name.empty() && name.front() == '.') continue;
        if (S_ISDIR(st.st_mode)) {
            // An unreadable subfolder is left out without a note.
            if (auto names = sortedNames(path)) levels.push_back({path, std::move(*names)});
            continue;
        }
        if (!S_ISREG(st.st_mode)) continue;
        if (!nameMatchesPatterns(name, patterns)) continue;
        if (st.st_size > kScanSizeCap) {
            pending.skips.push_back(SkipNote{name, reasons::overCap()});
            continue;
        }
        FileScanResult scanned = scanFile(path, query, cancellation, kScanMatchCap - total);
        if (scanned.note) pending.skips.push_back(std::move(*scanned.note));
        if (!scanned.matches.empty()) {
            ++matchedFiles;
            total += static_cast<int64_t>(scanned.matches.size());
            pending.matches.insert(pending.matches.end(),
                                   std::make_move_iterator(scanned.matches.begin()),
                                   std::make_move_iterator(scanned.matches.end()));
            pending.stamps[path] = FileStamp::of(st);
        }
        ++searched;
        if (pending.matches.size() >= kBatchMatches || searched % kBatchFiles == 0)
            postBatch(false);
    }
    postBatch(true);
}

std::string scanStatus(const ScanBatch& batch, size_t skipCount, bool stopped) {
    const std::string skipped =
        skipCount > 0 ? " · " + std::to_string(skipCount) + " skipped" : std::string();
    if (!batch.done) {
        return "Searching… " + platform::formatGroupedInteger(batch.totalMatches) + " matches, " +
               platform::formatGroupedInteger(batch.scannedFiles) + " files searched" + skipped;
    }
    std::string status = platform::formatGroupedInteger(batch.totalMatches) + " matches in " +
                         platform::formatGroupedInteger(batch.matchedFiles) + " files";
    if (batch.totalMatches >= kScanMatchCap) status += " (capped)";
    status += skipped;
    if (stopped) status += " — stopped";
    return status;
}

}  // namespace tavrin::tools
