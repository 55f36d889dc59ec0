/*
 * Builds the plain-text table of noted lines, trims a line's bytes to a limit, and turns event
 * lines into line windows. The table is made in two passes: the first measures the columns and the
 * second pads each cell, with widths counted in grapheme clusters rather than bytes so that
 * accented text still lines up. Counting and sanitizing share one break iterator per thread, so
 * each use has to give it its text first. Time windows are found through log searches with
 * fallbacks for unordered or unstamped lines, and they end in mergeWindows, which sorts and joins
 * them.
 */
#include "lognav/IncidentNotes.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "lognav/GoToTargets.h"
#include "text/DecodeLineBytes.h"

namespace tavrin::lognav {

namespace {

// Invalid UTF-8 becomes U+FFFD here. The length is passed as 32 bits, so the text has to be
// shorter than 2 GiB.
icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

// One character break iterator per thread (making one is costly).
icu::BreakIterator* characterBreaks() {
    thread_local std::unique_ptr<icu::BreakIterator> breaks = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        // A failed creation is kept as null for the life of the thread; callers then work by code
        // points instead.
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return breaks.get();
}

// The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and pass
// as ASCII.
bool isPlainAscii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Extended grapheme clusters in `text`.
int64_t characterCount(std::string_view text) {
    if (text.empty()) return 0;
    // ASCII: one character per byte, except that CR LF is one.
    if (isPlainAscii(text)) {
        // For "a\r\nb" this starts at 4 and the loop takes off one, giving 3.
        auto count = static_cast<int64_t>(text.size());
        for (size_t i = 0; i + 1 < text.size(); ++i)
            if (text[i] == '\r' && text[i + 1] == '\n') --count;
        return count;
    }
    auto* breaks = characterBreaks();
    auto u = unicode(text);
    // Without an iterator a combining mark counts separately from its base letter.
    if (!breaks) return u.countChar32();
    breaks->setText(u);
    int64_t count = 0;
    // setText leaves the iterator at the start, and next() returns the end of each cluster, so the
    // number of boundaries is the number of clusters.
    for (int32_t b = breaks->next(); b != icu::BreakIterator::DONE; b = breaks->next()) ++count;
    return count;
}

bool isBreakOrTab(UChar32 c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x85:
        case 0x2028:
        case 0x2029:
            return true;
        default:
            return false;
    }
}

// Pads by character count, not bytes: "é" is two bytes but gets three spaces in a width of 4. A
// value wider than the column is written whole.
void appendFilled(std::string& out, std::string_view value, int64_t width) {
    out += value;
    for (int64_t n = characterCount(value); n < width; ++n) out += ' ';
}

}  // namespace

std::string IncidentNotes::sanitize(std::string_view text) {
    if (isPlainAscii(text)) {
        std::string out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            // Skips the LF while `c` still holds the CR, so the pair yields one space, just as
            // characterCount counts it once.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += isBreakOrTab(static_cast<unsigned char>(c)) ? ' ' : c;
        }
        return out;
    }
    auto u = unicode(text);
    icu::UnicodeString result;
    auto* breaks = characterBreaks();
    if (breaks) {
        breaks->setText(u);
        int32_t start = breaks->first();
        for (int32_t end = breaks->next(); end != icu::BreakIterator::DONE;
             start = end, end = breaks->next()) {
            // Testing the first code point is enough, because a line break or tab never shares a
            // cluster with other characters, except for CR LF, which is one cluster.
            if (isBreakOrTab(u.char32At(start)))
                result.append(static_cast<char16_t>(u' '));
            else
                result.append(u, start, end - start);
        }
    } else {
        // Works by code point, so CR LF gives two spaces here, matching countChar32 in
        // characterCount.
        for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
            UChar32 c = u.char32At(i);
            if (isBreakOrTab(c))
                result.append(static_cast<char16_t>(u' '));
            else
                result.append(c);
        }
    }
    std::string out;
    result.toUTF8String(out);
    return out;
}

std::string IncidentNotes::table(std::span<const Row> rows, std::string_view title) {
    if (rows.empty()) return {};
    bool hasTime = false, hasLevel = false;
    // The starting widths are the lengths of the headings "Line", "Time" and "Level", so a column
    // is never narrower than its heading.
    int64_t lineWidth = 4, timeWidth = 4, levelWidth = 5;
    for (const auto& row : rows) {
        // One row with a value is enough to give the whole table that column.
        hasTime = hasTime || row.time.has_value();
        hasLevel = hasLevel || row.level.has_value();
        lineWidth =
            std::max<int64_t>(lineWidth, static_cast<int64_t>(std::to_string(row.line).size()));
        if (row.time) timeWidth = std::max(timeWidth, characterCount(*row.time));
        if (row.level) levelWidth = std::max(levelWidth, characterCount(*row.level));
    }
    std::string out = "Incident notes: " + sanitize(title) + "\n";
    appendFilled(out, "Line", lineWidth);
    if (hasTime) {
        out += "  ";
        appendFilled(out, "Time", timeWidth);
    }
    if (hasLevel) {
        out += "  ";
        appendFilled(out, "Level", levelWidth);
    }
    out += "  Text\n";
    for (const auto& row : rows) {
        appendFilled(out, std::to_string(row.line), lineWidth);
        if (hasTime) {
            out += "  ";
            // A row without a time still gets a blank cell, or its later columns would shift left.
            appendFilled(out, sanitize(row.time.value_or("")), timeWidth);
        }
        if (hasLevel) {
            out += "  ";
            appendFilled(out, sanitize(row.level.value_or("")), levelWidth);
        }
        out += "  " + sanitize(row.text) + "\n";
        // The note goes on its own line, indented past the number column and its gap: six spaces
        // for a width of 4.
        if (row.note && !row.note->empty())
            out += std::string(static_cast<size_t>(lineWidth + 2), ' ') +
                   "Note: " + sanitize(*row.note) + "\n";
    }
    return out;
}

std::string IncidentNotes::lineText(std::span<const uint8_t> bytes, int64_t maxBytes) {
    // A negative limit counts as 0 and gives empty text.
    const auto limit = static_cast<size_t>(std::max<int64_t>(maxBytes, 0));
    size_t keep = bytes.size();
    if (bytes.size() > limit) {
        keep = limit;
        // Step back over trailing continuation bytes to the sequence's lead.
        size_t lead = keep;
        int back = 0;
        // A UTF-8 sequence has at most three continuation bytes, so a longer run is malformed and
        // is left to the decoder.
        while (lead > 0 && back < 3 && (bytes[lead - 1] & 0xC0) == 0x80) {
            --lead;
            ++back;
        }
        if (lead > 0) {
            const uint8_t b = bytes[lead - 1];
            size_t needed = 0;
            if (b >= 0xF0)
                needed = 4;
            else if (b >= 0xE0)
                needed = 3;
            else if (b >= 0xC0)
                needed = 2;
            // Drops the last sequence only if the cut splits it. For the bytes 61 C3 A9 and a
            // limit of 2, the lead C3 sits at index 1 and needs 2 bytes, 1 + 2 > 2, so 1 byte is
            // kept.
            if (needed > 0 && lead - 1 + needed > keep) keep = lead - 1;
        }
    }
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), keep);
    return text::decodeLineBytes(view).text;
}

std::vector<IncidentNotes::Window> IncidentNotes::mergeWindows(std::vector<Window> windows) {
    // With windows in order of first line, each one needs comparing with the last merged window
    // only.
    std::stable_sort(windows.begin(), windows.end(),
                     [](const Window& a, const Window& b) { return a.first < b.first; });
    std::vector<Window> merged;
    for (const auto& window : windows) {
        // The + 1 joins windows that touch: (0,4) and (5,9) become (0,9), while (6,9) would stay
        // separate. Taking the larger end keeps a window nested inside a longer one from
        // shortening it.
        if (!merged.empty() && window.first <= merged.back().second + 1)
            merged.back().second = std::max(merged.back().second, window.second);
        else
            merged.push_back(window);
    }
    return merged;
}

std::string IncidentNotes::windowHeader(std::string_view name, int64_t startLine, int64_t endLine,
                                        std::string_view lineBreak) {
    return "\u2500\u2500 " + std::string(name) + ": lines " +
           formatGroupedUnsigned(static_cast<uint64_t>(std::max<int64_t>(startLine + 1, 0))) +
           " to " +
           formatGroupedUnsigned(static_cast<uint64_t>(std::max<int64_t>(endLine + 1, 0))) +
           " \u2500\u2500" + std::string(lineBreak);
}

std::vector<IncidentNotes::Window> IncidentNotes::timeWindows(
    std::span<const int64_t> events, const LogSnapshotLineSource& source,
    const LogTimestampConverter& converter, double before, double after) {
    using Navigator = LogTimeNavigator;
    const int64_t count = source.lineCount();
    if (count < 1 || events.empty()) return {};
    auto clampSpan = [](double seconds) {
        // An infinite span becomes 0, like NaN and negative values, not the maximum.
        if (!std::isfinite(seconds) || seconds < 0) return 0.0;
        return std::min(seconds, kMaxWindowSeconds);
    };
    const double b = clampSpan(before);
    // The end is exclusive below, so the small addition keeps a line stamped exactly `after`
    // seconds later inside the window.
    const double endOffset = clampSpan(after) + 0.0005;

    std::vector<Window> windows;
    for (int64_t event : events) {
        if (event < 0 || event >= count) continue;
        auto probe = Navigator::probeRecord(source, converter, event);
        if (!probe || !probe->date) {
            // An event whose time cannot be read still gets a window, of its own line alone.
            windows.emplace_back(event, event);
            continue;
        }
        const LogInstant time = *probe->date;
        int64_t start = event;
        if (auto found = Navigator::firstLineAtOrAfter(source, converter, time - b))
            start = found->line;

        const LogInstant endTime = time + endOffset;
        std::optional<int64_t> end;
        if (auto found = Navigator::firstLineAtOrAfter(source, converter, endTime)) {
            auto atEnd = Navigator::probeRecord(source, converter, found->line);
            // The found line is probed again and used only if its time really reaches the end;
            // otherwise the steps below decide.
            if (atEnd && atEnd->date && *atEnd->date >= endTime)
                end = std::max(event, found->line - 1);
        }
        if (!end) {
            auto last = Navigator::probeRecord(source, converter, count - 1);
            // The last record is earlier than the end time, so the window runs to the end of the
            // log.
            if (last && last->date && *last->date < endTime) end = count - 1;
        }
        if (!end) {
            int64_t lastBefore = event;
            // Last resort: walk forward from the event, over at most kMaxWalkLines lines.
            const int64_t scanEnd = std::min(count, event + 1 + Navigator::kMaxWalkLines);
            for (int64_t line = event + 1; line < scanEnd && !end; ++line) {
                auto stamp = Navigator::timestamp(source, converter, line);
                if (!stamp) continue;
                if (*stamp >= endTime)
                    end = line - 1;
                else
                    lastBefore = line;
            }
            // No line in reach passed the end time, so the window stops at the last stamped line
            // seen, or at the event itself.
            if (!end) end = lastBefore;
        }
        // The event stays inside its window even when the searches land on the wrong side of it,
        // as they can if times are out of order.
        windows.emplace_back(std::min(event, start), std::max(event, *end));
    }
    return mergeWindows(std::move(windows));
}

}  // namespace tavrin::lognav
