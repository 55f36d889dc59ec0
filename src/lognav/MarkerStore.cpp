/*
 * Keeps one document's highlight markers in memory and turns them into a JSON sidecar and back.
 * Edits end in changed(), which raises the version, sets the dirty flag and then notifies; a load
 * raises the version and notifies but leaves the flag alone, so what came from disk does not count
 * as unsaved. The persistence half works on plain marker lists and a document path, not on a
 * store, so the owner carries the list between the two. Folders, file names and replacement on
 * disk are left to the shared sidecar helpers.
 */
#include "lognav/MarkerStore.h"

#include <sys/stat.h>

#include "lognav/SidecarFiles.h"
#include "lognav/SidecarJson.h"
#include "platform/ThreadChecks.h"

namespace tavrin::lognav {

const std::array<MarkerPaletteEntry, kMarkerColorCount>& MarkerStore::palette() {
    static const std::array<MarkerPaletteEntry, kMarkerColorCount> entries = {{
        {"Yellow", MarkerSystemColor::yellow},
        {"Green", MarkerSystemColor::green},
        {"Blue", MarkerSystemColor::blue},
        {"Pink", MarkerSystemColor::pink},
        {"Orange", MarkerSystemColor::orange},
        {"Purple", MarkerSystemColor::purple},
    }};
    return entries;
}

size_t MarkerStore::paletteIndex(int64_t colorIndex) {
    constexpr int64_t n = static_cast<int64_t>(kMarkerColorCount);
    // The inner remainder takes the sign of colorIndex, so n is added before the second one: -1
    // gives -1, then 5, then 5; 6 gives 0, then 6, then 0. Adding n to the index itself could
    // overflow near the top of int64_t.
    return static_cast<size_t>(((colorIndex % n) + n) % n);
}

void MarkerStore::changed() {
    // Version and flag are set before observers run, so an observer that reads them sees the new
    // state.
    ++version_;
    isDirty_ = true;
    onChanged.notify();
}

void MarkerStore::add(Marker marker) {
    TAVRIN_ASSERT_MAIN_THREAD();
    markers_.push_back(std::move(marker));
    changed();
}

bool MarkerStore::remove(std::string_view pattern) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Holds the number of markers erased, which is what std::erase_if returns; zero means no
    // version bump and no notification.
    auto kept =
        std::erase_if(markers_, [&](const Marker& m) { return !m.regex && m.pattern == pattern; });
    if (kept == 0) return false;
    changed();
    return true;
}

void MarkerStore::removeAt(size_t index) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (index >= markers_.size()) return;
    markers_.erase(markers_.begin() + static_cast<ptrdiff_t>(index));
    changed();
}

void MarkerStore::loadFromSidecar(std::vector<Marker> markers) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (markers.empty()) return;
    markers_ = std::move(markers);
    ++version_;
    onChanged.notify();
}

namespace MarkerPersistence {

namespace {
bool fileExists(const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0;
}
}  // namespace

std::string Sidecar::encode() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& marker : markers) {
        nlohmann::ordered_json entry;
        entry["pattern"] = marker.pattern;
        entry["caseSensitive"] = marker.caseSensitive;
        entry["regex"] = marker.regex;
        entry["colorIndex"] = marker.colorIndex;
        list.push_back(std::move(entry));
    }
    // "/" only ever occurs inside strings in JSON text, so escaping every one
    // keeps the document valid.
    std::string text = sidecar::encodeFrame(filePath, "markers", std::move(list));
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A path such as /var/log is written as \/var\/log, which a JSON parser reads back
        // unchanged.
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

std::expected<Sidecar, std::string> Sidecar::decode(std::span<const uint8_t> bytes) {
    Sidecar out;
    // Records are appended as they pass; when a later one is rejected, the partly filled list is
    // dropped together with out.
    auto path = sidecar::decodeFrame(
        bytes, "markers", "marker", [&](const nlohmann::json& entry) -> std::optional<std::string> {
            auto pattern = entry.find("pattern");
            auto caseSensitive = entry.find("caseSensitive");
            auto regex = entry.find("regex");
            auto color = entry.find("colorIndex");
            if (pattern == entry.end() || !pattern->is_string()) return "bad \"pattern\"";
            if (caseSensitive == entry.end() || !caseSensitive->is_boolean())
                return "bad \"caseSensitive\"";
            if (regex == entry.end() || !regex->is_boolean()) return "bad \"regex\"";
            if (color == entry.end() || !sidecar::isInt64(*color)) return "bad \"colorIndex\"";
            out.markers.push_back(Marker{pattern->get<std::string>(), caseSensitive->get<bool>(),
                                         regex->get<bool>(), color->get<int64_t>()});
            return std::nullopt;
        });
    if (!path) return std::unexpected(std::move(path.error()));
    out.filePath = std::move(*path);
    return out;
}

std::optional<std::filesystem::path> markersDirectory() {
    return sidecar::directory(kFolderName);
}

std::optional<std::filesystem::path> sidecarURL(std::string_view documentPath) {
    return sidecar::url(kFolderName, documentPath);
}

void save(const std::vector<Marker>& markers, std::string_view documentPath) {
    sidecar::writeEncoded(kFolderName, documentPath, Sidecar{std::string(documentPath), markers},
                          markers.empty());
}

void copySidecar(std::string_view fromPath, std::string_view toPath) {
    if (fromPath == toPath) return;
    auto from = sidecarURL(fromPath);
    auto to = sidecarURL(toPath);
    // Without the existence check, sidecar::copy would treat a missing source as unreadable and
    // remove the sidecar of toPath.
    if (!from || !to || !fileExists(*from)) return;
    sidecar::copy(kFolderName, *from, *to, sidecar::decodes<Sidecar>);
}

std::optional<std::vector<Marker>> read(std::string_view documentPath) {
    auto stored = sidecar::readDecoded<Sidecar>(kFolderName, documentPath);
    if (!stored) return std::nullopt;
    // The stored filePath is not compared with documentPath: a file made by copySidecar still
    // names the path it was copied from.
    return std::move(stored->markers);
}

}  // namespace MarkerPersistence

}  // namespace tavrin::lognav
