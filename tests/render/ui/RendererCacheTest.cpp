// Chunk lines and their cache: caps, keys that edits make unreachable, and
// chunks that never cut a character.

#include "UiTestSupport.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::test {
namespace {

class RendererCacheTest : public PaneTest {};

TEST_F(RendererCacheTest, ScrollingAlongAVeryLongLineKeepsTheCacheCapped) {
    std::string line;
    for (int i = 0; i < 1'000'000 / 8; ++i) line += "abcdefg ";
    auto& pane = openPane(line + "\nshort\n", "giant.txt", QSize(800, 200));
    auto& r = pane.renderer();
    grab(pane);
    pane.pane()->documentChanged();
    const auto chunksSeen = r.totalCacheMisses;
    EXPECT_LE(chunksSeen, 3);  // only the chunks in view and one beyond
    for (int64_t x = 0; x < static_cast<int64_t>(r.digitWidth * 100'000); x += 3000) {
        pane.pane()->setScrollOrigin(x, 0);
        grab(pane);
        EXPECT_LE(r.lineCacheSize(), render::ViewportRenderer::kLineCacheLimit);
    }
    EXPECT_GT(r.totalCacheMisses, 20);
    EXPECT_LE(r.lineCacheSize(), render::ViewportRenderer::kLineCacheLimit);
    // Scrolling back over what is cached hits.
    const auto hits = r.totalCacheHits;
    pane.pane()->setScrollOrigin(static_cast<int64_t>(r.digitWidth * 100'000) - 3000, 0);
    grab(pane);
    EXPECT_GT(r.totalCacheHits, hits);
}

TEST_F(RendererCacheTest, ChunksNeverCutACharacter) {
    // One byte of ASCII then two-byte characters: every 4,096-byte boundary
    // falls inside a character.
    std::string line = "a";
    while (line.size() < 20'000) line += "\xC3\xA9";
    auto& pane = openPane(line + "\n", "accents.txt", QSize(800, 200));
    auto& r = pane.renderer();
    for (int64_t x = 0; x < static_cast<int64_t>(r.digitWidth * 20'000); x += 4000) {
        pane.pane()->setScrollOrigin(x, 0);
        pane.pane()->documentChanged();
        grab(pane);
    }
    const auto texts = r.cachedChunkTexts();
    ASSERT_GE(texts.size(), 4u);
    for (const auto& text : texts) {
        EXPECT_FALSE(text.contains(QChar(0xFFFD))) << text.size();
    }
}

TEST_F(RendererCacheTest, EditsMakeOldEntriesUnreachable) {
    const fs::path path = dir / "edit.log";
    writeFile(path, generatedLog(50));
    auto made = document::TavrinDocument::open(
        path, document::LargeFileOpenMode::wholeFileVirtual(), storage::DetectedEncoding::utf8);
    ASSERT_TRUE(made);
    auto window = std::make_unique<QWidget>();
    auto wired = std::make_unique<render::PaneDocument>(*made, window.get());
    window->resize(800, 300);
    wired->pane()->resize(800, 300);
    window->show();
    buildIndex(*wired);
    auto& r = wired->renderer();
    grab(*wired);
    const auto misses = r.totalCacheMisses;
    grab(*wired);
    EXPECT_EQ(r.totalCacheMisses, misses);  // all hits
    const auto version = r.renderStateVersion;
    ASSERT_TRUE((*made)->applyEdit({0, 0}, "X", {0, 0}).applied);
    EXPECT_GT(r.renderStateVersion, version);
    EXPECT_EQ(r.lineCacheSize(), 0u);
    grab(*wired);
    EXPECT_GT(r.totalCacheMisses, misses);
    // A theme change empties the caches too, keeping the version.
    const auto before = r.renderStateVersion;
    r.apply(render::EditorTheme::darkTheme());
    EXPECT_EQ(r.lineCacheSize(), 0u);
    EXPECT_EQ(r.renderStateVersion, before);
    panes.push_back(std::move(wired));
    windows.push_back(std::move(window));
}

}  // namespace
}  // namespace tavrin::test
