/*
 * Ties a job's result to the content it was computed from. The snapshot handed to the work and the
 * version the check remembers both come from options.from when it is set, else from the document
 * as it stands, so the two must be taken with no edit in between.
 */
#include "document/DocumentJobs.h"

#include "document/TavrinDocument.h"

namespace tavrin::document {

bool lineStampIsStale(const TavrinDocument& document, uint64_t generation, uint64_t length,
                      uint64_t version) {
    if (document.localEditGeneration() != generation) return true;
    const uint64_t now = document.length();
    if (now == length) return document.contentVersion() != version;
    // Growth from an empty document moves no earlier line, and returning here keeps length - 1
    // below from wrapping around.
    if (length == 0) return false;
    if (now < length) return true;
    // Stamped at length 100 and now 150, byte 99 must be the terminator; otherwise the new bytes
    // continued the last line. CRLF ends in the line feed tested here.
    const auto last = document.snapshot().pieces().byte(length - 1);
    const uint8_t terminator = document.lineEnding() == storage::LineEnding::cr ? '\r' : '\n';
    return !last || *last != terminator;
}

storage::DocumentSnapshot DocumentJobs::snapshotFor(const JobOptions& options) const {
    return options.from ? *options.from : document_->snapshot();
}

std::function<bool()> DocumentJobs::staleCheck(const JobOptions& options) const {
    const uint64_t version = options.from ? options.from->version() : document_->contentVersion();
    // The runner keeps the check on the main thread; the document it names
    // outlives the runner's jobs (the window closes them first).
    std::weak_ptr<TavrinDocument> weak = document_;
    if (options.appendsKeepResult && !options.from) {
        const uint64_t generation = document_->localEditGeneration();
        const uint64_t length = document_->length();
        return [weak, generation, length, version] {
            auto document = weak.lock();
            return !document || lineStampIsStale(*document, generation, length, version);
        };
    }
    return [weak, version] {
        auto document = weak.lock();
        return !document || document->contentVersion() != version;
    };
}

}  // namespace tavrin::document
