#pragma once
// Folding in an editor window: the View menu's Folding commands, the
// gutter's fold marks with their background detection around the visible
// lines, the projection every pane draws through and its upkeep across
// edits. Owned by the window controller; main thread only.

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "document/Anchors.h"
#include "document/BulkLineEdit.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "render/FoldSet.h"
#include "window/FeaturePorts.h"
#include "window/WindowPorts.h"

namespace tavrin::window {

class WindowFolding final : public QObject, public WindowFolds {
    Q_OBJECT
public:
    explicit WindowFolding(WindowText& text, WindowMessages& messages, WindowJobs& jobs,
                           WindowShell& shell, WindowViewModes& modes);
    ~WindowFolding() override;

    // The first pane's fold marks, chevron clicks and restyling reach this
    // feature.
    void install();
    // The document's line edits move the folds and the detected regions.
    void installDocumentHooks();
    // The window closed: nothing of the document reaches this feature any more.
    void windowWillClose();

    static constexpr int64_t kFoldDetectionAbove = 200;
    static constexpr int64_t kFoldDetectionBelow = 400;
    static constexpr int64_t kFoldRegionLookBack = 2'000;
    static constexpr int64_t kFoldAllChunkLines = 50'000;
    static constexpr int64_t kFoldAllLimit = 50'000;
    // The folds of this window (not stored anywhere). The document moves
    // them with its lines as they were when the projection was last
    // installed (every change of the folds installs it).
    render::FoldSet foldSet;
    render::FoldSet& folds() override { return foldSet; }
    // Foldable regions found around the visible lines: the half-open line
    // windows of the last detections (newest last) with the anchors found in
    // each. Each pane of a split window keeps a window of its own among them,
    // so two panes far apart do not detect again on every frame.
    struct DetectedFolds {
        int64_t first = 0;
        int64_t end = 0;
        std::vector<int64_t> anchors;  // sorted
        // Carried across edits instead of detected in the text as it is: it
        // answers (what the gutter shows meanwhile) and asks for a detection.
        bool moved = false;
        // The window's bounds and anchors as registered with the document,
        // which moves them with its lines (a bound inside replaced lines
        // closes after the edited line; anchors of replaced lines go; edits
        // of many sites at once empty both). Read back by readMoved().
        std::unique_ptr<document::LineAnchorSet> trackedBounds;
        std::unique_ptr<document::LineAnchorSet> trackedAnchors;
        void track(document::AnchorRegistry& registry);
        void readMoved();
    };
    static constexpr size_t kDetectedFoldWindows = 4;
    std::vector<DetectedFolds> detectedFolds;
    bool foldDetectionScheduled = false;
    uint64_t foldDetectionEpoch = 0;
    // A line asked about while a detection ran (detected when it returns).
    std::optional<int64_t> foldDetectionWanted;

    // ---- Document events ----
    void handleLinesEdited(int64_t line, int64_t removed, int64_t inserted);
    void handleBulkLinesEdited(const std::vector<document::BulkLineEdit>& edits);
    // Forgets the detected regions (bulk edits, new syntax states): ask again.
    void forgetDetectedFolds();
    // After an edit of lines (the document has moved the detected regions):
    // every window takes its moved bounds and anchors and is marked moved
    // until a detection replaces it; emptied windows go.
    void detectedFoldsEdited();
    // Whether a detected (or moved) window holds `line` as an anchor; absent
    // when none holds the line. A detected window answers before a moved one.
    std::optional<bool> detectedAnchor(int64_t line, bool* moved = nullptr) const;
    // The View menu's Folding commands (nothing in CSV mode).
    void foldCurrentRegion();
    void unfoldCurrentRegion();
    void foldAllRegions();
    void unfoldAllFolds();
    // What the gutter shows for a line: folded, foldable or nothing; a line
    // outside the detected window schedules a detection around it.
    std::optional<storage::FoldAnchorState> foldState(int64_t line);
    // The renderers' callback: foldState, nothing in CSV mode.
    std::optional<storage::FoldAnchorState> foldMarker(int64_t line);
    // A chevron click: unfolds a folded line, folds a foldable one.
    void toggleFold(int64_t line);
    // Removes every fold that hides the line; whether any was removed.
    bool revealLineInsideFold(int64_t line);
    // Installs the projection of the current folds in every pane.
    void applyFoldProjection() override;
    void scheduleFoldDetection(int64_t aroundLine);
    // The smallest foldable region containing the line, looking back at
    // most 2,000 lines (synchronous).
    std::optional<storage::FoldRange> foldRegion(int64_t containingLine);

private:
    // Registers the folds with the document, which moves them with its lines.
    void trackFolds();
    // After an edit of lines: the folds take the places the document moved
    // them to (those the edit touched are gone).
    void takeMovedFolds();

    WindowText& text_;
    WindowMessages& messages_;
    WindowJobs& windowJobs_;
    WindowShell& shell_;
    WindowViewModes& modes_;
    platform::ObserverTokens observers_;
    std::unique_ptr<document::LineSpanSet> trackedFolds_;
    // The folds as registered (a span's id is its index here).
    std::vector<storage::FoldRange> trackedFoldRanges_;
    // The background fold detection's answer reaches the folds only while
    // they exist.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
