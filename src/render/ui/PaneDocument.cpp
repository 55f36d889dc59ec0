#include "render/ui/PaneDocument.h"

#include <span>

#include "document/Anchors.h"
#include "document/TavrinDocument.h"
#include "platform/ThreadChecks.h"
#include "platform/UserDefaults.h"

namespace tavrin::render {

namespace {

// Runs `invalidate` (which empties the renderer's caches, the severity tint's
// with them) keeping the tint's answers for the lines that ended at or before
// `offset` when the content went from the version the caches were brought up
// to last to the document's version now. A followed log appends a block per
// frame: the lines before it need not be read again.
template <typename Invalidate>
void keepingTintBefore(ViewportRenderer& renderer, uint64_t offset, uint64_t version,
                       Invalidate&& invalidate) {
    if (!renderer.layoutsContentVersion) {
        invalidate();
        return;
    }
    auto kept = renderer.severityTint->takeAnswersKeptBefore(
        offset, *renderer.layoutsContentVersion, version);
    invalidate();
    renderer.severityTint->restore(std::move(kept));
}

// Bytes added at `start`, the document's old end, and nothing else: the
// layouts are of the old content (dropped), and the pane draws anew only the
// rows from the line that holds `start` (the old last line, which may have
// grown) on.
void contentAppended(TextPane& pane, const document::TavrinDocument& document, uint64_t start) {
    auto& renderer = pane.renderer();
    renderer.invalidateLayoutCaches();
    renderer.layoutsContentVersion = document.contentVersion();
    if (const auto line = document.snapshot().lines().line(start)) {
        pane.documentAppended(*line);
    } else {
        pane.documentChanged();
    }
}

}  // namespace

// The pane's side of the document's anchor registry: each change of lines
// is noted for the syntax line states (which move the states after it and
// build the changed lines' anew) and kept for the applied edit that follows
// (editApplied keeps the tokens of the lines the change did not touch).
// Whole-text changes and lines loaded ahead come with a reload or a change
// of the loaded range, which build the states from scratch (onDidReload,
// loadedRangeChanged).
class PaneDocument::LineTables final : public document::LineTableFollower {
public:
    explicit LineTables(PaneDocument& owner) : p_(owner) {}

    void linesEdited(int64_t line, int64_t removed, int64_t inserted) override {
        if (removed == 0 && inserted == 0) p_.editedLineOnly_ = line;
        p_.lineEdits_.push_back({line, removed, inserted});
        if (p_.pane_) p_.pane_->renderer().noteSyntaxEdit(line, removed, inserted);
    }

    void linesReported(std::span<const lognav::LineEdit> edits) override {
        if (!p_.pane_) return;
        auto& renderer = p_.pane_->renderer();
        const auto& syntax = *renderer.syntax;
        if (!syntax.hasStatefulLanguage()) return;
        for (const auto& edit : edits) {
            for (int64_t line = edit.line; line <= edit.lastLine(); ++line) {
                renderer.noteSyntaxEdit(line, edit.removed, edit.inserted);
                // Past the incremental limit a full build is asked for, and
                // every further edit would only ask for it again.
                if (syntax.pendingSyntaxFullBuild) return;
            }
        }
    }

    void wholeTextReplaced() override {}
    void linesLoadedAhead(int64_t) override {}

private:
    PaneDocument& p_;
};

SnapshotProvider PaneDocument::snapshotProvider(std::weak_ptr<document::TavrinDocument> weak) {
    return [weak] {
        DocumentSnapshots snapshots;
        if (auto document = weak.lock()) {
            const auto taken = document->snapshot();
            snapshots.pieces = taken.pieces();
            snapshots.lines = taken.lines();
        }
        return snapshots;
    };
}

PaneDocument::PaneDocument(std::shared_ptr<document::TavrinDocument> document, QWidget* parent,
                           std::shared_ptr<SeverityTint> severityTint)
    : document_(std::move(document)) {
    auto renderer = ViewportRenderer::make(snapshotProvider(document_), std::move(severityTint));
    // The stores live as long as their document: the renderer holds them
    // through it, weakly.
    renderer->bookmarkSource =
        std::shared_ptr<lognav::BookmarkStore>(document_, &document_->bookmarkStore());
    renderer->markerSource =
        std::shared_ptr<lognav::MarkerStore>(document_, &document_->markerStore());
    // Layouts made from now on are of this version, until an edit says otherwise.
    renderer->layoutsContentVersion = document_->contentVersion();
    pane_ = new TextPane(std::move(renderer), parent);
    install();
}

PaneDocument::~PaneDocument() = default;

void PaneDocument::startIndexBuild() {
    TAVRIN_ASSERT_MAIN_THREAD();
    document_->indexUpkeep().startBuild();
}

bool PaneDocument::isIndexComplete() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return document_->snapshot().lines().isComplete;
}

void PaneDocument::setWordWrap(bool enabled, std::optional<int64_t> column) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!pane_) return;
    auto& wrap = *pane_->renderer().wrap;
    const std::optional<int64_t> preset =
        column && *column >= 1 ? column : std::optional<int64_t>();
    const bool presetChanged = preset != wrap.wrapColumnPreset;
    wrap.wrapColumnPreset = preset;
    if (presetChanged && wrap.wrapEnabled) wrap.rebuildWrapMap();
    if (enabled != wrap.wrapEnabled) {
        wrap.wrapEnabled = enabled;
        // The widest line measured so far was drawn the other way: it says
        // nothing about the width the document needs now.
        pane_->renderer().maxObservedLineWidth = 0;
        wrap.rebuildWrapMap();
    }
    pane_->documentChanged();
}

void PaneDocument::loadedRangeChanged() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!pane_) return;
    pane_->renderer().resetSyntaxState();
    contentChanged();
    updateWrapAfterEdit(0, true);
}

void PaneDocument::applyWordWrapDefaults() {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto& defaults = platform::UserDefaults::standard();
    if (!defaults.boolValue(kWordWrapDefaultKey).value_or(false)) return;
    setWordWrap(true, defaults.integerValue(kWordWrapColumnKey));
}

bool PaneDocument::minimapWanted() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto& defaults = platform::UserDefaults::standard();
    return defaults.boolValue(kMinimapEnabledKey).value_or(true) &&
           document_->degradedPolicy().minimapEnabled;
}

void PaneDocument::updateWrapAfterEdit(uint64_t offset, bool lineCountChanged) {
    if (!pane_) return;
    auto& renderer = pane_->renderer();
    if (!lineCountChanged) {
        renderer.wrap->adjustWrapMap(offset);
        return;
    }
    auto& wrap = *renderer.wrap;
    if (!wrap.wrapEnabled) return;
    wrap.wrapAdjustCoveredVersion.reset();
    const auto snapshots = renderer.snapshots();
    if (renderer.visualLineCount(snapshots.lines) > kImmediateWrapRebuildRows) {
        renderer.wrap->scheduleWrapRebuild();
    } else {
        renderer.wrap->rebuildWrapMap();
        wrap.wrapAdjustCoveredVersion = snapshots.pieces.version;
    }
}

void PaneDocument::contentChanged() {
    if (!pane_) return;
    auto& renderer = pane_->renderer();
    renderer.invalidateLayoutCaches();
    renderer.layoutsContentVersion = document_->contentVersion();
    pane_->documentChanged();
}

void PaneDocument::restoreReloadOrigin(bool indexComplete) {
    if (!reloadOrigin_ || !pane_) return;
    // The user scrolled since: their place wins.
    if (pane_->scrollOriginY() != reloadOrigin_->shown) {
        reloadOrigin_.reset();
        return;
    }
    const int64_t wanted = reloadOrigin_->wanted;
    pane_->setScrollOrigin(pane_->scrollOriginX(), std::min(wanted, pane_->maximumOriginY()));
    reloadOrigin_->shown = pane_->scrollOriginY();
    if (reloadOrigin_->shown >= wanted || indexComplete) reloadOrigin_.reset();
}

void PaneDocument::editApplied(uint64_t removed, uint64_t inserted, int64_t lineCountChange) {
    const std::optional<int64_t> line = std::exchange(editedLineOnly_, std::nullopt);
    const std::vector<SyntaxLineEdit> lineEdits = std::exchange(lineEdits_, {});
    if (!pane_) return;
    auto& renderer = pane_->renderer();
    // The caches carry over only from the version they were brought up to
    // by the previous notification: every change of content is notified.
    if (line && lineCountChange == 0 && renderer.layoutsContentVersion &&
        renderer.invalidateEditedLine(
            *line, *renderer.layoutsContentVersion, document_->contentVersion(),
            static_cast<int64_t>(inserted) - static_cast<int64_t>(removed))) {
        pane_->documentChanged();
        return;
    }
    // A line's tokens follow from its bytes and its start state: the lines
    // the edit did not touch keep theirs, and the states built after the edit
    // say which of them start elsewhere now.
    auto& syntax = *renderer.syntax;
    if (lineEdits.size() == 1 && syntax.hasStatefulLanguage()) {
        const SyntaxLineEdit& edit = lineEdits.front();
        auto kept = syntax.takeTokensMovedBy(edit.line, edit.removedLines, edit.insertedLines);
        contentChanged();
        syntax.restoreTokens(std::move(kept));
        return;
    }
    contentChanged();
}

void PaneDocument::install() {
    auto& doc = *document_;
    observers_.push_back(
        doc.events().onIndexProgress.add([this](const storage::LineIndexSnapshot& s) {
            if (!pane_) return;
            auto& renderer = pane_->renderer();
            renderer.syntax->noteIndexProgress(s.lineCount());
            renderer.wrap->noteIndexProgress(s);
            pane_->indexProgressed();
            restoreReloadOrigin(s.isComplete);
        }));
    lineTables_ = std::make_unique<LineTables>(*this);
    lineTablesRegistration_ = doc.anchors().trackLineTable(*lineTables_);
    observers_.push_back(doc.events().onEditApplied.add(
        [this](uint64_t start, uint64_t removed, uint64_t inserted, int64_t lineCountChange) {
            // An edit the index had not reached restarts the index and
            // reports no line edit: the line states are rebuilt from scratch.
            if (lineEdits_.empty() && pane_) pane_->renderer().resetSyntaxState();
            // Bytes added at the end (a followed log's block) change no byte
            // before them.
            if (pane_ && removed == 0 && start + inserted == document_->length()) {
                editedLineOnly_.reset();
                lineEdits_.clear();
                keepingTintBefore(pane_->renderer(), start, document_->contentVersion(),
                                  [&] { contentAppended(*pane_, *document_, start); });
            } else {
                editApplied(removed, inserted, lineCountChange);
            }
            updateWrapAfterEdit(start, lineCountChange != 0);
        }));
    observers_.push_back(doc.events().onBulkEditApplied.add([this] {
        contentChanged();
        updateWrapAfterEdit(0, true);
    }));
    observers_.push_back(doc.events().onDidReload.add([this] {
        if (!pane_) return;
        // The new index starts short of where the user was reading, and the
        // pane's offset is clamped to the lines known so far: the offset is
        // put back as the index reaches it. A reloaded tail holds other
        // bytes, where the old offset means nothing.
        reloadOrigin_.reset();
        if (document_->openMode().kind != document::LargeFileOpenMode::Kind::tail)
            reloadOrigin_ = KeptOrigin{pane_->scrollOriginY(), pane_->scrollOriginY()};
        pane_->renderer().resetSyntaxState();
        contentChanged();
        updateWrapAfterEdit(0, true);
        if (reloadOrigin_) reloadOrigin_->shown = pane_->scrollOriginY();
        restoreReloadOrigin(false);
    }));
    observers_.push_back(doc.events().onTailAppended.add([this](uint64_t) {
        if (!pane_) return;
        // The appended blocks were notified as edits, which brought the pane
        // up to this content; only a change that went unnotified is drawn
        // anew here.
        auto& renderer = pane_->renderer();
        if (renderer.layoutsContentVersion != document_->contentVersion()) {
            keepingTintBefore(renderer, 0, document_->contentVersion(),
                              [this] { contentChanged(); });
        }
        renderer.wrap->scheduleWrapRebuild();
    }));
    observers_.push_back(doc.bookmarkStore().onChanged.add([this] {
        if (pane_) pane_->viewport()->update();
    }));
    observers_.push_back(doc.markerStore().onChanged.add([this] {
        if (pane_) pane_->viewport()->update();
    }));
}

}  // namespace tavrin::render
