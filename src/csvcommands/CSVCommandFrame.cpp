// The CSV commands' shared frame: guard, titles, undo preflight, limits and
// derived file names.

#include "csvcommands/CSVCommandFrame.h"

#include <algorithm>
#include <cctype>

#include "document/EditOutcome.h"
#include "platform/Jobs.h"
#include "text/AsciiCase.h"

namespace tavrin::csvcommands {

bool csvGuardPasses(const CSVGuardState& state, bool forEditing) {
    if (!state.csvModeActive) return false;
    if (!state.hasIndex || !state.indexComplete) return false;
    // An index without a built version fails here too: an empty optional never equals a version
    // number.
    if (state.builtVersion != state.currentVersion) return false;
    if (forEditing && state.readOnly) return false;
    return state.parseState == csv::CSVParseState::normal ||
           state.parseState == csv::CSVParseState::warning;
}

// The reasons are tried in order: a stale index is named before a read-only document, and the
// general sentence covers the rest, including an index that has no built version.
std::string csvGuardRefusal(const CSVGuardState& state, bool forEditing,
                            std::string_view operation) {
    if (state.hasIndex && state.builtVersion && *state.builtVersion != state.currentVersion)
        return platform::documentChangedMessage(operation);
    if (forEditing && state.readOnly) {
        return "Read-Only \u2014 cannot " + text::asciiLowercased(operation);
    }
    return std::string(operation) +
           " unavailable \u2014 CSV structure issues or index still building";
}

namespace {

// The first `count` code points of UTF-8 text.
std::string firstCharacters(std::string_view text, size_t count) {
    // Bytes of the form 10xxxxxx continue a code point, the others start one. The loop stops at
    // the start of code point count + 1, so the last one kept has its continuation bytes with it.
    size_t at = 0;
    size_t seen = 0;
    while (at < text.size()) {
        const auto lead = static_cast<uint8_t>(text[at]);
        if ((lead & 0xC0) != 0x80) {
            if (seen == count) break;
            ++seen;
        }
        ++at;
    }
    return std::string(text.substr(0, at));
}

}  // namespace

std::vector<std::string> columnTitles(int64_t expectedColumns,
                                      const std::optional<std::vector<std::string>>& headerFields) {
    // At least one title is made, even for 0 expected columns. With 3 columns and the header
    // fields id, an empty one and name, the titles are 1: id, 2 and 3: name.
    const int64_t n = std::max<int64_t>(expectedColumns, 1);
    std::vector<std::string> titles;
    titles.reserve(static_cast<size_t>(n));
    for (int64_t i = 1; i <= n; ++i) titles.push_back(std::to_string(i));
    if (!headerFields) return titles;
    for (size_t i = 0; i < headerFields->size() && i < titles.size(); ++i) {
        const std::string& name = (*headerFields)[i];
        if (!name.empty()) titles[i] += ": " + firstCharacters(name, kColumnTitleNameCharacters);
    }
    return titles;
}

document::UndoPreflight measureUndoPreflight(uint64_t totalLength, int64_t capBytes) {
    // Twice the length plus 256, saturated: twice the largest lengths plus
    // the fixed part does not fit a signed 64-bit count.
    constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
    // A text of 1000 bytes is estimated at 2 * 1000 + 256 = 2256 bytes.
    const uint64_t length = std::min(totalLength, (kMax - 256) / 2);
    return {capBytes, static_cast<int64_t>(length * 2 + 256)};
}

// An estimate equal to the cap still fits.
bool fitsInUndo(const document::UndoPreflight& p) {
    return p.estimatedWeightBytes <= p.capBytes;
}

std::string_view undoSuffix(bool undoable) {
    return undoable ? " \u2014 Ctrl+Z restores exact text"
                    : " \u2014 too large to undo on this computer";
}

StreamOfferTexts streamOfferTexts(std::string_view operation) {
    return {"File too large for an in-place edit",
            "\u201c" + std::string(operation) +
                "\u201d on a file this size can't keep single-step undo. Tavrin can stream the "
                "result to a new document instead \u2014 the original stays unchanged.",
            {"Stream to New Document", "Cancel"}};
}

// Just the last extension goes: archive.tar.gz gives archive.tar here and gz from
// derivedExtension. A path ending in a separator has no file name and counts as untitled.
std::string derivedBase(const std::optional<fs::path>& source) {
    if (!source || source->filename().empty()) return "Untitled";
    return source->stem().string();
}

std::string derivedExtension(const std::optional<fs::path>& source, std::string_view fallback) {
    if (!source) return std::string(fallback);
    const std::string ext = source->extension().string();
    // The extension includes its dot, so a name ending in a dot yields a single character and gets
    // the fallback, like a name without a dot.
    if (ext.size() <= 1) return std::string(fallback);
    return ext.substr(1);
}

std::string safeFileLabel(std::string_view label) {
    std::string safe(label);
    for (char& c : safe) {
        // The unsigned cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise
        // be negative, fall below 0x20 and be replaced.
        const auto b = static_cast<uint8_t>(c);
        if (c == '/' || b < 0x20 || b == 0x7F) c = '_';
    }
    return safe;
}

// The joined name is cleaned as a whole, so a slash in the base, stamp or extension becomes an
// underscore too.
std::string derivedFileName(std::string_view base, std::string_view label, std::string_view stamp,
                            std::string_view extension) {
    return safeFileLabel(std::string(base) + " (" + std::string(label) + ") " + std::string(stamp) +
                         "." + std::string(extension));
}

// Slashes and control characters stay as they are here, so the result suits display and not a
// path.
std::string derivedDisplayName(std::string_view base, std::string_view label) {
    return std::string(base) + " (" + std::string(label) + ")";
}

std::expected<platform::CreatedFile, std::string> createDerivedFile(const fs::path& folder,
                                                                    const std::string& name) {
    // Mode 0600 gives read and write access to the owner alone. A failure is passed on as the
    // error's description text.
    auto created = platform::createExclusiveFile(folder, name, 0600);
    if (!created) return std::unexpected(created.error().description());
    return *created;
}

}  // namespace tavrin::csvcommands
