#pragma once
// Edit sites that make a document report given line edits, for tests of
// the readers of a bulk edit's line report.

#include <cstdint>
#include <vector>

#include "document/TavrinDocument.h"
#include "lognav/LineEdit.h"
#include "storage/PieceTable.h"

namespace tavrin::test {

// One site per line of each edit: "x" at the start of a line edited within
// it, a break after its first byte, or the removal of the break that ends it.
inline std::vector<storage::PieceTable::BulkEditSite> sitesReporting(
    const document::TavrinDocument& document, const std::vector<lognav::BulkLineEdit>& edits) {
    const auto lines = document.snapshot().lines();
    std::vector<storage::PieceTable::BulkEditSite> sites;
    for (const auto& e : edits) {
        for (int64_t line = e.line; line <= e.lastLine(); ++line) {
            const uint64_t start = *lines.lineStart(line);
            if (e.removed > 0) {
                const uint64_t end = *lines.lineStart(line + 1);
                sites.push_back({{end - 1, end}, {}});
            } else if (e.inserted > 0) {
                sites.push_back({{start + 1, start + 1}, {'\n'}});
            } else {
                sites.push_back({{start, start}, {'x'}});
            }
        }
    }
    return sites;
}

}  // namespace tavrin::test
