#include "search/SearchEngine.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "search/ByteFinder.h"
#include "search/MatchBudget.h"
#include "search/SearchScanners.h"
#include "text/DecodeLineBytes.h"
#include "text/Regex.h"
#include "text/SearchQuery.h"

namespace tavrin::search::SearchEngine {
namespace {

using Reader = storage::SnapshotReader;

enum class ChunkMode { needles, regex, text };

// Line starts fetched from the index at once by a chunk worker.
constexpr int64_t kLineStartsBlock = 65536;

// The kept matches of every chunk and how many it found, each slot stored
// exactly once.
class ChunkBuffer {
public:
    explicit ChunkBuffer(size_t count) : slots_(count) {}
    void store(MatchBlocks&& blocks, int64_t found, size_t index) {
        std::lock_guard guard(lock_);
        slots_[index] = {std::move(blocks), found};
    }
    struct Joined {
        std::vector<SearchMatch> matches;
        int64_t found = 0;
    };
    // The slots concatenated in slot order, which is document order, up to
    // `cap` matches, into one list sized in advance; and the matches found
    // in all. A chunk may have kept matches past the first `cap` (see
    // MatchBudget): they are dropped here.
    Joined joined(int64_t cap) {
        std::lock_guard guard(lock_);
        Joined out;
        size_t kept = 0;
        for (const auto& slot : slots_) {
            out.found += slot.found;
            for (const auto& block : slot.blocks) kept += block.size();
        }
        const size_t wanted = std::min(kept, static_cast<size_t>(std::max<int64_t>(cap, 0)));
        out.matches.reserve(wanted);
        adviseHugePages(out.matches.data(), wanted * sizeof(SearchMatch));
        for (auto& slot : slots_) {
            for (auto& block : slot.blocks) {
                const size_t take = std::min(block.size(), wanted - out.matches.size());
                out.matches.insert(out.matches.end(), block.begin(),
                                   block.begin() + static_cast<ptrdiff_t>(take));
                std::vector<SearchMatch>().swap(block);  // give the memory back as we go
            }
        }
        return out;
    }

private:
    struct Slot {
        MatchBlocks blocks;
        int64_t found = 0;
    };
    std::mutex lock_;
    std::vector<Slot> slots_;
};

double searchSecondsSince(uint64_t startNanos) {
    return static_cast<double>(platform::uptimeNanoseconds() - startNanos) / 1e9;
}

bool hasHighByte(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<uint8_t>(c) >= 0x80; });
}

struct RunState {
    uint64_t start = 0;
    int64_t cap = 0;
    ReadShortfall shortfall;
    explicit RunState(int64_t maxMatches) : cap(std::max<int64_t>(maxMatches, 0)) {}
};

SearchResult assemble(const RunState& state, std::vector<SearchMatch> matches, int64_t overflow,
                      bool cancelled, bool timedOut, const Reader& bytes, const Reader& lines) {
    SearchResult result;
    result.totalMatchCount = static_cast<int64_t>(matches.size()) + overflow;
    result.truncated = overflow > 0;
    result.matches = std::move(matches);
    result.cancelled = cancelled;
    result.timedOut = timedOut;
    result.snapshotVersion = bytes.version();
    result.stale = !lines.isCurrent();
    if (auto reason = state.shortfall.reason(bytes.totalLength())) {
        result.incomplete = true;
        result.incompleteReason = std::move(*reason);
    }
    result.elapsedSeconds = searchSecondsSince(state.start);
    return result;
}

SearchResult emptyResult(const RunState& state, const Reader& bytes, const Reader& lines) {
    return assemble(state, {}, 0, false, false, bytes, lines);
}

SearchResult lineBreakRun(RunState& state, const SearchOptions& options,
                          const std::string& needleText, double allowance, const Reader& bytes,
                          const Reader& lines, platform::CancellationToken& cancellation,
                          const ProgressCallback& progress, const PartialCallback& partial) {
    const uint64_t total = bytes.totalLength();
    text::ByteString needle(needleText.begin(), needleText.end());
    if (needle.empty() || needle.size() > total) return emptyResult(state, bytes, lines);
    const bool fold = !options.caseSensitive && !hasHighByte(needleText);
    if (fold) needle = asciiLowercased(std::move(needle));

    MatchBudget budget(state.cap, 1);
    MatchSink sink(budget, 0);
    const ScanContext context{bytes, lines, cancellation, UINT64_MAX, sink, state.shortfall};
    ScanBuffer buffer;
    uint8_t* data = buffer.reserve(static_cast<size_t>(kWindowBytes + needle.size() - 1));
    uint64_t lastMatchEnd = 0;
    uint64_t position = 0;
    double lastPosted = 0;
    int64_t reported = 0;  // kept matches handed to `partial`
    bool timedOut = false;
    while (position < total) {
        if (cancellation.isCancelled()) break;
        if (searchSecondsSince(state.start) > allowance) {
            cancellation.cancel();
            timedOut = true;
            break;
        }
        const uint64_t windowEnd = std::min(position + kWindowBytes, total);
        const uint64_t readEnd = std::min(windowEnd + needle.size() - 1, total);
        const size_t got = bytes.read(position, std::span<uint8_t>(data, readEnd - position));
        if (got < readEnd - position) state.shortfall.note(position + got);
        if (fold) asciiLowercaseBytes(data, got);
        scanWindowForNeedle(context, std::span<const uint8_t>(data, got), position, windowEnd,
                            lastMatchEnd, needle, options.wholeWord);
        if (partial) {
            // Every match starting in the window is known now.
            SearchPartial found{position, windowEnd, {}};
            sink.copyKept(reported, found.matches);
            reported = sink.kept();
            partial(std::move(found));
        }
        if (progress) {
            const double fraction = static_cast<double>(windowEnd) / static_cast<double>(total);
            if (fraction - lastPosted >= 0.01 || windowEnd >= total) {
                progress(SearchProgress{static_cast<int64_t>(windowEnd),
                                        static_cast<int64_t>(total), sink.found()});
                lastPosted = fraction;
            }
        }
        position = windowEnd;
    }
    const int64_t overflow = sink.overflow();
    return assemble(state, sink.takeMatches(), overflow, cancellation.isCancelled(), timedOut,
                    bytes, lines);
}

}  // namespace

SearchResult run(int64_t maxMatches, const SearchOptions& options, const Reader& reader,
                 platform::CancellationToken& cancellation, const ProgressCallback& progress,
                 const PartialCallback& partial) {
    // One reader gives both the bytes and the line starts.
    const Reader& bytes = reader;
    const Reader& lines = reader;
    RunState state(maxMatches);
    state.start = platform::uptimeNanoseconds();
    const std::string needleText =
        options.escapes && !options.regex ? text::unescape(options.query) : options.query;

    std::shared_ptr<const text::Regex> compiled;
    if (options.regex && !options.query.empty()) {
        auto outcome = text::Regex::compile(options.query, lineRegexOptions(options.caseSensitive));
        if (!outcome) {
            SearchResult result = emptyResult(state, bytes, lines);
            result.compileError = outcome.error().message;
            return result;
        }
        compiled = *outcome;
    }
    const double allowance = RunPolicy::timeAllowance(bytes.totalLength());
    const bool hasLineBreak = needleText.find_first_of("\r\n") != std::string::npos;
    if (!options.regex && hasLineBreak)
        return lineBreakRun(state, options, needleText, allowance, bytes, lines, cancellation,
                            progress, partial);

    // Parallel run over chunks of lines.
    const int64_t lineCount = lines.lineCount();
    if (lineCount < 1 || options.query.empty()) return emptyResult(state, bytes, lines);
    const RunPolicy::ChunkPlan plan =
        RunPolicy::chunkPlan(lineCount, platform::activeProcessorCount(), kMinimumChunkLines);

    // The shortcuts read the pattern after its leading inline options
    // ("(?i)ERROR" is "ERROR" ignoring case), with the case they set.
    std::string_view shortcutQuery = options.query;
    bool shortcutCaseSensitive = options.caseSensitive;
    if (options.regex) {
        if (const auto leading = text::leadingInlineOptions(
                options.query, lineRegexOptions(options.caseSensitive))) {
            shortcutQuery = shortcutQuery.substr(leading->length);
            shortcutCaseSensitive = !leading->options.caseInsensitive;
        }
    }
    ChunkMode mode = ChunkMode::needles;
    std::vector<text::ByteString> needles;
    std::optional<text::ByteString> prefilter;
    bool nonAsciiLinesPass = false;
    std::optional<text::ByteString> unspelledFilter;
    std::shared_ptr<const text::Regex> lineRegex;
    std::shared_ptr<const TextNeedle> textNeedle;
    bool fold = false;
    const bool wholeWordNeedles = options.wholeWord && !options.regex;
    if (options.regex) {
        if (auto alternatives = text::literalAlternatives(shortcutQuery, shortcutCaseSensitive)) {
            needles = std::move(*alternatives);
        } else {
            mode = ChunkMode::regex;
            lineRegex = compiled;
            // Lines without the pattern's required literal are never handed
            // to the expression. Ignoring case, an ASCII literal is compared
            // with ASCII folding. Other characters may spell some of its
            // letters ("ſ" the "s", the Kelvin sign the "k", ligatures "st"
            // or "fi"), but never with ASCII bytes: when the literal holds
            // such letters, every line with another byte is handed on.
            // A single byte is worth looking for: the scan costs far less
            // than the expression on a line that cannot match.
            prefilter = text::requiredLiteral(shortcutQuery, true, 1);
            if (prefilter && !shortcutCaseSensitive) {
                if (hasHighByte(
                        {reinterpret_cast<const char*>(prefilter->data()), prefilter->size()})) {
                    prefilter.reset();
                } else {
                    // The longest stretch that nothing else spells is the whole
                    // literal when no letter of it can be spelled otherwise.
                    auto unspelled = text::requiredLiteral(shortcutQuery, false, 1);
                    nonAsciiLinesPass = !unspelled || unspelled->size() < prefilter->size();
                    // Such a line must still hold the stretch nothing else
                    // spells, when there is one.
                    if (nonAsciiLinesPass && unspelled)
                        unspelledFilter = asciiLowercased(std::move(*unspelled));
                    prefilter = asciiLowercased(std::move(*prefilter));
                }
            }
        }
    } else if (text::isValidUtf8(needleText) &&
               (options.caseSensitive || !hasHighByte(needleText))) {
        needles.emplace_back(needleText.begin(), needleText.end());
    } else {
        // Case-insensitive with a non-ASCII byte, or not valid UTF-8 (whose
        // invalid bytes must not match the bytes of a character).
        mode = ChunkMode::text;
        textNeedle = TextNeedle::make(needleText, options.caseSensitive);
        if (!textNeedle) return emptyResult(state, bytes, lines);  // a literal always compiles
        lineRegex = std::shared_ptr<const text::Regex>(textNeedle, &textNeedle->regex());
    }
    const bool seesLineBreak = options.regex && text::patternNamesLineBreak(options.query);
    if (mode == ChunkMode::needles && !shortcutCaseSensitive) {
        fold = true;
        for (auto& needle : needles) needle = asciiLowercased(std::move(needle));
    }

    ChunkBuffer chunkBuffer(static_cast<size_t>(plan.chunkCount));
    MatchBudget budget(state.cap, static_cast<size_t>(plan.chunkCount));
    ProgressTracker tracker(lineCount);
    AtomicFlag timedOutFlag;
    ScanBufferPool buffers;
    const uint64_t deadline = state.start + static_cast<uint64_t>(allowance * 1e9);

    platform::concurrentPerform(static_cast<size_t>(plan.chunkCount), [&](size_t i) {
        if (cancellation.isCancelled()) return;
        const int64_t first = static_cast<int64_t>(i) * plan.chunkLength;
        const int64_t end = std::min(first + plan.chunkLength, lineCount);
        MatchSink sink(budget, i);
        const ScanContext context{bytes, lines, cancellation, deadline, sink, state.shortfall};
        std::unique_ptr<ScanBuffer> pooled = buffers.take();
        ScanBuffer& buffer = *pooled;
        std::unique_ptr<text::RegexMatcher> matcher;
        if (mode != ChunkMode::needles) matcher = lineRegex->makeMatcher();
        const LineMode lineMode{.matcher = matcher.get(),
                                .prefilter = prefilter ? &*prefilter : nullptr,
                                .prefilterFolded = !shortcutCaseSensitive,
                                .nonAsciiLinesPass = nonAsciiLinesPass,
                                .unspelled = unspelledFilter ? &*unspelledFilter : nullptr,
                                .textNeedle = textNeedle.get(),
                                .wholeWord = options.wholeWord,
                                .seesLineBreak = seesLineBreak,
                                .linesTogether = mode == ChunkMode::regex && !seesLineBreak};
        // The chunk's line starts are read a block at a time: the same small
        // allocation is reused for every block instead of one list as long
        // as the chunk, whose fresh pages cost more than the copy itself.
        LineScanOutcome outcome = LineScanOutcome::completed;
        int64_t reported = 0;  // kept matches handed to `partial`
        for (int64_t blockFirst = first;
             blockFirst < end && outcome == LineScanOutcome::completed;) {
            const int64_t blockEnd = std::min(blockFirst + kLineStartsBlock, end);
            const int64_t startsEnd = std::min(blockEnd + 1, lineCount);
            std::optional<std::vector<uint64_t>> starts = lines.lineStarts(blockFirst, startsEnd);
            if (!starts || static_cast<int64_t>(starts->size()) != startsEnd - blockFirst) {
                // The index moved on since the snapshot: the chunk gives no
                // results and the run will be marked stale.
                buffers.give(std::move(pooled));
                return;
            }
            if (blockEnd + 1 >= lineCount) {
                const uint64_t fallback = starts->empty() ? 0 : starts->back();
                starts->push_back(lines.lineEnd(lineCount - 1).value_or(fallback));
            }
            const ChunkLines block{blockFirst, blockEnd, *starts};
            outcome =
                mode == ChunkMode::needles
                    ? scanChunkForNeedles(context, block, needles, fold, wholeWordNeedles, buffer)
                    : scanChunkLines(context, block, lineMode, buffer);
            if (partial && outcome == LineScanOutcome::completed) {
                // The block's lines are searched: its matches are known. The
                // first block reaches back to the start of the document and
                // the last on to its end (a slice's lines cover only part).
                SearchPartial found{blockFirst == 0 ? 0 : starts->front(),
                                    blockEnd >= lineCount
                                        ? bytes.totalLength()
                                        : (*starts)[static_cast<size_t>(blockEnd - blockFirst)],
                                    {}};
                sink.copyKept(reported, found.matches);
                reported = sink.kept();
                partial(std::move(found));
            }
            blockFirst = blockEnd;
        }
        buffers.give(std::move(pooled));
        if (outcome == LineScanOutcome::timedOut) {
            timedOutFlag.set();
            cancellation.cancel();
        }
        const int64_t found = sink.found();
        chunkBuffer.store(sink.takeBlocks(), found, i);
        if (progress) tracker.addAndReport(end - first, found, progress);
    });

    auto joined = chunkBuffer.joined(state.cap);
    const int64_t overflow = joined.found - static_cast<int64_t>(joined.matches.size());
    return assemble(state, std::move(joined.matches), overflow, cancellation.isCancelled(),
                    timedOutFlag.value(), bytes, lines);
}

void search(int64_t maxMatches, const SearchOptions& options,
            std::shared_ptr<const storage::SnapshotReader> reader,
            std::shared_ptr<platform::CancellationToken> cancellation, ProgressCallback progress,
            CompletionCallback completion, PartialCallback partial) {
    platform::scanQueue().async([maxMatches, options, reader = std::move(reader),
                                 cancellation = std::move(cancellation),
                                 progress = std::move(progress), completion = std::move(completion),
                                 partial = std::move(partial)]() mutable {
        ProgressCallback post;
        if (progress) {
            post = [progress](const SearchProgress& value) {
                platform::postToMainLoop([progress, value] { progress(value); });
            };
        }
        PartialCallback postPartial;
        if (partial) {
            postPartial = [partial](SearchPartial value) {
                platform::postToMainLoop([partial, held = std::make_shared<SearchPartial>(std::move(
                                                       value))] { partial(std::move(*held)); });
            };
        }
        SearchResult result = run(maxMatches, options, *reader, *cancellation, post, postPartial);
        platform::postToMainLoop(
            [completion = std::move(completion), result = std::move(result)]() mutable {
                completion(std::move(result));
            });
    });
}

}  // namespace tavrin::search::SearchEngine
