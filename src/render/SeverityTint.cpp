#include "render/SeverityTint.h"

#include <limits>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "render/LineText.h"

namespace tavrin::render {

SharedSeverityRules SeverityRegexBudget::effectiveRules(const SharedSeverityRules& rules) {
    if (!isSuspended()) return rules;
    const uint64_t now = platform::uptimeNanoseconds();
    const double elapsed =
        now >= suspendedAtNanos ? static_cast<double>(now - suspendedAtNanos) / 1e9 : 0.0;
    if (suspendedFrom == rules && elapsed < kSuspensionSeconds) return suspendedRules;
    clearSuspension();
    return rules;
}

void SeverityRegexBudget::clearSuspension() {
    overBudgetStreak = 0;
    if (isSuspended()) {
        suspendedRules.reset();
        suspendedFrom.reset();
        ++generation;
    }
}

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
    overBudgetStreak = 0;
    ++generation;
    return true;
}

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

size_t SeverityCacheKeyHash::operator()(const SeverityCacheKey& key) const {
    uint64_t h = static_cast<uint64_t>(key.line) * 0x9E3779B97F4A7C15ULL;
    h ^= key.byteStart + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h ^= key.byteEnd + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h ^= key.snapshotVersion + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
}

void SeverityTint::clearSeverityCache() {
    cache_.clear();
    severityCacheGeneration = severityBudget.generation;
}

void SeverityTint::syncSeverityCacheGeneration() {
    if (severityBudget.generation != severityCacheGeneration) {
        severityCacheGeneration = severityBudget.generation;
        cache_.clear();
    }
}

lognav::LogSeverity SeverityTint::severity(int64_t line, const storage::LineIndexSnapshot& lines,
                                           const storage::PieceTableSnapshot& pieces,
                                           uint64_t maxBytes) {
    const auto span = lineSpan(line, lines, pieces, maxBytes + 1);
    if (!span) return lognav::LogSeverity::none;
    const uint64_t start = span->start;
    // The classifier looks at the line without its terminator.
    const uint64_t end = std::min(start + maxBytes, span->contentEnd);
    if (start >= end) return lognav::LogSeverity::none;

    const SharedSeverityRules rules = severityBudget.effectiveRules(logSeverityRules);
    syncSeverityCacheGeneration();
    const SeverityCacheKey key{line, start, end, pieces.version};
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;

    std::vector<uint8_t> bytes(static_cast<size_t>(end - start));
    const size_t got = pieces.copyBytes({start, end}, bytes.data());
    lognav::LogSeverity level;
    if (!rules->regexes().empty()) {
        const uint64_t startNanos = platform::uptimeNanoseconds();
        const uint64_t deadline =
            startNanos + static_cast<uint64_t>(SeverityRegexBudget::kBudgetMilliseconds * 1e6);
        const std::function<bool()> pastDeadline = [deadline] {
            return platform::uptimeNanoseconds() > deadline;
        };
        const auto outcome =
            rules->classifyBounded(bytes.data(), got, kRegexStepLimit, pastDeadline);
        level = outcome.level;
        chargeSeverityTime(startNanos, outcome.stopped);
    } else {
        level = rules->classify(bytes.data(), got);
    }
    if (cache_.size() > kCacheLimit) cache_.clear();
    cache_[key] = level;
    return level;
}

void SeverityTint::chargeSeverityTime(uint64_t startNanos, bool stopped) {
    const uint64_t now = platform::uptimeNanoseconds();
    double milliseconds = now >= startNanos ? static_cast<double>(now - startNanos) / 1e6 : 0.0;
    // A classification stopped by the time limit did not finish in budget.
    if (stopped) milliseconds = std::numeric_limits<double>::infinity();
    const bool started = severityBudget.charge(logSeverityRules, milliseconds);
    if (!started) return;
    syncSeverityCacheGeneration();
    if (severityBudget.isSuspended() &&
        severityBudget.noticedGeneration != severityBudget.generation) {
        severityBudget.noticedGeneration = severityBudget.generation;
        notifySeverityRegexSuspended();
    }
}

void SeverityTint::notifySeverityRegexSuspended() {
    std::weak_ptr<SeverityTint> weak = weak_from_this();
    if (!platform::hasMainLoop()) return;
    platform::mainLoop().post([weak] {
        auto self = weak.lock();
        if (self && self->onSeverityRegexSuspended) self->onSeverityRegexSuspended();
    });
}

}  // namespace tavrin::render
