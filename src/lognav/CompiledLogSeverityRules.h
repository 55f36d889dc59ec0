#pragma once
// Severity patterns compiled once into matchers that classify one line of
// bytes. Immutable after construction and shared between threads: renderers
// and filter workers classify concurrently.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lognav/LogSeverity.h"
#include "text/Regex.h"

namespace tavrin::lognav {

// Classification looks at no more than this many bytes of a line.
inline constexpr size_t kSeverityLinePrefixLimit = 4096;

class CompiledLogSeverityRules {
public:
    struct LiteralPattern {
        std::vector<uint8_t> needle;  // ASCII A–Z folded to a–z when caseInsensitive
        bool caseInsensitive = false;
        LogSeverity level = LogSeverity::none;
    };
    struct RegexPattern {
        std::shared_ptr<const text::Regex> regex;
        LogSeverity level = LogSeverity::none;
        // Bytes every match contains (ASCII-folded for a case-insensitive
        // pattern); empty when none can be proven. Lines without them skip
        // the expression.
        std::vector<uint8_t> requiredLiteral;
    };
    using Matcher = std::variant<LiteralPattern, RegexPattern>;

    // Never fails: a pattern that does not compile adds to compileErrors().
    explicit CompiledLogSeverityRules(LogSeverityRules rules);
    // The shared instance compiled from no patterns (built-in words only).
    static const std::shared_ptr<const CompiledLogSeverityRules>& empty();

    const LogSeverityRules& rules() const { return rules_; }
    const std::vector<Matcher>& matchers() const { return matchers_; }
    const std::vector<LiteralPattern>& literals() const { return literals_; }
    const std::vector<RegexPattern>& regexes() const { return regexes_; }
    // (pattern text, message) per regular expression that failed to compile.
    const std::vector<std::pair<std::string, std::string>>& compileErrors() const {
        return compileErrors_;
    }

    // The severity of one line (without its terminator). Any thread.
    LogSeverity classify(const uint8_t* bytes, size_t count) const;
    LogSeverity classify(std::string_view line) const {
        return classify(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    }
    // The same with every regular-expression match bounded: `shouldStop` is
    // asked while a match runs and ICU's time limit `timeLimit` (its match
    // steps, 0 for none) backs it up. A stopped match counts as no match
    // and is reported in `stopped`, so that a pathological pattern cannot
    // hold the caller (the renderer classifies on the main thread).
    struct BoundedClassification {
        LogSeverity level = LogSeverity::none;
        bool stopped = false;
    };
    BoundedClassification classifyBounded(const uint8_t* bytes, size_t count, int32_t timeLimit,
                                          const std::function<bool()>& shouldStop) const;
    // The built-in level-word scan alone.
    static LogSeverity builtInLevel(const uint8_t* bytes, size_t count);
    static LogSeverity builtInLevel(std::string_view line) {
        return builtInLevel(reinterpret_cast<const uint8_t*>(line.data()), line.size());
    }

private:
    struct Bounds {
        int32_t timeLimit = 0;
        const std::function<bool()>* shouldStop = nullptr;
        bool stopped = false;
    };
    LogSeverity classifyWith(const uint8_t* bytes, size_t count, Bounds* bounds) const;
    bool regexMatches(size_t regexIndex, std::string_view prefix, Bounds* bounds) const;

    LogSeverityRules rules_;
    std::vector<Matcher> matchers_;
    std::vector<LiteralPattern> literals_;
    std::vector<RegexPattern> regexes_;
    std::vector<std::pair<std::string, std::string>> compileErrors_;
    // Identifies this instance in the per-thread matcher cache.
    uint64_t identity_ = 0;
};

}  // namespace tavrin::lognav
