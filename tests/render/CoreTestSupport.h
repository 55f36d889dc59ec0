#pragma once
// Printers and small helpers shared by the core rendering tests.

#include <ostream>

#include "render/SyntaxLanguage.h"
#include "storage/FoldRange.h"

namespace tavrin::render {

inline void PrintTo(const SyntaxToken& token, std::ostream* out) {
    *out << "{" << token.byteOffset << ", " << token.byteLength << ", "
         << static_cast<int>(token.kind) << "}";
}

inline void PrintTo(const SyntaxScanState& state, std::ostream* out) {
    *out << "state " << static_cast<int>(state.encoded());
}

}  // namespace tavrin::render

namespace tavrin::storage {

inline void PrintTo(const FoldRange& fold, std::ostream* out) {
    *out << "(" << fold.anchor << ", " << fold.end << ", " << toRaw(fold.kind) << ")";
}

}  // namespace tavrin::storage

#include "document/DocumentTestSupport.h"
#include "render/DocumentSnapshots.h"

namespace tavrin::render::testing {

// Documents on real files with their index built (the document tests' own
// fixture), plus the snapshots a renderer would take.
class CoreDocumentTest : public document::testing::DocumentTest {
protected:
    static DocumentSnapshots snapshotsOf(const document::TavrinDocument& doc) {
        return {doc.snapshot().pieces(), doc.snapshot().lines()};
    }
    static SnapshotProvider providerOf(const std::shared_ptr<document::TavrinDocument>& doc) {
        std::weak_ptr<document::TavrinDocument> weak = doc;
        return [weak] {
            auto d = weak.lock();
            return d ? snapshotsOf(*d) : DocumentSnapshots{};
        };
    }
};

}  // namespace tavrin::render::testing
