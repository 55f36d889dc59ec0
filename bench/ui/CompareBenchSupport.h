#pragma once
// Helpers of the compare window tools: the left file opened as a document
// with its line index built, and a comparison presented and waited for.

#include <cstdio>
#include <filesystem>
#include <memory>

#include "UiBenchSupport.h"
#include "compare/ui/DiffWindowController.h"
#include "document/TavrinDocument.h"

namespace tavrin::bench {

inline std::shared_ptr<document::TavrinDocument> openIndexed(const std::filesystem::path& path) {
    auto opened =
        document::TavrinDocument::open(path, document::LargeFileOpenMode::wholeFileVirtual());
    if (!opened) {
        std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(),
                     opened.error().description().c_str());
        return nullptr;
    }
    auto doc = *opened;
    bool done = false;
    doc->indexUpkeep().startBuild(
        [&](const storage::LineIndexSnapshot& s) { done = done || s.isComplete; });
    processEventsUntil([&] { return done; }, 3600);
    return doc;
}

// The newest compare window once its first result is installed, or none.
inline compare::ui::DiffWindowController* waitForComparison(
    size_t before, double seconds, const std::function<void()>& each = {}) {
    using compare::ui::DiffWindowController;
    const bool ok = processEventsUntil(
        [&] {
            if (each) each();
            const auto& open = DiffWindowController::openControllers();
            return open.size() > before && !open.back()->computeInFlight();
        },
        seconds);
    return ok ? DiffWindowController::openControllers().back() : nullptr;
}

}  // namespace tavrin::bench
