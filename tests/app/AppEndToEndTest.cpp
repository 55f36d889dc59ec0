// The real application window on a generated log of a few hundred MB: the
// first screen is painted before the index is complete, Ctrl+End reaches the
// last line, ERROR rows are tinted, and the file on disk is never written.

#include <QTest>

#include <sys/stat.h>

#include <fstream>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "UiTestSupport.h"
#include "app/Application.h"
#include "app/MainWindow.h"
#include "app/QtMainLoop.h"
#include "render/ui/QtConversions.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::test {
namespace {

struct FileState {
    uint64_t size = 0;
    int64_t seconds = 0;
    int64_t nanoseconds = 0;
    std::string head;
    std::string tail;
    bool operator==(const FileState&) const = default;
};

FileState stateOf(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    FileState state{
        static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, {}, {}};
    std::ifstream in(path, std::ios::binary);
    state.head.resize(1 << 20);
    in.read(state.head.data(), static_cast<std::streamsize>(state.head.size()));
    in.seekg(-(1 << 20), std::ios::end);
    state.tail.resize(1 << 20);
    in.read(state.tail.data(), static_cast<std::streamsize>(state.tail.size()));
    return state;
}

class AppEndToEndTest : public AppHomeTest {
protected:
};

TEST_F(AppEndToEndTest, ALargeLogScrollsToItsEndWhileTheFileStaysUntouched) {
    const fs::path path = home->path() / "big.log";
    int64_t lines = 0;
    {
        std::ofstream out(path, std::ios::binary);
        const std::string block = generatedLog(100'000);
        for (int i = 0; i < 28; ++i) out << block;  // about 300 MB
        lines = 28 * 100'000;
    }
    const FileState before = stateOf(path);

    {
        app::MainWindow window;
        window.resize(1000, 600);
        bool paintedWhileIndexing = false;
        // The index build waits until the first screen has been painted.
        HeldPool held;
        ASSERT_FALSE(window.showDocument(path));
        auto* paneDocument = window.paneDocument();
        ASSERT_NE(paneDocument, nullptr);
        auto* pane = paneDocument->pane();
        QObject::connect(pane, &render::TextPane::framePainted, pane, [&](double) {
            if (!paneDocument->isIndexComplete()) paintedWhileIndexing = true;
        });
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        pane->viewport()->repaint();
        EXPECT_TRUE(paintedWhileIndexing);
        held.release();

        TRY_VERIFY_WITH_TIMEOUT(paneDocument->isIndexComplete(), 120'000);
        QTest::keyClick(pane, Qt::Key_End, Qt::ControlModifier);
        auto& renderer = paneDocument->renderer();
        const int64_t h = static_cast<int64_t>(renderer.lineHeight);
        const int64_t lastRow = (pane->scrollOriginY() + pane->viewport()->height()) / h - 1;
        // The last line shows, and below it the row that holds the end of
        // the text after its final line break.
        EXPECT_EQ(renderer.lineForRow(lastRow - 1), lines - 1);
        EXPECT_EQ(renderer.lineForRow(lastRow), lines);

        // ERROR rows of the last screen are tinted, the others are not.
        const QImage image = pane->viewport()->grab().toImage();
        const auto bg = render::toQColor(render::EditorTheme::lightTheme().background);
        const auto red =
            render::toQColor(render::systemColor(render::SystemColor::red, false).withAlpha(0.08));
        int tinted = 0;
        for (int64_t row = pane->scrollOriginY() / h + 1; row < lastRow; ++row) {
            const int64_t line = *renderer.lineForRow(row);
            const int y = static_cast<int>(row * h - pane->scrollOriginY()) + 2;
            const QColor pixel(image.pixel(image.width() - 4, y));
            const std::string level = generatedLogLevel(line % 100'000);
            if (level == "ERROR") {
                EXPECT_EQ(pixel, composite({bg, red})) << line;
                ++tinted;
            } else if (level != "WARN") {
                EXPECT_EQ(pixel, bg) << line;
            }
        }
        EXPECT_GT(tinted, 0);
    }
    EXPECT_EQ(stateOf(path), before);
}

TEST_F(AppEndToEndTest, TheFirstFileArgumentIsShown) {
    EXPECT_EQ(app::firstFileArgument({"tavrin", "--verbose", "a.log", "b.log"}), fs::path("a.log"));
    EXPECT_EQ(app::firstFileArgument({"tavrin", "--", "-dash.log"}), fs::path("-dash.log"));
    EXPECT_FALSE(app::firstFileArgument({"tavrin"}));
    // Names are the bytes the system gave, UTF-8 or not.
    EXPECT_EQ(app::fileArguments({"tavrin", "x\xFF.log", "caf\xC3\xA9.txt"}),
              (std::vector<fs::path>{"x\xFF.log", "caf\xC3\xA9.txt"}));
    app::MainWindow window;
    const auto error = window.showDocument(home->path() / "missing.log");
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("Failed to open document: "), std::string::npos);
    EXPECT_EQ(window.paneDocument(), nullptr);
}

}  // namespace
}  // namespace tavrin::test
