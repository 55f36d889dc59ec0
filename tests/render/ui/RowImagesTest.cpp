// Rows drawn into images ahead of the frame that shows them: the page a move
// brings is copied from its images, pixel for pixel what drawing it gives,
// and a row with anything over its text (the caret's line, a selection, a
// match, a marker, a fold) is drawn, never copied.

#include "Eventually.h"
#include "UiTestSupport.h"
#include "document/TavrinDocument.h"
#include "lognav/MarkerStore.h"
#include "render/SyntaxLanguage.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::test {
namespace {

class RowImagesTest : public PaneTest {
protected:
    static constexpr QSize kSize{800, 300};

    // Opens a pane on `text`, moves it a few rows down and waits until the
    // page below is made into images.
    render::PaneDocument& openWithPageAhead(const std::string& text, const std::string& name,
                                            int64_t startRow = 0) {
        auto& pane = openPane(text, name, kSize);
        auto& r = pane.renderer();
        const auto row = static_cast<int64_t>(r.lineHeight);
        pane.pane()->setScrollOrigin(0, startRow * row);
        grab(pane);
        pane.pane()->setScrollOrigin(pane.pane()->scrollOriginX(), (startRow + 3) * row);
        grab(pane);
        waitForPageAhead(pane);
        return pane;
    }
    // Waits until every row of the page below the view has its image.
    static void waitForPageAhead(render::PaneDocument& pane) {
        auto& images = pane.renderer().rowImages();
        const auto row = static_cast<int64_t>(pane.renderer().lineHeight);
        const auto rows = static_cast<size_t>((pane.pane()->viewport()->height() + row - 1) / row);
        EXPECT_TRUE(eventually([&] { return images.size() >= rows; }, 300));
    }
    // The page below the one shown.
    static int64_t nextPageOrigin(render::PaneDocument& pane) {
        return pane.pane()->scrollOriginY() + pane.pane()->viewport()->height();
    }
    // A pane that has made no image, on the same text, at the same origin.
    QImage drawnFresh(render::PaneDocument& like, const std::string& text,
                      const std::function<void(render::ViewportRenderer&)>& decorate = {}) {
        auto& fresh = openPane(text, "fresh-" + std::to_string(panes.size()) + ".log", kSize);
        if (decorate) decorate(fresh.renderer());
        // Twice: the first frame finds how wide the lines are, which bounds
        // the horizontal origin.
        for (int i = 0; i < 2; ++i) {
            fresh.pane()->setScrollOrigin(like.pane()->scrollOriginX(),
                                          like.pane()->scrollOriginY());
            grab(fresh);
        }
        EXPECT_EQ(fresh.pane()->scrollOriginX(), like.pane()->scrollOriginX());
        const QImage image = grab(fresh);
        EXPECT_EQ(fresh.renderer().rowImages().copies, 0);
        return image;
    }
};

TEST_F(RowImagesTest, ThePageAheadIsCopiedAsDrawingItWouldDraw) {
    // Severity tints, syntax colours, tabs, lines wider than the pane.
    std::string text;
    {
        const std::string log = generatedLog(3000);
        size_t at = 0;
        for (int i = 0; at < log.size(); ++i) {
            const size_t end = log.find('\n', at);
            text += log.substr(at, end - at);
            if (i % 10 == 3) text += "\tindented\t" + std::string(300, 'w');
            text += '\n';
            at = end + 1;
        }
    }
    struct Case {
        const char* name;
        int64_t originX;
        bool invisibles;
    };
    for (const Case& c : {Case{"at the left edge", 0, false}, Case{"scrolled sideways", 160, false},
                          Case{"invisibles shown", 0, true}}) {
        SCOPED_TRACE(c.name);
        auto& pane = openPane(text, std::string("ahead-") + c.name + ".log", kSize);
        auto& r = pane.renderer();
        r.showInvisibles = c.invisibles;
        r.invalidateLayoutCaches();
        const auto row = static_cast<int64_t>(r.lineHeight);
        pane.pane()->setScrollOrigin(c.originX, 40 * row);
        grab(pane);
        pane.pane()->setScrollOrigin(c.originX, 43 * row);
        grab(pane);
        waitForPageAhead(pane);
        const auto copies = r.rowImages().copies;
        const auto misses = r.counters().totalCacheMisses;
        pane.pane()->setScrollOrigin(c.originX, nextPageOrigin(pane));
        const QImage copied = grab(pane);
        const auto rowsPerPage = pane.pane()->viewport()->height() / row;
        // Every row of the page but the one the view shows only partly.
        EXPECT_GE(r.rowImages().copies - copies, rowsPerPage - 1);
        EXPECT_EQ(r.counters().totalCacheMisses, misses) << "no row laid out in the frame";
        const QImage fresh = drawnFresh(pane, text, [&](render::ViewportRenderer& fresh) {
            fresh.showInvisibles = c.invisibles;
            fresh.invalidateLayoutCaches();
        });
        EXPECT_TRUE(copied == fresh);
    }
}

// After a move, the first page and (every line counted) the last one are
// made ahead too: Ctrl+End and Ctrl+Home copy their pages, as drawing them
// would draw.
TEST_F(RowImagesTest, AJumpToEitherEndIsCopiedFromItsPageMadeAhead) {
    const std::string text = generatedLog(3000);
    auto& pane = openPane(text, "jumps.log", kSize);
    auto& r = pane.renderer();
    auto* p = pane.pane();
    const auto row = static_cast<int64_t>(r.lineHeight);
    const auto rowsPerPage = p->viewport()->height() / row;
    ASSERT_TRUE(eventually([&] { return r.snapshots().lines.isComplete; }, 300));
    p->setScrollOrigin(0, 1000 * row);
    grab(pane);
    struct Case {
        const char* name;
        bool toEnd;
    };
    for (const Case& c : {Case{"Ctrl+End", true}, Case{"Ctrl+Home", false}}) {
        SCOPED_TRACE(c.name);
        // A move: the page below, then the first and last pages.
        p->setScrollOrigin(0, p->scrollOriginY() + 3 * row);
        grab(pane);
        auto& images = r.rowImages();
        EXPECT_TRUE(eventually(
            [&] { return images.size() >= static_cast<size_t>(3 * (rowsPerPage - 1)); }, 300));
        for (int i = 0; i < 20; ++i) QApplication::processEvents();
        const auto copies = images.copies;
        p->setScrollOrigin(0, c.toEnd ? p->maximumOriginY() : 0);
        const QImage copied = grab(pane);
        EXPECT_GE(images.copies - copies, rowsPerPage - 1);
        EXPECT_TRUE(copied == drawnFresh(pane, text));
        p->setScrollOrigin(0, 1000 * row);
        grab(pane);
    }
}

TEST_F(RowImagesTest, RowsWithMarksOverTheirTextAreDrawn) {
    const std::string text = generatedLog(3000);
    // Byte offsets of lines of the page below the first one shown.
    const auto lineStart = [&](int64_t line) {
        size_t at = 0;
        for (int64_t i = 0; i < line; ++i) at = text.find('\n', at) + 1;
        return static_cast<uint64_t>(at);
    };
    using Decorate = std::function<void(render::ViewportRenderer&, render::PaneDocument&)>;
    struct Case {
        const char* name;
        Decorate decorate;
    };
    const int64_t line = 25;  // on the page made ahead
    const uint64_t at = lineStart(line);
    const Case cases[] = {
        {"the caret's line",
         [&](auto& r, auto&) {
             r.selection = {at + 3, at + 3};
         }},
        {"a selection ending there",
         [&](auto& r, auto&) {
             r.selection = {at - 30, at};
         }},
        {"another caret",
         [&](auto& r, auto&) {
             r.selection = {0, 0};
             r.secondarySelections = {{at + 5, at + 5}};
         }},
        {"a search match",
         [&](auto& r, auto&) {
             r.searchMatches = {{line, at, at + 2, 6}};
         }},
        {"a bracket",
         [&](auto& r, auto&) {
             r.bracketHighlights = {{at + 1, at + 2}};
         }},
        {"marked text",
         [&](auto& r, auto&) {
             r.markedRange = storage::ByteRange{at, at + 4};
         }},
        {"a marker",
         [&](auto&, auto& pane) {
             pane.document()->markerStore().add(lognav::Marker{"INFO", false, false, 1});
         }},
        {"a folded line",
         [&](auto& r, auto&) {
             r.foldAnchorState = [](int64_t l) -> std::optional<storage::FoldAnchorState> {
                 if (l == 25) return storage::FoldAnchorState::folded(3);
                 return std::nullopt;
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& pane = openWithPageAhead(text, std::string("marks-") + c.name + ".log");
        // The marks come after the page below was made into images.
        c.decorate(pane.renderer(), pane);
        pane.pane()->setScrollOrigin(0, nextPageOrigin(pane));
        const QImage shown = grab(pane);
        EXPECT_TRUE(shown == drawnFresh(pane, text, [&](render::ViewportRenderer& fresh) {
                        auto& freshPane = *panes.back();
                        c.decorate(fresh, freshPane);
                    }));
    }
}

// An edit inside one line keeps the images of the other lines (their bytes
// moved with the edit); the edited line's row is drawn anew.
TEST_F(RowImagesTest, AnEditInsideALineKeepsTheOtherRowsImages) {
    const std::string text = generatedLog(400);
    auto& pane =
        openPane(text, "edit.log", kSize, true, document::LargeFileOpenMode::wholeFileVirtual());
    auto& r = pane.renderer();
    const auto row = static_cast<int64_t>(r.lineHeight);
    grab(pane);
    pane.pane()->setScrollOrigin(0, 3 * row);
    grab(pane);
    waitForPageAhead(pane);
    const size_t images = r.rowImages().size();
    // A key typed into a line above the page made ahead.
    const uint64_t at = *pane.document()->snapshot().lines().lineStart(5) + 4;
    r.selection = {at + 1, at + 1};
    ASSERT_TRUE(pane.document()->applyEdit({at, at}, "Q", {at, at}).applied);
    EXPECT_EQ(r.rowImages().size(), images) << "none was of the edited line";
    const auto copies = r.rowImages().copies;
    pane.pane()->setScrollOrigin(0, nextPageOrigin(pane));
    const QImage shown = grab(pane);
    EXPECT_GT(r.rowImages().copies, copies);
    const auto bytes = pane.document()->snapshot().pieces().bytes({0, pane.document()->length()});
    const std::string edited(bytes.begin(), bytes.end());
    // The edited document's gutter marks the changed line: the text area only.
    const int textX =
        static_cast<int>(std::ceil(r.gutterWidth(pane.document()->snapshot().lines())));
    const auto textArea = [textX](const QImage& image) {
        return image.copy(textX + 1, 0, image.width() - textX - 1, image.height());
    };
    EXPECT_TRUE(textArea(shown) == textArea(drawnFresh(pane, edited, [&](auto& fresh) {
                    fresh.selection = {at + 1, at + 1};
                })));
}

}  // namespace
}  // namespace tavrin::test
