#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "render/SyntaxFoldDetection.h"

namespace tavrin::render {
namespace {

using storage::FoldKind;
using storage::FoldRange;

class SyntaxFoldDetectionTest : public testing::CoreDocumentTest {
protected:
    // Lines "x" except those given.
    std::string lines(int64_t count, std::map<int64_t, std::string> special) {
        std::string text;
        for (int64_t i = 0; i < count; ++i) {
            auto it = special.find(i);
            text += it == special.end() ? std::string("x") : it->second;
            text += '\n';
        }
        return text;
    }
    std::vector<FoldRange> detect(const std::string& text, int64_t first, int64_t end,
                                  std::shared_ptr<const std::vector<uint8_t>> states = nullptr) {
        auto doc = openText(text);
        const auto s = snapshotsOf(*doc);
        return detectSyntaxFoldRegions(first, end, *SyntaxLanguage::builtIn("c"), s.lines, s.pieces,
                                       2, std::move(states));
    }
};

TEST_F(SyntaxFoldDetectionTest, BracesMakeRegionsEndingBeforeTheClosingLine) {
    EXPECT_EQ(detect(lines(5, {{0, "{"}, {3, "}"}}), 0, 5),
              (std::vector<FoldRange>{{0, 2, FoldKind::syntax}}));
    EXPECT_TRUE(detect(lines(5, {{0, "{"}, {2, "}"}}), 0, 5).empty());
    EXPECT_TRUE(detect(lines(8, {{5, "{}"}}), 0, 8).empty());
    // Two regions opening on one line merge into the one that ends last.
    EXPECT_EQ(detect(lines(14, {{5, "{ {"}, {9, "}"}, {12, "}"}}), 0, 14),
              (std::vector<FoldRange>{{5, 11, FoldKind::syntax}}));
}

TEST_F(SyntaxFoldDetectionTest, StringsAndCommentsAreMasked) {
    EXPECT_EQ(detect(lines(6, {{0, "{"}, {2, "s = \"}\";"}, {3, "// }"}, {4, "}"}}), 0, 6),
              (std::vector<FoldRange>{{0, 3, FoldKind::syntax}}));
    // A "{" inside a comment opened on an earlier line counts unless the
    // start state says so.
    const std::string text = lines(8, {{0, "/*"}, {1, "{"}, {2, "*/"}, {5, "}"}});
    EXPECT_EQ(detect(text, 0, 8), (std::vector<FoldRange>{{1, 4, FoldKind::syntax}}));
    auto states =
        std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0, 1, 1, 0, 0, 0, 0, 0});
    EXPECT_TRUE(detect(text, 0, 8, states).empty());
}

TEST_F(SyntaxFoldDetectionTest, WindowAndScanLimit) {
    // Window [100, 200): a "}" before the window meets an empty stack; a
    // region opened after the window is popped but yields nothing; the one
    // opened inside may close up to 50,000 lines past the window.
    const std::string inside =
        lines(40'010, {{120, "}"}, {150, "{"}, {210, "{"}, {215, "}"}, {40'000, "}"}});
    EXPECT_EQ(detect(inside, 100, 200), (std::vector<FoldRange>{{150, 39'999, FoldKind::syntax}}));
    const std::string tooFar = lines(50'300, {{150, "{"}, {50'250, "}"}});
    EXPECT_TRUE(detect(tooFar, 100, 200).empty());
}

TEST_F(SyntaxFoldDetectionTest, LongLinesAndEmptyInputs) {
    std::string longLine(5000, ' ');
    longLine += "{";
    EXPECT_TRUE(detect(lines(6, {{0, longLine}, {4, "}"}}), 0, 6).empty());
    EXPECT_TRUE(detect(lines(6, {{0, "{"}, {4, "}"}}), 3, 3).empty());
    EXPECT_TRUE(detect(lines(6, {{0, "{"}, {4, "}"}}), 7, 9).empty());
}

TEST_F(SyntaxFoldDetectionTest, ACancelledDetectionStopsBeforeItsNextPoll) {
    // The region closes far past the first poll: a set token stops the
    // scan before it is reached.
    const std::string text = lines(3'000, {{0, "{"}, {2'500, "}"}});
    EXPECT_EQ(detect(text, 0, 10), (std::vector<FoldRange>{{0, 2'499, FoldKind::syntax}}));
    auto doc = openText(text);
    const auto s = snapshotsOf(*doc);
    platform::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_TRUE(detectSyntaxFoldRegions(0, 10, *SyntaxLanguage::builtIn("c"), s.lines, s.pieces, 2,
                                        nullptr, &cancelled)
                    .empty());
}

}  // namespace
}  // namespace tavrin::render
