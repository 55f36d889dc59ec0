#pragma once
// Builds a file's line index the way the editor does, for the search tools.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/MainLoop.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/PieceTable.h"

namespace tavrin::bench {

// Builds the line index of `table` to completion, running `loop` (which the
// index reports to) meanwhile. Returns the index, or null after printing why
// the build stopped.
inline std::shared_ptr<storage::InMemoryLineIndex> indexToCompletion(
    platform::ManualMainLoop& loop, std::shared_ptr<storage::PieceTable> table) {
    auto index = storage::InMemoryLineIndex::make(std::move(table));
    bool indexed = false;
    std::optional<std::string> stopped;
    index->startBuild([&](const storage::LineIndexSnapshot& snapshot) {
        indexed = snapshot.isComplete;
        if (snapshot.buildFailure) stopped = snapshot.buildFailure;
    });
    if (!loop.runUntil([&] { return indexed || stopped; }, 3600) || stopped) {
        std::fprintf(stderr, "the line index did not complete: %s\n",
                     stopped.value_or("timed out").c_str());
        return nullptr;
    }
    return index;
}

}  // namespace tavrin::bench
