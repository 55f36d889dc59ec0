// The minimap's pixels (bars, ticks, bookmarks, the viewport frame), its
// clicks and drags, re-ticking after an edit, and when it shows at all.

#include <QMouseEvent>
#include <QPainter>
#include <QTest>

#include <functional>

#include "UiTestSupport.h"
#include "document/TavrinDocument.h"
#include "platform/UserDefaults.h"
#include "render/ui/MinimapView.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::test {
namespace {

using render::EditorTheme;
using render::MinimapView;
using render::SystemColor;
using render::toQColor;

class MinimapTest : public PaneTest {
protected:
    const EditorTheme& theme() { return EditorTheme::lightTheme(); }
    QColor strip() { return toQColor(theme().gutterBackground); }
    QColor bar() { return composite({strip(), toQColor(theme().text.withAlpha(0.3))}); }
    static QColor alpha(QColor color, double a) {
        color.setAlphaF(static_cast<float>(a));
        return color;
    }
    static bool same(const QColor& a, const QColor& b, int tolerance = 3) {
        return std::abs(a.red() - b.red()) <= tolerance &&
               std::abs(a.green() - b.green()) <= tolerance &&
               std::abs(a.blue() - b.blue()) <= tolerance;
    }
    std::unique_ptr<MinimapView> minimapOf(render::PaneDocument& pane, int height = 300) {
        auto minimap = std::make_unique<MinimapView>(pane.pane());
        minimap->resize(MinimapView::kPreferredWidth, height);
        return minimap;
    }
    static QImage paint(MinimapView& minimap) {
        QImage image(minimap.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        minimap.drawMinimap(painter);
        return image;
    }
    static QColor at(const QImage& image, int x, int y) { return QColor(image.pixel(x, y)); }
};

#define EXPECT_COLOR(actual, expected)                                                             \
    EXPECT_TRUE(same(actual, expected)) << "got " << (actual).name().toStdString() << " expected " \
                                        << (expected).name().toStdString()

TEST_F(MinimapTest, BarsFollowLineLengthsUpTo200Bytes) {
    // Lines of 100, 300 and 50 bytes (line feeds included), the last one last.
    auto& pane = openPane(
        std::string(99, 'a') + "\n" + std::string(299, 'b') + "\n" + std::string(49, 'c') + "\n",
        "bars.txt", QSize(800, 600));
    auto minimap = minimapOf(pane, 300);
    const auto image = paint(*minimap);
    // Fewer rows than pixels: each row takes three pixel rows at the top of
    // the strip, under the viewport frame (the view shows every row).
    const QColor frameFill = toQColor(theme().caret.withAlpha(0.15));
    auto barAt = [&](int x, int y) {
        const QColor c = at(image, x, y);
        return same(c, composite({bar(), frameFill})) || same(c, bar());
    };
    const int W = MinimapView::kPreferredWidth;
    EXPECT_TRUE(barAt(6, 1));
    EXPECT_TRUE(barAt(5 + (W - 10) / 2 - 2, 1));  // half of W − 10
    EXPECT_FALSE(barAt(5 + (W - 10) / 2 + 2, 1));
    EXPECT_TRUE(barAt(W - 7, 4));  // 200 bytes or more: the full width
    EXPECT_TRUE(barAt(5 + (W - 10) / 4 - 2, 7));
    EXPECT_FALSE(barAt(5 + (W - 10) / 4 + 2, 7));
    // Below the rows and the least height of the frame, the strip is empty:
    // a short document is no block filling the strip.
    for (int y : {12, 50, 150, 299}) {
        for (int x : {3, 6, W / 2, W - 7}) EXPECT_COLOR(at(image, x, y), strip());
    }
    // The left border in the separator colour.
    if (theme().gutterSeparator) {
        EXPECT_COLOR(at(image, 0, 120), composite({strip(), toQColor(*theme().gutterSeparator)}));
    }
}

TEST_F(MinimapTest, WarningAndErrorTicksBookmarksAndTheViewportFrame) {
    std::string text;
    for (int i = 0; i < 4'000; ++i) {
        text += i % 100 / 10 == 1   ? "2026-01-01 WARN  slow\n"
                : i % 100 / 10 == 6 ? "2026-01-01 ERROR failed\n"
                                    : "2026-01-01 INFO  fine\n";
    }
    auto& pane = openPane(text, "ticks.log", QSize(800, 400));
    auto& r = pane.renderer();
    r.setSyntaxLanguage(render::SyntaxLanguage::builtIn("log"), false);
    pane.document()->bookmarkStore().toggle(2'000);
    auto minimap = minimapOf(pane, 400);  // 10 lines per pixel row
    const auto image = paint(*minimap);
    const QColor orange = toQColor(render::systemColor(SystemColor::orange, false).withAlpha(0.85));
    const QColor red = toQColor(render::systemColor(SystemColor::red, false).withAlpha(0.9));
    // Pixel row p samples one of lines 10 p to 10 p + 9: lines 10 to 19
    // (p = 1) warn, 60 to 69 (p = 6) fail, 20 to 29 (p = 2) are fine. Left
    // of the bars, ticks meet the strip.
    EXPECT_COLOR(at(image, 2, 101), composite({strip(), orange}));  // line 1,010
    EXPECT_COLOR(at(image, 2, 106), composite({strip(), red}));     // line 1,060
    EXPECT_COLOR(at(image, 2, 102), strip());
    EXPECT_GT(minimap->ticksComputed(), 0);
    // The bookmark at its row.
    EXPECT_COLOR(at(image, 50, 200), toQColor(theme().caret));
    // The view shows 25 of 4,000 rows: the frame is held at 8 pixels.
    const QColor frameFill = composite({strip(), toQColor(theme().caret.withAlpha(0.15))});
    EXPECT_COLOR(at(image, MinimapView::kPreferredWidth - 3, 4), frameFill);
    EXPECT_COLOR(at(image, MinimapView::kPreferredWidth - 3, 12), strip());

    // Without a log language there are no ticks.
    r.setSyntaxLanguage(std::nullopt, false);
    const auto plain = paint(*minimap);
    EXPECT_COLOR(at(plain, 2, 101), strip());
    EXPECT_TRUE(minimap->tickCache.empty());
}

TEST_F(MinimapTest, ClicksAndDragsPutThePointInTheMiddleOfThePane) {
    auto& pane = openPane(generatedLog(10'000), "scroll.log", QSize(800, 400));
    auto& r = pane.renderer();
    auto* p = pane.pane();
    auto minimap = minimapOf(pane, 500);
    minimap->show();
    // The map's rows are the lines' (without the row of the end after the
    // final line break).
    const int64_t rows = r.lineRowCount(r.snapshots().lines);
    const double half = p->viewport()->height() / 2.0;
    auto expectedOrigin = [&](double y) {
        const double target =
            std::max(r.lineHeight * (y / 500.0) * static_cast<double>(rows) - half, 0.0);
        return std::min<int64_t>(static_cast<int64_t>(std::llround(target)), p->maximumOriginY());
    };
    QTest::mouseClick(minimap.get(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 250));
    EXPECT_EQ(p->scrollOriginY(), expectedOrigin(250));
    QTest::mouseClick(minimap.get(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 0));
    EXPECT_EQ(p->scrollOriginY(), 0);

    // A drag keeps scrolling; moving without the button does not.
    QTest::mousePress(minimap.get(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 100));
    EXPECT_EQ(p->scrollOriginY(), expectedOrigin(100));
    QMouseEvent drag(QEvent::MouseMove, QPointF(50, 400), QPointF(50, 400), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(minimap.get(), &drag);
    EXPECT_EQ(p->scrollOriginY(), expectedOrigin(400));
    QTest::mouseRelease(minimap.get(), Qt::LeftButton, Qt::NoModifier, QPoint(50, 400));
    QMouseEvent hover(QEvent::MouseMove, QPointF(50, 50), QPointF(50, 50), Qt::NoButton,
                      Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(minimap.get(), &hover);
    EXPECT_EQ(p->scrollOriginY(), expectedOrigin(400));
    // Past the bottom clamps to the end.
    minimap->scrollEditor(10'000);
    EXPECT_EQ(p->scrollOriginY(), p->maximumOriginY());
}

TEST_F(MinimapTest, AnEditThatChangesALinesSeverityRetickesIt) {
    const std::string text = "2026-01-01 INFO  a\n2026-01-01 WARN  b\n2026-01-01 INFO  c\n";
    auto& pane = openPane(text, "edit.log", QSize(800, 400), true,
                          document::LargeFileOpenMode::wholeFileVirtual());
    auto& r = pane.renderer();
    r.setSyntaxLanguage(render::SyntaxLanguage::builtIn("log"), false);
    auto minimap = minimapOf(pane, 300);
    const QColor orange = toQColor(render::systemColor(SystemColor::orange, false).withAlpha(0.85));
    const QColor red = toQColor(render::systemColor(SystemColor::red, false).withAlpha(0.9));
    const QColor frameFill = toQColor(theme().caret.withAlpha(0.15));
    auto image = paint(*minimap);
    // Three rows of three pixels: line 1 at pixel rows 3 to 5.
    EXPECT_COLOR(at(image, 2, 4), composite({strip(), orange, frameFill}));
    EXPECT_COLOR(at(image, 2, 150), strip());
    // "WARN " becomes "ERROR" on line 1 (bytes 30–35).
    auto outcome = pane.document()->applyEdit({30, 35}, "ERROR", {30, 30});
    ASSERT_TRUE(outcome.applied);
    loop().runPending();
    image = paint(*minimap);
    EXPECT_COLOR(at(image, 2, 4), composite({strip(), red, frameFill}));
}

TEST_F(MinimapTest, AGrowingLogKeepsMostSamplesAndTheirSeverities) {
    // 40,000 lines, 100 to a pixel row; each block adds 1 %.
    const std::string all = generatedLog(44'000);
    size_t cut = 0;
    for (int i = 0; i < 40'000; ++i) cut = all.find('\n', cut) + 1;
    auto& pane = openPane(all.substr(0, cut), "grow.log", QSize(800, 400), true,
                          document::LargeFileOpenMode::wholeFileVirtual());
    auto& r = pane.renderer();
    r.setSyntaxLanguage(render::SyntaxLanguage::builtIn("log"), false);
    auto minimap = minimapOf(pane, 400);
    paint(*minimap);
    const auto& tint = *r.severityTint;
    EXPECT_GE(tint.linesClassified(), 300);
    const size_t blockBytes = (all.size() - cut) / 10;
    for (int block = 0; block < 4; ++block) {
        size_t end = all.find('\n', cut + blockBytes) + 1;
        const std::string appended = all.substr(cut, end - cut);
        cut = end;
        const int64_t before = tint.linesClassified();
        ASSERT_TRUE(pane.document()->tail().ingestBytes(
            std::span(reinterpret_cast<const uint8_t*>(appended.data()), appended.size())));
        loop().runPending();
        paint(*minimap);
        // Sampling anew or forgetting the severities reads about 400 lines.
        EXPECT_LT(tint.linesClassified() - before, 100) << block;
    }
    // What was kept draws as the severities read afresh do.
    const QImage kept = paint(*minimap);
    r.severityTint->clearSeverityCache();
    EXPECT_EQ(kept, paint(*minimapOf(pane, 400)));
}

TEST_F(MinimapTest, TheKeptStripDrawsAsAFreshOneAndIsDrawnAgainWhenItsInputsChange) {
    // Log lines of 80 bytes and a line feed, wrapped at 80 columns: the map
    // estimates two rows a line where the pane lays each out in one, so the
    // rows in view show other lines (and ticks) than the map's.
    std::string text;
    for (int i = 0; i < 2'000; ++i) {
        const int k = i % 100 / 10;
        std::string line = k == 1   ? "2026-01-01 WARN  slow "
                           : k == 6 ? "2026-01-01 ERROR failed "
                                    : "2026-01-01 INFO  fine ";
        line.resize(80, 'x');
        text += line + "\n";
    }
    auto& pane = openPane(text, "kept.log", QSize(1200, 400), true,
                          document::LargeFileOpenMode::wholeFileVirtual());
    pane.setWordWrap(true, 80);
    auto& r = pane.renderer();
    r.setSyntaxLanguage(render::SyntaxLanguage::builtIn("log"), false);
    pane.document()->bookmarkStore().toggle(300);
    auto minimap = minimapOf(pane, 400);
    // Ticks read here, not on a worker: every paint below settles.
    minimap->mainThreadTickLimit = SIZE_MAX;
    const auto lh = static_cast<int64_t>(r.lineHeight);
    auto scrollTo = [&](int64_t row) {
        pane.pane()->setScrollOrigin(0, row * lh);
        grab(pane);
    };
    scrollTo(0);
    ASSERT_EQ(r.lineRowCount(r.snapshots().lines), 4'000);  // ten rows a pixel row
    auto fresh = [&] {
        minimap->cachesStrip = false;
        QImage image = paint(*minimap);
        minimap->cachesStrip = true;
        return image;
    };
    const QColor orange = toQColor(render::systemColor(SystemColor::orange, false).withAlpha(0.85));
    const QColor frameFill = toQColor(theme().caret.withAlpha(0.15));
    paint(*minimap);

    // Scrolling copies the strip; the rows in view are drawn from the band:
    // pixel row 101 samples row 1,016, the map's line 508 (fine) and the
    // band's line 1,016 (slow).
    int64_t redraws = minimap->stripRedraws();
    scrollTo(1'000);
    QImage kept = paint(*minimap);
    EXPECT_EQ(minimap->stripRedraws(), redraws);
    EXPECT_COLOR(at(kept, 2, 101), composite({strip(), orange, frameFill}));
    EXPECT_EQ(kept, fresh());
    // Away from there, the row shows the map's line again.
    redraws = minimap->stripRedraws();
    scrollTo(3'000);
    kept = paint(*minimap);
    EXPECT_EQ(minimap->stripRedraws(), redraws);
    EXPECT_COLOR(at(kept, 2, 101), strip());
    EXPECT_EQ(kept, fresh());

    // What the strip's bars and ticks are drawn from draws it again.
    const auto preference = EditorTheme::storedPreference();
    const struct {
        const char* change;
        std::function<void()> apply;
        bool redraws;
    } cases[] = {
        {"a bookmark", [&] { pane.document()->bookmarkStore().toggle(1'500); }, false},
        {"an edit",
         [&] {
             // Line 2's "INFO " becomes "ERROR".
             ASSERT_TRUE(pane.document()->applyEdit({173, 178}, "ERROR", {173, 173}).applied);
             loop().runPending();
         },
         true},
        {"the height", [&] { minimap->resize(MinimapView::kPreferredWidth, 350); }, true},
        {"the theme", [&] { EditorTheme::setPreference(render::ThemePreference::dark); }, true},
        {"no wrapping", [&] { pane.setWordWrap(false, std::nullopt); }, true},
        {"no log", [&] { r.setSyntaxLanguage(std::nullopt, false); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        paint(*minimap);
        redraws = minimap->stripRedraws();
        c.apply();
        grab(pane);
        kept = paint(*minimap);
        EXPECT_EQ(minimap->stripRedraws() > redraws, c.redraws);
        EXPECT_EQ(kept, fresh());
    }
    EditorTheme::setPreference(preference);
}

// Lines whose level word follows `shift`: lines 10 to 19 of each hundred
// (shifted) warn, 60 to 69 fail.
std::string levelledLog(int lines, int shift) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        const int k = (i + shift) % 100 / 10;
        text += k == 1   ? "2026-01-01 WARN  slow\n"
                : k == 6 ? "2026-01-01 ERROR failed\n"
                         : "2026-01-01 INFO  fine\n";
    }
    return text;
}

// The tick column of rows [from, to) (left of the bars, right of the border).
std::vector<QRgb> tickColumn(const QImage& image, int from, int to) {
    std::vector<QRgb> column;
    for (int y = from; y < to; ++y) column.push_back(image.pixel(2, y));
    return column;
}

TEST_F(MinimapTest, AnEditOfMostLinesReadsTheirTicksOnAWorkerAndSettlesAsAFreshPaint) {
    // The same line count (a sort) and fewer lines (a dedupe), each with
    // every level moved.
    const struct {
        const char* name;
        int lines;
    } cases[] = {{"same count", 4'000}, {"fewer lines", 3'000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = levelledLog(4'000, 0);
        auto& pane = openPane(before, std::string(c.name) + ".log", QSize(800, 400), true,
                              document::LargeFileOpenMode::wholeFileVirtual());
        pane.renderer().setSyntaxLanguage(render::SyntaxLanguage::builtIn("log"), false);
        auto minimap = minimapOf(pane, 400);
        const QImage old = paint(*minimap);  // read here: nothing shown before
        EXPECT_EQ(minimap->tickRequestsStarted(), 0);
        const int64_t computed = minimap->ticksComputed();

        const std::string after = levelledLog(c.lines, 35);
        ASSERT_TRUE(pane.document()->applyEdit({0, before.size()}, after, {0, 0}).applied);
        loop().runPending();
        // Rows of unknown severity keep their ticks; nothing is read here.
        const QImage waiting = paint(*minimap);
        EXPECT_TRUE(minimap->tickRequestPending());
        EXPECT_EQ(minimap->ticksComputed(), computed);
        EXPECT_EQ(tickColumn(waiting, 20, 400), tickColumn(old, 20, 400));
        paint(*minimap);  // a second paint waits for the same answers
        EXPECT_EQ(minimap->tickRequestsStarted(), 1);

        ASSERT_TRUE(loop().runUntil([&] { return !minimap->tickRequestPending(); }));
        const QImage settled = paint(*minimap);
        EXPECT_EQ(minimap->ticksComputed(), computed);
        EXPECT_EQ(minimap->tickRequestsStarted(), 1);
        EXPECT_NE(tickColumn(settled, 20, 400), tickColumn(old, 20, 400));
        EXPECT_EQ(settled, paint(*minimapOf(pane, 400)));
    }
}

TEST_F(MinimapTest, AnswersForContentReplacedMeanwhileAreDroppedAndAskedAgain) {
    const std::string first = levelledLog(4'000, 0);
    auto& pane = openPane(first, "twice.log", QSize(800, 400), true,
                          document::LargeFileOpenMode::wholeFileVirtual());
    pane.renderer().setSyntaxLanguage(render::SyntaxLanguage::builtIn("log"), false);
    auto minimap = minimapOf(pane, 400);
    std::vector<platform::Task> held;
    minimap->tickJobs().setExecutorForTesting(
        [&](platform::Task task) { held.push_back(std::move(task)); });
    paint(*minimap);

    const std::string second = levelledLog(4'000, 35);
    ASSERT_TRUE(pane.document()->applyEdit({0, first.size()}, second, {0, 0}).applied);
    loop().runPending();
    paint(*minimap);
    ASSERT_EQ(held.size(), 1u);
    // Replaced again before the worker answers: its answers are of text
    // the strip no longer shows.
    const std::string third = levelledLog(4'000, 70);
    ASSERT_TRUE(pane.document()->applyEdit({0, second.size()}, third, {0, 0}).applied);
    loop().runPending();
    paint(*minimap);
    ASSERT_EQ(held.size(), 2u);
    const size_t known = minimap->tickCache.size();
    held[0]();
    loop().runPending();
    EXPECT_TRUE(minimap->tickRequestPending());
    EXPECT_EQ(minimap->tickCache.size(), known);
    held[1]();
    loop().runPending();
    EXPECT_FALSE(minimap->tickRequestPending());
    EXPECT_EQ(paint(*minimap), paint(*minimapOf(pane, 400)));
}

TEST_F(MinimapTest, ShowsOnlyWhenTheSettingAndTheDocumentsSizeAllowIt) {
    auto& pane = openPane("a\nb\n", "small.txt");
    EXPECT_TRUE(pane.minimapWanted());  // on when never set
    auto& defaults = platform::UserDefaults::standard();
    defaults.setBool(render::PaneDocument::kMinimapEnabledKey, false);
    EXPECT_FALSE(pane.minimapWanted());
    defaults.setBool(render::PaneDocument::kMinimapEnabledKey, true);
    EXPECT_TRUE(pane.minimapWanted());
    // A document over 500 MiB (a sparse file, never indexed here) has none.
    const fs::path big = dir / "big.log";
    writeFile(big, "a\n");
    fs::resize_file(big, 524'288'001);
    EXPECT_FALSE(openPaneOnFile(big, QSize(400, 200), false).minimapWanted());
    EXPECT_FALSE(document::DegradedModePolicy::forLength(524'288'001).minimapEnabled);
    EXPECT_TRUE(document::DegradedModePolicy::forLength(524'288'000).minimapEnabled);

    // Without its pane the strip draws its background and border only.
    auto minimap = minimapOf(pane, 100);
    pane.pane()->deleteLater();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const auto image = paint(*minimap);
    EXPECT_COLOR(at(image, 50, 50), strip());
}

}  // namespace
}  // namespace tavrin::test
