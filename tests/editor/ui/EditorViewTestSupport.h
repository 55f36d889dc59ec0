#pragma once
// The editor view's fixture: editor views attached to text panes on real
// documents opened from real files, with helpers to read their text and
// find the viewport point of a byte.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "UiTestSupport.h"
#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"

namespace tavrin::editor::ui {

class EditorViewTest : public test::PaneTest {
protected:
    EditorView& editorOn(
        std::string_view text,
        document::LargeFileOpenMode mode = document::LargeFileOpenMode::wholeFileVirtual()) {
        auto& pane = openPane(text, "doc" + std::to_string(views.size()) + ".txt", QSize(800, 400),
                              true, mode);
        views.push_back(std::make_unique<EditorView>(pane.pane(), *pane.document()));
        return *views.back();
    }
    std::string text(EditorView& view) {
        auto snap = view.interaction().document.snapshot().pieces();
        auto bytes = snap.bytes({0, snap.totalLength});
        return {bytes.begin(), bytes.end()};
    }
    // The viewport point of a byte's caret.
    QPoint pointOf(EditorView& view, uint64_t offset) {
        auto rect = view.interaction().caretRect(offset);
        EXPECT_TRUE(rect);
        const auto visible = view.pane()->visibleDocRect();
        return {static_cast<int>(rect->x - visible.x) + 1,
                static_cast<int>(rect->y - visible.y + rect->height / 2)};
    }
    void TearDown() override {
        views.clear();
        test::PaneTest::TearDown();
    }
    std::vector<std::unique_ptr<EditorView>> views;
};

}  // namespace tavrin::editor::ui
