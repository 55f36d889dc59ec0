// Fixed-width lines cut into delimited cells.

#include "csvcommands/FixedWidth.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "csv/CSVAnalysis.h"
#include "csv/CSVField.h"
#include "csv/fill/FillCharacters.h"
#include "csvcommands/CSVCommandFrame.h"
#include "platform/WriteAll.h"

namespace tavrin::csvcommands {

namespace {

// Length of the horizontal white space character at the start of `text`
// (tab, space and the Unicode space separators), 0 when there is none.
size_t leadingSpaceLength(std::string_view text) {
    // The empty test comes first because text[0] is read next, and the 0 it gives ends the
    // trimming loops once they have used up all the text.
    if (text.empty()) return 0;
    const auto b0 = static_cast<uint8_t>(text[0]);
    if (b0 == ' ' || b0 == '\t') return 1;
    if (b0 == 0xC2 && text.size() >= 2 && static_cast<uint8_t>(text[1]) == 0xA0) return 2;
    // The remaining candidates are all three bytes long in UTF-8, so this one length test covers
    // the reads of text[1] and text[2].
    if (text.size() < 3) return 0;
    const auto b1 = static_cast<uint8_t>(text[1]);
    const auto b2 = static_cast<uint8_t>(text[2]);
    if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                  // U+1680
    if (b0 == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xAF)) return 3;  // U+2000–200A, 202F
    if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                  // U+205F
    if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                  // U+3000
    return 0;
}

// Tries the last one, two and three bytes as a possible white space character. The match must fill
// the whole tail: for "a b" the two-byte tail " b" starts with a space of length 1, not 2, so
// nothing is trimmed from inside the text.
size_t trailingSpaceLength(std::string_view text) {
    for (size_t n : {size_t{1}, size_t{2}, size_t{3}}) {
        if (text.size() < n) break;
        const std::string_view tail = text.substr(text.size() - n);
        if (leadingSpaceLength(tail) == n) return n;
    }
    return 0;
}

// Strips one character per pass from each end until neither end is white space; text made only of
// spaces ends up empty. The result is a view into the caller's bytes, so it must not outlive them.
std::string_view trimmedHorizontal(std::string_view text) {
    while (size_t n = leadingSpaceLength(text)) text.remove_prefix(n);
    while (size_t n = trailingSpaceLength(text)) text.remove_suffix(n);
    return text;
}

// Removes every LF and CR at the end, so LF, CR and CR LF endings are handled alike. Returns a
// view into the argument.
std::string_view withoutTrailingBreaks(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// The first `count` characters of text.
std::string leadingCharacters(const std::string& text, size_t count) {
    std::vector<uint32_t> starts;
    csv::fillchars::characterView(text, &starts);
    // The list holds one entry more than there are characters, hence the minus one; the empty
    // check keeps the unsigned subtraction from wrapping.
    const size_t characters = starts.empty() ? 0 : starts.size() - 1;
    if (characters <= count) return text;
    // starts[count] is the byte offset of the first character left out, so the cut falls between
    // characters and not inside a UTF-8 sequence.
    return text.substr(0, starts[count]);
}

}  // namespace

// The order must match the byte table in fixedWidthDelimiter, since the pop-up index is what links
// a title to its byte. The vector is built on the first call and the reference stays valid until
// the program exits.
const std::vector<std::string>& fixedWidthDelimiterTitles() {
    static const std::vector<std::string> titles = {"Comma (CSV)", "Tab (TSV)", "Semicolon"};
    return titles;
}

// Index −1 gives the comma and 7 gives the semicolon, so a pop-up with no selection still yields a
// usable delimiter.
uint8_t fixedWidthDelimiter(int popupIndex) {
    static constexpr uint8_t kBytes[] = {',', '\t', ';'};
    return kBytes[std::clamp(popupIndex, 0, 2)];
}

// Walks the text piece by piece and gives up on the first bad one, so the caller gets the full
// list or nothing. Only commas and spaces separate: a tab between two numbers makes the piece
// invalid.
std::optional<std::vector<int64_t>> parseFixedWidths(std::string_view text) {
    std::vector<int64_t> widths;
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] == ',' || text[at] == ' ') {
            ++at;
            continue;
        }
        size_t end = at;
        while (end < text.size() && text[end] != ',' && text[end] != ' ') ++end;
        std::string_view piece = text.substr(at, end - at);
        at = end;
        // from_chars does not accept a plus, so one is removed by hand. A lone "+" leaves an empty
        // piece and "++5" still starts with a sign; the next check refuses both.
        if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
        if (piece.empty() || piece[0] == '-' || piece[0] == '+') return std::nullopt;
        int64_t value = 0;
        const auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // The pointer test refuses trailing text such as "10x" or "1.5", the error code refuses
        // numbers too large for 64 bits, and the last test refuses 0.
        if (ec != std::errc{} || ptr != piece.data() + piece.size() || value < 1)
            return std::nullopt;
        widths.push_back(value);
    }
    if (widths.empty()) return std::nullopt;
    return widths;
}

// Moves a character position through the line and cuts between byte offsets. "abcdefgh" with
// widths 3 and 10 gives "abc", "defgh" and an empty last piece, so rows have the same number of
// cells whatever the line's length.
std::vector<std::string> splitFixedWidth(std::string_view line, const std::vector<int64_t>& widths,
                                         bool trim) {
    std::vector<uint32_t> starts;
    csv::fillchars::characterView(line, &starts);
    const int64_t characters = starts.empty() ? 0 : static_cast<int64_t>(starts.size()) - 1;
    std::vector<std::string> pieces;
    pieces.reserve(widths.size() + 1);
    int64_t character = 0;
    // Maps a character position to its byte offset; positions at or past the end map to the line's
    // size, which also covers an empty offset list.
    auto byteAt = [&](int64_t c) {
        return c >= characters ? line.size() : static_cast<size_t>(starts[static_cast<size_t>(c)]);
    };
    auto add = [&](size_t from, size_t to) {
        std::string_view piece = line.substr(from, to - from);
        if (trim) piece = trimmedHorizontal(piece);
        pieces.emplace_back(piece);
    };
    for (const int64_t width : widths) {
        const int64_t next = std::min(characters, character + width);
        add(byteAt(character), byteAt(next));
        character = next;
    }
    // Added even when nothing is left, which keeps the count at widths.size() + 1.
    add(byteAt(character), line.size());
    return pieces;
}

std::string fixedWidthSample(const std::vector<uint8_t>& firstLineBytes) {
    // The cap counts bytes and may fall inside a character, so the UTF-8 repair has to run after
    // the cut.
    const size_t n = std::min(firstLineBytes.size(), kFixedWidthSampleBytes);
    const std::string text = csv::repairUTF8(csv::ByteSpan(firstLineBytes.data(), n));
    return std::string(withoutTrailingBreaks(text));
}

// Uses the same parser and splitter as the conversion, so the cuts shown are the ones it makes.
// With "ab  cd" and the width 4 the result is "First line: ab │ cd". Trimming is on here whatever
// the options say, and the separators count toward the 60 characters.
std::string fixedWidthPreview(std::string_view sample, std::string_view widthsText) {
    if (sample.empty()) return {};
    const auto widths = parseFixedWidths(widthsText);
    if (!widths) return "First line: " + leadingCharacters(std::string(sample), 48);
    std::string joined;
    const auto pieces = splitFixedWidth(sample, *widths, true);
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) joined += " \u2502 ";
        joined += pieces[i];
    }
    return "First line: " + leadingCharacters(joined, 60);
}

// Reads, cuts and quotes one line at a time, collecting output in a chunk that is written once it
// is large enough. After the file is created, failures leave the loop instead of returning, so
// that the descriptor is closed and the partial file removed at the end.
std::expected<fs::path, std::string> streamFixedWidth(
    const FixedWidthLines& lines, const csv::ByteSource& snapshot, const FixedWidthOptions& options,
    const fs::path& folder, const std::string& name, const platform::CancellationToken* cancel,
    const std::function<void(double)>& progress) {
    auto created = createDerivedFile(folder, name);
    if (!created) return std::unexpected(created.error());
    const std::string_view ending = storage::lineEndingBytes(options.lineEnding);
    const std::string delimiter(1, static_cast<char>(options.delimiter));
    const uint64_t total = snapshot.totalLength();
    std::vector<uint8_t> chunk;
    chunk.reserve(csv::CSVAnalysis::kChunkReserveBytes);
    std::vector<uint8_t> bytes;
    bool ok = true;
    for (int64_t n = 0; n < lines.count && ok; ++n) {
        if ((n & 0x3FF) == 0) {
            if (cancel && cancel->isCancelled()) {
                ok = false;
                break;
            }
            if (progress) progress(static_cast<double>(n) / static_cast<double>(lines.count));
        }
        const auto start = lines.start(n);
        if (!start) continue;
        // A line runs up to the start of the next one, so its bytes include its line break; the
        // last line runs to the end of the document.
        const uint64_t end = n + 1 < lines.count ? lines.start(n + 1).value_or(total) : total;
        if (end <= *start) continue;
        if (!snapshot.read(*start, end, bytes)) {
            ok = false;
            break;
        }
        // The repair comes before the split so that characters are counted on valid UTF-8. A blank
        // line still yields a row: with two widths and a comma it becomes ",,".
        const std::string text = csv::repairUTF8(bytes);
        const auto pieces =
            splitFixedWidth(withoutTrailingBreaks(text), options.widths, options.trim);
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (i > 0) chunk.insert(chunk.end(), delimiter.begin(), delimiter.end());
            const std::string q = csv::CSVField::quotedText(pieces[i], options.delimiter, false);
            chunk.insert(chunk.end(), q.begin(), q.end());
        }
        chunk.insert(chunk.end(), ending.begin(), ending.end());
        if (chunk.size() >= csv::CSVAnalysis::kChunkFlushBytes) {
            // A failed write clears ok, and the loop condition then ends the run.
            ok = platform::writeAll(created->fd, chunk) == 0;
            chunk.clear();
        }
    }
    if (ok && !chunk.empty()) ok = platform::writeAll(created->fd, chunk) == 0;
    // Closing can report a write error that was held back until then, so its result counts as part
    // of the write.
    if (::close(created->fd) != 0) ok = false;
    if (!ok) {
        std::error_code ignored;
        fs::remove(created->path, ignored);
        return std::unexpected("couldn't write " + created->path.string());
    }
    return created->path;
}

// The extra column is the one holding the rest of each line: three widths announce 4 columns.
std::string fixedWidthSummary(size_t widthCount) {
    return "Fixed-width \u2192 " + std::to_string(widthCount + 1) + " columns \u2192 new document";
}

}  // namespace tavrin::csvcommands
