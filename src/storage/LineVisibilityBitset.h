#pragma once
// One bit per document line saying whether a line filter shows it, kept so
// that row and line lookups stay near constant time for hundreds of millions
// of lines and an edit's splice costs in proportion to the edit, not the file.
//
// The bits live in chunks of at most kVisibilityChunkLines lines, each with
// its own set-bit counts; a directory holds every chunk's first line and the
// visible lines before it. A splice rewrites only the chunks the edited lines
// fall in and moves the directory entries after them.
//
// Copy-on-write: the bits live in an immutable-once-shared state. A reader
// on another thread (the wrap-map build, for instance) takes `snapshot()` and
// keeps reading that state even while the owner splices or changes bits; the
// owner's next change copies the directory (not the bits) and copies only the
// chunks it changes that a reader still holds.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrin::storage {

// Lines per rank block of `blockRank()`: 8 words of 64 bits.
inline constexpr int64_t kVisibilityWordsPerBlock = 8;
inline constexpr int64_t kVisibilityLinesPerBlock = kVisibilityWordsPerBlock * 64;

// Most lines one chunk holds; a fresh bitset's chunks are full.
inline constexpr int64_t kVisibilityChunkWords = 128;
inline constexpr int64_t kVisibilityChunkLines = kVisibilityChunkWords * 64;

// Fills a zeroed word array from its start, bit by bit.
struct VisibilityBitWriter {
    uint64_t* words = nullptr;
    int64_t cursor = 0;  // next bit position

    // Writes `count` copies of `bit` at the cursor and advances it.
    void appendRun(bool bit, int64_t count);
    // Writes the low `count` (1 to 64) bits of `word` at the cursor and advances it.
    void appendBits(uint64_t word, int count);
    // Writes bits [from, to) of `source` at the cursor and advances it.
    void appendRange(const uint64_t* source, int64_t from, int64_t to);
};

// Up to kVisibilityChunkLines consecutive lines' bits; bits past `lines` are 0.
struct VisibilityChunk {
    static constexpr int kSubBlocks = static_cast<int>(kVisibilityChunkWords / 8);

    int32_t lines = 0;
    int32_t visible = 0;
    // Set bits before each run of 8 words.
    std::array<uint16_t, kSubBlocks> subRank{};
    std::array<uint64_t, kVisibilityChunkWords> words{};

    // Recomputes `visible` and `subRank` from the words.
    void recount();
    // Set bits among the chunk's first `offset` lines.
    int64_t rank(int64_t offset) const;
    // The chunk line holding the k-th set bit (k < visible).
    int64_t select(int64_t k) const;
};

// An immutable view of the bits and their ranks as of one moment.
class VisibilityBits {
public:
    VisibilityBits() : VisibilityBits(0) {}
    explicit VisibilityBits(int64_t lineCount);
    VisibilityBits(const VisibilityBits& other);
    VisibilityBits& operator=(const VisibilityBits&) = delete;

    int64_t lineCount() const { return lineCount_; }
    int64_t wordCount() const { return (lineCount_ + 63) / 64; }
    int64_t visibleCount() const { return rankBefore_.back(); }

    // The bits as one array (line i at bit i % 64 of word i / 64, at least
    // one word) and the visible lines before every block of 512 lines plus the
    // total. Built on first use and kept while this state lives: meant for
    // bulk readers and checks, not for per-edit paths.
    const uint64_t* words() const;
    const std::vector<int64_t>& blockRank() const;

    bool isVisible(int64_t line) const;
    int64_t visibleCount(int64_t before) const;
    std::optional<int64_t> line(int64_t forVisibleIndex) const;
    std::optional<int64_t> nextVisibleLine(int64_t atOrAfter) const {
        return nextLineWithBit(atOrAfter, true);
    }
    std::optional<int64_t> previousVisibleLine(int64_t atOrBefore) const;
    // The first line at or after `atOrAfter` shown (`visible`) or hidden.
    std::optional<int64_t> nextLineWithBit(int64_t atOrAfter, bool visible) const;

    // Chunks, for checks of the layout.
    int64_t chunkCount() const { return static_cast<int64_t>(chunks_.size()); }

    // A run [first, end) of consecutive visible lines.
    struct Run {
        int64_t first = 0;
        int64_t end = 0;
        bool operator==(const Run&) const = default;
    };

    // Walks the runs of visible lines in order in one pass over the chunks:
    // chunks with no line of the kind looked for are skipped by their counts,
    // the others are scanned a word at a time. Reads the state it was made
    // from, which must outlive it.
    class RunCursor {
    public:
        explicit RunCursor(const VisibilityBits& bits) : bits_(bits) {}
        // The next run, or nothing after the last one.
        std::optional<Run> next();

    private:
        // Moves the cursor to the first line at or after it whose bit is
        // `visible`, or to the line count.
        void seek(bool visible);
        const VisibilityBits& bits_;
        size_t chunk_ = 0;  // the chunk holding line_ (or past the last)
        int64_t line_ = 0;
    };
    RunCursor runs() const { return RunCursor(*this); }

    // ---- Changes ----
    // The owner's (LineVisibilityBitset), made only on a state no reader
    // holds: the owner copies a shared one first, and readers hold theirs
    // const.
    // Shows or hides `line` (0 <= line < lineCount).
    void setVisible(int64_t line, bool visible);
    // Line `at` and the `removed` lines after it replaced by line `at` and
    // `inserted` lines (see LineVisibilityBitset::replaceLines; the owner
    // checks and clamps the counts).
    void spliceLines(int64_t at, int64_t removed, int64_t inserted);
    // The bits as one array of words to write to; lookups answer as before
    // until applyWrittenWords().
    uint64_t* writableWords();
    bool hasWrittenWords() const { return flatIsWritten_; }
    // The bits as one array, as written when words were written.
    const uint64_t* currentWords() const { return flatIsWritten_ ? flat_.data() : words(); }
    // Takes the written words into the chunks.
    void applyWrittenWords();
    // Clears the written bits at and past lineCount in the last word.
    void clearWrittenTailBits();
    // Counts the visible lines before each chunk again.
    void recountDirectory();

private:
    // The chunk holding `line` (0 <= line < lineCount).
    size_t chunkOf(int64_t line) const;
    // Drops the one-array copy and block ranks after a change in place.
    void dropDerived();
    // Rebuilds full chunks from `flat_` (after writes through mutableWords()).
    void chunksFromFlat();
    std::vector<uint64_t> flatFromChunks() const;
    void splice(int64_t at, int64_t removed, int64_t inserted);

    std::vector<std::shared_ptr<VisibilityChunk>> chunks_;
    std::vector<int64_t> firstLine_;   // per chunk, plus lineCount at the end
    std::vector<int64_t> rankBefore_;  // per chunk, plus the visible total at the end
    int64_t lineCount_ = 0;

    // The owner writes whole words through `flat_` until `rebuildRank()`.
    bool flatIsWritten_ = false;
    mutable std::mutex derivedMutex_;
    mutable bool flatBuilt_ = false;
    mutable std::vector<uint64_t> flat_;
    mutable bool blockRankBuilt_ = false;
    mutable std::vector<int64_t> blockRank_;
};

class LineVisibilityBitset {
public:
    // Every line starts hidden; a negative count counts as 0.
    explicit LineVisibilityBitset(int64_t lineCount);

    int64_t lineCount() const { return state_->lineCount(); }
    int64_t wordCount() const { return state_->wordCount(); }
    int64_t visibleCount() const { return state_->visibleCount(); }
    const std::vector<int64_t>& blockRank() const { return state_->blockRank(); }
    // The bits as one array: see VisibilityBits::words(). Costs a copy of
    // every bit after a change; lookups and `nextLineWithBit` do not.
    const uint64_t* words() const;

    // Direct write access for the filter engine while it fills the bitset
    // (before publishing it) and for bulk changes, as one array of words;
    // call `rebuildRank()` when done: until then lookups answer as before the
    // writes. Copies the bits first when a reader still holds a snapshot.
    uint64_t* mutableWords();

    void rebuildRank();
    bool isVisible(int64_t line) const { return state_->isVisible(line); }
    void setVisible(int64_t line, bool visible);
    int64_t visibleCount(int64_t before) const { return state_->visibleCount(before); }
    std::optional<int64_t> line(int64_t forVisibleIndex) const {
        return state_->line(forVisibleIndex);
    }
    std::optional<int64_t> nextVisibleLine(int64_t atOrAfter) const {
        return state_->nextVisibleLine(atOrAfter);
    }
    std::optional<int64_t> previousVisibleLine(int64_t atOrBefore) const {
        return state_->previousVisibleLine(atOrBefore);
    }
    std::optional<int64_t> nextLineWithBit(int64_t atOrAfter, bool visible) const {
        return state_->nextLineWithBit(atOrAfter, visible);
    }

    // Keeps the bits aligned with the document after an edit that replaced
    // line `at` and the `removed` lines after it by line `at` and `inserted`
    // new lines: the edited line and the new lines are visible when any
    // replaced line was; later lines keep their visibility, shifted.
    void replaceLines(int64_t at, int64_t removed, int64_t inserted);

    // A bitset of `count` more lines whose first `count` lines are hidden
    // and whose later lines are these, in order (lines loaded ahead of the
    // first one). A count below 1 gives a copy.
    std::shared_ptr<LineVisibilityBitset> withLinesAhead(int64_t count) const;

    // Clears the bits at and past lineCount in the last word (after a bulk
    // inversion through mutableWords(), for instance).
    void clearTailBits();

    // The bits as they are now, safe to read on any thread for as long as it
    // is held, whatever the owner does to the bitset meanwhile. Taken on the
    // owner's thread (the main thread) and handed to the reader.
    std::shared_ptr<const VisibilityBits> snapshot() const;

private:
    // Copies the state when a reader holds it.
    void makeUnique();
    // Applies words written through mutableWords() to the chunks.
    void settleWrites();
    std::shared_ptr<VisibilityBits> state_;
};

}  // namespace tavrin::storage
