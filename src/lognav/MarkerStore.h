#pragma once
// Highlight markers of one document: a word, phrase or regular expression
// painted in one of six colours. Main thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ObserverList.h"

namespace tavrin::lognav {

struct Marker {
    std::string pattern;
    bool caseSensitive = true;
    bool regex = false;
    int64_t colorIndex = 0;  // any value; wraps into the palette
    bool operator==(const Marker&) const = default;
};

// The platform's adaptive colours the palette stands for; the views map them
// to the light or dark appearance.
enum class MarkerSystemColor { yellow, green, blue, pink, orange, purple };

struct MarkerPaletteEntry {
    std::string_view name;
    MarkerSystemColor color;
};

inline constexpr size_t kMarkerColorCount = 6;

class MarkerStore {
public:
    // The six marker colours in index order.
    static const std::array<MarkerPaletteEntry, kMarkerColorCount>& palette();
    // Any index wraps into 0...5: 6 is Yellow, -1 is Purple.
    static size_t paletteIndex(int64_t colorIndex);
    static const MarkerPaletteEntry& paletteEntry(int64_t colorIndex) {
        return palette()[paletteIndex(colorIndex)];
    }

    const std::vector<Marker>& markers() const { return markers_; }
    int64_t version() const { return version_; }
    bool isDirty() const { return isDirty_; }
    // The owner clears the flag after it has saved.
    void setDirty(bool dirty) { isDirty_ = dirty; }

    // Called after every change and after a load (any number of observers).
    platform::ObserverList<MarkerStore> onChanged;

    void add(Marker marker);
    // Removes every literal marker whose pattern equals `pattern`.
    bool remove(std::string_view pattern);
    void removeAt(size_t index);
    // Takes the markers read from the sidecar: nothing for an empty list;
    // otherwise replaces the list, bumps the version and notifies without
    // marking the store dirty.
    void loadFromSidecar(std::vector<Marker> markers);

private:
    void changed();

    std::vector<Marker> markers_;
    int64_t version_ = 0;
    bool isDirty_ = false;
};

// The marker sidecar: Application Support/Tavrin/Markers/<sha256 of path>.json.
namespace MarkerPersistence {

inline constexpr const char* kFolderName = "Markers";

struct Sidecar {
    std::string filePath;
    std::vector<Marker> markers;
    bool operator==(const Sidecar&) const = default;

    // Compact JSON with the forward slash escaped.
    std::string encode() const;
    static std::expected<Sidecar, std::string> decode(std::span<const uint8_t> bytes);
};

std::optional<std::filesystem::path> markersDirectory();
std::optional<std::filesystem::path> sidecarURL(std::string_view documentPath);
// Writes the list atomically; an empty list removes the sidecar and creates no folder.
void save(const std::vector<Marker>& markers, std::string_view documentPath);
// Copies the sidecar of `fromPath` to the name of `toPath` (Save As).
void copySidecar(std::string_view fromPath, std::string_view toPath);
// The stored markers; absent when missing, unreadable or rejected.
std::optional<std::vector<Marker>> read(std::string_view documentPath);

}  // namespace MarkerPersistence

}  // namespace tavrin::lognav
