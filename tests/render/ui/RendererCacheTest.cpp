// Chunk lines and their cache: caps, keys that edits make unreachable, edits
// inside one line that keep the other lines' layouts, chunks that never cut a
// character, and the syntax edits a pane notes from a document's line report.

#include <cmath>

#include "Eventually.h"
#include "LineEditSites.h"
#include "UiTestSupport.h"
#include "render/SyntaxHighlighter.h"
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
    const auto chunksSeen = r.counters().totalCacheMisses;
    EXPECT_LE(chunksSeen, 3);  // only the chunks in view and one beyond
    for (int64_t x = 0; x < static_cast<int64_t>(r.digitWidth * 100'000); x += 3000) {
        pane.pane()->setScrollOrigin(x, 0);
        grab(pane);
        EXPECT_LE(r.lineCacheSize(), render::ViewportRenderer::kLineCacheLimit);
    }
    EXPECT_GT(r.counters().totalCacheMisses, 20);
    EXPECT_LE(r.lineCacheSize(), render::ViewportRenderer::kLineCacheLimit);
    // Scrolling back over what is cached hits.
    const auto hits = r.counters().totalCacheHits;
    pane.pane()->setScrollOrigin(static_cast<int64_t>(r.digitWidth * 100'000) - 3000, 0);
    grab(pane);
    EXPECT_GT(r.counters().totalCacheHits, hits);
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
    const auto misses = r.counters().totalCacheMisses;
    grab(*wired);
    EXPECT_EQ(r.counters().totalCacheMisses, misses);  // all hits
    const auto version = r.renderStateVersion;
    ASSERT_TRUE((*made)->applyEdit({0, 0}, "X\n", {0, 0}).applied);
    EXPECT_GT(r.renderStateVersion, version);
    EXPECT_EQ(r.lineCacheSize(), 0u);
    grab(*wired);
    EXPECT_GT(r.counters().totalCacheMisses, misses);
    // A theme change empties the caches too, keeping the version.
    const auto before = r.renderStateVersion;
    r.apply(render::EditorTheme::darkTheme());
    EXPECT_EQ(r.lineCacheSize(), 0u);
    EXPECT_EQ(r.renderStateVersion, before);
    panes.push_back(std::move(wired));
    windows.push_back(std::move(window));
}

// After the view moves, the rows a further move the same way shows are laid
// out in the next turn of the loop: the page below (or above) is then drawn
// from the cache. Wrapped rows are not laid out ahead.
TEST_F(RendererCacheTest, ThePageAheadOfAMoveIsLaidOutBeforeItIsShown) {
    struct Case {
        const char* name;
        bool down;
        bool wrapped;
    };
    for (const Case& c :
         {Case{"down", true, false}, Case{"up", false, false}, Case{"wrapped", true, true}}) {
        SCOPED_TRACE(c.name);
        auto& pane =
            openPane(generatedLog(3000), std::string("ahead-") + c.name + ".log", QSize(800, 300));
        auto& r = pane.renderer();
        if (c.wrapped) pane.setWordWrap(true, 40);
        const auto row = static_cast<int64_t>(r.lineHeight);
        const int64_t page = pane.pane()->viewport()->height();
        const int64_t start = c.down ? 0 : 2000 * row;
        pane.pane()->setScrollOrigin(0, start);
        grab(pane);
        const int64_t moved = start + (c.down ? 3 : -3) * row;
        pane.pane()->setScrollOrigin(0, moved);
        grab(pane);
        const auto cached = r.lineCacheSize();
        // A slice of rows per turn, until the page is laid out.
        const auto pageRows = static_cast<size_t>(page / row);
        const bool laidOut =
            eventually([&] { return r.lineCacheSize() >= cached + pageRows; }, 300);
        EXPECT_EQ(laidOut, !c.wrapped);
        const auto misses = r.counters().totalCacheMisses;
        pane.pane()->setScrollOrigin(0, moved + (c.down ? page : -page));
        grab(pane);
        if (c.wrapped) continue;
        EXPECT_EQ(r.counters().totalCacheMisses, misses);
        EXPECT_GT(r.lineCacheSize(), cached);
    }
}

// A pane wired to a writable document of `text`, painted once.
struct EditablePane {
    std::shared_ptr<document::TavrinDocument> document;
    render::PaneDocument* pane = nullptr;
};

class RendererLineEditTest : public RendererCacheTest {
protected:
    EditablePane open(const std::string& text, const std::string& name) {
        auto& pane = openPane(text, name, QSize(800, 300), true,
                              document::LargeFileOpenMode::wholeFileVirtual());
        return {pane.document(), &pane};
    }
    static std::string textOf(const document::TavrinDocument& document) {
        const auto bytes = document.snapshot().pieces().bytes({0, document.length()});
        return {bytes.begin(), bytes.end()};
    }
    // The pane's pixels next to those of a new pane opened on its text now:
    // a layout kept from before an edit must draw exactly what a fresh one does.
    void expectDrawsAsFresh(const EditablePane& edited, const std::string& step) {
        // The text area only: the edited pane's gutter marks the changed lines.
        const auto& r = edited.pane->renderer();
        const int textX =
            static_cast<int>(std::ceil(r.gutterWidth(edited.document->snapshot().lines()))) + 1;
        const auto textArea = [textX](const QImage& image) {
            return image.copy(textX, 0, image.width() - textX, image.height());
        };
        const QImage painted = textArea(grab(*edited.pane));
        auto& fresh = openPane(textOf(*edited.document),
                               "fresh-" + std::to_string(panes.size()) + ".log", QSize(800, 300));
        if (const auto language = edited.pane->renderer().syntax->syntaxLanguage)
            fresh.renderer().setSyntaxLanguage(language, false);
        EXPECT_TRUE(painted == textArea(grab(fresh))) << step;
    }
};

TEST_F(RendererLineEditTest, EditsInsideOneLineRelayOutOnlyThatLine) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += "line " + std::to_string(i) + " ERROR text\n";
    for (const bool logSyntax : {false, true}) {
        SCOPED_TRACE(logSyntax ? "log tokens" : "plain");
        const auto edited = open(text, logSyntax ? "tokens.log" : "plain.txt");
        auto& r = edited.pane->renderer();
        if (logSyntax) r.setSyntaxLanguage(render::SyntaxLanguage::builtIn("log"), false);
        grab(*edited.pane);
        const size_t cached = r.lineCacheSize();
        ASSERT_GE(cached, 12u);
        struct Edit {
            const char* name;
            int64_t line;
            uint64_t offsetInLine, removed;
            std::string inserted;
        };
        // Each moves the bytes of the lines after it.
        const std::vector<Edit> edits = {
            {"typed key", 3, 4, 0, "Q"},
            {"typed multi-byte character", 0, 0, 0, "\xC3\xA9"},
            {"deleted characters", 5, 0, 5, ""},
            {"replaced word", 11, 7, 5, "WARN"},
        };
        for (const auto& e : edits) {
            const uint64_t at =
                *edited.document->snapshot().lines().lineStart(e.line) + e.offsetInLine;
            const auto misses = r.counters().totalCacheMisses;
            ASSERT_TRUE(
                edited.document->applyEdit({at, at + e.removed}, e.inserted, {at, at}).applied)
                << e.name;
            EXPECT_EQ(r.lineCacheSize(), cached - 1) << e.name;
            expectDrawsAsFresh(edited, e.name);
            EXPECT_EQ(r.counters().totalCacheMisses, misses + 1)
                << e.name << ": only the edited line";
        }
        // Two edits before a frame: both lines are laid out again, no other.
        const uint64_t a = *edited.document->snapshot().lines().lineStart(1);
        ASSERT_TRUE(edited.document->applyEdit({a, a}, "ab", {a, a}).applied);
        const uint64_t b = *edited.document->snapshot().lines().lineStart(7);
        ASSERT_TRUE(edited.document->applyEdit({b + 1, b + 3}, "", {b, b}).applied);
        const auto misses = r.counters().totalCacheMisses;
        expectDrawsAsFresh(edited, "two edits");
        EXPECT_EQ(r.counters().totalCacheMisses, misses + 2);
        // A line break empties every cache.
        const uint64_t c = *edited.document->snapshot().lines().lineStart(2) + 2;
        ASSERT_TRUE(edited.document->applyEdit({c, c}, "\n", {c, c}).applied);
        EXPECT_EQ(r.lineCacheSize(), 0u);
        expectDrawsAsFresh(edited, "line break");
    }
}

TEST_F(RendererLineEditTest, LinesThatCarryStateOrWrapDropEveryLayout) {
    const std::string text = "int a; /* open\nstill comment\nclose */ int b;\nint c;\n";
    for (const bool wrapping : {false, true}) {
        SCOPED_TRACE(wrapping ? "wrapping" : "C with block comments");
        const auto edited = open(text, wrapping ? "wrap.txt" : "code.c");
        auto& r = edited.pane->renderer();
        if (wrapping) {
            edited.pane->setWordWrap(true, std::nullopt);
        } else {
            r.setSyntaxLanguage(render::SyntaxLanguage::forFileExtension("c"), false);
        }
        grab(*edited.pane);
        const auto version = r.renderStateVersion;
        ASSERT_TRUE(edited.document->applyEdit({0, 0}, "x", {0, 0}).applied);
        EXPECT_GT(r.renderStateVersion, version);
        EXPECT_EQ(r.lineCacheSize(), 0u);
    }
}

// The syntax line states follow the document's changes of lines: lines
// inserted and deleted above a block comment and inside it, a comment opened
// above it, its opening deleted, and each step undone, the pane's states are
// those of a pane opened fresh on the text, and it paints the same colours.
TEST_F(RendererLineEditTest, LineStatesFollowLinesInsertedAndDeletedAroundAComment) {
    const std::string text =
        "int a;\nint b;\n/* open\nstill comment\nclose */ int c;\nint d;\nint e;\n";
    const auto edited = open(text, "states.c");
    auto& r = edited.pane->renderer();
    r.setSyntaxLanguage(render::SyntaxLanguage::builtIn("c"), false);
    const auto settle = [this](render::ViewportRenderer& renderer) {
        loop().advance(render::SyntaxHighlighter::kRebuildDelaySeconds + 0.01);
        ASSERT_TRUE(loop().runUntil([&] { return !renderer.syntax->inFlightSyntaxTargetVersion; }));
        loop().runPending();
    };
    const auto expectStatesAsFresh = [&](const std::string& step) {
        settle(r);
        auto& fresh = openPane(textOf(*edited.document),
                               "fresh-" + std::to_string(panes.size()) + ".c", QSize(800, 300));
        fresh.renderer().setSyntaxLanguage(render::SyntaxLanguage::builtIn("c"), false);
        settle(fresh.renderer());
        ASSERT_TRUE(r.syntax->syntaxLineStartStates) << step;
        ASSERT_TRUE(fresh.renderer().syntax->syntaxLineStartStates) << step;
        EXPECT_EQ(*r.syntax->syntaxLineStartStates, *fresh.renderer().syntax->syntaxLineStartStates)
            << step;
        // The text area only: the edited pane's gutter marks the changed
        // lines.
        const int textX =
            static_cast<int>(std::ceil(r.gutterWidth(edited.document->snapshot().lines()))) + 1;
        const auto textArea = [textX](const QImage& image) {
            return image.copy(textX, 0, image.width() - textX, image.height());
        };
        EXPECT_TRUE(textArea(grab(*edited.pane)) == textArea(grab(fresh))) << step;
    };
    settle(r);
    grab(*edited.pane);
    struct Edit {
        const char* name;
        int64_t line;
        uint64_t offsetInLine, removed;
        std::string inserted;
    };
    const std::vector<Edit> edits = {
        {"lines inserted above the comment", 1, 0, 0, "int x;\nint y;\n"},
        {"lines inserted inside the comment", 5, 0, 0, "more\nand more\n"},
        {"a line deleted inside the comment", 6, 0, 9, ""},
        {"a line deleted above the comment", 0, 0, 7, ""},
        {"a comment opened above it", 0, 0, 0, "/* "},
        {"the comment's opening deleted", 3, 0, 2, ""},
        {"a line break inside the comment joined", 4, 4, 1, ""},
    };
    for (const auto& e : edits) {
        const uint64_t at = *edited.document->snapshot().lines().lineStart(e.line) + e.offsetInLine;
        ASSERT_TRUE(edited.document->applyEdit({at, at + e.removed}, e.inserted, {at, at}).applied)
            << e.name;
        grab(*edited.pane);
        expectStatesAsFresh(e.name);
    }
    for (auto it = edits.rbegin(); it != edits.rend(); ++it) {
        ASSERT_TRUE(edited.document->history().undoBatch()) << it->name;
        grab(*edited.pane);
        expectStatesAsFresh(std::string("undone: ") + it->name);
    }
    EXPECT_EQ(textOf(*edited.document), text);
}

// The document reports an edit within each of a run of lines as one entry:
// the pane notes the same syntax edits from it as it did from the report
// with one entry per line, up to the limit past which it builds in full.
TEST_F(RendererLineEditTest, ARunOfLinesInTheLineReportNotesEachLinesSyntaxEdit) {
    using lognav::BulkLineEdit;
    std::string text;
    for (int i = 0; i < 40; ++i) text += "int a" + std::to_string(i) + "; /* c */\n";
    constexpr uint32_t limit = render::SyntaxHighlighter::kMaxIncrementalEdits;
    const struct {
        const char* name;
        std::vector<BulkLineEdit> runs;
    } cases[] = {
        {"first lines", {{0, 0, 0, false, 3}}},
        {"the last line", {{39, 0, 0, false, 1}}},
        {"a run to the end of the file", {{30, 0, 0, false, 10}}},
        {"a run, a break, a run", {{0, 0, 0, false, 2}, {5, 0, 1}, {6, 0, 0, false, 4}}},
        {"a run of as many lines as the limit", {{10, 0, 0, false, limit}}},
        {"a run past the limit", {{10, 0, 0, false, limit + 1}}},
        {"a break after a run past the limit", {{0, 0, 0, false, 30}, {35, 1, 0}}},
    };
    int opened = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto edited = open(text, "runs" + std::to_string(opened++) + ".c");
        auto& syntax = *edited.pane->renderer().syntax;
        edited.pane->renderer().setSyntaxLanguage(render::SyntaxLanguage::builtIn("c"), false);
        loop().advance(render::SyntaxHighlighter::kRebuildDelaySeconds + 0.01);
        ASSERT_TRUE(loop().runUntil([&] { return !syntax.inFlightSyntaxTargetVersion; }));
        loop().runPending();
        ASSERT_FALSE(syntax.pendingSyntaxFullBuild);
        std::vector<BulkLineEdit> reported;
        platform::ObserverTokens tokens;
        tokens.push_back(edited.document->events().onBulkLinesEdited.add(
            [&](const std::vector<BulkLineEdit>& e) { reported = e; }));
        const auto sites = test::sitesReporting(*edited.document, c.runs);
        ASSERT_TRUE(edited.document->applyLineEdits(sites, "Edit", {0, 0}).applied);
        EXPECT_EQ(reported, c.runs);
        // One note per line of the runs, as one entry per line gave.
        std::vector<render::SyntaxLineEdit> perLine;
        for (const auto& e : c.runs) {
            for (int64_t line = e.line; line <= e.lastLine(); ++line)
                perLine.push_back({line, e.removed, e.inserted});
        }
        if (perLine.size() > limit) {
            EXPECT_TRUE(syntax.pendingSyntaxFullBuild);
            EXPECT_TRUE(syntax.pendingSyntaxEdits.empty());
        } else {
            EXPECT_FALSE(syntax.pendingSyntaxFullBuild);
            EXPECT_EQ(syntax.pendingSyntaxEdits, perLine);
        }
    }
}

}  // namespace
}  // namespace tavrin::test
