#include "tools/TextSupport.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <functional>
#include <memory>

#include "text/DecodeLineBytes.h"
#include "tools/FindText.h"

namespace tavrin::tools {

namespace {

bool isAsciiText(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isAsciiText(a) && isAsciiText(b)) return false;
    // Invalid bytes would all compose to U+FFFD: such texts are equal only byte for byte.
    if (!text::isValidUtf8(a) || !text::isValidUtf8(b)) return false;
    return composedUtf8(a) == composedUtf8(b);
}

uint64_t canonicalHash(std::string_view text) {
    const auto hash = [](std::string_view bytes) { return std::hash<std::string_view>{}(bytes); };
    // ASCII is its own composed form; invalid bytes are equal only to
    // themselves (canonicallyEqual).
    if (isAsciiText(text) || !text::isValidUtf8(text)) return hash(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status) &&
        nfc->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                              status) &&
        U_SUCCESS(status))
        return hash(text);
    return hash(composedUtf8(text));
}

std::vector<std::string> graphemeClusters(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    if (isAsciiText(text)) {
        // CR LF is the one ASCII pair that forms a single cluster.
        out.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                out.emplace_back("\r\n");
                ++i;
            } else {
                out.emplace_back(1, text[i]);
            }
        }
        return out;
    }
    icu::UnicodeString s = fromUtf8(text);
    // One iterator per thread: making one costs far more than a short text.
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    if (!iterator) {
        UErrorCode status = U_ZERO_ERROR;
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) iterator.reset();
    }
    icu::BreakIterator* it = iterator.get();
    if (!it) {
        // Without break rules, fall back to code points.
        for (int32_t i = 0; i < s.length();) {
            int32_t next = s.moveIndex32(i, 1);
            out.push_back(composedUtf8(toUtf8(icu::UnicodeString(s, i, next - i))));
            i = next;
        }
        return out;
    }
    it->setText(s);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
        out.push_back(composedUtf8(toUtf8(icu::UnicodeString(s, start, end - start))));
    }
    return out;
}

size_t graphemeCount(std::string_view text) {
    size_t ascii = 0;
    while (ascii < text.size() && static_cast<uint8_t>(text[ascii]) < 0x80) ++ascii;
    if (ascii == text.size()) {
        // One character per byte, a CR LF pair being one.
        size_t pairs = 0;
        for (size_t i = text.find('\r'); i != std::string_view::npos && i + 1 < text.size();
             i = text.find('\r', i + 1)) {
            if (text[i + 1] == '\n') ++pairs;
        }
        return text.size() - pairs;
    }
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    if (!iterator && U_SUCCESS(status)) {
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    }
    if (U_FAILURE(status) || !iterator) {
        utext_close(ut);
        return text.size();
    }
    iterator->setText(ut, status);
    size_t count = 0;
    for (int32_t b = iterator->next(); b != icu::BreakIterator::DONE; b = iterator->next()) ++count;
    // The iterator keeps its own clone of the text; the UText may go.
    utext_close(ut);
    return count;
}

}  // namespace tavrin::tools
