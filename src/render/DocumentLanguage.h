#pragma once
// The syntax language a document is coloured in: the one of its file's
// extension, else "log" for a txt or extension-less file whose start looks
// like a log.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "render/SyntaxLanguage.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::render {

// How many bytes at a document's start the log sniff reads.
constexpr uint64_t kLogSniffBytes = 4'096;

// A file's extension without its dot, in ASCII lower case; empty for none.
std::string lowercasedExtension(const std::filesystem::path& path);

// Whether the start of a document looks like a log (a level word or an
// ISO date in square brackets).
bool looksLikeLog(std::string_view head);

// The language of a document whose file has `extension` (no dot, any
// case): the built-in one of the extension; for none, "txt" or "text",
// "log" when the first kLogSniffBytes of `pieces` look like a log.
std::optional<SyntaxLanguage> documentLanguage(std::string_view extension,
                                               const storage::PieceTableSnapshot& pieces);

}  // namespace tavrin::render
