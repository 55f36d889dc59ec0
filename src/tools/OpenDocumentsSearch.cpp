/*
 * Searches a list of open documents one after another and hands all rows and skip notes to a
 * completion callback in one result. A shared run object holds the list, the options and the
 * growing result; each engine callback adds its rows and then starts the next document. The run
 * ends when the list is used up or the row cap is reached. Each search works on its own snapshot,
 * from which the previews are read too.
 */
#include "tools/OpenDocumentsSearch.h"

#include <algorithm>

#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "platform/MainLoop.h"
#include "search/SearchEngine.h"
#include "storage/SnapshotReader.h"
#include "text/DecodeLineBytes.h"
#include "tools/FindInFilesScan.h"
#include "tools/FindText.h"

namespace tavrin::tools {

namespace {

// The state of one search over all documents. It must be owned by a shared_ptr, because step
// passes shared ownership to the engine's callback, which keeps the run alive until the last
// document is done.
struct Run : std::enable_shared_from_this<Run> {
    std::vector<std::shared_ptr<document::TavrinDocument>> documents;
    search::SearchOptions options;
    std::function<void(OpenDocumentsResult)> completion;
    OpenDocumentsResult result;
    size_t next = 0;

    bool capped() const {
        return static_cast<int64_t>(result.matches.size()) >= kOpenDocumentsRowCap;
    }

    // Moves the callback and the result out of the run, so it may be called only once.
    void finish() {
        auto done = std::move(completion);
        done(std::move(result));
    }

    // Searches the next document, or finishes.
    void step() {
        // Documents that are passed over are handled within the loop; the first one that can be
        // searched leaves it. The cap is checked again before each document, so a full result
        // starts no further search.
        while (next < documents.size() && !capped()) {
            const std::shared_ptr<document::TavrinDocument>& doc = documents[next++];
            const std::string name = doc->url().filename().string();
            // Shared with the callback, so that line numbers and byte offsets in the matches are
            // applied to the very text that was searched.
            auto snapshot = std::make_shared<storage::DocumentSnapshot>(doc->snapshot());
            // Rows need line starts, which an unfinished index cannot be relied on to give.
            if (!snapshot->lines().isComplete) {
                result.skips.push_back(SkipNote{name, reasons::kIndexBuilding});
                continue;
            }
            const fs::path url = doc->url();
            search::SearchEngine::search(
                kOpenDocumentsEngineBudget, options, snapshot,
                std::make_shared<platform::CancellationToken>(), {},
                [self = shared_from_this(), snapshot, url, name](const search::SearchResult& r) {
                    // The rows must be taken first: step checks the cap against them and may
                    // finish, which moves the result away.
                    self->take(r, *snapshot, url, name);
                    self->step();
                });
            // Going on with the loop would start the next search before this one has reported.
            return;
        }
        finish();
    }

    void take(const search::SearchResult& r, const storage::SnapshotReader& reader,
              const fs::path& url, const std::string& name) {
        // Only this document ends here; the callback still goes on to the next one.
        if (r.compileError) {
            result.skips.push_back(SkipNote{name, "regex: " + *r.compileError});
            return;
        }
        // Cannot wrap below zero, since step starts a search only while the rows are under the
        // cap. With three places left and ten matches, the first three are kept.
        const size_t room = static_cast<size_t>(kOpenDocumentsRowCap) - result.matches.size();
        const size_t take = std::min(room, r.matches.size());
        for (size_t i = 0; i < take; ++i) {
            const search::SearchMatch& m = r.matches[i];
            // A line ends where the next begins, line break included; the last line has no
            // successor and ends with the text.
            const uint64_t end = reader.lineStart(m.line + 1).value_or(reader.totalLength());
            result.matches.push_back(
                FileMatch{url, m.line, openDocumentPreview(reader, m.lineByteStart, end)});
        }
        // The engine gives up after its time allowance; what it found stays.
        if (r.timedOut) result.skips.push_back(SkipNote{name, reasons::kTimedOut});
    }
};

}  // namespace

void searchOpenDocuments(std::vector<std::shared_ptr<document::TavrinDocument>> documents,
                         std::string query, bool caseSensitive, bool regex,
                         std::function<void(OpenDocumentsResult)> completion) {
    auto run = std::make_shared<Run>();
    run->documents = std::move(documents);
    // Read from the run, as the parameter has just been moved from. The count includes documents
    // that are later skipped.
    run->result.documentCount = run->documents.size();
    run->options.query = std::move(query);
    run->options.caseSensitive = caseSensitive;
    run->options.regex = regex;
    run->completion = std::move(completion);
    // Comes last because it can finish at once: with an empty list, or when every document is
    // skipped, the completion runs before this function returns.
    run->step();
}

std::string openDocumentPreview(const storage::SnapshotReader& reader, uint64_t lineStart,
                                uint64_t lineEnd) {
    // Limits what is read, so a match in a huge line does not load the whole line.
    const uint64_t end = std::min(lineEnd, lineStart + kOpenDocumentsPreviewBytes);
    const std::vector<uint8_t> bytes = reader.bytes(lineStart, end);
    const std::string decoded =
        text::decodeLineBytes(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
            .text;
    // Trimming comes before the cut, so indentation does not use up the preview's characters. The
    // cut is a view into this local string, hence the copy returned below.
    const std::string trimmed = trimWhitespaceAndLineBreaks(decoded);
    return std::string(firstGraphemes(trimmed, kPreviewCharacters));
}

std::string openDocumentsStatus(const OpenDocumentsResult& result) {
    std::string status =
        platform::formatGroupedInteger(static_cast<int64_t>(result.matches.size())) +
        " matches in " + std::to_string(result.documentCount) + " open documents";
    // Exactly reaching the cap also counts as capped, even if no match was left out.
    if (static_cast<int64_t>(result.matches.size()) >= kOpenDocumentsRowCap) status += " (capped)";
    // Counts notes, so a document that timed out is included although its rows are kept. Twelve
    // rows from three documents with one note read "12 matches in 3 open documents · 1 skipped".
    if (!result.skips.empty()) status += " · " + std::to_string(result.skips.size()) + " skipped";
    return status;
}

}  // namespace tavrin::tools
