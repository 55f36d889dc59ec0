#pragma once
// The selection and command layer of one editor pane. The view forwards
// every key command, mouse gesture, input-method call and menu command to
// it; it turns them into selections (a primary selection plus secondary
// cursors, at most 1,000 in all) and into byte edits handed to the
// document's edit entries. It keeps no text of its own: every question about
// lines and bytes is answered from fresh snapshots of the document, every
// question about geometry from the pane (PaneGeometry). No Qt here.
//
// Offsets are whole-document byte offsets. Offsets entering the selection
// are clamped to the indexed range of the document (from the line index's
// windowStart to the larger of that and its bufferLength), so a tail or a
// slice window never selects or edits bytes the user cannot see.
//
// It keeps the selection model, point and caret geometry and the edit
// road (applyEdit, insert, type); the command groups are collaborators it
// owns, each reached through it and each owning the state it works on:
// boundaries() (characters, words, lines), motion() (caret movement; the
// desired x), mouse() (clicks, drags, column selection; the drag and the
// column), smartSelector() (expand, contract, next occurrence; the
// expansions), smartTyping() (Return, Tab, snippets, auto-close, indenting;
// the auto-close settings, the typed closer, the snippet stops), deletion(),
// clipboardTransfer() (copy, cut, paste) and composition() (input methods;
// the marked text). The multi-cursor engine and the edit guard serve them.
// They work through the interaction's public entries; those that change the
// selection in place tell its listeners through SelectionNotices, a private
// base of the interaction handed to them alone.
//
// Main thread only. Hold it in a std::shared_ptr (make()): questions shown
// as sheets hold it weakly and do nothing once it is gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "editor/CaretMotion.h"
#include "editor/ClipboardTransfer.h"
#include "editor/EditGuard.h"
#include "editor/EditorServices.h"
#include "editor/InputComposition.h"
#include "editor/MouseSelection.h"
#include "editor/MultiCursorEditor.h"
#include "editor/PaneGeometry.h"
#include "editor/SelectionNotices.h"
#include "editor/SmartSelector.h"
#include "editor/SmartTyping.h"
#include "editor/SnippetStopGroups.h"
#include "editor/TextBoundaries.h"
#include "editor/TextDeletion.h"
#include "platform/ObserverList.h"
#include "storage/ByteRange.h"
#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"
#include "storage/Selection.h"

namespace tavrin::document {
class TavrinDocument;
}

namespace tavrin::editor {

using storage::ByteRange;
using storage::Selection;

class TextInteraction : public std::enable_shared_from_this<TextInteraction>,
                        private SelectionNotices {
public:
    // ---- Limits ----
    static constexpr int64_t kCursorCap = 1'000;
    static constexpr double kTextInset = 8;  // text starts this far right of the gutter
    static constexpr double kCaretWidth = 2;
    static constexpr uint64_t kCompletionPrefixLimit = 64;
    static constexpr int64_t kPerSiteUndoOverhead = 256;

    static std::shared_ptr<TextInteraction> make(document::TavrinDocument& document);
    explicit TextInteraction(document::TavrinDocument& document);
    TextInteraction(const TextInteraction&) = delete;
    TextInteraction& operator=(const TextInteraction&) = delete;

    // ---- Collaborators ----
    const TextBoundaries& boundaries() const { return boundaries_; }
    CaretMotion& motion() { return motion_; }
    const CaretMotion& motion() const { return motion_; }
    MouseSelection& mouse() { return mouse_; }
    const MouseSelection& mouse() const { return mouse_; }
    SmartSelector& smartSelector() { return smartSelector_; }
    const SmartSelector& smartSelector() const { return smartSelector_; }
    SmartTyping& smartTyping() { return smartTyping_; }
    const SmartTyping& smartTyping() const { return smartTyping_; }
    TextDeletion& deletion() { return deletion_; }
    ClipboardTransfer& clipboardTransfer() { return clipboardTransfer_; }
    InputComposition& composition() { return composition_; }
    const InputComposition& composition() const { return composition_; }
    // The edits at every cursor and the guard of large and filtered edits,
    // which the collaborators above edit through.
    MultiCursorEditor& multiCursor() { return multiCursor_; }
    EditGuard& editGuard() { return editGuard_; }
    // The pane's geometry while the pane is there.
    std::shared_ptr<PaneGeometry> geometry() const { return renderer.lock(); }

    // ---- State ----
    // The document this pane edits; it outlives the interaction.
    document::TavrinDocument& document;
    // The pane's geometry, set by the view after creation.
    std::weak_ptr<PaneGeometry> renderer;
    // Services installed by the view (Qt) or by tests.
    std::shared_ptr<Clipboard> clipboard;
    std::shared_ptr<AlertPresenter> alerts;
    std::shared_ptr<ClipboardHistoryRecorder> clipboardHistory;
    std::shared_ptr<SnippetSource> snippets;

    Selection selection;
    std::vector<Selection> secondarySelections;  // sorted by lower end
    // A further cursor was refused at the cap.
    platform::ObserverList<TextInteraction, int64_t> onCursorCapReached;
    std::function<void(const std::string& sentence)> onOperationTooLargeToUndo;
    // The selection moved (held back while a change is under way).
    platform::ObserverList<TextInteraction> onSelectionChanged;
    std::function<bool()> ensureProjectionFreshForExport;
    // An edit, undo or redo of this interaction was applied.
    platform::ObserverList<TextInteraction> onEdited;
    // Tells onEdited's observers (a command that edited the document for
    // this interaction from outside it).
    void notifyEdited();
    // Asked by the Complete command; the window opens word completion.
    std::function<void()> onCompleteRequested;

    // ---- Selection model ----
    Selection clampedSelection(Selection selection) const;
    // The indexed range: windowStart ... max(windowStart, bufferLength).
    ByteRange indexedRange() const;
    // The single entry for changing the primary selection.
    void setSelection(Selection selection, bool resetDesiredX);
    // Installs a whole cursor set; the element at primaryIndex (clamped)
    // becomes the primary.
    void setSelections(std::vector<Selection> selections, int64_t primaryIndex);
    void clearSecondarySelections();
    // All cursors, the primary first.
    std::vector<Selection> allSelections() const;
    int64_t cursorCount() const { return 1 + static_cast<int64_t>(secondarySelections.size()); }

    // ---- Geometry ----
    uint64_t offset(ViewPoint at) const;
    std::optional<ViewRect> caretRect(uint64_t forOffset) const;
    // Zero or two one-byte ranges: the bracket pair at a lone caret.
    std::vector<ByteRange> bracketHighlightRanges() const;

    // ---- Completion ----
    // The word characters before the caret (at most kCompletionPrefixLimit)
    // and their range; none when there are none.
    std::optional<std::pair<std::string, ByteRange>> completionPrefix() const;
    void requestCompletion();

    // ---- The edit road ----
    // One edit of one byte range. undoCap and operationBytes are the
    // caller's decision (0 leaves them to the document); confirmIfTooLarge
    // runs the large-edit check. True when applied here (or handed to the
    // filtered-lines batch).
    bool applyEdit(ByteRange range, std::span<const uint8_t> replacement, int64_t undoCap = 0,
                   int64_t operationBytes = 0, bool confirmIfTooLarge = true);
    bool applyEdit(ByteRange range, std::string_view replacement, int64_t undoCap = 0,
                   int64_t operationBytes = 0, bool confirmIfTooLarge = true) {
        return applyEdit(range, bytesOf(replacement), undoCap, operationBytes, confirmIfTooLarge);
    }
    void replace(ByteRange range, const std::string& text);
    void insert(const std::string& text, int64_t undoCap = 0, int64_t operationBytes = 0,
                bool confirmIfTooLarge = true);
    // Text typed at the keyboard or committed by an input method: insert()
    // as one typed step, which joins the typing run the pane's previous
    // typing opened when the carets stayed where that left them. Text with
    // a line break is no typing step (it ends the run).
    void type(const std::string& text);
    // Tab width for outdenting: the pane's, else "TavrinTabWidth".
    int64_t tabWidth() const;
    // The line-ending bytes of the document.
    std::string lineEndingBytes() const;
    // Text to bytes in the document's encoding (UTF-8 when it cannot be).
    std::vector<uint8_t> encodeForDocument(const std::string& text) const;

    static std::span<const uint8_t> bytesOf(std::string_view text) {
        return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
    }

private:
    // The selection changed by itself (not by the pane's own typing): the
    // typing run ends.
    void selectionMoved();
    // ---- SelectionNotices (the helpers' part) ----
    void tellSelectionChanged() override;
    void tellCursorCapReached() override { onCursorCapReached.notify(kCursorCap); }
    void holdSelectionNotices() override { holdingSelectionNotice_ = true; }
    bool releaseSelectionNotices() override;

    TextBoundaries boundaries_{document};
    CaretMotion motion_{*this, *this};
    MouseSelection mouse_{*this, *this};
    SmartSelector smartSelector_{*this};
    SmartTyping smartTyping_{*this, document};
    TextDeletion deletion_{*this};
    ClipboardTransfer clipboardTransfer_{*this};
    InputComposition composition_{*this, *this};
    MultiCursorEditor multiCursor_{*this, *this};
    EditGuard editGuard_{*this};
    // Tells this pane's typed steps from other panes' in the document's
    // typing runs.
    const uint64_t typist_;
    bool typing_ = false;
    // While a motion made of steps runs, the steps' selection changes are
    // told once at its end (see holdSelectionNotices).
    bool holdingSelectionNotice_ = false;
    bool selectionNoticeHeld_ = false;
};

}  // namespace tavrin::editor
