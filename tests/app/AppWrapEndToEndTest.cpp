// The real application window with word wrap on by default and the minimap
// on: a log with very long lines wraps, the minimap shows beside the pane, a
// click in it scrolls the pane, and the file on disk stays as it was.

#include <QTest>

#include <sys/stat.h>

#include <fstream>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/MainWindow.h"
#include "app/QtMainLoop.h"
#include "document/TavrinDocument.h"
#include "platform/UserDefaults.h"
#include "render/ui/MinimapView.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::test {
namespace {

class AppWrapEndToEndTest : public AppHomeTest {
protected:
    static std::pair<std::string, int64_t> contentAndTime(const fs::path& path) {
        struct stat st {};
        ::stat(path.c_str(), &st);
        return {readFile(path),
                static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    }
};

TEST_F(AppWrapEndToEndTest, ALogWithLongLinesWrapsAndTheMinimapScrollsIt) {
    const fs::path path = home->path() / "long-lines.log";
    std::string text = generatedLog(5'000);
    // Every 50th line gets a tail of a few thousand bytes of words.
    std::string withLongLines;
    int64_t lineNumber = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        withLongLines.append(text, start, end - start);
        if (lineNumber % 50 == 7) {
            for (int i = 0; i < 300; ++i) withLongLines += " detail=" + std::to_string(i);
        }
        withLongLines += '\n';
        start = end + 1;
        ++lineNumber;
    }
    writeFile(path, withLongLines);
    const auto before = contentAndTime(path);
    platform::UserDefaults::standard().setBool("TavrinWordWrapDefault", true);

    {
        app::MainWindow window;
        window.resize(1000, 600);
        ASSERT_FALSE(window.showDocument(path));
        auto* paneDocument = window.paneDocument();
        ASSERT_NE(paneDocument, nullptr);
        auto* pane = paneDocument->pane();
        auto& renderer = paneDocument->renderer();
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const auto& document = *paneDocument->document();
        TRY_VERIFY_WITH_TIMEOUT(document.snapshot().lines().isComplete, 60'000);

        // Wrapped: the long line 7 takes many rows, its neighbours one or two.
        ASSERT_TRUE(renderer.wrap->wrapEnabled);
        TRY_VERIFY_WITH_TIMEOUT(renderer.isWrapping(), 10'000);
        pane->viewport()->repaint();
        const auto row7 = renderer.firstRow(7);
        const auto row8 = renderer.firstRow(8);
        ASSERT_TRUE(row7 && row8);
        EXPECT_GT(*row8 - *row7, 20);
        EXPECT_EQ(renderer.rowInfo(*row7 + 5), (render::RowInfo{7, 5}));
        EXPECT_GT(renderer.rowCount(renderer.snapshots().lines), 5'000);
        EXPECT_LE(renderer.documentSize(pane->viewport()->width()).width,
                  pane->viewport()->width());

        // The minimap shows beside the pane and draws bars.
        auto* minimap = window.minimap();
        ASSERT_NE(minimap, nullptr);
        EXPECT_TRUE(minimap->isVisible());
        EXPECT_GE(minimap->geometry().left(), pane->geometry().right());
        const QImage strip = minimap->grab().toImage();
        const QColor background = render::toQColor(render::EditorTheme::current().gutterBackground);
        int drawn = 0;
        for (int y = 20; y < strip.height(); y += 7) {
            drawn += QColor(strip.pixel(30, y)) != background ? 1 : 0;
        }
        EXPECT_GT(drawn, 10);

        // A click in its middle brings the middle of the document to the
        // middle of the pane.
        ASSERT_EQ(pane->scrollOriginY(), 0);
        QTest::mouseClick(minimap, Qt::LeftButton, Qt::NoModifier,
                          QPoint(minimap->width() / 2, minimap->height() / 2));
        EXPECT_GT(pane->scrollOriginY(), 0);
        pane->viewport()->repaint();
        const auto middle =
            renderer.lineForRow((pane->scrollOriginY() + pane->viewport()->height() / 2) /
                                static_cast<int64_t>(renderer.lineHeight));
        ASSERT_TRUE(middle);
        EXPECT_NEAR(static_cast<double>(*middle), 2'500.0, 500.0);
    }
    EXPECT_EQ(contentAndTime(path), before);
}

}  // namespace
}  // namespace tavrin::test
