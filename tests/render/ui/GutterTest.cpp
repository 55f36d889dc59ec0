// The gutter: numbers, rows past the indexed lines, bookmarks, change marks,
// and its place at the left edge whatever the horizontal scroll.

#include "UiTestSupport.h"
#include "document/TavrinDocument.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::test {
namespace {

using render::EditorTheme;
using render::toQColor;

// Checks what the gutter paints by grabbing a pane as an image and looking for theme colours in
// chosen rectangles. The tests open text through the base class, change bookmarks, content,
// scrolling or language, and then grab, since an image shows only the state at that moment. Line
// height and gutter width come from the renderer, so the rectangles follow its metrics. One test
// feeds its own renderer altered snapshots to imitate an unfinished index, and the label format is
// checked as plain strings without painting.
class GutterTest : public PaneTest {
protected:
    const EditorTheme& theme() { return EditorTheme::lightTheme(); }
    // The cast drops a fractional pixel, so columns below the result lie wholly inside the gutter.
    int gutterWidth(render::PaneDocument& pane) {
        auto& r = pane.renderer();
        return static_cast<int>(r.gutterWidth(r.snapshots().lines));
    }
};

// Rows count from zero and labels from one. With 10 lines known, row 9 is the last exact one
// ("10") and row 10 the first marked as an estimate ("~11").
TEST_F(GutterTest, LabelsNumberLinesAndMarkRowsPastTheIndex) {
    EXPECT_EQ(render::ViewportRenderer::gutterLabel(0, 10), QStringLiteral("1"));
    EXPECT_EQ(render::ViewportRenderer::gutterLabel(9, 10), QStringLiteral("10"));
    EXPECT_EQ(render::ViewportRenderer::gutterLabel(10, 10), QStringLiteral("~11"));
}

TEST_F(GutterTest, RowsBeyondTheIndexedLinesShowNumbersButNoText) {
    // An index part-way through its build: three lines known, more estimated.
    std::string text;
    for (int i = 0; i < 40; ++i) text += "line of text number " + std::to_string(i) + "\n";
    auto& built = openPane(text, "partial.txt", QSize(800, 300));
    std::weak_ptr<document::TavrinDocument> weak = built.document();
    // The callback holds the document weakly and uses it without a null check, so the pane opened
    // above must keep it alive for as long as this renderer asks for snapshots.
    auto renderer = render::ViewportRenderer::make([weak] {
        auto doc = weak.lock();
        render::DocumentSnapshots s{doc->snapshot().pieces(), doc->snapshot().lines()};
        // Rows 0 to 2 count as indexed and rows 3 to 39 rest on the estimate, although the text
        // itself is complete.
        s.lines.baseCount = 3;
        s.lines.isComplete = false;
        s.lines.estimatedLineCount = 40;
        return s;
    });
    auto window = std::make_unique<QWidget>();
    auto* pane = new render::TextPane(renderer, window.get());
    pane->resize(800, 300);
    window->resize(800, 300);
    window->show();
    // The row count must come from the estimate, not from the three known lines; otherwise row 5
    // would not exist for the checks below.
    ASSERT_EQ(renderer->rowCount(renderer->snapshots().lines), 40);
    const auto image = pane->viewport()->grab().toImage();
    if (const char* save = std::getenv("TAVRIN_TEST_SAVE")) image.save(QString::fromUtf8(save));
    const int w = static_cast<int>(renderer->gutterWidth(renderer->snapshots().lines));
    const QColor numbers = toQColor(theme().gutterText);
    const QColor textColor = toQColor(theme().text);
    const int h = static_cast<int>(renderer->lineHeight);
    // Row 1 has its text; row 5 (past the known lines) only its number.
    EXPECT_TRUE(containsColor(image, QRect(w + 8, h, 100, h - 2), textColor, 40));
    // This pane has no PaneDocument to pass to rowTop, so tops are row times line height, which
    // holds only while the pane is unscrolled.
    EXPECT_TRUE(containsColor(image, QRect(0, 5 * h, w, h - 2), numbers, 20));
    EXPECT_FALSE(containsColor(image, QRect(w + 8, 5 * h, 300, h - 2), textColor, 40));
    // The "~" makes row 5's label wider than row 1's would be at that width.
    auto labelLeft = [&](int row) {
        // Scans column by column from the left and returns the first with a pixel in the number
        // colour. A row without a label gives w, so a missing label in row 5 fails the comparison
        // below.
        for (int x = 0; x < w; ++x) {
            for (int y = row * h; y < (row + 1) * h; ++y) {
                if (countColor(image, QRect(x, y, 1, 1), numbers, 40)) return x;
            }
        }
        return w;
    };
    EXPECT_LT(labelLeft(5), labelLeft(1));  // "~6" starts left of "2"
    windows.push_back(std::move(window));
}

TEST_F(GutterTest, BookmarkDotsRingsAndChangeMarks) {
    auto& pane = openPane("one\ntwo\nthree\nfour\nfive\n", "b.txt");
    auto& doc = *pane.document();
    doc.bookmarkStore().toggle(1);
    doc.bookmarkStore().setNote(std::string("remember"), 3, true);
    // The text is 24 bytes long, so offset 100 falls in none of the sampled rows. The marks are
    // searched for in the caret's colour, which a caret drawn there could imitate.
    pane.renderer().selection = {100, 100};
    auto image = grab(pane);
    const QColor caret = toQColor(theme().caret);
    const int h = static_cast<int>(pane.renderer().lineHeight);
    auto dotCenter = [&](int row) { return QPoint(6, rowTop(pane, row) + h / 2); };
    // A solid dot; a ring (the centre shows the gutter background).
    EXPECT_EQ(QColor(image.pixel(dotCenter(1))), caret);
    // The ring's hole is lighter than a dot (antialiased, so not exact).
    EXPECT_GT(QColor(image.pixel(dotCenter(3))).lightness(), caret.lightness() + 60);
    // A bright centre alone would also fit a row with no mark, so the ring's own pixels are looked
    // for around x = 6.
    EXPECT_TRUE(containsColor(image, QRect(3, rowTop(pane, 3), 7, h), caret, 3));
    EXPECT_FALSE(containsColor(image, QRect(2, rowTop(pane, 0), 8, h), caret, 30));

    // Change marks need an edit: reopen editable, type into line 2 and
    // delete a line break inside line 0.
    auto& editable = panes.back();
    (void)editable;
    const fs::path path = dir / "edit.txt";
    writeFile(path, "one\ntwo\nthree\nfour\nfive\n");
    auto made = document::TavrinDocument::open(
        path, document::LargeFileOpenMode::wholeFileVirtual(), storage::DetectedEncoding::utf8);
    ASSERT_TRUE(made);
    auto window = std::make_unique<QWidget>();
    auto wired = std::make_unique<render::PaneDocument>(*made, window.get());
    wired->pane()->resize(600, 200);
    window->resize(600, 200);
    window->show();
    buildIndex(*wired);
    auto& d = *wired->document();
    ASSERT_TRUE(d.applyEdit({9, 9}, "X", {9, 9}).applied);
    // Removes the "n" of "one", leaving "oe" with its line break. This edit comes second because
    // it would shift later offsets: done first, an insertion at byte 9 would give "thXree".
    ASSERT_TRUE(d.applyEdit({1, 2}, "", {1, 1}).applied);
    loop().runPending();
    wired->renderer().selection = {100, 100};
    image = grab(*wired);
    const double gw = wired->renderer().gutterWidth(wired->renderer().snapshots().lines);
    const int w = static_cast<int>(std::lround(gw));
    // The bar is translucent, so the expected colour is the blend over the gutter background. The
    // rectangle checked with it leaves out two pixels at the top and bottom of the row, and its
    // whole area must match.
    const QColor edited =
        composite({toQColor(theme().gutterBackground), toQColor(theme().caret.withAlpha(0.8))});
    // Line 2 ("tXhree"): the edited bar at the gutter's right edge.
    EXPECT_EQ(countColor(image, QRect(w - 3, rowTop(*wired, 2) + 2, 3, h - 4), edited, 3),
              3 * (h - 4));
    // Line 0 lost a byte: a short bar at the top of its row.
    EXPECT_TRUE(containsColor(image, QRect(w - 9, rowTop(*wired, 0), 8, 2), caret, 3));
    // Row 1 was not edited, so a mark here would mean the deletion was placed on the wrong row.
    EXPECT_FALSE(containsColor(image, QRect(w - 9, rowTop(*wired, 1), 8, 2), caret, 3));
    wired->renderer().changeMarkersEnabled = false;
    image = grab(*wired);
    // The edits are still in the document; the same rectangle that was full of the bar's colour
    // must now hold none of it.
    EXPECT_FALSE(containsColor(image, QRect(w - 3, rowTop(*wired, 2) + 2, 3, h - 4), edited, 3));
    panes.push_back(std::move(wired));
    windows.push_back(std::move(window));
}

TEST_F(GutterTest, StaysAtTheLeftEdgeWhenScrolledSideways) {
    std::string text;
    for (int i = 0; i < 20; ++i) text += std::string(400, static_cast<char>('a' + i % 26)) + "\n";
    auto& pane = openPane(text, "wide.txt", QSize(600, 300));
    grab(pane);
    pane.pane()->documentChanged();
    pane.pane()->setScrollOrigin(1000, 0);
    // Stops the test if the pane did not take the full offset, since the checks below mean little
    // without sideways scrolling.
    ASSERT_EQ(pane.pane()->scrollOriginX(), 1000);
    const auto image = grab(pane);
    const int w = gutterWidth(pane);
    // The gutter's background and numbers cover the text scrolled under it.
    EXPECT_EQ(
        countColor(image, QRect(0, rowTop(pane, 5), 10, 10), toQColor(theme().gutterBackground), 0),
        100);
    EXPECT_TRUE(
        containsColor(image, QRect(0, rowTop(pane, 5), w, 14), toQColor(theme().gutterText), 20));
    // Leaves out the gutter's last two pixels, next to where the text begins.
    EXPECT_FALSE(
        containsColor(image, QRect(0, rowTop(pane, 5), w - 2, 14), toQColor(theme().text), 30));
    // Shows that text is drawn in this row beside the gutter, so its absence above is not due to
    // an empty row.
    EXPECT_TRUE(
        containsColor(image, QRect(w + 2, rowTop(pane, 5), 100, 14), toQColor(theme().text), 40));
}

TEST_F(GutterTest, SeverityStripesOnLogLines) {
    auto& pane = openPane(generatedLog(12), "g.log");
    auto& r = pane.renderer();
    r.setSyntaxLanguage(render::SyntaxLanguage::builtIn("log"), false);
    r.selection = {0, 1};
    const auto image = grab(pane);
    const QColor gutter = toQColor(theme().gutterBackground);
    for (int64_t line = 0; line < 12; ++line) {
        // One pixel near the left edge stands for the row. It is compared exactly, so the expected
        // colours have to be blended over the gutter background first.
        const QColor stripe = QColor(image.pixel(1, rowTop(pane, line) + 5));
        const std::string level = generatedLogLevel(line);
        if (level == "ERROR") {
            EXPECT_EQ(
                stripe,
                composite({gutter, toQColor(render::systemColor(render::SystemColor::red, false)
                                                .withAlpha(0.85))}))
                << line;
        } else if (level == "WARN") {
            EXPECT_EQ(
                stripe,
                composite({gutter, toQColor(render::systemColor(render::SystemColor::orange, false)
                                                .withAlpha(0.85))}))
                << line;
        } else {
            // Other levels must leave the bare background, which also catches a stripe spilling
            // over from a neighbouring row.
            EXPECT_EQ(stripe, gutter) << line;
        }
    }
}

}  // namespace
}  // namespace tavrin::test
