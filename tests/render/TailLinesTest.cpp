#include <gtest/gtest.h>

#include <memory>

#include "CoreTestSupport.h"
#include "render/TailLines.h"
#include "storage/InMemoryLineOffsets.h"

namespace tavrin::render {
namespace {

using testing::CoreDocumentTest;

class TailLinesTest : public CoreDocumentTest {
protected:
    // An index that has found the starts up to `scanned` of the whole text
    // and goes on building.
    static storage::LineIndexSnapshot building(const std::vector<uint64_t>& starts,
                                               uint64_t scanned, uint64_t length) {
        storage::LineIndexSnapshot lines;
        lines.storage = std::make_shared<storage::InMemoryLineOffsets>(starts);
        lines.baseCount = static_cast<int64_t>(starts.size());
        lines.baseBytesScanned = scanned;
        lines.baseBufferLength = length;
        lines.isComplete = false;
        lines.estimatedLineCount = 100;
        return lines;
    }
    struct Span {
        uint64_t start, end, contentEnd;
        bool operator==(const Span&) const = default;
    };
    static std::vector<Span> spans(const TailLines& tail) {
        std::vector<Span> out;
        for (int64_t k = 0; k < tail.count(); ++k) {
            const auto s = tail.span(k);
            out.push_back({s->start, s->end, s->contentEnd});
        }
        return out;
    }
};

TEST_F(TailLinesTest, FindsTheLastLinesAfterTheScannedPart) {
    const struct {
        const char* name;
        std::string text;
        uint64_t scanned;  // the index has the starts up to here
        int64_t wanted;
        std::vector<Span> expected;  // the last line first
    } cases[] = {
        {"final line break", "a\nbb\nccc\n", 0, 9, {{5, 9, 8}, {2, 5, 4}}},
        {"no final line break", "a\nbb\nccc", 0, 9, {{5, 8, 8}, {2, 5, 4}}},
        {"CR LF", "a\r\nbb\r\ncc\r\n", 0, 9, {{7, 11, 9}, {3, 7, 5}}},
        {"empty last line", "a\n\n", 0, 9, {{2, 3, 2}}},
        {"as many as wanted", "a\nbb\nccc\n", 0, 1, {{5, 9, 8}}},
        {"none at or before the scanned part", "a\nbb\nccc\n", 5, 9, {}},
        {"one line only", "abc\n", 0, 9, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = openText(c.text, document::LargeFileOpenMode::wholeFileVirtual(), false);
        const auto pieces = doc->snapshot().pieces();
        TailLines tail;
        tail.update(building({0}, c.scanned, c.text.size()), pieces, c.wanted);
        EXPECT_EQ(spans(tail), c.expected);
    }
}

TEST_F(TailLinesTest, ExtendsWhatItFoundAndDropsWhatTheIndexReached) {
    std::string text;
    for (int i = 0; i < 10'000; ++i) text += "line " + std::to_string(i) + "\n";
    auto doc = openText(text, document::LargeFileOpenMode::wholeFileVirtual(), false);
    const auto pieces = doc->snapshot().pieces();
    TailLines tail;
    tail.update(building({0}, 0, text.size()), pieces, 3);
    ASSERT_EQ(tail.count(), 3);
    // More lines, further back than one block: the first ones stay.
    tail.update(building({0}, 0, text.size()), pieces, 3'000);
    ASSERT_EQ(tail.count(), 3'000);
    for (int64_t k = 0; k < tail.count(); ++k) {
        const auto span = tail.span(k);
        const std::string line = "line " + std::to_string(9'999 - k);
        ASSERT_EQ(text.substr(span->start, span->contentEnd - span->start), line) << k;
        ASSERT_EQ(span->end, span->contentEnd + 1) << k;
    }
    EXPECT_FALSE(tail.span(3'000));
    // The lines the index has reached since are left to it.
    const uint64_t reached = tail.span(10)->start;
    tail.update(building({0}, reached, text.size()), pieces, 3'000);
    EXPECT_EQ(tail.count(), 10);
    // A complete index needs none.
    auto complete = building({0}, text.size(), text.size());
    complete.isComplete = true;
    tail.update(complete, pieces, 10);
    EXPECT_EQ(tail.count(), 0);
}

// Rows number the lines found from the number of lines they show down; a line
// is theirs while the snapshots are those it was found in and the index has
// not reached it.
TEST_F(TailLinesTest, NumbersTheLinesFromTheEstimatedEnd) {
    const std::string text = "a\nbb\nccc\n";
    auto doc = openText(text, document::LargeFileOpenMode::wholeFileVirtual(), false);
    const auto pieces = doc->snapshot().pieces();
    const auto lines = building({0}, 0, text.size());  // an estimate of 100 lines
    TailLines tail;
    tail.update(lines, pieces, 9);
    const auto start = [](const std::optional<LineSpan>& span) {
        return span ? std::optional(span->start) : std::nullopt;
    };
    EXPECT_EQ(start(tail.lineSpan(99, 100, lines, pieces)), 5u);
    EXPECT_EQ(start(tail.lineSpan(98, 100, lines, pieces)), 2u);
    EXPECT_FALSE(tail.lineSpan(97, 100, lines, pieces));
    EXPECT_FALSE(tail.lineSpan(0, 100, lines, pieces));  // counted: the index's
    const auto lineAt = [&](uint64_t offset, const storage::LineIndexSnapshot& at) {
        const auto found = tail.lineAt(offset, 100, at, pieces);
        return found ? std::optional(found->line) : std::nullopt;
    };
    const struct {
        uint64_t offset;
        std::optional<int64_t> line;
    } offsets[] = {{5, 99}, {8, 99}, {9, 99}, {2, 98}, {4, 98}, {1, std::nullopt}};
    for (const auto& o : offsets) EXPECT_EQ(lineAt(o.offset, lines), o.line) << o.offset;
    // The index reached the second to last line since.
    const auto further = building({0, 2}, 3, text.size());
    EXPECT_FALSE(tail.lineSpan(98, 100, further, pieces));
    EXPECT_EQ(lineAt(4, further), std::nullopt);
    EXPECT_EQ(lineAt(6, further), 99);
    // Another text, or a complete index: none.
    auto other = pieces;
    ++other.version;
    EXPECT_FALSE(tail.lineSpan(99, 100, lines, other));
    auto complete = lines;
    complete.isComplete = true;
    EXPECT_FALSE(tail.lineSpan(99, 100, complete, pieces));
}

TEST_F(TailLinesTest, ALineLongerThanTheByteLimitHasNoStart) {
    std::string text = "first\n" + std::string(TailLines::kMaxBytes, 'x') + "\nlast\n";
    auto doc = openText(text, document::LargeFileOpenMode::wholeFileVirtual(), false);
    TailLines tail;
    tail.update(building({0}, 0, text.size()), doc->snapshot().pieces(), 10);
    ASSERT_EQ(tail.count(), 1);
    EXPECT_EQ(tail.span(0)->start, text.size() - 5);
}

}  // namespace
}  // namespace tavrin::render
