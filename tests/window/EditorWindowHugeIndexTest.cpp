// The window on texts of 2^31 ± 1 and 2^32 (+ 1) lines: the status bar's
// count, the gutter, Ctrl+End, the scroll bar and Go To carry line numbers
// and offsets past the 32-bit boundaries. The text is a sparse file of
// two-byte lines whose index a synthetic storage stands in for (scanning it
// would take minutes).

#include <QScrollBar>
#include <QTest>

#include <cmath>
#include <string>
#include <variant>

#include "WindowTestSupport.h"
#include "document/TavrinDocumentTesting.h"
#include "editor/ui/EditorView.h"
#include "lognav/GoToTarget.h"
#include "platform/ByteCountFormatter.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "support/SyntheticLineIndex.h"
#include "window/WindowLineCommands.h"
#include "window/WindowLogNav.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

using document::LargeFileOpenMode;
using document::TavrinDocument;
using storage::Selection;
using window::EditorWindowController;

constexpr int64_t kTwo31 = int64_t{1} << 31;
constexpr int64_t kTwo32 = int64_t{1} << 32;

class WindowHugeIndexTest : public WindowTest {
protected:
    // A shown window on a sparse text of `lines` two-byte lines, its index
    // built (synthetic).
    EditorWindowController& openLines(int64_t lines) {
        const fs::path path = dir / ("lines-" + std::to_string(lines) + ".txt");
        EXPECT_TRUE(writeSparseLines(path, lines));
        auto document = TavrinDocument::open(path, LargeFileOpenMode::wholeFileVirtual());
        EXPECT_TRUE(document.has_value());
        using document::TavrinDocumentTesting;
        TavrinDocumentTesting::useLineIndex(
            **document, syntheticLineIndex(TavrinDocumentTesting::pieceTable(**document), lines));
        controllers.push_back(std::make_unique<EditorWindowController>(*document, host));
        auto& w = *controllers.back();
        w.window()->resize(900, 500);
        w.window()->show();
        waitForIndexOf(w);
        return w;
    }
    void goTo(EditorWindowController& w, const std::string& text) {
        const auto parsed = lognav::GoToTarget::parse(text);
        ASSERT_TRUE(std::holds_alternative<lognav::GoToTarget>(parsed)) << text;
        w.logNav().carryOut(std::get<lognav::GoToTarget>(parsed));
        loop().runPending();
    }
    static std::string position(EditorWindowController& w) {
        return w.statusBar()->positionLabel->text().toStdString();
    }
};

TEST_F(WindowHugeIndexTest, LineNumbersAndOffsetsPastThe32BitBoundaries) {
    for (const int64_t n : {kTwo31 - 1, kTwo31, kTwo31 + 1, kTwo32, kTwo32 + 1}) {
        SCOPED_TRACE(n);
        auto& w = openLines(n);
        const auto length = static_cast<uint64_t>(n) * 2;
        ASSERT_EQ(w.tavrinDocument()->snapshot().pieces().totalLength, length);
        const std::string count = platform::formatGroupedInteger(n);

        // The status bar: the exact count, no estimate, no progress.
        w.statusBar()->clearMessage();
        w.refreshStatus();
        EXPECT_NE(label(w).find(count + " lines \u00b7 "), std::string::npos) << label(w);
        EXPECT_EQ(label(w).find('~'), std::string::npos) << label(w);
        EXPECT_EQ(label(w).find("Indexing"), std::string::npos) << label(w);

        // The gutter has room for the last line's number.
        auto& renderer = w.editorView().renderer();
        const auto lines = renderer.snapshots().lines;
        EXPECT_EQ(render::ViewportRenderer::gutterLabel(n - 1, lines.lineCount()),
                  QString::number(n));
        EXPECT_GE(renderer.gutterWidth(lines),
                  static_cast<double>(std::to_string(n).size()) * renderer.digitWidth);

        // Ctrl+End: the caret on the row below the last line, the view and
        // the scroll bar at their ends.
        auto* pane = qobject_cast<render::TextPane*>(w.editorView().widget());
        ASSERT_NE(pane, nullptr);
        QTest::keyClick(pane, Qt::Key_End, Qt::ControlModifier);
        loop().runPending();
        EXPECT_EQ(w.editorView().selection(), (Selection{length, length}));
        auto* view = w.editorView().editorView();
        ASSERT_NE(view, nullptr);
        const auto caret = view->interaction().caretRect(length);
        ASSERT_TRUE(caret);
        EXPECT_EQ(caret->y, renderer.lineHeight * static_cast<double>(n));
        EXPECT_EQ(pane->scrollOriginY(), pane->maximumOriginY());
        const QScrollBar* bar = pane->verticalScrollBar();
        EXPECT_EQ(bar->value(), bar->maximum());
        EXPECT_LE(bar->maximum(), render::TextPane::kScrollBarSteps);
        const auto top = pane->topLine();
        ASSERT_TRUE(top);
        EXPECT_GT(*top, n - 64);
        EXPECT_LE(*top, n);
        EXPECT_EQ(position(w), "Ln " + platform::formatGroupedInteger(n + 1) + ", Col 1");

        // The scroll bar's middle shows the middle lines.
        pane->verticalScrollBar()->setValue(bar->maximum() / 2);
        const auto middle = pane->topLine();
        ASSERT_TRUE(middle);
        EXPECT_LT(std::abs(*middle - n / 2), 256) << *middle;

        // Go To the last line, past it, and to the last byte.
        goTo(w, std::to_string(n));
        EXPECT_EQ(w.editorView().selection(), (Selection{length - 2, length - 1}));
        EXPECT_EQ(position(w), "Ln " + count + ", Col 2");
        EXPECT_FALSE(label(w).starts_with("Line ")) << label(w);
        goTo(w, std::to_string(n + 1));
        EXPECT_EQ(label(w),
                  "Line " + std::to_string(n + 1) + " doesn't exist \u2014 jumped to last line");
        w.statusBar()->clearMessage();
        goTo(w, "b" + std::to_string(length - 1));
        EXPECT_EQ(w.editorView().selection().head, length - 1);
        EXPECT_EQ(position(w), "Ln " + count + ", Col 2");
        w.lineCommands().jumpToLine(kTwo31);
        if (n > kTwo31) {
            EXPECT_EQ(w.editorView().selection().anchor, static_cast<uint64_t>(kTwo31) * 2);
            EXPECT_EQ(position(w), "Ln " + platform::formatGroupedInteger(kTwo31 + 1) + ", Col 2");
        }
        w.closeWindow();
        controllers.clear();
    }
}

}  // namespace
}  // namespace tavrin::test
