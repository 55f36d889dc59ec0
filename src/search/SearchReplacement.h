#pragma once
// Replacement bytes for one search match. A literal search replaces every
// match with the replacement text; a regular-expression search expands the
// replacement template ($0, $1, ${name}, backslash escapes) against the
// match's own capture groups. The search engine keeps only byte offsets, so
// the expander runs the pattern again over the match's line and keeps the
// last line's results, answering every match of a line with one lookup.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/SearchOptions.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"
#include "storage/SnapshotReader.h"
#include "text/DecodeLineBytes.h"
#include "text/Regex.h"
#include "text/SearchQuery.h"

namespace tavrin::search::SearchReplacement {

// A line decoded for matching as the search engine decodes it: well-formed
// UTF-8 as it stands; otherwise each invalid byte becomes one U+FFFD and
// `offsetMap` maps every byte of `text` (plus one past the end) back to its
// byte in the line.
struct DecodedLineText {
    std::string text;
    std::optional<std::vector<uint64_t>> offsetMap;
};
DecodedLineText decodeLineText(std::string_view bytes);

// Expands an ICU replacement template against the groups of one match in
// `text`: "$n" takes as many digits as still name a group, "${name}" a named
// group, a backslash makes the next character literal ("\uhhhh" and
// "\Uhhhhhhhh" give that character). A group that did not take part, or
// that the pattern lacks, gives nothing; a "$" that starts no reference is
// itself.
std::string expandTemplate(std::string_view replacementTemplate, std::string_view text,
                           const std::vector<std::optional<text::ByteRange>>& groups,
                           const text::Regex& regex);

// The compiled pattern of a search for its expander: none for a literal
// search or a pattern that does not compile.
std::shared_ptr<const text::Regex> compileSearchPattern(const SearchOptions& options);

class Expander {
public:
    // `replacementTemplate` is the replacement as the caller prepared it
    // (escapes already expanded when the search asks for them).
    Expander(std::string replacementTemplate, SearchOptions options,
             storage::PieceTableSnapshot pieceSnapshot, storage::LineIndexSnapshot lineSnapshot,
             std::shared_ptr<const text::Regex> regex);
    // The same over any reader of the searched text (it must outlive the
    // expander): a command that searches buffers of its own.
    Expander(std::string replacementTemplate, SearchOptions options,
             const storage::SnapshotReader& reader, std::shared_ptr<const text::Regex> regex);

    // The replacement for a match of this expander's search; none when the
    // pattern did not compile or its own scan of the line has no result
    // starting at the match's first byte. One thread at a time.
    std::optional<std::string> expand(const SearchMatch& match);

    // The line whose results are cached (-1 for none), for tests.
    int64_t cachedLine() const { return cachedLine_; }
    // How many lines were decoded and scanned.
    int64_t linesEvaluated() const { return linesEvaluated_; }

private:
    void evaluateLine(const SearchMatch& match);

    std::string template_;
    SearchOptions options_;
    // The document snapshots of the first constructor, which `reader_`
    // then points at.
    std::shared_ptr<const storage::SnapshotReader> ownReader_;
    const storage::SnapshotReader* reader_ = nullptr;
    std::shared_ptr<const text::Regex> regex_;
    std::unique_ptr<text::RegexMatcher> matcher_;
    int64_t cachedLine_ = -1;
    std::string cachedText_;
    // Group ranges (in cachedText_) of each result, by the byte offset of the
    // result's start within the line's bytes.
    std::map<uint64_t, std::vector<std::optional<text::ByteRange>>> cachedResults_;
    int64_t linesEvaluated_ = 0;
};

}  // namespace tavrin::search::SearchReplacement
