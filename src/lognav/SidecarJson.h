#pragma once
// The JSON the bookmark and marker sidecars share: an object holding the
// document path under "filePath" and a list of records under a key of each
// sidecar's own ("bookmarks", "markers"); members of other names are
// passed over. A file is taken whole or not at all: a missing or mistyped
// key, or one record that does not decode, rejects it with the reason, and
// a rejected file is left as it is (a later write keeps it aside, see
// SidecarFiles.h). Reading, writing and removing a sidecar of either kind
// go through here.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lognav/SidecarFiles.h"

namespace tavrin::lognav::sidecar {

// Decodes the frame and hands each record, a JSON object, to `addRecord`,
// which keeps it or says why it is rejected. Returns the file path, or why
// the file is rejected: the JSON reader's reason, "not a JSON object",
// "\"filePath\" missing or not a string", "\"<listKey>\" missing or not an
// array", "a <recordNoun> is not an object" or the record's own reason.
std::expected<std::string, std::string> decodeFrame(
    std::span<const uint8_t> bytes, std::string_view listKey, std::string_view recordNoun,
    const std::function<std::optional<std::string>(const nlohmann::json& record)>& addRecord);

// Compact JSON of {"filePath": the path, "<listKey>": the records}.
std::string encodeFrame(std::string_view filePath, std::string_view listKey,
                        nlohmann::ordered_json records);

// True for an integer that a signed 64-bit value holds.
bool isInt64(const nlohmann::json& value);

// A sidecar record type: `static decode(bytes)` gives the record or the
// reason it is rejected, `encode()` its bytes.
template <typename Sidecar>
bool decodes(std::span<const uint8_t> bytes) {
    return Sidecar::decode(bytes).has_value();
}

// The sidecar of `documentPath` in the folder `kind`, decoded; absent when
// there is no folder or the file is missing, unreadable or rejected.
template <typename Sidecar>
std::optional<Sidecar> readDecoded(std::string_view kind, std::string_view documentPath) {
    auto file = url(kind, documentPath);
    if (!file) return std::nullopt;
    auto bytes = readFile(*file);
    if (!bytes) return std::nullopt;
    auto decoded = Sidecar::decode(*bytes);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

// Writes `content` as the sidecar of `documentPath` in the folder `kind`,
// atomically; `empty` (no records) removes the sidecar instead. Nothing
// without a folder; text that cannot be encoded (not UTF-8) leaves any
// earlier sidecar as it was.
template <typename Sidecar>
void writeEncoded(std::string_view kind, std::string_view documentPath, const Sidecar& content,
                  bool empty) {
    auto file = url(kind, documentPath);
    if (!file) return;
    if (empty) {
        remove(*file, decodes<Sidecar>);
        return;
    }
    std::string bytes;
    try {
        bytes = content.encode();
    } catch (const nlohmann::json::exception&) {
        return;
    }
    writeAtomically(kind, *file,
                    std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                    decodes<Sidecar>);
}

}  // namespace tavrin::lognav::sidecar
