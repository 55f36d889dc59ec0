/*
 * Turns severity patterns into literal and regular-expression matchers and gives a line the level
 * of the first one that matches, in the order of the rules. When none matches, or there are none,
 * a scan for upper-case level words decides. The compiled patterns do not change after
 * construction, so threads can share them, while the matchers that hold search state live in a
 * per-thread cache found by the instance's identity. Bounded and unbounded classification run
 * through the same loop and differ only in whether a Bounds reaches the expression match.
 */
#include "lognav/CompiledLogSeverityRules.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#include "text/SearchQuery.h"

namespace tavrin::lognav {

namespace {

// Byte classes for the level-word scan.
enum : uint8_t { kOther = 0, kUpper = 1, kLowerOrDigit = 2 };

// Bytes not listed, including every byte from 0x80 up, stay kOther and so separate words.
constexpr std::array<uint8_t, 256> makeClasses() {
    std::array<uint8_t, 256> classes{};
    for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kUpper;
    for (int c = 'a'; c <= 'z'; ++c) classes[c] = kLowerOrDigit;
    for (int c = '0'; c <= '9'; ++c) classes[c] = kLowerOrDigit;
    // The underscore joins words without counting as upper case: "ERROR_CODE" is one run that is
    // not all upper case, so ERROR is not picked out of it.
    classes['_'] = kLowerOrDigit;
    return classes;
}
constexpr std::array<uint8_t, 256> kClasses = makeClasses();

// Changes A–Z only. Other bytes, UTF-8 sequences included, come back as they are, so folded text
// keeps its length.
inline uint8_t foldAscii(uint8_t byte) {
    return (byte >= 'A' && byte <= 'Z') ? byte + ('a' - 'A') : byte;
}

// Starts at 1 because identity 0 marks a cache slot that was never filled.
std::atomic<uint64_t> nextIdentity{1};

// Matchers are not thread-safe, so each thread keeps its own for the few
// rule sets it used last. The matchers hold their compiled patterns alive, so
// a stale entry is harmless; identities are never reused.
struct ThreadMatchers {
    uint64_t identity = 0;
    std::vector<std::unique_ptr<text::RegexMatcher>> matchers;
};
// Slots are refilled in turn: a fifth rule set on a thread takes the slot that was filled first,
// and going back to the displaced set builds its matchers again.
constexpr size_t kThreadMatcherSlots = 4;
thread_local std::array<ThreadMatchers, kThreadMatcherSlots> threadMatchers;
thread_local size_t threadMatcherNextSlot = 0;

}  // namespace

CompiledLogSeverityRules::CompiledLogSeverityRules(LogSeverityRules rules)
    : rules_(std::move(rules)), identity_(nextIdentity.fetch_add(1)) {
    for (const auto& pattern : rules_.patterns) {
        // An empty regular expression would match every line and hide the rules after it.
        if (pattern.pattern.empty()) continue;
        if (pattern.regex) {
            text::RegexOptions options;
            options.caseInsensitive = !pattern.caseSensitive;
            options.unicodeWordBoundaries = true;
            auto compiled = text::Regex::compile(pattern.pattern, options);
            if (!compiled) {
                // A failed pattern enters neither regexes_ nor matchers_, so the two stay in step.
                compileErrors_.emplace_back(pattern.pattern, compiled.error().message);
                continue;
            }
            RegexPattern entry{std::move(*compiled), pattern.level, {}};
            if (auto literal = text::requiredLiteral(pattern.pattern, pattern.caseSensitive)) {
                entry.requiredLiteral = std::move(*literal);
                // classifyWith searches for this literal in the folded prefix, so it needs the
                // same folding.
                if (!pattern.caseSensitive) {
                    for (auto& byte : entry.requiredLiteral) byte = foldAscii(byte);
                }
            }
            // Both lists must receive the expressions in the same order, because classifyWith
            // counts them in matchers_ to find the thread's matcher, and those are built from
            // regexes_. The copy comes first since the next line moves the entry away.
            regexes_.push_back(entry);
            matchers_.emplace_back(std::move(entry));
        } else {
            LiteralPattern entry;
            entry.caseInsensitive = !pattern.caseSensitive;
            entry.level = pattern.level;
            entry.needle.assign(pattern.pattern.begin(), pattern.pattern.end());
            if (entry.caseInsensitive) {
                for (auto& byte : entry.needle) byte = foldAscii(byte);
            }
            literals_.push_back(entry);
            matchers_.emplace_back(std::move(entry));
        }
    }
}

const std::shared_ptr<const CompiledLogSeverityRules>& CompiledLogSeverityRules::empty() {
    // Built on first use; C++ makes the initialization of a local static thread-safe.
    static const std::shared_ptr<const CompiledLogSeverityRules> instance =
        std::make_shared<const CompiledLogSeverityRules>(LogSeverityRules{});
    return instance;
}

// Walks runs of letters, digits and underscores and returns the level of the first all-upper-case
// run that is a level word. In "Error: WARN" the first run is dropped for its lower-case letters
// and the second is looked up.
LogSeverity CompiledLogSeverityRules::builtInLevel(const uint8_t* bytes, size_t count) {
    if (count < 1) return LogSeverity::none;
    const size_t limit = std::min(count, kSeverityLinePrefixLimit);
    size_t i = 0;
    while (i < limit) {
        uint8_t cls = kClasses[bytes[i]];
        if (cls == kOther) {
            ++i;
            continue;
        }
        const size_t start = i;
        bool upperOnly = cls == kUpper;
        ++i;
        while (i < limit) {
            uint8_t next = kClasses[bytes[i]];
            if (next == kOther) break;
            // The run is still read to its end, so that its tail is not taken for a new word.
            if (next != kUpper) upperOnly = false;
            ++i;
        }
        // Reading bytes[limit] is in range because count is larger. Without this check a longer
        // word cut off at the limit could pass for a level word.
        if (i == limit && count > limit && kClasses[bytes[limit]] != kOther) {
            // The word goes on past the prefix: it cannot be judged.
            return LogSeverity::none;
        }
        const size_t length = i - start;
        if (upperOnly && length <= kLongestLevelWord) {
            if (auto level = levelForLevelWord(bytes, start, length)) return *level;
        }
    }
    return LogSeverity::none;
}

// Runs one expression with this thread's own matcher, building the matchers of the whole rule set
// when the thread has none cached. `regexIndex` counts expressions only, not literals.
bool CompiledLogSeverityRules::regexMatches(size_t regexIndex, std::string_view prefix,
                                            Bounds* bounds) const {
    ThreadMatchers* slot = nullptr;
    for (auto& candidate : threadMatchers) {
        if (candidate.identity == identity_) {
            slot = &candidate;
            break;
        }
    }
    if (!slot) {
        slot = &threadMatchers[threadMatcherNextSlot];
        threadMatcherNextSlot = (threadMatcherNextSlot + 1) % kThreadMatcherSlots;
        slot->identity = identity_;
        slot->matchers.clear();
        slot->matchers.reserve(regexes_.size());
        for (const auto& regex : regexes_) slot->matchers.push_back(regex.regex->makeMatcher());
    }
    auto& matcher = *slot->matchers[regexIndex];
    // The matcher keeps pointing at the line until its next reset, but
    // never reads it again before that.
    matcher.reset(prefix);
    if (!bounds) return matcher.findNext().has_value();
    // The matcher is cached and reused, so the limit and the stop check are taken off again after
    // the search; otherwise a later unbounded call would inherit them.
    matcher.setTimeLimit(bounds->timeLimit);
    if (bounds->shouldStop) matcher.setStopCheck(*bounds->shouldStop);
    const bool found = matcher.findNext().has_value();
    // Only ever set here, so one stopped expression marks the whole classification even when a
    // later pattern matches.
    if (matcher.lastStop() != text::RegexStop::none) bounds->stopped = true;
    matcher.setTimeLimit(0);
    if (bounds->shouldStop) matcher.setStopCheck(nullptr);
    return found;
}

LogSeverity CompiledLogSeverityRules::classify(const uint8_t* bytes, size_t count) const {
    return classifyWith(bytes, count, nullptr);
}

CompiledLogSeverityRules::BoundedClassification CompiledLogSeverityRules::classifyBounded(
    const uint8_t* bytes, size_t count, int32_t timeLimit,
    const std::function<bool()>& shouldStop) const {
    // Calling an empty std::function throws, so it is passed on as null and the time limit alone
    // applies.
    Bounds bounds{timeLimit, shouldStop ? &shouldStop : nullptr, false};
    const LogSeverity level = classifyWith(bytes, count, &bounds);
    return {level, bounds.stopped};
}

LogSeverity CompiledLogSeverityRules::classifyWith(const uint8_t* bytes, size_t count,
                                                   Bounds* bounds) const {
    const size_t limit = std::min(count, kSeverityLinePrefixLimit);
    // The scan gets the full count, not the clamped one, to see whether a word goes on past the
    // prefix.
    if (matchers_.empty()) return builtInLevel(bytes, count);
    const std::string_view prefix(reinterpret_cast<const char*>(bytes), limit);
    // The folded prefix is built at most once per call, and only when a
    // case-insensitive literal is reached.
    std::array<uint8_t, kSeverityLinePrefixLimit> folded;
    bool haveFolded = false;
    bool haveAsciiCheck = false;
    bool prefixIsAscii = true;
    size_t regexIndex = 0;
    for (const auto& matcher : matchers_) {
        if (const auto* literal = std::get_if<LiteralPattern>(&matcher)) {
            const auto& needle = literal->needle;
            // memmem finds an empty needle everywhere, so it must not reach the search.
            if (needle.empty() || needle.size() > limit) continue;
            const uint8_t* haystack = bytes;
            if (literal->caseInsensitive) {
                if (!haveFolded) {
                    for (size_t i = 0; i < limit; ++i) folded[i] = foldAscii(bytes[i]);
                    haveFolded = true;
                }
                haystack = folded.data();
            }
            if (::memmem(haystack, limit, needle.data(), needle.size()) != nullptr)
                return literal->level;
        } else {
            const auto& regex = std::get<RegexPattern>(matcher);
            // Counted before the literal check can skip the expression; otherwise the later ones
            // would run the wrong matcher.
            const size_t index = regexIndex++;
            if (!regex.requiredLiteral.empty()) {
                const auto& needle = regex.requiredLiteral;
                const uint8_t* haystack = bytes;
                if (regex.regex->options().caseInsensitive) {
                    // Case-insensitive matching also pairs ASCII letters with a
                    // few non-ASCII ones (the Kelvin sign with "k"), so only a
                    // pure-ASCII prefix can be ruled out by its folded bytes.
                    if (!haveAsciiCheck) {
                        prefixIsAscii =
                            std::all_of(bytes, bytes + limit, [](uint8_t b) { return b < 0x80; });
                        haveAsciiCheck = true;
                    }
                    if (!haveFolded) {
                        for (size_t i = 0; i < limit; ++i) folded[i] = foldAscii(bytes[i]);
                        haveFolded = true;
                    }
                    haystack = folded.data();
                }
                const bool mayMatch =
                    (regex.regex->options().caseInsensitive && !prefixIsAscii) ||
                    ::memmem(haystack, limit, needle.data(), needle.size()) != nullptr;
                if (!mayMatch) continue;
            }
            if (regexMatches(index, prefix, bounds)) return regex.level;
        }
    }
    // Stopped expressions end up here like misses, so the built-in words can still give a level.
    return builtInLevel(bytes, count);
}

}  // namespace tavrin::lognav
