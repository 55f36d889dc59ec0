#pragma once
// Feature limits a document gets from the size of the file it opened.
// Computed once at open and kept for the document's life.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::document {

struct DegradedModePolicy {
    enum class ValidationMode { background, onDemandViewport };

    bool isDegraded = false;
    bool codeFoldingEnabled = true;
    ValidationMode validation = ValidationMode::background;
    int64_t maxFindAllOccurrences = 10'000;
    bool minimapEnabled = true;
    bool wordWrapDefault = true;

    bool operator==(const DegradedModePolicy&) const = default;

    // Above this many bytes a document runs with reduced features.
    static constexpr uint64_t kDegradedThresholdBytes = 314'572'800;  // 300 MiB
    // Above this many bytes the minimap is off (the interface's one setting
    // of it: the document's diagnostics and the minimap both ask here).
    static constexpr uint64_t kMinimapThresholdBytes = 524'288'000;  // 500 MiB
    static constexpr int64_t kFindAllCap = 10'000;
    static constexpr int64_t kDegradedFindAllCap = 1'000;

    // The policy for a mapping of `length` bytes.
    static DegradedModePolicy forLength(uint64_t length);
    // Whether a document of `length` bytes shows the minimap.
    static bool showsMinimap(uint64_t length) { return length <= kMinimapThresholdBytes; }
};

std::string_view toRaw(DegradedModePolicy::ValidationMode mode);
std::optional<DegradedModePolicy::ValidationMode> validationModeFromRaw(std::string_view raw);

}  // namespace tavrin::document
