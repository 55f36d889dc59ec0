#pragma once
// The one place where a text pane meets its document: the snapshots the
// renderer draws from, and the document events that make the pane redraw
// (line-index progress, edits, reloads, tail growth, bookmark and marker
// changes), each observed through a token this object keeps. Everything
// else of the pane and the renderer sees snapshots only. Main thread only.

#include <QPointer>

#include <memory>
#include <vector>

#include "platform/ObserverList.h"
#include "render/DocumentSnapshots.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"

namespace tavrin::document {
class TableRegistration;
class TavrinDocument;
}  // namespace tavrin::document

namespace tavrin::render {

class PaneDocument {
public:
    // Snapshots of the document at each call (a reload's new storage is
    // seen at once); empty snapshots once the document is gone.
    static SnapshotProvider snapshotProvider(std::weak_ptr<document::TavrinDocument> document);

    // A renderer over the document and a pane showing it, wired together.
    // A given severity tint is shared with the renderer of another pane.
    PaneDocument(std::shared_ptr<document::TavrinDocument> document, QWidget* parent = nullptr,
                 std::shared_ptr<SeverityTint> severityTint = nullptr);
    ~PaneDocument();
    PaneDocument(const PaneDocument&) = delete;
    PaneDocument& operator=(const PaneDocument&) = delete;

    const std::shared_ptr<document::TavrinDocument>& document() const { return document_; }
    TextPane* pane() const { return pane_; }
    ViewportRenderer& renderer() const { return pane_->renderer(); }

    // Starts the line-index build; every published step that brings lines
    // the pane has not shown repaints it.
    void startIndexBuild();
    // Whether the line index has reached the end of the document.
    bool isIndexComplete() const;

    // A slice or a tail loaded more of its file before or after the part
    // it had: the lines moved under their numbers (or the last one grew),
    // so what is kept per line number (tokens, layouts, line states, wrap
    // rows) is made anew.
    void loadedRangeChanged();
    // Soft wrapping on or off; a column below 1 (or none) wraps at the
    // pane's width. Rebuilds the wrap map when the column or the state
    // changed.
    void setWordWrap(bool enabled, std::optional<int64_t> column);
    // Wrapping as the user defaults "TavrinWordWrapDefault" and
    // "TavrinWordWrapColumn" say; read once, when the pane starts.
    void applyWordWrapDefaults();
    // Whether a minimap belongs beside the pane: "TavrinMinimapEnabled" (on
    // when unset) and the document's size policy allow it.
    bool minimapWanted() const;

    static constexpr const char* kWordWrapDefaultKey = "TavrinWordWrapDefault";
    static constexpr const char* kWordWrapColumnKey = "TavrinWordWrapColumn";
    static constexpr const char* kMinimapEnabledKey = "TavrinMinimapEnabled";
    // Above this many visible lines an edit that adds or removes lines
    // schedules the wrap rebuild instead of running it at once.
    static constexpr int64_t kImmediateWrapRebuildRows = 200'000;

private:
    void install();
    void contentChanged();
    // Moves the pane back toward the offset it had before a reload, as far
    // as the lines known allow; done once it is there or the index is
    // complete, dropped when the user scrolls meanwhile.
    void restoreReloadOrigin(bool indexComplete);
    // An applied edit: drops the edited line's layouts when the edit stayed
    // inside it, every layout otherwise (in a language with line states the
    // other lines' tokens move with their lines).
    void editApplied(uint64_t removed, uint64_t inserted, int64_t lineCountChange);
    // After an applied edit: patch or rebuild the wrap map.
    void updateWrapAfterEdit(uint64_t offset, bool lineCountChanged);

    class LineTables;

    std::shared_ptr<document::TavrinDocument> document_;
    QPointer<TextPane> pane_;
    platform::ObserverTokens observers_;
    // The renderer's per-line tables (the syntax line states) follow the
    // document's changes of lines as the anchor registry reports them.
    std::unique_ptr<LineTables> lineTables_;
    std::unique_ptr<document::TableRegistration> lineTablesRegistration_;
    // The vertical offset before the last reload, and the one the pane was
    // last put at while moving back to it.
    struct KeptOrigin {
        int64_t wanted = 0;
        int64_t shown = 0;
    };
    std::optional<KeptOrigin> reloadOrigin_;
    // The line of the edit being notified when it added and removed no line
    // break.
    std::optional<int64_t> editedLineOnly_;
    // The line edits notified for the edit being applied: none when the
    // edit was beyond the lines the index had reached (the index restarts
    // and reports no line).
    std::vector<SyntaxLineEdit> lineEdits_;
};

}  // namespace tavrin::render
