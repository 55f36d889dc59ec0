#pragma once
// JSON the editor reads back: its own files (settings, the session,
// workspaces, sidecars) and JSON documents kept inside them (presets,
// snippets, key bindings, histories, severity patterns) or imported.
//
// nlohmann::json parses without recursion, but copying, comparing and
// printing a value recurse once per level: a file nested 100,000 deep parses
// and then overflows the stack of whoever prints it, and pretty-printing
// grows with the square of the depth. Every such text is therefore checked
// for its nesting depth before it is parsed, and every file for its size
// before it is read (platform/OwnFiles.h). A file over either limit is set
// aside like a damaged one.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::platform {

namespace fs = std::filesystem;

// The deepest nesting of arrays and objects accepted ("[]" is 1, "[{}]" 2):
// far above anything the editor writes, far below what overflows a stack.
inline constexpr size_t kMaxJsonDepth = 512;

// Whether no array or object of the JSON text nests deeper than `maxDepth`.
// Brackets inside strings do not count. Exact for valid JSON; text that is
// not JSON fails to parse anyway.
bool jsonNestingWithin(std::string_view text, size_t maxDepth = kMaxJsonDepth);

// The nesting depth of a value (a scalar is 0), found without recursion.
// Stops counting past `stopAbove`: the result is then stopAbove + 1.
size_t jsonDepth(const nlohmann::json& value, size_t stopAbove = kMaxJsonDepth);

enum class JsonTextProblem { tooDeep, malformed };
std::string description(JsonTextProblem problem);

// Parses JSON text nested no deeper than `maxDepth`.
std::expected<nlohmann::json, JsonTextProblem> parseJsonText(std::string_view text,
                                                             size_t maxDepth = kMaxJsonDepth);
std::expected<nlohmann::json, JsonTextProblem> parseJsonText(std::span<const uint8_t> bytes,
                                                             size_t maxDepth = kMaxJsonDepth);
std::expected<nlohmann::ordered_json, JsonTextProblem> parseOrderedJsonText(
    std::string_view text, size_t maxDepth = kMaxJsonDepth);

struct JsonFileFailure {
    enum class Kind {
        missing,    // no file
        refused,    // not a regular file of this user, or the read failed
        overLimit,  // larger than the size limit or nested deeper than the depth limit
        malformed,  // not JSON, or not what the caller expects
    };
    Kind kind = Kind::malformed;
    fs::path path;
    std::string reason;
};

// Reads a JSON file of the editor's own folders (readOwnFile) of at most
// `maxBytes` bytes and parses it within `maxDepth`.
std::expected<nlohmann::json, JsonFileFailure> readOwnJsonFile(const fs::path& file,
                                                               uint64_t maxBytes,
                                                               size_t maxDepth = kMaxJsonDepth);

// What becomes of an unreadable file of the editor's own. A missing file is
// no news; a refused one is logged and left where it is (nothing reads
// through it); one over a limit is set aside (setAsideDamagedFile) so that it
// is not read again at every launch; a malformed one is set aside too, or
// left for the next write to replace, as the caller's format has always
// done. `what` names the file in the log ("settings file"). Returns where a
// file was set aside.
enum class MalformedFile { setAside, leave };
std::optional<fs::path> settleUnreadableFile(const JsonFileFailure& failure,
                                             const std::string& what, MalformedFile malformed);

// The JSON text of `value` (indent 0 or less: compact; otherwise pretty with
// that indent), or none when it would pass `maxBytes`: printing stops there and
// never builds more text than that. Throws what dump() throws (text that is
// not UTF-8).
std::optional<std::string> dumpJsonWithin(const nlohmann::json& value, int indent,
                                          uint64_t maxBytes);

}  // namespace tavrin::platform
