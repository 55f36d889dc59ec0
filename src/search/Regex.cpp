/*
 * Runs ICU regular expressions directly on UTF-8 bytes, so match ranges and start positions are
 * byte offsets. Compiling yields a const Regex held by shared_ptr, and each matcher made from it
 * has its own ICU matcher, text and stop state. A matcher is reset to a text and then searched;
 * afterFind sorts the outcome into match, no match, stop or error. The text is not copied, so its
 * bytes must outlive the searches on it.
 */
#include "search/Regex.h"

#include <unicode/regex.h>
#include <unicode/utext.h>

#include <map>

namespace tavrin::search {

struct Regex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
    int32_t groupCount = 0;
};

struct RegexMatcher::State {
    std::unique_ptr<icu::RegexMatcher> matcher;
    UText* text = nullptr;
    std::function<bool()> shouldStop;
    bool stoppedByCheck = false;
    uint32_t findSteps = 0;  // calls of the find-progress callback since the last check
    // The UText is a plain ICU handle that has to be closed by hand, after the matcher that was
    // reset to it is gone.
    ~State() {
        matcher.reset();
        if (text) utext_close(text);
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
        {U_REGEX_LOOK_BEHIND_LIMIT, "Look-behind pattern matches must have a bounded maximum length"},
        {U_REGEX_SET_CONTAINS_STRING, "Regular expressions cannot have UnicodeSets containing strings"},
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

// Returning false makes ICU abandon the match with an error status; the flag tells afterFind that
// the check, not a failure, ended it.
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
    // The count carries over from one find to the next, so many short finds reach a check as well:
    // calls 1 to 4095 go straight on, call 4096 asks and starts again from 0.
    if (++state->findSteps < kFindStepsPerCheck) return true;
    state->findSteps = 0;
    return stopCallback(context, 0);
}

}  // namespace

std::string describeRegexError(int icuStatus) {
    auto code = static_cast<UErrorCode>(icuStatus);
    auto it = errorTexts().find(code);
    if (it != errorTexts().end()) return it->second;
    // A code without an entry, such as U_ILLEGAL_ARGUMENT_ERROR, is given by its ICU name.
    return u_errorName(code);
}

std::expected<std::shared_ptr<const Regex>, RegexError> Regex::compile(std::string_view pattern,
                                                                      RegexOptions options) {
    uint32_t flags = 0;
    if (options.caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options.unicodeWordBoundaries) flags |= UREGEX_UWORD;
    if (options.anchorsMatchLines) flags |= UREGEX_MULTILINE;
    if (options.dotMatchesLineSeparators) flags |= UREGEX_DOTALL;
    if (options.literal) flags |= UREGEX_LITERAL;

    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, pattern.data(), static_cast<int64_t>(pattern.size()), &status);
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
    UErrorCode matcherStatus = U_ZERO_ERROR;
    // This matcher only serves to ask for the number of groups. If it cannot be made, the count
    // stays 0 and compiling still succeeds.
    std::unique_ptr<icu::RegexMatcher> probe(regex->compiled_->pattern->matcher(matcherStatus));
    if (U_SUCCESS(matcherStatus) && probe) regex->compiled_->groupCount = probe->groupCount();
    return std::shared_ptr<const Regex>(std::move(regex));
}

Regex::~Regex() = default;

int32_t Regex::groupCount() const { return compiled_->groupCount; }

std::unique_ptr<RegexMatcher> Regex::makeMatcher() const {
    std::unique_ptr<RegexMatcher> matcher(new RegexMatcher());
    // The reference keeps the ICU pattern, which the ICU matcher uses without owning it, alive
    // after the caller lets go of the Regex.
    matcher->regex_ = shared_from_this();
    matcher->state_ = std::make_unique<RegexMatcher::State>();
    UErrorCode status = U_ZERO_ERROR;
    matcher->state_->matcher.reset(compiled_->pattern->matcher(status));
    // With no ICU matcher the object is still returned, but inert: finds give nothing and
    // groupCount gives 0.
    if (U_FAILURE(status)) matcher->state_->matcher.reset();
    // Opens an empty text, so that findFrom has one to measure before the caller's first reset.
    matcher->reset({});
    return matcher;
}

std::optional<ByteRange> Regex::firstMatch(std::string_view text) const {
    auto matcher = makeMatcher();
    matcher->reset(text);
    return matcher->findNext();
}

RegexMatcher::~RegexMatcher() = default;

void RegexMatcher::reset(std::string_view utf8) {
    if (!state_->matcher) return;
    UErrorCode status = U_ZERO_ERROR;
    // An empty view may have a null pointer; ICU wants a valid one.
    static const char empty[1] = {0};
    const char* data = utf8.empty() ? empty : utf8.data();
    state_->text = utext_openUTF8(state_->text, data, static_cast<int64_t>(utf8.size()), &status);
    state_->matcher->reset(state_->text);
    lastStop_ = RegexStop::none;
    lastError_.clear();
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
    // An empty match, with start equal to end, is a valid result: a* on baa first gives 0 to 0,
    // then 1 to 3.
    if (U_FAILURE(s) || start < 0 || end < start) return std::nullopt;
    return ByteRange{static_cast<size_t>(start), static_cast<size_t>(end)};
}

// Goes on from the end of the previous match, or from the start after a reset. ICU steps past an
// empty match by itself, so a loop ends.
std::optional<ByteRange> RegexMatcher::findNext() {
    if (!state_->matcher) return std::nullopt;
    // A stop left over from an earlier search would otherwise make a later error look like a stop.
    state_->stoppedByCheck = false;
    UErrorCode status = U_ZERO_ERROR;
    bool found = state_->matcher->find(status);
    return afterFind(found, status);
}

std::optional<ByteRange> RegexMatcher::findFrom(size_t fromByte) {
    if (!state_->matcher) return std::nullopt;
    state_->stoppedByCheck = false;
    UErrorCode status = U_ZERO_ERROR;
    int64_t length = utext_nativeLength(state_->text);
    // ICU reports a start past the end as an error; here it is no match. The length itself is
    // allowed, because an empty match can lie there: in 3 bytes, 3 is searched and 4 is not.
    if (static_cast<int64_t>(fromByte) > length) return std::nullopt;
    bool found = state_->matcher->find(static_cast<int64_t>(fromByte), status);
    return afterFind(found, status);
}

bool RegexMatcher::matchesWhole() {
    if (!state_->matcher) return false;
    state_->stoppedByCheck = false;
    UErrorCode status = U_ZERO_ERROR;
    bool found = state_->matcher->matches(status);
    return afterFind(found, status).has_value();
}

// Reads the groups of the latest successful search, 0 being the whole match. A group that took no
// part has start -1 and gives nothing, as group 1 of (a)|b does on b.
std::optional<ByteRange> RegexMatcher::group(int32_t n) const {
    if (!state_->matcher) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    int64_t start = state_->matcher->start64(n, status);
    int64_t end = state_->matcher->end64(n, status);
    if (U_FAILURE(status) || start < 0 || end < start) return std::nullopt;
    return ByteRange{static_cast<size_t>(start), static_cast<size_t>(end)};
}

int32_t RegexMatcher::groupCount() const { return state_->matcher ? state_->matcher->groupCount() : 0; }

// The limit counts steps of ICU's match engine, not exact time, and 0 lifts it. ICU refuses a
// negative limit and keeps the old one.
void RegexMatcher::setTimeLimit(int32_t limit) {
    if (!state_->matcher) return;
    UErrorCode status = U_ZERO_ERROR;
    state_->matcher->setTimeLimit(limit, status);
}

void RegexMatcher::setStopCheck(std::function<bool()> shouldStop) {
    if (!state_->matcher) return;
    state_->shouldStop = std::move(shouldStop);
    UErrorCode status = U_ZERO_ERROR;
    if (state_->shouldStop) {
        // This callback is called during a long attempt at one position, the other as a find moves
        // its start along, so both kinds of slow search can be stopped. Both get the state as a
        // raw pointer, which the matcher owns.
        state_->matcher->setMatchCallback(stopCallback, state_.get(), status);
        state_->matcher->setFindProgressCallback(findProgressCallback, state_.get(), status);
    } else {
        state_->matcher->setMatchCallback(nullptr, nullptr, status);
        state_->matcher->setFindProgressCallback(nullptr, nullptr, status);
    }
}

}  // namespace tavrin::search
