/*
 * Turns a file's length into a fixed set of feature limits, and converts the validation mode to
 * and from its text form.
 */
#include "document/DegradedModePolicy.h"

namespace tavrin::document {

// Both limits are exclusive, and the minimap has its own: at 400 MiB folding and wrapping are off
// and the cap is 1,000, but the minimap stays on.
DegradedModePolicy DegradedModePolicy::forLength(uint64_t length) {
    DegradedModePolicy policy;
    policy.isDegraded = length > kDegradedThresholdBytes;
    policy.codeFoldingEnabled = !policy.isDegraded;
    policy.wordWrapDefault = !policy.isDegraded;
    policy.validation =
        policy.isDegraded ? ValidationMode::onDemandViewport : ValidationMode::background;
    policy.maxFindAllOccurrences = policy.isDegraded ? kDegradedFindAllCap : kFindAllCap;
    policy.minimapEnabled = showsMinimap(length);
    return policy;
}

std::string_view toRaw(DegradedModePolicy::ValidationMode mode) {
    return mode == DegradedModePolicy::ValidationMode::background ? "background"
                                                                  : "onDemandViewport";
}

// Accepts exactly the strings toRaw returns, so the two must change together.
std::optional<DegradedModePolicy::ValidationMode> validationModeFromRaw(std::string_view raw) {
    if (raw == "background") return DegradedModePolicy::ValidationMode::background;
    if (raw == "onDemandViewport") return DegradedModePolicy::ValidationMode::onDemandViewport;
    return std::nullopt;
}

}  // namespace tavrin::document
