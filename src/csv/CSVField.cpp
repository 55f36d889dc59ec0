/*
 * A field is only an offset and length into its record, so splitting copies no bytes and the
 * record must still be at hand when a field is turned into text. Decoding strips the outer quotes,
 * repairs the UTF-8 and then undoubles inner quotes; quotedText goes the other way. Detection does
 * not use the splitter: sniff and detect have analyze count fields per built-in delimiter through
 * CSVRecordScanState, and the best score wins. The splitter keeps its own quote states, so a
 * change to the quoting rules has to be made in both places.
 */
#include "csv/CSVField.h"

#include <algorithm>
#include <unordered_map>

namespace tavrin::csv {

// One pass with three states: 0 outside quotes, 1 inside, 2 just after a quote met inside. With a
// comma, the record a,"b,c",d gives (0,1), (2,5,quoted) and (8,1), as the comma at offset 4 is
// read in state 1.
void CSVField::splitInto(ByteSpan record, uint8_t delimiter, std::vector<CSVField>& out,
                         size_t maxFields) {
    out.clear();
    size_t m = record.size();
    const uint8_t* p = record.data();
    // LF goes before CR, so a\r\n loses both bytes; a lone CR at the end is dropped too.
    if (m > 0 && p[m - 1] == kLF) --m;
    if (m > 0 && p[m - 1] == kCR) --m;
    if (m == 0) {
        out.push_back({0, 0, false});
        return;
    }
    int state = 0;
    bool atStart = true;
    bool quoted = false;
    size_t start = 0;
    for (size_t i = start; i < m; ++i) {
        const uint8_t b = p[i];
        if (state == 1) {
            if (b == kQuote) state = 2;
            continue;
        }
        // A second quote is an escaped one and leads back inside. Any other byte closes the quotes
        // and falls through, so that a delimiter here still ends the field. atStart stays false,
        // so a later quote in "a"b"c does not reopen them.
        if (state == 2) {
            if (b == kQuote) {
                state = 1;
                continue;
            }
            state = 0;
        }
        if (b == kQuote && atStart) {
            quoted = true;
            atStart = false;
            state = 1;
        } else if (b == delimiter) {
            out.push_back({static_cast<int64_t>(start), static_cast<int64_t>(i - start), quoted});
            // Tested after the push, so even a maxFields of 0 yields one field.
            if (out.size() >= maxFields) return;
            start = i + 1;
            atStart = true;
            quoted = false;
        } else {
            atStart = false;
        }
    }
    // The last field has no delimiter after it. A record ending in a delimiter gets an empty last
    // field, and an unclosed quote runs to the record's end.
    out.push_back({static_cast<int64_t>(start), static_cast<int64_t>(m - start), quoted});
}

std::vector<CSVField> CSVField::scan(const uint8_t* begin, const uint8_t* end, uint8_t delimiter) {
    std::vector<CSVField> out;
    ByteSpan record;
    if (begin != nullptr && end > begin) record = ByteSpan(begin, static_cast<size_t>(end - begin));
    splitInto(record, delimiter, out);
    return out;
}

std::vector<CSVField> CSVField::split(ByteSpan record, uint8_t delimiter) {
    std::vector<CSVField> out;
    splitInto(record, delimiter, out);
    return out;
}

namespace {

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 when invalid.
size_t validSequenceLength(const uint8_t* p, size_t n) {
    // Reads p[0] unchecked: n must be at least 1.
    const uint8_t b = p[0];
    if (b < 0x80) return 1;
    // The bound is tested before the byte is read, so a sequence cut off by the end of the buffer
    // counts as invalid.
    auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        if (n < 2) return 0;
        const uint8_t b1 = p[1];
        // The second byte carries the special limits: after E0 or F0 a low one would be an
        // overlong form, after ED a high one a surrogate, after F4 a high one a value above
        // U+10FFFF.
        if (b == 0xE0 && b1 < 0xA0) return 0;
        if (b == 0xED && b1 > 0x9F) return 0;
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        if (n < 2) return 0;
        const uint8_t b1 = p[1];
        if (b == 0xF0 && b1 < 0x90) return 0;
        if (b == 0xF4 && b1 > 0x8F) return 0;
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// Bytes of a maximal prefix of an invalid sequence, replaced by one U+FFFD
// (the usual "maximal subpart" rule).
size_t invalidPrefixLength(const uint8_t* p, size_t n) {
    const uint8_t b = p[0];
    size_t need = 0;
    // These limits must agree with validSequenceLength, or repair would swallow a different number
    // of bytes than the check rejected.
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF)
        need = 1;
    else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 1;
    }
    size_t i = 1;
    // For E2 82 41 the loop stops at 41 and returns 2: one U+FFFD stands for E2 82, and 41 is read
    // again as a letter. The result is at least 1, which keeps the callers' loops moving.
    for (; i <= need && i < n; ++i) {
        const uint8_t c = p[i];
        if (i == 1 ? (c < lo || c > hi) : (c & 0xC0) != 0x80) break;
    }
    return i;
}

}  // namespace

bool isValidUTF8(ByteSpan bytes) {
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            uint64_t w;
            __builtin_memcpy(&w, p + i, 8);
            // The mask tests the top bit of each byte, so the machine's byte order does not
            // matter.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        // The loop above can land exactly on n, where p[i] would be past the end.
        if (i >= n) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t len = validSequenceLength(p + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string repairUTF8(ByteSpan bytes) {
    if (isValidUTF8(bytes))
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    out.reserve(bytes.size() + 8);
    const uint8_t* p = bytes.data();
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const size_t len = validSequenceLength(p + i, n - i);
        if (len > 0) {
            out.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalidPrefixLength(p + i, n - i);
        }
    }
    return out;
}

size_t repairUTF8Prefix(ByteSpan bytes, bool final, std::string& out) {
    const uint8_t* p = bytes.data();
    const size_t n = bytes.size();
    // Sequences are at most four bytes: one that starts this close to the end
    // of a piece is left for the next piece.
    const size_t stop = final ? n : (n >= 3 ? n - 3 : 0);
    size_t i = 0;
    while (i < stop) {
        size_t ascii = i;
        while (ascii + 8 <= stop) {
            uint64_t w;
            __builtin_memcpy(&w, p + ascii, 8);
            if (w & 0x8080808080808080ULL) break;
            ascii += 8;
        }
        while (ascii < stop && p[ascii] < 0x80) ++ascii;
        out.append(reinterpret_cast<const char*>(p + i), ascii - i);
        i = ascii;
        if (i >= stop) break;
        // Looks as far as n, not stop. A sequence starting before stop begins at n - 4 at the
        // latest when more bytes follow, so all four bytes it may need are there.
        const size_t len = validSequenceLength(p + i, n - i);
        if (len > 0) {
            out.append(reinterpret_cast<const char*>(p + i), len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += invalidPrefixLength(p + i, n - i);
        }
    }
    // May lie beyond stop, since a sequence begun before it is taken whole. The caller has to put
    // the bytes from here on in front of the next piece; a non-final piece of up to three bytes
    // uses none.
    return i;
}

std::string CSVField::text(ByteSpan fieldBytes, bool quoted) {
    ByteSpan b = fieldBytes;
    if (quoted) {
        if (!b.empty() && b.front() == kQuote) b = b.subspan(1);
        // Checked again for emptiness because a field of one lone quote is already used up by the
        // line above.
        if (!b.empty() && b.back() == kQuote) b = b.first(b.size() - 1);
    }
    std::string s = repairUTF8(b);
    // Undoubling can follow the repair because U+FFFD's bytes contain no quote.
    if (quoted && s.find("\"\"") != std::string::npos) {
        std::string out;
        out.reserve(s.size());
        for (size_t i = 0; i < s.size(); ++i) {
            out.push_back(s[i]);
            // Skips the second quote of a pair, so four quotes in a row become two and three also
            // become two.
            if (s[i] == '"' && i + 1 < s.size() && s[i + 1] == '"') ++i;
        }
        s.swap(out);
    }
    return s;
}

namespace {
// UTF-8 of the Unicode scalar whose value is the byte.
std::string scalarOfByte(uint8_t b) {
    std::string s;
    if (b < 0x80) {
        s.push_back(static_cast<char>(b));
    } else {
        // Two-byte form for 0x80 to 0xFF: 0xE9 becomes C3 A9.
        s.push_back(static_cast<char>(0xC0 | (b >> 6)));
        s.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    return s;
}
}  // namespace

std::string CSVField::quotedText(std::string_view text, uint8_t delimiter, bool force) {
    if (!force) {
        // The text is UTF-8, so a delimiter from 0x80 up is searched for as its encoded character;
        // the bare byte could match in the middle of another one.
        const std::string d = scalarOfByte(delimiter);
        const bool needs = text.find(d) != std::string_view::npos ||
                           text.find_first_of("\"\n\r") != std::string_view::npos;
        if (!needs) return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

const std::vector<CSVDelimiter>& CSVDelimiter::builtIn() {
    static const std::vector<CSVDelimiter> table = {comma(), tab(), pipe(), semicolon()};
    return table;
}

// Equality compares the name as well, so custom(',') is not equal to comma().
CSVDelimiter CSVDelimiter::custom(uint8_t byte) {
    return {byte, "Custom (" + scalarOfByte(byte) + ")"};
}

namespace {

// Runs one byte through the machine as detection reads a sample: a quote
// also opens a quoted field right after any built-in delimiter, not only
// after the candidate's own. Every candidate then sees the same quoted
// fields, and the delimiters and line breaks inside a long quoted field
// vote for no candidate. Returns whether the byte ended a record.
bool detectionStep(CSVRecordScanState& state, uint8_t b) {
    const bool ended = state.step(b);
    // Only atFieldStart changes, not the field count. With candidate ; the line a,"x;y" keeps one
    // field: the comma lets the quote open, and the semicolon is then inside quotes.
    if (!ended && state.state == 0 &&
        std::any_of(CSVDelimiter::builtIn().begin(), CSVDelimiter::builtIn().end(),
                    [b](const CSVDelimiter& d) { return d.byte == b; }))
        state.atFieldStart = true;
    return ended;
}

}  // namespace

void CSVRecordScanState::countRecords(ByteSpan bytes, std::vector<int64_t>& into) {
    if (into.size() >= kDetectMaxRecords) return;
    // Skipping the mark leaves atFieldStart set, so a quote right behind it still opens a quoted
    // field.
    if (bytesInRecord == 0 && hasByteOrderMark(bytes)) {
        bytesInRecord = static_cast<int64_t>(kByteOrderMark.size());
        bytes = bytes.subspan(kByteOrderMark.size());
    }
    for (uint8_t b : bytes) {
        if (detectionStep(*this, b)) {
            // Must come before endRecord, which sets the count back to 1.
            into.push_back(fieldCount);
            endRecord();
            if (into.size() >= kDetectMaxRecords) return;
        }
    }
}

std::optional<CSVDelimiter::Analysis> CSVDelimiter::analyze(ByteSpan sample, uint8_t delimiter,
                                                            uint8_t newline) {
    CSVRecordScanState state(delimiter, newline);
    std::vector<int64_t> counts;
    state.countRecords(sample, counts);
    // Only terminated records count, so a,b\nc,d holds one record and gives no result.
    if (counts.size() < 2) return std::nullopt;
    // Modal count: the most frequent; ties go to the count met first.
    std::vector<std::pair<int64_t, int64_t>> tally;  // (count, frequency) in first-met order
    for (int64_t c : counts) {
        auto it = std::find_if(tally.begin(), tally.end(), [&](auto& e) { return e.first == c; });
        if (it == tally.end())
            tally.emplace_back(c, 1);
        else
            ++it->second;
    }
    auto best = tally.begin();
    // Counts 3, 3, 2, 3 give a modal count of 3 and a consistency of 0.75.
    for (auto it = tally.begin(); it != tally.end(); ++it)
        if (it->second > best->second) best = it;
    return Analysis{static_cast<int64_t>(counts.size()), best->first,
                    static_cast<double>(best->second) / static_cast<double>(counts.size())};
}

namespace {
bool hasEarlyNul(ByteSpan sample) {
    const size_t n = std::min(sample.size(), kDetectNulWindow);
    return std::find(sample.begin(), sample.begin() + static_cast<ptrdiff_t>(n), 0) !=
           sample.begin() + static_cast<ptrdiff_t>(n);
}
double scoreOf(const CSVDelimiter::Analysis& a) {
    return a.consistency * 100.0 + static_cast<double>(std::min<int64_t>(a.modalFieldCount, 50));
}
}  // namespace

std::optional<CSVDelimiter> CSVDelimiter::sniff(ByteSpan sample, uint8_t newline) {
    if (sample.empty() || hasEarlyNul(sample)) return std::nullopt;
    std::optional<CSVDelimiter> best;
    double bestScore = 0;
    for (const CSVDelimiter& d : builtIn()) {
        auto a = analyze(sample, d.byte, newline);
        if (!a || a->records < 10) continue;
        const bool isTab = d.byte == 0x09;
        // With 20 records, 18 that agree are enough for a tab but not for the other delimiters.
        const int64_t minFields = isTab ? 2 : 3;
        const double minConsistency = isTab ? 0.9 : 0.95;
        if (a->modalFieldCount < minFields || a->consistency < minConsistency) continue;
        const double score = scoreOf(*a);
        // A strict comparison: on equal scores the earlier entry of builtIn() stays.
        if (!best || score > bestScore) {
            best = d;
            bestScore = score;
        }
    }
    return best;
}

std::optional<CSVDelimiter> CSVDelimiter::detect(ByteSpan sample, uint8_t newline,
                                                 const std::optional<CSVDelimiter>& fallback) {
    if (sample.empty() || hasEarlyNul(sample)) return std::nullopt;
    std::optional<CSVDelimiter> best;
    double bestScore = 0;
    for (const CSVDelimiter& d : builtIn()) {
        auto a = analyze(sample, d.byte, newline);
        // Looser than sniff: no minimum of ten records, though analyze still requires two.
        if (!a || a->modalFieldCount < 2 || a->consistency < 0.8) continue;
        double score = scoreOf(*a);
        if (d.byte == ',') {
            // Decimal commas (digit on both sides) argue against a comma
            // table; commas inside quoted fields argue for nothing.
            int64_t commas = 0, flanked = 0;
            const size_t n = sample.size();
            CSVRecordScanState quotes(',', newline);
            for (size_t p = 0; p < n; ++p) {
                // Taken before the step, so it tells where the byte stands; a comma right after a
                // closing quote finds state 2 and counts as outside.
                const bool quoted = quotes.state == 1;
                if (detectionStep(quotes, sample[p])) quotes.endRecord();
                if (sample[p] != ',' || quoted) continue;
                ++commas;
                if (p >= 1 && p + 1 < n && sample[p - 1] >= '0' && sample[p - 1] <= '9' &&
                    sample[p + 1] >= '0' && sample[p + 1] <= '9')
                    ++flanked;
            }
            const double r =
                commas == 0 ? 0.0 : static_cast<double>(flanked) / static_cast<double>(commas);
            // Mostly decimal commas lose the whole width bonus and 0.9 more. For lines like
            // 1,5;2,5 the comma scores 103 - 3.9 = 99.1 and the semicolon's 102 wins. Below half,
            // the deduction stays under 0.45.
            if (r >= 0.5)
                score -= static_cast<double>(std::min<int64_t>(a->modalFieldCount, 50)) + 0.9;
            else
                score -= r * 0.9;
        }
        // A comma marked down above is still chosen when no other delimiter qualifies.
        if (!best || score > bestScore) {
            best = d;
            bestScore = score;
        }
    }
    if (best) return best;
    if (!fallback) return std::nullopt;
    auto a = analyze(sample, fallback->byte, newline);
    // Too few records, or mostly one field per record, say nothing against the fallback, so it
    // stands.
    if (!a || (a->modalFieldCount == 1 && a->consistency >= 0.8)) return fallback;
    return std::nullopt;
}

}  // namespace tavrin::csv
