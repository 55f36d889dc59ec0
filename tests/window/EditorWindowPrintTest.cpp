// Printing: what is printed (the whole document up to 10 MiB, otherwise the
// first pane's selection or the lines around its visible area), "Nothing to
// print", the printout itself as a PDF, painted a slice of pages per turn of
// the main loop behind a progress panel whose Cancel leaves no file, and the
// page settings of Page Setup reaching the next print.

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QPageLayout>
#include <QPrinter>
#include <QRegularExpression>

#include "WindowTestSupport.h"
#include "render/ui/FixedPitchFont.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/EditorWindowTesting.h"
#include "window/PrintJob.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"
#include "window/WindowPrinting.h"

namespace tavrin::test {
namespace {

using window::EditorWindowController;

class EditorWindowPrintTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        savedLayout = window::WindowPrinting::sharedPageLayout();
        // The print dialog: records the job and answers with `accept`,
        // printing into `pdf` when it accepts.
        host->onPrintPanel = [this](QWidget*, QPrinter& printer, const std::string& text,
                                    std::function<void(bool)> completion) {
            jobs.push_back({printer.docName().toStdString(), text});
            if (accept) {
                printer.setOutputFormat(QPrinter::PdfFormat);
                printer.setOutputFileName(QString::fromStdString(pdf.string()));
            }
            completion(accept);
        };
    }
    void TearDown() override {
        window::WindowPrinting::sharedPageLayout() = savedLayout;
        WindowTest::TearDown();
    }
    // The progress panel: records what it shows, presses Cancel when it
    // shows page `cancelAtPage`.
    struct Panel {
        std::vector<int> pages;
        bool closed = false;
        std::function<void()> cancel;
    };
    struct FakePanel final : window::PrintProgressPanel {
        FakePanel(Panel& panel, int cancelAt) : panel(panel), cancelAt(cancelAt) {}
        void update(int pagesPainted, double) override {
            panel.pages.push_back(pagesPainted);
            if (cancelAt > 0 && pagesPainted >= cancelAt) panel.cancel();
        }
        void close() override { panel.closed = true; }
        Panel& panel;
        int cancelAt;
    };
    void installProgressPanel() {
        host->onPrintProgress = [this](QWidget*, const std::string& title,
                                       std::function<void()> cancel) {
            panels.push_back(std::make_unique<Panel>());
            panels.back()->cancel = std::move(cancel);
            panelTitles.push_back(title);
            return std::make_unique<FakePanel>(*panels.back(), cancelAtPage);
        };
    }
    // The page size of the first page of a PDF, in points.
    static std::pair<double, double> pdfPageSize(const fs::path& path) {
        static const QRegularExpression box(
            QStringLiteral(R"(/MediaBox \[\s*0\s+0\s+([\d.]+)\s+([\d.]+)\s*\])"));
        const auto match = box.match(QString::fromLatin1(readFile(path)));
        if (!match.hasMatch()) return {0, 0};
        return {match.captured(1).toDouble(), match.captured(2).toDouble()};
    }
    // Lines "line 0000000\n" (13 bytes each) up to at least `size` bytes,
    // cut to exactly `size`.
    static std::string numbered(uint64_t size) {
        std::string text;
        text.reserve(size + 16);
        char buffer[32];
        for (int i = 0; text.size() < size; ++i) {
            std::snprintf(buffer, sizeof buffer, "line %07d\n", i);
            text += buffer;
        }
        text.resize(size);
        return text;
    }
    static int pdfPages(const fs::path& path) {
        const std::string bytes = readFile(path);
        int pages = 0;
        for (size_t at = bytes.find("/Type /Page"); at != std::string::npos;
             at = bytes.find("/Type /Page", at + 1)) {
            if (bytes.compare(at, 12, "/Type /Pages") != 0) ++pages;
        }
        return pages;
    }

    struct Job {
        std::string title;
        std::string text;
    };
    std::vector<Job> jobs;
    bool accept = false;
    fs::path pdf = dir / "out.pdf";
    QPageLayout savedLayout;
    std::vector<std::unique_ptr<Panel>> panels;
    std::vector<std::string> panelTitles;
    int cancelAtPage = 0;
};

TEST_F(EditorWindowPrintTest, UpTo10MiBPrintsInFullAboveItAsksWhatToPrint) {
    constexpr uint64_t kLimit = 10'485'760;
    auto& whole = open("whole.txt", numbered(kLimit));
    whole.testing().printing().printDocument();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(dialogs->alerts.empty());
    EXPECT_EQ(jobs[0].title, "whole.txt");
    EXPECT_EQ(jobs[0].text.size(), kLimit);
    EXPECT_EQ(jobs[0].text, bytes(whole));

    auto& large = open("large.txt", numbered(kLimit + 1));
    dialogs->answers.push_back(2);  // Cancel
    large.testing().printing().printDocument();
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    const auto& alert = dialogs->alerts[0];
    EXPECT_EQ(alert.message, "File too large to print in full");
    EXPECT_EQ(alert.informative,
              "\u201Clarge.txt\u201D is 10.5 MB. Print the current selection or the visible range "
              "instead.");
    EXPECT_EQ(alert.buttons,
              (std::vector<std::string>{"Print Visible Range", "Print Selection", "Cancel"}));
    // Only a caret: Print Selection is disabled.
    EXPECT_EQ(alert.disabledButtons, std::vector<size_t>{1});
    EXPECT_EQ(jobs.size(), 1u);

    // With a selection it prints exactly those bytes, whichever way it runs.
    large.editorView().setSelection({2'000'011, 1'999'998});
    dialogs->answers.push_back(1);
    large.testing().printing().printDocument();
    EXPECT_TRUE(dialogs->alerts.back().disabledButtons.empty());
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1].text, "line 0153846\n");
    EXPECT_EQ(jobs[1].title, "large.txt");
}

TEST_F(EditorWindowPrintTest, TheVisibleRangeCoversTheScreenAndTwoScreensAround) {
    auto& window = open("range.txt", numbered(11'000'000));
    auto& pane = *qobject_cast<render::TextPane*>(window.editorView().widget());
    const double lineHeight = window.editorView().renderer().lineHeight;
    const auto screenLines = static_cast<int64_t>(pane.visibleDocRect().height / lineHeight);
    ASSERT_GT(screenLines, 10);
    auto firstLineOf = [](const std::string& text) { return std::stoll(text.substr(5, 7)); };
    auto lineCount = [](const std::string& text) {
        return static_cast<int64_t>(std::ranges::count(text, '\n'));
    };

    // At the top: the screen and about two screens below it.
    std::string top = window.testing().printing().visibleRangeText();
    EXPECT_EQ(firstLineOf(top), 0);
    EXPECT_GE(lineCount(top), 3 * screenLines);
    EXPECT_LE(lineCount(top), 3 * screenLines + 3);
    EXPECT_TRUE(top.ends_with("\n"));

    // In the middle: two screens above as well.
    window.editorView().setScrollOffsetY(400'000 * lineHeight);
    loop().runPending();
    std::string middle = window.testing().printing().visibleRangeText();
    EXPECT_NEAR(firstLineOf(middle), 400'000 - 2 * screenLines, 3);
    EXPECT_GE(lineCount(middle), 5 * screenLines);
    EXPECT_LE(lineCount(middle), 5 * screenLines + 6);

    // The alert's first button prints it.
    dialogs->answers.push_back(0);
    window.testing().printing().printDocument();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].text, middle);
}

TEST_F(EditorWindowPrintTest, AnEmptyDocumentHasNothingToPrint) {
    auto& window = open("empty.txt", "");
    window.testing().printing().printDocument();
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(label(window), "Nothing to print");
    loop().advance(window::StatusBarView::kMessageSeconds + 0.1);
    loop().runPending();
    EXPECT_NE(label(window), "Nothing to print");
}

TEST_F(EditorWindowPrintTest, PrintsPagesOfWrappedMonospacedText) {
    accept = true;
    installProgressPanel();
    // Rows of the fixed font at 10 points on the default page, measured as
    // the printer measures them (whatever face the machine resolves).
    QPrinter printer(QPrinter::HighResolution);
    printer.setPageLayout(window::WindowPrinting::sharedPageLayout());
    QFont font = render::fixedPitchFont();
    font.setPointSizeF(10);
    const QFontMetricsF metrics(font, &printer);
    const QRectF page = printer.pageRect(QPrinter::DevicePixel);
    const auto rowsPerPage = static_cast<int>(page.height() / metrics.height());
    const auto columns = static_cast<int>(page.width() / metrics.horizontalAdvance(u'x'));
    ASSERT_GT(rowsPerPage, 20);
    ASSERT_GT(columns, 20);
    auto pagesFor = [&](int rows) { return (rows + rowsPerPage - 1) / rowsPerPage; };

    struct Case {
        const char* name;
        std::string text;
        int rows;
    };
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += "2026-12-13 10:00:00 INFO request " + std::to_string(i) + "\r\n";
    const int wideRows = (100'000 + columns - 1) / columns;
    const std::vector<Case> cases{
        {"lines.log", lines, 200},
        // Empty lines take a row each.
        {"blank.txt", "first\n" + std::string(199, '\n'), 200},
        // One line far wider than the paper wraps instead of running off it,
        // laid out a piece at a time.
        {"wide.txt", std::string(100'000, 'x') + "\n", wideRows},
        {"short.txt", "one page\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pdf);
        panels.clear();
        auto& window = open(c.name, c.text);
        window.testing().printing().printDocument();
        ASSERT_EQ(jobs.back().title, c.name);
        loop().runPending();
        ASSERT_TRUE(fs::exists(pdf));
        EXPECT_TRUE(readFile(pdf).starts_with("%PDF"));
        EXPECT_NEAR(pdfPages(pdf), pagesFor(c.rows), 1);
        if (pagesFor(c.rows) == 1) {
            EXPECT_EQ(pdfPages(pdf), 1);
            EXPECT_TRUE(panels.empty());  // one page needs no progress panel
        } else {
            ASSERT_EQ(panels.size(), 1u);
            EXPECT_EQ(panelTitles.back(), c.name);
            EXPECT_TRUE(panels[0]->closed);
            // The first page, then a slice of pages per turn of the loop.
            ASSERT_FALSE(panels[0]->pages.empty());
            EXPECT_EQ(panels[0]->pages.front(), 1);
            for (size_t i = 1; i < panels[0]->pages.size(); ++i)
                EXPECT_EQ(panels[0]->pages[i],
                          panels[0]->pages[i - 1] + window::PrintJob::kPagesPerSlice);
        }
    }
    // The printer gets pages; cancelling the dialog prints nothing.
    accept = false;
    fs::remove(pdf);
    open("cancel.txt", "text\n").testing().printing().printDocument();
    EXPECT_FALSE(fs::exists(pdf));
}

TEST_F(EditorWindowPrintTest, CancelStopsAMultiPageJobAndLeavesNoFile) {
    accept = true;
    installProgressPanel();
    std::string text;
    for (int i = 0; i < 5'000; ++i) text += "row " + std::to_string(i) + "\n";
    auto& window = open("long.txt", text);
    cancelAtPage = 1 + window::PrintJob::kPagesPerSlice;
    window.testing().printing().printDocument();
    // Only the first page is painted before the loop turns.
    ASSERT_EQ(panels.size(), 1u);
    EXPECT_EQ(panels[0]->pages, std::vector<int>{1});
    EXPECT_FALSE(panels[0]->closed);
    loop().runPending();
    // Cancel on the second slice: no further slice runs, the panel closes
    // and the half-written PDF is gone, with nothing reported.
    EXPECT_EQ(panels[0]->pages, (std::vector<int>{1, cancelAtPage}));
    EXPECT_TRUE(panels[0]->closed);
    EXPECT_FALSE(fs::exists(pdf));
    EXPECT_NE(label(window), "Nothing to print");

    // The next print runs to its end.
    cancelAtPage = 0;
    window.testing().printing().printDocument();
    loop().runPending();
    ASSERT_EQ(panels.size(), 2u);
    EXPECT_TRUE(panels[1]->closed);
    EXPECT_GT(pdfPages(pdf), 2 * window::PrintJob::kPagesPerSlice);
}

TEST_F(EditorWindowPrintTest, PageSetupChangesTheNextPrint) {
    accept = true;
    installProgressPanel();
    auto& window = open("setup.txt", "some text\n");
    // The page setup dialog is answered with `acceptSetup` after switching
    // to landscape.
    bool acceptSetup = false;
    QWidget* sheetOf = nullptr;
    host->onPageSetup = [&](QWidget* parent, const QPageLayout& layout,
                            std::function<void(std::optional<QPageLayout>)> completion) {
        sheetOf = parent;
        QPageLayout landscape = layout;
        landscape.setOrientation(QPageLayout::Landscape);
        completion(acceptSetup ? std::optional(landscape) : std::nullopt);
    };
    auto printedSize = [&] {
        fs::remove(pdf);
        window.testing().printing().printDocument();
        loop().runPending();
        return pdfPageSize(pdf);
    };
    const auto [portraitWidth, portraitHeight] = printedSize();
    ASSERT_GT(portraitHeight, portraitWidth);

    // Cancelled: the settings stay.
    window::WindowPrinting::runPageLayout(window.host(), window.window());
    EXPECT_EQ(sheetOf, window.window());
    EXPECT_EQ(printedSize(), std::make_pair(portraitWidth, portraitHeight));

    acceptSetup = true;
    window::WindowPrinting::runPageLayout(window.host(), window.window());
    EXPECT_EQ(window::WindowPrinting::sharedPageLayout().orientation(), QPageLayout::Landscape);
    const auto [width, height] = printedSize();
    EXPECT_DOUBLE_EQ(width, portraitHeight);
    EXPECT_DOUBLE_EQ(height, portraitWidth);
}

}  // namespace
}  // namespace tavrin::test
