/*
 * Checks, repairs and decodes bytes into UTF-8 text. The prefix scan and the repair both feed a
 * validator of their own, so no state is kept between calls. Other encodings go through ICU, and a
 * failure at any step there sends the whole input to the repair instead of returning an error.
 */
#include "storage/Utf8Validator.h"

#include <unicode/ucnv.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::storage {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}

size_t validUTF8Prefix(std::span<const uint8_t> bytes) {
    Utf8Validator validator;
    const uint8_t* begin = bytes.data();
    const uint8_t* p = begin;
    const uint8_t* end = p + bytes.size();
    while (p < end) {
        if (!validator.isOpen()) {
            // Only skipped between sequences: an ASCII byte inside an open one is an error the
            // validator has to see.
            while (end - p >= 8) {
                uint64_t word;
                std::memcpy(&word, p, 8);
                if ((word & 0x8080808080808080ull) != 0) break;
                p += 8;
            }
            if (p == end) break;
        }
        if (auto bad = validator.feed(*p, static_cast<uint64_t>(p - begin)))
            return static_cast<size_t>(*bad);
        ++p;
    }
    // A sequence cut off by the end is not part of the prefix: 41 E2 82 gives 1.
    return validator.isOpen() ? static_cast<size_t>(validator.openStart()) : bytes.size();
}

std::string repairUTF8(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    Utf8Validator validator;
    size_t sequenceStart = 0;
    size_t i = 0;
    while (i < bytes.size()) {
        // A run of ASCII outside a sequence is valid as it stands: appended
        // whole, not byte by byte.
        if (bytes[i] < 0x80 && !validator.isOpen()) {
            size_t end = i + 1;
            while (end < bytes.size() && bytes[end] < 0x80) ++end;
            out.append(reinterpret_cast<const char*>(bytes.data() + i), end - i);
            i = end;
            continue;
        }
        // Read before feeding, because a failing byte closes the sequence and the answer would be
        // lost.
        bool wasOpen = validator.isOpen();
        if (!wasOpen) sequenceStart = i;
        auto bad = validator.feed(bytes[i], i);
        if (bad) {
            out.append(kReplacement);
            // A byte that broke an open sequence is looked at again on its own.
            if (wasOpen) {
                // i stays put, so E2 82 41 gives one U+FFFD and then "A". The retry starts with no
                // sequence open, so it cannot come back here for the same byte.
                validator.reset();
                continue;
            }
            ++i;
            continue;
        }
        ++i;
        if (!validator.isOpen()) {
            out.append(reinterpret_cast<const char*>(bytes.data() + sequenceStart),
                       i - sequenceStart);
        }
    }
    if (validator.isOpen()) out.append(kReplacement);
    return out;
}

std::string decodeText(std::span<const uint8_t> bytes, DetectedEncoding encoding) {
    if (bytes.empty()) return {};
    if (isUTF8(encoding)) return repairUTF8(bytes);
    UErrorCode status = U_ZERO_ERROR;
    std::string name(icuConverterName(encoding));
    UConverter* raw = ucnv_open(name.c_str(), &status);
    if (U_FAILURE(status) || raw == nullptr) return repairUTF8(bytes);
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(raw, ucnv_close);
    // ICU would otherwise substitute bad bytes silently; stopping puts the error in status. Should
    // this call itself fail, status makes the next ucnv_open return null.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
    UConverter* utf8Raw = ucnv_open("UTF-8", &status);
    if (U_FAILURE(status) || utf8Raw == nullptr) return repairUTF8(bytes);
    std::unique_ptr<UConverter, decltype(&ucnv_close)> utf8(utf8Raw, ucnv_close);
    std::string out(bytes.size() * 3 + 16, '\0');
    const char* source = reinterpret_cast<const char*>(bytes.data());
    const char* sourceLimit = source + bytes.size();
    char* target = out.data();
    // Without a pivot buffer ICU needs the whole input in one flushed call. Flushing also makes a
    // character cut off at the end an error, and output that does not fit fails the same way.
    ucnv_convertEx(utf8.get(), converter.get(), &target, out.data() + out.size(), &source,
                   sourceLimit, nullptr, nullptr, nullptr, nullptr, true, true, &status);
    if (U_FAILURE(status)) return repairUTF8(bytes);
    out.resize(static_cast<size_t>(target - out.data()));
    return out;
}

}  // namespace tavrin::storage
