// Printing: what is printed (the whole document up to 10 MiB, otherwise the
// first pane's selection or the lines around its visible area), "Nothing to
// print", and the printout itself as a PDF.

#include <gtest/gtest.h>

#include <QPrinter>

#include "WindowTestSupport.h"
#include "render/ui/TextPane.h"

namespace tavrin::test {
namespace {

using window::EditorWindowController;

class EditorWindowPrintTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        saved = EditorWindowController::printPanelPresenter();
        // The print dialog: records the job and answers with `accept`,
        // printing into `pdf` when it accepts.
        EditorWindowController::printPanelPresenter() =
            [this](QWidget*, QPrinter& printer, const std::string& text,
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
        EditorWindowController::printPanelPresenter() = saved;
        WindowTest::TearDown();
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
    std::function<void(QWidget*, QPrinter&, const std::string&, std::function<void(bool)>)> saved;
};

TEST_F(EditorWindowPrintTest, UpTo10MiBPrintsInFullAboveItAsksWhatToPrint) {
    constexpr uint64_t kLimit = 10'485'760;
    auto& whole = open("whole.txt", numbered(kLimit));
    whole.printDocument();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(dialogs->alerts.empty());
    EXPECT_EQ(jobs[0].title, "whole.txt");
    EXPECT_EQ(jobs[0].text.size(), kLimit);
    EXPECT_EQ(jobs[0].text, bytes(whole));

    auto& large = open("large.txt", numbered(kLimit + 1));
    dialogs->answers.push_back(2);  // Cancel
    large.printDocument();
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
    large.printDocument();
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
    std::string top = window.visibleRangeText();
    EXPECT_EQ(firstLineOf(top), 0);
    EXPECT_GE(lineCount(top), 3 * screenLines);
    EXPECT_LE(lineCount(top), 3 * screenLines + 3);
    EXPECT_TRUE(top.ends_with("\n"));

    // In the middle: two screens above as well.
    window.editorView().setScrollOffsetY(400'000 * lineHeight);
    loop().runPending();
    std::string middle = window.visibleRangeText();
    EXPECT_NEAR(firstLineOf(middle), 400'000 - 2 * screenLines, 3);
    EXPECT_GE(lineCount(middle), 5 * screenLines);
    EXPECT_LE(lineCount(middle), 5 * screenLines + 6);

    // The alert's first button prints it.
    dialogs->answers.push_back(0);
    window.printDocument();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].text, middle);
}

TEST_F(EditorWindowPrintTest, AnEmptyDocumentHasNothingToPrint) {
    auto& window = open("empty.txt", "");
    window.printDocument();
    EXPECT_TRUE(jobs.empty());
    EXPECT_EQ(label(window), "Nothing to print");
    loop().advance(EditorWindowController::kMessageSeconds + 0.1);
    loop().runPending();
    EXPECT_NE(label(window), "Nothing to print");
}

TEST_F(EditorWindowPrintTest, PrintsPagesOfWrappedMonospacedText) {
    accept = true;
    struct Case {
        const char* name;
        std::string text;
    };
    std::string lines;
    for (int i = 0; i < 200; ++i)
        lines += "2026-12-13 10:00:00 INFO request " + std::to_string(i) + "\n";
    const std::vector<Case> cases{
        {"lines.log", lines},
        // One line far wider than the paper wraps instead of running off it.
        {"wide.txt", std::string(20'000, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(pdf);
        auto& window = open(c.name, c.text);
        window.printDocument();
        ASSERT_EQ(jobs.back().title, c.name);
        ASSERT_TRUE(fs::exists(pdf));
        EXPECT_TRUE(readFile(pdf).starts_with("%PDF"));
        EXPECT_GE(pdfPages(pdf), 3);
        EXPECT_LE(pdfPages(pdf), 8);
    }
    // The printer gets pages; cancelling the dialog prints nothing.
    accept = false;
    fs::remove(pdf);
    open("cancel.txt", "text\n").printDocument();
    EXPECT_FALSE(fs::exists(pdf));
}

}  // namespace
}  // namespace tavrin::test
