/*
 * Picks a syntax language in two steps: the extension decides when a language is registered for
 * it, and only plain-text or missing extensions go on to the content check. That check decodes a
 * short prefix of the document and searches it for log markers, so its cost does not grow with the
 * file.
 */
#include "render/DocumentLanguage.h"

#include <algorithm>

#include "text/AsciiCase.h"
#include "text/DecodeLineBytes.h"
#include "text/Regex.h"

namespace tavrin::render {

std::string lowercasedExtension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    return text::asciiLowercased(extension);
}

bool looksLikeLog(std::string_view head) {
    // The spaces are part of the match, so "INFORMATION" does not count, nor does a level word
    // that opens the document.
    for (const char* word : {" INFO ", " ERROR ", " WARN ", " DEBUG "}) {
        if (head.find(word) != std::string_view::npos) return true;
    }
    static const auto bracketDate = text::Regex::compile(R"(\[\d{4}-\d{2}-\d{2})");
    return bracketDate && (*bracketDate)->firstMatch(head).has_value();
}

std::optional<SyntaxLanguage> documentLanguage(std::string_view extension,
                                               const storage::PieceTableSnapshot& pieces) {
    auto language = SyntaxLanguage::forFileExtension(extension);
    if (language || !(extension.empty() || extension == "txt" || extension == "text"))
        return language;
    const auto head = pieces.bytes({0, std::min(pieces.totalLength, kLogSniffBytes)});
    const auto decoded = text::decodeLineBytes(
        std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
    if (looksLikeLog(decoded.text)) return SyntaxLanguage::builtIn("log");
    return std::nullopt;
}

}  // namespace tavrin::render
