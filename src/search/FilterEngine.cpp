/*
 * Turns a list of filter conditions into matchers and decides line by line whether the text
 * satisfies them. compileRegexes runs first and its list goes into compile, which sorts the rows
 * into signals, byte literals searched directly, and fallback rows that need a text matcher.
 * evaluateLines enters the line in the signal cursor, combines the rows by their joiners and
 * applies the severity gate last. Its result is a mark, not a visibility: a line is shown when the
 * mark differs from the exclude option. Row numbers tie the parallel lists together, so
 * conditions, regexes and compiled matchers must come from the same options.
 */
#include "search/FilterEngine.h"

#include <algorithm>
#include <cstring>

#include "search/ByteFinder.h"
#include "search/SearchScanners.h"
#include "search/WordBoundary.h"

namespace tavrin::search::FilterEngine {

// Offsets outside [lo, hi) read as no byte, so a hit at the edge of a line is not judged by the
// neighbouring line's characters. `hit` counts from the buffer's start, not from lo.
bool touchesWordCharacter(const uint8_t* buffer, size_t lo, size_t hi, size_t hit, size_t length) {
    const auto byteAt = [buffer, lo, hi](uint64_t offset) -> std::optional<uint8_t> {
        if (offset < lo || offset >= hi) return std::nullopt;
        return buffer[offset];
    };
    return wordCharacterBefore(hit, byteAt, lo) || wordCharacterAt(hit + length, byteAt);
}

namespace {

std::string_view viewOf(const uint8_t* begin, const uint8_t* end) {
    return {reinterpret_cast<const char*>(begin), static_cast<size_t>(end - begin)};
}

// Whether the text literal has a hit in `line` (its break included or not).
bool textHolds(text::RegexMatcher& matcher, const TextNeedle& needle, std::string_view line,
               bool wholeWord) {
    const std::string_view text = lineTextFor(line, false);
    bool found = false;
    SearchEngine::forEachAcceptedHit(
        matcher, text,
        [&](size_t start, size_t end) {
            return needle.invalidBytesAgree(text, start, end) &&
                   (!wholeWord || isWholeWordHit(text, start, end));
        },
        [&found](size_t, size_t) {
            // One accepted hit answers the question, so the callback returns false to end the
            // walk.
            found = true;
            return false;
        });
    return found;
}

}  // namespace

// `out` may be `bytes` itself, as when compile folds a needle in place; otherwise the two must not
// overlap, since memcpy is used. The count test keeps memcpy from being called with the null
// pointers an empty buffer may have.
void foldAscii(const uint8_t* bytes, size_t count, uint8_t* out) {
    if (out != bytes && count > 0) std::memcpy(out, bytes, count);
    asciiLowercaseBytes(out, count);
}

bool CompiledMatchers::hasCaseInsensitiveMatcher() const {
    return std::any_of(byteMatchers.begin(), byteMatchers.end(),
                       [](const ByteMatcher& m) { return m.caseInsensitive; });
}

// Keeps one matcher per row, so that a scan does not build one for every line. The reference is
// good only until a call with a higher row, which may resize the vector and move the slots.
LineTextCache::RowMatcher& LineTextCache::matcherFor(const text::Regex& regex, int row) {
    if (static_cast<size_t>(row) >= matchers_.size())
        matchers_.resize(static_cast<size_t>(row) + 1);
    RowMatcher& slot = matchers_[static_cast<size_t>(row)];
    // The regex is compared by address: another object in the same row gets a new matcher even if
    // its pattern is equal. The line-break answer belongs to the pattern and is therefore renewed
    // together with the matcher.
    if (!slot.matcher || &slot.matcher->regex() != &regex) {
        slot.matcher = regex.makeMatcher();
        slot.seesLineBreak =
            !regex.options().literal && text::patternNamesLineBreak(regex.pattern());
        if (stop_) slot.matcher->setStopCheck(stop_);
    }
    return slot;
}

bool LineTextCache::regexFinds(const text::Regex& regex, int row, const uint8_t* begin,
                               const uint8_t* end) {
    RowMatcher& slot = matcherFor(regex, row);
    bool found = false;
    SearchEngine::forEachLineHit(*slot.matcher, lineTextFor(viewOf(begin, end), slot.seesLineBreak),
                                 [&found](size_t, size_t) {
                                     found = true;
                                     return false;
                                 });
    return found;
}

// Shares the slots with regexFinds. The two do not compete for one row, because compile makes a
// text needle only where the row has no regex.
bool LineTextCache::textFinds(const TextNeedle& needle, int row, const uint8_t* begin,
                              const uint8_t* end, bool wholeWord) {
    return textHolds(*matcherFor(needle.regex(), row).matcher, needle, viewOf(begin, end),
                     wholeWord);
}

RegexCompileResult compileRegexes(const FilterOptions& options) {
    RegexCompileResult result;
    for (const auto& condition : options.conditions) {
        if (!condition.regex || condition.query.empty()) {
            // The null entry holds the row's place, so that the list can be indexed by condition.
            result.regexes.push_back(nullptr);
            continue;
        }
        auto compiled =
            text::Regex::compile(condition.query, lineRegexOptions(condition.caseSensitive));
        if (!compiled) {
            // Stops at the first bad pattern; the list then covers only the rows before it, so
            // check the error before using it.
            result.error = compiled.error().message;
            return result;
        }
        result.regexes.push_back(std::move(*compiled));
    }
    return result;
}

CompiledMatchers compile(const FilterOptions& options, const FilterRegexList& regexes) {
    CompiledMatchers m;
    const size_t rows = options.conditions.size();
    m.gate = options.severityGate;
    m.recordScoped = options.recordScopedSignals;
    // -1 marks a row without a byte matcher; rowHolds goes on to the row's regex or text needle
    // then.
    m.matcherIndexByCondition.assign(rows, -1);
    m.textNeedles.assign(rows, nullptr);
    m.signalIndexSet.assign(rows, false);
    m.needsSeverity = options.severityGate.has_value() ||
                      std::any_of(options.conditions.begin(), options.conditions.end(),
                                  [](const FilterCondition& c) { return c.severity.has_value(); });
    m.needsTimestamp =
        std::any_of(options.conditions.begin(), options.conditions.end(),
                    [](const FilterCondition& c) { return c.timeWindow.has_value(); });
    if (options.severityGate || options.hasSignalConditions()) {
        if (options.logContext) {
            m.severityRules = options.logContext->rules.patterns.empty()
                                  ? emptySeverityRules()
                                  : compileSeverityRules(options.logContext->rules);
            m.timestamp = options.logContext->timestamp;
            if (m.timestamp)
                m.timestampConverter = std::make_shared<const LogTimestampConverter>(*m.timestamp);
        } else {
            m.severityRules = emptySeverityRules();
        }
    }
    for (size_t i = 0; i < rows; ++i) {
        const FilterCondition& c = options.conditions[i];
        const int row = static_cast<int>(i);
        // The order of these cases decides how a row is evaluated, and rowHolds follows the same
        // split. A row that asks for a regular expression is recognised by its entry in `regexes`
        // alone; with a missing or null entry its query would be taken as a literal.
        if (c.isSignal()) {
            m.signalIndices.push_back(row);
            m.signalIndexSet[i] = true;
        } else if (c.query.empty()) {
            continue;
        } else if (i < regexes.size() && regexes[i]) {
            m.fallbackIndices.push_back(row);
        } else if (!c.caseSensitive && std::any_of(c.query.begin(), c.query.end(), [](char ch) {
                       return static_cast<uint8_t>(ch) >= 0x80;
                   })) {
            // Folding bytes reaches only ASCII letters. 'É' is C3 89 and 'é' is C3 A9 in UTF-8, so
            // a folded copy would still differ, and the row is matched as text instead.
            m.fallbackIndices.push_back(row);
            m.textNeedles[i] = TextNeedle::make(c.query, false);
        } else if (!text::isValidUtf8(c.query)) {
            // Its invalid bytes must not match the bytes of a character.
            m.fallbackIndices.push_back(row);
            // Passing true is right for every row that gets here: a case-insensitive query with a
            // byte of 0x80 or more was taken by the case above, and a pure ASCII query is valid
            // UTF-8.
            m.textNeedles[i] = TextNeedle::make(c.query, true);
        } else {
            ByteMatcher matcher;
            matcher.needle.assign(c.query.begin(), c.query.end());
            // lineContains compares bytes exactly, so needle and line must both be folded:
            // \"Error\" is stored as \"error\" and looked up in the line's folded copy.
            if (!c.caseSensitive)
                foldAscii(matcher.needle.data(), matcher.needle.size(), matcher.needle.data());
            matcher.caseInsensitive = !c.caseSensitive;
            matcher.wholeWord = c.wholeWord;
            matcher.conditionIndex = row;
            // Taken before the push, the size is the index the matcher is about to get.
            m.matcherIndexByCondition[i] = static_cast<int>(m.byteMatchers.size());
            m.byteMatchers.push_back(std::move(matcher));
        }
    }
    // An \"or\" closes a group of rows joined by \"and\", and a group made of empty rows alone
    // passes every line. For the rows \"a\" or \"\", the first group is not empty, the flag is
    // reset at the \"or\", and the empty second row leaves it true, so matchAll is set after the
    // loop. No rows at all gives the same result.
    bool groupEmpty = true;
    for (size_t i = 0; i < rows; ++i) {
        if (i > 0 && options.effectiveJoiner(i - 1) == FilterCombinator::or_) {
            if (groupEmpty) m.matchAll = true;
            groupEmpty = true;
        }
        groupEmpty = groupEmpty && options.conditions[i].isEmpty();
    }
    if (groupEmpty) m.matchAll = true;
    return m;
}

// Without a timestamp converter neither record scope nor timestamp tracking is switched on.
// Tracking is also needed when only severity is asked for but signals are scoped to records.
SignalCursor makeSignalCursor(const CompiledMatchers& matchers, const FilterDocument* pieces) {
    SignalCursor cursor;
    cursor.rules = matchers.severityRules ? matchers.severityRules : emptySeverityRules();
    cursor.settings = matchers.timestampConverter;
    cursor.recordScoped = cursor.settings != nullptr && matchers.recordScoped;
    cursor.tracksTimestamps =
        cursor.settings != nullptr &&
        (matchers.needsTimestamp || (cursor.recordScoped && matchers.needsSeverity));
    cursor.pieceSnapshot = pieces;
    return cursor;
}

bool lineContains(const std::vector<uint8_t>& needle, const uint8_t* buffer, size_t lineStart,
                  size_t lineEnd, bool wholeWord) {
    const size_t n = needle.size();
    if (n == 0 || lineEnd < lineStart || lineEnd - lineStart < n) return false;
    size_t from = lineStart;
    // The subtraction cannot wrap: a hit ends at or before lineEnd and the needle has at least one
    // byte, so hit + 1 never passes lineEnd.
    while (lineEnd - from >= n) {
        const uint8_t* found = findBytes(buffer + from, lineEnd - from, needle.data(), n);
        if (found == nullptr) return false;
        const auto hit = static_cast<size_t>(found - buffer);
        if (!wholeWord || !touchesWordCharacter(buffer, lineStart, lineEnd, hit, n)) return true;
        // Moves on by one byte rather than by the needle's length, as the next hit may overlap the
        // rejected one. Searching \"xa.a.a\" for the whole word \"a.a\", the hit at 1 touches the
        // 'x', and the one at 3 is accepted; resuming at 4 would miss it.
        from = hit + 1;
    }
    return false;
}

// Tests one condition without a LineTextCache and builds its matcher on every call, which is
// costly over many lines. A regex, when given, takes precedence over the query, and the
// condition's negation is left to the caller.
bool fallbackMatches(std::string_view utf8Line, const FilterCondition& condition,
                     const text::Regex* regex) {
    if (regex != nullptr) {
        const auto matcher = regex->makeMatcher();
        bool found = false;
        SearchEngine::forEachLineHit(
            *matcher, lineTextFor(utf8Line, text::patternNamesLineBreak(regex->pattern())),
            [&found](size_t, size_t) {
                found = true;
                return false;
            });
        return found;
    }
    if (condition.query.empty()) return true;
    const std::string_view text = lineTextFor(utf8Line, false);
    if (condition.caseSensitive && text::isValidUtf8(condition.query)) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        const std::vector<uint8_t> needle(condition.query.begin(), condition.query.end());
        return lineContains(needle, bytes, 0, text.size(), condition.wholeWord);
    }
    const auto needle = TextNeedle::make(condition.query, condition.caseSensitive);
    // When no needle can be made from the query, the line counts as not matching.
    if (!needle) return false;
    const auto matcher = needle->regex().makeMatcher();
    return textHolds(*matcher, *needle, text, condition.wholeWord);
}

namespace {

bool rowHolds(size_t i, const FilterOptions& options, const FilterRegexList& regexes,
              const CompiledMatchers& m, SignalCursor& cursor, const uint8_t* buffer,
              size_t bufferLength, size_t lineStart, size_t lineEnd, int64_t bufferOffset,
              const uint8_t* folded, LineTextCache& cache) {
    const FilterCondition& c = options.conditions[i];
    const text::Regex* regex = i < regexes.size() ? regexes[i].get() : nullptr;
    // Returned before negation is applied, so an empty row holds even when it is negated.
    if (c.isEmpty() && regex == nullptr) return true;
    bool raw = false;
    const size_t length = lineEnd - lineStart;
    if (m.signalIndexSet[i]) {
        if (c.severity) {
            const LogSeverity s = cursor.effectiveSeverity(
                buffer != nullptr ? buffer + lineStart : nullptr, length, buffer,
                buffer != nullptr ? buffer + bufferLength : nullptr, bufferOffset);
            raw = severityInRange(*c.severity, s);
        } else {
            const auto t = cursor.effectiveTimestamp();
            // A line without a timestamp lies in no window; a negated time row therefore holds for
            // it.
            raw = t && c.timeWindow->contains(*t);
        }
    } else if (const int index = m.matcherIndexByCondition[i]; index >= 0) {
        const ByteMatcher& matcher = m.byteMatchers[static_cast<size_t>(index)];
        // The folded copy is read with the buffer's own offsets, so it must mirror the buffer byte
        // for byte. If it is absent, a case-insensitive row finds nothing.
        const uint8_t* source = matcher.caseInsensitive ? folded : buffer;
        raw = length > 0 && length >= matcher.needle.size() && source != nullptr &&
              lineContains(matcher.needle, source, lineStart, lineEnd, matcher.wholeWord);
    } else if (regex != nullptr) {
        static const uint8_t kNothing = 0;
        const uint8_t* begin = buffer != nullptr ? buffer + lineStart : &kNothing;
        raw = cache.regexFinds(*regex, static_cast<int>(i), begin, begin + length);
    } else if (const TextNeedle* needle = m.textNeedles[i].get()) {
        static const uint8_t kNothing = 0;
        const uint8_t* begin = buffer != nullptr ? buffer + lineStart : &kNothing;
        raw = cache.textFinds(*needle, static_cast<int>(i), begin, begin + length, c.wholeWord);
    }
    return c.negate ? !raw : raw;
}

}  // namespace

// \"and\" binds tighter than \"or\": `group` carries the result of the current run of \"and\"
// rows, and the first run that holds decides the line. The cursor must already have entered the
// line, since signal rows ask it for severity and time.
bool lineMatches(const FilterOptions& options, const FilterRegexList& regexes,
                 const CompiledMatchers& matchers, SignalCursor& cursor, const uint8_t* buffer,
                 size_t bufferLength, size_t lineStart, size_t lineEnd, int64_t bufferOffset,
                 const uint8_t* folded, LineTextCache& cache) {
    const size_t rows = options.conditions.size();
    if (rows == 0) return true;
    bool group = true;
    size_t i = 0;
    while (i < rows) {
        if (i > 0) {
            if (options.effectiveJoiner(i - 1) == FilterCombinator::or_) {
                if (group) return true;
            } else if (!group) {
                // The run has failed, so its remaining rows are skipped up to the row after the
                // next \"or\". In A and B and C or D with A false, i is 1 and next goes from 2 to
                // 3, where the joiner before D is \"or\"; D then starts a new run. With no \"or\"
                // ahead the line fails.
                size_t next = i + 1;
                while (next < rows && options.effectiveJoiner(next - 1) != FilterCombinator::or_)
                    ++next;
                if (next >= rows) return false;
                i = next;
                continue;
            }
        }
        group = rowHolds(i, options, regexes, matchers, cursor, buffer, bufferLength, lineStart,
                         lineEnd, bufferOffset, folded, cache);
        ++i;
    }
    return group;
}

bool evaluateLines(std::span<const uint8_t> bytes, const uint8_t* folded, SignalCursor& cursor,
                   int64_t line, int64_t start, const CompiledLinePredicate& predicate,
                   LineTextCache& cache) {
    const CompiledMatchers& m = predicate.matchers;
    const FilterOptions& options = predicate.options;
    const uint8_t* data = bytes.data();
    const size_t length = bytes.size();
    cursor.enter(line, start, data, length);

    bool text = false;
    const auto uniform = options.uniformJoiner();
    if (m.isTrivial()) {
        // Mixed joiners, negation and signals need the rows one by one. Otherwise the order of
        // rows cannot change the result, and the branch below goes through the matcher lists
        // directly.
        text = true;
    } else if (!uniform || options.hasActiveNegation() || !m.signalIndices.empty()) {
        text = lineMatches(options, predicate.regexes, m, cursor, data, length, 0, length, start,
                           folded, cache);
    } else {
        static const uint8_t kNothing = 0;
        const uint8_t* begin = data != nullptr ? data : &kNothing;
        const auto byteHit = [&](const ByteMatcher& matcher) {
            const uint8_t* source = matcher.caseInsensitive ? folded : data;
            return source != nullptr &&
                   lineContains(matcher.needle, source, 0, length, matcher.wholeWord);
        };
        const auto fallbackHit = [&](int row) {
            // Indexed without a bounds check, so the predicate must hold a regex entry, null or
            // not, for each fallback row.
            const text::Regex* regex = predicate.regexes[static_cast<size_t>(row)].get();
            if (regex != nullptr) return cache.regexFinds(*regex, row, begin, begin + length);
            const TextNeedle* needle = m.textNeedles[static_cast<size_t>(row)].get();
            return needle != nullptr &&
                   cache.textFinds(*needle, row, begin, begin + length,
                                   options.conditions[static_cast<size_t>(row)].wholeWord);
        };
        // Byte literals go first, and the regex and text matchers run only if those leave the
        // answer open. An empty list is neutral on both sides: all_of gives true for it and any_of
        // false.
        if (*uniform == FilterCombinator::and_) {
            text = std::all_of(m.byteMatchers.begin(), m.byteMatchers.end(), byteHit) &&
                   std::all_of(m.fallbackIndices.begin(), m.fallbackIndices.end(), fallbackHit);
        } else {
            text = std::any_of(m.byteMatchers.begin(), m.byteMatchers.end(), byteHit) ||
                   std::any_of(m.fallbackIndices.begin(), m.fallbackIndices.end(), fallbackHit);
        }
    }
    // The gate can only hide lines. When text equals exclude the line is hidden already and its
    // severity is not asked for. Otherwise a severity out of range returns exclude itself, the
    // value that means hidden: with exclude true and text false, the mark changes from false to
    // true.
    if (!m.gate || text == options.exclude) return text;
    const LogSeverity severity = cursor.effectiveSeverity(data, length, data, data + length, start);
    return severityInRange(*m.gate, severity) ? text : options.exclude;
}

bool evaluateLine(std::span<const uint8_t> bytes, const uint8_t* folded, SignalCursor& cursor,
                  int64_t line, int64_t start, const CompiledLinePredicate& predicate,
                  LineTextCache& cache) {
    return evaluateLines(bytes, folded, cursor, line, start, predicate, cache);
}

// Decides a single line again outside a scan, with a cursor and cache of its own, and stores the
// outcome in the bitset.
bool reevaluateLine(const FilterDocument& document, const CompiledLinePredicate& predicate,
                    int64_t line, storage::LineVisibilityBitset& bitset) {
    const auto starts = document.lineStarts(line, line + 1);
    // If the line's start cannot be had, the stored visibility is returned and the bitset stays
    // untouched.
    if (!starts || starts->size() != 1) return bitset.isVisible(line);
    const uint64_t start = (*starts)[0];
    // Where the document gives no end for the line, it runs to the end of the document.
    const uint64_t end = document.lineEnd(line).value_or(document.totalLength());
    SignalCursor cursor = makeSignalCursor(predicate.matchers, &document);
    cursor.seek(line, document, document, static_cast<int64_t>(start));
    const std::vector<uint8_t> bytes =
        end > start ? document.bytes(start, end) : std::vector<uint8_t>{};
    std::vector<uint8_t> folded;
    if (predicate.matchers.hasCaseInsensitiveMatcher()) {
        folded.resize(bytes.size());
        foldAscii(bytes.data(), bytes.size(), folded.data());
    }
    LineTextCache cache;
    // An empty line has an empty folded copy and passes null; byte rows then find nothing, which
    // is also the right answer for a line without bytes.
    const bool mark = evaluateLines(bytes, folded.empty() ? nullptr : folded.data(), cursor, line,
                                    static_cast<int64_t>(start), predicate, cache);
    const bool visible = mark != predicate.options.exclude;
    bitset.setVisible(line, visible);
    return visible;
}

}  // namespace tavrin::search::FilterEngine
