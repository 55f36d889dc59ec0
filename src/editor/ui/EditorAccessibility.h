#pragma once
// The editor view as screen readers see it: one editable text area whose
// text interface speaks document byte offsets, clamped to 2^28 because a
// multi-gigabyte document's character count cannot be had, with at most
// 1 MiB of text per answer; fold chevrons in view are pressable Button
// children. Main thread only.

#include <QAccessibleWidget>
#include <QPointer>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/ByteRange.h"

namespace tavrin::editor::ui {

class EditorView;

// One visible fold chevron: the line its region starts at, whether folded
// and how many lines it hides.
struct FoldChevron {
    int64_t line = 0;
    bool folded = false;
    int64_t hiddenCount = 0;
    int64_t row = 0;
};

class EditorAccessible final : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    static constexpr int64_t kOffsetLimit = int64_t{1} << 28;
    static constexpr uint64_t kTextLimit = 1'048'576;
    static constexpr double kChevronInset = 5;
    static constexpr double kChevronWidth = 14;

    // Installs the factory that gives every text pane with an editor view
    // this interface (once per process).
    static void installFactory();
    // Makes sure the pane answers with this interface (called once the
    // editor view is on it).
    static void adopt(QWidget* pane);

    EditorAccessible(QWidget* pane, EditorView* view);
    ~EditorAccessible() override;

    void* interface_cast(QAccessible::InterfaceType type) override;
    QString text(QAccessible::Text t) const override;
    QAccessible::State state() const override;
    int childCount() const override;
    QAccessibleInterface* child(int index) const override;
    int indexOfChild(const QAccessibleInterface* child) const override;

    // QAccessibleTextInterface, in byte offsets.
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override;
    int selectionCount() const override;
    void addSelection(int startOffset, int endOffset) override;
    void removeSelection(int selectionIndex) override;
    void setSelection(int selectionIndex, int startOffset, int endOffset) override;
    int cursorPosition() const override;
    void setCursorPosition(int position) override;
    QString text(int startOffset, int endOffset) const override;
    QRect characterRect(int offset) const override;
    int characterCount() const override;
    int offsetAtPoint(const QPoint& point) const override;
    void scrollToSubstring(int startIndex, int endIndex) override;
    QString attributes(int offset, int* startOffset, int* endOffset) const override;

    // The text of the visible lines (at most 1 MiB), the selected text (at
    // most 1 MiB) and the visible byte range.
    QString visibleText() const;
    QString selectedText() const;
    std::optional<storage::ByteRange> visibleRange() const;
    // The fold chevrons of the rows in view, one per line.
    std::vector<FoldChevron> chevrons() const;

private:
    QString bytesAsText(uint64_t lower, uint64_t upper) const;
    void rebuildChildren() const;

    QPointer<EditorView> view_;
    mutable std::vector<QAccessible::Id> children_;
};

}  // namespace tavrin::editor::ui
