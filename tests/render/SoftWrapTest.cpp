#include <gtest/gtest.h>

#include "CoreTestSupport.h"
#include "render/LineText.h"
#include "render/SoftWrap.h"

namespace tavrin::render {
namespace {

// The renderer side that the wrap upkeep reads, over a real document.
class FakeHost final : public SoftWrapHost {
public:
    SnapshotProvider provider;
    double gutter = 80;
    double digit = 8;
    uint64_t renderState = 1;
    std::shared_ptr<search::FilterProjection> filter;
    std::shared_ptr<const FoldProjection> folds;
    int drops = 0;

    DocumentSnapshots wrapSnapshots() const override { return provider(); }
    double wrapGutterWidth(const storage::LineIndexSnapshot&) const override { return gutter; }
    double wrapDigitWidth() const override { return digit; }
    uint64_t wrapRenderStateVersion() const override { return renderState; }
    const search::FilterProjection* wrapFilterProjection() const override { return filter.get(); }
    const std::shared_ptr<const FoldProjection>& wrapFoldProjection() const override {
        return folds;
    }
    void wrapLayoutsDropped() override { ++drops; }
};

class SoftWrapTest : public testing::CoreDocumentTest {
protected:
    // A document of `lines` lines of `width` bytes plus a line feed, wrapped.
    std::shared_ptr<document::TavrinDocument> open(int64_t lines, size_t width) {
        std::string text;
        text.reserve(static_cast<size_t>(lines) * (width + 1));
        for (int64_t i = 0; i < lines; ++i) text += std::string(width, 'x') + "\n";
        auto doc = openText(text);
        host.provider = providerOf(doc);
        wrap = std::make_shared<SoftWrap>(host);
        changesToken = wrap->onWrapMapChanged.add([this] { ++changes; });
        wrap->wrapEnabled = true;
        return doc;
    }
    void waitForBackgroundBuilds(int64_t count) {
        ASSERT_TRUE(loop().runUntil([&] {
            return wrap->backgroundBuildsInstalled + wrap->backgroundBuildsDropped >= count;
        }));
    }

    FakeHost host;
    std::shared_ptr<SoftWrap> wrap;
    int changes = 0;
    platform::ObserverToken changesToken;
};

TEST_F(SoftWrapTest, WidthAndColumnsFollowTheViewportOrThePreset) {
    open(10, 5);
    // (800 − 80 − 24) / 8 = 87 columns.
    EXPECT_DOUBLE_EQ(wrap->wrapWidth(), 696);
    EXPECT_EQ(wrap->wrapColumns(), 87);
    // Narrower than the gutter plus 20 digits: still 20 columns.
    wrap->wrapViewportWidth = 150;
    EXPECT_DOUBLE_EQ(wrap->wrapWidth(), 160);
    EXPECT_EQ(wrap->wrapColumns(), 20);
    wrap->wrapColumnPreset = 100;
    EXPECT_DOUBLE_EQ(wrap->wrapWidth(), 800);
    EXPECT_EQ(wrap->wrapColumns(), 100);
    wrap->wrapColumnPreset = 0;
    EXPECT_EQ(wrap->wrapColumns(), 1);
}

TEST_F(SoftWrapTest, RebuildsInlineAndTurningWrapOffRemovesTheMapOnce) {
    open(1'000, 100);
    wrap->rebuildWrapMap();
    ASSERT_TRUE(wrap->wrapMap);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(wrap->wrapGeneration, 1u);
    EXPECT_EQ(wrap->benchWrapFullRebuilds, 1);
    EXPECT_EQ(wrap->wrapMap->lineCount(), 1'000);
    EXPECT_EQ(wrap->wrapMap->wrapColumns(), 87);
    EXPECT_EQ(wrap->wrapMap->totalRows(), 2'000);  // 101 bytes at 87 columns
    EXPECT_GE(host.drops, 1);
    EXPECT_TRUE(wrap->active());

    wrap->wrapEnabled = false;
    wrap->rebuildWrapMap();
    EXPECT_FALSE(wrap->wrapMap);
    EXPECT_EQ(changes, 2);
    wrap->rebuildWrapMap();
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(wrap->benchWrapFullRebuilds, 3);
    // Scheduling while off does nothing.
    wrap->scheduleWrapRebuild();
    EXPECT_FALSE(wrap->isRebuildScheduled());
}

TEST_F(SoftWrapTest, AnEditInsideALinePatchesOneBlockAndCoversItsVersion) {
    auto doc = open(10'000, 50);
    wrap->wrapColumnPreset = 20;
    wrap->rebuildWrapMap();
    ASSERT_EQ(wrap->wrapMap->totalRows(), 30'000);  // 51 bytes at 20 columns
    const auto before = wrap->wrapMap;

    const uint64_t offset = 5'000 * 51 + 10;
    ASSERT_TRUE(doc->applyEdit({offset, offset}, std::string(30, 'y'), {offset, offset}).applied);
    wrap->adjustWrapMap(offset);
    EXPECT_EQ(wrap->benchWrapFullRebuilds, 1);
    EXPECT_EQ(wrap->wrapAdjustments, 1);
    EXPECT_NE(wrap->wrapMap, before);
    EXPECT_EQ(wrap->wrapMap->totalRows(), 30'002);  // 81 bytes: 5 rows instead of 3
    EXPECT_EQ(wrap->wrapMap->rowStart(5'001), 15'005);
    EXPECT_EQ(wrap->wrapMap->line(15'004), (WrapRowMap::Position{5'000, 4}));
    EXPECT_EQ(wrap->wrapAdjustCoveredVersion, doc->snapshot().pieces().version);
    EXPECT_EQ(changes, 2);

    // The map already reflects this version: a scheduled rebuild does nothing.
    wrap->scheduleWrapRebuild();
    EXPECT_FALSE(wrap->isRebuildScheduled());
    loop().advance(1.0);
    EXPECT_EQ(wrap->benchWrapFullRebuilds, 1);

    // A later version is not covered: the rebuild goes ahead.
    ASSERT_TRUE(doc->applyEdit({0, 0}, "z", {0, 0}).applied);
    wrap->scheduleWrapRebuild();
    EXPECT_TRUE(wrap->isRebuildScheduled());
    EXPECT_FALSE(wrap->wrapAdjustCoveredVersion);
    loop().advance(0.31);
    EXPECT_EQ(wrap->benchWrapFullRebuilds, 2);
}

TEST_F(SoftWrapTest, AnEditOnAFoldedLineLeavesTheMapAndMarksItsVersionCovered) {
    auto doc = open(1'000, 50);
    FoldSet folds;
    folds.add({100, 140, storage::FoldKind::indent});
    host.folds = FoldProjection::make(folds, nullptr, 1'000);
    wrap->rebuildWrapMap();
    ASSERT_EQ(wrap->wrapMap->lineCount(), 960);
    const auto map = wrap->wrapMap;

    const uint64_t offset = 120 * 51 + 3;
    ASSERT_TRUE(doc->applyEdit({offset, offset}, "hidden", {offset, offset}).applied);
    wrap->adjustWrapMap(offset);
    EXPECT_EQ(wrap->wrapMap, map);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(wrap->wrapAdjustCoveredVersion, doc->snapshot().pieces().version);
    wrap->scheduleWrapRebuild();
    EXPECT_FALSE(wrap->isRebuildScheduled());

    // Without a map, or with wrapping off, an adjustment does nothing.
    wrap->wrapEnabled = false;
    wrap->adjustWrapMap(offset);
    EXPECT_EQ(wrap->wrapMap, map);
}

TEST_F(SoftWrapTest, AnEditOutsideTheIndexSchedulesARebuild) {
    auto doc = openText("abc\ndef\n", document::LargeFileOpenMode::wholeFileVirtual(), false);
    host.provider = providerOf(doc);
    wrap = std::make_shared<SoftWrap>(host);
    wrap->wrapEnabled = true;
    wrap->rebuildWrapMap();
    ASSERT_TRUE(wrap->wrapMap);
    wrap->adjustWrapMap(5);
    EXPECT_TRUE(wrap->isRebuildScheduled());
    EXPECT_EQ(wrap->wrapAdjustments, 0);
}

TEST_F(SoftWrapTest, WidthChangesRebuildOnlyWhenTheColumnCountChanges) {
    open(100, 50);
    wrap->rebuildWrapMap();
    wrap->setViewportWidth(800.4);  // within half a point
    EXPECT_EQ(wrap->wrapViewportWidth, 800);
    wrap->setViewportWidth(803);  // 87.3 columns: still 87
    EXPECT_EQ(wrap->wrapViewportWidth, 803);
    EXPECT_FALSE(wrap->isRebuildScheduled());
    wrap->setViewportWidth(0);
    EXPECT_EQ(wrap->wrapViewportWidth, 803);

    // Several changes within 0.3 s make one rebuild, 0.3 s after the last.
    wrap->setViewportWidth(900);
    loop().advance(0.2);
    wrap->setViewportWidth(1'000);
    loop().advance(0.2);
    EXPECT_EQ(wrap->benchWrapFullRebuilds, 1);
    loop().advance(0.11);
    EXPECT_EQ(wrap->benchWrapFullRebuilds, 2);
    EXPECT_EQ(wrap->wrapMap->wrapColumns(), (1'000 - 80 - 24) / 8);

    // With a preset, resizing never rebuilds.
    wrap->wrapColumnPreset = 80;
    wrap->rebuildWrapMap();
    wrap->setViewportWidth(400);
    wrap->setViewportWidth(1'600);
    EXPECT_FALSE(wrap->isRebuildScheduled());
    EXPECT_EQ(wrap->benchWrapFullRebuilds, 3);
}

TEST_F(SoftWrapTest, ABackgroundBuildOvertakenByANewerRebuildIsDropped) {
    open(3'000'000, 1);
    wrap->rebuildWrapMap();
    EXPECT_EQ(wrap->backgroundBuildsStarted, 1);
    EXPECT_FALSE(wrap->wrapMap);  // the old map (none) stays until the build lands

    // Overtaken by a rebuild with wrapping off: when the first build arrives
    // it is dropped and no map appears.
    wrap->wrapEnabled = false;
    wrap->rebuildWrapMap();
    waitForBackgroundBuilds(1);
    loop().runPending();
    EXPECT_EQ(wrap->backgroundBuildsDropped, 1);
    EXPECT_FALSE(wrap->wrapMap);
    EXPECT_EQ(changes, 0);

    // Two builds in a row: only the second one's map is installed.
    wrap->wrapEnabled = true;
    wrap->wrapColumnPreset = 30;
    wrap->rebuildWrapMap();
    wrap->wrapColumnPreset = 40;
    wrap->rebuildWrapMap();
    waitForBackgroundBuilds(3);
    loop().runPending();
    EXPECT_EQ(wrap->backgroundBuildsDropped, 2);
    EXPECT_EQ(wrap->backgroundBuildsInstalled, 1);
    ASSERT_TRUE(wrap->wrapMap);
    EXPECT_EQ(wrap->wrapMap->wrapColumns(), 40);
    EXPECT_EQ(wrap->wrapMap->lineCount(), 3'000'000);
    EXPECT_EQ(wrap->wrapMap->totalRows(), 3'000'000);
    EXPECT_EQ(changes, 1);
}

TEST_F(SoftWrapTest, TheBandAnswersRowsWhileItsStampHolds) {
    open(100, 200);  // 201 bytes at 87 columns: 3 rows per line
    wrap->rebuildWrapMap();
    wrap->beginBand(10);
    wrap->recordBandRow(3, 1);
    wrap->recordBandRow(3, 2);
    wrap->recordBandRow(4, 0);
    EXPECT_TRUE(wrap->bandIsValid());
    EXPECT_EQ(wrap->rowInfo(11), (RowInfo{3, 2}));
    EXPECT_EQ(wrap->bandRowStart(3), 9);  // the band starts inside line 3
    EXPECT_EQ(wrap->firstRow(4), 12);
    EXPECT_EQ(wrap->firstRow(5), 15);  // from the map
    EXPECT_EQ(wrap->rowInfo(16), (RowInfo{5, 1}));
    EXPECT_EQ(wrap->bandRowInfo(13), std::nullopt);

    // A new render state or a new generation makes the band stale.
    host.renderState = 2;
    EXPECT_FALSE(wrap->bandIsValid());
    EXPECT_EQ(wrap->rowInfo(11), (RowInfo{3, 2}));  // from the map now, same answer
    EXPECT_EQ(wrap->firstRow(4), 12);
    wrap->beginBand(0);
    wrap->recordBandRow(50, 0);
    EXPECT_EQ(wrap->rowInfo(0), (RowInfo{50, 0}));
    wrap->rebuildWrapMap();
    EXPECT_EQ(wrap->rowInfo(0), (RowInfo{0, 0}));

    // Hidden lines have no first row.
    FoldSet folds;
    folds.add({2, 5, storage::FoldKind::indent});
    host.folds = FoldProjection::make(folds, nullptr, 100);
    wrap->rebuildWrapMap();
    EXPECT_EQ(wrap->firstRow(4), std::nullopt);
    EXPECT_EQ(wrap->firstRow(6), 9);
    EXPECT_EQ(wrap->rowInfo(9), (RowInfo{6, 0}));
}

TEST_F(SoftWrapTest, AMapOverARewrittenIndexSchedulesItsRebuild) {
    auto doc = open(100, 10);
    wrap->rebuildWrapMap();
    EXPECT_FALSE(wrap->rebuildIfSnapshotStale());
    // A new line rewrites the index's storage in place.
    ASSERT_TRUE(doc->applyEdit({5, 5}, "\n", {5, 5}).applied);
    EXPECT_TRUE(wrap->rebuildIfSnapshotStale());
    EXPECT_TRUE(wrap->isRebuildScheduled());
    loop().advance(0.31);
    EXPECT_EQ(wrap->benchWrapFullRebuilds, 2);
    EXPECT_EQ(wrap->wrapMap->lineCount(), 101);
    EXPECT_FALSE(wrap->rebuildIfSnapshotStale());
}

TEST_F(SoftWrapTest, AMapBuiltWhileIndexingIsRebuiltWhenTheIndexFinishes) {
    std::string text;
    for (int i = 0; i < 1'000; ++i) text += std::string(200, 'w') + "\n";
    auto doc = openText(text, document::LargeFileOpenMode::wholeFileVirtual(), false);
    host.provider = providerOf(doc);
    wrap = std::make_shared<SoftWrap>(host);
    wrap->wrapEnabled = true;
    wrap->rebuildWrapMap();
    ASSERT_TRUE(wrap->wrapMap);
    EXPECT_LT(wrap->wrapMap->lineCount(), 1'000);
    buildIndex(*doc);
    wrap->noteIndexProgress(doc->snapshot().lines());
    EXPECT_EQ(wrap->benchWrapFullRebuilds, 2);
    EXPECT_EQ(wrap->wrapMap->lineCount(), 1'000);
    EXPECT_EQ(wrap->wrapMap->totalRows(), 3'000);  // 201 bytes at 87 columns
    // Progress that changes nothing (after an edit inside a line) leaves it.
    wrap->noteIndexProgress(doc->snapshot().lines());
    EXPECT_FALSE(wrap->isRebuildScheduled());
    EXPECT_EQ(wrap->benchWrapFullRebuilds, 2);

    // More lines: one rebuild once the steps stop coming; the steps in
    // between keep the layouts.
    ASSERT_TRUE(doc->applyEdit({10, 10}, "\n\n", {10, 10}).applied);
    wrap->noteIndexProgress(doc->snapshot().lines());
    EXPECT_TRUE(wrap->isRebuildScheduled());
    const int drops = host.drops;
    loop().advance(0.2);
    wrap->noteIndexProgress(doc->snapshot().lines());
    loop().advance(0.2);
    EXPECT_EQ(host.drops, drops);
    EXPECT_EQ(wrap->benchWrapFullRebuilds, 2);
    loop().advance(0.11);
    EXPECT_EQ(wrap->benchWrapFullRebuilds, 3);
    EXPECT_EQ(wrap->wrapMap->lineCount(), 1'002);
}

// Filter, folds and wrapping together on a document of millions of lines:
// while the background build reads the projection it captured, an edit adds
// a line, the filter controller splices the live bitset, the window adjusts
// the folds and rebuilds. The map that lands describes the final state.
TEST_F(SoftWrapTest, FilterFoldsAndWrapTogetherWhileAnEditSplicesTheFilterDuringABuild) {
    constexpr int64_t kLines = 3'300'000;
    std::string text;
    text.reserve(static_cast<size_t>(kLines) * 12);
    for (int64_t i = 0; i < kLines; ++i) {
        text += std::string(static_cast<size_t>(1 + i % 11), 'a' + static_cast<char>(i % 26));
        text += '\n';
    }
    auto doc = openText(text);
    host.provider = providerOf(doc);
    wrap = std::make_shared<SoftWrap>(host);
    wrap->wrapEnabled = true;
    wrap->wrapColumnPreset = 4;

    auto bits = std::make_shared<storage::LineVisibilityBitset>(kLines);
    uint64_t* words = bits->mutableWords();
    for (int64_t line = 0; line < kLines; ++line) {
        if (line % 10 != 9) words[line / 64] |= uint64_t{1} << (line % 64);
    }
    bits->rebuildRank();
    host.filter = std::make_shared<search::FilterProjection>(bits, search::FilterOptions{}, 1, 0);
    FoldSet folds;
    for (int64_t anchor = 1'000; anchor < kLines; anchor += 250'000) {
        folds.add({anchor, anchor + 5'000, storage::FoldKind::indent});
    }
    host.folds = FoldProjection::make(folds, host.filter.get(), kLines);
    ASSERT_GT(host.folds->visibleLineCount(), SoftWrap::kInlineBuildLines);

    wrap->rebuildWrapMap();
    ASSERT_EQ(wrap->backgroundBuildsStarted, 1);

    // While it runs: a line break in line 200, the splice the filter
    // controller makes, more bit changes, new folds, a rebuild.
    const uint64_t offset = *doc->snapshot().lines().lineStart(200) + 1;
    ASSERT_TRUE(doc->applyEdit({offset, offset}, "\n", {offset, offset}).applied);
    host.filter->bitset().replaceLines(200, 0, 1);
    for (int64_t line = 0; line < 20'000; line += 7) host.filter->bitset().setVisible(line, true);
    // The folds all lie after the new line: they move down by one.
    FoldSet moved;
    for (const auto& fold : folds.folds()) moved.add({fold.anchor + 1, fold.end + 1, fold.kind});
    folds = moved;
    host.folds = FoldProjection::make(folds, host.filter.get(), kLines + 1);
    wrap->rebuildWrapMap();
    waitForBackgroundBuilds(2);
    loop().runPending();
    ASSERT_TRUE(wrap->wrapMap);
    EXPECT_EQ(wrap->backgroundBuildsInstalled + wrap->backgroundBuildsDropped, 2);

    // The installed map matches one built now, inline, over the final state.
    const auto snapshots = host.provider();
    const WrapRowMap expected(
        host.folds->visibleLineCount(), 4, WrapRowMap::kDisableBytes,
        std::make_shared<const VisibleLineLengths>(host.folds, snapshots.lines, snapshots.pieces));
    EXPECT_EQ(wrap->wrapMap->lineCount(), host.folds->visibleLineCount());
    EXPECT_EQ(wrap->wrapMap->cumulativeRows(), expected.cumulativeRows());
    EXPECT_EQ(wrap->wrapMap->totalRows(), expected.totalRows());
    // Rows map to the lines they should: the first row of a few lines.
    for (int64_t line : {int64_t{0}, int64_t{200}, int64_t{201}, int64_t{1'000}, int64_t{6'002},
                         int64_t{2'000'000}, kLines - 3}) {
        const auto first = wrap->firstRow(line);
        if (!host.folds->isVisible(line)) {
            EXPECT_EQ(first, std::nullopt) << line;
            continue;
        }
        ASSERT_TRUE(first) << line;
        EXPECT_EQ(wrap->rowInfo(*first), (RowInfo{line, 0})) << line;
    }
}

}  // namespace
}  // namespace tavrin::render
