#pragma once
// What a view reads of a document for one frame or one background job: a
// piece-table snapshot and a line-index snapshot taken together on the main
// thread. Views are handed a provider, never the document's storage objects,
// so a reload that replaces them is seen at the next call.

#include <functional>

#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::render {

struct DocumentSnapshots {
    storage::PieceTableSnapshot pieces;
    storage::LineIndexSnapshot lines;
};

using SnapshotProvider = std::function<DocumentSnapshots()>;

}  // namespace tavrin::render
