#include "tools/BatchReplaceStream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <span>
#include <thread>
#include <utility>

#include "document/TavrinDocument.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "search/ByteFinder.h"
#include "search/SearchEngine.h"
#include "search/SearchReplacement.h"
#include "search/WordBoundary.h"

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
    std::shared_ptr<const text::Regex> regex;
    // A literal the search engine matches as bytes (leftmost, one after the
    // other, ASCII letters folded when case is ignored): found here in the
    // block itself. Lowercase when `fold`.
    std::optional<std::string> bytes;
    bool fold = false;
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
    size_t pair = 0;
    const std::string* bytes = nullptr;  // the pair's replacement or an expansion
};

// The buffers of one block in flight, kept from block to block so that the
// pass does not fault in fresh pages for every block.
struct Slot {
    std::string text;    // the block, replaced in place pair after pair
    std::string spare;   // where the next version of the text is built
    std::string folded;  // ASCII-lowercased copy of the text
    std::deque<std::string> expansions;
    std::vector<Site> sites;
    std::vector<Site> placed;
};

// Buffers are reused from block to block, so a resize only clears bytes
// when a buffer grows past every earlier size.
void resizeBuffer(std::string& text, size_t size) {
    text.resize(size);
}

// Replaces the sites (ascending, not overlapping) of the slot's text.
void applySites(Slot& slot, const std::vector<Site>& sites) {
    const std::string& text = slot.text;
    size_t size = text.size();
    for (const Site& site : sites) size = size - site.length + site.bytes->size();
    resizeBuffer(slot.spare, size);
    char* out = slot.spare.data();
    uint64_t at = 0;
    for (const Site& site : sites) {
        std::memcpy(out, text.data() + at, site.start - at);
        out += site.start - at;
        std::memcpy(out, site.bytes->data(), site.bytes->size());
        out += site.bytes->size();
        at = site.start + site.length;
    }
    std::memcpy(out, text.data() + at, text.size() - at);
    std::swap(slot.text, slot.spare);
}

bool hasHighByte(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
}

class Pass {
public:
    // `countOnly` holds the pairs this pass leaves out as over the cap; they
    // are still counted, so that the pass can tell whether they are over.
    // `skip` holds pairs of one pass not even counted: a count of the
    // starting text made by an earlier pass does not change.
    Pass(const std::vector<PreparedPair>& pairs, const std::vector<bool>& countOnly,
         const std::vector<bool>& skip, Mode mode, uint8_t terminator)
        : pairs_(pairs),
          countOnly_(countOnly),
          skip_(skip),
          mode_(mode),
          terminator_(terminator),
          tallies_(pairs.size()) {}

    std::vector<PairTally>& tallies() { return tallies_; }

    // A pair's search timed out: the pass is void and stops.
    bool spoiled() const { return spoiled_.load(); }
    // No pair outside `countOnly` has gone over the cap yet. Once one has,
    // the replaced text is void, but the pass goes on counting to the end,
    // so that every pair over the cap is known for the next pass.
    bool writing() const { return writing_.load(); }

    // Replaces the slot's text in place (while writing).
    void run(Slot& slot) {
        slot.expansions.clear();
        if (mode_ == Mode::sequential) {
            // Counting the later pairs needs the text the earlier ones left,
            // written or not.
            for (size_t i = 0; i < pairs_.size() && !spoiled(); ++i) {
                if (!pairs_[i].runs) continue;
                slot.sites.clear();
                if (!find(slot, i) || countOnly_[i]) continue;
                tallies_[i].applied += static_cast<int64_t>(slot.sites.size());
                if (!slot.sites.empty()) applySites(slot, slot.sites);
            }
            return;
        }
        slot.sites.clear();
        for (size_t i = 0; i < pairs_.size() && !spoiled(); ++i) {
            if (!pairs_[i].runs || skip_[i]) continue;
            if (!find(slot, i)) return;
        }
        if (!writing()) return;
        // The one-pass sweep over the block: a match lies inside one line,
        // so no site of another block can overlap these.
        std::ranges::stable_sort(slot.sites, [](const Site& a, const Site& b) {
            return a.start != b.start ? a.start < b.start : a.pair < b.pair;
        });
        slot.placed.clear();
        uint64_t lastEnd = 0;
        for (const Site& site : slot.sites) {
            if (!slot.placed.empty() && site.start < lastEnd) {
                ++tallies_[site.pair].dropped;
                continue;
            }
            lastEnd = site.start + site.length;
            ++tallies_[site.pair].applied;
            slot.placed.push_back(site);
        }
        if (!slot.placed.empty()) applySites(slot, slot.placed);
    }

private:
    // Adds pair i's sites in the slot's text to slot.sites; false when its
    // search timed out.
    bool find(Slot& slot, size_t i) {
        const PreparedPair& pair = pairs_[i];
        int64_t found = 0;
        if (pair.bytes) {
            found = findBytesOf(slot, i);
        } else {
            const BlockText text(slot.text, terminator_);
            platform::CancellationToken own;
            const SearchResult result =
                SearchEngine::run(SearchEngine::kMatchCap, pair.options, text, own);
            if (result.timedOut) {
                tallies_[i].matches += static_cast<int64_t>(result.matches.size());
                tallies_[i].timedOut = true;
                spoiled_ = true;
                return false;
            }
            found = result.totalMatchCount;
            if (!countOnly_[i] && !result.truncated) {
                SearchReplacement::Expander expander(pair.replacement, pair.options, text,
                                                     pair.regex);
                int64_t failures = 0;
                for (const SearchMatch& match : result.matches) {
                    std::optional<std::string> bytes = expander.expand(match);
                    if (!bytes) {
                        ++failures;
                        continue;
                    }
                    slot.expansions.push_back(std::move(*bytes));
                    slot.sites.push_back(
                        {match.matchByteStart, match.matchByteLength, i, &slot.expansions.back()});
                }
                tallies_[i].dropped += failures;
            }
        }
        const int64_t total = tallies_[i].matches += found;
        if (total > SearchEngine::kMatchCap && !countOnly_[i]) writing_ = false;
        return true;
    }

    int64_t findBytesOf(Slot& slot, size_t i) {
        const PreparedPair& pair = pairs_[i];
        const std::string& needle = *pair.bytes;
        const std::string& text = slot.text;
        const auto* data = reinterpret_cast<const uint8_t*>(text.data());
        if (pair.fold) {
            resizeBuffer(slot.folded, text.size());
            std::memcpy(slot.folded.data(), text.data(), text.size());
            data = reinterpret_cast<const uint8_t*>(slot.folded.data());
            asciiLowercaseBytes(const_cast<uint8_t*>(data), text.size());
        }
        const auto* wanted = reinterpret_cast<const uint8_t*>(needle.data());
        const size_t size = text.size();
        const size_t n = needle.size();
        int64_t found = 0;
        for (size_t at = 0; at + n <= size;) {
            const uint8_t* hit = findBytes(data + at, size - at, wanted, n);
            if (!hit) break;
            const auto start = static_cast<size_t>(hit - data);
            if (pair.options.wholeWord && !isWholeWordHit(text, start, start + n)) {
                // Not a whole word: a hit that overlaps it still may be.
                at = start + 1;
                continue;
            }
            ++found;
            if (!countOnly_[i]) slot.sites.push_back({start, n, i, &pair.replacement});
            at = start + n;
        }
        return found;
    }

    const std::vector<PreparedPair>& pairs_;
    const std::vector<bool>& countOnly_;
    const std::vector<bool>& skip_;
    const Mode mode_;
    const uint8_t terminator_;
    std::vector<PairTally> tallies_;
    std::atomic<bool> spoiled_{false};
    std::atomic<bool> writing_{true};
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

std::string streamCancelledAfter(size_t index) {
    return "Cancelled after " + std::to_string(index) + (index == 1 ? " pair" : " pairs");
}

}  // namespace

bool streamable(const std::vector<ReplacePair>& pairs) {
    return std::ranges::none_of(pairs, [](const ReplacePair& pair) {
        if (!pair.enabled || pair.find.empty()) return false;
        if (pair.regex) return text::patternNamesLineBreak(pair.find);
        const std::string find = text::unescape(pair.find);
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
        p.replacement = text::unescape(pair.replace);
        p.regex = SearchReplacement::compileSearchPattern(p.options);
        if (!pair.regex) {
            std::string find = text::unescape(pair.find);
            if (!find.empty() && text::isValidUtf8(find) &&
                (pair.caseSensitive || !hasHighByte(find))) {
                p.fold = !pair.caseSensitive;
                if (p.fold)
                    asciiLowercaseBytes(reinterpret_cast<uint8_t*>(find.data()), find.size());
                p.bytes = std::move(find);
            }
        }
        if (pair.regex) {
            // The engine's own words for a pattern that does not compile.
            platform::CancellationToken own;
            const BlockText empty({}, terminator);
            const SearchResult probe =
                SearchEngine::run(SearchEngine::kMatchCap, p.options, empty, own);
            if (probe.compileError) {
                errors[i] = kInvalidRegexPrefix + *probe.compileError;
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
    // The pairs left out as over the cap. A pass tells which pairs are over
    // by its own counts; it stands when those are exactly the ones it left
    // out. Otherwise the next pass leaves out the pairs this one found over.
    // In one pass a pair's count never depends on the others, so the pass
    // after a whole count stands. In order, a pair's count depends only on
    // the pairs before it, so each pass settles at least the first pair it
    // got wrong: there are at most as many passes as pairs, and one more.
    // The first guess comes from the first step of blocks: the pairs whose
    // matches there, in proportion, come to more than the cap.
    std::vector<bool> countOnly(n, false);
    std::vector<bool> skip(n, false);
    // The matches a timed-out pair kept before it was left out.
    std::vector<std::optional<int64_t>> keptMatches(n);
    // Two sets of slots: the blocks of one step are written out while those
    // of the next are worked on.
    std::vector<Slot> slots(2 * inFlight);
    std::vector<std::string_view> parts[2];
    std::thread writer;
    const auto joinWriter = [&] {
        if (writer.joinable()) writer.join();
    };
    for (bool firstPass = true;; firstPass = false) {
        Pass pass(prepared, countOnly, skip, mode, terminator);
        bool guessed = false;
        size_t step = 0;
        for (uint64_t first = 0; first < blockCount && !pass.spoiled(); first += inFlight, ++step) {
            if (cancellation && cancellation->isCancelled()) {
                joinWriter();
                return std::nullopt;
            }
            const auto count =
                static_cast<size_t>(std::min<uint64_t>(inFlight, blockCount - first));
            Slot* set = &slots[(step % 2) * inFlight];
            platform::concurrentPerform(count, [&](size_t k) {
                Slot& slot = set[k];
                slot.text.clear();
                if (pass.spoiled() || (cancellation && cancellation->isCancelled())) return;
                const uint64_t block = first + k;
                const uint64_t start = lineBoundary(text, block * blockBytes, terminator);
                const uint64_t end = lineBoundary(text, (block + 1) * blockBytes, terminator);
                if (start >= end) return;
                resizeBuffer(slot.text, static_cast<size_t>(end - start));
                const size_t got = text.read(
                    start,
                    std::span(reinterpret_cast<uint8_t*>(slot.text.data()), slot.text.size()));
                slot.text.resize(got);
                pass.run(slot);
            });
            // The previous step is written before this one, and its slots
            // are free for the next.
            joinWriter();
            if (pass.spoiled()) break;
            if (cancellation && cancellation->isCancelled()) return std::nullopt;
            const double done =
                static_cast<double>(first + count) / static_cast<double>(blockCount);
            if (firstPass && step == 0) {
                // Nothing is written yet: start again at once with the
                // pairs that look over the cap left out, rather than write
                // text that their going over would make void.
                for (size_t i = 0; i < n; ++i) {
                    if (prepared[i].runs &&
                        static_cast<double>(pass.tallies()[i].matches) >
                            static_cast<double>(SearchEngine::kMatchCap) * done) {
                        countOnly[i] = true;
                        guessed = true;
                    }
                }
                if (guessed) break;
            }
            if (!pass.writing()) {
                if (progress) progress(done);
                continue;
            }
            std::vector<std::string_view>& out = parts[step % 2];
            out.clear();
            for (size_t k = 0; k < count; ++k)
                if (!set[k].text.empty()) out.push_back(set[k].text);
            writer = std::thread([&sink, &progress, &out, done] {
                if (!out.empty()) sink.write(out);
                if (progress) progress(done);
            });
        }
        joinWriter();
        if (guessed) continue;
        auto& tallies = pass.tallies();
        bool stands = !pass.spoiled() && pass.writing();
        for (size_t i = 0; i < n; ++i) {
            if (!prepared[i].runs) continue;
            if (pass.spoiled()) {
                // A timed-out pair is not searched again: its count is what
                // the pass kept.
                if (!tallies[i].timedOut) continue;
                errors[i] = kTimedOutError;
                keptMatches[i] = tallies[i].matches.load();
                prepared[i].runs = false;
                countOnly[i] = false;
                continue;
            }
            // Not searched again in one pass: known to be over.
            if (skip[i]) continue;
            const bool over = tallies[i].matches > SearchEngine::kMatchCap;
            if (over != countOnly[i]) stands = false;
            countOnly[i] = over;
            skip[i] = over && mode == Mode::simultaneous;
            errors[i] = over ? std::optional<std::string>(kOverCapError) : std::nullopt;
        }
        if (stands) {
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
        sink.write = [&](std::span<const std::string_view> parts) {
            const storage::ByteRange range = buffer->appendParts(parts);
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
        result.oneUndoStep = true;
        if (!outcomes) {
            for (size_t i = 0; i < pairs_.size(); ++i)
                result.outcomes.push_back({static_cast<int64_t>(i), 0, 0, 0, std::nullopt, true});
            result.message = streamCancelledAfter(0);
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
