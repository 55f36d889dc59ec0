// The scan of a file outside the slice a document loaded: read the file in
// large blocks, split it into lines, evaluate the filter on every line that
// does not start inside the slice. When only lines holding one of the
// filter's literals can match, the block is searched for them first and the
// lines between are counted, not split.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unicode/unistr.h>

#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "search/ByteFinder.h"
#include "search/FilterEngine.h"
#include "search/ReadShortfall.h"
#include "storage/FileOpen.h"
#include "storage/TerminatorScanner.h"

namespace tavrin::search::FilterEngine {

namespace {

inline constexpr int64_t kScanCancellationCheckLines = 10'000;
inline constexpr double kProgressStep = 0.01;

std::string previewOf(const uint8_t* bytes, size_t count) {
    const std::string_view line(reinterpret_cast<const char*>(bytes), count);
    const size_t n = std::min(lineContentLength(line), kPreviewBytes);
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(reinterpret_cast<const char*>(bytes), static_cast<int32_t>(n)));
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The literals of which every matching line holds one, when the filter
// decides a line by byte literals alone: no exclude, gate, signal row,
// negated row, regular expression or literal tested on decoded text, and
// every group of rows has a literal (a group of empty rows passes every
// line). Lines without any of them cannot match and are only counted. Rows
// joined by "and" alone need every literal: the longest stands for them.
// Empty when every line must be evaluated.
std::vector<const ByteMatcher*> candidateLiterals(const CompiledMatchers& m,
                                                  const FilterOptions& options) {
    if (options.exclude || m.gate || m.matchAll || !m.signalIndices.empty() ||
        !m.fallbackIndices.empty() || m.byteMatchers.empty() || options.hasActiveNegation())
        return {};
    std::vector<const ByteMatcher*> literals;
    for (const ByteMatcher& matcher : m.byteMatchers) literals.push_back(&matcher);
    if (options.uniformJoiner() == FilterCombinator::and_) {
        const auto longest = std::max_element(
            literals.begin(), literals.end(),
            [](const auto* a, const auto* b) { return a->needle.size() < b->needle.size(); });
        return {*longest};
    }
    return literals;
}

// Where in a block the next candidate line may start: the next occurrence of
// any candidate literal (in the block's lowered copy for a case-insensitive
// one), each literal's last finding kept while it lies ahead.
class CandidateFinder {
public:
    explicit CandidateFinder(std::vector<const ByteMatcher*> literals)
        : literals_(std::move(literals)), next_(literals_.size()) {}
    bool active() const { return !literals_.empty(); }

    void startBlock(const uint8_t* data, const uint8_t* folded, size_t size) {
        data_ = data;
        folded_ = folded;
        size_ = size;
        std::fill(next_.begin(), next_.end(), Next{});
    }

    // The first offset at or after `from` where a literal starts, or the
    // block's size when none does.
    size_t nextFrom(size_t from) {
        size_t first = size_;
        for (size_t k = 0; k < literals_.size(); ++k) {
            Next& next = next_[k];
            if (!next.known || (next.at < size_ && next.at < from)) {
                const auto& needle = literals_[k]->needle;
                const uint8_t* source = literals_[k]->caseInsensitive ? folded_ : data_;
                const uint8_t* found = from < size_ ? findBytes(source + from, size_ - from,
                                                                needle.data(), needle.size())
                                                    : nullptr;
                next = {true, found != nullptr ? static_cast<size_t>(found - source) : size_};
            }
            first = std::min(first, next.at);
        }
        return first;
    }

private:
    struct Next {
        bool known = false;
        size_t at = 0;
    };
    std::vector<const ByteMatcher*> literals_;
    std::vector<Next> next_;
    const uint8_t* data_ = nullptr;
    const uint8_t* folded_ = nullptr;
    size_t size_ = 0;
};

class FileHandle {
public:
    explicit FileHandle(const std::string& path) : fd_(storage::openReadOnly(path)) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

}  // namespace

WholeFileFilterScanResult scanOutsideSliceNow(const FilterOptions& options, const std::string& path,
                                              storage::LineEnding lineEnding, int64_t sliceLower,
                                              int64_t sliceUpper, int64_t maxMatches,
                                              const platform::CancellationToken& cancellation,
                                              const std::function<void(double)>& progress) {
    const uint64_t startNanos = platform::uptimeNanoseconds();
    const auto elapsed = [startNanos] {
        return static_cast<double>(platform::uptimeNanoseconds() - startNanos) / 1e9;
    };
    WholeFileFilterScanResult result;
    const auto regexes = compileRegexes(options);
    if (regexes.error) {
        result.failed = true;
        result.elapsedSeconds = elapsed();
        return result;
    }
    FileHandle file(path);
    if (file.fd() < 0) {
        result.failed = true;
        result.elapsedSeconds = elapsed();
        return result;
    }
    off_t fileLength = ::lseek(file.fd(), 0, SEEK_END);
    if (fileLength < 0) fileLength = 0;
    (void)::lseek(file.fd(), 0, SEEK_SET);
    const uint8_t terminator = lineEnding == storage::LineEnding::cr ? 0x0D : 0x0A;

    CompiledLinePredicate predicate{compile(options, regexes.regexes), options, regexes.regexes};
    SignalCursor cursor = makeSignalCursor(predicate.matchers, nullptr);
    LineTextCache cache;
    cache.setStopCheck([&cancellation] { return cancellation.isCancelled(); });
    const bool foldNeeded = predicate.matchers.hasCaseInsensitiveMatcher();
    std::vector<uint8_t> folded;
    CandidateFinder candidates(candidateLiterals(predicate.matchers, options));
    std::vector<uint8_t> foldedBlock;

    if (cancellation.isCancelled()) {
        result.cancelled = true;
        result.elapsedSeconds = elapsed();
        return result;
    }

    int64_t lineNumber = 0;
    // `foldedCopy` is the line's lowered copy when the block has one.
    const auto handleLine = [&](const uint8_t* bytes, size_t count, int64_t start,
                                const uint8_t* foldedCopy = nullptr) {
        if (start >= sliceLower && start < sliceUpper) {
            cursor.observe(lineNumber, start, bytes, count);
        } else {
            const uint8_t* foldedBytes = nullptr;
            if (foldNeeded && foldedCopy != nullptr) {
                foldedBytes = foldedCopy;
            } else if (foldNeeded && count > 0) {
                folded.resize(count);
                foldAscii(bytes, count, folded.data());
                foldedBytes = folded.data();
            }
            const bool mark = evaluateLine({bytes, count}, foldedBytes, cursor, lineNumber, start,
                                           predicate, cache);
            if (mark != options.exclude) {
                ++result.totalMatchCount;
                if (static_cast<int64_t>(result.matches.size()) < maxMatches)
                    result.matches.push_back({start, lineNumber, previewOf(bytes, count)});
            }
        }
        ++lineNumber;
    };

    std::vector<uint8_t> block(kOutOfSliceBlockBytes);
    std::vector<uint8_t> pending;
    int64_t pendingStart = 0;  // file offset of pending[0]
    int64_t bytesRead = 0;
    bool skipping = false;  // inside an over-long line, after its handled part
    double lastPosted = 0;
    while (true) {
        ssize_t got;
        do {
            got = ::read(file.fd(), block.data(), block.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            result.failed = true;
            break;
        }
        if (got == 0) break;
        const int64_t blockStart = bytesRead;
        bytesRead += got;
        const uint8_t* data = block.data();
        size_t at = 0;
        const auto size = static_cast<size_t>(got);
        if (skipping) {
            const void* t = memchr(data, terminator, size);
            if (t == nullptr) {
                at = size;  // the whole block belongs to the skipped line
            } else {
                at = static_cast<size_t>(static_cast<const uint8_t*>(t) - data) + 1;
                skipping = false;
                pendingStart = blockStart + static_cast<int64_t>(at);
            }
        }
        const uint8_t* foldedData = nullptr;
        if (candidates.active()) {
            if (foldNeeded) {
                foldedBlock.resize(size);
                foldAscii(data, size, foldedBlock.data());
                foldedData = foldedBlock.data();
            }
            candidates.startBlock(data, foldedData, size);
        }
        int64_t linesThisBlock = 0;
        bool stop = false;
        while (at < size && !skipping) {
            if (candidates.active() && pending.empty()) {
                // The lines before the one holding the next literal cannot
                // match: count them. Without a literal ahead, every whole
                // line left in the block goes.
                const size_t hit = candidates.nextFrom(at);
                const void* before = hit > at ? memrchr(data + at, terminator, hit - at) : nullptr;
                if (before != nullptr) {
                    const auto next =
                        static_cast<size_t>(static_cast<const uint8_t*>(before) - data) + 1;
                    lineNumber += static_cast<int64_t>(
                        storage::countTerminators(data + at, next - at, terminator));
                    at = next;
                    pendingStart = blockStart + static_cast<int64_t>(at);
                }
                if (hit >= size) break;
            }
            const void* t = memchr(data + at, terminator, size - at);
            if (t == nullptr) break;
            // A line is handed over with its terminator, as the filter run
            // reads lines: patterns that name a line break see it.
            const auto end = static_cast<size_t>(static_cast<const uint8_t*>(t) - data) + 1;
            if (pending.empty()) {
                handleLine(data + at, end - at, blockStart + static_cast<int64_t>(at),
                           foldedData != nullptr ? foldedData + at : nullptr);
            } else {
                pending.insert(pending.end(), data + at, data + end);
                handleLine(pending.data(), pending.size(), pendingStart);
                pending.clear();
            }
            at = end;
            pendingStart = blockStart + static_cast<int64_t>(at);
            if (++linesThisBlock % kScanCancellationCheckLines == 0 && cancellation.isCancelled()) {
                stop = true;
                break;
            }
        }
        if (stop) {
            result.cancelled = true;
            break;
        }
        if (!skipping && at < size) {
            if (pending.empty()) pendingStart = blockStart + static_cast<int64_t>(at);
            pending.insert(pending.end(), data + at, data + size);
            if (pending.size() > kOverlongLineBytes) {
                // Handle what is buffered now; skip the rest of the line.
                handleLine(pending.data(), pending.size(), pendingStart);
                pending.clear();
                pending.shrink_to_fit();
                skipping = true;
            }
        }
        if (fileLength > 0 && progress) {
            const double fraction =
                static_cast<double>(bytesRead) / static_cast<double>(fileLength);
            if (fraction - lastPosted >= kProgressStep) {
                lastPosted = fraction;
                progress(fraction);
            }
        }
        if (cancellation.isCancelled()) {
            result.cancelled = true;
            break;
        }
    }
    if (!result.cancelled && !result.failed && !skipping && !pending.empty())
        handleLine(pending.data(), pending.size(), pendingStart);
    if (!result.cancelled && !result.failed && bytesRead < static_cast<int64_t>(fileLength)) {
        // The file was truncated while it was read.
        result.incomplete = true;
        result.incompleteReason = truncatedOnDiskReason(static_cast<uint64_t>(bytesRead),
                                                        static_cast<uint64_t>(fileLength));
    }
    result.elapsedSeconds = elapsed();
    return result;
}

void scanOutsideSlice(const FilterOptions& options, const std::string& path,
                      std::function<void(WholeFileFilterScanResult)> completion,
                      storage::LineEnding lineEnding, int64_t sliceLower, int64_t sliceUpper,
                      int64_t maxMatches, std::shared_ptr<platform::CancellationToken> cancellation,
                      std::function<void(double)> progress) {
    platform::globalQueue().async([options, path, completion = std::move(completion), lineEnding,
                                   sliceLower, sliceUpper, maxMatches,
                                   cancellation = std::move(cancellation),
                                   progress = std::move(progress)]() mutable {
        std::function<void(double)> postProgress;
        if (progress) {
            postProgress = [progress](double fraction) {
                platform::postToMainLoop([progress, fraction] { progress(fraction); });
            };
        }
        platform::CancellationToken neverCancelled;
        WholeFileFilterScanResult result =
            scanOutsideSliceNow(options, path, lineEnding, sliceLower, sliceUpper, maxMatches,
                                cancellation ? *cancellation : neverCancelled, postProgress);
        platform::postToMainLoop(
            [completion = std::move(completion), result = std::move(result)]() mutable {
                completion(std::move(result));
            });
    });
}

}  // namespace tavrin::search::FilterEngine
