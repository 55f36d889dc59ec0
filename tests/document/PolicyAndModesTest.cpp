/*
 * Pins down with tables how a file's length selects the degraded-mode settings, and how a
 * large-file open mode is offered, saved and turned into a byte range. Saved modes make a round
 * trip through their code and optional numbers, then incomplete and unknown records are tried.
 * Ranges are computed over a 15-byte text through a reader callback, so no file on disk is needed.
 */
#include <gtest/gtest.h>

#include "document/DegradedModePolicy.h"
#include "document/LargeFileOpenMode.h"

namespace tavrin::document {
namespace {

using VM = DegradedModePolicy::ValidationMode;

// Both limits are strict: 314,572,800 bytes (300 MiB) still gets the first set of values and one
// byte more gets the second, while the fifth field turns false only above 524,288,000 bytes (500
// MiB).
TEST(DegradedModePolicyTest, ThresholdsAreExact) {
    struct Case {
        uint64_t length;
        DegradedModePolicy expected;
    } cases[] = {
        {0, {false, true, VM::background, 10'000, true, true}},
        {314'572'800, {false, true, VM::background, 10'000, true, true}},
        {314'572'801, {true, false, VM::onDemandViewport, 1'000, true, false}},
        {524'288'000, {true, false, VM::onDemandViewport, 1'000, true, false}},
        {524'288'001, {true, false, VM::onDemandViewport, 1'000, false, false}},
        {2ULL << 30, {true, false, VM::onDemandViewport, 1'000, false, false}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DegradedModePolicy::forLength(c.length), c.expected) << c.length;
}

TEST(DegradedModePolicyTest, ValidationModeRawValues) {
    EXPECT_EQ(validationModeFromRaw("background"), VM::background);
    EXPECT_EQ(validationModeFromRaw("onDemandViewport"), VM::onDemandViewport);
    // Raw names match by exact case, and an unknown one gives nullopt rather than some default
    // mode.
    EXPECT_EQ(validationModeFromRaw("Background"), std::nullopt);
    EXPECT_EQ(toRaw(VM::onDemandViewport), "onDemandViewport");
}

// The limit itself counts here, unlike in the policy above: a file of exactly 300 MiB needs the
// chooser although its policy has not yet changed.
TEST(LargeFileOpenModeTest, ChooserFrom300MiBInclusive) {
    EXPECT_TRUE(LargeFileOpenMode::needsChooser(314'572'800));
    EXPECT_FALSE(LargeFileOpenMode::needsChooser(314'572'799));
}

TEST(LargeFileOpenModeTest, PersistedCodesRoundTripAndDefaults) {
    for (auto mode :
         {LargeFileOpenMode::windowedSlice(10, 20), LargeFileOpenMode::tail(4096),
          LargeFileOpenMode::wholeFileVirtual(), LargeFileOpenMode::readOnlyInspect()}) {
        auto p = mode.persisted();
        EXPECT_EQ(LargeFileOpenMode::fromPersisted(p.code, p.modeByteStart, p.modeByteEnd,
                                                   p.modeLastBytes),
                  mode);
    }
    // Numbers missing from a record take defaults: 10 MiB for a tail, and for a slice the range
    // from 0 to UINT64_MAX, which loadedRange() cuts to the file's size.
    EXPECT_EQ(LargeFileOpenMode::fromPersisted("tail", {}, {}, {}),
              LargeFileOpenMode::tail(10'485'760));
    EXPECT_EQ(LargeFileOpenMode::fromPersisted("slice", {}, {}, {}),
              LargeFileOpenMode::windowedSlice(0, UINT64_MAX));
    EXPECT_EQ(LargeFileOpenMode::fromPersisted("whole", {}, {}, {}),
              LargeFileOpenMode::wholeFileVirtual());
    // An unknown code falls back to the whole file and ignores the numbers saved with it.
    EXPECT_EQ(LargeFileOpenMode::fromPersisted("bogus", 1, 2, 3),
              LargeFileOpenMode::wholeFileVirtual());
    EXPECT_EQ(LargeFileOpenMode::windowedSlice(1, 2).persisted().modeLastBytes, std::nullopt);
    EXPECT_FALSE(LargeFileOpenMode::tail(5) == LargeFileOpenMode::tail(6));
}

TEST(LargeFileOpenModeTest, LoadedRanges) {
    // Terminators sit at 4, 9 and 14, so lines start at 0, 5 and 10.
    std::string text = "aaaa\nbbbb\ncccc\n";  // 15 bytes
    // Clamps only the end, so the start passed in must lie within the text and not after the end.
    auto reader = [&](uint64_t s, uint64_t e) {
        e = std::min<uint64_t>(e, text.size());
        return std::vector<uint8_t>(text.begin() + static_cast<long>(s),
                                    text.begin() + static_cast<long>(e));
    };
    using R = LargeFileOpenMode::LoadedRange;
    using storage::LineEnding;
    struct Case {
        LargeFileOpenMode mode;
        LineEnding ending;
        R expected;
    } cases[] = {
        {LargeFileOpenMode::windowedSlice(5, 10), LineEnding::lf, {5, 10}},
        {LargeFileOpenMode::windowedSlice(20, 30), LineEnding::lf, {15, 15}},
        {LargeFileOpenMode::windowedSlice(10, 2), LineEnding::lf, {10, 10}},
        {LargeFileOpenMode::windowedSlice(0, UINT64_MAX), LineEnding::lf, {0, 15}},
        {LargeFileOpenMode::tail(15), LineEnding::lf, {0, std::nullopt}},
        {LargeFileOpenMode::tail(100), LineEnding::lf, {0, std::nullopt}},
        {LargeFileOpenMode::tail(8), LineEnding::lf, {10, std::nullopt}},  // 7 → after "\n" at 9
        // The start always moves past the next terminator, even on a line start.
        {LargeFileOpenMode::tail(5), LineEnding::lf, {15, std::nullopt}},
        {LargeFileOpenMode::tail(4),
         LineEnding::lf,
         {15, std::nullopt}},  // terminator is the last byte
        {LargeFileOpenMode::tail(8), LineEnding::cr, {7, std::nullopt}},  // no CR: unchanged
        {LargeFileOpenMode::wholeFileVirtual(), LineEnding::lf, {0, std::nullopt}},
        {LargeFileOpenMode::readOnlyInspect(), LineEnding::lf, {0, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.mode.loadedRange(text.size(), c.ending, reader), c.expected)
            << static_cast<int>(c.mode.kind) << " " << c.mode.lastBytes;
    }
}

}  // namespace
}  // namespace tavrin::document
