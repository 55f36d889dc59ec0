#include "lognav/MarkerStore.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "lognav/SidecarFiles.h"
#include "platform/OwnJsonFiles.h"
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
    return static_cast<size_t>(((colorIndex % n) + n) % n);
}

void MarkerStore::changed() {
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
bool markerSidecarDecodes(std::span<const uint8_t> bytes) {
    return Sidecar::decode(bytes).has_value();
}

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
    nlohmann::ordered_json root;
    root["filePath"] = filePath;
    root["markers"] = std::move(list);
    // "/" only ever occurs inside strings in JSON text, so escaping every one
    // keeps the document valid.
    std::string text = root.dump();
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

std::expected<Sidecar, std::string> Sidecar::decode(std::span<const uint8_t> bytes) {
    auto parsed = platform::parseJsonText(bytes);
    if (!parsed) return std::unexpected(platform::description(parsed.error()));
    auto& root = *parsed;
    if (!root.is_object()) return std::unexpected("not a JSON object");
    auto path = root.find("filePath");
    if (path == root.end() || !path->is_string())
        return std::unexpected("\"filePath\" missing or not a string");
    auto list = root.find("markers");
    if (list == root.end() || !list->is_array())
        return std::unexpected("\"markers\" missing or not an array");
    Sidecar out;
    out.filePath = path->get<std::string>();
    for (const auto& entry : *list) {
        if (!entry.is_object()) return std::unexpected("a marker is not an object");
        auto pattern = entry.find("pattern");
        auto caseSensitive = entry.find("caseSensitive");
        auto regex = entry.find("regex");
        auto color = entry.find("colorIndex");
        if (pattern == entry.end() || !pattern->is_string())
            return std::unexpected("bad \"pattern\"");
        if (caseSensitive == entry.end() || !caseSensitive->is_boolean()) {
            return std::unexpected("bad \"caseSensitive\"");
        }
        if (regex == entry.end() || !regex->is_boolean()) return std::unexpected("bad \"regex\"");
        if (color == entry.end() || !color->is_number_integer() ||
            (color->is_number_unsigned() &&
             color->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
            return std::unexpected("bad \"colorIndex\"");
        }
        out.markers.push_back(Marker{pattern->get<std::string>(), caseSensitive->get<bool>(),
                                     regex->get<bool>(), color->get<int64_t>()});
    }
    return out;
}

std::optional<std::filesystem::path> markersDirectory() {
    return sidecar::directory(kFolderName);
}

std::optional<std::filesystem::path> sidecarURL(std::string_view documentPath) {
    return sidecar::url(kFolderName, documentPath);
}

void save(const std::vector<Marker>& markers, std::string_view documentPath) {
    auto file = sidecarURL(documentPath);
    if (!file || !markersDirectory()) return;
    if (markers.empty()) {
        sidecar::remove(*file, markerSidecarDecodes);
        return;
    }
    std::string bytes;
    try {
        bytes = Sidecar{std::string(documentPath), markers}.encode();
    } catch (const nlohmann::json::exception&) {
        return;  // an encoding failure leaves any earlier sidecar as it was
    }
    sidecar::writeAtomically(
        kFolderName, *file, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
        markerSidecarDecodes);
}

void copySidecar(std::string_view fromPath, std::string_view toPath) {
    if (fromPath == toPath) return;
    auto from = sidecarURL(fromPath);
    auto to = sidecarURL(toPath);
    if (!from || !to || !fileExists(*from)) return;
    sidecar::copy(kFolderName, *from, *to, markerSidecarDecodes);
}

std::optional<std::vector<Marker>> read(std::string_view documentPath) {
    auto file = sidecarURL(documentPath);
    if (!file) return std::nullopt;
    auto bytes = sidecar::readFile(*file);
    if (!bytes) return std::nullopt;
    auto decoded = Sidecar::decode(*bytes);
    if (!decoded) return std::nullopt;
    return std::move(decoded->markers);
}

}  // namespace MarkerPersistence

}  // namespace tavrin::lognav
