// One line count on every surface of the window: the status bar, the
// gutter's numbers, Ctrl+End, Go to Line's limit and the filter's "of N
// lines", for texts with and without a final line break, in both index
// tiers, before and after typing at the end. A text that ends with a line
// break counts its line breaks (`wc -l`); one that does not, one more.

#include <QAbstractScrollArea>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <algorithm>

#include "WindowTestSupport.h"
#include "editor/ui/EditorView.h"
#include "findui/FilterBarView.h"
#include "findui/FilterController.h"
#include "platform/ByteCountFormatter.h"
#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"
#include "storage/InMemoryLineIndex.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/WindowLineCommands.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

using window::EditorWindowController;

int64_t linesOf(std::string_view text, char terminator) {
    const auto breaks = static_cast<int64_t>(std::count(text.begin(), text.end(), terminator));
    return breaks + (text.empty() || text.back() != terminator ? 1 : 0);
}

class WindowLineCountTest : public WindowTest {
protected:
    void TearDown() override {
        storage::setLineIndexTierBytesHook(nullptr);
        WindowTest::TearDown();
    }
    static void useDiskTier(bool on) {
        if (!on) {
            storage::setLineIndexTierBytesHook(nullptr);
            return;
        }
        storage::setLineIndexTierBytesHook([](uint64_t covered) {
            return std::max<uint64_t>(covered,
                                      storage::InMemoryLineIndex::kDiskTierLineThreshold *
                                          storage::InMemoryLineIndex::kBytesPerLineEstimate);
        });
    }
    static QWidget* pane(EditorWindowController& w) { return w.editorView().widget(); }
    void press(EditorWindowController& w, Qt::Key key,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QTest::keyClick(pane(w), key, modifiers);
        loop().runPending();
    }
    // Whether the gutter shows a number on a row.
    static bool numbered(EditorWindowController& w, int64_t row) {
        auto* area = qobject_cast<QAbstractScrollArea*>(pane(w));
        if (!area) {
            ADD_FAILURE() << "the pane is not a scroll area";
            return false;
        }
        const QImage image = area->viewport()->grab().toImage();
        auto& r = w.editorView().renderer();
        const int width = static_cast<int>(r.gutterWidth(r.snapshots().lines)) - 2;
        const int top = static_cast<int>(static_cast<double>(row) * r.lineHeight);
        const QColor ink = render::toQColor(render::EditorTheme::current().gutterText);
        for (int y = top + 1; y < top + static_cast<int>(r.lineHeight) - 1; ++y) {
            for (int x = 0; x < width; ++x) {
                const QColor c(image.pixel(x, y));
                if (std::abs(c.red() - ink.red()) <= 40 &&
                    std::abs(c.green() - ink.green()) <= 40 &&
                    std::abs(c.blue() - ink.blue()) <= 40)
                    return true;
            }
        }
        return false;
    }

    // Every surface agrees with the bytes.
    void expectOneCount(EditorWindowController& w, char terminator) {
        const std::string text = bytes(w);
        const int64_t n = linesOf(text, terminator);
        const bool endsWithBreak = !text.empty() && text.back() == terminator;
        ASSERT_EQ(w.tavrinDocument()->snapshot().lines().lineCount(), n);

        w.refreshStatus();
        const std::string count =
            platform::formatGroupedInteger(n) + (n == 1 ? " line" : " lines") + " \u00b7 ";
        EXPECT_NE(label(w).find(count), std::string::npos) << label(w);

        // The numbers end at n; the row of the end after a final line break
        // has none.
        auto& r = w.editorView().renderer();
        EXPECT_EQ(r.rowCount(r.snapshots().lines), n + (endsWithBreak ? 1 : 0));
        pane(w)->repaint();
        EXPECT_TRUE(numbered(w, n - 1));
        EXPECT_FALSE(numbered(w, n));

        // Ctrl+End: the end of the text, below the last line when it ends
        // with a line break.
        press(w, Qt::Key_End, Qt::ControlModifier);
        EXPECT_EQ(w.editorView().selection().head, text.size());
        auto* view = w.editorView().editorView();
        ASSERT_NE(view, nullptr);
        const auto caret = view->interaction().caretRect(text.size());
        ASSERT_TRUE(caret);
        EXPECT_EQ(caret->y, r.lineHeight * static_cast<double>(endsWithBreak ? n : n - 1));

        // Go to Line: line n exists, line n + 1 does not.
        w.lineCommands().jumpToLine(n - 1);
        EXPECT_FALSE(label(w).starts_with("Line ")) << label(w);
        w.lineCommands().jumpToLine(n);
        EXPECT_EQ(label(w),
                  "Line " + std::to_string(n + 1) + " doesn't exist \u2014 jumped to last line");
        w.statusBar()->clearMessage();

        // The filter counts the same lines (and goes again, showing them all).
        auto& filter = w.filter();
        filter.toggleFilterBar();
        QTest::keyClicks(filter.bar()->queryField(), "o");
        loop().advance(0.2);
        ASSERT_TRUE(loop().runUntil([&] { return !filter.controller().isFiltering; }));
        const auto counter = filter.bar()->counterLabel()->text().toStdString();
        EXPECT_TRUE(counter.ends_with(" of " + platform::formatGroupedInteger(n) + " lines"))
            << counter;
        filter.toggleFilterBar();
        loop().runPending();
        pane(w)->setFocus();
    }
};

TEST_F(WindowLineCountTest, EverySurfaceCountsTheSameLinesBeforeAndAfterTypingAtTheEnd) {
    const struct {
        const char* name;
        std::string text;
        std::string lineBreak;  // the file's line ending, which Return types
    } fixtures[] = {
        {"two lines", "hello\nworld\n", "\n"},   {"last line unended", "hello\nworld", "\n"},
        {"CR LF", "hello\r\nworld\r\n", "\r\n"}, {"CR", "hello\rworld\r", "\r"},
        {"one empty line", "\n", "\n"},          {"empty", "", "\n"},
    };
    for (const bool disk : {false, true}) {
        SCOPED_TRACE(disk ? "disk-backed index" : "in-memory index");
        useDiskTier(disk);
        for (const auto& f : fixtures) {
            SCOPED_TRACE(f.name);
            const char t = f.lineBreak.back();
            auto& w = open(std::string(disk ? "disk " : "") + f.name + ".txt", f.text);
            EXPECT_EQ(w.tavrinDocument()->makeDiagnostics().indexTierName.starts_with("2"), disk);
            expectOneCount(w, t);
            // A line break typed at the end, then removed again.
            press(w, Qt::Key_End, Qt::ControlModifier);
            press(w, Qt::Key_Return);
            EXPECT_EQ(bytes(w), f.text + f.lineBreak);
            expectOneCount(w, t);
            press(w, Qt::Key_End, Qt::ControlModifier);
            press(w, Qt::Key_Backspace);
            EXPECT_EQ(bytes(w), f.text);
            expectOneCount(w, t);
            // Text typed after a final line break is a new last line.
            press(w, Qt::Key_End, Qt::ControlModifier);
            QTest::keyClicks(pane(w), "x");
            loop().runPending();
            EXPECT_EQ(bytes(w), f.text + "x");
            expectOneCount(w, t);
        }
    }
}

}  // namespace
}  // namespace tavrin::test
