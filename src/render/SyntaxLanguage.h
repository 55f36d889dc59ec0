#pragma once
// The built-in syntax languages and the two line tokenizers that colour with
// them. A language is a plain description (keywords, comment and string
// delimiters, a few special rules); there is no grammar. Both tokenizers are
// pure functions of the line's bytes and run on any thread. No Qt.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tavrin::render {

// Class of one coloured span; raw values 0 to 11.
enum class SyntaxTokenClass : uint8_t {
    keyword = 0,
    string = 1,
    comment = 2,
    number = 3,
    logTimestamp = 4,
    logInfo = 5,
    logWarn = 6,
    logError = 7,
    logDebug = 8,
    logMethod = 9,
    logPath = 10,
    logKV = 11,
};

inline constexpr uint8_t toRaw(SyntaxTokenClass kind) {
    return static_cast<uint8_t>(kind);
}
std::optional<SyntaxTokenClass> syntaxTokenClassFromRaw(int64_t raw);

// One coloured span of a line, in bytes from the first byte tokenized.
struct SyntaxToken {
    int64_t byteOffset = 0;
    int64_t byteLength = 0;
    SyntaxTokenClass kind = SyntaxTokenClass::keyword;
    bool operator==(const SyntaxToken&) const = default;
};

// The tokenizer's state at a line boundary.
struct SyntaxScanState {
    enum class Kind : uint8_t { code, blockComment, multiString };
    Kind kind = Kind::code;
    int64_t stringIndex = 0;  // multiString: index in the language's delimiters

    static SyntaxScanState code() { return {}; }
    static SyntaxScanState blockComment() { return {Kind::blockComment, 0}; }
    static SyntaxScanState multiString(int64_t index) { return {Kind::multiString, index}; }
    bool operator==(const SyntaxScanState&) const = default;

    // One byte per line: code 0, block comment 1, string i → 2 + min(i, 250).
    uint8_t encoded() const;
    static SyntaxScanState decode(uint8_t byte);
};

struct SyntaxTokenizeResult {
    std::vector<SyntaxToken> tokens;
    SyntaxScanState endState;
};

// Hash and equality that let a set of strings be asked with a string_view.
struct TransparentStringHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using KeywordSet = std::unordered_set<std::string, TransparentStringHash, std::equal_to<>>;

struct SyntaxLanguage {
    struct StringDelimiter {
        std::string open;
        std::string close;
        bool multiline = false;
        bool allowsEscape = false;
        bool operator==(const StringDelimiter&) const = default;
    };
    struct BlockComment {
        std::string open;
        std::string close;
        bool operator==(const BlockComment&) const = default;
    };

    std::string id;
    KeywordSet keywords;
    std::vector<std::string> lineCommentPrefixes;
    std::optional<BlockComment> blockComment;
    SyntaxTokenClass blockCommentClass = SyntaxTokenClass::comment;
    std::vector<StringDelimiter> stringDelimiters;
    bool highlightNumbers = false;
    bool htmlTagMode = false;
    bool hashPreprocessor = false;
    bool markdownHeadings = false;
    bool isLog = false;

    bool operator==(const SyntaxLanguage&) const = default;

    // The built-in language of a file extension (no dot, any case), or
    // absent (also for the empty string).
    static std::optional<SyntaxLanguage> forFileExtension(std::string_view extension);
    // The built-in language with this id ("log", "swift", …), or absent.
    static std::optional<SyntaxLanguage> builtIn(std::string_view id);
    // Every built-in language in table order.
    static const std::vector<SyntaxLanguage>& builtIns();

    // Tokens of one line and the state at its end. With keywordOnly set only
    // keyword tokens come out and the end state is always code.
    SyntaxTokenizeResult tokenize(std::span<const uint8_t> line, SyntaxScanState start,
                                  bool keywordOnly) const;
    SyntaxTokenizeResult tokenize(std::string_view line, SyntaxScanState start,
                                  bool keywordOnly) const {
        return tokenize(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()),
                        start, keywordOnly);
    }
    // The state at the end of a line alone (no token list is built).
    SyntaxScanState endState(std::span<const uint8_t> line, SyntaxScanState start) const;

private:
    SyntaxScanState scan(std::span<const uint8_t> line, SyntaxScanState start,
                         std::vector<SyntaxToken>* tokens) const;
};

// The HTTP method words the log-line tokenizer colours.
const KeywordSet& httpMethodWords();

// Tokens of one log line (callers pass at most the first 65,536 bytes).
std::vector<SyntaxToken> tokenizeLogLine(std::span<const uint8_t> line);
inline std::vector<SyntaxToken> tokenizeLogLine(std::string_view line) {
    return tokenizeLogLine(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
}

}  // namespace tavrin::render
