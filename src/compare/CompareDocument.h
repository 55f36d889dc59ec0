#pragma once
// Where a comparison meets open documents (main thread): what it captures of
// a document, the state a copy needs of its target, the copy itself as one
// edit of the document, and the rebuild of the inputs from the live
// documents.

#include <optional>
#include <string>

#include "compare/CompareInputs.h"
#include "compare/CopyChange.h"

namespace tavrin::document {
class TavrinDocument;
}

namespace tavrin::compare {

// The document's bytes and lines now, with its window and unsaved state.
DocumentCapture captureDocument(const document::TavrinDocument& document);
// The stamp of the document's bytes now.
ContentStamp contentStamp(const document::TavrinDocument& document);
CopyTarget copyTarget(const document::TavrinDocument& document, ContentStamp recorded);

// What the window does after a copy: show `notice` with the next result and
// start a computation, over new inputs when `refreshInputs` is set. Nothing
// at all when `notice` is absent.
struct CopyOutcome {
    std::optional<std::string> notice;
    bool refreshInputs = false;
    // The edit went in (the window tells the document's editor).
    bool edited = false;
};

// Plans and applies one copy: `target` is the document written (absent when
// that side is not an open document). The edit is one undo step.
CopyOutcome copyChange(CopySituation situation, bool toLeft, document::TavrinDocument* target,
                       std::optional<ContentStamp> recorded);

struct RefreshedInputs {
    Inputs inputs;
    ContentStamp leftVersion;
    std::optional<ContentStamp> rightVersion;
};
// New inputs from the live documents: an open side gets a fresh snapshot and
// new line ranges (no notices added); a closed one keeps what it had. Titles,
// notices and the right file's mapping, copy, URL and identity carry over.
RefreshedInputs refreshInputs(const Inputs& old, const document::TavrinDocument* left,
                              const document::TavrinDocument* right);

}  // namespace tavrin::compare
