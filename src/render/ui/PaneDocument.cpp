#include "render/ui/PaneDocument.h"

namespace tavrin::render {

SnapshotProvider PaneDocument::snapshotProvider(std::weak_ptr<document::TavrinDocument> weak) {
    return [weak] {
        DocumentSnapshots snapshots;
        if (auto document = weak.lock()) {
            // Index first: a snapshot of the table taken after it never holds
            // fewer bytes than the lines the index knows.
            snapshots.lines = document->lineIndex->snapshot();
            snapshots.pieces = document->pieceTable->snapshot();
        }
        return snapshots;
    };
}

PaneDocument::PaneDocument(std::shared_ptr<document::TavrinDocument> document, QWidget* parent)
    : document_(std::move(document)) {
    auto renderer = ViewportRenderer::make(snapshotProvider(document_));
    renderer->bookmarkSource = document_->bookmarkStore;
    renderer->markerSource = document_->markerStore;
    pane_ = new TextPane(std::move(renderer), parent);
    install();
}

PaneDocument::~PaneDocument() {
    *alive_ = false;
    uninstall();
}

document::Progress PaneDocument::indexProgress() const {
    std::weak_ptr<bool> alive = alive_;
    QPointer<TextPane> pane = pane_;
    return [alive, pane](const storage::LineIndexSnapshot& snapshot) {
        if (alive.expired() || !pane) return;
        pane->renderer().syntax->noteIndexProgress(snapshot.lineCount());
        pane->documentChanged();
    };
}

void PaneDocument::startIndexBuild() {
    document_->startIndexBuild(indexProgress());
}

bool PaneDocument::isIndexComplete() const {
    return document_->lineIndex->snapshot().isComplete;
}

void PaneDocument::contentChanged() {
    if (!pane_) return;
    pane_->renderer().invalidateLayoutCaches();
    pane_->documentChanged();
}

void PaneDocument::install() {
    auto& doc = *document_;
    doc.onLinesEdited = [this](int64_t line, int64_t removed, int64_t inserted) {
        sawLinesEdited_ = true;
        if (pane_) pane_->renderer().noteSyntaxEdit(line, removed, inserted);
    };
    doc.onEditApplied = [this](uint64_t, uint64_t, uint64_t, int64_t) {
        // An edit the index had not reached restarts the index and reports no
        // line edit: the line states are rebuilt from scratch.
        if (!sawLinesEdited_ && pane_) pane_->renderer().resetSyntaxState();
        sawLinesEdited_ = false;
        contentChanged();
    };
    doc.onBulkLinesEdited = [this](const std::vector<lognav::BulkLineEdit>& edits) {
        if (!pane_) return;
        for (const auto& edit : edits) {
            pane_->renderer().noteSyntaxEdit(edit.line, edit.removed, edit.inserted);
        }
        sawLinesEdited_ = true;
    };
    doc.onBulkEditApplied = [this] {
        sawLinesEdited_ = false;
        contentChanged();
    };
    doc.onDidReload = [this] {
        if (!pane_) return;
        pane_->renderer().resetSyntaxState();
        contentChanged();
    };
    doc.onTailAppended = [this](uint64_t) { contentChanged(); };
    doc.bookmarkStore->onChanged = [this] {
        if (pane_) pane_->viewport()->update();
    };
    doc.markerStore->onChanged = [this] {
        if (pane_) pane_->viewport()->update();
    };
}

void PaneDocument::uninstall() {
    auto& doc = *document_;
    doc.onLinesEdited = nullptr;
    doc.onEditApplied = nullptr;
    doc.onBulkLinesEdited = nullptr;
    doc.onBulkEditApplied = nullptr;
    doc.onDidReload = nullptr;
    doc.onTailAppended = nullptr;
    doc.bookmarkStore->onChanged = nullptr;
    doc.markerStore->onChanged = nullptr;
}

}  // namespace tavrin::render
