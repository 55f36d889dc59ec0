#include "tools/BatchReplaceStream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <utility>

#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "search/SearchEngine.h"
#include "search/SearchReplacement.h"

namespace tavrin::search::BatchReplaceEngine {

namespace {

// One block of whole lines as the search engine reads a document: its lines
// start at 0 and after each terminator but a final one (the line index
// counts no empty line after the text's last terminator, and the line after
// a block's last terminator is the next block's).
class BlockText final : public storage::SnapshotReader {
public:
    BlockText(std::string_view bytes, uint8_t terminator) : bytes_(bytes) {
        starts_.push_back(0);
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        const size_t size = bytes.size();
        for (const uint8_t* at = data; at < data + size;) {
            const void* found = std::memchr(at, terminator, static_cast<size_t>(data + size - at));
            if (!found) break;
            at = static_cast<const uint8_t*>(found) + 1;
            const auto start = static_cast<uint64_t>(at - data);
            if (start < size) starts_.push_back(start);
        }
    }

    uint64_t totalLength() const override { return bytes_.size(); }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override {
        if (offset >= bytes_.size()) return 0;
        const size_t n = std::min<size_t>(out.size(), bytes_.size() - offset);
        std::memcpy(out.data(), bytes_.data() + offset, n);
        return n;
    }
    std::optional<uint8_t> byte(uint64_t offset) const override {
        if (offset >= bytes_.size()) return std::nullopt;
        return static_cast<uint8_t>(bytes_[offset]);
    }
    int64_t lineCount() const override { return static_cast<int64_t>(starts_.size()); }
    std::optional<std::vector<uint64_t>> lineStarts(int64_t from, int64_t to) const override {
        if (from < 0 || to < from || to > lineCount()) return std::nullopt;
        return std::vector<uint64_t>(starts_.begin() + from, starts_.begin() + to);
    }
    std::optional<uint64_t> lineStart(int64_t line) const override {
        if (line < 0 || line >= lineCount()) return std::nullopt;
        return starts_[static_cast<size_t>(line)];
    }
    std::optional<uint64_t> lineEnd(int64_t line) const override {
        if (line < 0 || line >= lineCount()) return std::nullopt;
        return line + 1 < lineCount() ? starts_[static_cast<size_t>(line + 1)] : bytes_.size();
    }
    std::optional<int64_t> lineContaining(uint64_t offset) const override {
        if (offset >= bytes_.size()) return std::nullopt;
        const auto it = std::upper_bound(starts_.begin(), starts_.end(), offset);
        return static_cast<int64_t>(it - starts_.begin()) - 1;
    }

private:
    std::string_view bytes_;
    std::vector<uint64_t> starts_;
};

// What one pair is, prepared once for every block.
struct PreparedPair {
    bool runs = false;
    SearchOptions options;
    std::string replacement;  // the template after its escapes
    std::shared_ptr<const Regex> regex;
};

// A pair's tally over the blocks of one pass.
struct PairTally {
    std::atomic<int64_t> matches{0};
    std::atomic<int64_t> applied{0};
    std::atomic<int64_t> dropped{0};
    std::atomic<bool> timedOut{false};
};

struct Site {
    uint64_t start = 0;
    uint64_t length = 0;
    std::string bytes;
    size_t pair = 0;
};

// The sites of one pair's matches in a block; expansion failures counted.
std::vector<Site> sitesIn(const PreparedPair& pair, size_t index, const SearchResult& result,
                          const BlockText& block, int64_t& failures) {
    SearchReplacement::Expander expander(pair.replacement, pair.options, block, pair.regex);
    std::vector<Site> sites;
    sites.reserve(result.matches.size());
    for (const SearchMatch& match : result.matches) {
        std::optional<std::string> bytes = expander.expand(match);
        if (!bytes) {
            ++failures;
            continue;
        }
        sites.push_back({match.matchByteStart, match.matchByteLength, std::move(*bytes), index});
    }
    return sites;
}

std::string applySites(std::string_view text, const std::vector<Site>& sites) {
    std::string out;
    size_t grown = text.size();
    for (const Site& site : sites) grown += site.bytes.size();
    out.reserve(grown);
    uint64_t at = 0;
    for (const Site& site : sites) {
        out.append(text.substr(at, site.start - at));
        out.append(site.bytes);
        at = site.start + site.length;
    }
    out.append(text.substr(at));
    return out;
}

class Pass {
public:
    Pass(const std::vector<PreparedPair>& pairs, const std::vector<bool>& countOnly, Mode mode,
         uint8_t terminator)
        : pairs_(pairs),
          countOnly_(countOnly),
          mode_(mode),
          terminator_(terminator),
          tallies_(pairs.size()) {}

    std::vector<PairTally>& tallies() { return tallies_; }

    // A pair whose total went over the cap or whose search timed out: the
    // pass is void from then on.
    bool spoiled() const { return spoiled_.load(); }

    std::string run(std::string block) {
        if (mode_ == Mode::sequential) {
            for (size_t i = 0; i < pairs_.size() && !spoiled(); ++i) {
                if (!pairs_[i].runs) continue;
                const BlockText text(block, terminator_);
                std::optional<SearchResult> result = search(i, text);
                if (!result) break;
                if (countOnly_[i] || result->matches.empty()) continue;
                int64_t failures = 0;
                std::vector<Site> sites = sitesIn(pairs_[i], i, *result, text, failures);
                tallies_[i].dropped += failures;
                tallies_[i].applied += static_cast<int64_t>(sites.size());
                if (!sites.empty()) block = applySites(block, sites);
            }
            return block;
        }
        const BlockText text(block, terminator_);
        std::vector<Site> candidates;
        for (size_t i = 0; i < pairs_.size() && !spoiled(); ++i) {
            if (!pairs_[i].runs) continue;
            std::optional<SearchResult> result = search(i, text);
            if (!result) break;
            if (countOnly_[i]) continue;
            int64_t failures = 0;
            std::vector<Site> sites = sitesIn(pairs_[i], i, *result, text, failures);
            tallies_[i].dropped += failures;
            std::ranges::move(sites, std::back_inserter(candidates));
        }
        // The one-pass sweep over the block: a match lies inside one line,
        // so no site of another block can overlap these.
        std::ranges::stable_sort(candidates, [](const Site& a, const Site& b) {
            return a.start != b.start ? a.start < b.start : a.pair < b.pair;
        });
        std::vector<Site> placed;
        placed.reserve(candidates.size());
        uint64_t lastEnd = 0;
        for (Site& site : candidates) {
            if (!placed.empty() && site.start < lastEnd) {
                ++tallies_[site.pair].dropped;
                continue;
            }
            lastEnd = site.start + site.length;
            ++tallies_[site.pair].applied;
            placed.push_back(std::move(site));
        }
        return placed.empty() ? std::move(block) : applySites(block, placed);
    }

private:
    // One pair's search of a block; none when the pass is spoiled by it.
    std::optional<SearchResult> search(size_t i, const BlockText& text) {
        platform::CancellationToken own;
        SearchResult result =
            SearchEngine::run(SearchEngine::kMatchCap, pairs_[i].options, text, own);
        PairTally& tally = tallies_[i];
        if (result.timedOut) {
            tally.matches += static_cast<int64_t>(result.matches.size());
            tally.timedOut = true;
            spoiled_ = true;
            return std::nullopt;
        }
        const int64_t total = tally.matches += result.totalMatchCount;
        if (total > SearchEngine::kMatchCap && !countOnly_[i]) {
            spoiled_ = true;
            return std::nullopt;
        }
        return result;
    }

    const std::vector<PreparedPair>& pairs_;
    const std::vector<bool>& countOnly_;
    const Mode mode_;
    const uint8_t terminator_;
    std::vector<PairTally> tallies_;
    std::atomic<bool> spoiled_{false};
};

// Where the first line starting at or after `offset` starts (the end of the
// text when none does).
uint64_t lineBoundary(const storage::SnapshotReader& text, uint64_t offset, uint8_t terminator) {
    const uint64_t length = text.totalLength();
    if (offset == 0 || offset >= length) return std::min(offset, length);
    std::vector<uint8_t> window(64 * 1024);
    for (uint64_t at = offset - 1; at < length;) {
        const size_t got = text.read(at, window);
        if (got == 0) break;
        if (const void* found = std::memchr(window.data(), terminator, got))
            return at + static_cast<uint64_t>(static_cast<const uint8_t*>(found) - window.data()) +
                   1;
        at += got;
    }
    return length;
}

std::string cancelledAfter(size_t index) {
    return "Cancelled after " + std::to_string(index) + (index == 1 ? " pair" : " pairs");
}

}  // namespace

bool streamable(const std::vector<ReplacePair>& pairs) {
    return std::ranges::none_of(pairs, [](const ReplacePair& pair) {
        if (!pair.enabled || pair.find.empty()) return false;
        if (pair.regex) return SearchEngine::patternNamesLineBreak(pair.find);
        const std::string find = SearchEngine::unescape(pair.find);
        return find.find_first_of("\r\n") != std::string::npos;
    });
}

std::optional<std::vector<ReplacePairOutcome>> replaceStream(
    const std::vector<ReplacePair>& pairs, Mode mode, const storage::SnapshotReader& text,
    uint8_t terminator, const platform::CancellationToken* cancellation, const StreamSink& sink,
    const std::function<void(double)>& progress, const StreamSettings& settings) {
    const size_t n = pairs.size();
    std::vector<PreparedPair> prepared(n);
    std::vector<std::optional<std::string>> errors(n);
    for (size_t i = 0; i < n; ++i) {
        const ReplacePair& pair = pairs[i];
        if (!pair.enabled || pair.find.empty()) continue;
        PreparedPair& p = prepared[i];
        p.options = searchOptions(pair);
        p.replacement = SearchEngine::unescape(pair.replace);
        p.regex = SearchReplacement::compileSearchPattern(p.options);
        if (pair.regex) {
            // The engine's own words for a pattern that does not compile.
            platform::CancellationToken own;
            const BlockText empty({}, terminator);
            const SearchResult probe =
                SearchEngine::run(SearchEngine::kMatchCap, p.options, empty, own);
            if (probe.compileError) {
                errors[i] = "Invalid regex: " + *probe.compileError;
                continue;
            }
        }
        p.runs = true;
    }

    const uint64_t length = text.totalLength();
    const uint64_t blockBytes = std::max<uint64_t>(settings.blockBytes, 1);
    const uint64_t blockCount = (length + blockBytes - 1) / blockBytes;
    const size_t inFlight = settings.blocksInFlight > 0
                                ? settings.blocksInFlight
                                : std::max<size_t>(2, platform::activeProcessorCount());
    std::vector<bool> countOnly(n, false);
    // The matches a timed-out pair kept before it was left out.
    std::vector<std::optional<int64_t>> keptMatches(n);
    for (;;) {
        Pass pass(prepared, countOnly, mode, terminator);
        for (uint64_t first = 0; first < blockCount && !pass.spoiled(); first += inFlight) {
            if (cancellation && cancellation->isCancelled()) return std::nullopt;
            const size_t count =
                static_cast<size_t>(std::min<uint64_t>(inFlight, blockCount - first));
            std::vector<std::string> out(count);
            platform::concurrentPerform(count, [&](size_t k) {
                if (pass.spoiled() || (cancellation && cancellation->isCancelled())) return;
                const uint64_t block = first + k;
                const uint64_t start = lineBoundary(text, block * blockBytes, terminator);
                const uint64_t end = lineBoundary(text, (block + 1) * blockBytes, terminator);
                if (start >= end) return;
                std::string bytes(static_cast<size_t>(end - start), '\0');
                const size_t got = text.read(
                    start, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
                bytes.resize(got);
                out[k] = pass.run(std::move(bytes));
            });
            if (pass.spoiled()) break;
            if (cancellation && cancellation->isCancelled()) return std::nullopt;
            for (std::string& block : out)
                if (!block.empty()) sink.write(std::move(block));
            if (progress)
                progress(static_cast<double>(first + count) / static_cast<double>(blockCount));
        }
        auto& tallies = pass.tallies();
        if (!pass.spoiled()) {
            std::vector<ReplacePairOutcome> outcomes;
            for (size_t i = 0; i < n; ++i) {
                ReplacePairOutcome o{static_cast<int64_t>(i), 0, 0, 0, errors[i], false};
                if (!pairs[i].enabled || pairs[i].find.empty()) {
                    o.skipped = true;
                } else if (keptMatches[i]) {
                    o.matches = *keptMatches[i];
                } else if (countOnly[i]) {
                    o.matches = tallies[i].matches;  // over the cap: every match counted
                } else if (prepared[i].runs) {
                    o.matches = tallies[i].matches;
                    o.applied = tallies[i].applied;
                    o.dropped = tallies[i].dropped;
                }
                // A failed pair of the one-pass mode reports no matches.
                if (mode == Mode::simultaneous && o.error) o.matches = 0;
                outcomes.push_back(std::move(o));
            }
            return outcomes;
        }
        // The first pair that spoiled the pass is left out (counted only)
        // and the pass made again.
        for (size_t i = 0; i < n; ++i) {
            if (countOnly[i] || !prepared[i].runs) continue;
            if (tallies[i].timedOut) {
                errors[i] = "Search timed out — pair skipped";
                // Not searched again: its count is what the pass kept.
                keptMatches[i] = tallies[i].matches.load();
                prepared[i].runs = false;
            } else if (tallies[i].matches > SearchEngine::kMatchCap) {
                errors[i] = "Over the match cap — pair skipped (narrow the pattern)";
                countOnly[i] = true;
            } else {
                continue;
            }
            break;
        }
        if (sink.restart) sink.restart();
    }
}

namespace {

class StreamedRun : public std::enable_shared_from_this<StreamedRun> {
public:
    StreamedRun(std::vector<ReplacePair> pairs, Mode mode,
                std::shared_ptr<document::TavrinDocument> document, storage::Selection selection,
                std::shared_ptr<platform::CancellationToken> cancellation,
                ProgressCallback progress, Completion completion, StreamSettings settings)
        : pairs_(std::move(pairs)),
          mode_(mode),
          document_(std::move(document)),
          selection_(selection),
          cancellation_(std::move(cancellation)),
          progress_(std::move(progress)),
          completion_(std::move(completion)),
          settings_(settings) {}

    void start() {
        if (progress_) progress_(0, static_cast<int64_t>(pairs_.size()));
        auto snapshot = std::make_shared<const storage::DocumentSnapshot>(
            storage::DocumentSnapshot(document_->snapshot().pieces()));
        const auto& pieces = snapshot->pieces();
        const uint8_t terminator =
            pieces.originalBuffer && pieces.originalBuffer->lineEnding == storage::LineEnding::cr
                ? 0x0D
                : 0x0A;
        platform::globalQueue().async([self = shared_from_this(), snapshot, terminator] {
            self->stream(*snapshot, terminator);
        });
    }

private:
    void stream(const storage::DocumentSnapshot& snapshot, uint8_t terminator) {
        const std::shared_ptr<storage::AppendBuffer> buffer = snapshot.pieces().appendBuffer;
        // Large chunks of the result go to a scratch file: memory holds only
        // the newest of them.
        buffer->keepChunksInScratchFile();
        std::vector<storage::Piece> stored;
        StreamSink sink;
        sink.write = [&](std::string&& bytes) {
            const storage::ByteRange range = buffer->append(std::string_view(bytes));
            if (!stored.empty() && stored.back().offset + stored.back().length == range.lower)
                stored.back().length += range.count();
            else
                stored.push_back({storage::PieceSource::append, range.lower, range.count()});
        };
        sink.restart = [&] { stored.clear(); };
        const auto pairCount = static_cast<int64_t>(pairs_.size());
        const auto progress = [this, pairCount](double done) {
            if (!progress_) return;
            const auto at = std::min<int64_t>(
                pairCount - 1, static_cast<int64_t>(done * static_cast<double>(pairCount)));
            platform::postToMainLoop([self = shared_from_this(), at, pairCount] {
                if (self->completion_) self->progress_(at, pairCount);
            });
        };
        auto outcomes = replaceStream(pairs_, mode_, snapshot, terminator, cancellation_.get(),
                                      sink, progress, settings_);
        platform::postToMainLoop(
            [self = shared_from_this(), outcomes = std::move(outcomes), stored = std::move(stored),
             version = snapshot.version()] { self->finish(outcomes, stored, version); });
    }

    void finish(const std::optional<std::vector<ReplacePairOutcome>>& outcomes,
                const std::vector<storage::Piece>& stored, uint64_t version) {
        RunResult result;
        if (!outcomes) {
            for (size_t i = 0; i < pairs_.size(); ++i)
                result.outcomes.push_back({static_cast<int64_t>(i), 0, 0, 0, std::nullopt, true});
            result.message = cancelledAfter(0);
            complete(std::move(result));
            return;
        }
        result.outcomes = *outcomes;
        int64_t applied = 0;
        for (const ReplacePairOutcome& o : result.outcomes) applied += o.applied;
        if (applied > 0) {
            const std::string name =
                std::string(mode_ == Mode::sequential ? "Batch Replace (" : "Bulk Replace (") +
                std::to_string(pairs_.size()) + " pairs)";
            const document::EditOutcome edit =
                document_->replaceTextWithStored(stored, version, name, selection_);
            if (edit.status != document::EditStatus::applied) {
                for (ReplacePairOutcome& o : result.outcomes) {
                    if (mode_ == Mode::sequential && o.applied > 0) o.error = "Refused";
                    o.applied = 0;
                }
                applied = 0;
                result.message = kRefusedMessage;
            } else {
                result.undoable = edit.undoable;
            }
        }
        result.totalApplied = applied;
        complete(std::move(result));
    }

    void complete(RunResult result) {
        if (auto completion = std::exchange(completion_, {})) completion(std::move(result));
    }

    const std::vector<ReplacePair> pairs_;
    const Mode mode_;
    const std::shared_ptr<document::TavrinDocument> document_;
    const storage::Selection selection_;
    const std::shared_ptr<platform::CancellationToken> cancellation_;
    const ProgressCallback progress_;
    Completion completion_;
    const StreamSettings settings_;
};

}  // namespace

void runStreamed(std::vector<ReplacePair> pairs, Mode mode,
                 std::shared_ptr<document::TavrinDocument> document, storage::Selection selection,
                 std::shared_ptr<platform::CancellationToken> cancellation,
                 ProgressCallback progress, Completion completion, StreamSettings settings) {
    std::make_shared<StreamedRun>(std::move(pairs), mode, std::move(document), selection,
                                  std::move(cancellation), std::move(progress),
                                  std::move(completion), settings)
        ->start();
}

}  // namespace tavrin::search::BatchReplaceEngine
