/*
 * Runs the indentation detector and, when a language is known, the syntax detector over the same
 * lines, then merges both results by anchor. The asynchronous form cuts the requested window to
 * the document on a worker, runs that merge and posts the answer to the main loop. The shared
 * inputs are const and kept alive by the job itself.
 */
#include "render/FoldCandidates.h"

#include <algorithm>
#include <map>
#include <utility>

#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "render/IndentFoldDetection.h"
#include "render/SyntaxFoldDetection.h"

namespace tavrin::render {

std::vector<storage::FoldRange> foldCandidates(int64_t first, int64_t end, const FoldInputs& in) {
    // The ordered map does two jobs: it keeps one region per anchor, the last one written, and
    // yields them in ascending anchor order. The syntax pass must therefore come second to win.
    std::map<int64_t, storage::FoldRange> merged;
    for (const auto& f :
         detectIndentFoldRegions(first, end, in.lines, in.pieces, in.tabWidth, kMinimumFoldSpan)) {
        merged[f.anchor] = f;
    }
    if (in.language) {
        for (const auto& f : detectSyntaxFoldRegions(first, end, *in.language, in.lines, in.pieces,
                                                     kMinimumFoldSpan, in.states)) {
            merged[f.anchor] = f;
        }
    }
    std::vector<storage::FoldRange> out;
    out.reserve(merged.size());
    for (const auto& [anchor, f] : merged) out.push_back(f);
    return out;
}

void detectFoldCandidatesAround(std::shared_ptr<const FoldInputs> inputs, int64_t aroundLine,
                                int64_t above, int64_t below,
                                std::function<void(FoldCandidatesAround)> done) {
    platform::globalQueue().async(
        [inputs = std::move(inputs), aroundLine, above, below, done = std::move(done)]() mutable {
            FoldCandidatesAround found;
            found.version = inputs->pieces.version;
            if (const int64_t count = inputs->lines.lineCount(); count >= 1) {
                found.first = std::max<int64_t>(aroundLine - above, 0);
                found.end = std::max(found.first, std::min(count, aroundLine + below));
            }
            if (found.first < found.end)
                found.candidates = foldCandidates(found.first, found.end, *inputs);
            // Posted for an empty window as well, so the caller gets an answer with the version
            // and no candidates.
            platform::postToMainLoop([done = std::move(done), found = std::move(found)]() mutable {
                done(std::move(found));
            });
        });
}

}  // namespace tavrin::render
