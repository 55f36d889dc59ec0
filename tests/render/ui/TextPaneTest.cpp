// The read-only pane: keys and wheel scroll it, 64-bit origins behind scaled
// scroll bars, and the files that must not crash it.

#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <unistd.h>

#include <cmath>
#include <memory>

#include "PaintedRegion.h"
#include "UiTestSupport.h"
#include "document/TavrinDocument.h"
#include "render/ui/PaneDocument.h"
#include "render/ui/QtConversions.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::test {
namespace {

using render::EditorTheme;
using render::toQColor;

class TextPaneTest : public PaneTest {
protected:
    int64_t rowHeight(render::PaneDocument& pane) {
        return static_cast<int64_t>(pane.renderer().lineHeight);
    }
};

TEST_F(TextPaneTest, KeysAndWheelScroll) {
    auto& pane = openPane(generatedLog(1000), "keys.log", QSize(800, 400));
    auto* p = pane.pane();
    const int64_t h = rowHeight(pane);
    const int64_t visibleRows = p->viewport()->height() / h;
    QTest::keyClick(p, Qt::Key_Down);
    EXPECT_EQ(p->scrollOriginY(), h);
    QTest::keyClick(p, Qt::Key_Up);
    EXPECT_EQ(p->scrollOriginY(), 0);
    QTest::keyClick(p, Qt::Key_PageDown);
    EXPECT_EQ(p->scrollOriginY(), (visibleRows - 1) * h);
    QTest::keyClick(p, Qt::Key_PageUp);
    EXPECT_EQ(p->scrollOriginY(), 0);
    QTest::keyClick(p, Qt::Key_End, Qt::ControlModifier);
    EXPECT_EQ(p->scrollOriginY(), p->maximumOriginY());
    // The row of the end after the final line break is at the bottom, the
    // last line just above it.
    const auto lastRow = (p->scrollOriginY() + p->viewport()->height()) / h - 1;
    EXPECT_EQ(pane.renderer().lineForRow(lastRow - 1), 999);
    EXPECT_EQ(pane.renderer().lineForRow(lastRow), 1000);
    QTest::keyClick(p, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(p->scrollOriginY(), 0);
    QTest::keyClick(p, Qt::Key_Right);
    EXPECT_GT(p->scrollOriginX(), 0);
    QTest::keyClick(p, Qt::Key_Home);
    EXPECT_EQ(p->scrollOriginX(), 0);

    QWheelEvent wheel(QPointF(100, 100), QPointF(100, 100), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(p->viewport(), &wheel);
    EXPECT_EQ(p->scrollOriginY(), 3 * h);
    p->scrollToLine(500);
    EXPECT_EQ(p->topLine(), 500);
    EXPECT_EQ(p->verticalScrollBar()->value(), 500 * h);
}

TEST_F(TextPaneTest, HugeDocumentsScaleTheScrollBar) {
    // Five billion estimated lines: far more pixels than a scroll bar counts.
    auto renderer = render::ViewportRenderer::make([] {
        render::DocumentSnapshots s;
        s.lines.estimatedLineCount = 5'000'000'000LL;
        return s;
    });
    auto window = std::make_unique<QWidget>();
    auto* p = new render::TextPane(renderer, window.get());
    p->resize(800, 400);
    window->resize(800, 400);
    window->show();
    p->documentChanged();
    const int64_t maxY = p->maximumOriginY();
    EXPECT_GT(maxY, int64_t{1} << 36);
    QScrollBar* bar = p->verticalScrollBar();
    EXPECT_LE(bar->maximum(), render::TextPane::kScrollBarSteps);
    bar->setValue(bar->maximum() / 2);
    EXPECT_NEAR(static_cast<double>(p->scrollOriginY()), maxY / 2.0, maxY * 1e-6);
    bar->setValue(bar->maximum());
    EXPECT_EQ(p->scrollOriginY(), maxY);
    // Row arithmetic stays exact at the far end.
    p->scrollToEnd();
    const auto row = p->scrollOriginY() / static_cast<int64_t>(renderer->lineHeight);
    EXPECT_GT(row, 4'999'999'000LL);
    EXPECT_EQ(renderer->lineForRow(row), row);
    // The frame paints rows past the indexed lines (numbers only) without
    // handing the painter huge coordinates.
    const auto image = p->viewport()->grab().toImage();
    EXPECT_FALSE(image.isNull());
    windows.push_back(std::move(window));
}

TEST_F(TextPaneTest, StaysAtTheEndWhileTheIndexGrows) {
    std::string text;
    for (int i = 0; i < 30'000; ++i) text += "row " + std::to_string(i) + "\n";
    auto& pane = openPane(text, "grow.txt", QSize(600, 300), false);
    auto* p = pane.pane();
    bool complete = false;
    pane.document()->indexUpkeep().startBuild(
        [&](const storage::LineIndexSnapshot& s) { complete = complete || s.isComplete; });
    // Ctrl+End right after the first step, before the rest is indexed.
    p->documentChanged();
    p->scrollToEnd();
    const int64_t before = p->maximumOriginY();
    ASSERT_TRUE(loop().runUntil([&] { return complete; }));
    loop().runPending();
    EXPECT_EQ(p->scrollOriginY(), p->maximumOriginY());
    const int64_t rows = (p->scrollOriginY() + p->viewport()->height()) / rowHeight(pane) - 1;
    EXPECT_EQ(pane.renderer().lineForRow(rows - 1), 29'999);  // above the end row
    EXPECT_GT(before, 0);
    // Any other scroll lets go of the end.
    QTest::keyClick(p, Qt::Key_Up);
    EXPECT_LT(p->scrollOriginY(), p->maximumOriginY());
}

TEST_F(TextPaneTest, AnIndexStepRepaintsOnlyWhatThePaneHasNotShown) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += "row " + std::to_string(i) + "\n";
    auto& pane = openPane(text, "steps.txt", QSize(600, 300), false,
                          document::LargeFileOpenMode::wholeFileVirtual());
    QWidget* viewport = pane.pane()->viewport();
    const QRegion whole(viewport->rect());
    // Shown before the index has counted the lines.
    pane.pane()->documentChanged();
    QApplication::processEvents();
    {
        PaintedRegion painted(viewport);
        buildIndex(pane);
        QApplication::processEvents();
        EXPECT_EQ(painted.painted, whole) << "the build's steps bring every line";
    }
    // An edit inside a line and one that adds a line repaint at once; the
    // index step published after each brings nothing more.
    struct Edit {
        const char* name;
        uint64_t at;
        const char* inserted;
    };
    for (const Edit& edit : {Edit{"inside a line", 4, "x"}, Edit{"a new line", 4, "\n"}}) {
        ASSERT_TRUE(pane.document()
                        ->applyEdit({edit.at, edit.at}, edit.inserted, {edit.at, edit.at})
                        .applied);
        QApplication::processEvents();
        PaintedRegion painted(viewport);
        loop().runPending();
        QApplication::processEvents();
        EXPECT_TRUE(painted.painted.isEmpty()) << edit.name;
    }
    EXPECT_EQ(pane.document()->snapshot().lines().lineCount(), 3001);
}

// Bytes added at the end (a followed log's blocks): the rows of the lines
// before keep their pixels, moved up when the pane follows the end, and
// only the rows from the first changed line on are drawn; rows out of sight
// are not drawn at all. What is on screen is what a whole frame draws.
TEST_F(TextPaneTest, AnAppendDrawsOnlyTheRowsItChanged) {
    struct Case {
        const char* name;
        int lines;                // lines in the document at first
        bool atEnd;               // following the end, else at the top
        std::string appended[2];  // two appends before the frame
        bool wrapped;             // wrapped rows: the whole viewport is drawn
    };
    const Case cases[] = {
        {"following: whole lines", 300, true, {"new 1\nnew 2\n", "new 3\n"}, false},
        {"following: a line ends in the next block",
         300,
         true,
         {"half", " and rest\nnext\n"},
         false},
        {"document shorter than the pane", 5, true, {"new 1\n", "new 2\n"}, false},
        {"at the top: new rows out of sight", 300, false, {"new 1\n", "new 2\n"}, false},
        {"wrapped rows", 300, true, {"new 1\n", "new 2\n"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        for (int i = 0; i < c.lines; ++i) text += "row " + std::to_string(i) + " of the log\n";
        auto& pane = openPane(text, "append.log", QSize(600, 300), true,
                              document::LargeFileOpenMode::tail(1 << 20));
        auto* p = pane.pane();
        QWidget* viewport = p->viewport();
        if (c.wrapped) pane.setWordWrap(true, std::nullopt);
        if (c.atEnd) {
            p->scrollToEnd();
        } else {
            p->scrollToTop();
        }
        QApplication::processEvents();
        const int barMaximum = p->verticalScrollBar()->maximum();
        // The text ends with a line break: the appended bytes start line c.lines.
        const int64_t firstChanged = c.lines;
        PaintedRegion painted(viewport);
        for (const auto& bytes : c.appended) {
            ASSERT_TRUE(pane.document()->tail().ingestBytes(
                std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
        }
        QApplication::processEvents();
        EXPECT_EQ(p->scrollOriginY(), c.atEnd ? p->maximumOriginY() : 0);
        if (c.lines > 100) {
            EXPECT_GT(p->verticalScrollBar()->maximum(), barMaximum);
        }
        if (c.wrapped) {
            EXPECT_EQ(painted.painted, QRegion(viewport->rect()));
        } else if (!c.atEnd) {
            EXPECT_TRUE(painted.painted.isEmpty());
        } else {
            // From a pixel above the first changed row down to the foot.
            const int top = std::max(rowTop(pane, firstChanged) - 1, 0);
            const QRect changed(0, top, viewport->width(), viewport->height() - top);
            EXPECT_EQ(painted.painted, QRegion(changed))
                << painted.painted.boundingRect().top() << " vs " << top;
        }
        EXPECT_TRUE(onScreen(viewport) == grab(pane));
    }
}

// A frame that finds the document ahead of what the pane was told (a
// building index publishes its steps before they are reported; a followed
// log may have taken in more since) moves a following pane to the new end:
// the rows it was not asked to draw, moved up for the last append, are drawn
// anew too, so that the rows on screen stay consecutive lines.
TEST_F(TextPaneTest, AFrameAheadOfTheLastAppendDrawsEveryRowAtTheNewEnd) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += "row " + std::to_string(i) + " of the log\n";
    auto& shown = openPane(text, "ahead.log", QSize(600, 300), true,
                           document::LargeFileOpenMode::tail(1 << 20));
    const auto document = shown.document();
    // A pane told only what the test tells it.
    auto renderer =
        render::ViewportRenderer::make(render::PaneDocument::snapshotProvider(document));
    auto window = std::make_unique<QWidget>();
    auto* p = new render::TextPane(renderer, window.get());
    p->resize(600, 300);
    window->resize(600, 300);
    window->show();
    p->documentChanged();
    p->scrollToEnd();
    QApplication::processEvents();
    const auto ingest = [&](std::string_view bytes) {
        ASSERT_TRUE(document->tail().ingestBytes(
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    };
    ingest("new 1\nnew 2\n");
    p->documentAppended(300);
    ingest("new 3\nnew 4\nnew 5\nnew 6\nnew 7\n");  // not told yet
    for (int turn = 0; turn < 3; ++turn) QApplication::processEvents();
    EXPECT_EQ(p->scrollOriginY(), p->maximumOriginY());
    EXPECT_TRUE(onScreen(p->viewport()) ==
                p->viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32));
    windows.push_back(std::move(window));
}

TEST_F(TextPaneTest, AFrameNeverShowsPastTheDocumentItPaints) {
    // The estimate of a building index shrinks between two progress reports:
    // the next frame pulls the origin back to the last screen.
    auto estimate = std::make_shared<int64_t>(1'000'000);
    auto renderer = render::ViewportRenderer::make([estimate] {
        render::DocumentSnapshots s;
        s.lines.estimatedLineCount = *estimate;
        return s;
    });
    auto window = std::make_unique<QWidget>();
    auto* p = new render::TextPane(renderer, window.get());
    p->resize(600, 300);
    window->resize(600, 300);
    window->show();
    p->documentChanged();
    p->scrollToEnd();
    *estimate = 900'000;
    const int64_t oldEnd = p->scrollOriginY();
    p->viewport()->grab();
    EXPECT_EQ(p->scrollOriginY(), p->maximumOriginY());
    EXPECT_LT(p->scrollOriginY(), oldEnd);
    EXPECT_EQ(renderer->visibleRowRange(p->visibleDocRect()).upper, 900'000);
    // Not following the end: the origin is only clamped.
    p->pageUp();
    const int64_t before = p->scrollOriginY();
    *estimate = 2'000'000;
    p->viewport()->grab();
    EXPECT_EQ(p->scrollOriginY(), before);
    windows.push_back(std::move(window));
}

// A sideways move keeps the gutter and moves the text's drawn pixels: only
// the strip they uncover is drawn, unless the move is the text area's width
// or more. What is on screen is what a whole frame draws.
TEST_F(TextPaneTest, ASidewaysMoveDrawsOnlyTheStripItUncovers) {
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "row " + std::to_string(i) + " " +
                std::string(400, static_cast<char>('a' + i % 26)) + " end\n";
    struct Case {
        const char* name;
        Qt::Key key;
        int64_t startColumns;  // origin before the key, in digit widths
        bool whole;            // the whole viewport is drawn
    };
    for (const Case& c :
         {Case{"Right", Qt::Key_Right, 40, false}, Case{"Left", Qt::Key_Left, 40, false},
          Case{"Home from far right", Qt::Key_Home, 300, true}}) {
        SCOPED_TRACE(c.name);
        auto& pane = openPane(text, std::string("sideways-") + c.name + ".log", QSize(600, 300));
        auto* p = pane.pane();
        QWidget* viewport = p->viewport();
        const double digit = pane.renderer().digitWidth;
        grab(pane);  // the lines' widths found
        p->setScrollOrigin(static_cast<int64_t>(c.startColumns * digit), 0);
        viewport->repaint();
        QApplication::processEvents();
        const int64_t before = p->scrollOriginX();
        QRegion painted;
        {
            PaintedRegion recorder(viewport);
            QTest::keyClick(p, c.key);
            QApplication::processEvents();
            painted = recorder.painted;
        }
        const int64_t dx = p->scrollOriginX() - before;
        ASSERT_NE(dx, 0);
        if (c.whole) {
            EXPECT_EQ(painted, QRegion(viewport->rect()));
        } else {
            // The gutter's edge, blended over the text's first column at a
            // fractional width, is drawn again with the strip.
            const double gutter = pane.renderer().gutterWidth(pane.document()->snapshot().lines());
            const int edge = static_cast<int>(std::floor(gutter));
            const int left = static_cast<int>(std::ceil(gutter + 1));
            const int strip = static_cast<int>(std::abs(dx));
            const QRect uncovered =
                dx > 0 ? QRect(viewport->width() - strip, 0, strip, viewport->height())
                       : QRect(left, 0, strip, viewport->height());
            EXPECT_EQ(painted,
                      QRegion(uncovered) + QRect(edge, 0, left - edge, viewport->height()));
        }
        EXPECT_TRUE(onScreen(viewport) == grab(pane));
    }
}

// A pane over a document whose line index is being built, as the pane sees
// it: the first `counted` lines are known, the rest estimated at `estimate`
// lines (the document's own index is complete; the pane's snapshots cut it
// back, so the stages are the test's to set).
struct IndexStage {
    int64_t counted = 0;
    int64_t estimate = 0;
    bool complete = false;
};

// What an index build repaints: with the view above the frontier, nothing of
// the viewport, nor either scroll bar, whose handle stays where it is, at
// every step and at the last; following the end, whose rows show the text's
// last lines numbered from the estimated end, only the gutter strip, whose
// "~" numbers follow the estimate. What is on screen is what a whole frame
// draws.
TEST_F(TextPaneTest, AnIndexBuildRepaintsOnlyWhatItChanges) {
    std::string text;
    for (int i = 0; i < 20'000; ++i)
        text += "row " + std::to_string(100'000 + i) + " of the log, wide enough to need the " +
                "horizontal scroll bar of a pane six hundred pixels wide\n";
    auto& shown = openPane(text, "stages.log", QSize(600, 300));
    const auto document = shown.document();
    const auto provider = render::PaneDocument::snapshotProvider(document);
    struct Case {
        const char* name;
        bool atEnd;
    };
    for (const Case c : {Case{"at the top", false}, Case{"following the end", true}}) {
        SCOPED_TRACE(c.name);
        auto stage = std::make_shared<IndexStage>(IndexStage{2'000, 20'100, false});
        auto renderer = render::ViewportRenderer::make([provider, stage] {
            auto s = provider();
            if (!stage->complete) {
                s.lines.baseCount = stage->counted;
                s.lines.baseBytesScanned = s.lines.lineStart(stage->counted).value_or(0);
                s.lines.isComplete = false;
                s.lines.estimatedLineCount = stage->estimate;
            }
            return s;
        });
        renderer->layoutsContentVersion = document->contentVersion();
        auto window = std::make_unique<QWidget>();
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* p = new render::TextPane(renderer, window.get());
        layout->addWidget(p);
        window->resize(600, 300);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        p->documentChanged();
        if (c.atEnd) p->scrollToEnd();
        for (int turn = 0; turn < 3; ++turn) QApplication::processEvents();
        ASSERT_FALSE(p->horizontalScrollBar()->isHidden());
        QWidget* viewport = p->viewport();
        const int gutter = static_cast<int>(std::ceil(renderer->gutterWidth(provider().lines)));
        const QRegion gutterStrip(0, 0, gutter, viewport->height());
        PaintedRegion rows(viewport), pane(p), vertical(p->verticalScrollBar()),
            horizontal(p->horizontalScrollBar());
        for (const int64_t estimate : {19'900, 20'050, 19'980}) {
            stage->counted += 3'000;
            stage->estimate = estimate;
            p->indexProgressed();
            QApplication::processEvents();
            EXPECT_EQ(rows.painted, c.atEnd ? gutterStrip : QRegion()) << estimate;
            EXPECT_EQ(p->scrollOriginY(), c.atEnd ? p->maximumOriginY() : 0);
        }
        EXPECT_TRUE(pane.painted.isEmpty());
        EXPECT_TRUE(vertical.painted.isEmpty());
        EXPECT_TRUE(horizontal.painted.isEmpty());
        const auto whole = [&] {
            return viewport->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        };
        EXPECT_TRUE(onScreen(viewport) == whole());
        // The last step: at the top nothing the pane shows changes.
        rows.painted = QRegion();
        stage->complete = true;
        p->indexProgressed();
        for (int turn = 0; turn < 3; ++turn) QApplication::processEvents();
        if (!c.atEnd) {
            EXPECT_EQ(rows.painted, QRegion());
        }
        EXPECT_TRUE(onScreen(viewport) == whole());
        windows.push_back(std::move(window));
    }
}

// A pane shown on rows wider than itself has its horizontal scroll bar from
// its first frame: the viewport is drawn once, not again one bar lower when
// the frame has measured the rows.
TEST_F(TextPaneTest, AShownPaneDrawsItsViewportOnce) {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "row " + std::to_string(i) + std::string(200, '.') + "\n";
    auto& shown = openPane(text, "wide.log", QSize(600, 300));
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto renderer =
        render::ViewportRenderer::make(render::PaneDocument::snapshotProvider(shown.document()));
    auto* p = new render::TextPane(renderer, window.get());
    layout->addWidget(p);
    PaintedRegion painted(p->viewport());
    window->resize(1000, 300);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    for (int turn = 0; turn < 5; ++turn) QApplication::processEvents();
    EXPECT_FALSE(p->horizontalScrollBar()->isHidden());
    EXPECT_EQ(painted.paints, 1);
    EXPECT_EQ(painted.painted, QRegion(p->viewport()->rect()));
    windows.push_back(std::move(window));
}

// The rows are drawn in the theme's colours: the window becoming active or
// inactive repaints nothing of them, though the palette's active and
// inactive colours differ.
TEST_F(TextPaneTest, ActivatingTheWindowRepaintsNoRows) {
    auto& pane = openPane(generatedLog(200), "active.log", QSize(600, 300));
    QWidget* window = pane.pane()->window();
    QPalette palette = window->palette();
    palette.setColor(QPalette::Inactive, QPalette::Highlight, Qt::gray);
    palette.setColor(QPalette::Active, QPalette::Highlight, Qt::blue);
    window->setPalette(palette);
    QApplication::processEvents();
    QWidget* viewport = pane.pane()->viewport();
    ASSERT_FALSE(viewport->palette().isEqual(QPalette::Active, QPalette::Inactive));
    PaintedRegion painted(viewport);
    for (const QEvent::Type type : {QEvent::WindowDeactivate, QEvent::WindowActivate}) {
        QEvent event(type);
        QApplication::sendEvent(window, &event);
        QApplication::processEvents();
    }
    EXPECT_EQ(painted.painted, QRegion());
}

TEST_F(TextPaneTest, NulBytesInvalidUtf8AndEmptyFilesPaint) {
    std::string odd("nul\0byte\n", 9);
    odd += "bad \xFF\xFE\xC3 bytes\n";
    odd += std::string("\0\0\0", 3);
    auto& pane = openPane(odd, "odd.txt");
    pane.renderer().showInvisibles = true;
    auto image = grab(pane);
    EXPECT_FALSE(image.isNull());
    EXPECT_TRUE(
        containsColor(image, QRect(80, 0, 200, 30), toQColor(EditorTheme::lightTheme().text), 40));

    auto& empty = openPane("", "empty.txt");
    image = grab(empty);
    const QColor bg = toQColor(EditorTheme::lightTheme().background);
    EXPECT_EQ(countColor(image, QRect(120, 20, 100, 100), bg, 0), 100 * 100);
    EXPECT_FALSE(
        containsColor(image, QRect(80, 0, 500, 300), toQColor(EditorTheme::lightTheme().text), 40));
}

TEST_F(TextPaneTest, AFileTruncatedOnDiskWhileShownDoesNotCrash) {
    const std::string text = generatedLog(3000);
    auto& pane = openPane(text, "rotating.log");
    pane.renderer().setSyntaxLanguage(render::SyntaxLanguage::builtIn("log"), false);
    pane.pane()->scrollToLine(2000);
    grab(pane);
    ASSERT_EQ(::truncate((dir / "rotating.log").c_str(), 1000), 0);
    pane.renderer().invalidateLayoutCaches();
    for (int64_t line : {0, 1000, 2000, 2990}) {
        pane.pane()->scrollToLine(line);
        const auto image = grab(pane);
        EXPECT_FALSE(image.isNull());
    }
    // The file on disk was only truncated by the test, never written.
    EXPECT_EQ(fs::file_size(dir / "rotating.log"), 1000u);
}

}  // namespace
}  // namespace tavrin::test
