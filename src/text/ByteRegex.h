#pragma once
// A backtracking matcher that runs a common part of the ICU pattern syntax
// directly over UTF-8 bytes, with ICU's answers: the same leftmost match,
// chosen in the same order of preference, with the same groups. `Regex`
// uses it for the texts it can take and ICU for everything else; nobody
// else needs to know it exists.
//
// What it takes: literal characters (and \Q…\E), ".", bracket classes,
// class escapes (\d \s \w \p{…} …) and escapes of one character, groups
// (plain, non-capturing, named), alternatives, the greedy and lazy
// quantifiers on single characters and on groups that cannot match empty,
// and, where only the line feed ends a line, "^" and "$". Anything else
// (look-around, back references, word boundaries, possessive loops, inline
// options, …) leaves the pattern to ICU.
//
// Which characters a class, an escape or "." stands for is asked of ICU
// itself (the item compiled on its own with the same options): the answers
// for ASCII when the pattern is compiled, other characters when first met.
// Ignoring case, literals must be ASCII, and a text with a character whose
// case folding is several characters ("ß" is "ss": ICU may match it with
// two literal characters) goes to ICU.
//
// Every (instruction, position) pair is explored at most once per find
// (a failed one fails again from any path), so a find costs at most the
// program's length times the text's: no pattern backtracks without end.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace tavrin::text {

struct RegexOptions;

// ICU's flags for the options (UREGEX_*), `literal` left out.
uint32_t icuRegexFlags(const RegexOptions& options);

namespace bytes_regex {

struct Program;
struct Code;

// The program for `pattern`, or none when the pattern is outside what the
// byte matcher takes. `groupCount` is ICU's count for the same pattern
// (a check that both read the pattern alike).
std::shared_ptr<const Program> compile(std::string_view pattern, const RegexOptions& options,
                                       int32_t groupCount);

// Whether the program's finds look for its literals rather than run it
// (a chain of literal-led pieces joined by lazy loops of "."; see the
// source). Their answers are the same.
bool findsByLiterals(const Program& program);
// Whether finds over lines joined by line feeds give each line the matches
// finds over that line alone give, when the text holds no carriage return:
// a chain (findsByLiterals) none of whose pieces can take a line feed or a
// carriage return, so that no match crosses a line feed and each line
// feed stops the loops as the end of a line's text does.
bool findsLinesAlike(const Program& program);

class Matcher {
public:
    explicit Matcher(std::shared_ptr<const Program> program);
    ~Matcher();
    Matcher(const Matcher&) = delete;
    Matcher& operator=(const Matcher&) = delete;

    // Whether this matcher gives ICU's answers on `text` (well-formed UTF-8
    // of a size it takes; ASCII when ignoring case). `wellFormed`: the
    // caller has found the text well-formed.
    bool takes(std::string_view text, bool wellFormed = false) const;
    // Sets the text (not copied; it must stay alive and unchanged).
    void reset(std::string_view text);
    // The first match starting at or after `from` (a character boundary),
    // as ICU's find from there. False also when the stop check stopped it
    // (see stopped()).
    bool find(size_t from);
    // Whether the whole text matches (ICU's matches()).
    bool matchesWhole();
    // Group n of the last match: start and end, or false when the group
    // did not take part.
    bool group(int32_t n, size_t& start, size_t& end);
    int32_t groupCount() const;

    void setStopCheck(std::function<bool()> shouldStop) { shouldStop_ = std::move(shouldStop); }
    bool stopped() const { return stopped_; }

private:
    struct Job;
    bool attempt(size_t start, bool whole);
    bool inClass(uint32_t cls, size_t pos, size_t& next);
    bool probe(uint32_t cls, char32_t c);
    bool visit(uint32_t pc, size_t pos);
    bool candidate(uint32_t pc, size_t pos);
    bool lazyStep(uint32_t pc, size_t& p, uint64_t& count);
    void push(const Job& job);
    void clearVisited();
    bool pollStop();
    // Finds of a chain program (findsByLiterals).
    bool chainFind(size_t from);
    bool chainRest(size_t piece, size_t from, size_t& end);
    bool chainPieceAt(size_t piece, size_t pos, size_t& end);
    bool chainLoop(uint32_t least, size_t& pos);
    size_t lineEndFrom(size_t pos);

    std::shared_ptr<const Program> program_;
    const Code* code_;       // the code that runs: the bare one, the capturing one for groups
    bool captured_ = false;  // the groups of the last match are known
    bool whole_ = false;     // the last match was a whole-text match
    const uint8_t* text_ = nullptr;
    size_t length_ = 0;
    std::vector<uint64_t> visited_;
    size_t touchedLow_ = SIZE_MAX;  // positions whose visited bits may be set
    size_t touchedHigh_ = 0;
    std::vector<int64_t> slots_;  // group starts and ends (-1: unset)
    std::vector<int64_t> matchSlots_;
    std::vector<Job> stack_;  // jobs [0, top_)
    size_t top_ = 0;
    size_t leadRunEnd_ = 0;  // where the leading loop's run ended in the last attempt
    struct ClassCache;
    std::vector<ClassCache> caches_;
    // Chain finds: per piece, the positions [failFrom_, failTo_] on one
    // line from which the rest of the chain (that piece on) is known to
    // fail in the current text; the line feed (or the text's end) that
    // ends the line holding lineLow_ and lineAt_, both included.
    std::vector<size_t> failFrom_;
    std::vector<size_t> failTo_;
    size_t lineLow_ = SIZE_MAX;
    size_t lineEnd_ = 0;
    std::function<bool()> shouldStop_;
    uint32_t steps_ = 0;
    bool stopped_ = false;
};

}  // namespace bytes_regex
}  // namespace tavrin::text
