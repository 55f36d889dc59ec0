// The byte matcher against ICU itself: for the patterns it takes, every
// find, every group and whole-text match must be ICU's, on texts with
// multi-byte characters, line feeds and case differences; the patterns it
// does not take stay with ICU.

#include "text/ByteRegex.h"

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/utext.h>

#include <random>
#include <string>
#include <vector>

#include "text/DecodeLineBytes.h"
#include "text/Regex.h"

namespace tavrin::text {
namespace {

struct Found {
    std::vector<std::vector<int64_t>> finds;  // per match: start, end of every group
    bool whole = false;
    bool operator==(const Found&) const = default;
};

void PrintTo(const Found& found, std::ostream* out) {
    for (const auto& groups : found.finds) {
        *out << "[";
        for (const int64_t offset : groups) *out << " " << offset;
        *out << " ]";
    }
    *out << (found.whole ? " whole" : "");
}

// ICU alone over the UTF-8 text (its native indexes are byte offsets).
std::optional<Found> icuFinds(const std::string& pattern, const RegexOptions& options,
                              const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError error{};
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(pattern), icuRegexFlags(options), error, status));
    if (U_FAILURE(status)) return std::nullopt;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled->matcher(status));
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    matcher->reset(utext);
    // A reference that backtracks too long is no reference.
    matcher->setTimeLimit(500, status);
    Found out;
    while (matcher->find(status) && U_SUCCESS(status)) {
        std::vector<int64_t> groups;
        for (int32_t g = 0; g <= matcher->groupCount(); ++g) {
            groups.push_back(matcher->start64(g, status));
            groups.push_back(matcher->end64(g, status));
        }
        out.finds.push_back(std::move(groups));
    }
    const bool timedOut = status == U_REGEX_TIME_OUT;
    status = U_ZERO_ERROR;
    out.whole = matcher->matches(status);
    utext_close(utext);
    if (timedOut || status == U_REGEX_TIME_OUT) return std::nullopt;
    return out;
}

Found wrapperFinds(const Regex& regex, const std::string& text) {
    auto matcher = regex.makeMatcher();
    matcher->reset(text);
    Found out;
    while (matcher->findNext()) {
        std::vector<int64_t> groups;
        for (int32_t g = 0; g <= regex.groupCount(); ++g) {
            const auto range = matcher->group(g);
            groups.push_back(range ? static_cast<int64_t>(range->start) : -1);
            groups.push_back(range ? static_cast<int64_t>(range->end) : -1);
        }
        out.finds.push_back(std::move(groups));
    }
    matcher->reset(text);
    out.whole = matcher->matchesWhole();
    return out;
}

bool takenByBytes(const std::string& pattern, const RegexOptions& options) {
    const auto regex = Regex::compile(pattern, options);
    return regex && bytes_regex::compile(pattern, options, (*regex)->groupCount()) != nullptr;
}

// Compares the wrapper with ICU on every text; returns how many of the
// comparisons the byte matcher answered.
int compareWithIcu(const std::string& pattern, const RegexOptions& options,
                   const std::vector<std::string>& texts) {
    const auto regex = Regex::compile(pattern, options);
    if (!regex) return 0;
    const auto program = bytes_regex::compile(pattern, options, (*regex)->groupCount());
    int answered = 0;
    for (const auto& text : texts) {
        const auto reference = icuFinds(pattern, options, text);
        if (!reference) continue;
        EXPECT_EQ(wrapperFinds(**regex, text), *reference)
            << testing::PrintToString(pattern) << " in " << testing::PrintToString(text)
            << " case-insensitive " << options.caseInsensitive << " unix " << options.unixLines
            << " multiline " << options.anchorsMatchLines;
        if (program && bytes_regex::Matcher(program).takes(text)) ++answered;
    }
    return answered;
}

const std::vector<std::string>& sampleTexts() {
    static const std::vector<std::string> texts = {
        "",
        "a",
        "=",
        " ",
        "2026-01-01T00:00:00.321Z INFO  [main] /srv/app/handlers/user.go:142 request done "
        "user=u92884 took=1849ms status=404 path=/api/v1/items/56755",
        "2026-01-01T00:00:03.123Z ERROR [worker-4] /srv/app/db/pool.go:212 db query failed "
        "table=invoices err=\"deadlock detected\" status=503 retry after=5",
        "cache refreshed entries=26597 took=323ms STATUS=500 Status=5",
        "user login user=u97418 name=\"\xCE\x94\xCE\xB7\xCE\xBC\xCE\xAE\xCF\x84\xCF\x81\xCE\xB7"
        "\xCF\x82\" locale=da_DK k=\xE2\x84\xAA",
        "caf\xC3\xA9 \xF0\x9F\x98\x80=1 \xE4\xB8\xAD\xE6\x96\x87 x=\xD9\xA3 end",
        "one\ntwo=2\n\nthree = 3\n",
        "line\n",
        "a=b c=d e=f ",
        "aaaaaaaaaaaa!",
        "tab\there x=1\ty=2  z==3",
        "Stra\xC3\x9F"
        "e STRASSE stra\xC5\xBF"
        "e ss SS",
        "\r\nCR LF\r\n",
        // Ligatures and a sharp s that fold to several letters.
        "x \xEF\xAC\x86"
        "atus=5 \xEF\xAC\x81le stra\xC3\x9F"
        "e=1 \xC5\xBFtatus=5",
    };
    return texts;
}

TEST(ByteRegexTest, TakesTheCommonPatternsAndLeavesTheRestToIcu) {
    const RegexOptions line{.unixLines = true};
    const RegexOptions lineIgnoringCase{.caseInsensitive = true, .unixLines = true};
    struct Case {
        const char* pattern;
        RegexOptions options;
        bool taken;
    } cases[] = {
        {"(.+?)=(.+?) ", line, true},
        {" .+?=.+? .+?=.+? status=5", lineIgnoringCase, true},
        {"[^ ]+\\s\\p{L}+[ \\t]+[^ ]+\\Q=\\E\\d+", line, true},
        {"(?:\\w+=.+? )+status=500", line, true},
        {"^(?<ts>\\S+) +(ERROR|WARN)\\b", line, false},  // word boundary
        {"(a+)+b", line, true},
        {"a{2,5}?[[:digit:]]x{3}", line, true},
        {"caf\xC3\xA9", lineIgnoringCase, false},  // full case folding
        {"caf\xC3\xA9", line, true},
        {"(x)\\1", line, false},        // back reference
        {"a(?=b)", line, false},        // look-ahead
        {"a++", line, false},           // possessive
        {"(?i)a", line, false},         // inline options
        {"(a*)*", line, false},         // a loop whose body matches empty
        {"a$", RegexOptions{}, false},  // "$" where more than the line feed ends a line
        {".", RegexOptions{.dotMatchesLineSeparators = true}, false},  // dot-all reads CR LF as one
        {"[a-z&&[^x]]", line, false},                                  // set operations
        {"\\Qa.b\\E+", line, false},            // a quantifier after quoted text
        {"s\\x{74}", lineIgnoringCase, false},  // an escape that may join literal letters
    };
    for (const auto& c : cases) {
        EXPECT_EQ(takenByBytes(c.pattern, c.options), c.taken) << c.pattern;
    }
}

TEST(ByteRegexTest, FindsWhatIcuFindsForTheCommonShapes) {
    const char* patterns[] = {
        "(.+?)=(.+?) ",
        " .+?=.+? .+?=.+? status=5",
        "[^ ]+\\s\\p{L}+[ \\t]+[^ ]+\\Q=\\E\\d+",
        "user=(.+?) took=(\\d+)ms",
        "\\[(.+?)\\] (.+?)\\.go:(\\d+)",
        "ERROR.+?status=5\\d\\d",
        "took=.+?ms status=5",
        "\".+?\"",
        ".+?timeout",
        "^(.+?) (.+?) \\[(.+?)\\] (.+?):(\\d+) (.+?) user=(.+?) ",
        "(?:\\w+=.+? )+status=500",
        "(.+? )+took=",
        "(a+)+b",
        "(a|ab)(c|bcd)?(d*)",
        "x*",
        "=*",
        "^",
        "$",
        "^$",
        "a$",
        "^\\w+",
        ".*",
        ".+",
        "(?<key>[a-z]+)=(?<value>[^ ]*)",
        "[\\p{L}\\d]{2,4}",
        "\\S+?=\\S{1,3}",
        "[^=]*=",
        "(?:ab|a)(?:ba|b)*",
        "a{0}b|=+",
        "(?:e|r){1,2}?",
        "\\x{3D}\\d|\\u00E9|\\N{LATIN SMALL LETTER E WITH ACUTE}",
        "[[:alpha:]]+",
        "\\p{Lu}\\p{Ll}+",
        "\\s+",
        "[\\x{80}-\\x{10FFFF}]+",
        "\xCE\xB7\xCE\xBC.",
        "\xE2\x84\xAA|k",
        "ss|\xC3\x9F",
        "STATUS=5",
        "(?:s)tatus|FILE",
        "\\w+=\\d|le s",
        "\\n|\\t",
        "(=)(=)?",
        "(?:a(b)?)+",
        "(?:(a)|b)+",
    };
    const RegexOptions optionSets[] = {
        {.unixLines = true},
        {.caseInsensitive = true, .unixLines = true},
        {.anchorsMatchLines = true, .unixLines = true},
        {},
        {.caseInsensitive = true},
    };
    int answered = 0;
    for (const char* pattern : patterns)
        for (const auto& options : optionSets)
            answered += compareWithIcu(pattern, options, sampleTexts());
    // Most of these comparisons ran on the byte matcher.
    EXPECT_GT(answered, 1500);
}

// Leading inline options are read into the options: the byte matcher
// takes the rest of the pattern and gives ICU's answers for the pattern
// as written, which are those of the same pattern with the options set.
TEST(ByteRegexTest, LeadingInlineOptionsAreTakenWithIcusAnswers) {
    const char* patterns[] = {
        "(.+?)=(.+?) ",
        " .+?=.+? .+?=.+? status=5",
        "user=(.+?) took=(\\d+)ms",
        "ERROR.+?status=5\\d\\d",
        "STATUS=5",
        "^\\w+",
        "a$",
        ".*",
        "ss|\xC3\x9F",
        "\xE2\x84\xAA|k",
        "(?:s)tatus|FILE",
    };
    const char* prefixes[] = {"(?i)",  "(?-i)", "(?m)",     "(?-m)", "(?w)", "(?d)",
                              "(?-d)", "(?im)", "(?i)(?m)", "(?s)",  "(?u)"};
    const RegexOptions optionSets[] = {
        {.unixLines = true},
        {.caseInsensitive = true, .unixLines = true},
        {},
    };
    int answered = 0;
    for (const char* pattern : patterns) {
        for (const char* prefix : prefixes) {
            for (const auto& options : optionSets) {
                const std::string written = std::string(prefix) + pattern;
                compareWithIcu(written, options, sampleTexts());
                const auto leading = leadingInlineOptions(written, options);
                ASSERT_TRUE(leading) << written;
                const auto withOptions = Regex::compile(pattern, leading->options);
                const auto asWritten = Regex::compile(written, options);
                ASSERT_TRUE(withOptions && asWritten) << written;
                const auto program =
                    bytes_regex::compile(pattern, leading->options, (*asWritten)->groupCount());
                for (const auto& text : sampleTexts()) {
                    EXPECT_EQ(wrapperFinds(**asWritten, text), wrapperFinds(**withOptions, text))
                        << written << " in " << testing::PrintToString(text);
                    if (program && bytes_regex::Matcher(program).takes(text)) ++answered;
                }
            }
        }
    }
    // Most of these comparisons ran on the byte matcher.
    EXPECT_GT(answered, 1500);
}

// Through the wrapper: a pattern behind leading options runs on the byte
// matcher, which never backtracks without end, where ICU's find (the
// options left in the pattern) would run into its time limit.
TEST(ByteRegexTest, ANestedLoopBehindLeadingOptionsEndsWithoutBacktrackingWithoutEnd) {
    for (const char* pattern : {"(?i)(a+)+b", "(?-i)(a+)+b", "(?m)(a+)+b", "(?i)(?w)(A+)+b"}) {
        auto regex = *Regex::compile(pattern, {.unixLines = true});
        auto matcher = regex->makeMatcher();
        const std::string text(4000, 'a');
        matcher->reset(text);
        matcher->setTimeLimit(5);
        EXPECT_FALSE(matcher->findNext()) << pattern;
        EXPECT_EQ(matcher->lastStop(), RegexStop::none) << pattern;
        matcher->reset(text + "b");
        EXPECT_EQ(matcher->findNext(), (ByteRange{0, 4001})) << pattern;
    }
}

TEST(ByteRegexTest, FindsFromEveryStartWhatIcuFinds) {
    const std::string text = sampleTexts()[7] + " " + sampleTexts()[4];
    for (const char* pattern : {"(.+?)=(.+?) ", "[^ ]+\\s\\p{L}+", "\\w*", "(?<v>\\d+)|\\p{L}+"}) {
        const auto regex = *Regex::compile(pattern, {.unixLines = true});
        ASSERT_TRUE(takenByBytes(pattern, {.unixLines = true})) << pattern;
        // The same pattern behind an empty look-ahead, which leaves it to ICU.
        const std::string icuOnly = "(?=)" + std::string(pattern);
        ASSERT_FALSE(takenByBytes(icuOnly, {.unixLines = true}));
        const auto reference = *Regex::compile(icuOnly, {.unixLines = true});
        auto bytes = regex->makeMatcher();
        auto icu = reference->makeMatcher();
        bytes->reset(text);
        icu->reset(text);
        for (size_t from = 0; from <= text.size() + 1; ++from) {
            EXPECT_EQ(bytes->findFrom(from), icu->findFrom(from)) << pattern << " from " << from;
            EXPECT_EQ(bytes->group(1), icu->group(1)) << pattern << " from " << from;
        }
    }
}

// Random patterns over a small alphabet, against random texts: the
// orders of preference of nested loops, alternatives and groups.
TEST(ByteRegexTest, RandomPatternsFindWhatIcuFinds) {
    std::mt19937 random(20261217);
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    const char* atoms[] = {"a", "b", "=", " ", ".", "[ab]", "[^ ]", "\\s", "\\w", "\xC3\xA9"};
    const char* quantifiers[] = {"",   "",   "",   "*",     "+",   "?",
                                 "*?", "+?", "??", "{1,2}", "{2}", "{0,3}?"};
    std::function<std::string(int)> make = [&](int depth) {
        std::string out;
        const size_t parts = 1 + pick(4);
        for (size_t k = 0; k < parts; ++k) {
            if (depth > 0 && pick(4) == 0) {
                std::string inner = make(depth - 1);
                if (pick(3) == 0) inner += "|" + make(depth - 1);
                out += (pick(2) ? "(" : "(?:") + inner + ")";
            } else {
                out += atoms[pick(std::size(atoms))];
            }
            out += quantifiers[pick(std::size(quantifiers))];
        }
        if (pick(8) == 0) out = "^" + out;
        if (pick(8) == 0) out += "$";
        return out;
    };
    const char* pieces[] = {"a", "b", "=", " ", "ab", "\xC3\xA9", "\n", "A"};
    std::vector<std::string> texts;
    for (int t = 0; t < 24; ++t) {
        std::string text;
        const size_t length = pick(12);
        for (size_t k = 0; k < length; ++k) text += pieces[pick(std::size(pieces))];
        texts.push_back(std::move(text));
    }
    int answered = 0;
    for (int n = 0; n < 150; ++n) {
        const std::string pattern = make(2);
        const RegexOptions options{.caseInsensitive = pick(3) == 0,
                                   .anchorsMatchLines = pick(3) == 0,
                                   .unixLines = pick(4) != 0};
        answered += compareWithIcu(pattern, options, texts);
    }
    EXPECT_GT(answered, 1000);
}

// Long lines (a dumped payload in a log) are the byte matcher's too, with
// ICU's answers: left to ICU, a pattern that begins with a loop retried
// every start of a megabyte's line and a file's search ran out of time.
// The line is longer than the matcher once took, short enough for ICU to
// answer within the reference's limit.
TEST(ByteRegexTest, LongLinesAreTakenWithIcusAnswers) {
    std::string line;
    for (int i = 0; line.size() < size_t{300} << 10; ++i)
        line += "k" + std::to_string(i) + "=" + std::to_string(i % 97) +
                " took=" + std::to_string(i % 1000) + "ms caf\xC3\xA9 ";
    const std::vector<std::string> texts = {line};
    struct Case {
        const char* pattern;
        RegexOptions options;
        // ICU answers within the reference's limit (the shape that retries
        // every start does not: its finds are counted instead).
        bool icuAnswers;
    };
    const Case cases[] = {
        {"took=(\\d+)ms", {}, true},
        {"K(\\d+)=9[0-6] ", {.caseInsensitive = true}, true},
        {"[^ ]+\\s\\p{L}+[ \\t]+[^ ]+\\Q=\\E\\d+", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        ASSERT_TRUE(takenByBytes(c.pattern, c.options));
        const auto regex = *Regex::compile(c.pattern, c.options);
        const auto program = bytes_regex::compile(c.pattern, c.options, regex->groupCount());
        ASSERT_TRUE(program);
        EXPECT_TRUE(bytes_regex::Matcher(program).takes(line));
        EXPECT_TRUE(bytes_regex::Matcher(program).takes(line + line + line + line));
        if (c.icuAnswers) {
            EXPECT_EQ(compareWithIcu(c.pattern, c.options, texts), 1);
            continue;
        }
        // "took=<n>ms caf\xC3\xA9 k<i>=<n>": one match a unit, none past the
        // last.
        auto matcher = regex->makeMatcher();
        matcher->reset(line);
        matcher->setTimeLimit(5);
        size_t found = 0;
        while (matcher->findNext()) ++found;
        EXPECT_EQ(matcher->lastStop(), RegexStop::none);
        size_t units = 0;
        for (size_t at = line.find("took="); at != std::string::npos;
             at = line.find("took=", at + 1))
            ++units;
        EXPECT_EQ(found, units - 1);
    }
}

// Every match and group of one matcher, found from each start in turn.
std::vector<std::vector<int64_t>> findsFromEveryStart(const Regex& regex, const std::string& text) {
    auto matcher = regex.makeMatcher();
    matcher->reset(text);
    std::vector<std::vector<int64_t>> out;
    for (size_t from = 0; from <= text.size() + 1; ++from) {
        std::vector<int64_t> groups;
        if (matcher->findFrom(from)) {
            for (int32_t g = 0; g <= regex.groupCount(); ++g) {
                const auto range = matcher->group(g);
                groups.push_back(range ? static_cast<int64_t>(range->start) : -1);
                groups.push_back(range ? static_cast<int64_t>(range->end) : -1);
            }
        }
        out.push_back(std::move(groups));
    }
    return out;
}

// Chains of literal-led pieces joined by lazy loops of "." are found by
// looking for their literals: the same matches and groups as the program
// run over the text (the same pattern as the first of two alternatives,
// the second never matching, is no chain) and as ICU, on lines without
// the pieces, with several places for each, with line feeds (which the
// loops do not cross), repaired invalid bytes, multi-byte characters and
// empty groups.
TEST(ByteRegexTest, LiteralChainsFindWhatTheProgramFinds) {
    const char* patterns[] = {
        "(.+?)=(.+?) ",
        "(.*?)=(.*?) ",
        " .+?=.+? .+?=.+? status=5",
        "user=(.+?) took=(\\d+)ms",
        "\\[(.+?)\\] (.+?)\\.go:(\\d+)",
        "ERROR.+?status=5\\d\\d",
        "=.+?",
        "(=)(.*?)",
        ".+?=\\d+",
        "==.+?=",
        "ab.+?ab",
        "a.b.*? ",
        "x\\s*=\\w*",
        "x\\w+=.+?",
        "k\\d+ms",
        "\n.+?\\)",
        "\xC3\xA9.+?\xCE\xB7(\\p{L}+)",
        "\xEF\xBF\xBD.*?=",
        "(?:k(\\d+))=(.+?) (?<t>took)=",
    };
    const std::vector<std::string> texts = {
        "",
        "=",
        "no equals sign here",
        "a=b c=d e=f g=h ",
        "== = == x=",
        "==x= =y=",
        "2026-01-01T00:00:00.321Z INFO  [main] /srv/app/handlers/user.go:142 request done "
        "user=u92884 took=1849ms status=404 path=/api/v1/items/56755",
        "[a] b.go: [c] d.go:12 [e] \xCE\xB7.go:\xD9\xA3\xD9\xA4 ERROR x status=5 status=503",
        "user= took=ms user=x took=12 user=y took=34ms user=z took=5ms",
        "one=1\ntwo 2=\n=\n x= y\n\n",
        "a=b\r\nc=d \r\n",
        "caf\xC3\xA9 \xCE\xB7\xCE\xBC=1 \xC3\xA9x\xCE\xB7\xCE\xBB\xCE\xBC \xEF\xBF\xBD=2 "
        "\xEF\xBF\xBD",
        "x= \t=y x \t =zz x==",
        "(k12=v took= k3=w\ttook=) \n(x)\n)",
        "abab ab ab abxab axb a\xC3\xA9"
        "b\n",
        // Invalid bytes: left to ICU, which must agree too.
        "bad \xE2\x82 =x y=\xFF z",
    };
    for (const char* pattern : patterns) {
        SCOPED_TRACE(testing::PrintToString(pattern));
        const RegexOptions options{.unixLines = true};
        const auto regex = *Regex::compile(pattern, options);
        const auto program = bytes_regex::compile(pattern, options, regex->groupCount());
        ASSERT_TRUE(program);
        EXPECT_TRUE(bytes_regex::findsByLiterals(*program));
        const std::string general = "(?:" + std::string(pattern) + ")|\\x{FFFF}";
        const auto reference = *Regex::compile(general, options);
        const auto generalProgram = bytes_regex::compile(general, options, reference->groupCount());
        ASSERT_TRUE(generalProgram);
        ASSERT_FALSE(bytes_regex::findsByLiterals(*generalProgram));
        for (const auto& text : texts) {
            EXPECT_EQ(findsFromEveryStart(*regex, text), findsFromEveryStart(*reference, text))
                << testing::PrintToString(text);
            EXPECT_EQ(wrapperFinds(*regex, text), wrapperFinds(*reference, text))
                << testing::PrintToString(text);
        }
        EXPECT_EQ(compareWithIcu(pattern, options, texts), static_cast<int>(texts.size()) - 1);
    }
    // Ignoring case, with "." stopping at other line ends too, with anchors,
    // alternatives or loops the pieces could give back: the program runs.
    const std::pair<const char*, RegexOptions> others[] = {
        {"(.+?)=(.+?) ", {.caseInsensitive = true, .unixLines = true}},
        {"(.+?)=(.+?) ", {}},
        {"^(.+?)=", {.unixLines = true}},
        {"a=|b.+?c", {.unixLines = true}},
        {"x\\d+\\d", {.unixLines = true}},
        {"a.+?\\s", {.unixLines = true}},
        {"\\w+=", {.unixLines = true}},
        {"a.+?.+?b", {.unixLines = true}},
        {"a[^ ]+?b", {.unixLines = true}},
    };
    for (const auto& [pattern, options] : others) {
        const auto regex = *Regex::compile(pattern, options);
        const auto program = bytes_regex::compile(pattern, options, regex->groupCount());
        ASSERT_TRUE(program) << pattern;
        EXPECT_FALSE(bytes_regex::findsByLiterals(*program)) << pattern;
    }
}

// A text of several lines set at once gives each line the matches it
// gives alone, for the chains whose pieces take no line feed or carriage
// return; other patterns, and texts with a carriage return or invalid
// bytes, are refused.
TEST(ByteRegexTest, LinesSetTogetherFindWhatEachLineFindsAlone) {
    const std::vector<std::string> lines = {
        "a=b c=d e=f ",
        "",
        "no equals sign",
        "x=",
        "=",
        "= =",
        "[a] b.go: [c] d.go:12 [e] \xCE\xB7.go:\xD9\xA3\xD9\xA4",
        "user= took=ms user=x took=12 user=y took=34ms",
        "took=5ms user=",
        "caf\xC3\xA9 \xCE\xB7\xCE\xBC=1 \xC3\xA9x\xCE\xB7 \xEF\xBF\xBD=2",
        "k1=v took= k3=w took=",
        "xab=cd x\xC3\xA9=\xC3\xA9 x=",
        "",
    };
    std::string joined;
    for (const auto& line : lines) joined += line + "\n";
    const char* patterns[] = {
        "(.+?)=(.+?) ",
        "(.*?)=(.*?) ",
        "=.+?",
        "(=)(.*?)",
        "user=(.+?) took=(\\d+)ms",
        "\\[(.+?)\\] (.+?)\\.go:(\\d+)",
        "x\\w*=.+?",
        ".*?=\\d+",
        "k\\d=.+? took=",
    };
    const RegexOptions options{.unixLines = true};
    for (const char* pattern : patterns) {
        SCOPED_TRACE(pattern);
        const auto regex = *Regex::compile(pattern, options);
        auto alone = regex->makeMatcher();
        std::vector<ByteRange> expected;
        size_t offset = 0;
        for (const auto& line : lines) {
            alone->reset(line);
            while (const auto found = alone->findNext())
                expected.push_back({offset + found->start, offset + found->end});
            offset += line.size() + 1;
        }
        auto together = regex->makeMatcher();
        ASSERT_TRUE(together->resetLines(joined));
        std::vector<ByteRange> found;
        while (const auto match = together->findNext()) found.push_back(*match);
        EXPECT_EQ(found, expected);
        EXPECT_FALSE(expected.empty());
        // A carriage return ("." takes it, the line's text ends before it)
        // or an invalid byte: refused.
        EXPECT_FALSE(together->resetLines("a=b \r\nc=d \n"));
        EXPECT_FALSE(together->resetLines("a=b \xFF\nc=d \n"));
    }
    for (const char* pattern : {"x\\s*=.+?", "[^ ]=.+? ", "\\w+=", "(a|b)=.+?"}) {
        const auto regex = *Regex::compile(pattern, options);
        EXPECT_FALSE(regex->makeMatcher()->resetLines(joined)) << pattern;
    }
    const auto ignoringCase =
        *Regex::compile("(.+?)=(.+?) ", {.caseInsensitive = true, .unixLines = true});
    EXPECT_FALSE(ignoringCase->makeMatcher()->resetLines(joined));
}

TEST(ByteRegexTest, ANestedLoopThatFailsEndsWithoutBacktrackingWithoutEnd) {
    // ICU takes time exponential in the a's; every (instruction, position)
    // is tried once here, so the find ends with no match and no stop.
    auto regex = *Regex::compile("(a+)+b");
    ASSERT_TRUE(takenByBytes("(a+)+b", {}));
    auto matcher = regex->makeMatcher();
    const std::string text(4000, 'a');
    matcher->reset(text);
    matcher->setTimeLimit(5);
    EXPECT_FALSE(matcher->findNext());
    EXPECT_EQ(matcher->lastStop(), RegexStop::none);
}

}  // namespace
}  // namespace tavrin::text
