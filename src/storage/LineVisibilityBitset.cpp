/*
 * Keeps one bit per line and answers how many lines before a line are visible and which line is
 * the k-th visible one. Lines lie in shared chunks; a directory holds each chunk's first line and
 * the visible count before it, plus a closing entry with the totals. Lookups pick a chunk there,
 * then search inside it. Bulk writes go to one flat word array and reach the chunks when
 * rebuildRank(), setVisible() or replaceLines() settles them. The owner copies its state before a
 * change if a snapshot holds it, and the copy shares the chunks.
 */
#include "storage/LineVisibilityBitset.h"

#include <algorithm>
#include <bit>

namespace tavrin::storage {

namespace {

// Rounds up: 64 lines need 1 word, 65 need 2, and 0 need none.
int64_t wordsFor(int64_t lineCount) {
    return (lineCount + 63) / 64;
}

// The low `bits` bits set: 3 gives binary 111. Shifting a 64-bit value by 64 is undefined, so full
// words take the other branch.
uint64_t lowMask(int64_t bits) {
    return bits >= 64 ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
}

// The first line at or after `start` in `chunk` whose bit says `visible`, as
// an offset into the chunk (bits past the chunk's lines never count).
std::optional<int64_t> firstInChunk(const VisibilityChunk& chunk, int64_t start, bool visible) {
    // Both ends are masked below: bits before `start` in the first word, and bits past the last
    // line in the last one. Inverting a word to look for hidden lines turns those unused zero bits
    // into ones, so without the second mask they would be found as lines.
    const int64_t lastWord = (chunk.lines - 1) / 64;
    for (int64_t w = start / 64; w <= lastWord; ++w) {
        uint64_t word = chunk.words[static_cast<size_t>(w)];
        if (!visible) word = ~word;
        if (w == start / 64) word &= ~lowMask(start % 64);
        if (w == lastWord) word &= lowMask(chunk.lines - w * 64);
        if (word != 0) return w * 64 + std::countr_zero(word);
    }
    return std::nullopt;
}

// Set bits in `count` words. The processor's population-count instruction is
// used when it has one (checked once).
template <typename Count>
inline int64_t countWords(const uint64_t* words, int64_t count, Count bitsIn) {
    int64_t total = 0;
    for (int64_t w = 0; w < count; ++w) total += bitsIn(words[w]);
    return total;
}

#if defined(__x86_64__)
// Call this only after the processor check in popcountWords(): the attribute lets the compiler use
// the instruction here whatever the rest of the build targets.
__attribute__((target("popcnt"))) int64_t countWordsPopcnt(const uint64_t* words, int64_t count) {
    return countWords(words, count,
                      [](uint64_t w) { return static_cast<int64_t>(__builtin_popcountll(w)); });
}
#endif

int64_t countWordsPortable(const uint64_t* words, int64_t count) {
    return countWords(words, count,
                      [](uint64_t w) { return static_cast<int64_t>(std::popcount(w)); });
}

int64_t popcountWords(const uint64_t* words, int64_t count) {
#if defined(__x86_64__)
    static const bool hasPopcnt = __builtin_cpu_supports("popcnt");
    if (hasPopcnt) return countWordsPopcnt(words, count);
#endif
    return countWordsPortable(words, count);
}

// Chunk sizes a splice rewrites into: a rewritten run of lines is cut into
// chunks about three quarters full, so that the next insertions fit; a chunk
// left with fewer than kMergeBelow lines takes in a neighbour.
constexpr int64_t kRefillLines = kVisibilityChunkLines * 3 / 4;
// A splice compares this with the lines its rewritten chunks would hold in total, not with each
// chunk.
constexpr int64_t kMergeBelow = kVisibilityChunkLines / 8;

}  // namespace

// The target words must start out zero, here and in appendBits(): bits are only ever OR-ed in, and
// a run of hidden lines just moves the cursor.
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
        // The part that did not fit goes to the next word. With the cursor at 60 and 10 bits to
        // add, 4 land in this word and the upper 6, shifted right by 4, in the next.
        if (shift != 0 && shift + count > 64) words[index + 1] |= bits >> (64 - shift);
    }
    cursor += count;
}

// Cuts the range at the source's word borders, so that each piece comes from one word: 60 to 130
// is copied as 4, 64 and 2 bits. appendBits() masks off what lies above a piece.
void VisibilityBitWriter::appendRange(const uint64_t* source, int64_t from, int64_t to) {
    while (from < to) {
        const int shift = static_cast<int>(from % 64);
        const int piece = static_cast<int>(std::min<int64_t>(to - from, 64 - shift));
        appendBits(source[from / 64] >> shift, piece);
        from += piece;
    }
}

// ---- One chunk ----

void VisibilityChunk::recount() {
    // Stores in subRank the set bits before each run of 8 words, and the total in `visible`. Whole
    // words are counted, so bits past the chunk's lines must be zero or both would be too high.
    int64_t total = 0;
    for (int s = 0; s < kSubBlocks; ++s) {
        subRank[static_cast<size_t>(s)] = static_cast<uint16_t>(total);
        total += popcountWords(words.data() + s * 8, 8);
    }
    visible = static_cast<int32_t>(total);
}

// Visible lines before `offset`: the stored count for its run of 8 words, then the whole words up
// to its own, then the low bits of that word. Offset 200, in the first run, adds words 0 to 2 and
// the low 8 bits of word 3.
int64_t VisibilityChunk::rank(int64_t offset) const {
    if (offset <= 0) return 0;
    if (offset >= lines) return visible;
    const int64_t s = offset / kVisibilityLinesPerBlock;
    const int64_t lastWord = offset / 64;
    int64_t sum = subRank[static_cast<size_t>(s)];
    sum += popcountWords(words.data() + s * 8, lastWord - s * 8);
    if (offset % 64 != 0)
        sum += std::popcount(words[static_cast<size_t>(lastWord)] & lowMask(offset % 64));
    return sum;
}

int64_t VisibilityChunk::select(int64_t k) const {
    // The last run of 8 words with at most k set bits before it.
    const auto it = std::upper_bound(subRank.begin(), subRank.end(), static_cast<uint16_t>(k));
    const int64_t s = std::max<int64_t>(static_cast<int64_t>(it - subRank.begin()) - 1, 0);
    int64_t rem = k - subRank[static_cast<size_t>(s)];
    for (int64_t w = s * 8; w < kVisibilityChunkWords; ++w) {
        uint64_t word = words[static_cast<size_t>(w)];
        const int64_t count = std::popcount(word);
        if (rem >= count) {
            rem -= count;
            continue;
        }
        // Each step clears the lowest set bit, which leaves the wanted one lowest.
        for (int64_t i = 0; i < rem; ++i) word &= word - 1;
        return w * 64 + std::countr_zero(word);
    }
    return lines;  // not reached while k < visible
}

// ---- The directory ----

VisibilityBits::VisibilityBits(int64_t lineCount) {
    lineCount_ = std::max<int64_t>(lineCount, 0);
    const int64_t chunkCount = (lineCount_ + kVisibilityChunkLines - 1) / kVisibilityChunkLines;
    chunks_.reserve(static_cast<size_t>(chunkCount));
    firstLine_.reserve(static_cast<size_t>(chunkCount + 1));
    for (int64_t c = 0; c < chunkCount; ++c) {
        auto chunk = std::make_shared<VisibilityChunk>();
        chunk->lines = static_cast<int32_t>(
            std::min(kVisibilityChunkLines, lineCount_ - c * kVisibilityChunkLines));
        chunks_.push_back(std::move(chunk));
        firstLine_.push_back(c * kVisibilityChunkLines);
    }
    // The closing entry lets code read firstLine_[c + 1] for the last chunk too. The directory
    // starts with zero ranks: all lines begin hidden.
    firstLine_.push_back(lineCount_);
    rankBefore_.assign(static_cast<size_t>(chunkCount + 1), 0);
}

VisibilityBits::VisibilityBits(const VisibilityBits& other)
    : chunks_(other.chunks_),
      firstLine_(other.firstLine_),
      rankBefore_(other.rankBefore_),
      lineCount_(other.lineCount_),
      flatIsWritten_(other.flatIsWritten_) {
    // Words being written belong to the copy as well; a derived copy of the
    // chunks is cheaper to build again than to share.
    if (flatIsWritten_) {
        flat_ = other.flat_;
        flatBuilt_ = true;
    }
}

// `line` must lie in 0..<lineCount_. For lineCount_ itself the search would land on the closing
// entry, which has no chunk, so callers check the range first.
size_t VisibilityBits::chunkOf(int64_t line) const {
    // Most bitsets are never spliced, or only a little: try the chunk a full
    // layout would put the line in, and its neighbours, first.
    const auto guess = static_cast<size_t>(line / kVisibilityChunkLines);
    for (size_t c = guess > 0 ? guess - 1 : 0; c <= guess + 1 && c + 1 < firstLine_.size(); ++c) {
        if (firstLine_[c] <= line && line < firstLine_[c + 1]) return c;
    }
    const auto it = std::upper_bound(firstLine_.begin(), firstLine_.end(), line);
    return static_cast<size_t>(it - firstLine_.begin()) - 1;
}

// Called before the bits change. Pointers from words() and references to blockRank() contents do
// not hold beyond this.
void VisibilityBits::dropDerived() {
    flatBuilt_ = false;
    flat_ = {};
    blockRankBuilt_ = false;
    blockRank_ = {};
}

std::vector<uint64_t> VisibilityBits::flatFromChunks() const {
    // At least one word, so that the array has an element even with no lines.
    std::vector<uint64_t> flat(static_cast<size_t>(std::max<int64_t>(wordsFor(lineCount_), 1)), 0);
    VisibilityBitWriter writer{flat.data(), 0};
    for (const auto& chunk : chunks_) writer.appendRange(chunk->words.data(), 0, chunk->lines);
    return flat;
}

void VisibilityBits::chunksFromFlat() {
    // Full chunks again, whatever splices made of the layout.
    const auto count =
        static_cast<size_t>((lineCount_ + kVisibilityChunkLines - 1) / kVisibilityChunkLines);
    chunks_.resize(count);
    firstLine_.assign(count + 1, lineCount_);
    rankBefore_.assign(count + 1, 0);
    for (size_t c = 0; c < count; ++c) {
        // New chunks rather than the old ones overwritten, because a snapshot may still share
        // those.
        auto chunk = std::make_shared<VisibilityChunk>();
        const int64_t first = static_cast<int64_t>(c) * kVisibilityChunkLines;
        chunk->lines = static_cast<int32_t>(std::min(kVisibilityChunkLines, lineCount_ - first));
        const int64_t words = wordsFor(chunk->lines);
        std::copy_n(flat_.begin() + first / 64, words, chunk->words.begin());
        // Written words may carry bits past the last line; recount() and rank() need them gone.
        if (chunk->lines % 64 != 0)
            chunk->words[static_cast<size_t>(words - 1)] &= lowMask(chunk->lines % 64);
        chunk->recount();
        chunks_[c] = std::move(chunk);
        firstLine_[c] = first;
    }
    recountDirectory();
}

// Relies on each chunk's `visible` being right and on rankBefore_ having one entry more than there
// are chunks.
void VisibilityBits::recountDirectory() {
    int64_t total = 0;
    for (size_t c = 0; c < chunks_.size(); ++c) {
        rankBefore_[c] = total;
        total += chunks_[c]->visible;
    }
    rankBefore_.back() = total;
}

const uint64_t* VisibilityBits::words() const {
    // Several readers may hold the same const state, and the first one to ask builds the array;
    // the lock keeps them from building it at the same time.
    std::lock_guard lock(derivedMutex_);
    if (!flatBuilt_) {
        flat_ = flatFromChunks();
        flatBuilt_ = true;
    }
    return flat_.data();
}

const std::vector<int64_t>& VisibilityBits::blockRank() const {
    std::lock_guard lock(derivedMutex_);
    if (!blockRankBuilt_) {
        const int64_t blocks =
            (lineCount_ + kVisibilityLinesPerBlock - 1) / kVisibilityLinesPerBlock;
        blockRank_.assign(static_cast<size_t>(blocks + 1), 0);
        for (int64_t b = 0; b < blocks; ++b)
            blockRank_[static_cast<size_t>(b)] = visibleCount(b * kVisibilityLinesPerBlock);
        blockRank_.back() = visibleCount();
        blockRankBuilt_ = true;
    }
    return blockRank_;
}

bool VisibilityBits::isVisible(int64_t line) const {
    if (line < 0 || line >= lineCount_) return false;
    const size_t c = chunkOf(line);
    const int64_t offset = line - firstLine_[c];
    return (chunks_[c]->words[static_cast<size_t>(offset / 64)] >> (offset % 64)) & 1U;
}

// The directory count for all earlier chunks plus the rank inside this one. Values below 1 give 0,
// values past the end the total.
int64_t VisibilityBits::visibleCount(int64_t before) const {
    if (before < 1) return 0;
    if (before >= lineCount_) return visibleCount();
    const size_t c = chunkOf(before);
    return rankBefore_[c] + chunks_[c]->rank(before - firstLine_[c]);
}

std::optional<int64_t> VisibilityBits::line(int64_t k) const {
    if (k < 0 || k >= visibleCount()) return std::nullopt;
    // The last chunk with at most k visible lines before it holds the k-th.
    const auto it = std::upper_bound(rankBefore_.begin(), rankBefore_.end(), k);
    const auto c = static_cast<size_t>(it - rankBefore_.begin()) - 1;
    return firstLine_[c] + chunks_[c]->select(k - rankBefore_[c]);
}

std::optional<int64_t> VisibilityBits::nextLineWithBit(int64_t atOrAfter, bool visible) const {
    if (atOrAfter >= lineCount_) return std::nullopt;
    const int64_t from = std::max<int64_t>(atOrAfter, 0);
    for (size_t c = chunkOf(from); c < chunks_.size(); ++c) {
        const VisibilityChunk& chunk = *chunks_[c];
        // Skip chunks without a line of the wanted kind.
        if (visible ? chunk.visible == 0 : chunk.visible == chunk.lines) continue;
        // In chunks after the first, `from` lies before the chunk and the difference is negative,
        // so the search starts at 0.
        const int64_t start = std::max<int64_t>(from - firstLine_[c], 0);
        if (auto at = firstInChunk(chunk, start, visible)) return firstLine_[c] + *at;
    }
    return std::nullopt;
}

// Moves line_ to the next line of the wanted kind, itself included, or to lineCount_ when there is
// none. A chunk of the other kind throughout is passed in one step.
void VisibilityBits::RunCursor::seek(bool visible) {
    const auto& chunks = bits_.chunks_;
    while (chunk_ < chunks.size()) {
        const VisibilityChunk& chunk = *chunks[chunk_];
        const int64_t base = bits_.firstLine_[chunk_];
        if (visible ? chunk.visible > 0 : chunk.visible < chunk.lines) {
            if (auto at = firstInChunk(chunk, line_ - base, visible)) {
                line_ = base + *at;
                return;
            }
        }
        // Past the last chunk this reads the closing entry.
        ++chunk_;
        line_ = bits_.firstLine_[chunk_];
    }
    line_ = bits_.lineCount_;
}

std::optional<VisibilityBits::Run> VisibilityBits::RunCursor::next() {
    if (line_ >= bits_.lineCount_) return std::nullopt;
    seek(true);
    if (line_ >= bits_.lineCount_) return std::nullopt;
    const int64_t first = line_;
    // The first hidden line ends the run. The search carries on across chunk borders, so a run
    // over several chunks comes out as one.
    seek(false);
    return Run{first, line_};
}

std::optional<int64_t> VisibilityBits::previousVisibleLine(int64_t atOrBefore) const {
    if (lineCount_ < 1) return std::nullopt;
    const int64_t from = std::min(atOrBefore, lineCount_ - 1);
    if (from < 0) return std::nullopt;
    for (auto c = static_cast<int64_t>(chunkOf(from)); c >= 0; --c) {
        const VisibilityChunk& chunk = *chunks_[static_cast<size_t>(c)];
        if (chunk.visible == 0) continue;
        const int64_t end =
            std::min<int64_t>(from - firstLine_[static_cast<size_t>(c)], chunk.lines - 1);
        for (int64_t w = end / 64; w >= 0; --w) {
            uint64_t word = chunk.words[static_cast<size_t>(w)];
            // Keeps the bits up to and including `end`. The highest one left is the answer: with
            // bit 5 highest, countl_zero is 58 and 63 - 58 gives 5.
            if (w == end / 64) word &= lowMask(end % 64 + 1);
            if (word != 0)
                return firstLine_[static_cast<size_t>(c)] + w * 64 + 63 - std::countl_zero(word);
        }
    }
    return std::nullopt;
}

void VisibilityBits::splice(int64_t at, int64_t r, int64_t ins) {
    const int64_t editedEnd = at + r + 1;  // old lines [at, editedEnd) become ins + 1 lines
    bool v = isVisible(at);
    if (!v && r >= 1) v = visibleCount(editedEnd) > visibleCount(at + 1);

    // The chunks the replaced lines fall in, widened by a neighbour when what
    // is left of them would be a small chunk.
    size_t first = chunkOf(at);
    size_t last = chunkOf(editedEnd - 1);
    const int64_t lineDelta = ins - r;
    int64_t total = firstLine_[last + 1] - firstLine_[first] + lineDelta;
    // Takes in the following chunk, or the one before when the range already ends at the last. If
    // the range covers all chunks, there is no neighbour and a small chunk stays.
    if (total < kMergeBelow && chunks_.size() > last - first + 1) {
        if (last + 1 < chunks_.size())
            ++last;
        else
            --first;
        total = firstLine_[last + 1] - firstLine_[first] + lineDelta;
    }
    const int64_t from = firstLine_[first];
    const int64_t to = firstLine_[last + 1];

    // The new bits of those lines, in one run.
    std::vector<uint64_t> bits(static_cast<size_t>(wordsFor(total) + 1), 0);
    VisibilityBitWriter writer{bits.data(), 0};
    const auto appendOld = [&](int64_t lo, int64_t hi) {
        for (size_t c = first; c <= last && lo < hi; ++c) {
            const int64_t begin = firstLine_[c];
            const int64_t end = firstLine_[c + 1];
            if (end <= lo) continue;
            const int64_t upTo = std::min(hi, end);
            writer.appendRange(chunks_[c]->words.data(), lo - begin, upTo - begin);
            lo = upTo;
        }
    };
    // Old lines before the edit, the new run, then old lines after it; the writer's cursor makes
    // this order matter.
    appendOld(from, at);
    writer.appendRun(v, ins + 1);
    appendOld(editedEnd, to);

    // Cut into evenly filled chunks.
    const int64_t pieces =
        total <= kVisibilityChunkLines ? 1 : (total + kRefillLines - 1) / kRefillLines;
    std::vector<std::shared_ptr<VisibilityChunk>> fresh;
    std::vector<int64_t> freshFirst, freshRank;
    fresh.reserve(static_cast<size_t>(pieces));
    int64_t line = 0;
    int64_t rank = rankBefore_[first];
    for (int64_t p = 0; p < pieces; ++p) {
        // Spreads the remainder: 10 lines in 3 pieces end at 3, 6 and 10. The last end is `total`
        // exactly, so no line is lost.
        const int64_t end = total * (p + 1) / pieces;
        auto chunk = std::make_shared<VisibilityChunk>();
        chunk->lines = static_cast<int32_t>(end - line);
        VisibilityBitWriter into{chunk->words.data(), 0};
        into.appendRange(bits.data(), line, end);
        chunk->recount();
        freshFirst.push_back(from + line);
        freshRank.push_back(rank);
        rank += chunk->visible;
        fresh.push_back(std::move(chunk));
        line = end;
    }
    // Compares the new running count after the rewritten chunks with the old one, so it has to be
    // taken before the directory entries are replaced.
    const int64_t rankDelta = rank - rankBefore_[last + 1];

    // Replace the directory entries [first, last] and move the later ones.
    const auto replace = [&](auto& vec, auto& with) {
        const auto begin = vec.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end = vec.begin() + static_cast<std::ptrdiff_t>(last + 1);
        // Overwrites as many entries as both sides have, then erases the surplus old ones or
        // inserts the surplus new ones: 3 chunks becoming 2 erase one entry, 2 becoming 3 insert
        // one.
        const auto kept = static_cast<std::ptrdiff_t>(std::min(with.size(), last + 1 - first));
        std::move(with.begin(), with.begin() + kept, begin);
        if (static_cast<size_t>(kept) < last + 1 - first)
            vec.erase(begin + kept, end);
        else
            vec.insert(end, std::make_move_iterator(with.begin() + kept),
                       std::make_move_iterator(with.end()));
    };
    replace(chunks_, fresh);
    replace(firstLine_, freshFirst);
    replace(rankBefore_, freshRank);
    // Runs to firstLine_.size(), not chunks_.size(), so that the closing entries move as well.
    for (size_t c = first + static_cast<size_t>(pieces); c < firstLine_.size(); ++c) {
        firstLine_[c] += lineDelta;
        rankBefore_[c] += rankDelta;
    }
    lineCount_ += lineDelta;
}

// ---- Changes of the state ----

void VisibilityBits::setVisible(int64_t line, bool visible) {
    if (line < 0 || line >= lineCount_ || isVisible(line) == visible) return;
    dropDerived();
    const size_t c = chunkOf(line);
    auto& chunk = chunks_[c];
    // The chunk may be shared with another copy of the state, which must keep its old bits.
    if (chunk.use_count() > 1) chunk = std::make_shared<VisibilityChunk>(*chunk);
    const int64_t offset = line - firstLine_[c];
    uint64_t& word = chunk->words[static_cast<size_t>(offset / 64)];
    const uint64_t bit = uint64_t{1} << (offset % 64);
    word = visible ? (word | bit) : (word & ~bit);
    const int change = visible ? 1 : -1;
    chunk->visible += change;
    // Counts before a run change only for runs after the one holding the line; the same goes for
    // the chunks in the loop below.
    for (int s = static_cast<int>(offset / kVisibilityLinesPerBlock) + 1;
         s < VisibilityChunk::kSubBlocks; ++s)
        chunk->subRank[static_cast<size_t>(s)] =
            static_cast<uint16_t>(chunk->subRank[static_cast<size_t>(s)] + change);
    for (size_t k = c + 1; k < rankBefore_.size(); ++k) rankBefore_[k] += change;
}

void VisibilityBits::spliceLines(int64_t at, int64_t removed, int64_t inserted) {
    dropDerived();
    splice(at, removed, inserted);
}

// Until applyWrittenWords() runs, isVisible(), visibleCount() and line() still answer from the
// chunks and do not see what is written here. Repeated calls keep earlier writes.
uint64_t* VisibilityBits::writableWords() {
    if (!flatIsWritten_) {
        if (!flatBuilt_) flat_ = flatFromChunks();
        flatBuilt_ = true;
        flatIsWritten_ = true;
        blockRankBuilt_ = false;
        blockRank_ = {};
    }
    return flat_.data();
}

void VisibilityBits::applyWrittenWords() {
    if (!flatIsWritten_) return;
    chunksFromFlat();
    // The flag goes first, then the flat array: the chunks hold the bits again, and words() builds
    // a new array when asked.
    flatIsWritten_ = false;
    dropDerived();
}

void VisibilityBits::clearWrittenTailBits() {
    const int64_t rem = lineCount_ % 64;
    if (!flatIsWritten_ || rem == 0 || lineCount_ == 0) return;
    flat_[static_cast<size_t>(wordCount() - 1)] &= lowMask(rem);
}

// ---- The owner ----

LineVisibilityBitset::LineVisibilityBitset(int64_t lineCount)
    : state_(std::make_shared<VisibilityBits>(lineCount)) {}

void LineVisibilityBitset::makeUnique() {
    // A snapshot held by a reader keeps the old state alive and unchanged;
    // its chunks stay shared: a change copies the chunks it touches.
    if (state_.use_count() > 1) state_ = std::make_shared<VisibilityBits>(*state_);
}

// Brings bulk writes into the chunks. setVisible() and replaceLines() do this first, since chunks
// rebuilt later from the flat array would overwrite their change.
void LineVisibilityBitset::settleWrites() {
    if (!state_->hasWrittenWords()) return;
    makeUnique();
    state_->applyWrittenWords();
}

const uint64_t* LineVisibilityBitset::words() const {
    return state_->currentWords();
}

// Hands out the state itself without copying. The raised use count is what makes the next change
// work on a copy.
std::shared_ptr<const VisibilityBits> LineVisibilityBitset::snapshot() const {
    return state_;
}

// Ask for the pointer again after taking a snapshot: the earlier one points into the state that
// the snapshot now shares. Call rebuildRank() once the words are written.
uint64_t* LineVisibilityBitset::mutableWords() {
    makeUnique();
    return state_->writableWords();
}

void LineVisibilityBitset::rebuildRank() {
    makeUnique();
    if (state_->hasWrittenWords()) {
        settleWrites();
    } else {
        state_->recountDirectory();
    }
}

void LineVisibilityBitset::setVisible(int64_t line, bool visible) {
    settleWrites();
    if (line < 0 || line >= state_->lineCount()) return;
    // Checked before makeUnique(), so that a call that changes nothing does not copy the state.
    if (isVisible(line) == visible) return;
    makeUnique();
    state_->setVisible(line, visible);
}

std::shared_ptr<LineVisibilityBitset> LineVisibilityBitset::withLinesAhead(int64_t count) const {
    count = std::max<int64_t>(count, 0);
    auto shifted = std::make_shared<LineVisibilityBitset>(lineCount() + count);
    const uint64_t* from = words();
    uint64_t* to = shifted->mutableWords();
    const int64_t wordShift = count / 64;
    const int bitShift = static_cast<int>(count % 64);
    const int64_t words = shifted->wordCount();
    for (int64_t i = 0; i < wordCount(); ++i) {
        const uint64_t word = from[i];
        if (word == 0) continue;
        to[i + wordShift] |= word << bitShift;
        // With bitShift 0 nothing spills over, and the shift by 64 would be undefined.
        if (bitShift != 0 && i + wordShift + 1 < words)
            to[i + wordShift + 1] |= word >> (64 - bitShift);
    }
    // Must come before rebuildRank(), which settles the words and leaves nothing for it to clear.
    shifted->clearTailBits();
    shifted->rebuildRank();
    return shifted;
}

void LineVisibilityBitset::clearTailBits() {
    // The chunks never hold bits past their lines; only words written
    // through mutableWords() may.
    if (!state_->hasWrittenWords() || state_->lineCount() % 64 == 0) return;
    makeUnique();
    state_->clearWrittenTailBits();
}

void LineVisibilityBitset::replaceLines(int64_t at, int64_t removed, int64_t inserted) {
    settleWrites();
    const int64_t count = state_->lineCount();
    if (count < 1 || at < 0 || at >= count || (removed < 1 && inserted < 1)) return;
    // Line `at` itself stays, so only the lines after it can go: with 10 lines, at = 8 and removed
    // = 5, r is 1.
    const int64_t r = std::max<int64_t>(std::min(removed, count - 1 - at), 0);
    const int64_t ins = std::max<int64_t>(inserted, 0);
    makeUnique();
    state_->spliceLines(at, r, ins);
}

}  // namespace tavrin::storage
