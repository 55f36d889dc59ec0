#include "text/Regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "text/ByteRegex.h"
#include "text/DecodeLineBytes.h"

namespace tavrin::text {

struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
    int32_t groupCount = 0;
    // The pattern starts with an unbounded loop of "." (leadingDotLoop):
    // a match at some start implies one at every earlier start of the same
    // line, so one anchored attempt per line answers a find.
    bool leadingDotLoop = false;
    bool dotMatchesEverything = false;
    // The byte matcher's program, for the patterns it takes.
    std::shared_ptr<const bytes_regex::Program> bytes;
    bool linesAlike = false;  // bytes_regex::findsLinesAlike
};

// ICU matches UTF-16 text held in one buffer many times faster than UTF-8
// through a UText, so well-formed texts up to this size are converted (and
// match offsets mapped back to bytes); longer or malformed texts are matched
// in place through a UTF-8 UText, which keeps memory at the text's size.
constexpr size_t kUtf16TextLimit = 16 * 1024 * 1024;

// UTF-16 buffer a matcher keeps between texts (in units).
constexpr size_t kRetainedUnits = 64 * 1024;

// Texts longer than this also poll the stop check while a find moves along.
constexpr size_t kFindProgressTextLimit = 64 * 1024;

struct RegexMatcher::State {
    std::unique_ptr<icu::RegexMatcher> matcher;
    // The byte matcher, and whether it has the current text; then ICU's
    // matcher is not used until the next reset. Its find state follows
    // ICU's: where the last match was, or that the last find failed.
    std::unique_ptr<bytes_regex::Matcher> bytes;
    bool bytesActive = false;
    bool bytesMatched = false;
    bool bytesFailed = false;
    size_t bytesStart = 0;
    size_t bytesEnd = 0;
    // Patterns with a leading dot loop: where the next anchored attempt
    // starts (a native index; past the end when the text is done).
    int64_t nextStart = 0;
    UText* text = nullptr;
    std::function<bool()> shouldStop;
    bool stoppedByCheck = false;
    uint32_t findSteps = 0;  // calls of the find-progress callback since the last check
    bool findProgressInstalled = false;

    // The UTF-16 copy of the current text, when there is one.
    bool utf16 = false;
    bool ascii = false;  // every UTF-16 index equals its byte offset
    std::string_view utf8;
    std::vector<UChar> units;
    icu::UnicodeString alias;
    // Where the last conversion between the two offsets ended.
    int64_t cursorUnit = 0;
    size_t cursorByte = 0;

    ~State() {
        matcher.reset();
        if (text) utext_close(text);
    }

    static size_t sequenceLength(uint8_t lead) {
        return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    }

    // Byte offset of a UTF-16 index (on a code point boundary).
    size_t byteOffset(int64_t unit) {
        if (!utf16) return static_cast<size_t>(unit);
        if (ascii) return static_cast<size_t>(unit);
        const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
        while (cursorUnit > unit && cursorByte > 0) {
            size_t back = cursorByte - 1;
            while (back > 0 && (p[back] & 0xC0) == 0x80) --back;
            cursorUnit -= sequenceLength(p[back]) == 4 ? 2 : 1;
            cursorByte = back;
        }
        while (cursorUnit < unit && cursorByte < utf8.size()) {
            const size_t length = sequenceLength(p[cursorByte]);
            cursorByte += length;
            cursorUnit += length == 4 ? 2 : 1;
        }
        return cursorByte;
    }

    // UTF-16 index of a byte offset (moved back to a character boundary).
    int64_t unitOffset(size_t byte) {
        if (!utf16 || ascii) return static_cast<int64_t>(byte);
        const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
        while (byte > 0 && byte < utf8.size() && (p[byte] & 0xC0) == 0x80) --byte;
        if (byte < cursorByte) {
            cursorByte = 0;
            cursorUnit = 0;
        }
        while (cursorByte < byte) {
            const size_t length = sequenceLength(p[cursorByte]);
            cursorByte += length;
            cursorUnit += length == 4 ? 2 : 1;
        }
        return cursorUnit;
    }
};

namespace {

const std::map<UErrorCode, const char*>& errorTexts() {
    static const std::map<UErrorCode, const char*> texts = {
        {U_REGEX_INTERNAL_ERROR, "Internal regular expression error"},
        {U_REGEX_RULE_SYNTAX, "Syntax error"},
        {U_REGEX_INVALID_STATE, "Invalid state"},
        {U_REGEX_BAD_ESCAPE_SEQUENCE, "Unrecognized backslash escape sequence"},
        {U_REGEX_PROPERTY_SYNTAX, "Incorrect Unicode property"},
        {U_REGEX_UNIMPLEMENTED, "Unsupported feature"},
        {U_REGEX_MISMATCHED_PAREN, "Unbalanced parenthesis"},
        {U_REGEX_NUMBER_TOO_BIG, "Decimal number is too large"},
        {U_REGEX_BAD_INTERVAL, "Error in {min,max} interval"},
        {U_REGEX_MAX_LT_MIN, "In {min,max}, max is less than min"},
        {U_REGEX_INVALID_BACK_REF, "Back-reference to a non-existent capture group"},
        {U_REGEX_INVALID_FLAG, "Invalid value for match mode flags"},
        {U_REGEX_LOOK_BEHIND_LIMIT,
         "Look-behind pattern matches must have a bounded maximum length"},
        {U_REGEX_SET_CONTAINS_STRING,
         "Regular expressions cannot have UnicodeSets containing strings"},
        {U_REGEX_MISSING_CLOSE_BRACKET, "Missing closing bracket on a bracket expression"},
        {U_REGEX_INVALID_RANGE, "In a character range [x-y], x is greater than y"},
        {U_REGEX_STACK_OVERFLOW, "Regular expression backtrack stack overflow"},
        {U_REGEX_TIME_OUT, "Maximum allowed match time exceeded"},
        {U_REGEX_STOPPED_BY_CALLER, "Matching operation aborted by user callback"},
        {U_REGEX_PATTERN_TOO_BIG, "Pattern exceeds limits on size or complexity"},
        {U_REGEX_INVALID_CAPTURE_GROUP_NAME, "Invalid capture group name"},
    };
    return texts;
}

// Whether the pattern's first element is an unbounded loop of ".": ".*",
// ".+", ".*?" or ".+?", reached only through the opening of plain,
// non-capturing or named groups, in a pattern without alternatives, back
// references or \G. Such a loop can take any characters in front of a
// match (all but line feeds, with only the line feed ending a line): when
// no match starts at a position, none starts later on the same line.
// Anything this reading does not know gives false.
bool startsWithDotLoop(std::string_view pattern) {
    for (size_t i = 0; i + 1 < pattern.size(); ++i) {
        if (pattern[i] == '|') return false;
        if (pattern[i] != '\\') continue;
        const char next = pattern[i + 1];
        if ((next >= '1' && next <= '9') || next == 'k' || next == 'G') return false;
        ++i;
    }
    if (pattern.find('|') != std::string_view::npos) return false;
    size_t i = 0;
    while (i < pattern.size() && pattern[i] == '(') {
        if (i + 1 < pattern.size() && pattern[i + 1] == '?') {
            if (i + 2 < pattern.size() && pattern[i + 2] == ':') {
                i += 3;
            } else if (i + 3 < pattern.size() && pattern[i + 2] == '<' && pattern[i + 3] != '=' &&
                       pattern[i + 3] != '!') {
                const size_t close = pattern.find('>', i + 3);
                if (close == std::string_view::npos) return false;
                i = close + 1;
            } else {
                return false;  // look-around, atomic group or inline options
            }
        } else {
            ++i;
        }
    }
    if (i + 1 >= pattern.size() || pattern[i] != '.') return false;
    if (pattern[i + 1] != '*' && pattern[i + 1] != '+') return false;
    // Not possessive (".*+"): a possessive loop gives nothing back.
    return i + 2 >= pattern.size() || pattern[i + 2] != '+';
}

UBool U_CALLCONV stopCallback(const void* context, int32_t /*steps*/) {
    auto* state = static_cast<RegexMatcher::State*>(const_cast<void*>(context));
    if (state->shouldStop && state->shouldStop()) {
        state->stoppedByCheck = true;
        return false;
    }
    return true;
}

// A find that moves its start position along a long text calls this for
// every position; the stop check runs on every kFindStepsPerCheck-th call.
constexpr uint32_t kFindStepsPerCheck = 4096;

UBool U_CALLCONV findProgressCallback(const void* context, int64_t /*matchIndex*/) {
    auto* state = static_cast<RegexMatcher::State*>(const_cast<void*>(context));
    if (++state->findSteps < kFindStepsPerCheck) return true;
    state->findSteps = 0;
    return stopCallback(context, 0);
}

}  // namespace

std::string describeRegexError(int icuStatus) {
    auto code = static_cast<UErrorCode>(icuStatus);
    auto it = errorTexts().find(code);
    if (it != errorTexts().end()) return it->second;
    return u_errorName(code);
}

uint32_t icuRegexFlags(const RegexOptions& options) {
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.unicodeWordBoundaries) flags |= UREGEX_UWORD;
    if (options.anchorsMatchLines) flags |= UREGEX_MULTILINE;
    if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    if (options.unixLines) flags |= UREGEX_UNIX_LINES;
    return flags;
}

std::optional<LeadingInlineOptions> leadingInlineOptions(std::string_view pattern,
                                                         RegexOptions options) {
    if (options.literal) return std::nullopt;
    size_t taken = 0;
    while (pattern.substr(taken).starts_with("(?")) {
        const size_t close = pattern.find(')', taken + 2);
        if (close == std::string_view::npos || close == taken + 2) break;
        RegexOptions next = options;
        bool set = true;
        bool known = true;
        for (size_t k = taken + 2; k < close && known; ++k) {
            bool* flag = nullptr;
            switch (pattern[k]) {
                case 'i':
                    flag = &next.caseInsensitive;
                    break;
                case 'm':
                    flag = &next.anchorsMatchLines;
                    break;
                case 's':
                    flag = &next.dotMatchesLineSeparators;
                    break;
                case 'w':
                    flag = &next.unicodeWordBoundaries;
                    break;
                case 'd':
                    flag = &next.unixLines;
                    break;
                case 'u':  // Unicode case folding, which is the only one
                    break;
                case '-':
                    set = false;
                    break;
                default:  // x, ":" (a group), "=", "<", … or no flag at all
                    known = false;
                    break;
            }
            if (flag) *flag = set;
        }
        if (!known) break;
        options = next;
        taken = close + 1;
    }
    if (taken == 0) return std::nullopt;
    return LeadingInlineOptions{taken, options};
}

std::expected<std::shared_ptr<const Regex>, RegexError> Regex::compile(std::string_view pattern,
                                                                       RegexOptions options) {
    uint32_t flags = icuRegexFlags(options);
    if (options.literal) flags |= UREGEX_LITERAL;

    // Invalid bytes in the pattern read as the matched texts read them: one
    // U+FFFD per byte. (ICU's own UTF-8 reading would make one U+FFFD of a
    // cut-off sequence such as E2 82, which then never meets the two that a
    // repaired line holds for the same bytes.)
    std::string repaired;
    if (!isValidUtf8(pattern)) repaired = decodeLineBytes(pattern).text;
    const std::string_view source = repaired.empty() ? pattern : std::string_view(repaired);
    UErrorCode status = U_ZERO_ERROR;
    UText* text =
        utext_openUTF8(nullptr, source.data(), static_cast<int64_t>(source.size()), &status);
    if (U_FAILURE(status)) return std::unexpected(RegexError{describeRegexError(status), -1});
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(text, flags, parseError, status));
    utext_close(text);
    if (U_FAILURE(status) || !compiled) {
        std::string message = describeRegexError(status);
        if (parseError.offset >= 0) message += " at offset " + std::to_string(parseError.offset);
        return std::unexpected(RegexError{message, parseError.offset});
    }
    std::shared_ptr<Regex> regex(new Regex());
    regex->pattern_ = std::string(pattern);
    regex->options_ = options;
    regex->compiled_ = std::make_unique<Compiled>();
    regex->compiled_->pattern = std::move(compiled);
    // ICU runs the pattern as written; the shortcuts, which do not read
    // inline options, take the rest of it under the options its leading
    // ones stand for.
    std::string_view rest = pattern;
    RegexOptions effective = options;
    if (const auto leading = leadingInlineOptions(pattern, options)) {
        rest = pattern.substr(leading->length);
        effective = leading->options;
    }
    // Only where "." stops at nothing but a line feed (or at nothing).
    regex->compiled_->dotMatchesEverything = effective.dotMatchesLineSeparators;
    regex->compiled_->leadingDotLoop =
        !options.literal && (effective.unixLines || effective.dotMatchesLineSeparators) &&
        startsWithDotLoop(rest);
    UErrorCode matcherStatus = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> probe(regex->compiled_->pattern->matcher(matcherStatus));
    if (U_SUCCESS(matcherStatus) && probe) regex->compiled_->groupCount = probe->groupCount();
    if (repaired.empty() && probe)
        regex->compiled_->bytes =
            bytes_regex::compile(rest, effective, regex->compiled_->groupCount);
    regex->compiled_->linesAlike =
        regex->compiled_->bytes && bytes_regex::findsLinesAlike(*regex->compiled_->bytes);
    return std::shared_ptr<const Regex>(std::move(regex));
}

Regex::~Regex() = default;

int32_t Regex::groupCount() const {
    return compiled_->groupCount;
}

std::optional<int32_t> Regex::groupNumber(std::string_view name) const {
    if (name.empty()) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const int32_t number = compiled_->pattern->groupNumberFromName(
        name.data(), static_cast<int32_t>(name.size()), status);
    if (U_FAILURE(status) || number <= 0) return std::nullopt;
    return number;
}

std::unique_ptr<RegexMatcher> Regex::makeMatcher() const {
    return std::make_unique<RegexMatcher>(shared_from_this());
}

std::optional<ByteRange> Regex::firstMatch(std::string_view text) const {
    auto matcher = makeMatcher();
    matcher->reset(text);
    return matcher->findNext();
}

RegexMatcher::RegexMatcher(std::shared_ptr<const Regex> regex)
    : regex_(std::move(regex)), state_(std::make_unique<State>()) {
    const Regex::Compiled& compiled = regex_->compiled();
    UErrorCode status = U_ZERO_ERROR;
    state_->matcher.reset(compiled.pattern->matcher(status));
    if (U_FAILURE(status)) state_->matcher.reset();
    if (compiled.bytes) state_->bytes = std::make_unique<bytes_regex::Matcher>(compiled.bytes);
    reset({});
}

RegexMatcher::~RegexMatcher() = default;

void RegexMatcher::reset(std::string_view utf8) {
    resetText(utf8, false);
}

void RegexMatcher::resetWellFormed(std::string_view utf8) {
    resetText(utf8, true);
}

bool RegexMatcher::resetLines(std::string_view utf8) {
    State& s = *state_;
    if (!s.matcher || !s.bytes || !regex_->compiled().linesAlike || utf8.empty()) return false;
    if (std::memchr(utf8.data(), '\r', utf8.size()) || !isValidUtf8(utf8) ||
        !s.bytes->takes(utf8, true))
        return false;
    resetText(utf8, true);
    return s.bytesActive;
}

void RegexMatcher::resetText(std::string_view utf8, bool wellFormed) {
    if (!state_->matcher) return;
    UErrorCode status = U_ZERO_ERROR;
    // An empty view may have a null pointer; ICU wants a valid one.
    static const char empty[1] = {0};
    const char* data = utf8.empty() ? empty : utf8.data();
    State& s = *state_;
    s.utf8 = std::string_view(data, utf8.size());
    lastStop_ = RegexStop::none;
    lastError_.clear();
    s.bytesActive = s.bytes && s.bytes->takes(s.utf8, wellFormed);
    if (s.bytesActive) {
        s.bytes->reset(s.utf8);
        s.bytesMatched = false;
        s.bytesFailed = false;
        return;
    }
    s.cursorUnit = 0;
    s.cursorByte = 0;
    s.utf16 = utf8.size() <= kUtf16TextLimit && (wellFormed || isValidUtf8(utf8));
    if (s.utf16) {
        s.ascii = isAscii(utf8);
        // A buffer grown for one long text is not kept for the short ones
        // that follow: matchers live as long as their owners.
        const size_t needed = utf8.size() + 1;
        if (s.units.size() < needed ||
            (s.units.size() > kRetainedUnits && needed <= kRetainedUnits)) {
            s.units = std::vector<UChar>(std::max(needed, std::min<size_t>(kRetainedUnits, 4096)));
        }
        int32_t length = 0;
        u_strFromUTF8(s.units.data(), static_cast<int32_t>(s.units.size()), &length, data,
                      static_cast<int32_t>(utf8.size()), &status);
        if (U_SUCCESS(status)) {
            s.alias.setTo(false, s.units.data(), length);
            s.matcher->reset(s.alias);
        } else {
            s.utf16 = false;
            status = U_ZERO_ERROR;
        }
    }
    if (!s.utf16) {
        s.text = utext_openUTF8(s.text, data, static_cast<int64_t>(utf8.size()), &status);
        s.matcher->reset(s.text);
    }
    updateFindProgress();
    s.nextStart = 0;
    lastStop_ = RegexStop::none;
    lastError_.clear();
}

void RegexMatcher::updateFindProgress() {
    // The match callback already runs every few thousand steps of matching;
    // only a long text can keep a find busy between those steps, so the
    // per-position callback is installed for long texts alone.
    State& s = *state_;
    const bool wanted = s.shouldStop && s.utf8.size() > kFindProgressTextLimit;
    if (wanted == s.findProgressInstalled) return;
    UErrorCode status = U_ZERO_ERROR;
    if (wanted) {
        s.matcher->setFindProgressCallback(findProgressCallback, &s, status);
    } else {
        s.matcher->setFindProgressCallback(nullptr, nullptr, status);
    }
    s.findProgressInstalled = wanted;
}

std::optional<ByteRange> RegexMatcher::afterFind(bool found, int status) {
    auto code = static_cast<UErrorCode>(status);
    lastStop_ = RegexStop::none;
    lastError_.clear();
    if (U_FAILURE(code)) {
        if (code == U_REGEX_TIME_OUT) {
            lastStop_ = RegexStop::timedOut;
        } else if (code == U_REGEX_STOPPED_BY_CALLER || state_->stoppedByCheck) {
            lastStop_ = RegexStop::stopped;
        } else {
            lastError_ = describeRegexError(code);
        }
        return std::nullopt;
    }
    if (!found) return std::nullopt;
    UErrorCode s = U_ZERO_ERROR;
    int64_t start = state_->matcher->start64(s);
    int64_t end = state_->matcher->end64(s);
    if (U_FAILURE(s) || start < 0 || end < start) return std::nullopt;
    const size_t startByte = state_->byteOffset(start);
    return ByteRange{startByte, state_->byteOffset(end)};
}

std::optional<ByteRange> RegexMatcher::findAnchored(int64_t start) {
    State& s = *state_;
    const Regex::Compiled& compiled = regex_->compiled();
    const int64_t length = s.utf16 ? s.alias.length() : static_cast<int64_t>(s.utf8.size());
    while (start <= length) {
        s.stoppedByCheck = false;
        UErrorCode status = U_ZERO_ERROR;
        const bool found = s.matcher->lookingAt(start, status);
        if (U_FAILURE(status) || found) {
            if (found) {
                UErrorCode ignored = U_ZERO_ERROR;
                const int64_t from = s.matcher->start64(ignored);
                const int64_t to = s.matcher->end64(ignored);
                // After an empty match the next attempt starts one
                // character on, as a find's does.
                int64_t step = 0;
                if (to == from) {
                    step = 1;
                    if (to < length) {
                        if (s.utf16) {
                            step = U16_IS_LEAD(s.units[static_cast<size_t>(to)]) ? 2 : 1;
                        } else {
                            // As ICU reads the text: a cut-off sequence is one step.
                            utext_setNativeIndex(s.text, to);
                            utext_next32(s.text);
                            step = std::max<int64_t>(utext_getNativeIndex(s.text) - to, 1);
                        }
                    }
                }
                s.nextStart = to + step;
            }
            return afterFind(found, status);
        }
        if (compiled.dotMatchesEverything) break;
        // No match starts on this line from `start` on: go to the next one.
        int64_t lineFeed = -1;
        if (s.utf16) {
            const auto begin = s.units.begin() + start;
            const auto end = s.units.begin() + length;
            const auto hit = std::find(begin, end, static_cast<UChar>(0x0A));
            if (hit != end) lineFeed = hit - s.units.begin();
        } else if (start < length) {
            const void* hit =
                std::memchr(s.utf8.data() + start, '\n', static_cast<size_t>(length - start));
            if (hit) lineFeed = static_cast<const char*>(hit) - s.utf8.data();
        }
        if (lineFeed < 0) break;
        start = lineFeed + 1;
    }
    s.nextStart = length + 1;
    return afterFind(false, U_ZERO_ERROR);
}

std::optional<ByteRange> RegexMatcher::bytesFind(size_t from) {
    State& s = *state_;
    lastStop_ = RegexStop::none;
    lastError_.clear();
    s.bytesMatched = s.bytes->find(from);
    s.bytesFailed = !s.bytesMatched;
    if (!s.bytesMatched) {
        if (s.bytes->stopped()) lastStop_ = RegexStop::stopped;
        return std::nullopt;
    }
    s.bytes->group(0, s.bytesStart, s.bytesEnd);
    return ByteRange{s.bytesStart, s.bytesEnd};
}

std::optional<ByteRange> RegexMatcher::findNext() {
    if (!state_->matcher) return std::nullopt;
    if (state_->bytesActive) {
        // As ICU's find: on from the end of the last match, one character
        // further after an empty one; nothing more after a failed find.
        State& s = *state_;
        if (s.bytesFailed) return std::nullopt;
        size_t from = 0;
        if (s.bytesMatched) {
            from = s.bytesEnd;
            if (s.bytesEnd == s.bytesStart) {
                if (from >= s.utf8.size()) {
                    s.bytesMatched = false;
                    s.bytesFailed = true;
                    return std::nullopt;
                }
                from += State::sequenceLength(static_cast<uint8_t>(s.utf8[from]));
            }
        }
        return bytesFind(from);
    }
    if (regex_->compiled().leadingDotLoop) return findAnchored(state_->nextStart);
    state_->stoppedByCheck = false;
    UErrorCode status = U_ZERO_ERROR;
    bool found = state_->matcher->find(status);
    return afterFind(found, status);
}

std::optional<ByteRange> RegexMatcher::findFrom(size_t fromByte) {
    if (!state_->matcher) return std::nullopt;
    state_->stoppedByCheck = false;
    UErrorCode status = U_ZERO_ERROR;
    if (fromByte > state_->utf8.size()) return std::nullopt;
    if (state_->bytesActive) {
        // Back to the start of the character it falls in.
        const auto* p = reinterpret_cast<const uint8_t*>(state_->utf8.data());
        while (fromByte > 0 && fromByte < state_->utf8.size() && (p[fromByte] & 0xC0) == 0x80)
            --fromByte;
        return bytesFind(fromByte);
    }
    if (regex_->compiled().leadingDotLoop) return findAnchored(state_->unitOffset(fromByte));
    bool found = state_->matcher->find(state_->unitOffset(fromByte), status);
    return afterFind(found, status);
}

bool RegexMatcher::matchesWhole() {
    if (!state_->matcher) return false;
    if (state_->bytesActive) {
        State& s = *state_;
        lastStop_ = RegexStop::none;
        lastError_.clear();
        s.bytesMatched = s.bytes->matchesWhole();
        s.bytesFailed = false;
        if (!s.bytesMatched) {
            if (s.bytes->stopped()) lastStop_ = RegexStop::stopped;
            return false;
        }
        s.bytes->group(0, s.bytesStart, s.bytesEnd);
        return true;
    }
    state_->stoppedByCheck = false;
    UErrorCode status = U_ZERO_ERROR;
    bool found = state_->matcher->matches(status);
    return afterFind(found, status).has_value();
}

std::optional<ByteRange> RegexMatcher::group(int32_t n) const {
    if (!state_->matcher) return std::nullopt;
    if (state_->bytesActive) {
        size_t start = 0;
        size_t end = 0;
        if (!state_->bytesMatched || !state_->bytes->group(n, start, end)) return std::nullopt;
        return ByteRange{start, end};
    }
    UErrorCode status = U_ZERO_ERROR;
    int64_t start = state_->matcher->start64(n, status);
    int64_t end = state_->matcher->end64(n, status);
    if (U_FAILURE(status) || start < 0 || end < start) return std::nullopt;
    const size_t startByte = state_->byteOffset(start);
    return ByteRange{startByte, state_->byteOffset(end)};
}

int32_t RegexMatcher::groupCount() const {
    return state_->matcher ? state_->matcher->groupCount() : 0;
}

void RegexMatcher::setTimeLimit(int32_t limit) {
    if (!state_->matcher) return;
    UErrorCode status = U_ZERO_ERROR;
    state_->matcher->setTimeLimit(limit, status);
}

void RegexMatcher::setStopCheck(std::function<bool()> shouldStop) {
    if (!state_->matcher) return;
    state_->shouldStop = std::move(shouldStop);
    if (state_->bytes) state_->bytes->setStopCheck(state_->shouldStop);
    UErrorCode status = U_ZERO_ERROR;
    if (state_->shouldStop) {
        state_->matcher->setMatchCallback(stopCallback, state_.get(), status);
    } else {
        state_->matcher->setMatchCallback(nullptr, nullptr, status);
    }
    state_->findProgressInstalled = false;
    updateFindProgress();
}

}  // namespace tavrin::text
