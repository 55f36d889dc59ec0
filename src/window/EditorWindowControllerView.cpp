// How the editor window shows its document: folds (the commands, the gutter's
// fold marks with their background detection, the projection every pane
// draws through and its upkeep across edits), the view switches and editor
// settings, and the second pane of a split window.

#include <QBoxLayout>
#include <QPointer>
#include <QSplitter>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

#include "csvui/CSVGridView.h"
#include "editor/ui/EditorView.h"
#include "platform/ByteCountFormatter.h"
#include "platform/CancellationToken.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/Queues.h"
#include "platform/UserDefaults.h"
#include "render/EditorTheme.h"
#include "render/FoldProjection.h"
#include "render/IndentFoldDetection.h"
#include "render/SyntaxFoldDetection.h"
#include "render/ui/MinimapView.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "storage/LineVisibilityBitset.h"
#include "window/EditorWindowController.h"
#include "window/JobRunner.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/WindowFind.h"
#include "window/WindowPane.h"
#include "window/WindowPaneTools.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

using storage::FoldAnchorState;
using storage::FoldRange;

namespace {

// Every detector caller asks for regions of at least this many hidden lines.
constexpr int64_t kMinimumFoldSpan = 2;

// What a detection reads, taken together on the main thread.
struct FoldInputs {
    // Lines and pieces must come from the same snapshot, so that a line number leads to the right
    // text. The version carried by the pieces later tells whether the answer still fits the
    // document.
    storage::LineIndexSnapshot lines;
    storage::PieceTableSnapshot pieces;
    // Empty when the pane has no syntax language; then only indentation is looked at.
    std::optional<render::SyntaxLanguage> language;
    int64_t tabWidth = 4;
    render::SyntaxStateList states;
};

// Gathers everything a detection needs from the document and the pane's renderer, so that the
// background work reads this copy and touches neither of them.
FoldInputs foldInputs(const document::TavrinDocument& document, const WindowPane& pane) {
    const auto snapshot = document.snapshot();
    FoldInputs in{snapshot.lines(), snapshot.pieces(), std::nullopt, 4, nullptr};
    const auto& renderer = pane.renderer();
    in.language = renderer.syntaxLanguage();
    in.tabWidth = renderer.tabWidthColumns;
    // Asked for by the version of the very pieces stored above: states of another version would
    // describe other text.
    in.states = renderer.syntax->startStatesForVersion(in.pieces.version);
    return in;
}

// Indentation candidates, then syntax candidates over the same lines (a
// syntax region replaces an indentation one with the same anchor), by anchor.
std::vector<FoldRange> candidatesIn(int64_t first, int64_t end, const FoldInputs& in) {
    // Keyed by anchor, the map keeps one region for each line and hands them out in ascending
    // order. If indentation finds 10 to 20 and syntax finds 10 to 25, only 10 to 25 comes out.
    std::map<int64_t, FoldRange> merged;
    for (const FoldRange& f : render::detectIndentFoldRegions(first, end, in.lines, in.pieces,
                                                              in.tabWidth, kMinimumFoldSpan)) {
        merged[f.anchor] = f;
    }
    if (in.language) {
        for (const FoldRange& f : render::detectSyntaxFoldRegions(
                 first, end, *in.language, in.lines, in.pieces, kMinimumFoldSpan, in.states)) {
            // This assignment overwrites what the first loop stored, so the syntax pass has to
            // stay second.
            merged[f.anchor] = f;
        }
    }
    std::vector<FoldRange> out;
    out.reserve(merged.size());
    for (const auto& [anchor, f] : merged) out.push_back(f);
    return out;
}

// Tells a text pane that its document changed, which a plain repaint would not do. Another kind of
// widget is only repainted, and a pane without a widget is skipped.
void updateDocumentSize(WindowPane& pane) {
    if (auto* text = qobject_cast<render::TextPane*>(pane.widget())) {
        text->documentChanged();
    } else if (pane.widget()) {
        pane.widget()->update();
    }
}

// A text pane draws its rows in its viewport, so that is the widget to update; what changed in
// size is left to updateDocumentSize.
void redraw(WindowPane& pane) {
    if (auto* text = qobject_cast<render::TextPane*>(pane.widget())) {
        text->viewport()->update();
    } else if (pane.widget()) {
        pane.widget()->update();
    }
}

// The width of the pane's gutter strip within its viewport, in pixels.
int gutterStripWidth(render::TextPane& text) {
    const auto& renderer = text.renderer();
    // Rounded up so that a partly covered pixel column is included, and never wider than the
    // viewport.
    return std::min(text.viewport()->width(),
                    static_cast<int>(std::ceil(renderer.gutterWidth(renderer.snapshots().lines))));
}

// The rows shown whose lines `picked` names, `width` pixels from the left,
// with a pixel either side (what a row draws on its edges, the caret).
QRegion shownRowsOf(render::TextPane& text, int width, const std::function<bool(int64_t)>& picked) {
    const auto& renderer = text.renderer();
    const double height = renderer.lineHeight;
    const int64_t origin = text.scrollOriginY();
    // Rows are counted from the top of the document. With rows 20 high, an origin of 50 and a
    // viewport of 100, first is 2 and end is 8, so the rows cut off at both edges are included.
    const auto first = static_cast<int64_t>(std::floor(static_cast<double>(origin) / height));
    const auto end = static_cast<int64_t>(
        std::ceil(static_cast<double>(origin + text.viewport()->height()) / height));
    QRegion rows;
    for (int64_t row = first; row < end; ++row) {
        // Rows and lines differ once folds or a filter hide lines, so each row is turned into its
        // line before `picked` is asked. A row without a line adds nothing.
        const auto line = renderer.lineForRow(row);
        if (!line || !picked(*line)) continue;
        // Turns the row's place in the document into one in the viewport. In the example above row
        // 2 starts at 40 - 50 = -10, and its rectangle runs from -11 for 22 pixels.
        const double top = static_cast<double>(row) * height - static_cast<double>(origin);
        rows += QRect(0, static_cast<int>(std::floor(top)) - 1, width,
                      static_cast<int>(std::ceil(height)) + 2);
    }
    return rows;
}

// Redraws what fold detection changes: the fold marks, which stand in the
// gutter strip only (a folded region's pill comes from the fold set).
void redrawFoldMarks(WindowPane& pane) {
    auto* text = qobject_cast<render::TextPane*>(pane.widget());
    if (!text) {
        redraw(pane);
        return;
    }
    QWidget* viewport = text->viewport();
    const int width = gutterStripWidth(*text);
    if (width > 0) viewport->update(QRect(0, 0, width, viewport->height()));
}

// Redraws the fold marks of the rows shown whose lines `changed` names: the
// gutter of those rows only.
void redrawFoldMarks(WindowPane& pane, const std::function<bool(int64_t)>& changed) {
    auto* text = qobject_cast<render::TextPane*>(pane.widget());
    if (!text) {
        redraw(pane);
        return;
    }
    const int width = gutterStripWidth(*text);
    if (width <= 0) return;
    // Rows cannot be worked out by dividing by a height that is zero or not a number, so the whole
    // strip is redrawn. The negated test catches both.
    if (!(text->renderer().lineHeight > 0)) {
        redrawFoldMarks(pane);
        return;
    }
    const QRegion rows = shownRowsOf(*text, width, changed);
    if (!rows.isEmpty()) text->viewport()->update(rows);
}

// Redraws what new line states change: the rows of the lines shown whose
// tokens they dropped (the others keep theirs, and their rows what they
// show), and the gutter, whose fold marks are detected again.
void redrawRestyledRows(WindowPane& pane) {
    auto* text = qobject_cast<render::TextPane*>(pane.widget());
    if (!text || text->renderer().isWrapping()) {
        redraw(pane);
        return;
    }
    const auto& renderer = text->renderer();
    if (!(renderer.lineHeight > 0)) {
        redraw(pane);
        return;
    }
    redrawFoldMarks(pane);
    // The whole width of these rows is needed, since the text itself changes colour. The lines are
    // picked now, before the queued paint can give them tokens again.
    const QRegion rows = shownRowsOf(*text, text->viewport()->width(), [&](int64_t line) {
        return !renderer.syntax->hasTokens(line);
    });
    if (!rows.isEmpty()) text->viewport()->update(rows);
}

}  // namespace

// Connects the first pane to the controller's folding. The hooks hold a weak pointer, because a
// renderer or view may still call them when the controller is gone. openSplitPane gives the second
// pane its own set.
void EditorWindowController::installFolding() {
    auto& renderer = editorView_->renderer();
    QPointer<EditorWindowController> weakSelf = this;
    renderer.foldAnchorState = [weakSelf](int64_t line) -> std::optional<FoldAnchorState> {
        if (!weakSelf || weakSelf->isWindowClosed) return std::nullopt;
        return weakSelf->foldMarker(line);
    };
    renderer.onFilterProjectionChanged = [weakSelf] {
        // The fold projection is built on top of the filter's, so a new filter projection makes it
        // out of date. Without folds there is nothing to rebuild.
        if (weakSelf && !weakSelf->foldSet.empty()) weakSelf->applyFoldProjection();
    };
    renderer.syntax->onSyntaxStatesUpdated = [weakSelf] {
        if (!weakSelf) return;
        // Redrawing only queues a paint. By the time the gutter asks for its marks the old windows
        // are forgotten, and foldState starts a detection with the new states.
        redrawRestyledRows(weakSelf->editorView());
        weakSelf->forgetDetectedFolds();
    };
    if (auto* view = editorView_->editorView()) {
        view->onFoldChevronClick = [weakSelf](int64_t line) {
            if (weakSelf) weakSelf->toggleFold(line);
        };
    }
}

int64_t EditorWindowController::caretLine() const {
    const uint64_t head = activeEditorView().selection().head;
    return document_->snapshot().lines().line(head).value_or(0);
}

// What the gutters ask for each line. In CSV mode it answers before foldState is reached, so
// drawing starts no detection there.
std::optional<FoldAnchorState> EditorWindowController::foldMarker(int64_t line) {
    if (isCSVModeActive) return std::nullopt;
    return foldState(line);
}

// Answers from the fold set first, then from the detected windows. It never waits: a line that no
// current window covers gets a provisional answer, and a background detection is scheduled, whose
// result redraws the marks that differ.
std::optional<FoldAnchorState> EditorWindowController::foldState(int64_t line) {
    for (const FoldRange& f : foldSet.folds()) {
        if (f.anchor == line) return FoldAnchorState::folded(f.end - f.anchor);
        // The folds are in ascending order of anchor, so no later one can match.
        if (f.anchor > line) break;
    }
    bool moved = false;
    const std::optional<bool> anchor = detectedAnchor(line, &moved);
    // A moved window answers with what the gutter shows until the detection
    // around the line says otherwise.
    if (!anchor || moved) scheduleFoldDetection(line);
    // A line known to be no anchor and a line not yet looked at both show no mark; only the second
    // led to a detection above.
    if (anchor && *anchor) return FoldAnchorState::foldable();
    return std::nullopt;
}

// Three answers are possible: true for an anchor, false for a line that was looked at and is none,
// and empty when no window covers the line. `moved` is written only when a window answers.
std::optional<bool> EditorWindowController::detectedAnchor(int64_t line, bool* moved) const {
    // Two passes, so that a window detected for the present text wins over one merely carried
    // along by edits, whatever their order in the list.
    for (const bool wantMoved : {false, true}) {
        for (const DetectedFolds& detected : detectedFolds) {
            if (detected.moved != wantMoved || line < detected.first || line >= detected.end)
                continue;
            if (moved) *moved = wantMoved;
            return std::ranges::binary_search(detected.anchors, line);
        }
    }
    return std::nullopt;
}

// Drops every window, for when the answers themselves no longer hold. After an edit
// detectedFoldsEdited keeps them instead, moved along with the text, so that the marks do not
// vanish while typing.
void EditorWindowController::forgetDetectedFolds() {
    detectedFolds.clear();
    foldDetectionWanted.reset();
    // A detection under way answers for the lines as they were.
    ++foldDetectionEpoch;
}

// Bounds and anchors are tracked apart because they follow edits by different rules: a bound has
// to survive as one of a pair, while an anchor may drop out.
void EditorWindowController::DetectedFolds::track(document::AnchorRegistry& registry) {
    trackedBounds = registry.trackLines({first, end}, document::LineRule::clampToEditedLine);
    trackedAnchors = registry.trackLines(anchors, document::LineRule::dropReplaced);
}

// Takes over the line numbers as the registry has them after an edit. A window that was never
// tracked stays as it is.
void EditorWindowController::DetectedFolds::readMoved() {
    if (!trackedBounds || !trackedAnchors) return;
    const auto& bounds = trackedBounds->lines();
    // Emptied by an edit of many sites: the window holds no line.
    first = bounds.size() == 2 ? bounds[0] : 0;
    end = bounds.size() == 2 ? bounds[1] : 0;
    anchors = trackedAnchors->lines();
}

// Keeps the detected windows as provisional answers after an edit. Marked as moved, they still
// feed the gutter, but foldState asks for a new detection whenever one of them answers.
void EditorWindowController::detectedFoldsEdited() {
    for (DetectedFolds& detected : detectedFolds) {
        detected.readMoved();
        detected.moved = true;
    }
    // Windows left without lines, such as those readMoved set to 0 and 0, could never answer and
    // would only take up room.
    std::erase_if(detectedFolds, [](const DetectedFolds& d) { return d.first >= d.end; });
    foldDetectionWanted.reset();
    // A detection under way answers for the lines as they were.
    ++foldDetectionEpoch;
}

// Runs one detection at a time: the inputs are copied here, the regions are found on a background
// queue, and the answer is posted back to the main loop, where it is checked, drawn and stored.
void EditorWindowController::scheduleFoldDetection(int64_t aroundLine) {
    if (isCSVModeActive) return;
    // Only the latest waiting line is remembered. When the running detection ends, foldState is
    // asked about it and schedules another only if the line is still not covered by a current
    // window.
    if (foldDetectionScheduled) {
        // Another pane's lines are being detected: this one's follow.
        foldDetectionWanted = aroundLine;
        return;
    }
    foldDetectionScheduled = true;
    // The number this answer must still match when it arrives. forgetDetectedFolds and
    // detectedFoldsEdited raise it to make a running detection worthless.
    const uint64_t epoch = ++foldDetectionEpoch;
    auto inputs = std::make_shared<FoldInputs>(foldInputs(*document_, *editorView_));
    // The background part only carries this pointer along; it is tested and used on the main loop.
    QPointer<EditorWindowController> weakSelf = this;
    platform::globalQueue().async([weakSelf, inputs, epoch, aroundLine] {
        std::pair<int64_t, int64_t> window{0, 0};
        std::vector<FoldRange> candidates;
        const int64_t count = inputs->lines.lineCount();
        if (count >= 1) {
            // The window is half open and cut to the document. A line far beyond the last one
            // gives a first that is not below second; then nothing is detected and the answer is
            // dropped below.
            window = {std::max<int64_t>(aroundLine - kFoldDetectionAbove, 0),
                      std::min(count, aroundLine + kFoldDetectionBelow)};
        }
        if (window.first < window.second) {
            candidates = candidatesIn(window.first, window.second, *inputs);
        }
        const uint64_t version = inputs->pieces.version;
        platform::postToMainLoop(
            [weakSelf, epoch, version, window, candidates = std::move(candidates)] {
                if (!weakSelf) return;
                auto& self = *weakSelf;
                // Cleared before any path that calls foldState: while it is set, a new request
                // would only be parked as the waiting line and nothing would run for it.
                self.foldDetectionScheduled = false;
                if (self.isWindowClosed) return;
                // Taken out here, so that the waiting line is asked about once, whether this
                // answer is used or not.
                const auto wanted = std::exchange(self.foldDetectionWanted, std::nullopt);
                // An answer for older text or older states would put marks on the wrong lines. It
                // is thrown away, and the waiting line, if there is one, starts afresh from the
                // present inputs.
                if (epoch != self.foldDetectionEpoch ||
                    self.document_->snapshot().pieces().version != version ||
                    window.first >= window.second) {
                    if (wanted) self.foldState(*wanted);
                    return;
                }
                DetectedFolds detected{window.first, window.second, {}, false};
                detected.anchors.reserve(candidates.size());
                for (const FoldRange& f : candidates) detected.anchors.push_back(f.anchor);
                // detectedAnchor and the comparison below use a binary search, which needs
                // ascending anchors.
                std::ranges::sort(detected.anchors);
                // The version was just checked, so these line numbers are right for the document
                // as the registry sees it now; from here on edits move them.
                detected.track(self.document_->anchors());
                // Only the rows whose mark the answer changes are drawn
                // again (after an edit the moved marks were drawn already);
                // a pane elsewhere keeps its frame.
                const auto changed = [&](int64_t line) {
                    // Compares the old answer with the new one, a line not looked at before
                    // counting as unmarked. This reads detectedFolds, so the redraw has to come
                    // before the list is changed below.
                    return window.first <= line && line < window.second &&
                           self.detectedAnchor(line).value_or(false) !=
                               std::ranges::binary_search(detected.anchors, line);
                };
                for (WindowPane* pane : self.panes()) {
                    const auto [top, bottom] = pane->visibleLineRange();
                    // The pane's bottom line is included in its range, the window's end is not.
                    // With a window of 100 to 200, a pane showing 60 to 100 is redrawn and one
                    // showing 200 to 240 is not.
                    if (top < window.second && window.first <= bottom)
                        redrawFoldMarks(*pane, changed);
                }
                // Moved windows inside the new one have nothing left to say.
                std::erase_if(self.detectedFolds, [&](const DetectedFolds& d) {
                    return d.moved && window.first <= d.first && d.end <= window.second;
                });
                // Keeps the list within its limit. New windows go to the back, so the first moved
                // one is the oldest of its kind; if none has moved, the oldest of all makes room.
                if (self.detectedFolds.size() >= kDetectedFoldWindows) {
                    const auto oldestMoved = std::ranges::find_if(
                        self.detectedFolds, [](const DetectedFolds& d) { return d.moved; });
                    self.detectedFolds.erase(oldestMoved != self.detectedFolds.end()
                                                 ? oldestMoved
                                                 : self.detectedFolds.begin());
                }
                self.detectedFolds.push_back(std::move(detected));
                // Comes last, so that a waiting line inside the window just stored is answered
                // from it and starts no further detection.
                if (wanted) self.foldState(*wanted);
            });
    });
}

// Finds the smallest region around a line, at once and without the detected windows, for commands
// that need an exact answer. Only kFoldRegionLookBack lines above are searched, so a region that
// starts further up is not found.
std::optional<FoldRange> EditorWindowController::foldRegion(int64_t containingLine) {
    const FoldInputs in = foldInputs(*document_, *editorView_);
    if (in.lines.lineCount() < 1) return std::nullopt;
    const auto candidates = candidatesIn(std::max<int64_t>(containingLine - kFoldRegionLookBack, 0),
                                         std::min(containingLine + 1, in.lines.lineCount()), in);
    std::optional<FoldRange> best;
    for (const FoldRange& f : candidates) {
        if (f.anchor > containingLine || containingLine > f.end) continue;
        if (!best || f.end - f.anchor < best->end - best->anchor) best = f;
    }
    return best;
}

void EditorWindowController::foldCurrentRegion() {
    if (isCSVModeActive) return;
    const int64_t line = caretLine();
    const auto region = foldRegion(line);
    if (!region) {
        showMessage("No foldable region at the cursor");
        return;
    }
    // Nothing was added to the set, so there is nothing to show.
    if (!foldSet.add(*region)) return;
    // Below the anchor the caret would end up on a hidden line, so it moves to the start of the
    // anchor line, which stays visible. On the anchor line itself it keeps its place.
    if (region->anchor < line) {
        if (const auto start = document_->snapshot().lines().lineStart(region->anchor)) {
            activeEditorView().setSelection(storage::Selection{*start, *start});
        }
    }
    applyFoldProjection();
}

void EditorWindowController::unfoldCurrentRegion() {
    if (isCSVModeActive) return;
    const auto index = foldSet.outermostFold(caretLine());
    if (!index) return;
    foldSet.remove(*index);
    applyFoldProjection();
}

void EditorWindowController::unfoldAllFolds() {
    if (isCSVModeActive || foldSet.empty()) return;
    foldSet = render::FoldSet();
    applyFoldProjection();
}

// Opens the fold when the line is the anchor of one, otherwise tries to fold the region that
// starts there.
void EditorWindowController::toggleFold(int64_t line) {
    if (isCSVModeActive) return;
    const bool anchored = std::ranges::any_of(
        foldSet.folds(), [line](const FoldRange& f) { return f.anchor == line; });
    if (anchored) {
        if (const auto index = foldSet.outermostFold(line)) foldSet.remove(*index);
        applyFoldProjection();
        return;
    }
    const auto region = foldRegion(line);
    if (region && region->anchor == line && foldSet.add(*region)) applyFoldProjection();
}

// Opens whatever hides a line, so that a jump can land on it. Returns true only if a fold was
// opened, and then the projection is already up to date.
bool EditorWindowController::revealLineInsideFold(int64_t line) {
    if (foldSet.empty() || !foldSet.hides(line)) return false;
    int removed = 0;
    // Where folds lie inside each other, opening one may leave the line hidden by the next, so
    // this goes on from the outside inwards. The test for a missing index keeps it from looping
    // forever.
    while (foldSet.hides(line)) {
        const auto index = foldSet.outermostFold(line);
        if (!index) break;
        foldSet.remove(*index);
        ++removed;
    }
    if (removed == 0) return false;
    applyFoldProjection();
    showMessage("Line " + std::to_string(line + 1) +
                " was inside a fold \u2014 unfolded to reach it");
    return true;
}

// Brings the panes in line with the fold set; each change to foldSet has to be followed by a call.
// One projection is built and shared, so both panes hide the same lines.
void EditorWindowController::applyFoldProjection() {
    auto& first = editorView_->renderer();
    std::shared_ptr<const render::FoldProjection> projection;
    if (foldSet.empty()) {
        // No folds and none shown means no work. If a projection is still in place, the empty
        // pointer goes on to the panes and clears it.
        if (!first.foldProjection) return;
    } else {
        const int64_t total = std::max<int64_t>(document_->snapshot().lines().lineCount(), 1);
        projection = render::FoldProjection::make(foldSet, first.filterProjection.get(), total);
    }
    for (WindowPane* pane : panes()) {
        auto& renderer = pane->renderer();
        // Set before the wrap map is rebuilt and the size updated, so that both are worked out
        // with the new folds.
        renderer.foldProjection = projection;
        renderer.rebuildWrapMap();
        updateDocumentSize(*pane);
        redraw(*pane);
    }
    refreshStatus();
}

// Folds the whole document in a job, so that a large one does not block the window. The regions
// are collected chunk by chunk and replace the present folds in one step at the end.
void EditorWindowController::foldAllRegions() {
    if (isCSVModeActive) return;
    // Taken here because language, tab width and states come from the renderer. The job reads
    // these inputs and not the snapshot it is handed, so that text and states belong together.
    auto inputs = std::make_shared<FoldInputs>(foldInputs(*document_, *editorView_));
    if (inputs->lines.lineCount() < 1) return;
    struct Found {
        std::vector<FoldRange> candidates;
        bool cut = false;
    };
    JobOptions options;
    options.appendsKeepResult = true;  // a followed log's new lines leave the folds where they are
    jobs().runJob(
        "Fold All",
        [inputs](const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
                 JobProgress& progress) {
            Found found;
            const int64_t count = inputs->lines.lineCount();
            for (int64_t start = 0; start < count; start += kFoldAllChunkLines) {
                if (cancel.isCancelled()) break;
                // Checked only between chunks, so the last chunk may go past the limit; the
                // surplus is cut off after the loop.
                if (static_cast<int64_t>(found.candidates.size()) >= kFoldAllLimit) break;
                const int64_t end = std::min(count, start + kFoldAllChunkLines);
                std::vector<FoldRange> chunk;
                // The detectors look at the token every few hundred lines
                // too: a chunk takes longer than a Cancel may wait.
                if (inputs->language) {
                    chunk = render::detectSyntaxFoldRegions(
                        start, end, *inputs->language, inputs->lines, inputs->pieces,
                        kMinimumFoldSpan, inputs->states, &cancel);
                }
                // Indentation stands in for a chunk without syntax regions, or for a document
                // without a language. Unlike candidatesIn, the two are not merged within a chunk.
                // A chunk left empty by a cancel is not tried again.
                if (chunk.empty() && !cancel.isCancelled()) {
                    chunk = render::detectIndentFoldRegions(start, end, inputs->lines,
                                                            inputs->pieces, inputs->tabWidth,
                                                            kMinimumFoldSpan, nullptr, &cancel);
                }
                found.candidates.insert(found.candidates.end(), chunk.begin(), chunk.end());
                progress.report(static_cast<double>(end) / static_cast<double>(count));
            }
            found.cut = static_cast<int64_t>(found.candidates.size()) > kFoldAllLimit;
            // With a limit of 100 and 130 regions collected, the first 100 in document order stay
            // and the message below tells of the rest.
            if (found.cut) found.candidates.resize(static_cast<size_t>(kFoldAllLimit));
            return found;
        },
        [this](Found found) {
            foldSet.replaceAll(found.candidates);
            applyFoldProjection();
            if (found.cut) {
                showMessage("Folded the first " + platform::formatGroupedInteger(kFoldAllLimit) +
                            " regions \u2014 the document has more");
            }
            // Counts what the set holds after replaceAll, not the candidates it was given.
            return platform::formatGroupedInteger(static_cast<int64_t>(foldSet.size())) +
                   " regions";
        },
        options);
}

// ---- View toggles and editor settings ----

namespace {

// The names under which the settings are stored. Changing one would leave the value already saved
// by a user unread.
constexpr const char* kMinimapEnabledKey = "TavrinMinimapEnabled";
constexpr const char* kWordWrapDefaultKey = "TavrinWordWrapDefault";
constexpr const char* kWordWrapColumnKey = "TavrinWordWrapColumn";
constexpr const char* kShowInvisiblesKey = "TavrinShowInvisibles";
constexpr const char* kTabWidthKey = "TavrinTabWidth";
constexpr const char* kAutoCloseKey = "TavrinAutoCloseBrackets";
// This name and the next are notifications that a setting changed, not keys of stored values.
constexpr const char* kTabWidthChanged = "TavrinTabWidthChanged";
constexpr const char* kAutoCloseChanged = "TavrinAutoCloseBracketsChanged";

// A stored size outside the theme's limits counts as none at all, so callers fall back to their
// default and do not clamp it.
std::optional<double> storedFontSize() {
    const auto stored =
        platform::UserDefaults::standard().doubleValue(render::EditorTheme::kFontSizeKey);
    if (stored && *stored >= render::EditorTheme::kMinimumFontSize &&
        *stored <= render::EditorTheme::kMaximumFontSize) {
        return stored;
    }
    return std::nullopt;
}

}  // namespace

void EditorWindowController::installViewSettings() {
    auto& center = platform::NotificationCenter::defaultCenter();
    QPointer<EditorWindowController> weakSelf = this;
    // Each observer goes through this check, because a notification can arrive when the window is
    // closed or the controller is gone.
    auto live = [weakSelf]() -> EditorWindowController* {
        return weakSelf && !weakSelf->isWindowClosed ? weakSelf.data() : nullptr;
    };
    notificationTokens_.push_back(
        center.addObserver(kTabWidthChanged, [live](const platform::Notification&) {
            if (auto* self = live()) self->tabWidthDidChange();
        }));
    notificationTokens_.push_back(center.addObserver(render::EditorTheme::kFontChangedNotification,
                                                     [live](const platform::Notification&) {
                                                         if (auto* self = live())
                                                             self->applyEditorFontSize();
                                                     }));
    notificationTokens_.push_back(
        center.addObserver(kAutoCloseChanged, [live](const platform::Notification&) {
            if (auto* self = live()) self->applyAutoCloseSettings();
        }));
    // The observer reports later changes only, so the present values are applied once here.
    applyAutoCloseSettings();
}

// Emptying the list as well means that a second call finds nothing to remove.
void EditorWindowController::removeViewSettingsObservers() {
    auto& center = platform::NotificationCenter::defaultCenter();
    for (const uint64_t token : notificationTokens_) center.removeObserver(token);
    notificationTokens_.clear();
}

void EditorWindowController::toggleMinimap() {
    if (isCSVModeActive) return;
    auto& defaults = platform::UserDefaults::standard();
    // A setting never stored counts as on, so the first toggle stores false.
    defaults.setBool(kMinimapEnabledKey, !defaults.boolValue(kMinimapEnabledKey).value_or(true));
    updateMinimapVisibility();
}

void EditorWindowController::toggleWordWrap() {
    if (isCSVModeActive) return;
    setWordWrap(!wordWrapEnabled);
    // Read back after the switch, so that the stored default is the state the window ended up in.
    platform::UserDefaults::standard().setBool(kWordWrapDefaultKey, wordWrapEnabled);
}

// The column is stored even while wrapping is off. A value below 1 is kept too, and openSplitPane
// reads it as no fixed column.
void EditorWindowController::setWordWrapColumn(int column) {
    if (isCSVModeActive) return;
    platform::UserDefaults::standard().setInteger(kWordWrapColumnKey, column);
    if (wordWrapEnabled) setWordWrap(true);
}

void EditorWindowController::toggleShowInvisibles() {
    if (isCSVModeActive) return;
    setShowInvisibles(!showInvisiblesEnabled);
    platform::UserDefaults::standard().setBool(kShowInvisiblesKey, showInvisiblesEnabled);
}

void EditorWindowController::tabWidthDidChange() {
    const int64_t stored =
        platform::UserDefaults::standard().integerValue(kTabWidthKey).value_or(0);
    // Nothing stored, or 0, gives 4 columns; other values are held within 1 to 16, so 40 becomes
    // 16 and -3 becomes 1.
    const int64_t columns = stored == 0 ? 4 : std::clamp<int64_t>(stored, 1, 16);
    for (WindowPane* pane : panes()) {
        auto& renderer = pane->renderer();
        if (renderer.tabWidthColumns != columns) {
            renderer.tabWidthColumns = columns;
            renderer.invalidateLayoutCaches();
            if (wordWrapEnabled) {
                // A new tab width changes where lines wrap without a new version of the text, so
                // the version noted as covered is dropped before the rebuild is asked for.
                renderer.wrap->wrapAdjustCoveredVersion.reset();
                renderer.scheduleWrapRebuild();
            }
        }
        updateDocumentSize(*pane);
        redraw(*pane);
    }
}

void EditorWindowController::editorZoomIn() {
    const auto stored = storedFontSize();
    // Without a valid stored size the step starts from 13: 14 here, 12 when zooming out.
    render::EditorTheme::setEditorFontSize(stored ? *stored + 1 : 14);
}

void EditorWindowController::editorZoomOut() {
    const auto stored = storedFontSize();
    render::EditorTheme::setEditorFontSize(stored ? *stored - 1 : 12);
}

void EditorWindowController::editorZoomActualSize() {
    render::EditorTheme::setEditorFontSize(render::EditorTheme::kDefaultFontSize);
}

void EditorWindowController::applyEditorFontSize() {
    // Each pane takes the new size itself and keeps its top line (its own
    // observer ran first); the window's other views follow.
    const double size = storedFontSize().value_or(render::EditorTheme::kDefaultFontSize);
    for (WindowPane* pane : panes()) {
        // A pane that already has the size needs no refresh.
        if (pane->renderer().fontSize != size) {
            if (auto* text = qobject_cast<render::TextPane*>(pane->widget())) {
                text->refreshAppearance();
            }
        }
    }
    if (minimapView_) minimapView_->update();
    if (csvMode_ && csvMode_->grid()) {
        // The grid scales relative to a size of 13, so 26 gives 2.0. With no valid stored size the
        // scale is exactly 1.0.
        csvMode_->grid()->setZoomScale(storedFontSize() ? size / 13 : 1.0);
    }
}

void EditorWindowController::applyAutoCloseSettings() {
    const bool enabled = platform::UserDefaults::standard().boolValue(kAutoCloseKey).value_or(true);
    const auto& language = editorView_->renderer().syntaxLanguage();
    // In logs, Markdown and text without a language, an apostrophe is usually part of a word, so
    // it gets no closing partner. The first pane's language decides for both panes.
    const bool singleQuote = language && !language->isLog && language->id != "markdown";
    for (WindowPane* pane : panes()) {
        if (auto* view = pane->editorView()) {
            view->interaction().autoCloseEnabled = enabled;
            view->interaction().autoCloseSingleQuote = singleQuote;
        }
    }
}

// ---- The second pane ----

void EditorWindowController::toggleSplitView() {
    if (splitEditorView_) {
        closeSplitPane();
    } else {
        openSplitPane();
    }
}

// Builds the second pane over the same document. The order counts: the widgets are placed first,
// then the view state is copied, the hooks are set, find and filter are told, and last come sizes,
// scroll position and focus.
void EditorWindowController::openSplitPane() {
    if (splitEditorView_ || isWindowClosed || !paneRow_) return;
    if (isCSVModeActive) {
        showMessage("Split View is available in the text view");
        return;
    }
    auto& first = *editorView_;
    auto& from = first.renderer();
    // The split view takes the first pane's place in the row.
    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->setObjectName(QStringLiteral("TavrinPaneSplitView"));
    splitter->setChildrenCollapsible(false);
    // Looked up while the first pane is still in the row, since adding it to the splitter takes it
    // out. A pane not found gives -1, which becomes 0.
    const int index = paneRow_->indexOf(first.widget());
    paneRow_->insertWidget(std::max(index, 0), splitter, 1);
    splitter->addWidget(first.widget());
    splitEditorView_ = makeEditorWindowPane(document_, nullptr, from.severityTint);
    WindowPane& second = *splitEditorView_;
    paneTools_->installPaneTools(second);
    splitter->addWidget(second.widget());
    paneSplitView_ = splitter;
    // A widget that changes parents is hidden until shown again.
    first.widget()->show();
    second.widget()->show();
    splitter->show();

    // The view state of the document, shared or copied from the first pane.
    auto& to = second.renderer();
    to.setSyntaxLanguage(from.syntaxLanguage(), from.syntax->syntaxKeywordOnly);
    to.filterProjection = from.filterProjection;
    to.foldProjection = from.foldProjection;
    to.sharedSearchMatches = from.sharedSearchMatches;
    to.searchMatches = from.searchMatches;
    to.currentSearchMatchIndex = from.currentSearchMatchIndex;
    to.tabWidthColumns = from.tabWidthColumns;
    to.apply(render::EditorTheme::current());
    to.invalidateLayoutCaches();
    // The width is passed on only if it is at least 1; otherwise the pane gets no fixed column.
    const auto column = platform::UserDefaults::standard().integerValue(kWordWrapColumnKey);
    second.setWordWrap(wordWrapEnabled, column && *column >= 1 ? column : std::nullopt);
    second.setShowInvisibles(showInvisiblesEnabled);

    // Hooks, as the first pane's.
    QPointer<EditorWindowController> weakSelf = this;
    WindowPane* secondPane = &second;
    // The same function as in the first pane, so both gutters draw from one fold set and one list
    // of detected windows.
    to.foldAnchorState = from.foldAnchorState;
    // The second renderer has line states of its own. They do not clear the detected folds,
    // because foldInputs reads the first pane's states. The comparison makes sure that the plain
    // pointer still means the open pane before it is used.
    to.syntax->onSyntaxStatesUpdated = [weakSelf, secondPane] {
        if (weakSelf && weakSelf->splitEditorView_.get() == secondPane)
            redrawRestyledRows(*secondPane);
    };
    if (auto* view = second.editorView()) {
        view->onFoldChevronClick = [weakSelf](int64_t line) {
            if (weakSelf) weakSelf->toggleFold(line);
        };
        if (auto* firstView = first.editorView()) {
            view->interaction().ensureProjectionFreshForExport =
                firstView->interaction().ensureProjectionFreshForExport;
            view->onShowMarkersPanel = firstView->onShowMarkersPanel;
        }
    }
    second.onSelectionChanged = first.onSelectionChanged;
    second.onEditRefused = first.onEditRefused;
    second.onDiagnosticsRefresh = first.onDiagnosticsRefresh;
    second.onDidBecomeActive = [weakSelf, secondPane] {
        if (weakSelf) weakSelf->paneDidBecomeActive(*secondPane);
    };
    second.onEdited = [weakSelf] {
        // False says that the edit came from the second pane, so the first is the one to bring up
        // to date.
        if (weakSelf) weakSelf->paneEdited(false);
    };
    // Works through panes(), which includes the new pane because splitEditorView_ is already set.
    applyAutoCloseSettings();
    find_->attachSplitToFind(&second);
    filter_->attachSecondaryPane(&second);

    // Half of the width each, the same place in the document, the focus.
    if (QWidget* central = window_ ? window_->centralWidget() : nullptr) {
        // Lays the window out now: the splitter was only just inserted and might still have no
        // proper width to halve.
        if (central->layout()) central->layout()->activate();
    }
    const int width = std::max(splitter->width(), paneRow_->geometry().width());
    // An odd pixel goes to the second pane: 801 becomes 400 and 401.
    splitter->setSizes({width / 2, width - width / 2});
    if (auto* text = qobject_cast<render::TextPane*>(second.widget())) {
        // The pane has to know the extent of its document before it can take over a scroll
        // position far down in it.
        text->documentChanged();
        if (auto* firstText = qobject_cast<render::TextPane*>(first.widget())) {
            text->setScrollOrigin(firstText->scrollOriginX(), firstText->scrollOriginY());
        }
    }
    lastActivePane_ = secondPane;
    second.widget()->setFocus(Qt::OtherFocusReason);
    updateCaretPosition();
}

// Undoes openSplitPane. Everything that points to the second pane is detached before the pane is
// destroyed, and the first pane leaves the splitter before that is deleted.
void EditorWindowController::closeSplitPane() {
    if (!splitEditorView_) return;
    // Has to be read before the pane is moved out below, when splitEditorView_ becomes null.
    const bool secondWasActive = lastActivePane_ == splitEditorView_.get();
    if (find_) find_->attachSplitToFind(nullptr);
    if (filter_) filter_->attachSecondaryPane(nullptr);
    // The first pane goes back to the row in the split view's place.
    QWidget* firstWidget = editorView_->widget();
    if (paneRow_ && paneSplitView_) {
        const int index = paneRow_->indexOf(paneSplitView_);
        // Putting the widget into the row also takes it out of the splitter. Qt deletes a widget's
        // children with it, so otherwise the first pane would go when the splitter does.
        paneRow_->insertWidget(std::max(index, 0), firstWidget, 1);
    }
    // Moved out first, so that splitEditorView_ is already null while the pane is torn down:
    // panes() then lists the first pane only, and the hook that compares pointers does nothing.
    auto closing = std::move(splitEditorView_);
    closing->widget()->hide();
    closing.reset();
    delete paneSplitView_.data();
    lastActivePane_ = editorView_.get();
    firstWidget->show();
    // Focus moves only if the second pane was the active one; otherwise it stays where the user
    // has it.
    if (secondWasActive) firstWidget->setFocus(Qt::OtherFocusReason);
    updateCaretPosition();
}

void EditorWindowController::paneDidBecomeActive(WindowPane& pane) {
    lastActivePane_ = &pane;
    updateCaretPosition();
}

namespace {

// A pane shows text edited elsewhere. Its own observer of the document's
// edits has brought its layouts up to date already (keeping every line's
// but the edited one's when the edit stayed inside a line); only a change
// it was not told of drops them all.
void showEditedText(WindowPane& pane, uint64_t version) {
    auto& renderer = pane.renderer();
    // Equal versions mean that the pane's layouts already follow this text, and dropping them
    // would only cost a new layout of every line shown.
    if (renderer.layoutsContentVersion != version) {
        renderer.invalidateLayoutCaches();
        renderer.layoutsContentVersion = version;
    }
    pane.documentDidChange();
}

}  // namespace

// Follows an edit made by typing in a pane. `fromFirst` names the pane that made it; only the
// other one is brought up to date here.
void EditorWindowController::paneEdited(bool fromFirst) {
    if (find_) find_->advancedFindFollowHistory();
    refreshStatus();
    if (!splitEditorView_) return;
    // The other pane shows the edit at once.
    showEditedText(fromFirst ? *splitEditorView_ : *editorView_, document_->contentVersion());
}

// Runs an edit that a command makes on the document itself. No pane has shown it yet, so all of
// them are refreshed, unlike in paneEdited. An edit that changed nothing returns early and leaves
// caret and panes alone.
document::EditOutcome EditorWindowController::applyCommandEdit(
    const std::function<document::EditOutcome(document::TavrinDocument&)>& edit,
    std::optional<uint64_t> caret) {
    auto outcome = edit(*document_);
    // A batch refused part-way keeps what it deleted: that shows too.
    if (!outcome.applied && outcome.status != document::EditStatus::applied) return outcome;
    // The caret is placed in the first pane, and only if the command asks for it.
    if (caret) editorView_->setSelection({*caret, *caret});
    const uint64_t version = document_->contentVersion();
    for (WindowPane* pane : panes()) showEditedText(*pane, version);
    if (find_) find_->advancedFindFollowHistory();
    refreshStatus();
    return outcome;
}

// The open panes, the first one always in front. The pointers are borrowed: the second is good
// only until closeSplitPane, so the list should not be kept.
std::vector<WindowPane*> EditorWindowController::panes() const {
    if (splitEditorView_) return {editorView_.get(), splitEditorView_.get()};
    return {editorView_.get()};
}

}  // namespace tavrin::window
