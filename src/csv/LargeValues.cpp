/*
 * Finds field boundaries and decodes field texts through bounded reads, carrying parser state from
 * piece to piece so that a quote pair or UTF-8 sequence may straddle an edge. Field offsets count
 * from the record's start, so that start must be added again before a field's bytes are read. A
 * FieldTextReader is called until next returns false; readFailed then tells whether the text ended
 * early. The windowed functions take just the front of a long value or line and mark it cut.
 */
#include "csv/LargeValues.h"

#include <algorithm>
#include <cstring>

namespace tavrin::csv {

// State 0 is outside quotes, 1 inside them, and 2 just after a quote met inside, when the next
// byte decides whether it was doubled or closing. The record "a,b",c gives a quoted field at 0 of
// length 5 and a plain one at 6 of length 1.
bool splitRecordInPieces(const ByteSource& snapshot, int64_t start, int64_t end, uint8_t delimiter,
                         std::vector<CSVField>& out, size_t maxFields) {
    out.clear();
    if (maxFields == 0) maxFields = 1;
    // One trailing LF, then one trailing CR, belong to no field.
    int64_t m = std::max<int64_t>(end - start, 0);
    if (m > 0) {
        const std::vector<uint8_t> tail = snapshot.bytes(start + std::max<int64_t>(m - 2, 0), end);
        if (static_cast<int64_t>(tail.size()) != std::min<int64_t>(m, 2)) return false;
        size_t t = tail.size();
        if (t > 0 && tail[t - 1] == kLF) {
            --m;
            --t;
        }
        if (t > 0 && tail[t - 1] == kCR) --m;
    }
    // A record with nothing but its terminator still has one empty field.
    if (m == 0) {
        out.push_back({0, 0, false});
        return true;
    }
    // The state machine of CSVField::splitInto, carried across pieces.
    int state = 0;
    bool atStart = true;
    bool quoted = false;
    int64_t fieldStart = 0;
    std::vector<uint8_t> piece;
    for (int64_t at = 0; at < m; at += kValuePieceBytes) {
        const int64_t pieceEnd = std::min(m, at + kValuePieceBytes);
        // A short piece counts as a failure too, since later offsets would no longer match the
        // document.
        if (!snapshot.read(start + at, start + pieceEnd, piece) ||
            static_cast<int64_t>(piece.size()) != pieceEnd - at)
            return false;
        const uint8_t* p = piece.data();
        const size_t n = piece.size();
        for (size_t i = 0; i < n; ++i) {
            if (state == 1) {
                // Inside quotes only a quote matters.
                const void* q = std::memchr(p + i, kQuote, n - i);
                // The rest of the piece is quoted text; state 1 carries over to the next piece.
                if (!q) break;
                i = static_cast<size_t>(static_cast<const uint8_t*>(q) - p);
                state = 2;
                continue;
            }
            const uint8_t b = p[i];
            if (state == 2) {
                if (b == kQuote) {
                    state = 1;
                    continue;
                }
                // The quote was a closing one, and this same byte goes on to the tests below, as
                // it may be the delimiter.
                state = 0;
            }
            // A quote opens a quoted field only as its first byte; in ab"c it is ordinary text.
            if (b == kQuote && atStart) {
                quoted = true;
                atStart = false;
                state = 1;
            } else if (b == delimiter) {
                const int64_t position = at + static_cast<int64_t>(i);
                // The range still includes the surrounding quotes; quoted tells later readers to
                // remove them.
                out.push_back({fieldStart, position - fieldStart, quoted});
                // Leaves the rest of the record unread once enough fields are found.
                if (out.size() >= maxFields) return true;
                fieldStart = position + 1;
                atStart = true;
                quoted = false;
            } else {
                atStart = false;
            }
        }
    }
    // The last field has no delimiter behind it. After a trailing delimiter it is empty: a, gives
    // lengths 1 and 0. An unclosed quote runs to the end of the record.
    out.push_back({fieldStart, m - fieldStart, quoted});
    return true;
}

FieldTextReader::FieldTextReader(const ByteSource& snapshot, int64_t start, int64_t length,
                                 bool quoted)
    : snapshot_(snapshot), at_(start), end_(start + std::max<int64_t>(length, 0)), quoted_(quoted) {
    if (quoted_ && end_ > at_) {
        // The opening quote, then a closing quote as the last byte, are no text.
        const std::vector<uint8_t> first = snapshot_.bytes(at_, at_ + 1);
        // Moving at_ to the end makes next return false at once.
        if (first.size() != 1) {
            readFailed_ = true;
            at_ = end_;
            return;
        }
        if (first[0] == kQuote) ++at_;
        // Tested again because a field that is one lone quote is now used up; its byte must not
        // also count as the closing quote.
        if (end_ > at_) {
            const std::vector<uint8_t> last = snapshot_.bytes(end_ - 1, end_);
            if (last.size() != 1) {
                readFailed_ = true;
                at_ = end_;
                return;
            }
            if (last[0] == kQuote) --end_;
        }
    }
}

bool FieldTextReader::next(std::string& out) {
    while (at_ < end_ || carried_ > 0) {
        const int64_t pieceEnd = std::min(end_, at_ + kValuePieceBytes);
        // The carried bytes of an incomplete sequence come first.
        std::vector<uint8_t> piece;
        // After a failed read the position jumps to the end, so this pass is the last and the
        // carried bytes are still decoded.
        if (at_ < pieceEnd && !snapshot_.read(at_, pieceEnd, piece)) {
            readFailed_ = true;
            at_ = end_;
        }
        at_ += static_cast<int64_t>(piece.size());
        // Keeps the carried bytes at the front so that the new piece completes their sequence.
        raw_.resize(carried_);
        raw_.insert(raw_.end(), piece.begin(), piece.end());
        const bool final = at_ >= end_;
        decoded_.clear();
        const size_t used = repairUTF8Prefix(raw_, final, decoded_);
        carried_ = raw_.size() - used;
        // Moves the undecoded tail forward for the next pass. If a piece ends after E2 82 of a
        // euro sign, these two bytes wait here for AC.
        std::memmove(raw_.data(), raw_.data() + used, carried_);
        if (final) carried_ = 0;
        // Returning true with nothing added would break the promise to the caller, so the loop
        // reads on.
        if (decoded_.empty()) continue;
        if (!quoted_) {
            out += decoded_;
            return true;
        }
        // A doubled quote is one quote (as in CSVField::text), also across pieces.
        const size_t before = out.size();
        const char* text = decoded_.data();
        const size_t n = decoded_.size();
        size_t i = 0;
        // The previous piece ended in a quote that was already written out; a quote at the start
        // here is its second half. With a""b split between the quotes, the first call adds a" and
        // the second adds b.
        if (afterQuote_ && text[0] == '"') i = 1;
        afterQuote_ = false;
        while (i < n) {
            const void* quote = std::memchr(text + i, '"', n - i);
            if (!quote) {
                out.append(text + i, n - i);
                break;
            }
            const auto j = static_cast<size_t>(static_cast<const char*>(quote) - text);
            out.append(text + i, j + 1 - i);
            if (j + 1 == n) {
                afterQuote_ = true;  // the next piece may start with its pair
                break;
            }
            // Skips the second quote of a pair, as the first has just been appended.
            i = text[j + 1] == '"' ? j + 2 : j + 1;
        }
        // A piece holding just the second half of a pair adds no text, so another one is read.
        if (out.size() > before) return true;
    }
    return false;
}

namespace {

// The text of the first bytes of a longer field: the opening quote dropped,
// the bytes decoded up to the last complete sequence, doubled quotes made one.
std::string windowText(ByteSpan window, bool quoted) {
    if (quoted && !window.empty() && window.front() == kQuote) window = window.subspan(1);
    std::string repaired;
    repairUTF8Prefix(window, false, repaired);
    if (!quoted || repaired.find("\"\"") == std::string::npos) return repaired;
    std::string out;
    out.reserve(repaired.size());
    for (size_t i = 0; i < repaired.size(); ++i) {
        out.push_back(repaired[i]);
        // A pair cut by the window's edge needs no care: its first quote alone is already the
        // right text.
        if (repaired[i] == '"' && i + 1 < repaired.size() && repaired[i + 1] == '"') ++i;
    }
    return out;
}

}  // namespace

WindowedValue windowedValue(ByteSpan fieldBytes, bool quoted) {
    if (static_cast<int64_t>(fieldBytes.size()) <= CSVAnalysis::kFieldWindowBytes)
        return {CSVField::text(fieldBytes, quoted), false};
    return {
        windowText(fieldBytes.first(static_cast<size_t>(CSVAnalysis::kFieldWindowBytes)), quoted),
        true};
}

WindowedValue windowedValue(const ByteSource& snapshot, int64_t recordStart, const CSVField& field,
                            bool* readFailed) {
    const int64_t start = recordStart + field.offset;
    const int64_t want = std::min(field.length, CSVAnalysis::kFieldWindowBytes);
    std::vector<uint8_t> bytes;
    // The flag is set but not cleared, so one variable can gather failures over many calls. The
    // value is still built from the bytes at hand.
    if (!snapshot.read(start, start + want, bytes) && readFailed) *readFailed = true;
    if (field.length <= CSVAnalysis::kFieldWindowBytes)
        return {CSVField::text(bytes, field.quoted)};
    return {windowText(bytes, field.quoted), true};
}

WindowedValue windowedLine(ByteSpan recordBytes) {
    // Removes all trailing line break bytes, whereas splitRecordInPieces takes off at most one LF
    // and one CR.
    size_t n = recordBytes.size();
    while (n > 0 && (recordBytes[n - 1] == kLF || recordBytes[n - 1] == kCR)) --n;
    if (static_cast<int64_t>(n) <= CSVAnalysis::kFieldWindowBytes)
        return {repairUTF8(recordBytes.first(n)), false};
    std::string text;
    repairUTF8Prefix(recordBytes.first(static_cast<size_t>(CSVAnalysis::kFieldWindowBytes)), false,
                     text);
    return {std::move(text), true};
}

WindowedValue windowedLine(const ByteSource& snapshot, int64_t start, int64_t end,
                           bool* readFailed) {
    if (end - start <= CSVAnalysis::kFieldWindowBytes) {
        std::vector<uint8_t> bytes;
        if (!snapshot.read(start, end, bytes) && readFailed) *readFailed = true;
        // The range includes the terminator, which the in-memory overload strips.
        return windowedLine(bytes);
    }
    std::vector<uint8_t> bytes;
    if (!snapshot.read(start, start + CSVAnalysis::kFieldWindowBytes, bytes) && readFailed)
        *readFailed = true;
    std::string text;
    repairUTF8Prefix(bytes, false, text);
    return {std::move(text), true};
}

}  // namespace tavrin::csv
