/*
 * Sets up what an interface test needs: an application, a deterministic log to open, and a
 * document shown in a real window. An open goes from bytes to a file, then to a document, a pane
 * inside a window and, if asked, a finished line index. The fixture's two vectors keep panes and
 * windows alive until teardown. Pixel checks then grab the viewport and count matching pixels,
 * with rowTop giving the place to look and composite the colour to expect.
 */
#include "UiTestSupport.h"

#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>

#include "document/TavrinDocument.h"
#include "render/EditorTheme.h"

namespace tavrin::test {

QApplication& uiApplication() {
    static int argc = 1;
    static char name[] = "tavrin-ui-test";
    // QApplication keeps referring to argc and argv, so these are static and outlive the call.
    static char* argv[] = {name, nullptr};
    static QApplication* instance = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    return *instance;
}

std::string generatedLogLevel(int64_t n) {
    // The order decides overlaps: 31 fits both this test and the next (31 % 7 is 3, 31 % 5 is 1)
    // and is an ERROR.
    if (n % 7 == 3) return "ERROR";
    if (n % 5 == 1) return "WARN";
    return n % 3 == 0 ? "DEBUG" : "INFO";
}

std::string generatedLog(int64_t lines) {
    std::string out;
    out.reserve(static_cast<size_t>(lines) * 110);
    char buffer[256];
    for (int64_t n = 0; n < lines; ++n) {
        const int64_t seconds = n * 3;
        std::snprintf(buffer, sizeof buffer,
                      "2026-01-01T%02lld:%02lld:%02lld.%03lldZ %-5s [worker-%lld] "
                      "/srv/app/handlers/user.go:%lld request done user=u%lld took=%lldms\n",
                      static_cast<long long>(seconds / 3600 % 24),
                      static_cast<long long>(seconds / 60 % 60),
                      static_cast<long long>(seconds % 60), static_cast<long long>(n % 1000),
                      generatedLogLevel(n).c_str(), static_cast<long long>(n % 13),
                      static_cast<long long>(100 + n % 50), static_cast<long long>(1000 + n),
                      static_cast<long long>(n % 2000));
        out += buffer;
    }
    return out;
}

void PaneTest::SetUp() {
    uiApplication();
    ManualLoopTest::SetUp();
}

void PaneTest::TearDown() {
    for (auto& pane : panes) {
        if (pane && pane->document()) pane->document()->tearDown();
    }
    // Panes go before windows: the layout made each pane widget a child of its window, so clearing
    // windows first would delete widgets under live PaneDocuments.
    panes.clear();
    windows.clear();
    ManualLoopTest::TearDown();
}

render::PaneDocument& PaneTest::openPane(std::string_view bytes, const std::string& name,
                                         QSize size, bool build, document::LargeFileOpenMode mode) {
    const fs::path path = dir / name;
    writeFile(path, bytes);
    return openPaneOnFile(path, size, build, mode);
}

render::PaneDocument& PaneTest::openPaneOnFile(const fs::path& path, QSize size, bool build,
                                               document::LargeFileOpenMode mode) {
    auto opened = document::TavrinDocument::open(path, mode, storage::DetectedEncoding::utf8);
    if (!opened) {
        ADD_FAILURE() << opened.error().description();
        // The function must return a reference, and without a document there is none to give.
        std::abort();
    }
    auto window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto pane = std::make_unique<render::PaneDocument>(*opened, window.get());
    layout->addWidget(pane->pane());
    window->resize(size);
    window->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    windows.push_back(std::move(window));
    panes.push_back(std::move(pane));
    // The vector holds pointers, so this reference survives later opens and lasts until TearDown.
    auto& result = *panes.back();
    if (build) buildIndex(result);
    return result;
}

void PaneTest::buildIndex(render::PaneDocument& pane) {
    bool done = false;
    pane.document()->indexUpkeep().startBuild(
        [&done](const storage::LineIndexSnapshot& s) { done = done || s.isComplete; });
    ASSERT_TRUE(loop().runUntil([&] { return done; }));
    loop().runPending();
}

QImage PaneTest::grab(render::PaneDocument& pane) {
    return pane.pane()->viewport()->grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

int PaneTest::rowTop(render::PaneDocument& pane, int64_t row) {
    const auto& r = pane.renderer();
    // Subtracts before narrowing to int, so far rows near the scroll origin still fit. With a line
    // height of 18 and an origin of 50, row 10 is at 130; rows above the origin are negative.
    return static_cast<int>(static_cast<double>(row) * r.lineHeight -
                            static_cast<double>(pane.pane()->scrollOriginY()));
}

namespace {
bool near(QRgb pixel, const QColor& color, int tolerance) {
    // Each channel must be within the tolerance by itself; alpha is not compared.
    return std::abs(qRed(pixel) - color.red()) <= tolerance &&
           std::abs(qGreen(pixel) - color.green()) <= tolerance &&
           std::abs(qBlue(pixel) - color.blue()) <= tolerance;
}
}  // namespace

int PaneTest::countColor(const QImage& image, const QRect& rect, const QColor& color,
                         int tolerance) {
    int count = 0;
    // Clipping keeps pixel() inside the image; a rectangle wholly outside it counts 0.
    const QRect area = rect.intersected(image.rect());
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (near(image.pixel(x, y), color, tolerance)) ++count;
        }
    }
    return count;
}

bool PaneTest::containsColor(const QImage& image, const QRect& rect, const QColor& color,
                             int tolerance) {
    return countColor(image, rect, color, tolerance) > 0;
}

}  // namespace tavrin::test

namespace tavrin::test {

QColor composite(std::initializer_list<QColor> layers) {
    QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
    // The base is opaque black, so a translucent first layer is darkened by it: white at alpha 128
    // gives a mid grey.
    image.fill(Qt::black);
    QPainter painter(&image);
    for (const auto& color : layers) painter.fillRect(QRectF(0, 0, 1, 1), color);
    painter.end();
    return QColor(image.pixel(0, 0));
}

}  // namespace tavrin::test
