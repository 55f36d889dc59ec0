/*
 * Keeps the window's folded line ranges in one set and shows them in the panes through a shared
 * fold projection. Commands change foldSet and then call applyFoldProjection, which registers the
 * folds with the document's anchors, builds the projection and redraws the panes. After an edit
 * the moved ranges are read back from the anchors before the projection is rebuilt. The gutter
 * marks take another path: a renderer asks about a line, detectedFolds answers if a detected
 * window covers it, and otherwise a detection starts whose answer redraws the rows it changes. CSV
 * mode shows no marks and refuses the fold commands.
 */
#include "window/WindowFolding.h"

#include <QPointer>

#include <algorithm>
#include <utility>

#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"
#include "platform/ByteCountFormatter.h"
#include "platform/CancellationToken.h"
#include "render/FoldCandidates.h"
#include "render/FoldProjection.h"
#include "render/IndentFoldDetection.h"
#include "render/SyntaxFoldDetection.h"
#include "render/ui/ViewportRenderer.h"
#include "window/DocumentJobs.h"
#include "window/PaneRedraws.h"
#include "window/WindowPane.h"

namespace tavrin::window {

using storage::FoldAnchorState;
using storage::FoldRange;

namespace {

// Everything comes from one snapshot, so lines, pieces and version belong together. The syntax
// start states are asked for by that same version, as states of other text would not fit these
// lines. The tab width of 4 is only a placeholder until the renderer's own value replaces it.
render::FoldInputs foldInputs(const document::TavrinDocument& document, const WindowPane& pane) {
    const auto snapshot = document.snapshot();
    render::FoldInputs in{snapshot.lines(), snapshot.pieces(), std::nullopt, 4, nullptr};
    const auto& renderer = pane.renderer();
    in.language = renderer.syntaxLanguage();
    in.tabWidth = renderer.tabWidthColumns;
    in.states = renderer.syntax->startStatesForVersion(in.pieces.version);
    return in;
}

}  // namespace

WindowFolding::WindowFolding(WindowText& text, WindowMessages& messages, WindowJobs& jobs,
                             WindowShell& shell, WindowViewModes& modes)
    : text_(text), messages_(messages), windowJobs_(jobs), shell_(shell), modes_(modes) {}

WindowFolding::~WindowFolding() = default;

void WindowFolding::installDocumentHooks() {
    auto& d = *text_.document();
    observers_.push_back(
        d.events().onLinesEdited.add([this](int64_t line, int64_t removed, int64_t inserted) {
            handleLinesEdited(line, removed, inserted);
        }));
    observers_.push_back(
        d.events().onBulkLinesEdited.add([this](const std::vector<document::BulkLineEdit>& edits) {
            handleBulkLinesEdited(edits);
        }));
}

// Releases the registered folds along with the observers. Later calls of trackFolds register
// nothing, since they check isClosed, and a detection still under way drops its answer for the
// same reason.
void WindowFolding::windowWillClose() {
    observers_.clear();
    trackedFolds_.reset();
    trackedFoldRanges_.clear();
}

// The edit's numbers are not needed, because the document's anchors carry the new positions. The
// detected windows are updated even when nothing is folded, as the gutter shows foldable marks
// then too.
void WindowFolding::handleLinesEdited(int64_t, int64_t, int64_t) {
    shell_.probe("handleLinesEdited");
    detectedFoldsEdited();
    if (foldSet.empty()) return;
    takeMovedFolds();
    applyFoldProjection();
}

// Unlike a single edit, this drops the detected windows instead of moving them, so the marks come
// back only through a new detection.
void WindowFolding::handleBulkLinesEdited(const std::vector<document::BulkLineEdit>&) {
    shell_.probe("handleBulkLinesEdited");
    forgetDetectedFolds();
    if (!foldSet.empty()) {
        takeMovedFolds();
        applyFoldProjection();
    }
    text_.editorView().renderer().resetSyntaxState();
}

// Registers the current folds so that the next edit moves them. Each span's id is its index in
// trackedFoldRanges_, which is how takeMovedFolds finds the fold's kind again. When the same list
// is already registered, that registration stays in use.
void WindowFolding::trackFolds() {
    if (trackedFolds_ && trackedFoldRanges_ == foldSet.folds()) return;
    trackedFolds_.reset();
    trackedFoldRanges_ = foldSet.folds();
    if (trackedFoldRanges_.empty() || shell_.isClosed()) return;
    std::vector<document::LineSpan> spans;
    spans.reserve(trackedFoldRanges_.size());
    for (size_t i = 0; i < trackedFoldRanges_.size(); ++i)
        spans.push_back({trackedFoldRanges_[i].anchor, trackedFoldRanges_[i].end, i});
    trackedFolds_ = text_.document()->anchors().trackLineSpans(std::move(spans));
}

// Must run before applyFoldProjection after an edit: the projection is built from foldSet, which
// still holds the lines from before the edit. If a fold at 10 to 20 now stands at 12 to 22, the
// set then differs from trackedFoldRanges_, and trackFolds registers the new position.
void WindowFolding::takeMovedFolds() {
    // Folds changed since they were registered were not moved: they stay.
    if (!trackedFolds_ || trackedFoldRanges_ != foldSet.folds()) return;
    std::vector<FoldRange> moved;
    moved.reserve(trackedFolds_->spans().size());
    for (const document::LineSpan& span : trackedFolds_->spans())
        moved.push_back({span.first, span.last, trackedFoldRanges_[span.id].kind});
    // The spans keep their order, nesting and sizes: all of them are taken.
    foldSet.replaceAll(moved);
}

void WindowFolding::install() {
    auto& renderer = text_.editorView().renderer();
    renderer.foldAnchorState = alive_.guardOr(
        std::optional<FoldAnchorState>(),
        [this](int64_t line) { return shell_.isClosed() ? std::nullopt : foldMarker(line); });
    // The fold projection is built on top of the filter projection, so a changed filter makes the
    // present one stale.
    observers_.push_back(renderer.onFilterProjectionChanged.add([this] {
        if (!foldSet.empty()) applyFoldProjection();
    }));
    // New syntax states can change where regions begin, so the windows detected with the earlier
    // states are dropped.
    observers_.push_back(renderer.syntax->onSyntaxStatesUpdated.add([this] {
        redrawRestyledRows(text_.editorView());
        forgetDetectedFolds();
    }));
    if (auto* view = text_.editorView().editorView()) {
        view->onFoldChevronClick = alive_.guard([this](int64_t line) { toggleFold(line); });
    }
}

std::optional<FoldAnchorState> WindowFolding::foldMarker(int64_t line) {
    if (modes_.csvModeActive()) return std::nullopt;
    return foldState(line);
}

// Answers at once and never waits for a detection; an unknown line gets no mark for now. The early
// break relies on the folds being ordered by anchor. A fold from 10 to 14 reports 4, the lines
// below its anchor.
std::optional<FoldAnchorState> WindowFolding::foldState(int64_t line) {
    for (const FoldRange& f : foldSet.folds()) {
        if (f.anchor == line) return FoldAnchorState::folded(f.end - f.anchor);
        if (f.anchor > line) break;
    }
    bool moved = false;
    const std::optional<bool> anchor = detectedAnchor(line, &moved);
    // A moved window answers with what the gutter shows until the detection
    // around the line says otherwise.
    if (!anchor || moved) scheduleFoldDetection(line);
    if (anchor && *anchor) return FoldAnchorState::foldable();
    return std::nullopt;
}

// None means that no window covers the line, while false means that one does and no region starts
// there. The first pass looks only at unmoved windows, so a fresh detection wins over marks
// carried along by an edit. Windows are half-open, and their anchors must be sorted for the binary
// search.
std::optional<bool> WindowFolding::detectedAnchor(int64_t line, bool* moved) const {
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

void WindowFolding::forgetDetectedFolds() {
    detectedFolds.clear();
    // foldDetectionScheduled stays set: the running detection clears it when it answers.
    foldDetectionWanted.reset();
    // A detection under way answers for the lines as they were.
    ++foldDetectionEpoch;
}

// The two rules differ because readMoved needs both bounds even after an edit touches their lines,
// while an anchor whose line was replaced may no longer start a region.
void WindowFolding::DetectedFolds::track(document::AnchorRegistry& registry) {
    trackedBounds = registry.trackLines({first, end}, document::LineRule::clampToEditedLine);
    trackedAnchors = registry.trackLines(anchors, document::LineRule::dropReplaced);
}

void WindowFolding::DetectedFolds::readMoved() {
    if (!trackedBounds || !trackedAnchors) return;
    const auto& bounds = trackedBounds->lines();
    // Emptied by an edit of many sites: the window holds no line.
    first = bounds.size() == 2 ? bounds[0] : 0;
    // With both bounds at 0 the window counts as empty, and detectedFoldsEdited erases it.
    end = bounds.size() == 2 ? bounds[1] : 0;
    anchors = trackedAnchors->lines();
}

// Keeps the windows as moved ones so the gutter goes on showing marks at their new lines.
// foldState still answers from them but asks for a new detection each time.
void WindowFolding::detectedFoldsEdited() {
    for (DetectedFolds& detected : detectedFolds) {
        detected.readMoved();
        detected.moved = true;
    }
    std::erase_if(detectedFolds, [](const DetectedFolds& d) { return d.first >= d.end; });
    foldDetectionWanted.reset();
    // A detection under way answers for the lines as they were.
    ++foldDetectionEpoch;
}

// One detection runs at a time. A request made meanwhile only replaces foldDetectionWanted, so the
// latest line is the one looked at next.
void WindowFolding::scheduleFoldDetection(int64_t aroundLine) {
    if (modes_.csvModeActive()) return;
    if (foldDetectionScheduled) {
        // Another pane's lines are being detected: this one's follow.
        foldDetectionWanted = aroundLine;
        return;
    }
    foldDetectionScheduled = true;
    // The answer is accepted only if this number is still current. Started as 5, a detection is
    // discarded when an edit has raised the epoch to 6.
    const uint64_t epoch = ++foldDetectionEpoch;
    auto inputs =
        std::make_shared<render::FoldInputs>(foldInputs(*text_.document(), text_.editorView()));
    render::detectFoldCandidatesAround(
        std::move(inputs), aroundLine, kFoldDetectionAbove, kFoldDetectionBelow,
        alive_.guard([this, epoch](render::FoldCandidatesAround found) {
            const std::pair<int64_t, int64_t> window{found.first, found.end};
            const uint64_t version = found.version;
            const auto& candidates = found.candidates;
            // Cleared before foldState is called for the wanted line; otherwise that call would
            // find a detection under way and merely queue the line again.
            foldDetectionScheduled = false;
            if (shell_.isClosed()) return;
            const auto wanted = std::exchange(foldDetectionWanted, std::nullopt);
            // A stale or empty answer is thrown away, but the waiting line is asked for again and
            // starts its own detection if it still needs one.
            if (epoch != foldDetectionEpoch ||
                text_.document()->snapshot().pieces().version != version ||
                window.first >= window.second) {
                if (wanted) foldState(*wanted);
                return;
            }
            DetectedFolds detected{window.first, window.second, {}, false};
            detected.anchors.reserve(candidates.size());
            for (const FoldRange& f : candidates) detected.anchors.push_back(f.anchor);
            std::ranges::sort(detected.anchors);
            detected.track(text_.document()->anchors());
            // Only the rows whose mark the answer changes are drawn
            // again (after an edit the moved marks were drawn already);
            // a pane elsewhere keeps its frame.
            const auto changed = [&](int64_t line) {
                // Compares the old answer with the new one, so it has to run before detectedFolds
                // changes and before `detected` is moved into it. A line no window covered counts
                // as unmarked.
                return window.first <= line && line < window.second &&
                       detectedAnchor(line).value_or(false) !=
                           std::ranges::binary_search(detected.anchors, line);
            };
            for (WindowPane* pane : text_.panes()) {
                const auto [top, bottom] = pane->visibleLineRange();
                // The window's end is exclusive and the pane's bottom line inclusive: for a window
                // of 100 to 200, a pane whose top line is 200 is left alone.
                if (top < window.second && window.first <= bottom) redrawFoldMarks(*pane, changed);
            }
            // Moved windows inside the new one have nothing left to say.
            std::erase_if(detectedFolds, [&](const DetectedFolds& d) {
                return d.moved && window.first <= d.first && d.end <= window.second;
            });
            // Makes room by giving up the oldest moved window first, and the oldest of all only
            // when none has moved. New windows are appended, so the front is the oldest.
            if (detectedFolds.size() >= kDetectedFoldWindows) {
                const auto oldestMoved = std::ranges::find_if(
                    detectedFolds, [](const DetectedFolds& d) { return d.moved; });
                detectedFolds.erase(oldestMoved != detectedFolds.end() ? oldestMoved
                                                                       : detectedFolds.begin());
            }
            detectedFolds.push_back(std::move(detected));
            // Asked after the new window is stored, which may already cover the line and spare
            // another detection.
            if (wanted) foldState(*wanted);
        }));
}

std::optional<FoldRange> WindowFolding::foldRegion(int64_t containingLine) {
    const render::FoldInputs in = foldInputs(*text_.document(), text_.editorView());
    if (in.lines.lineCount() < 1) return std::nullopt;
    const auto candidates =
        render::foldCandidates(std::max<int64_t>(containingLine - kFoldRegionLookBack, 0),
                               std::min(containingLine + 1, in.lines.lineCount()), in);
    std::optional<FoldRange> best;
    for (const FoldRange& f : candidates) {
        if (f.anchor > containingLine || containingLine > f.end) continue;
        if (!best || f.end - f.anchor < best->end - best->anchor) best = f;
    }
    return best;
}

void WindowFolding::foldCurrentRegion() {
    if (modes_.csvModeActive()) return;
    const int64_t line = text_.caretLine();
    const auto region = foldRegion(line);
    if (!region) {
        messages_.showMessage("No foldable region at the cursor");
        return;
    }
    if (!foldSet.add(*region)) return;
    // A caret below the anchor would end up on a hidden line, so it moves to the start of the
    // anchor line. A caret already on the anchor stays.
    if (region->anchor < line) {
        if (const auto start = text_.document()->snapshot().lines().lineStart(region->anchor)) {
            text_.activeEditorView().setSelection(storage::Selection{*start, *start});
        }
    }
    applyFoldProjection();
}

void WindowFolding::unfoldCurrentRegion() {
    if (modes_.csvModeActive()) return;
    const auto index = foldSet.outermostFold(text_.caretLine());
    if (!index) return;
    foldSet.remove(*index);
    applyFoldProjection();
}

void WindowFolding::unfoldAllFolds() {
    if (modes_.csvModeActive() || foldSet.empty()) return;
    foldSet = render::FoldSet();
    applyFoldProjection();
}

void WindowFolding::toggleFold(int64_t line) {
    if (modes_.csvModeActive()) return;
    const bool anchored = std::ranges::any_of(
        foldSet.folds(), [line](const FoldRange& f) { return f.anchor == line; });
    if (anchored) {
        if (const auto index = foldSet.outermostFold(line)) foldSet.remove(*index);
        applyFoldProjection();
        return;
    }
    // foldRegion also finds regions that merely contain the line; one is folded only if it starts
    // exactly here.
    const auto region = foldRegion(line);
    if (region && region->anchor == line && foldSet.add(*region)) applyFoldProjection();
}

bool WindowFolding::revealLineInsideFold(int64_t line) {
    if (foldSet.empty() || !foldSet.hides(line)) return false;
    int removed = 0;
    while (foldSet.hides(line)) {
        const auto index = foldSet.outermostFold(line);
        if (!index) break;
        foldSet.remove(*index);
        ++removed;
    }
    if (removed == 0) return false;
    applyFoldProjection();
    messages_.showMessage("Line " + std::to_string(line + 1) +
                          " was inside a fold \u2014 unfolded to reach it");
    return true;
}

// Call after each change to foldSet. Folds are registered first, so the next edit moves them as
// they now are.
void WindowFolding::applyFoldProjection() {
    trackFolds();
    auto& first = text_.editorView().renderer();
    std::shared_ptr<const render::FoldProjection> projection;
    if (foldSet.empty()) {
        // Nothing is folded and no projection is in place, so the panes need no rebuild.
        if (!first.foldProjection) return;
    } else {
        const int64_t total =
            std::max<int64_t>(text_.document()->snapshot().lines().lineCount(), 1);
        projection = render::FoldProjection::make(foldSet, first.filterProjection.get(), total);
    }
    for (WindowPane* pane : text_.panes()) {
        auto& renderer = pane->renderer();
        // The order matters: the projection is set before the wrap map is rebuilt, and the
        // document size is updated after both.
        renderer.foldProjection = projection;
        renderer.wrap->rebuildWrapMap();
        updateDocumentSize(*pane);
        redraw(*pane);
    }
    text_.refreshStatus();
}

void WindowFolding::foldAllRegions() {
    if (modes_.csvModeActive()) return;
    auto inputs =
        std::make_shared<render::FoldInputs>(foldInputs(*text_.document(), text_.editorView()));
    if (inputs->lines.lineCount() < 1) return;
    struct Found {
        std::vector<FoldRange> candidates;
        bool cut = false;
    };
    JobOptions options;
    options.appendsKeepResult = true;  // a followed log's new lines leave the folds where they are
    windowJobs_.jobs().runJob(
        "Fold All",
        [inputs](const storage::DocumentSnapshot&, const platform::CancellationToken& cancel,
                 JobProgress& progress) {
            Found found;
            const int64_t count = inputs->lines.lineCount();
            for (int64_t start = 0; start < count; start += kFoldAllChunkLines) {
                if (cancel.isCancelled()) break;
                // Checked between chunks, so the last chunk may overshoot. At kFoldAllLimit - 1
                // regions, a chunk of 3 leaves 2 too many, which are trimmed below with `cut` set.
                if (static_cast<int64_t>(found.candidates.size()) >= kFoldAllLimit) break;
                const int64_t end = std::min(count, start + kFoldAllChunkLines);
                std::vector<FoldRange> chunk;
                // The detectors look at the token every few hundred lines
                // too: a chunk takes longer than a Cancel may wait.
                if (inputs->language) {
                    chunk = render::detectSyntaxFoldRegions(
                        start, end, *inputs->language, inputs->lines, inputs->pieces,
                        render::kMinimumFoldSpan, inputs->states, &cancel);
                }
                // Indentation is the fallback for each chunk by itself, so one document can mix
                // both kinds of region. The cancel check keeps an interrupted syntax scan from
                // being taken for a chunk without regions.
                if (chunk.empty() && !cancel.isCancelled()) {
                    chunk = render::detectIndentFoldRegions(
                        start, end, inputs->lines, inputs->pieces, inputs->tabWidth,
                        render::kMinimumFoldSpan, nullptr, &cancel);
                }
                found.candidates.insert(found.candidates.end(), chunk.begin(), chunk.end());
                progress.report(static_cast<double>(end) / static_cast<double>(count));
            }
            found.cut = static_cast<int64_t>(found.candidates.size()) > kFoldAllLimit;
            if (found.cut) found.candidates.resize(static_cast<size_t>(kFoldAllLimit));
            return found;
        },
        [this](Found found) {
            // Replaces the folds made before, including those folded by hand. The reported count
            // is read from the set afterwards, not from the candidates.
            foldSet.replaceAll(found.candidates);
            applyFoldProjection();
            if (found.cut) {
                messages_.showWarning("Folded the first " +
                                      platform::formatGroupedInteger(kFoldAllLimit) +
                                      " regions \u2014 the document has more");
            }
            return platform::formatGroupedInteger(static_cast<int64_t>(foldSet.size())) +
                   " regions";
        },
        options);
}

}  // namespace tavrin::window
