#pragma once
// The shared fixture of the interface tests: one offscreen QApplication per
// process, documents opened from real files in a temporary folder with the
// real engines behind them, and a read-only text pane showing each in a
// window, with helpers to read its pixels.

#include <QApplication>
#include <QImage>
#include <QSize>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport.h"
#include "document/LargeFileOpenMode.h"
#include "render/ui/PaneDocument.h"

namespace tavrin::test {

// The process's QApplication (offscreen), made on first use.
QApplication& uiApplication();

// A generated log of `lines` lines: ISO timestamps, a level word, a thread,
// a source path and key=value fields; every 7th line is an ERROR, every 5th
// (not 7th) a WARN. Deterministic.
std::string generatedLog(int64_t lines);
// The level of line `n` of generatedLog (0-based): "ERROR", "WARN" or other.
std::string generatedLogLevel(int64_t n);

class PaneTest : public ManualLoopTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Opens a document on a new file named `name` holding `bytes` and shows
    // it in a pane of `size` in a window of its own. The index is built
    // unless asked otherwise.
    // The document is read-only unless another open mode is asked for.
    render::PaneDocument& openPane(
        std::string_view bytes, const std::string& name = "doc.log", QSize size = QSize(800, 400),
        bool buildIndex = true,
        document::LargeFileOpenMode mode = document::LargeFileOpenMode::readOnlyInspect());
    // Opens a document on an existing file.
    render::PaneDocument& openPaneOnFile(
        const fs::path& path, QSize size = QSize(800, 400), bool buildIndex = true,
        document::LargeFileOpenMode mode = document::LargeFileOpenMode::readOnlyInspect());
    void buildIndex(render::PaneDocument& pane);

    // The pane's pixels as painted now.
    QImage grab(render::PaneDocument& pane);
    // Top of row `row` in the pane (viewport coordinates) at its origin.
    static int rowTop(render::PaneDocument& pane, int64_t row);
    // Whether some pixel of the rectangle has (about) this colour.
    static bool containsColor(const QImage& image, const QRect& rect, const QColor& color,
                              int tolerance = 6);
    static int countColor(const QImage& image, const QRect& rect, const QColor& color,
                          int tolerance = 6);

    TempDir dir;
    std::vector<std::unique_ptr<render::PaneDocument>> panes;
    std::vector<std::unique_ptr<QWidget>> windows;
};

}  // namespace tavrin::test

namespace tavrin::test {

// The colour the painter leaves after filling these colours in order on
// one pixel (alpha compositing exactly as in a frame).
QColor composite(std::initializer_list<QColor> layers);

}  // namespace tavrin::test
