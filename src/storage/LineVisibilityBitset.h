#pragma once
// One bit per document line saying whether a line filter shows it, with a
// rank table (visible lines before every block of 512 lines) so that row and
// line lookups stay near constant time for hundreds of millions of lines.
//
// Copy-on-write: the bits live in an immutable-once-shared state. A reader
// on another thread (the wrap-map build, for instance) takes `snapshot()` and
// keeps reading that state even while the owner splices or changes bits; the
// owner's next change copies the state instead of touching memory the reader
// still holds.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tavrin::storage {

// Lines per rank block: 8 words of 64 bits.
inline constexpr int64_t kVisibilityWordsPerBlock = 8;
inline constexpr int64_t kVisibilityLinesPerBlock = kVisibilityWordsPerBlock * 64;

// Fills a zeroed word array from its start, bit by bit.
struct VisibilityBitWriter {
    uint64_t* words = nullptr;
    int64_t cursor = 0;  // next bit position

    // Writes `count` copies of `bit` at the cursor and advances it.
    void appendRun(bool bit, int64_t count);
    // Writes the low `count` (1 to 64) bits of `word` at the cursor and advances it.
    void appendBits(uint64_t word, int count);
};

// An immutable view of the bits and their ranks as of one moment.
class VisibilityBits {
public:
    VisibilityBits() = default;
    explicit VisibilityBits(int64_t lineCount);

    int64_t lineCount() const { return lineCount_; }
    int64_t wordCount() const { return wordCount_; }
    int64_t visibleCount() const { return visibleCount_; }
    const std::vector<int64_t>& blockRank() const { return blockRank_; }
    const uint64_t* words() const { return words_.data(); }

    bool isVisible(int64_t line) const;
    int64_t visibleCount(int64_t before) const;
    std::optional<int64_t> line(int64_t forVisibleIndex) const;
    std::optional<int64_t> nextVisibleLine(int64_t atOrAfter) const;
    std::optional<int64_t> previousVisibleLine(int64_t atOrBefore) const;

private:
    friend class LineVisibilityBitset;
    void rebuildRank();

    std::vector<uint64_t> words_;  // at least one word, bits past lineCount_ are 0
    int64_t wordCount_ = 0;
    int64_t lineCount_ = 0;
    std::vector<int64_t> blockRank_;
    int64_t visibleCount_ = 0;
};

class LineVisibilityBitset {
public:
    // Every line starts hidden; a negative count counts as 0.
    explicit LineVisibilityBitset(int64_t lineCount);

    int64_t lineCount() const { return state_->lineCount_; }
    int64_t wordCount() const { return state_->wordCount_; }
    int64_t visibleCount() const { return state_->visibleCount_; }
    const std::vector<int64_t>& blockRank() const { return state_->blockRank_; }
    const uint64_t* words() const { return state_->words_.data(); }

    // Direct write access for the filter engine while it fills the bitset
    // (before publishing it) and for bulk changes; call `rebuildRank()` when
    // done. Copies the bits first when a reader still holds a snapshot.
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

    // Keeps the bits aligned with the document after an edit that replaced
    // line `at` and the `removed` lines after it by line `at` and `inserted`
    // new lines: the edited line and the new lines are visible when any
    // replaced line was; later lines keep their visibility, shifted.
    void replaceLines(int64_t at, int64_t removed, int64_t inserted);

    // Clears the bits at and past lineCount in the last word (after a bulk
    // inversion, for instance).
    void clearTailBits();

    // The bits as they are now, safe to read on any thread for as long as it
    // is held, whatever the owner does to the bitset meanwhile. Taken on the
    // owner's thread (the main thread) and handed to the reader.
    std::shared_ptr<const VisibilityBits> snapshot() const { return state_; }

private:
    void makeUnique();
    std::shared_ptr<VisibilityBits> state_;
};

}  // namespace tavrin::storage
