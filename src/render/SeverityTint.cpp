/*
 * Classifies log lines by severity and caches the answers, while a budget object swaps in
 * literal-only rules when regular expressions run too slowly. A request becomes a key of line,
 * byte range and byte limit; classify settles the rules in force, drops stale answers, looks the
 * key up, and only then reads bytes. Two values guard the cache: the content version, and the
 * budget's generation, which changes whenever the effective rules are switched by a suspension.
 * Hence effectiveRules must run before syncSeverityCacheGeneration, and both before a lookup.
 */
#include "render/SeverityTint.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "render/LineText.h"

namespace tavrin::render {

// Ending a suspension here raises the generation, so callers must sync the cache afterwards,
// before trusting any cached answer.
SharedSeverityRules SeverityRegexBudget::effectiveRules(const SharedSeverityRules& rules) {
    if (!isSuspended()) return rules;
    const uint64_t now = platform::uptimeNanoseconds();
    const double elapsed =
        now >= suspendedAtNanos ? static_cast<double>(now - suspendedAtNanos) / 1e9 : 0.0;
    // Rules are compared by pointer, so an equal but separately built rules object also ends the
    // suspension. A clock that went backwards counts as no time elapsed.
    if (suspendedFrom == rules && elapsed < kSuspensionSeconds) return suspendedRules;
    clearSuspension();
    return rules;
}

// The generation moves only if a suspension really ended; otherwise the rules in use are unchanged
// and cached answers stay valid.
void SeverityRegexBudget::clearSuspension() {
    overBudgetStreak = 0;
    if (isSuspended()) {
        suspendedRules.reset();
        suspendedFrom.reset();
        ++generation;
    }
}

// Only consecutive slow runs count: 60, 40, 70 ms gives streaks 1, 0, 1 and no suspension, while
// 60, 70 ms starts one. Exactly 50 ms is still within budget.
bool SeverityRegexBudget::charge(const SharedSeverityRules& rules, double milliseconds) {
    if (milliseconds <= kBudgetMilliseconds) {
        overBudgetStreak = 0;
        return false;
    }
    ++overBudgetStreak;
    if (overBudgetStreak < 2 || isSuspended() || !rules) return false;
    lognav::LogSeverityRules literalOnly;
    for (const auto& pattern : rules->rules().patterns) {
        if (!pattern.regex) literalOnly.patterns.push_back(pattern);
    }
    suspendedRules = std::make_shared<const lognav::CompiledLogSeverityRules>(literalOnly);
    suspendedFrom = rules;
    suspendedAtNanos = platform::uptimeNanoseconds();
    // Starting from zero means that two further slow runs are needed after this suspension before
    // another can begin.
    overBudgetStreak = 0;
    ++generation;
    return true;
}

// Reinstalling the same rules object leaves its suspension and timer running, so it cannot be used
// to cut the wait short. Without a suspension, only the streak is forgotten.
void SeverityRegexBudget::resetIfRulesChanged(const SharedSeverityRules& rules) {
    if (isSuspended()) {
        if (suspendedFrom != rules) {
            overBudgetStreak = 0;
            suspendedRules.reset();
            suspendedFrom.reset();
            ++generation;
        }
        return;
    }
    overBudgetStreak = 0;
}

// Covers the same four fields that equality compares. Each step mixes in shifted copies of the
// running hash, so the order of the fields matters. The line -1 of uncounted keys simply wraps in
// the unsigned cast.
size_t SeverityCacheKeyHash::operator()(const SeverityCacheKey& key) const {
    uint64_t h = static_cast<uint64_t>(key.line) * 0x9E3779B97F4A7C15ULL;
    h ^= key.byteStart + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h ^= key.byteEnd + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h ^= key.maxBytes + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
}

namespace {

// The length of a line's bytes without one final CR, LF or CR LF (as
// stripTerminator reads them from a snapshot).
uint64_t contentLength(const std::vector<uint8_t>& bytes) {
    const size_t n = bytes.size();
    if (n == 0) return 0;
    if (bytes[n - 1] == 0x0D) return n - 1;
    // The n > 1 test keeps a lone LF from reading before the array. "ab" with CR LF has 4 bytes
    // and gives 2.
    if (bytes[n - 1] == 0x0A) return n > 1 && bytes[n - 2] == 0x0D ? n - 2 : n - 1;
    return n;
}

}  // namespace

// Adopting the current generation keeps the next sync from clearing the cache a second time.
void SeverityTint::clearSeverityCache() {
    clearCacheKeepingGeneration();
    severityCacheGeneration = severityBudget.generation;
}

// The bound and the list describe the keys held, so they must be reset together with the maps. The
// content version is left as it was.
void SeverityTint::clearCacheKeepingGeneration() {
    cache_.newer.clear();
    cache_.older.clear();
    cache_.endBound = 0;
    cache_.unknownEnds.clear();
    cache_.unknownEndsComplete = true;
}

void SeverityTint::syncSeverityCacheGeneration() {
    if (severityBudget.generation != severityCacheGeneration) {
        severityCacheGeneration = severityBudget.generation;
        clearCacheKeepingGeneration();
    }
}

// A hit in the older map moves to the newer one, so entries still in use survive the next
// rotation.
std::optional<lognav::LogSeverity> SeverityTint::cached(const SeverityCacheKey& key) {
    if (const auto it = cache_.newer.find(key); it != cache_.newer.end()) return it->second;
    const auto it = cache_.older.find(key);
    if (it == cache_.older.end()) return std::nullopt;
    const lognav::LogSeverity level = it->second;
    // The entry is erased before store is called, because store may replace the whole older map
    // and invalidate the iterator. The level was copied out for the same reason.
    cache_.older.erase(it);
    store(key, level);
    return level;
}

void SeverityTint::store(const SeverityCacheKey& key, lognav::LogSeverity level) {
    // A full newer map replaces the older one, whose entries are dropped in one go. No per-entry
    // record of use is needed.
    if (cache_.newer.size() >= kCacheLimit) {
        cache_.older = std::move(cache_.newer);
        // A moved-from map is valid but its contents are unspecified, so it is emptied explicitly.
        cache_.newer.clear();
        // The keys of the dropped older map leave the list.
        std::erase_if(cache_.unknownEnds, [this](const SeverityCacheKey& held) {
            return !cache_.older.contains(held);
        });
    }
    cache_.newer.insert_or_assign(key, level);
    // Unknown ends are the largest uint64_t and would make the bound useless, so those keys are
    // listed instead. The bound is not lowered when entries are dropped; it may be too high but
    // not too low.
    if (key.byteEnd != SeverityCacheKey::kUnknownEnd) {
        cache_.endBound = std::max(cache_.endBound, key.byteEnd);
    } else if (cache_.unknownEndsComplete &&
               std::find(cache_.unknownEnds.begin(), cache_.unknownEnds.end(), key) ==
                   cache_.unknownEnds.end()) {
        if (cache_.unknownEnds.size() < Cache::kUnknownEndLimit) {
            cache_.unknownEnds.push_back(key);
        } else {
            // The 33rd distinct key ends the listing. A partial list would let
            // takeAnswersKeptBefore overlook a key, so the flag sends it to the full walk instead.
            cache_.unknownEnds.clear();
            cache_.unknownEndsComplete = false;
        }
    }
}

// The result is labelled with version `to` in every case. A cache already at `to` is handed over
// whole, one at `from` is filtered, and one at any other version yields nothing. This object's
// cache is left empty until restore is called.
SeverityTint::Cache SeverityTint::takeAnswersKeptBefore(uint64_t offset, uint64_t from,
                                                        uint64_t to) {
    Cache kept;
    kept.version = to;
    if (cache_.version != to) {
        if (cache_.version != from) {
            clearCacheKeepingGeneration();
            return kept;
        }
        // With a bound of 480 and a change at 500, no known end lies past the change, so the walk
        // over both maps is skipped.
        if (cache_.unknownEndsComplete && cache_.endBound <= offset) {
            // Only keys of unknown end reach past the offset.
            for (const auto& key : cache_.unknownEnds) {
                cache_.newer.erase(key);
                cache_.older.erase(key);
            }
        } else {
            const auto changed = [offset](const auto& entry) {
                // An end equal to the offset stays. If an append makes that line longer, the index
                // gives a new end and therefore a different key, so the old answer is not found
                // for it. Unknown ends compare as larger and are dropped.
                return entry.first.byteEnd > offset;
            };
            std::erase_if(cache_.newer, changed);
            std::erase_if(cache_.older, changed);
            // Every key that survived the walk ends at or before the offset, so the bound can be
            // tightened to it, making the quick path likelier next time.
            cache_.endBound = std::min(cache_.endBound, offset);
        }
        // Both branches removed the keys of unknown end, so an empty list is complete again.
        cache_.unknownEnds.clear();
        cache_.unknownEndsComplete = true;
    }
    kept.newer = std::move(cache_.newer);
    kept.older = std::move(cache_.older);
    kept.endBound = cache_.endBound;
    kept.unknownEnds = std::move(cache_.unknownEnds);
    kept.unknownEndsComplete = cache_.unknownEndsComplete;
    clearCacheKeepingGeneration();
    return kept;
}

// Replaces everything, version included; answers stored since the take are lost.
void SeverityTint::restore(Cache kept) {
    cache_ = std::move(kept);
}

void SeverityTint::keepBefore(uint64_t offset, uint64_t from, uint64_t to) {
    restore(takeAnswersKeptBefore(offset, from, to));
}

namespace {

// The key a line's answer is cached under: its start, and its end where the
// index knows it. Nothing for a line with no bytes to read (past the last
// line, or empty), whose severity is none.
std::optional<SeverityCacheKey> cacheKeyOf(int64_t line, const storage::LineIndexSnapshot& lines,
                                           const storage::PieceTableSnapshot& pieces,
                                           uint64_t maxBytes) {
    const auto lineStart = lines.lineStart(line);
    if (!lineStart) return std::nullopt;
    // Start and end are both held within the piece snapshot's length, and the end is kept at or
    // after the start, so the unsigned subtraction in classify cannot wrap.
    SeverityCacheKey key{line, std::min(*lineStart, pieces.totalLength),
                         SeverityCacheKey::kUnknownEnd, maxBytes};
    // Without a known end, emptiness cannot be judged here; classify finds it out once it has
    // searched for the terminator.
    if (const auto indexEnd = lines.lineEnd(line)) {
        key.byteEnd = std::max(std::min(*indexEnd, pieces.totalLength), key.byteStart);
        if (key.byteEnd == key.byteStart) return std::nullopt;
    }
    return key;
}

}  // namespace

// The index is passed on because classify needs it to find the end of a line whose key has none.
lognav::LogSeverity SeverityTint::severity(int64_t line, const storage::LineIndexSnapshot& lines,
                                           const storage::PieceTableSnapshot& pieces,
                                           uint64_t maxBytes) {
    const auto found = cacheKeyOf(line, lines, pieces, maxBytes);
    if (!found) return lognav::LogSeverity::none;
    return classify(*found, line, &lines, pieces);
}

// Clamping the end also covers a start past the text, since the range is then empty. Once the
// index counts the line, severity() uses a key with the real line number and classifies it anew.
lognav::LogSeverity SeverityTint::uncountedSeverity(uint64_t start, uint64_t end,
                                                    const storage::PieceTableSnapshot& pieces,
                                                    uint64_t maxBytes) {
    end = std::min(end, pieces.totalLength);
    if (end <= start) return lognav::LogSeverity::none;
    return classify({SeverityCacheKey::kUncountedLine, start, end, maxBytes},
                    SeverityCacheKey::kUncountedLine, nullptr, pieces);
}

lognav::LogSeverity SeverityTint::classify(const SeverityCacheKey& key, int64_t line,
                                           const storage::LineIndexSnapshot* lines,
                                           const storage::PieceTableSnapshot& pieces) {
    const uint64_t maxBytes = key.maxBytes;
    const bool endKnown = key.byteEnd != SeverityCacheKey::kUnknownEnd;

    // Comes first because it may end a suspension and raise the generation, which the sync on the
    // next line must see.
    const SharedSeverityRules rules = severityBudget.effectiveRules(logSeverityRules);
    syncSeverityCacheGeneration();
    if (pieces.version != cache_.version) {
        clearCacheKeepingGeneration();
        cache_.version = pieces.version;
    }
    if (const auto hit = cached(key)) return *hit;

    // The classifier looks at the line without its terminator.
    std::vector<uint8_t> bytes;
    size_t got = 0;
    if (endKnown) {
        // A line longer than this has at least maxBytes bytes before its
        // terminator (two bytes at most): its end need not be read.
        const uint64_t lineBytes = key.byteEnd - key.byteStart;
        const bool whole = lineBytes <= maxBytes + 2;
        bytes.resize(static_cast<size_t>(whole ? lineBytes : maxBytes));
        got = pieces.copyBytes({key.byteStart, key.byteStart + bytes.size()}, bytes.data());
        if (got == bytes.size()) {
            // The cap matters when a short enough line lacks a terminator: with a limit of 4,097,
            // a line of 4,099 bytes is read whole and cut to 4,097, whereas one ending in CR LF
            // already has that length.
            got = static_cast<size_t>(std::min(whole ? contentLength(bytes) : got, maxBytes));
        } else {
            // Part of the line could not be read: what was, up to where its
            // terminator would begin.
            const uint64_t contentEnd = stripTerminator(key.byteStart, key.byteEnd, pieces);
            got = static_cast<size_t>(std::min<uint64_t>(
                got, std::min(key.byteStart + maxBytes, contentEnd) - key.byteStart));
        }
        // A line holding only its terminator ends here, neither cached nor counted as classified.
        if (got == 0) return lognav::LogSeverity::none;
    } else {
        if (!lines) return lognav::LogSeverity::none;
        // One byte beyond the limit is enough to search, because the end is cut to maxBytes below
        // anyway.
        const auto span = lineSpan(line, *lines, pieces, maxBytes + 1);
        if (!span) return lognav::LogSeverity::none;
        const uint64_t end = std::min(span->start + maxBytes, span->contentEnd);
        if (span->start >= end) return lognav::LogSeverity::none;
        bytes.resize(static_cast<size_t>(end - span->start));
        got = pieces.copyBytes({span->start, end}, bytes.data());
    }

    ++linesClassified_;
    lognav::LogSeverity level;
    // Rules without regular expressions skip the clock and charge nothing, so they neither extend
    // nor reset the streak of slow runs.
    if (!rules->regexes().empty()) {
        const uint64_t startNanos = platform::uptimeNanoseconds();
        const uint64_t deadline =
            startNanos + static_cast<uint64_t>(SeverityRegexBudget::kBudgetMilliseconds * 1e6);
        const std::function<bool()> pastDeadline = [deadline] {
            return platform::uptimeNanoseconds() > deadline;
        };
        const auto outcome =
            rules->classifyBounded(bytes.data(), got, kRegexStepLimit, pastDeadline);
        // A stopped run still supplies a level, which is used and cached like a finished one.
        level = outcome.level;
        chargeSeverityTime(startNanos, outcome.stopped);
    } else {
        level = rules->classify(bytes.data(), got);
    }
    // Stored after the time was charged, because a suspension starting there empties the cache and
    // would take this answer with it.
    store(key, level);
    return level;
}

std::optional<lognav::LogSeverity> SeverityTint::cachedSeverity(
    int64_t line, const storage::LineIndexSnapshot& lines,
    const storage::PieceTableSnapshot& pieces, uint64_t maxBytes) {
    const auto key = cacheKeyOf(line, lines, pieces, maxBytes);
    // An empty or unplaced line has a settled answer, the level none; an absent optional means
    // instead that bytes would have to be read.
    if (!key) return lognav::LogSeverity::none;
    // The same checks as severity() makes before it looks the line up.
    severityBudget.effectiveRules(logSeverityRules);
    syncSeverityCacheGeneration();
    // Unlike classify, this leaves the cache intact, so asking with another snapshot does not
    // discard its answers.
    if (pieces.version != cache_.version) return std::nullopt;
    // A hit may still move an entry between the maps, so even this lookup changes the cache.
    return cached(*key);
}

// Charges the installed rules rather than the substitute, because effectiveRules later compares
// suspendedFrom with the installed ones by pointer.
void SeverityTint::chargeSeverityTime(uint64_t startNanos, bool stopped) {
    const uint64_t now = platform::uptimeNanoseconds();
    double milliseconds = now >= startNanos ? static_cast<double>(now - startNanos) / 1e6 : 0.0;
    // A classification stopped by the time limit did not finish in budget.
    if (stopped) milliseconds = std::numeric_limits<double>::infinity();
    const bool started = severityBudget.charge(logSeverityRules, milliseconds);
    if (!started) return;
    syncSeverityCacheGeneration();
    // Remembering the generation of the last notice limits each suspension to one.
    if (severityBudget.isSuspended() &&
        severityBudget.noticedGeneration != severityBudget.generation) {
        severityBudget.noticedGeneration = severityBudget.generation;
        notifySeverityRegexSuspended();
    }
}

// The weak pointer lets the tint be destroyed before the posted task runs; the task then does
// nothing. Posting also keeps observers out of the classification in progress. Without a main loop
// the notice is dropped, not kept for later.
void SeverityTint::notifySeverityRegexSuspended() {
    std::weak_ptr<SeverityTint> weak = weak_from_this();
    if (!platform::hasMainLoop()) return;
    platform::mainLoop().post([weak] {
        auto self = weak.lock();
        if (self) self->onSeverityRegexSuspended.notify();
    });
}

}  // namespace tavrin::render
