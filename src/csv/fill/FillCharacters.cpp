/*
 * Reduces UTF-8 text to a view with one byte per character, so that positions in the view count
 * characters, and can record where each character starts in the original bytes. ASCII text takes a
 * direct path; other text is divided by an ICU break iterator, or byte by byte if that is
 * unavailable. Upper-casing follows the same split between an ASCII path and ICU.
 */
#include "csv/fill/FillCharacters.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <memory>

namespace tavrin::csv::fillchars {

bool isASCII(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

namespace {

// Walks the character boundaries of non-ASCII text with one character break
// iterator per thread.
template <class Visit>
bool forEachCharacter(std::string_view text, Visit&& visit) {
    // An iterator holds its text and position, so threads cannot share one. If creation fails, the
    // null result stays for the life of the thread.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) it.reset();
        return it;
    }();
    if (!iterator) return false;
    UErrorCode status = U_ZERO_ERROR;
    UText utext = UTEXT_INITIALIZER;
    utext_openUTF8(&utext, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return false;
    iterator->setText(&utext, status);
    if (U_FAILURE(status)) {
        utext_close(&utext);
        return false;
    }
    int32_t start = iterator->first();
    // Boundaries are byte offsets into the UTF-8 text, end exclusive: "aé" gives 0 to 1 and 1 to
    // 3. Each false return comes before the first visit.
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        visit(static_cast<size_t>(start), static_cast<size_t>(end));
        start = end;
    }
    // Leave no reference to the caller's bytes behind.
    UText empty = UTEXT_INITIALIZER;
    utext_openUTF8(&empty, "", 0, &status);
    iterator->setText(&empty, status);
    utext_close(&empty);
    utext_close(&utext);
    return true;
}

}  // namespace

// starts gets one entry more than the view, the text's size, so character i spans starts[i] to
// starts[i + 1]. For "aéb" the view is a, kOther, b and starts is 0, 1, 3, 4.
std::string characterView(std::string_view text, std::vector<uint32_t>* starts) {
    if (isASCII(text)) {
        if (starts) {
            starts->resize(text.size() + 1);
            for (size_t i = 0; i <= text.size(); ++i) (*starts)[i] = static_cast<uint32_t>(i);
        }
        return std::string(text);
    }
    std::string view;
    if (starts) starts->clear();
    const bool walked = forEachCharacter(text, [&](size_t begin, size_t end) {
        const unsigned char c = static_cast<unsigned char>(text[begin]);
        // The length test matters: an "e" followed by a combining accent is one character of three
        // bytes and must not pass for a plain "e".
        view.push_back(end - begin == 1 && c < 0x80 ? static_cast<char>(c) : kOther);
        if (starts) starts->push_back(static_cast<uint32_t>(begin));
    });
    if (!walked) {
        // Without a break iterator every byte counts as a character; a digit
        // then still has to be an ASCII byte.
        view.clear();
        if (starts) starts->clear();
        for (size_t i = 0; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            view.push_back(c < 0x80 ? static_cast<char>(c) : kOther);
            if (starts) starts->push_back(static_cast<uint32_t>(i));
        }
    }
    if (starts) starts->push_back(static_cast<uint32_t>(text.size()));
    return view;
}

size_t characterCount(std::string_view text) {
    if (isASCII(text)) return text.size();
    return characterView(text).size();
}

std::string uppercased(std::string_view text) {
    if (isASCII(text)) {
        std::string s(text);
        for (char& c : s) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        }
        return s;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result independent of the user's language. The text may grow, as
    // "ß" becomes "SS", so offsets and counts taken before no longer apply.
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace tavrin::csv::fillchars
