#pragma once
// The severity of drawn log lines, under a time budget. Every classification
// that involves regular expressions runs under the regex layer's time limit;
// one that takes longer than 50 ms, or is stopped, is over budget, and two in
// a row set the regular expressions aside for 10 seconds (the literal
// patterns and level words still classify) with one notice. Results are
// cached per line for one content version; an append keeps those of the
// lines before it. Main thread only. No Qt.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lognav/CompiledLogSeverityRules.h"
#include "lognav/LogSeverity.h"
#include "platform/ObserverList.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::render {

using SharedSeverityRules = std::shared_ptr<const lognav::CompiledLogSeverityRules>;

class SeverityRegexBudget {
public:
    static constexpr double kBudgetMilliseconds = 50.0;
    static constexpr double kSuspensionSeconds = 10.0;

    SharedSeverityRules suspendedRules;  // the literal-only substitute
    SharedSeverityRules suspendedFrom;   // the rules it stands in for (by identity)
    uint64_t suspendedAtNanos = 0;
    int64_t overBudgetStreak = 0;
    uint64_t generation = 0;
    uint64_t noticedGeneration = 0;

    bool isSuspended() const { return suspendedFrom != nullptr; }
    // The rules to classify with now (ends a suspension that has run out or
    // belongs to other rules).
    SharedSeverityRules effectiveRules(const SharedSeverityRules& rules);
    // Records one classification; true when it started a suspension.
    bool charge(const SharedSeverityRules& rules, double milliseconds);
    void clearSuspension();
    // The window installed rules: a suspension of other rules ends.
    void resetIfRulesChanged(const SharedSeverityRules& rules);
};

// A line as the index places it (byteEnd: where the index ends it, or
// kUnknownEnd while it does not) and the bytes a caller classifies of it.
struct SeverityCacheKey {
    static constexpr uint64_t kUnknownEnd = UINT64_MAX;
    // The line of a key whose bytes were found without the index (a line it
    // has not counted yet): such a key is told apart by its bytes alone.
    static constexpr int64_t kUncountedLine = -1;
    int64_t line = 0;
    uint64_t byteStart = 0;
    uint64_t byteEnd = 0;
    uint64_t maxBytes = 0;
    bool operator==(const SeverityCacheKey&) const = default;
};

struct SeverityCacheKeyHash {
    size_t operator()(const SeverityCacheKey& key) const;
};

class SeverityTint : public std::enable_shared_from_this<SeverityTint> {
public:
    // Bytes of a line a drawing caller classifies.
    static constexpr uint64_t kDrawingMaxBytes = 4'097;
    static constexpr size_t kCacheLimit = 4'096;
    // ICU's own limit (its match steps) behind the 50 ms stop check, so that
    // no pattern runs unbounded even when the clock does not move.
    static constexpr int32_t kRegexStepLimit = 2'000;

    SharedSeverityRules logSeverityRules = lognav::CompiledLogSeverityRules::empty();
    SeverityRegexBudget severityBudget;
    uint64_t severityCacheGeneration = 0;
    platform::ObserverList<SeverityTint> onSeverityRegexSuspended;

    using CacheMap =
        std::unordered_map<SeverityCacheKey, lognav::LogSeverity, SeverityCacheKeyHash>;
    // Cached answers and the content version they were read from. Past
    // kCacheLimit entries the newer map becomes the older one (the answers
    // asked for again move back), so at most twice the limit are held.
    // endBound is at least every held key's known end, and unknownEnds lists
    // the held keys whose end the index did not know (while it builds only
    // the last indexed line's; past kUnknownEndLimit the list is given up
    // until the next walk): an append after endBound drops those few keys
    // without looking at the others.
    struct Cache {
        static constexpr size_t kUnknownEndLimit = 32;
        uint64_t version = 0;
        CacheMap newer;
        CacheMap older;
        uint64_t endBound = 0;
        std::vector<SeverityCacheKey> unknownEnds;
        bool unknownEndsComplete = true;
    };

    // The severity of a line from at most maxBytes of its bytes; none for a
    // line the snapshot cannot place or an empty range (not cached). A line
    // the index places is looked up before any of its bytes is read.
    lognav::LogSeverity severity(int64_t line, const storage::LineIndexSnapshot& lines,
                                 const storage::PieceTableSnapshot& pieces, uint64_t maxBytes);
    // The severity of a line the index has not counted yet, found elsewhere
    // (from the end of a text still being indexed): its bytes [start, end),
    // terminator included, from at most maxBytes of them. Cached under its
    // bytes.
    lognav::LogSeverity uncountedSeverity(uint64_t start, uint64_t end,
                                          const storage::PieceTableSnapshot& pieces,
                                          uint64_t maxBytes);
    // The answer severity() gives for this line without reading any of its
    // bytes: a cached one, or none when it would have to read them.
    std::optional<lognav::LogSeverity> cachedSeverity(int64_t line,
                                                      const storage::LineIndexSnapshot& lines,
                                                      const storage::PieceTableSnapshot& pieces,
                                                      uint64_t maxBytes);
    void clearSeverityCache();
    void clearCacheKeepingGeneration();
    size_t cacheSize() const { return cache_.newer.size() + cache_.older.size(); }
    // Lines classified (bytes read) since the tint was made (tests, benchmarks).
    int64_t linesClassified() const { return linesClassified_; }

    // The content went from version `from` to `to` by changes at or after
    // byte `offset`: answers for lines the index ended at or before it stay
    // (their bytes and their places did not change); every other answer, and
    // all of them when the cache does not hold version `from` (a change it
    // was not told of), are dropped. Holding `to` already keeps everything.
    void keepBefore(uint64_t offset, uint64_t from, uint64_t to);
    // The same in two steps around a caller's own clearing of the cache:
    // the answers that stay (taken out), then their return.
    Cache takeAnswersKeptBefore(uint64_t offset, uint64_t from, uint64_t to);
    void restore(Cache kept);

private:
    // The answer for a key, cached or read; `line` and `lines` find the end
    // of a key whose end is unknown.
    lognav::LogSeverity classify(const SeverityCacheKey& key, int64_t line,
                                 const storage::LineIndexSnapshot* lines,
                                 const storage::PieceTableSnapshot& pieces);
    void syncSeverityCacheGeneration();
    void chargeSeverityTime(uint64_t startNanos, bool stopped);
    void notifySeverityRegexSuspended();
    std::optional<lognav::LogSeverity> cached(const SeverityCacheKey& key);
    void store(const SeverityCacheKey& key, lognav::LogSeverity level);

    Cache cache_;
    int64_t linesClassified_ = 0;
};

}  // namespace tavrin::render
