/*
 * Builds the same key bytes in two ways: HeldKeyBuilder appends a whole key for a record in
 * memory, while StreamedKey reads from a snapshot and hands the key out in portions. Both go
 * through the specs in order and append one part per spec, from TextKeyEncoder for the text kinds
 * and from appendTypedKey for the rest. Inside the encoder, text passes through lower-casing, then
 * digit-run rewriting for natural keys, then escaping and inversion in emit. The encoder keeps
 * state between feed calls, so each value needs its own encoder and ends with finish. StreamedKey
 * fills pending_ in produce, and read and skip drain it through position_.
 */
#include "csv/SortKeys.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tavrin::csv::CSVAnalysis {

namespace {

bool isTextKind(CSVColumnSortType type) {
    return type == CSVColumnSortType::text || type == CSVColumnSortType::textBinary ||
           type == CSVColumnSortType::natural;
}

// ASCII characters that end a lower-casing piece: neither cased nor
// case-ignorable, so no case mapping (final sigma) looks across them.
const std::array<bool, 128>& pieceEnds() {
    // Digits are neither cased nor case-ignorable, so a piece may end inside a digit run; that is
    // why the run state lives in members and outlasts a call. A space also ends a piece, while a
    // letter or an apostrophe does not.
    static const std::array<bool, 128> table = [] {
        std::array<bool, 128> t{};
        for (UChar32 c = 0; c < 128; ++c)
            t[static_cast<size_t>(c)] = !u_hasBinaryProperty(c, UCHAR_CASED) &&
                                        !u_hasBinaryProperty(c, UCHAR_CASE_IGNORABLE);
        return t;
    }();
    return table;
}

// The most significant byte goes first, so comparing bytes gives numeric order: 1 ends in 00 01
// and 256 ends in 01 00, which sorts later. The copy also avoids an alignment requirement on p.
void storeBigEndian(uint8_t* p, uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

}  // namespace

void TextKeyEncoder::emit(std::string_view bytes, std::string& out) {
    if (ascending_ && std::memchr(bytes.data(), 0, bytes.size()) == nullptr) {
        out.append(bytes);
        return;
    }
    // 0x00 becomes 0x00 0xFF, so that the terminator 0x00 0x00 sorts first.
    const uint8_t flip = ascending_ ? 0x00 : 0xFF;
    // Ascending, "a" ends up as 61 00 00 and "a" plus a zero byte as 61 00 FF 00 00, so the
    // shorter text sorts first. Descending, the zero byte becomes FF 00, which sorts before the
    // terminator FF FF and reverses that order.
    for (char ch : bytes) {
        const auto b = static_cast<uint8_t>(ch);
        out.push_back(static_cast<char>(b ^ flip));
        if (b == 0) out.push_back(static_cast<char>(0xFF ^ flip));
    }
}

// May append nothing to out: text below the minimum piece waits in pending_ until more arrives or
// finish is called.
void TextKeyEncoder::feed(std::string_view text, std::string& out) {
    if (type_ == CSVColumnSortType::textBinary) {
        emit(text, out);
        return;
    }
    pending_.append(text);
    lowerCaseReady(false, out);
}

// Takes as many pieces off the front of pending_ as can be cut now. With final set, the remainder
// is lower-cased whole, since no later text can affect it.
void TextKeyEncoder::lowerCaseReady(bool final, std::string& out) {
    const auto& ends = pieceEnds();
    for (;;) {
        if (final) {
            if (!pending_.empty()) {
                lower_ = lowercased(pending_);
                keyText(lower_, out);
            }
            pending_.clear();
            searched_ = 0;
            return;
        }
        if (pending_.size() < kLowerCaseMinPiece) return;
        // The first place to cut at or after the minimum piece, before the maximum.
        const size_t limit = std::min(pending_.size(), kLowerCaseMaxPiece);
        size_t cut = 0;
        // The search starts at index 16383, so the smallest cut is 16384 bytes, the separator
        // included. Taking the first possible cut keeps the choice dependent on the text rather
        // than on the sizes in which it was fed.
        for (size_t i = std::max(searched_, kLowerCaseMinPiece - 1); i < limit; ++i) {
            const auto c = static_cast<uint8_t>(pending_[i]);
            if (c < 0x80 && ends[c]) {
                cut = i + 1;
                break;
            }
        }
        if (cut == 0) {
            if (pending_.size() < kLowerCaseMaxPiece) {
                // More text may still bring a cut before the maximum, so wait and resume from here
                // instead of scanning the same bytes again on each feed.
                searched_ = limit;
                return;
            }
            cut = kLowerCaseMaxPiece;
            // UTF-8 continuation bytes look like 10xxxxxx. Stepping back over them leaves a
            // character that straddles the limit whole for the next piece.
            while (cut > 0 && cut < pending_.size() &&
                   (static_cast<uint8_t>(pending_[cut]) & 0xC0) == 0x80)
                --cut;
        }
        lower_ = lowercased(std::string_view(pending_).substr(0, cut));
        keyText(lower_, out);
        pending_.erase(0, cut);
        searched_ = 0;
    }
}

void TextKeyEncoder::keyText(std::string_view text, std::string& out) {
    if (type_ == CSVColumnSortType::natural)
        naturalText(text, out);
    else
        emit(text, out);
}

// The natural key of naturalKey(), built as the text arrives: each run of
// ASCII digits becomes 0x01, its significant digit count (at most 255) as
// one scalar, and the digits without leading zeros ("0" for zeros only).
void TextKeyEncoder::naturalText(std::string_view lower, std::string& out) {
    // A run still open at the end of this text is not closed here, because the next piece may
    // begin with more of its digits; inRun_ carries it over.
    keyBytes_.clear();
    for (char c : lower) {
        if (c >= '0' && c <= '9') {
            if (!inRun_) {
                inRun_ = true;
                runHeaderWritten_ = false;
                runDigits_.clear();
            }
            if (runHeaderWritten_) {
                // Past the cap the header no longer depends on the length, so a run of 300 digits
                // streams through without being held.
                keyBytes_.push_back(c);
            } else if (!(runDigits_.empty() && c == '0')) {
                // Leading zeros are dropped while nothing significant has been seen: "007" leaves
                // "7", and "000" leaves runDigits_ empty.
                runDigits_.push_back(c);
                if (runDigits_.size() == 255) {
                    // The count is capped: the header is known, the digits can go.
                    keyBytes_ += "\x01\xC3\xBF";
                    keyBytes_ += runDigits_;
                    runDigits_.clear();
                    runHeaderWritten_ = true;
                }
            }
        } else {
            // The run must be written before the character that ends it, or its digits would land
            // after that character in the key.
            endDigitRun(keyBytes_);
            keyBytes_.push_back(c);
        }
    }
    emit(keyBytes_, out);
}

// Does nothing outside a run. When the capped header is already out, the digits are too, so only
// the flag is cleared.
void TextKeyEncoder::endDigitRun(std::string& into) {
    if (!inRun_) return;
    inRun_ = false;
    if (runHeaderWritten_) return;
    std::string run = runDigits_.empty() ? std::string("0") : runDigits_;
    appendNaturalDigitRun(run, into);
    runDigits_.clear();
}

void TextKeyEncoder::finish(std::string& out) {
    // The held-back text goes first because it can extend or start a digit run; only then can the
    // run be closed and the terminator written.
    if (type_ != CSVColumnSortType::textBinary) lowerCaseReady(true, out);
    if (type_ == CSVColumnSortType::natural) {
        keyBytes_.clear();
        endDigitRun(keyBytes_);
        emit(keyBytes_, out);
    }
    // Descending, "a" gives 9E FF FF and "ab" gives 9E 9D FF FF, so the longer text comes first.
    // The explicit length is needed because a zero byte would end a plain literal.
    out.append(ascending_ ? std::string_view("\x00\x00", 2) : std::string_view("\xFF\xFF", 2));
}

// Expects an encoder that has not been fed. On the short path pending_ stays empty, so finish adds
// just an open digit run and the terminator.
void TextKeyEncoder::encode(std::string_view text, std::string& out) {
    if (type_ != CSVColumnSortType::textBinary && text.size() < kLowerCaseMinPiece) {
        // Too short to be cut: lower-cased at once.
        lower_ = lowercased(text);
        keyText(lower_, out);
    } else {
        feed(text, out);
    }
    finish(out);
}

void appendTypedKey(const CSVSortSpec& spec, std::string_view value, bool tooLong, std::string& out,
                    KeyCounters* counters) {
    const size_t width = static_cast<size_t>(slotWidth(spec.type));
    const size_t at = out.size();
    // The slot starts as all FF and early returns leave it so, whatever the direction: no parsed
    // value sorts after an empty or unparsable one. The pointer is taken after the resize, which
    // may move the buffer.
    out.resize(at + width, '\xFF');
    auto* slot = reinterpret_cast<uint8_t*>(out.data() + at);
    auto unparsable = [&] {
        // An unparsable value raises both counters, a parsed one only numericChecked, and an empty
        // one neither.
        if (counters) {
            ++counters->numericChecked;
            ++counters->nonNumericNonEmpty;
        }
    };
    if (tooLong) return unparsable();
    if (spec.type == CSVColumnSortType::date) {
        const std::string_view text = trimWhiteSpace(value);
        if (text.empty()) return;
        auto key = dateKey(text);
        if (!key) return unparsable();
        if (counters) ++counters->numericChecked;
        storeBigEndian(slot, spec.ascending ? *key : ~*key);
        return;
    }
    const std::string text = spec.type == CSVColumnSortType::numeric
                                 ? std::string(trimWhiteSpace(value))
                                 : normalizeCurrency(value);
    if (text.empty()) return;
    auto key = numericKey(text);
    if (!key) return unparsable();
    if (counters) ++counters->numericChecked;
    // The second word decides only between values whose first words are equal.
    uint64_t a = *key, b = integerTieKey(text);
    if (!spec.ascending) {
        a = ~a;
        b = ~b;
    }
    storeBigEndian(slot, a);
    storeBigEndian(slot + 8, b);
}

HeldKeyBuilder::HeldKeyBuilder(const std::vector<CSVSortSpec>& specs, uint8_t delimiter)
    : specs_(specs), delimiter_(delimiter) {
    // Splitting can stop after the highest column used: columns 0 and 4 need 5 fields. Negative
    // columns need none.
    for (const auto& s : specs)
        if (s.column >= 0)
            fieldsNeeded_ = std::max(fieldsNeeded_, static_cast<size_t>(s.column) + 1);
}

// Appends to key without clearing it. A spec whose column is missing still adds its part, built
// from an empty value, so the parts of different keys stay aligned.
void HeldKeyBuilder::build(ByteSpan record, std::string& key, KeyCounters* counters) {
    fields_.clear();
    if (!record.empty()) CSVField::splitInto(record, delimiter_, fields_, fieldsNeeded_);
    for (const auto& spec : specs_) {
        std::string_view value;
        bool tooLong = false;
        const bool text = isTextKind(spec.type);
        if (spec.column >= 0 && static_cast<size_t>(spec.column) < fields_.size()) {
            const CSVField& f = fields_[static_cast<size_t>(spec.column)];
            const ByteSpan raw = f.bytes(record);
            if (!text && f.length > kFieldWindowBytes) {
                tooLong = true;
            } else if (!f.quoted && isValidUTF8(raw)) {
                // An unquoted valid field's text is its bytes.
                value = std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size());
            } else {
                // The decoded text is kept in a member because value is only a view and must stay
                // valid until the part is encoded.
                text_ = CSVField::text(raw, f.quoted);
                value = text_;
            }
        }
        if (text)
            TextKeyEncoder(spec.type, spec.ascending).encode(value, key);
        else
            appendTypedKey(spec, value, tooLong, key, counters);
    }
}

StreamedKey::StreamedKey(const std::vector<CSVSortSpec>& specs, uint8_t delimiter,
                         const ByteSource& snapshot, int64_t start, int64_t end)
    : specs_(specs), delimiter_(delimiter), snapshot_(snapshot), start_(start), end_(end) {}

bool StreamedKey::locateFields() {
    // Set before the split, so it is attempted once even if it fails.
    located_ = true;
    size_t needed = 0;
    for (const auto& s : specs_)
        if (s.column >= 0) needed = std::max(needed, static_cast<size_t>(s.column) + 1);
    // With fields_ left empty, each spec then sees a missing value.
    if (end_ <= start_ || needed == 0) return true;
    if (splitRecordInPieces(snapshot_, start_, end_, delimiter_, fields_, needed)) return true;
    readFailed_ = true;
    return false;
}

// The returned view points into value_ and lasts until the next call. A failed read is only
// flagged and the key carries on, so callers have to check readFailed().
std::string_view StreamedKey::typedValue(const CSVField* field, bool& tooLong) {
    tooLong = false;
    if (!field) return {};
    if (field->length > kFieldWindowBytes) {
        tooLong = true;
        return {};
    }
    std::vector<uint8_t> bytes;
    const int64_t at = start_ + field->offset;
    if (!snapshot_.read(at, at + field->length, bytes)) readFailed_ = true;
    value_ = CSVField::text(bytes, field->quoted);
    return value_;
}

// Adds the next portion of the key to pending_: a typed part, some encoded text, or the end of a
// text part. Returns false once the specs are used up or the fields could not be located.
bool StreamedKey::produce() {
    if (!located_ && !locateFields()) return false;
    while (spec_ < specs_.size()) {
        const CSVSortSpec& spec = specs_[spec_];
        const CSVField* field =
            spec.column >= 0 && static_cast<size_t>(spec.column) < fields_.size()
                ? &fields_[static_cast<size_t>(spec.column)]
                : nullptr;
        if (!isTextKind(spec.type)) {
            bool tooLong = false;
            const std::string_view value = typedValue(field, tooLong);
            // No counters here; countTypedValues does the counting, so producing a key never
            // changes the totals.
            appendTypedKey(spec, value, tooLong, pending_, nullptr);
            ++spec_;
            return true;
        }
        // A live encoder_ marks a text value in progress from an earlier call. Without a field
        // there is no reader, and the part is just the terminator.
        if (!encoder_) {
            encoder_ = std::make_unique<TextKeyEncoder>(spec.type, spec.ascending);
            if (field)
                text_ = std::make_unique<FieldTextReader>(snapshot_, start_ + field->offset,
                                                          field->length, field->quoted);
        }
        if (text_) {
            piece_.clear();
            if (text_->next(piece_)) {
                encoder_->feed(piece_, pending_);
                // The encoder may be holding the text back, so read on rather than return with
                // nothing added.
                if (!pending_.empty()) return true;
                continue;
            }
            if (text_->readFailed()) readFailed_ = true;
        }
        encoder_->finish(pending_);
        encoder_.reset();
        text_.reset();
        ++spec_;
        return true;
    }
    return false;
}

size_t StreamedKey::read(std::string& out, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (position_ == pending_.size()) {
            pending_.clear();
            position_ = 0;
            if (!produce()) break;
            continue;
        }
        const size_t take = std::min(n - done, pending_.size() - position_);
        out.append(pending_, position_, take);
        position_ += take;
        done += take;
    }
    return done;
}

// Skipped bytes still have to be produced, as the length of a text part is not known until it has
// been encoded.
void StreamedKey::skip(int64_t n) {
    while (n > 0) {
        if (position_ == pending_.size()) {
            pending_.clear();
            position_ = 0;
            if (!produce()) return;
            continue;
        }
        const size_t take = static_cast<size_t>(
            std::min<int64_t>(n, static_cast<int64_t>(pending_.size() - position_)));
        position_ += take;
        n -= static_cast<int64_t>(take);
    }
}

// Leaves spec_, pending_ and position_ alone, so it does not disturb a key being read, though it
// reads the typed fields again. The key bytes go to scratch and are dropped.
void StreamedKey::countTypedValues(KeyCounters& counters) {
    if (!located_ && !locateFields()) return;
    std::string scratch;
    for (const auto& spec : specs_) {
        if (isTextKind(spec.type)) continue;
        const CSVField* field =
            spec.column >= 0 && static_cast<size_t>(spec.column) < fields_.size()
                ? &fields_[static_cast<size_t>(spec.column)]
                : nullptr;
        bool tooLong = false;
        const std::string_view value = typedValue(field, tooLong);
        scratch.clear();
        appendTypedKey(spec, value, tooLong, scratch, &counters);
    }
}

}  // namespace tavrin::csv::CSVAnalysis
