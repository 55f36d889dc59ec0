#include "storage/LineVisibilityBitset.h"

#include <algorithm>
#include <bit>

namespace tavrin::storage {

namespace {

int64_t wordsFor(int64_t lineCount) {
    return (lineCount + 63) / 64;
}

uint64_t lowMask(int64_t bits) {
    return bits >= 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
}

// Block ranks: entry b = set bits in the words before block b. The processor's
// population-count instruction is used when it has one (checked once).
template <typename Count>
inline int64_t fillRanks(const uint64_t* words, int64_t wordCount, int64_t* ranks, Count count) {
    int64_t total = 0;
    for (int64_t w = 0; w < wordCount; ++w) {
        if (w % kVisibilityWordsPerBlock == 0) ranks[w / kVisibilityWordsPerBlock] = total;
        total += count(words[w]);
    }
    return total;
}

#if defined(__x86_64__)
__attribute__((target("popcnt"))) int64_t fillRanksPopcnt(const uint64_t* words, int64_t wordCount,
                                                          int64_t* ranks) {
    return fillRanks(words, wordCount, ranks,
                     [](uint64_t w) { return static_cast<int64_t>(__builtin_popcountll(w)); });
}
#endif

int64_t fillRanksPortable(const uint64_t* words, int64_t wordCount, int64_t* ranks) {
    return fillRanks(words, wordCount, ranks,
                     [](uint64_t w) { return static_cast<int64_t>(std::popcount(w)); });
}

int64_t fillBlockRanks(const uint64_t* words, int64_t wordCount, int64_t* ranks) {
#if defined(__x86_64__)
    static const bool hasPopcnt = __builtin_cpu_supports("popcnt");
    if (hasPopcnt) return fillRanksPopcnt(words, wordCount, ranks);
#endif
    return fillRanksPortable(words, wordCount, ranks);
}

}  // namespace

void VisibilityBitWriter::appendRun(bool bit, int64_t count) {
    while (count > 0) {
        const int piece = static_cast<int>(std::min<int64_t>(count, 64));
        if (bit)
            appendBits(~uint64_t{0}, piece);
        else
            cursor += piece;
        count -= piece;
    }
}

void VisibilityBitWriter::appendBits(uint64_t word, int count) {
    if (count <= 0) return;
    if (count > 64) count = 64;
    const uint64_t bits = word & lowMask(count);
    const int64_t index = cursor / 64;
    const int shift = static_cast<int>(cursor % 64);
    if (bits != 0) {
        words[index] |= bits << shift;
        if (shift != 0 && shift + count > 64) words[index + 1] |= bits >> (64 - shift);
    }
    cursor += count;
}

VisibilityBits::VisibilityBits(int64_t lineCount) {
    lineCount_ = std::max<int64_t>(lineCount, 0);
    wordCount_ = wordsFor(lineCount_);
    words_.assign(static_cast<size_t>(std::max<int64_t>(wordCount_, 1)), 0);
}

void VisibilityBits::rebuildRank() {
    const int64_t blocks = (wordCount_ + kVisibilityWordsPerBlock - 1) / kVisibilityWordsPerBlock;
    blockRank_.assign(static_cast<size_t>(blocks + 1), 0);
    const int64_t total = fillBlockRanks(words_.data(), wordCount_, blockRank_.data());
    blockRank_[static_cast<size_t>(blocks)] = total;
    visibleCount_ = total;
}

bool VisibilityBits::isVisible(int64_t line) const {
    if (line < 0 || line >= lineCount_) return false;
    return (words_[static_cast<size_t>(line / 64)] >> (line % 64)) & 1U;
}

int64_t VisibilityBits::visibleCount(int64_t before) const {
    if (before < 1) return 0;
    const int64_t l = std::min(before, lineCount_);
    const int64_t b = l / kVisibilityLinesPerBlock;
    if (b < 0 || b >= static_cast<int64_t>(blockRank_.size())) return visibleCount_;
    int64_t sum = blockRank_[static_cast<size_t>(b)];
    const int64_t lastWord = l / 64;
    for (int64_t w = b * kVisibilityWordsPerBlock; w < lastWord; ++w)
        sum += std::popcount(words_[static_cast<size_t>(w)]);
    if (l % 64 != 0 && lastWord < wordCount_)
        sum += std::popcount(words_[static_cast<size_t>(lastWord)] & lowMask(l % 64));
    return sum;
}

std::optional<int64_t> VisibilityBits::line(int64_t k) const {
    if (k < 0 || k >= visibleCount_) return std::nullopt;
    int64_t b = 0;
    if (blockRank_.size() > 1) {
        // Last block whose rank is at most k.
        const auto it = std::upper_bound(blockRank_.begin(), blockRank_.end(), k);
        b = static_cast<int64_t>(it - blockRank_.begin()) - 1;
        if (b < 0) b = 0;
    }
    const int64_t rank = blockRank_.empty() ? 0 : blockRank_[static_cast<size_t>(b)];
    int64_t rem = k - rank;
    int64_t w = b * kVisibilityWordsPerBlock;
    if (w >= wordCount_) return std::nullopt;
    for (; w < wordCount_; ++w) {
        uint64_t word = words_[static_cast<size_t>(w)];
        const int64_t count = std::popcount(word);
        if (rem >= count) {
            rem -= count;
            continue;
        }
        for (int64_t i = 0; i < rem; ++i) word &= word - 1;
        return w * 64 + std::countr_zero(word);
    }
    return std::nullopt;
}

std::optional<int64_t> VisibilityBits::nextVisibleLine(int64_t atOrAfter) const {
    if (lineCount_ < 1 || atOrAfter >= lineCount_) return std::nullopt;
    const int64_t l = std::max<int64_t>(atOrAfter, 0);
    int64_t w = l / 64;
    uint64_t word = words_[static_cast<size_t>(w)] & ~lowMask(l % 64);
    while (word == 0) {
        if (++w >= wordCount_) return std::nullopt;
        word = words_[static_cast<size_t>(w)];
    }
    const int64_t found = w * 64 + std::countr_zero(word);
    if (found >= lineCount_) return std::nullopt;
    return found;
}

std::optional<int64_t> VisibilityBits::previousVisibleLine(int64_t atOrBefore) const {
    if (lineCount_ < 1) return std::nullopt;
    const int64_t l = std::min(atOrBefore, lineCount_ - 1);
    if (l < 0) return std::nullopt;
    int64_t w = l / 64;
    uint64_t word = words_[static_cast<size_t>(w)] & lowMask(l % 64 + 1);
    while (word == 0) {
        if (--w < 0) return std::nullopt;
        word = words_[static_cast<size_t>(w)];
    }
    return w * 64 + 63 - std::countl_zero(word);
}

LineVisibilityBitset::LineVisibilityBitset(int64_t lineCount)
    : state_(std::make_shared<VisibilityBits>(lineCount)) {}

void LineVisibilityBitset::makeUnique() {
    // A snapshot held by a reader keeps the old state alive and unchanged.
    if (state_.use_count() > 1) state_ = std::make_shared<VisibilityBits>(*state_);
}

uint64_t* LineVisibilityBitset::mutableWords() {
    makeUnique();
    return state_->words_.data();
}

void LineVisibilityBitset::rebuildRank() {
    makeUnique();
    state_->rebuildRank();
}

void LineVisibilityBitset::setVisible(int64_t line, bool visible) {
    if (line < 0 || line >= state_->lineCount_) return;
    if (isVisible(line) == visible && !state_->blockRank_.empty()) return;
    makeUnique();
    VisibilityBits& bits = *state_;
    uint64_t& word = bits.words_[static_cast<size_t>(line / 64)];
    const uint64_t bit = uint64_t{1} << (line % 64);
    word = visible ? (word | bit) : (word & ~bit);
    if (bits.blockRank_.empty()) {
        bits.rebuildRank();
        return;
    }
    // Same table as a full rebuild: only the counts after the line's block move.
    const int64_t change = visible ? 1 : -1;
    for (size_t b = static_cast<size_t>(line / kVisibilityLinesPerBlock) + 1;
         b < bits.blockRank_.size(); ++b)
        bits.blockRank_[b] += change;
    bits.visibleCount_ += change;
}

void LineVisibilityBitset::clearTailBits() {
    const int64_t rem = state_->lineCount_ % 64;
    if (rem == 0 || state_->wordCount_ == 0) return;
    makeUnique();
    state_->words_[static_cast<size_t>(state_->wordCount_ - 1)] &= lowMask(rem);
}

void LineVisibilityBitset::replaceLines(int64_t at, int64_t removed, int64_t inserted) {
    const VisibilityBits& old = *state_;
    const int64_t count = old.lineCount_;
    if (count < 1 || at < 0 || at >= count || (removed < 1 && inserted < 1)) return;
    const int64_t r = std::max<int64_t>(std::min(removed, count - 1 - at), 0);
    const int64_t ins = std::max<int64_t>(inserted, 0);
    const int64_t newCount = count - r + ins;
    bool v = old.isVisible(at);
    if (!v && r >= 1) {
        const auto next = old.nextVisibleLine(at + 1);
        v = next && *next <= at + r;
    }

    // Always a fresh array: the old one may still be read through a snapshot.
    auto fresh = std::make_shared<VisibilityBits>(newCount);
    VisibilityBitWriter writer{fresh->words_.data(), 0};
    const auto copyRange = [&](int64_t from, int64_t to) {
        while (from < to) {
            const int64_t w = from / 64;
            const int shift = static_cast<int>(from % 64);
            const int piece = static_cast<int>(std::min<int64_t>(to - from, 64 - shift));
            writer.appendBits(old.words_[static_cast<size_t>(w)] >> shift, piece);
            from += piece;
        }
    };
    // The lines before the edit keep their bit positions: whole words are
    // copied as they are, the partial word bit-wise.
    const int64_t wholeWords = at / 64;
    std::copy_n(old.words_.begin(), wholeWords, fresh->words_.begin());
    writer.cursor = wholeWords * 64;
    copyRange(wholeWords * 64, at);
    writer.appendRun(v, ins + 1);
    copyRange(at + r + 1, count);
    fresh->rebuildRank();
    state_ = std::move(fresh);
}

}  // namespace tavrin::storage
