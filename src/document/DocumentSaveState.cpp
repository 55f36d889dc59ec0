/*
 * Keeps what must outlast a single step of a save. Between begin() and end() the document is held
 * in a shared list, and callers that need the save finished queue in waitForCompletion(). A save
 * may offer a working copy, which the following reload takes once before reloadEnded() clears the
 * offer's identity. The recovery journal belongs to the auto-save coordinator, so the journal
 * methods have nothing to act on until startAutoSave() has run.
 */
#include "document/DocumentSaveState.h"

#include <algorithm>
#include <system_error>

#include "document/DocumentStorage.h"
#include "persistence/AutoSaveCoordinator.h"
#include "platform/ThreadChecks.h"
#include "storage/MMapWrapper.h"

namespace tavrin::document {

DocumentSaveState::~DocumentSaveState() = default;

bool DocumentSaveState::isInProgress() const {
    return platform::mainThreadRead(inProgress_);
}

std::vector<std::shared_ptr<TavrinDocument>>& DocumentSaveState::documentsSaving() {
    // The list holds shared pointers, so a document stays alive while it is being saved even if
    // its other owners let go.
    static std::vector<std::shared_ptr<TavrinDocument>> saving;
    return saving;
}

bool DocumentSaveState::lastSwapAdoptedIndex() const {
    return platform::mainThreadRead(lastSwapAdoptedIndex_);
}

bool DocumentSaveState::lastSwapReusedWorkingCopy() const {
    return platform::mainThreadRead(lastSwapReusedWorkingCopy_);
}

storage::UndoStore& DocumentSaveState::undoStore() {
    return storage_.undoStore();
}

storage::PieceTableSnapshot DocumentSaveState::pieces() const {
    return storage_.pieceTable()->snapshot();
}

storage::DetectedEncoding DocumentSaveState::bufferEncoding() const {
    return storage_.buffer().encoding;
}

uint64_t DocumentSaveState::contentStart() const {
    return storage_.buffer().contentStart;
}

persistence::ExternalChangeBaseline DocumentSaveState::mappingBaseline() const {
    const auto& mapping = storage_.mapping();
    return {mapping.inode, static_cast<int64_t>(mapping.mtime.tv_sec),
            static_cast<int64_t>(mapping.mtime.tv_nsec)};
}

const std::optional<storage::FileIdentity>& DocumentSaveState::sourceIdentity() const {
    return storage_.source().identityAtLoad;
}

void DocumentSaveState::targetUTF8() {
    // Only the source record changes; the encoding that bufferEncoding() reports for the mapped
    // bytes is not written here.
    auto& source = storage_.source();
    source.encoding = storage::DetectedEncoding::utf8;
    source.encodingConfidence = 1.0;
    source.encodingDamageSuspect.reset();
}

bool DocumentSaveState::isAutoSaving() const {
    return platform::mainThreadRead(autoSave_) != nullptr;
}

std::optional<fs::path> DocumentSaveState::recoveryJournalURL() const {
    if (!platform::mainThreadRead(autoSave_)) return std::nullopt;
    return autoSave_->journalURL;
}

std::optional<fs::path> DocumentSaveState::journalNow() {
    if (!autoSave_) return std::nullopt;
    // The path is read after the tick, and the file is then looked for on disk, because a path
    // alone does not prove that a journal was written. A failed lookup counts as no journal.
    autoSave_->tick(true);
    if (!autoSave_->journalURL) return std::nullopt;
    std::error_code ec;
    if (!fs::exists(*autoSave_->journalURL, ec)) return std::nullopt;
    return autoSave_->journalURL;
}

void DocumentSaveState::discardRecoveryJournal() {
    if (autoSave_) autoSave_->discardJournal();
}

void DocumentSaveState::begin(std::shared_ptr<TavrinDocument> document) {
    inProgress_ = true;
    auto& saving = documentsSaving();
    if (std::ranges::find(saving, document) == saving.end()) saving.push_back(std::move(document));
}

void DocumentSaveState::end(const TavrinDocument& document) {
    // The mark is cleared before the waiters run, so one that asks again sees no save in progress.
    inProgress_ = false;
    std::erase_if(documentsSaving(), [&](const auto& saving) { return saving.get() == &document; });
    // The waiters are moved out first because a resumed one may begin another save and wait anew,
    // which would grow the list while it is being walked. Such a waiter stays queued for the next
    // end().
    auto waiters = std::move(completionWaiters_);
    completionWaiters_.clear();
    for (auto& resume : waiters) {
        if (resume) resume();
    }
}

void DocumentSaveState::waitForCompletion(std::function<void()> resume) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!inProgress_) {
        if (resume) resume();
        return;
    }
    completionWaiters_.push_back(std::move(resume));
}

void DocumentSaveState::offerWorkingCopy(fs::path copy,
                                         std::optional<storage::FileIdentity> writtenIdentity) {
    offeredWorkingCopy_ = std::move(copy);
    offeredIdentity_ = writtenIdentity;
}

std::optional<fs::path> DocumentSaveState::takeWorkingCopy() {
    // The exchange empties the offer, so a copy is handed out once and discardOfferedWorkingCopy()
    // can no longer delete a file the reload has taken.
    return std::exchange(offeredWorkingCopy_, std::nullopt);
}

void DocumentSaveState::reloadEnded(bool reloaded) {
    if (!reloaded) offeredWorkingCopy_.reset();
    offeredIdentity_.reset();
}

void DocumentSaveState::discardOfferedWorkingCopy() {
    if (!offeredWorkingCopy_) return;
    // A failed removal is ignored and the path is forgotten all the same.
    std::error_code ignored;
    fs::remove(*offeredWorkingCopy_, ignored);
    offeredWorkingCopy_.reset();
}

void DocumentSaveState::startAutoSave(std::weak_ptr<persistence::AutoSaveSource> source) {
    // A second call keeps the running coordinator and its first source; endAutoSave() must come
    // before another can be made.
    if (autoSave_) return;
    autoSave_ = persistence::AutoSaveCoordinator::make(std::move(source), kAutoSaveInterval);
    autoSave_->start();
}

void DocumentSaveState::stopAutoSave() {
    // The coordinator is kept after stopping, so its journal can still be found or discarded.
    if (autoSave_) autoSave_->stop();
}

void DocumentSaveState::endAutoSave(bool discardJournal) {
    // The journal must go before the reset, since it is reached only through the coordinator.
    if (discardJournal && autoSave_) autoSave_->discardJournal();
    autoSave_.reset();
}

}  // namespace tavrin::document
