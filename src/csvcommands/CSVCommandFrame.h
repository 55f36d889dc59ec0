#pragma once
// What every CSV command shares: the guard that decides whether it may run,
// the column titles of its dialogs, the undo preflight of a whole-document
// replacement and the sentence that tells whether undo kept it, the in-place
// size limit, and the derived files a streamed result is written to. Pure
// functions and small value types; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "csv/CSVRecordIndex.h"
#include "platform/Paths.h"

namespace tavrin::document {
struct UndoPreflight;
}

namespace tavrin::csvcommands {

namespace fs = std::filesystem;

// ---- The guard

// The window's state as the guard reads it.
struct CSVGuardState {
    bool csvModeActive = false;
    bool hasIndex = false;
    bool indexComplete = false;
    // The text version the index was built or last patched for.
    std::optional<uint64_t> builtVersion;
    uint64_t currentVersion = 0;
    bool readOnly = false;
    // The health the window shows, else the index's own.
    csv::CSVParseState parseState = csv::CSVParseState::normal;
};

// True when a command may run: CSV mode on, a complete index built for the
// current text, a writable document when the command edits, and a parse
// health of normal or warning.
bool csvGuardPasses(const CSVGuardState& state, bool forEditing);
// Why the guard refuses a command whose dialog or panel was answered: "<op>
// cancelled — document changed" only when the text changed since the index
// was built, "Read-Only — cannot <op>" for an edit of a read-only document,
// else "<op> unavailable — CSV structure issues or index still building".
std::string csvGuardRefusal(const CSVGuardState& state, bool forEditing,
                            std::string_view operation);

// ---- Column titles

inline constexpr size_t kColumnTitleNameCharacters = 20;

// "1" … "<n>" for n = max(expectedColumns, 1); with header fields (decoded
// texts of row 0), a non-empty field i makes title i "<i+1>: <name>", the
// name cut to its first 20 characters. Fields past n are ignored.
std::vector<std::string> columnTitles(int64_t expectedColumns,
                                      const std::optional<std::vector<std::string>>& headerFields);

// ---- Undo preflight

// The estimate of a whole-document replacement (old and new text plus 256
// bytes) against the cap the undo store allows for the given reclaimable
// memory and the history's weight.
document::UndoPreflight measureUndoPreflight(uint64_t totalLength, int64_t capBytes);
bool fitsInUndo(const document::UndoPreflight& p);

// " — Ctrl+Z restores exact text" or " — too large to undo on this computer".
std::string_view undoSuffix(bool undoable);

// ---- In-place limit

inline constexpr int64_t kInPlaceLimitBytes = 268'435'456;
// Exactly 256 MiB is still edited in place.
inline bool editsInPlace(uint64_t totalLength) {
    return totalLength < static_cast<uint64_t>(kInPlaceLimitBytes) + 1;
}

struct StreamOfferTexts {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;  // "Stream to New Document", "Cancel"
};
StreamOfferTexts streamOfferTexts(std::string_view operation);

// ---- Derived documents

// The file name without its extension ("data" for "data.csv"; "notes" for
// "notes"), "Untitled" when there is no file.
std::string derivedBase(const std::optional<fs::path>& source);
// The extension without its dot, or `fallback` when the file has none.
std::string derivedExtension(const std::optional<fs::path>& source, std::string_view fallback);
// A label safe inside a file name: "/" and control characters become "_".
std::string safeFileLabel(std::string_view label);
// "<base> (<label>) <stamp>.<ext>" with the label made safe.
std::string derivedFileName(std::string_view base, std::string_view label, std::string_view stamp,
                            std::string_view extension);
// "<base> (<label>)"
std::string derivedDisplayName(std::string_view base, std::string_view label);

// Creates the derived file new (never replacing a file: a reused name gets a
// number) in `folder`, 0600.
std::expected<platform::CreatedFile, std::string> createDerivedFile(const fs::path& folder,
                                                                    const std::string& name);

}  // namespace tavrin::csvcommands
