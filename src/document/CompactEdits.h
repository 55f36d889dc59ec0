#pragma once
// The records of a many-site edit stored compactly, and of the undo or redo
// of one, taken in three steps: a base on the main thread, the preparation
// on any thread, and the commit on the main thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "document/BulkLineEdit.h"
#include "document/EditOutcome.h"
#include "storage/CompactSites.h"
#include "storage/InMemoryLineIndex.h"
#include "storage/InMemoryLineOffsets.h"
#include "storage/PieceTable.h"
#include "storage/Selection.h"

namespace tavrin::document {

// Lists of this many sites are stored compactly (one array of offsets, one
// pool of bytes) instead of one undo sub-edit per site.
inline constexpr size_t kCompactSiteThreshold = 65'536;

// A compact edit in three steps, so that its work on every site happens
// off the main thread: the snapshots it starts from (main thread; the
// line index's pending changes are folded first), the preparation on
// any thread (the piece list after it, the removed bytes kept for undo
// when asked, the site lines, the line report and the line shifts), and
// the commit on the main thread, which takes it in one short step when
// the document has not changed since the base was taken, and otherwise
// refuses it with EditStatus::refusedDocumentChanged.
struct CompactEditBase {
    storage::PieceTableSnapshot pieces;
    storage::LineIndexSnapshot lines;
    uint8_t terminator = 0x0A;
};
struct PreparedCompactEdits {
    std::shared_ptr<const storage::CompactSites> sites;  // removed bytes in it when kept
    // The preparation found the sites well formed (they cannot change
    // since): the commit does not check them again.
    bool sitesChecked = false;
    bool keptRemoved = false;
    storage::PieceTable::PreparedCompactEdit table;
    std::vector<BulkLineEdit> edits;
    // Line index change when no site adds or removes a line: from line
    // `first`, starts move by `second` more.
    std::vector<std::pair<int64_t, int64_t>> shifts;
    bool shiftable = false;
    // The shifts applied ahead to a copy of the index's entries (on
    // disk or in memory), for the commit to swap in.
    std::shared_ptr<storage::PreparedLineShifts> preparedShifts;
    std::shared_ptr<storage::InMemoryLineOffsets::PreparedShifts> preparedMemoryShifts;
    size_t first = SIZE_MAX;  // first and last applied site
    size_t last = 0;
    storage::LineIndexSnapshot lines;  // the base's, to tell whether the index moved on
};

// Undo or redo of a compact entry in the same three steps: the top
// entry and the snapshots (main thread; absent when the top entry is
// not a compact one), the replay's preparation on any thread, and the
// commit on the main thread, which replays only when the document is
// still at the base's version and the entry still on top of its stack
// (refusedDocumentChanged otherwise, nothing moved). The result is the
// one of an undo or redo.
struct CompactReplay {
    bool undo = true;
    std::shared_ptr<const storage::CompactSites> entrySites;  // the entry's own
    CompactEditBase base;
    bool prepared = false;  // the sites were well formed and inside the text
    PreparedCompactEdits edits;
};
struct ReplayOutcome {
    EditStatus status = EditStatus::applied;
    std::optional<storage::Selection> selection;
};

}  // namespace tavrin::document
