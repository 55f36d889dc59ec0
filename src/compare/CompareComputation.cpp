#include "compare/CompareComputation.h"

#include <algorithm>
#include <memory>

#include "platform/MainLoop.h"
#include "platform/Queues.h"

namespace tavrin::compare {

namespace {

// Hashes lines lower ..< upper, reading their bytes a bounded chunk at a
// time; a line longer than a chunk is fed to the hasher in pieces.
void hashSpan(const LineRanges& ranges, int64_t lower, int64_t upper, const CopyBytes& copy,
              HashOptions options, uint64_t* out) {
    if (lower >= upper) return;
    std::vector<uint8_t> buffer(static_cast<size_t>(
        std::min<uint64_t>(kHashChunkBytes, ranges.end(upper - 1) - ranges.start(lower))));
    LineHasher hasher(options);
    int64_t line = lower;
    uint64_t position = ranges.start(lower);
    const uint64_t stop = ranges.end(upper - 1);
    while (line < upper) {
        const uint64_t chunkEnd = std::min<uint64_t>(position + buffer.size(), stop);
        const size_t got = copy({position, chunkEnd}, buffer.data());
        const uint64_t available = position + got;
        while (line < upper) {
            // Four whole lines in the buffer and nothing fed yet: hash them
            // side by side.
            if (!options.ignoreWhitespace && line + 4 <= upper && ranges.start(line) >= position &&
                ranges.end(line + 3) <= available) {
                std::span<const uint8_t> four[4];
                for (int j = 0; j < 4; ++j) {
                    const ByteRange r = ranges.range(line + j);
                    four[j] = {buffer.data() + (r.lower - position),
                               static_cast<size_t>(r.count())};
                }
                uint64_t values[4];
                lineHashes4(four, options.ignoreCase, values);
                std::copy(values, values + 4, out + line);
                line += 4;
                continue;
            }
            const uint64_t from = std::max(ranges.start(line), position);
            const uint64_t lineEnd = ranges.end(line);
            const uint64_t to = std::min(lineEnd, available);
            if (to > from)
                hasher.add({buffer.data() + (from - position), static_cast<size_t>(to - from)});
            if (lineEnd > available) break;
            out[line] = hasher.value();
            hasher.reset();
            ++line;
        }
        if (available < chunkEnd) {
            // The bytes ended early (a file cut short on disk): the line
            // hashes what could be read, later lines are empty.
            if (line < upper) out[line++] = hasher.value();
            std::fill(out + line, out + upper, LineHasher::kOffsetBasis);
            return;
        }
        position = chunkEnd;
    }
}

}  // namespace

std::vector<uint64_t> hashLineRanges(const LineRanges& ranges, const CopyBytes& copy,
                                     HashOptions options) {
    const int64_t count = ranges.count();
    std::vector<uint64_t> hashes(static_cast<size_t>(count), LineHasher::kOffsetBasis);
    if (count == 0) return hashes;
    // Parts of about equal bytes, so that one part of long lines does not
    // hold up the rest.
    constexpr uint64_t kPartBytes = 8'388'608;
    const uint64_t first = ranges.firstStart();
    const uint64_t total = ranges.lastEnd() - first;
    const uint64_t wanted = std::clamp<uint64_t>(total / kPartBytes, 1, 256);
    std::vector<int64_t> bounds{0};
    for (uint64_t k = 1; k < wanted; ++k) {
        const int64_t line = ranges.lineAtOrAfter(first + total / wanted * k);
        if (line > bounds.back() && line < count) bounds.push_back(line);
    }
    bounds.push_back(count);
    platform::concurrentPerform(bounds.size() - 1, [&](size_t part) {
        hashSpan(ranges, bounds[part], bounds[part + 1], copy, options, hashes.data());
    });
    return hashes;
}

ComputeResult hashLines(const Inputs& inputs, HashOptions options) {
    const auto left = hashLineRanges(
        *inputs.leftLineRanges,
        [&](ByteRange range, uint8_t* out) { return inputs.copyLeft(range, out); }, options);
    const auto right = hashLineRanges(
        *inputs.rightLineRanges,
        [&](ByteRange range, uint8_t* out) { return inputs.copyRight(range, out); }, options);
    ComputeResult computed;
    computed.result = Diff::lines(left, right, Diff::kMaxEdits);
    computed.alignment = DiffAlignment(static_cast<int64_t>(left.size()),
                                       static_cast<int64_t>(right.size()), computed.result.changes);
    return computed;
}

void startComputation(Inputs inputs, HashOptions options, std::function<void(ComputeResult)> done) {
    platform::globalQueue().async(
        [inputs = std::move(inputs), options, done = std::move(done)]() mutable {
            auto computed = std::make_shared<ComputeResult>(hashLines(inputs, options));
            platform::postToMainLoop(
                [computed, done = std::move(done)] { done(std::move(*computed)); });
        });
}

void startBuildingInputs(CompareRequest request, std::function<void(std::optional<Inputs>)> done) {
    platform::globalQueue().async([request = std::move(request), done = std::move(done)]() mutable {
        auto built = std::make_shared<std::optional<Inputs>>(buildInputs(request));
        platform::postToMainLoop([built, done = std::move(done)] { done(std::move(*built)); });
    });
}

int64_t ComputeState::begin() {
    ++generation_;
    inFlight_ = true;
    return generation_;
}

std::optional<ComputeState::Installation> ComputeState::install(
    int64_t generation, const ComputeResult& computed, const std::vector<std::string>& notices) {
    if (generation != generation_) return std::nullopt;
    inFlight_ = false;
    Installation installation;
    installation.wireSources = pendingSourceWire;
    pendingSourceWire = false;
    const int64_t previous = currentBlock;
    currentBlock = -1;

    std::vector<std::string> sentences = notices;
    if (transientNotice) {
        sentences.push_back(std::move(*transientNotice));
        transientNotice.reset();
    }
    if (computed.result.capped) sentences.emplace_back(kBudgetNotice);
    for (size_t i = 0; i < sentences.size(); ++i) {
        if (i > 0) installation.noticeLine += " · ";
        installation.noticeLine += sentences[i];
    }

    const auto blocks = static_cast<int64_t>(computed.alignment.blocks().size());
    if (blocks > 0) installation.selectBlock = previous < 0 ? 0 : std::min(previous, blocks - 1);
    return installation;
}

}  // namespace tavrin::compare
