#pragma once
// What tests reach of a document beyond its public entries: counters and
// thresholds they reset or lower, the places where the document runs work
// they want to hold or interleave with, states they wait for, and the
// storage they replace. Only tests include this header.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "document/TavrinDocument.h"
#include "document/UntitledDocuments.h"

namespace tavrin::document {

struct TavrinDocumentTesting {
    using BookmarkWriteState = DocumentBookmarks::WriteState;

    // Untitled documents count from 1 again.
    static void resetUntitledCounter() { UntitledDocuments::counter_ = 0; }

    // The history learns the memory the system could give from `provider`
    // instead of the host's statistics.
    static void setUndoMemoryProvider(
        TavrinDocument& document,
        std::shared_ptr<const storage::AvailableMemoryProvider> provider) {
        document.storage_.undoStore().memoryProvider = std::move(provider);
    }

    // Where the debounced bookmark sidecar write stands.
    static BookmarkWriteState bookmarkWriteState(const TavrinDocument& document) {
        return document.bookmarks().writeState();
    }

    // A promotion's copy of the index is handed to `runner` instead of the
    // global queue (a test keeps it and runs it when it chooses).
    static void setIndexPromotionRunner(TavrinDocument& document,
                                        std::function<void(std::function<void()>)> runner) {
        document.indexUpkeep_.indexPromotionRunner = std::move(runner);
    }
    // A followed index moves to the disk tier from `lines` lines.
    static void setPromotionLineThreshold(TavrinDocument& document, int64_t lines) {
        document.indexUpkeep_.promotionLineThreshold = lines;
    }
    // The lines a promotion leaves for its hand-over on the main thread.
    static void setPromotionHandOverRemainder(TavrinDocument& document, int64_t lines) {
        document.indexUpkeep_.promotionHandOverRemainder = lines;
    }

    // `hook` runs inside each reload after the file was read and before it
    // is watched again.
    static void setReloadReadHook(TavrinDocument& document, std::function<void()> hook) {
        document.reloadReadHook = std::move(hook);
    }

    // The piece table the document reads now.
    static const std::shared_ptr<storage::PieceTable>& pieceTable(const TavrinDocument& document) {
        return document.storage_.pieceTable();
    }
    // Gives the document a line index built elsewhere (before its window
    // starts the build, which then finds it complete).
    static void useLineIndex(TavrinDocument& document,
                             std::shared_ptr<storage::InMemoryLineIndex> index) {
        document.storage_.useLineIndex(std::move(index));
        document.watchLineIndexBuild();
    }
};

}  // namespace tavrin::document
