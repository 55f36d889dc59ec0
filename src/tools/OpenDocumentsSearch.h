#pragma once
// Find in open documents: runs the single-document search engine over each
// open document's snapshot in turn (unsaved edits included) and turns its
// matches into find-in-files rows and skip notes. Driven from the main
// thread: each engine run happens on the global queue and its completion
// comes back through the main loop before the next document is searched.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/FindInFilesTypes.h"

namespace tavrin::document {
class TavrinDocument;
}
namespace tavrin::storage {
class SnapshotReader;
}

namespace tavrin::tools {

inline constexpr int64_t kOpenDocumentsRowCap = 10'000;
inline constexpr int64_t kOpenDocumentsEngineBudget = 2'000'000;
inline constexpr uint64_t kOpenDocumentsPreviewBytes = 400;

// The documents open in the application, in the application's order. The
// application's registry of open windows implements it.
class OpenDocumentList {
public:
    virtual ~OpenDocumentList() = default;
    virtual std::vector<std::shared_ptr<document::TavrinDocument>> openDocuments() const = 0;
};

struct OpenDocumentsResult {
    std::vector<FileMatch> matches;
    std::vector<SkipNote> skips;
    size_t documentCount = 0;  // every document of the list, searched or not
};

// Searches the documents one after another; calls `completion` once on the
// main loop (at once when the list is empty). Must be called on the main
// thread.
void searchOpenDocuments(std::vector<std::shared_ptr<document::TavrinDocument>> documents,
                         std::string query, bool caseSensitive, bool regex,
                         std::function<void(OpenDocumentsResult)> completion);

// The preview of the line starting at `lineStart`: at most 400 bytes up to
// `lineEnd`, decoded (invalid bytes as U+FFFD), trimmed of white space and
// line breaks, cut at 200 characters.
std::string openDocumentPreview(const storage::SnapshotReader& reader, uint64_t lineStart,
                                uint64_t lineEnd);

// "<rows> matches in <documents> open documents[ (capped)][ · <n> skipped]".
std::string openDocumentsStatus(const OpenDocumentsResult& result);

}  // namespace tavrin::tools
