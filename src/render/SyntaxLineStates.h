#pragma once
// The tokenizer's state at the start of every line (one byte per line), so
// that any line can be coloured without tokenizing everything above it. A
// full build reads the whole document; an incremental relex re-tokenizes only
// from the edited lines until the states agree again. Both are pure functions
// of their snapshots and run on background queues. No Qt.

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/CancellationToken.h"
#include "render/SyntaxLanguage.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::render {

// One edit of the line numbering: the lines after `line` (`removedLines` of
// them) were replaced by `insertedLines` new ones; `line` itself was edited.
struct SyntaxLineEdit {
    int64_t line = 0;
    int64_t removedLines = 0;
    int64_t insertedLines = 0;
    bool operator==(const SyntaxLineEdit&) const = default;
};

namespace SyntaxLineStates {

// A line longer than this is tokenized by its first this many bytes.
inline constexpr size_t kLineBufferLimit = 65'536;
// Reads of the full build.
inline constexpr uint64_t kFullBuildChunk = 4'194'304;
// Reads of the relex grow from the first to the last size.
inline constexpr uint64_t kRelexFirstChunk = 65'536;
inline constexpr uint64_t kRelexLastChunk = 1'048'576;
// A relex that would re-tokenize more lines gives way to a full build.
inline constexpr int64_t kRelexLineLimit = 100'000;
// Documents above this size get no line states.
inline constexpr uint64_t kMaxDocumentBytes = 52'428'800;

// States for `lineCount` lines of the snapshot; absent when cancelled.
std::optional<std::vector<uint8_t>> build(const SyntaxLanguage& language,
                                          const storage::PieceTableSnapshot& pieces,
                                          int64_t lineCount, uint8_t terminator,
                                          const platform::CancellationToken& cancel);

struct RelexResult {
    std::vector<uint8_t> states;
    int64_t relexedLines = 0;
};

// The states of `base` carried through `edits` and re-tokenized where they
// changed; absent when cancelled, when the edits do not fit the states, or
// when more than kRelexLineLimit lines would need it (the caller then builds
// in full).
std::optional<RelexResult> relex(const SyntaxLanguage& language, std::vector<uint8_t> base,
                                 const std::vector<SyntaxLineEdit>& edits,
                                 const storage::PieceTableSnapshot& pieces,
                                 const storage::LineIndexSnapshot& lines, int64_t lineCount,
                                 uint8_t terminator, const platform::CancellationToken& cancel);

}  // namespace SyntaxLineStates

}  // namespace tavrin::render
