#include "document/TavrinDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "document/EncodingSample.h"
#include "document/FileWatcher.h"
#include "document/TailFollower.h"
#include "lognav/MarkerStore.h"
#include "platform/Clock.h"
#include "platform/Jobs.h"
#include "platform/MainLoop.h"
#include "platform/OwnerToken.h"
#include "platform/Queues.h"
#include "platform/ReadBuffer.h"
#include "platform/ThreadChecks.h"
#include "storage/BackgroundRelease.h"
#include "storage/CompactionScheduler.h"
#include "storage/DiskBackedLineOffsets.h"
#include "storage/FileOpen.h"
#include "storage/HugePages.h"
#include "storage/MMapWrapper.h"
#include "storage/TerminatorScanner.h"
#include "storage/Transcoder.h"

namespace tavrin::document {

std::string DocumentOpenError::description() const {
    std::string cause =
        std::visit([](const auto& error) { return error.description(); }, underlying);
    return "Failed to open document: " + cause;
}

namespace {

struct EncodingSample {
    std::mutex mutex;
    std::unique_ptr<uint8_t[]> bytes;  // TavrinDocument::kEncodingSampleBytes
};

// Never destroyed: a warm-up thread may still be preparing it at exit.
EncodingSample& encodingSample() {
    static auto* sample = new EncodingSample;
    return *sample;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

std::string titleFor(const fs::path& canonical, bool isUntitled,
                     const std::optional<std::string>& given) {
    if (isUntitled) return given.value_or("Untitled");
    return canonical.filename().string();
}

}  // namespace

void prepareEncodingSample() {
    auto& sample = encodingSample();
    std::lock_guard lock(sample.mutex);
    if (sample.bytes) return;
    sample.bytes = std::make_unique_for_overwrite<uint8_t[]>(TavrinDocument::kEncodingSampleBytes);
    platform::readyForReads(sample.bytes.get(), TavrinDocument::kEncodingSampleBytes);
}

TavrinDocument::TavrinDocument(Private, const fs::path& url, LargeFileOpenMode openMode,
                               bool isUntitled, std::string displayName)
    : url_(url),
      undoStore_(std::make_unique<storage::UndoStore>(
          storage::UndoStore::kDocumentFloorBytes, storage::UndoStore::kDocumentCeilingBytes,
          storage::UndoStore::kDocumentPercentOfReclaimable)),
      openedAt(platform::wallSeconds()),
      openMode_(openMode),
      modeIsReadOnly(openMode.kind == LargeFileOpenMode::Kind::readOnlyInspect),
      bookmarkStore_(std::make_shared<lognav::BookmarkStore>()),
      markerStore_(std::make_shared<lognav::MarkerStore>()),
      isUntitled_(isUntitled),
      displayName_(std::move(displayName)) {
    bookmarks_.bookmarkStoreObserver_ =
        bookmarkStore_->onChanged.add([this] { bookmarks_.trackLines(); });
}

TavrinDocument::~TavrinDocument() {
    // A copy still running stops at its next chunk and removes its file.
    if (indexUpkeep_.indexPromotion_) indexUpkeep_.indexPromotion_->cancel();
}

// ---- Reading ----

storage::DocumentSnapshot TavrinDocument::snapshot() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return storage::DocumentSnapshot(pieceTable->snapshot(), lineIndex->snapshot());
}
uint64_t TavrinDocument::contentVersion() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return pieceTable->version();
}
uint64_t TavrinDocument::localEditGeneration() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return localEditGeneration_;
}
uint64_t TavrinDocument::length() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return pieceTable->totalLength();
}
fs::path TavrinDocument::url() const {
    std::lock_guard lock(fileLock_);
    return url_;
}
std::string TavrinDocument::displayName() const {
    std::lock_guard lock(fileLock_);
    return displayName_;
}
bool TavrinDocument::isUntitled() const {
    std::lock_guard lock(fileLock_);
    return isUntitled_;
}
const LargeFileOpenMode& TavrinDocument::openMode() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return openMode_;
}
ByteRange TavrinDocument::loadedRange() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto lines = lineIndex->snapshot();
    const uint64_t start = lines.windowStart;
    const uint64_t end =
        lineIndex->windowIsBounded() ? lines.bufferLength() : pieceTable->totalLength();
    return {start, std::max(start, end)};
}
bool TavrinDocument::hasBoundedWindow() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return lineIndex->windowIsBounded();
}
storage::LineEnding TavrinDocument::lineEnding() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return buffer->lineEnding;
}
const DegradedModePolicy& TavrinDocument::degradedPolicy() const {
    return degradedPolicy_;  // set at open, kept for the document's life
}
storage::DetectedEncoding TavrinDocument::sourceEncoding() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return sourceEncoding_;
}
std::optional<storage::DetectedEncoding> TavrinDocument::forcedEncoding() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return forcedEncoding_;
}
double TavrinDocument::encodingConfidence() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return encodingConfidence_;
}
std::optional<storage::DetectedEncoding> TavrinDocument::encodingDamageSuspect() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return encodingDamageSuspect_;
}
const std::optional<fs::path>& TavrinDocument::transcodeScratchURL() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return transcodeScratchURL_;
}
std::optional<uint64_t> TavrinDocument::sourceLengthAtLoad() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return sourceLengthAtLoad_;
}
bool TavrinDocument::isReadOnly() const {
    return modeIsReadOnly;  // immutable: any thread
}
bool TavrinDocument::isDirty() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return !isClean();
}
bool TavrinDocument::isSaveInProgress() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return isSaveInProgress_;
}
bool TavrinDocument::isTornDown() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return isTornDown_;
}
bool TavrinDocument::initialIndexComplete() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return initialIndexComplete_;
}
bool TavrinDocument::isAutoSaving() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return autoSaveCoordinator != nullptr;
}
std::optional<fs::path> TavrinDocument::recoveryJournalURL() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!autoSaveCoordinator) return std::nullopt;
    return autoSaveCoordinator->journalURL;
}
bool TavrinDocument::hasIdleCompaction() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return compactionScheduler != nullptr;
}
bool TavrinDocument::isWatchingFile() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return fileWatcher && fileWatcher->isStarted();
}
lognav::BookmarkStore& TavrinDocument::bookmarkStore() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return *bookmarkStore_;
}
lognav::MarkerStore& TavrinDocument::markerStore() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return *markerStore_;
}
const lognav::LogSeverityRules& TavrinDocument::logSeverityRules() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return logSeverityRules_;
}

const std::optional<FileWatcher::Event>& TavrinDocument::pendingWatcherEventDuringSave() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return pendingWatcherEventDuringSave_;
}
bool TavrinDocument::lastSwapAdoptedIndex() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return lastSwapAdoptedIndex_;
}
bool TavrinDocument::lastSwapReusedWorkingCopy() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return lastSwapReusedWorkingCopy_;
}
bool TavrinDocument::externalOverwriteAuthorized() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return externalOverwriteAuthorized_;
}
const std::optional<TavrinDocument::OverwriteIdentity>&
TavrinDocument::authorizedOverwriteIdentity() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return authorizedOverwriteIdentity_;
}
const std::optional<std::string>& TavrinDocument::movedToPath() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return movedToPath_;
}
const std::vector<std::string>& TavrinDocument::movedToPaths() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return movedToPaths_;
}

namespace {
// The innermost detection in hand of this thread.
thread_local TavrinDocument::DetectionInHand* detectionInHand = nullptr;
}  // namespace

TavrinDocument::DetectionInHand::DetectionInHand(fs::path url,
                                                 storage::EncodingDetectionResult result)
    : url_(std::move(url)), result_(std::move(result)), outer_(detectionInHand) {
    detectionInHand = this;
}

TavrinDocument::DetectionInHand::~DetectionInHand() {
    detectionInHand = outer_;
}

storage::EncodingDetectionResult TavrinDocument::detectEncoding(
    const fs::path& url, std::optional<storage::DetectedEncoding> forced) {
    if (forced) {
        storage::EncodingDetectionResult result;
        result.encoding = *forced;
        result.confidence = 1.0;
        return result;
    }
    for (const DetectionInHand* held = detectionInHand; held; held = held->outer()) {
        if (held->url() == url) return held->result();
    }
    // The read fills the buffer: it is not cleared first (clearing it
    // touched every page of it once more, on the way to a window's first
    // frame). The process's kept buffer when no other thread has it.
    auto& kept = encodingSample();
    std::unique_lock keptLock(kept.mutex, std::try_to_lock);
    std::unique_ptr<uint8_t[]> own;
    uint8_t* buffer = nullptr;
    size_t filled = 0;
    int fd = storage::openReadOnly(url.string());
    if (fd >= 0) {
        if (keptLock.owns_lock()) {
            if (!kept.bytes)
                kept.bytes = std::make_unique_for_overwrite<uint8_t[]>(kEncodingSampleBytes);
            buffer = kept.bytes.get();
        } else {
            own = std::make_unique_for_overwrite<uint8_t[]>(kEncodingSampleBytes);
            buffer = own.get();
        }
        while (filled < kEncodingSampleBytes) {
            ssize_t n = ::pread(fd, buffer + filled, kEncodingSampleBytes - filled,
                                static_cast<off_t>(filled));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) filled = 0;  // a failed read counts as an empty sample
                break;
            }
            filled += static_cast<size_t>(n);
        }
    }
    const std::span<const uint8_t> sample(buffer, filled);
    std::optional<uint64_t> size;
    struct stat st {};
    if (::stat(url.c_str(), &st) == 0) size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    auto result = storage::EncodingDetector::detect(sample, size, true).result;
    if (size && fd >= 0) {
        storage::FileDetectionReadHandle handle(fd);
        result = storage::EncodingDetector::refineASCIIHead(result, *size, handle);
    }
    if (fd >= 0) ::close(fd);
    return result;
}

std::optional<uint64_t> TavrinDocument::fileSizeAtPath(const fs::path& url) {
    struct stat st {};
    if (::stat(url.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
}

std::expected<std::shared_ptr<TavrinDocument>, DocumentOpenError> TavrinDocument::open(
    const fs::path& givenURL, LargeFileOpenMode openMode,
    std::optional<storage::DetectedEncoding> forcedEncoding, bool isUntitled,
    std::optional<std::string> displayName, std::optional<PretranscodedWorkingCopy> pretranscoded) {
    // A folder, pipe, device or socket is refused before anything reads it
    // (a pipe would wait for a writer, a device never ends); the mapping
    // checks the descriptor it opens again.
    if (auto checked = storage::checkNotSpecialFile(givenURL.string()); !checked) {
        return std::unexpected(DocumentOpenError{storage::MMapError{
            storage::MMapError::Kind::notAFile, givenURL.string(), 0, *checked.error().kind}});
    }
    const fs::path canonical = storage::canonicalFileURL(givenURL);
    auto document = std::make_shared<TavrinDocument>(Private{}, canonical, openMode, isUntitled,
                                                     titleFor(canonical, isUntitled, displayName));
    TavrinDocument& doc = *document;

    // Encoding.
    storage::EncodingDetectionResult detection =
        pretranscoded ? pretranscoded->detection : detectEncoding(givenURL, forcedEncoding);
    doc.sourceEncoding_ = detection.encoding;
    doc.encodingConfidence_ = detection.confidence;
    doc.encodingDamageSuspect_ = detection.damageSuspect;
    doc.forcedEncoding_ = forcedEncoding;

    // What to map and how many source bytes it stands for.
    fs::path mapped = givenURL;
    std::optional<uint64_t> sourceBytes;
    bool direct = false;
    if (pretranscoded) {
        doc.transcodeScratchURL_ = pretranscoded->scratchURL;
        mapped = pretranscoded->scratchURL;
        sourceBytes = pretranscoded->sourceBytesConsumed;
        doc.workingCopyReplacementCount_ = pretranscoded->replacementCount;
        doc.sourceIdentityAtLoad_ = pretranscoded->sourceIdentity;
        doc.sourceHadByteOrderMark_ = pretranscoded->sourceHadByteOrderMark;
    } else if (doc.sourceEncoding_ == storage::DetectedEncoding::utf8 ||
               doc.sourceEncoding_ == storage::DetectedEncoding::utf8WithBOM) {
        direct = true;
    } else {
        auto copy = storage::Transcoder::makeUTF8WorkingCopy(givenURL, doc.sourceEncoding_);
        if (!copy) return std::unexpected(DocumentOpenError{copy.error()});
        doc.transcodeScratchURL_ = copy->url;
        mapped = copy->url;
        sourceBytes = copy->consumed;
        doc.workingCopyReplacementCount_ = copy->replacementCount;
        doc.sourceIdentityAtLoad_ = copy->sourceIdentity;
        doc.sourceHadByteOrderMark_ = copy->sourceHadByteOrderMark;
    }

    auto mmap = storage::MMapWrapper::open(mapped);
    if (!mmap) return std::unexpected(DocumentOpenError{mmap.error()});
    doc.mmap = *mmap;

    if (direct) {
        doc.sourceLengthAtLoad_ = doc.mmap->length;
    } else if (sourceBytes) {
        doc.sourceLengthAtLoad_ = sourceBytes;
    } else {
        doc.sourceLengthAtLoad_ = fileSizeAtPath(givenURL);
    }
    struct stat st {};
    if (::stat(givenURL.c_str(), &st) == 0) doc.sourceInodeAtLoad = st.st_ino;
    // A working copy made without a record of its source stands for the
    // file as it is now.
    if (doc.transcodeScratchURL_ && !doc.sourceIdentityAtLoad_)
        doc.sourceIdentityAtLoad_ = storage::FileIdentity::ofPath(givenURL.string());

    doc.buffer = std::make_shared<storage::OriginalBuffer>(
        doc.mmap, direct ? forcedEncoding : std::optional<storage::DetectedEncoding>{});
    doc.appendBuffer = std::make_shared<storage::AppendBuffer>();
    doc.pieceTable = std::make_shared<storage::PieceTable>(doc.buffer, doc.appendBuffer);

    doc.degradedPolicy_ = DegradedModePolicy::forLength(doc.mmap->length);

    // The loaded range of the open mode; the build starts later.
    const uint64_t total = doc.pieceTable->totalLength();
    uint64_t windowStart = 0;
    uint64_t windowEnd = 0;
    bool wholeDocument = true;
    switch (openMode.kind) {
        case LargeFileOpenMode::Kind::windowedSlice: {
            auto range = openMode.loadedRange(total, doc.buffer->lineEnding, {});
            windowStart = range.start;
            windowEnd = range.end.value_or(total);
            wholeDocument = false;
            break;
        }
        case LargeFileOpenMode::Kind::tail:
            windowStart =
                DocumentTail::startOffset(*doc.pieceTable, *doc.buffer, openMode.lastBytes);
            break;
        case LargeFileOpenMode::Kind::wholeFileVirtual:
        case LargeFileOpenMode::Kind::readOnlyInspect:
            break;
    }
    doc.lineIndex =
        storage::InMemoryLineIndex::make(doc.pieceTable, windowStart, windowEnd, wholeDocument);
    doc.watchLineIndexBuild();

    // The watcher; a file that cannot be watched is simply not watched.
    if (auto watcher = FileWatcher::make(givenURL)) {
        doc.fileWatcher = *watcher;
        doc.fileWatcherObserver_ = doc.fileWatcher->onEvent.add(platform::whileAlive(
            std::weak_ptr(document), [](TavrinDocument& self, FileWatcher::Event event) {
                self.handleWatcherEvent(event);
            }));
        doc.fileWatcher->start();
    }
    doc.startServices();
    return document;
}

void TavrinDocument::startServices() {
    if (modeIsReadOnly) return;
    if (!autoSaveCoordinator) {
        std::weak_ptr<persistence::AutoSaveSource> source =
            std::static_pointer_cast<persistence::AutoSaveSource>(shared_from_this());
        autoSaveCoordinator = persistence::AutoSaveCoordinator::make(source, kAutoSaveInterval);
        autoSaveCoordinator->start();
    }
    if (!compactionScheduler) {
        // Finds the current piece table while the document exists.
        std::weak_ptr<TavrinDocument> weak = weak_from_this();
        compactionScheduler = storage::CompactionScheduler::make(
            [weak]() -> std::shared_ptr<storage::PieceTable> {
                auto self = weak.lock();
                return self ? self->pieceTable : nullptr;
            },
            kCompactionPieceThreshold, kCompactionIdleInterval);
    }
}

uint8_t TavrinDocument::terminatorByte() const {
    return buffer->lineEnding == storage::LineEnding::cr ? 0x0D : 0x0A;
}

namespace {

// While the line index builds, its snapshots reach the onIndexProgress
// observers at most once in this many seconds: a build publishes hundreds of
// steps, and refreshing the window for each took the processor from the
// scan on a machine with few of them.
constexpr double kIndexProgressInterval = 0.05;

}  // namespace

// A caller's progress callback that also delivers the snapshots to the
// document's onIndexProgress observers (while the document exists; the
// caller's own callback hears every one). The observers hear the first and
// the last snapshot of a build at once, and those between at most once per
// kIndexProgressInterval: the newest one held back is delivered when the
// interval ends, unless a later one went first.
struct ObservedProgress {
    struct Pacing {
        std::optional<uint64_t> lastNanos;  // when the observers last heard
        std::optional<storage::LineIndexSnapshot> held;
        bool timerArmed = false;
    };
    std::weak_ptr<TavrinDocument> document;
    Progress caller;
    // Shared by the copies of this callback that one build posts.
    std::shared_ptr<Pacing> pacing = std::make_shared<Pacing>();
    void operator()(const storage::LineIndexSnapshot& snapshot) const;
    static void deliverHeld(const std::weak_ptr<TavrinDocument>& document,
                            const std::weak_ptr<Pacing>& pacing);
};

void ObservedProgress::operator()(const storage::LineIndexSnapshot& snapshot) const {
    if (auto self = document.lock()) {
        constexpr auto interval = static_cast<uint64_t>(kIndexProgressInterval * 1e9);
        const uint64_t now = platform::clock().uptimeNanoseconds();
        const bool last = snapshot.isComplete || snapshot.buildFailure.has_value();
        if (last || !pacing->lastNanos || now - *pacing->lastNanos >= interval) {
            pacing->held.reset();
            pacing->lastNanos = now;
            self->notifyIndexProgress(snapshot);
        } else {
            pacing->held = snapshot;
            if (!pacing->timerArmed) {
                pacing->timerArmed = true;
                const double wait =
                    static_cast<double>(interval - (now - *pacing->lastNanos)) / 1e9;
                platform::mainLoop().schedule(
                    wait, [document = document, weak = std::weak_ptr<Pacing>(pacing)] {
                        deliverHeld(document, weak);
                    });
            }
        }
    }
    if (caller) caller(snapshot);
}

void ObservedProgress::deliverHeld(const std::weak_ptr<TavrinDocument>& document,
                                   const std::weak_ptr<Pacing>& weak) {
    auto pacing = weak.lock();
    if (!pacing) return;
    pacing->timerArmed = false;
    auto held = std::exchange(pacing->held, std::nullopt);
    auto self = document.lock();
    if (!held || !self || self->isTornDown_) return;
    // A snapshot of an index since replaced (a reload) or restarted is
    // dropped: the new build publishes its own.
    if (!held->epochBox || held->epochBox != self->lineIndex->epochBox() ||
        held->epoch != held->epochBox->value.load())
        return;
    pacing->lastNanos = platform::clock().uptimeNanoseconds();
    self->notifyIndexProgress(*held);
}

void TavrinDocument::notifyIndexProgress(const storage::LineIndexSnapshot& snapshot) {
    events_.notify(&DocumentEvents::onIndexProgress, snapshot);
}

Progress TavrinDocument::indexProgress(Progress caller) {
    if (caller.target<ObservedProgress>() != nullptr) return caller;  // already observed
    return ObservedProgress{weak_from_this(), std::move(caller)};
}

void TavrinDocument::watchLineIndexBuild() {
    const auto epochBox = lineIndex->epochBox();
    lineIndex->setBuildStoppedHandler(platform::whileAlive(
        weak_from_this(), [epochBox](TavrinDocument& self, const storage::LineIndexSnapshot&) {
            if (self.isTornDown_ || self.lineIndex->epochBox() != epochBox) return;
            // The file shrank or lost bytes on disk: the same road as a write
            // the watcher reports (reload when clean, else ask; held during a
            // save; tail mode leaves it to the follower).
            self.handleWatcherEvent(FileWatcher::Event::write);
        }));
}

void TavrinDocument::beginSave() {
    TAVRIN_ASSERT_MAIN_THREAD();
    isSaveInProgress_ = true;
    auto& saving = documentsSaving();
    if (std::ranges::find(saving, this, &std::shared_ptr<TavrinDocument>::get) == saving.end()) {
        saving.push_back(shared_from_this());
    }
    events_.notify(&DocumentEvents::onSaveStateChanged);
}

void TavrinDocument::endSave() {
    TAVRIN_ASSERT_MAIN_THREAD();
    isSaveInProgress_ = false;
    finishSaveBracket();
    events_.notify(&DocumentEvents::onSaveStateChanged);
}

void TavrinDocument::handleWatcherEvent(FileWatcher::Event event) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (isTornDown_) return;
    if (isSaveInProgress_) {
        pendingWatcherEventDuringSave_ = event;
        return;
    }
    events_.notify(&DocumentEvents::onWatcherEvent, event);
    // Reloads, prompts and move-following.
    routeWatcherEvent(event);
}

void TavrinDocument::tearDown() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (isTornDown_) return;
    indexUpkeep_.coalesceTimer.cancel();
    indexUpkeep_.indexBuildHeld_ = false;
    indexUpkeep_.heldIndexBuilds_.clear();
    // Bookmarks and markers first, then every timer and service, then the
    // scratch files (kept while a save runs).
    tearDownLifecycle();
}

// ---- Diagnostics, scratch files and teardown ----

void TavrinDocument::removeUntitledBackingFile() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (isUntitled_) removeQuietly(url_);
}
DocumentDiagnostics TavrinDocument::makeDiagnostics() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    DocumentDiagnostics d;
    const auto snapshot = lineIndex->snapshot();
    d.url = url_;
    d.documentLength = pieceTable->totalLength();
    // The size of the file as the document stands, which is the file's own
    // size until the text changes: the text's bytes and the byte-order mark
    // the text leaves out; for a text read through a UTF-8 working copy,
    // the source file's size moved by what edits and growth added to the
    // copy's text.
    if (transcodeScratchURL_ && sourceIdentityAtLoad_) {
        const auto grown =
            static_cast<int64_t>(d.documentLength) - static_cast<int64_t>(mmap->length);
        d.fileSize =
            static_cast<uint64_t>(std::max<int64_t>(0, sourceIdentityAtLoad_->size + grown));
    } else {
        d.fileSize = d.documentLength + buffer->contentStart;
    }
    d.encoding = std::string(storage::displayName(sourceEncoding_));
    if (encodingConfidence_ < kConfidentEncoding) {
        d.encoding += " (" + std::to_string(static_cast<int64_t>(encodingConfidence_ * 100)) + "%)";
    }
    d.lineEnding = std::string(storage::toRaw(buffer->lineEnding));
    d.indexedLines = std::max<int64_t>(0, snapshot.lineCount());
    d.estimatedLines = snapshot.estimatedLineCount;
    d.indexComplete = snapshot.isComplete;
    const uint64_t length = snapshot.bufferLength();
    d.indexProgressFraction =
        length == 0 ? 1.0
                    : static_cast<double>(snapshot.bytesScanned()) / static_cast<double>(length);
    d.indexBuildSeconds = lineIndex->buildDurationSeconds();
    d.indexChunks = lineIndex->chunksProcessed();
    d.indexTierName = lineIndex->tierName();
    d.deltaCount = static_cast<int64_t>(lineIndex->pendingDeltas().size());
    d.deltaMemoryBytes = lineIndex->pendingDeltaMemoryWeight();
    d.pieceCount = static_cast<int64_t>(pieceTable->pieceCount());
    d.appendBufferBytes = appendBuffer->count();
    d.undoDepth = static_cast<int64_t>(undoStore_->undoStack.size());
    d.redoDepth = static_cast<int64_t>(undoStore_->redoStack.size());
    d.undoMemoryBytes = undoStore_->memoryWeight;
    d.undoCapSummary = undoStore_->capSummary();
    d.isReadOnly = modeIsReadOnly;
    d.openModeLabel = openModeLabel(openMode_);
    d.isDegraded = degradedPolicy_.isDegraded;
    d.minimapSuppressed = !DegradedModePolicy::showsMinimap(d.documentLength);
    d.isTailFollowing = tail_.tailFollower_ && tail_.tailFollower_->isFollowing();
    d.tailBytesAppendedSinceOpen = tail_.tailBytesAppendedSinceOpen_;
    d.tailLagBytes = tail_.tailFollower_ ? tail_.tailFollower_->lagBytes() : 0;
    d.tailLastSkip = tail_.lastTailSkip_;
    d.secondsSinceOpen = platform::wallSeconds() - openedAt;
    if (compactionScheduler) {
        d.compactionRuns = compactionScheduler->totalRuns();
        d.compactionPiecesMerged = compactionScheduler->totalPiecesMerged();
        d.compactionRunning = compactionScheduler->isRunning();
    }
    return d;
}
void TavrinDocument::discardScratchFiles(bool includingJournalAndBackingFile) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (transcodeScratchURL_) {
        removeQuietly(*transcodeScratchURL_);
        transcodeScratchURL_.reset();
    }
    if (pendingPostSaveWorkingCopyURL) {
        removeQuietly(*pendingPostSaveWorkingCopyURL);
        pendingPostSaveWorkingCopyURL.reset();
    }
    if (includingJournalAndBackingFile && autoSaveCoordinator)
        autoSaveCoordinator->discardJournal();
    autoSaveCoordinator.reset();
    lineIndex->cancelBuild();
    if (includingJournalAndBackingFile) removeUntitledBackingFile();
}
void TavrinDocument::tearDownLifecycle() {
    isTornDown_ = true;
    bookmarks_.bookmarkPersistTimer.cancel();
    bookmarks_.persistNow();
    if (markerStore_->isDirty()) {
        lognav::MarkerPersistence::save(markerStore_->markers(), url_.string());
        markerStore_->setDirty(false);
        bookmarks_.carryMarkerSidecarsAcrossMoves();
    }
    if (autoSaveCoordinator) autoSaveCoordinator->stop();
    compactionScheduler.reset();
    if (fileWatcher) fileWatcher->stop();
    if (tail_.tailFollower_) tail_.tailFollower_->pause();
    lineIndex->cancelBuild();
    indexUpkeep_.cancelPromotion();
    if (!isSaveInProgress_) discardScratchFiles(true);
}

using storage::IndexDelta;
using storage::LineIndexSnapshot;
using storage::PieceTable;
using storage::PieceTableSnapshot;
using storage::releaseInBackground;
using storage::UndoEntry;

int64_t countByte(std::span<const uint8_t> bytes, uint8_t byte) {
    int64_t count = 0;
    const uint8_t* p = bytes.data();
    const uint8_t* end = p + bytes.size();
    while (p < end) {
        const void* hit = std::memchr(p, byte, static_cast<size_t>(end - p));
        if (!hit) break;
        ++count;
        p = static_cast<const uint8_t*>(hit) + 1;
    }
    return count;
}

namespace {

// Terminators of a range read through a snapshot in bounded chunks.
int64_t countTerminatorsChunked(const PieceTableSnapshot& snapshot, ByteRange range,
                                uint8_t terminator) {
    int64_t count = 0;
    std::vector<uint8_t> chunk;
    for (uint64_t at = range.lower; at < range.upper;) {
        uint64_t end = std::min(range.upper, at + TavrinDocument::kCountChunkBytes);
        chunk.resize(end - at);
        size_t got = snapshot.copyBytes({at, end}, chunk.data());
        count += countByte(std::span(chunk.data(), got), terminator);
        if (got == 0) break;
        at += got;
    }
    return count;
}

bool containsByte(std::span<const uint8_t> bytes, uint8_t byte) {
    return !bytes.empty() && std::memchr(bytes.data(), byte, bytes.size()) != nullptr;
}

void postProgress(const Progress& progress, LineIndexSnapshot snapshot) {
    if (!progress) return;
    platform::postToMainLoop([progress, snapshot = std::move(snapshot)] { progress(snapshot); });
}

// Whether a site at the end of the text changes its last line without a
// terminator: bytes typed after a final line break start a new last line,
// and removing the whole last line after a line break leaves none. Either
// changes the line count, which a shift-only delta cannot describe.
bool changesLastLine(ByteRange range, uint64_t insertedLength, const PieceTableSnapshot& before,
                     uint8_t terminator) {
    if (range.lower == 0 || range.upper != before.totalLength) return false;
    if (before.byte(range.lower - 1) != terminator) return false;
    return range.isEmpty() ? insertedLength > 0 : insertedLength == 0;
}

// The lines an edit removed after `line` and inserted there, for the state
// kept per line (filter bits, folds, line states), so that they change the
// count as the index did. Inside the text that is the terminators removed
// and inserted; at its end it is not: a final line break starts no line of
// its own, and text typed after it starts one.
struct LinesEdited {
    int64_t line = 0;
    int64_t removed = 0;
    int64_t inserted = 0;
};

LinesEdited linesEdited(int64_t line, int64_t removedTerminators, int64_t insertedTerminators,
                        int64_t lineCountChange, int64_t lineCountBefore) {
    LinesEdited e{line, removedTerminators, insertedTerminators};
    const int64_t excess = lineCountChange - (e.inserted - e.removed);
    if (excess > 0) {
        const int64_t fewerRemoved = std::min(e.removed, excess);
        e.removed -= fewerRemoved;
        e.inserted += excess - fewerRemoved;
    } else if (excess < 0) {
        const int64_t fewerInserted = std::min(e.inserted, -excess);
        e.inserted -= fewerInserted;
        e.removed += -excess - fewerInserted;
    }
    // More lines went than followed the edited line: that line went too
    // (the last line, emptied up to the end of the text).
    const int64_t following = std::max<int64_t>(0, lineCountBefore - 1 - e.line);
    if (e.removed > following) e.line = std::max<int64_t>(0, e.line - (e.removed - following));
    return e;
}

}  // namespace

lognav::LineEdit lineEditForChange(const LineIndexSnapshot& pre, int64_t line, uint64_t start,
                                   uint64_t removedEnd, int64_t rb, int64_t ib,
                                   std::optional<uint8_t> lastInserted,
                                   std::optional<uint8_t> lastRemoved, uint8_t t) {
    auto lineStart = pre.lineStart(line);
    if (!lineStart || *lineStart != start) return {line, rb, ib, false};
    if (removedEnd <= start) {
        if (!lastInserted) return {line, 0, 0, false};
        return {line, 0, ib, *lastInserted == t};
    }
    const bool endOfText = pre.isComplete && removedEnd == pre.bufferLength();
    const int64_t extra = (endOfText && lastRemoved && *lastRemoved != t) ? 1 : 0;
    const int64_t r = rb + extra;
    if (r < 1) return {line, rb, ib, false};
    auto end = pre.lineEnd(line + r - 1);
    if (!end || *end != removedEnd) return {line, rb, ib, false};
    if (!lastInserted) return {line, r, 0, true};
    if (*lastInserted == t) return {line, r, ib, true};
    if (endOfText) return {line, r, ib + 1, true};
    return {line, rb, ib, false};
}

void TavrinDocument::setUndoCap(const std::optional<UndoPreflight>& preflight, bool& tooLarge) {
    tooLarge = false;
    if (preflight) {
        undoStore_->activeOperationCapBytes = preflight->capBytes;
        tooLarge = preflight->capBytes < preflight->estimatedWeightBytes;
    } else if (!undoStore_->isBatchOpen()) {
        undoStore_->activeOperationCapBytes =
            undoStore_->capPolicy.capBytes(undoStore_->reclaimableBytes());
    }
}

namespace {

// For each base offset, the last base line of the snapshot starting at or
// before it; the storage is read under one lock for them all.
std::vector<int64_t> baseLinesOf(std::span<const uint64_t> baseStarts,
                                 const LineIndexSnapshot& snapshot) {
    std::vector<int64_t> lines(baseStarts.size(), 0);
    const auto& storage = snapshot.storage;
    if (!storage) return lines;
    storage->readWith([&](const storage::LineOffsetStorage::Reader& reader) {
        // The storage may have grown past the snapshot: only its entries count.
        const int64_t count = std::min(reader.count(), snapshot.baseCount);
        if (count < 2) return;
        for (size_t k = 0; k < baseStarts.size(); ++k) {
            int64_t lower = 0;
            int64_t upper = count - 1;
            while (lower < upper) {
                int64_t mid = (lower + upper + 1) / 2;
                if (reader.at(mid) <= baseStarts[k]) {
                    lower = mid;
                } else {
                    upper = mid - 1;
                }
            }
            lines[k] = lower;
        }
    });
    return lines;
}

}  // namespace

int64_t TavrinDocument::baseLineFor(uint64_t baseStart, const LineIndexSnapshot& snapshot) const {
    return baseLinesOf(std::span<const uint64_t>(&baseStart, 1), snapshot).front();
}

void TavrinDocument::restartIndex(const Progress& progress) {
    indexUpkeep_.coalesceTimer.cancel();
    lineIndex->restart(progress);
}

EditOutcome TavrinDocument::applyEdit(ByteRange range, std::span<const uint8_t> replacement,
                                      Selection cursorBefore,
                                      std::optional<UndoPreflight> undoPreflight,
                                      Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    progress = indexProgress(std::move(progress));
    bool tooLarge = false;
    setUndoCap(undoPreflight, tooLarge);

    const uint8_t t = terminatorByte();
    auto snapshot = pieceTable->snapshot();
    std::vector<uint8_t> removedBytes;
    int64_t precount = 0;
    std::optional<uint8_t> lastRemoved;
    std::optional<PieceTable::EditResult> deletion;
    std::optional<PieceTable::EditResult> insertion;
    if (!range.isEmpty()) {
        if (!tooLarge) {
            removedBytes = snapshot.bytes(range);
        } else {
            precount = countTerminatorsChunked(snapshot, range, t);
            lastRemoved = snapshot.byte(range.upper - 1);
        }
        deletion = pieceTable->deleteRange(range);
    }
    if (!replacement.empty()) insertion = pieceTable->insert(replacement, range.lower);

    propagateEdit(deletion, insertion, removedBytes, precount, !tooLarge, lastRemoved, progress);
    ++localEditGeneration_;

    uint64_t caret = insertion  ? insertion->cursorByteOffset
                     : deletion ? deletion->cursorByteOffset
                                : range.lower;
    int64_t net =
        (deletion ? deletion->netByteDelta : 0) + (insertion ? insertion->netByteDelta : 0);

    bool undoable = false;
    if (!tooLarge) {
        UndoEntry entry;
        entry.docOffsetAtEdit = range.lower;
        entry.insertedBytes.reserve(replacement.size());
        storage::adviseHugePages(entry.insertedBytes.data(), replacement.size());
        entry.insertedBytes.assign(replacement.begin(), replacement.end());
        const bool removed = !removedBytes.empty();
        const bool inserted = !replacement.empty();
        entry.originalBytes = std::move(removedBytes);
        entry.cursorBefore = cursorBefore;
        entry.cursorAfter = {caret, caret};
        entry.description = undoStore_->typingStepOf ? storage::UndoStore::kTypingDescription
                            : inserted && removed    ? "Replace"
                            : inserted               ? "Insert"
                            : removed                ? "Delete"
                                                     : "No-op";
        undoable = undoStore_->record(std::move(entry));
    } else {
        undoStore_->trimToCap();
    }
    if (compactionScheduler) compactionScheduler->rearmIdleTimer();
    return {caret, net, undoable, true, EditStatus::applied};
}

void TavrinDocument::propagateEdit(const std::optional<PieceTable::EditResult>& deletion,
                                   const std::optional<PieceTable::EditResult>& insertion,
                                   std::span<const uint8_t> removedBytes, int64_t precount,
                                   bool copied, std::optional<uint8_t> lastRemovedByte,
                                   const Progress& progress,
                                   const std::vector<uint64_t>* insertedRelativeStarts) {
    const uint8_t t = terminatorByte();
    const LineIndexSnapshot pre = lineIndex->snapshot();
    const int64_t rb = copied ? countByte(removedBytes, t) : precount;
    // A prepared insert's starts are relative to its offset; the table's
    // result lists none for it.
    const int64_t ib = !insertion ? 0
                       : insertedRelativeStarts
                           ? static_cast<int64_t>(insertedRelativeStarts->size())
                           : static_cast<int64_t>(insertion->insertedNewlineOffsets.size());
    const uint64_t start = deletion    ? deletion->docByteStart
                           : insertion ? insertion->docByteStart
                                       : 0;
    const uint64_t removed = deletion ? deletion->bytesRemoved : 0;
    const uint64_t inserted = insertion ? insertion->bytesInserted : 0;
    const uint64_t removedEnd = start + removed;

    // An edit the background build has not reached yet: the build picks it up.
    const bool unscanned = deletion ? pre.bytesScanned() < removedEnd
                                    : (insertion && pre.bytesScanned() < insertion->docByteStart);
    if (unscanned) {
        if (isReplayingRecovery) {
            recoveryReplayNeedsRebuild = true;
        } else {
            restartIndex(progress);
        }
        anchors_->edit({start, removed, inserted}, ib - rb);
        events_.notify(&DocumentEvents::onEditApplied, start, removed, inserted, ib - rb);
        return;
    }

    // Bytes appended after a final terminator start a new last line.
    bool seam = false;
    if (!deletion && insertion && inserted >= 1 && start > 0 &&
        start == pieceTable->totalLength() - inserted && pre.lineCount() >= 1) {
        auto before = pieceTable->snapshot().byte(start - 1);
        auto lastStart = pre.lineStart(pre.lineCount() - 1);
        seam = before && *before == t && (!lastStart || *lastStart != start);
    }

    // A removal up to the end can empty the last line, which then is no
    // line any more: the index is patched at once rather than through a
    // pending shift.
    const bool removesToEnd = removed > 0 && removedEnd >= pre.bufferLength();
    if (ib == 0 && rb <= 0 && pre.isComplete && !seam && !removesToEnd) {
        const uint64_t baseStart = lineIndex->baseOffset(start);
        IndexDelta delta;
        delta.baseLine = baseLineFor(baseStart, pre);
        delta.baseByteStart = baseStart;
        delta.bytesRemoved = removed;
        delta.lineCountChange = 0;
        delta.byteOffsetDelta = static_cast<int64_t>(inserted) - static_cast<int64_t>(removed);
        const auto line = pre.line(start);
        lineIndex->record(std::move(delta));
        auto snapshot = lineIndex->snapshot();
        anchors_->edit({start, removed, inserted}, 0);
        if (line) {
            anchors_->linesEdited(*line, 0, 0);
            events_.notify(&DocumentEvents::onLinesEdited, *line, 0, 0);
        }
        events_.notify(&DocumentEvents::onEditApplied, start, removed, inserted, 0);
        const size_t pending = snapshot.deltas.size();
        postProgress(progress, std::move(snapshot));
        indexUpkeep_.scheduleCoalesce(progress, pending);
        return;
    }

    // Line lookups in the pre-snapshot happen before the index changes: the
    // fold and the splice rewrite the storage that snapshot shares.
    const auto line = pre.line(start);
    std::optional<lognav::LineEdit> lineReport;
    if (line) {
        std::optional<uint8_t> lastInserted;
        if (insertion && inserted > 0)
            lastInserted = pieceTable->snapshot().byte(start + inserted - 1);
        std::optional<uint8_t> lastRemoved = lastRemovedByte;
        if (copied)
            lastRemoved = removedBytes.empty() ? std::nullopt : std::optional(removedBytes.back());
        lineReport =
            lineEditForChange(pre, *line, start, removedEnd, rb, ib, lastInserted, lastRemoved, t);
    }

    const bool folded = !pre.deltas.empty();
    if (folded) {
        indexUpkeep_.coalesceTimer.cancel();
        lineIndex->foldPendingDeltas();
    }
    const uint64_t baseStart = lineIndex->baseOffset(start);
    IndexDelta delta;
    delta.baseLine = baseLineFor(baseStart, folded ? lineIndex->snapshot() : pre);
    delta.baseByteStart = baseStart;
    delta.bytesRemoved = removed;
    delta.lineCountChange = ib - rb + (seam ? 1 : 0);
    delta.byteOffsetDelta = static_cast<int64_t>(inserted) - static_cast<int64_t>(removed);
    if (seam) delta.insertedLineBaseStarts.push_back(baseStart);
    // Prepared starts go into the index as they are, in one pass.
    const bool relative = insertion && insertedRelativeStarts && !seam;
    if (insertion && !relative) {
        const size_t count = static_cast<size_t>(ib);
        delta.insertedLineBaseStarts.reserve(delta.insertedLineBaseStarts.size() + count);
        if (insertedRelativeStarts) {
            for (uint64_t offset : *insertedRelativeStarts)
                delta.insertedLineBaseStarts.push_back(offset + baseStart);
        } else {
            for (uint64_t offset : insertion->insertedNewlineOffsets)
                delta.insertedLineBaseStarts.push_back(offset - start + baseStart);
        }
    }
    int64_t lineCountChange = delta.lineCountChange;
    auto snapshot = relative
                        ? lineIndex->applyDirect(delta, *insertedRelativeStarts, &lineCountChange)
                        : lineIndex->applyDirect(delta, &lineCountChange);
    if (!snapshot.isComplete) lineIndex->startBuild(progress);

    anchors_->edit({start, removed, inserted}, lineCountChange);
    if (line) {
        const auto edited = linesEdited(*line, rb, ib, lineCountChange, pre.lineCount());
        anchors_->linesEdited(edited.line, edited.removed, edited.inserted, lineReport);
        events_.notify(&DocumentEvents::onLinesEdited, edited.line, edited.removed,
                       edited.inserted);
    }
    events_.notify(&DocumentEvents::onEditApplied, start, removed, inserted, lineCountChange);
    postProgress(progress, std::move(snapshot));
}

std::string TavrinDocument::editUnavailableMessage(
    std::string_view action, const std::optional<EditOutcome>& outcome) const {
    TAVRIN_ASSERT_MAIN_THREAD();
    static constexpr const char* kWhileSaving = " unavailable while saving — try again in a moment";
    static constexpr const char* kReadOnly = " unavailable — this document is read-only";
    std::string message(action);
    if (outcome && outcome->status == EditStatus::refusedWhileSaving) return message + kWhileSaving;
    if (outcome && outcome->status == EditStatus::refusedReadOnly) return message + kReadOnly;
    if (outcome && outcome->status == EditStatus::refusedDocumentChanged)
        return platform::documentChangedMessage(message);
    return message + (modeIsReadOnly ? kReadOnly : kWhileSaving);
}

void TavrinDocument::setLogSeverityRules(const lognav::LogSeverityRules& rules) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const bool changed = !(rules == logSeverityRules_);
    logSeverityRules_ = rules;
    if (changed) events_.notify(&DocumentEvents::onLogRulesChanged);
}

// ---- Many-site edits ----

namespace {

// For each site start (ascending), the line of the snapshot holding it; see
// TavrinDocument::siteLines.
template <typename StartOf>
std::optional<std::vector<int64_t>> linesOfSites(size_t n, StartOf&& startOf,
                                                 const LineIndexSnapshot& snapshot) {
    const int64_t count = snapshot.lineCount();
    if (count <= 0 || !snapshot.lineStart(0)) return std::nullopt;
    std::vector<int64_t> lines;
    lines.reserve(n);
    if (n < TavrinDocument::kBulkSiteWalkThreshold) {
        std::vector<uint64_t> starts;
        starts.reserve(n);
        for (size_t i = 0; i < n; ++i) starts.push_back(startOf(i));
        return snapshot.lines(starts);
    }
    // Walk the ascending sites together with windows of line starts.
    int64_t windowFirst = 0;
    std::vector<uint64_t> window;
    int64_t current = 0;  // last line whose start is at or before the site
    auto fetch = [&](int64_t first) {
        windowFirst = first;
        auto starts =
            snapshot.lineStarts({first, std::min(count, first + TavrinDocument::kBulkLineWindow)});
        window = starts ? std::move(*starts) : std::vector<uint64_t>{};
        return !window.empty();
    };
    bool walking = fetch(0);
    for (size_t i = 0; i < n; ++i) {
        const uint64_t at = startOf(i);
        if (!walking) {
            lines.push_back(snapshot.line(at).value_or(0));
            continue;
        }
        for (;;) {
            int64_t next = current + 1;
            if (next >= count) break;
            if (next >= windowFirst + static_cast<int64_t>(window.size())) {
                if (!fetch(next)) {
                    walking = false;
                    break;
                }
            }
            if (window[static_cast<size_t>(next - windowFirst)] > at) break;
            current = next;
        }
        lines.push_back(walking ? current : snapshot.line(at).value_or(0));
    }
    return lines;
}

}  // namespace

std::optional<std::vector<int64_t>> TavrinDocument::siteLines(
    const std::vector<PieceTable::BulkEditSite>& sites, const LineIndexSnapshot& snapshot) const {
    return linesOfSites(
        sites.size(), [&](size_t i) { return sites[i].range.lower; }, snapshot);
}

LineIndexSnapshot TavrinDocument::preBulkSnapshot(size_t siteCount, const Progress& progress) {
    if (siteCount >= kBulkSiteWalkThreshold && lineIndex->pendingDeltaMemoryWeight() > 0)
        indexUpkeep_.coalesceDeltas(progress);
    return lineIndex->snapshot();
}

std::vector<BulkLineEdit> TavrinDocument::bulkLineEdits(
    const std::vector<int64_t>& lines, const std::vector<PieceTable::BulkEditSite>& sites,
    const std::vector<int64_t>& removedTerminators, const std::optional<std::vector<bool>>& applied,
    const LineIndexSnapshot& pre, const PieceTableSnapshot& pieceSnapshot) const {
    const uint8_t t = terminatorByte();
    std::vector<BulkLineEdit> edits;
    for (size_t i = 0; i < sites.size() && i < lines.size(); ++i) {
        if (applied && (i >= applied->size() || !(*applied)[i])) continue;
        const auto& site = sites[i];
        const int64_t ib = countByte(site.bytes, t);
        std::optional<uint8_t> lastInserted;
        if (!site.bytes.empty()) lastInserted = site.bytes.back();
        std::optional<uint8_t> lastRemoved;
        if (!site.range.isEmpty() && site.range.upper == pieceSnapshot.totalLength) {
            lastRemoved = pieceSnapshot.byte(site.range.upper - 1);
        }
        lognav::appendLineEdit(
            edits, lineEditForChange(pre, lines[i], site.range.lower, site.range.upper,
                                     removedTerminators[i], ib, lastInserted, lastRemoved, t));
    }
    return edits;
}

void moveAnchorsThroughSites(AnchorRegistry& anchors,
                             const std::vector<PieceTable::BulkEditSite>& sites,
                             const std::vector<bool>* applied) {
    // Without sets that move through the sites, none are listed (the sets
    // that go with such edits go all the same).
    if (!anchors.wantsSites()) return anchors.manySiteEdit({});
    std::vector<AnchorEdit> edits;
    edits.reserve(sites.size());
    for (size_t i = 0; i < sites.size(); ++i) {
        if (applied && (i >= applied->size() || !(*applied)[i])) continue;
        edits.push_back({sites[i].range.lower, sites[i].range.count(), sites[i].bytes.size()});
    }
    anchors.manySiteEdit(edits);
}

void moveAnchorsThroughSites(AnchorRegistry& anchors, const storage::CompactSites& sites,
                             const std::vector<bool>* applied) {
    if (!anchors.wantsSites()) return anchors.manySiteEdit({});
    std::vector<AnchorEdit> edits;
    edits.reserve(sites.size());
    for (size_t i = 0; i < sites.size(); ++i) {
        if (applied && (i >= applied->size() || !(*applied)[i])) continue;
        edits.push_back({sites.starts[i], sites.removedLength(i), sites.insertedLength(i)});
    }
    anchors.manySiteEdit(edits);
}

void TavrinDocument::publishBulkLineEdits(const std::vector<BulkLineEdit>& edits) {
    if (edits.empty()) return;
    anchors_->manyLinesEdited(edits);
    events_.notify(&DocumentEvents::onBulkLinesEdited, edits);
}

EditOutcome TavrinDocument::applyLineEdits(const std::vector<PieceTable::BulkEditSite>& sites,
                                           const std::string& description, Selection cursorBefore,
                                           std::optional<UndoPreflight> undoPreflight,
                                           Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    EditOutcome outcome{cursorBefore.head, 0, true, false, EditStatus::applied};
    if (sites.empty()) return outcome;
    if (sites.size() >= kCompactSiteThreshold) {
        storage::CompactSites compact;
        compact.starts.reserve(sites.size());
        bool ordered = true;
        for (const auto& site : sites) {
            ordered =
                ordered && site.range.upper >= site.range.lower &&
                (compact.empty() || site.range.lower >= compact.range(compact.size() - 1).upper);
            if (!ordered) break;
            compact.add(site.range.lower, site.range.count(), site.bytes);
        }
        // Out-of-order lists keep the site-by-site road, which skips the
        // sites it cannot take.
        if (ordered)
            return applyCompactEdits(std::move(compact), description, cursorBefore, undoPreflight,
                                     std::move(progress));
    }
    progress = indexProgress(std::move(progress));

    bool tooLarge = false;
    setUndoCap(undoPreflight, tooLarge);
    const uint8_t t = terminatorByte();
    const PieceTableSnapshot pieceSnapshot = pieceTable->snapshot();
    const LineIndexSnapshot pre = preBulkSnapshot(sites.size(), progress);
    const auto lines = siteLines(sites, pre).value_or(std::vector<int64_t>{});

    auto caretAfterFirst = [&](size_t first) {
        return std::min(sites[first].range.lower + sites[first].bytes.size(),
                        pieceTable->totalLength());
    };

    if (tooLarge) {
        std::vector<int64_t> removedTerminators;
        removedTerminators.reserve(sites.size());
        for (const auto& site : sites)
            removedTerminators.push_back(countTerminatorsChunked(pieceSnapshot, site.range, t));
        auto result = pieceTable->applyBulkEdit(sites);
        if (result.sitesApplied > 0) ++localEditGeneration_;
        const bool all = result.sitesApplied == static_cast<int64_t>(sites.size());
        auto edits = bulkLineEdits(lines, sites, removedTerminators,
                                   all ? std::nullopt : std::optional(result.siteApplied), pre,
                                   pieceSnapshot);
        restartIndex(progress);
        undoStore_->trimToCap();
        moveAnchorsThroughSites(*anchors_, sites, all ? nullptr : &result.siteApplied);
        publishBulkLineEdits(edits);
        if (compactionScheduler) compactionScheduler->rearmIdleTimer();
        events_.notify(&DocumentEvents::onBulkEditApplied);
        outcome.caret = caretAfterFirst(0);
        outcome.netByteDelta = result.netByteDelta;
        outcome.applied = result.sitesApplied > 0;
        outcome.undoable = false;
        outcome.sitesApplied = result.sitesApplied;
        return outcome;
    }

    // Sub-edits are built in place, highest offset first: the order the
    // batch stores them in.
    std::vector<UndoEntry> subEdits(sites.size());
    std::vector<int64_t> removedTerminators(sites.size());
    bool anyTerminator = false;
    for (size_t i = 0; i < sites.size(); ++i) {
        const auto& site = sites[i];
        UndoEntry& sub = subEdits[sites.size() - 1 - i];
        sub.docOffsetAtEdit = site.range.lower;
        if (!site.range.isEmpty()) sub.originalBytes = pieceSnapshot.bytes(site.range);
        sub.insertedBytes = site.bytes;
        sub.cursorBefore = cursorBefore;
        sub.cursorAfter = cursorBefore;
        sub.description = description;
        removedTerminators[i] = countByte(sub.originalBytes, t);
        anyTerminator = anyTerminator || removedTerminators[i] > 0 || containsByte(site.bytes, t);
    }

    auto result = pieceTable->applyBulkEdit(sites);
    if (result.sitesApplied == 0) return outcome;
    const bool all = result.sitesApplied == static_cast<int64_t>(sites.size());
    auto isApplied = [&](size_t i) {
        return all || (i < result.siteApplied.size() && result.siteApplied[i]);
    };
    ++localEditGeneration_;
    auto edits =
        bulkLineEdits(lines, sites, removedTerminators,
                      all ? std::nullopt : std::optional(result.siteApplied), pre, pieceSnapshot);

    // A new last line typed after a final terminator, or a last line
    // removed: the index is built again, like for an edit that adds or
    // removes terminators. Sites are ascending, so only the last applied one
    // can be at the end.
    bool lastLineChanges = false;
    for (size_t i = sites.size(); i-- > 0;) {
        if (!isApplied(i)) continue;
        lastLineChanges = changesLastLine(sites[i].range, sites[i].bytes.size(), pieceSnapshot, t);
        break;
    }
    // Pending deltas need a finished index; otherwise the build starts over.
    if (anyTerminator || lastLineChanges || !pre.isComplete) {
        restartIndex(progress);
    } else {
        struct Pending {
            uint64_t baseStart;
            uint64_t removed;
            int64_t delta;
        };
        std::vector<uint64_t> siteStarts;
        siteStarts.reserve(sites.size());
        for (size_t i = 0; i < sites.size(); ++i)
            if (isApplied(i)) siteStarts.push_back(sites[i].range.lower);
        const std::vector<uint64_t> siteBases = lineIndex->baseOffsets(siteStarts);
        std::vector<Pending> pending;
        pending.reserve(siteBases.size());
        for (size_t i = 0, k = 0; i < sites.size(); ++i) {
            if (!isApplied(i)) continue;
            pending.push_back({siteBases[k++], sites[i].range.count(),
                               static_cast<int64_t>(sites[i].bytes.size()) -
                                   static_cast<int64_t>(sites[i].range.count())});
        }
        // Recording deltas leaves the base storage as it is: one snapshot
        // serves every base-line search, all made under one lock.
        const LineIndexSnapshot base = lineIndex->snapshot();
        std::vector<uint64_t> baseStarts;
        baseStarts.reserve(pending.size());
        for (const auto& p : pending) baseStarts.push_back(p.baseStart);
        const std::vector<int64_t> baseLines = baseLinesOf(baseStarts, base);
        std::vector<IndexDelta> deltas(pending.size());
        for (size_t k = 0; k < pending.size(); ++k) {
            deltas[k].baseLine = baseLines[k];
            deltas[k].baseByteStart = pending[k].baseStart;
            deltas[k].bytesRemoved = pending[k].removed;
            deltas[k].byteOffsetDelta = pending[k].delta;
        }
        lineIndex->recordAll(std::move(deltas));
        auto after = lineIndex->snapshot();
        const size_t count = after.deltas.size();
        postProgress(progress, std::move(after));
        indexUpkeep_.scheduleCoalesce(progress, count);
    }

    size_t first = 0;
    while (!isApplied(first)) ++first;
    const uint64_t caret = caretAfterFirst(first);

    UndoEntry batch;
    batch.docOffsetAtEdit = sites[first].range.lower;
    batch.cursorBefore = cursorBefore;
    batch.cursorAfter = {caret, caret};
    batch.isBatch = true;
    batch.description = description;
    if (!all) {
        // Leave out the sites the table refused (subEdits runs in reverse).
        size_t kept = 0;
        for (size_t k = 0; k < subEdits.size(); ++k) {
            if (!isApplied(sites.size() - 1 - k)) continue;
            if (kept != k) subEdits[kept] = std::move(subEdits[k]);
            ++kept;
        }
        subEdits.resize(kept);
    }
    batch.batchSubEdits = std::move(subEdits);
    outcome.undoable = undoStore_->record(std::move(batch));
    if (compactionScheduler) compactionScheduler->rearmIdleTimer();
    moveAnchorsThroughSites(*anchors_, sites, all ? nullptr : &result.siteApplied);
    publishBulkLineEdits(edits);
    events_.notify(&DocumentEvents::onBulkEditApplied);
    outcome.caret = caret;
    outcome.netByteDelta = result.netByteDelta;
    outcome.applied = true;
    outcome.sitesApplied = result.sitesApplied;
    return outcome;
}

// ---- Many-site edits stored compactly ----

std::optional<EditOutcome> TavrinDocument::refusedEdit(Selection cursorBefore) {
    EditOutcome refused{cursorBefore.head, 0, true, false, EditStatus::refusedReadOnly};
    if (modeIsReadOnly) return refused;
    if (isSaveInProgress_) {
        events_.notify(&DocumentEvents::onEditBlockedDuringSave);
        refused.status = EditStatus::refusedWhileSaving;
        return refused;
    }
    return std::nullopt;
}

TavrinDocument::CompactEditBase TavrinDocument::compactEditBase(Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Site lines and line shifts are base lines: nothing may be pending.
    if (lineIndex->pendingDeltaMemoryWeight() > 0) indexUpkeep_.coalesceDeltas(std::move(progress));
    return {pieceTable->snapshot(), lineIndex->snapshot(), terminatorByte()};
}

TavrinDocument::PreparedCompactEdits TavrinDocument::prepareCompactEdits(
    const CompactEditBase& base, storage::CompactSites sites, bool keepRemoved) {
    PreparedCompactEdits prepared;
    if (!sites.isWellFormed()) return prepared;
    // The removed bytes, read from the base for the undo step.
    const uint64_t removed = sites.totalRemoved();
    if (!keepRemoved) {
        sites.removedBytes.clear();
    } else if (sites.removedBytes.size() != removed) {
        sites.removedBytes.resize(removed);
        uint64_t at = 0;
        for (size_t i = 0; i < sites.size() && at < removed; ++i) {
            const ByteRange range = sites.range(i);
            if (!range.isEmpty())
                at += base.pieces.copyBytes(range, sites.removedBytes.data() + at);
        }
        // The file shrank under the snapshot: applied without undo.
        if (at != removed) {
            keepRemoved = false;
            sites.removedBytes.clear();
        }
    }
    prepared.keptRemoved = keepRemoved;
    prepared.sites = std::make_shared<const storage::CompactSites>(std::move(sites));
    prepared.sitesChecked = true;
    prepareCompactPass(base, *prepared.sites, prepared);
    // An edit kept without undo builds the index again (see the commit).
    if (keepRemoved) prepareLineShifts(base, prepared);
    return prepared;
}

void TavrinDocument::prepareLineShifts(const CompactEditBase& base, PreparedCompactEdits& into) {
    // An index shifted at the commit would read and write every line start
    // there: the shifted starts are written out here instead.
    if (!into.shiftable || into.shifts.empty()) return;
    if (auto disk = std::dynamic_pointer_cast<storage::DiskBackedLineOffsets>(base.lines.storage)) {
        into.preparedShifts =
            storage::DiskBackedLineOffsets::prepareShifts(disk, into.shifts, base.lines.baseCount);
    } else if (auto memory =
                   std::dynamic_pointer_cast<storage::InMemoryLineOffsets>(base.lines.storage)) {
        into.preparedMemoryShifts =
            storage::InMemoryLineOffsets::prepareShifts(memory, into.shifts, base.lines.baseCount);
    }
}

void TavrinDocument::prepareCompactPass(const CompactEditBase& base,
                                        const storage::CompactSites& sites,
                                        PreparedCompactEdits& into) {
    const uint8_t t = base.terminator;
    into.lines = base.lines;
    const auto lines = linesOfSites(
                           sites.size(), [&](size_t i) { return sites.starts[i]; }, base.lines)
                           .value_or(std::vector<int64_t>{});
    const bool haveRemoved =
        sites.totalRemoved() > 0 && sites.removedBytes.size() == sites.totalRemoved();
    auto removedTerminators = [&](size_t i) -> int64_t {
        if (haveRemoved) return countByte(sites.removed(i), t);
        if (sites.removedLength(i) == 0) return 0;
        return countTerminatorsChunked(base.pieces, sites.range(i), t);
    };
    // The pool holds every site's inserted bytes (or the one value all repeat).
    bool anyTerminator = containsByte(sites.insertedBytes, t);
    for (size_t i = 0; i < sites.size() && !anyTerminator; ++i)
        anyTerminator = removedTerminators(i) > 0;

    into.table = PieceTable::prepareCompactEdit(base.pieces, sites);
    const auto& result = into.table.result;
    if (result.sitesApplied == 0) return;
    const bool all = result.sitesApplied == static_cast<int64_t>(sites.size());
    auto isApplied = [&](size_t i) { return all || result.siteApplied[i]; };

    // The line report, one entry per applied site; edits within lines in a
    // row of lines are one entry (a column edit of a table reports a few).
    for (size_t i = 0; i < sites.size() && i < lines.size(); ++i) {
        if (!isApplied(i)) continue;
        const ByteRange range = sites.range(i);
        const auto bytes = sites.inserted(i);
        std::optional<uint8_t> lastInserted;
        if (!bytes.empty()) lastInserted = bytes.back();
        std::optional<uint8_t> lastRemoved;
        if (!range.isEmpty() && range.upper == base.pieces.totalLength)
            lastRemoved = base.pieces.byte(range.upper - 1);
        lognav::appendLineEdit(
            into.edits,
            lineEditForChange(base.lines, lines[i], range.lower, range.upper, removedTerminators(i),
                              countByte(bytes, t), lastInserted, lastRemoved, t));
    }
    for (size_t i = 0; i < sites.size(); ++i) {
        if (!isApplied(i)) continue;
        if (into.first == SIZE_MAX) into.first = i;
        into.last = i;
    }
    // A last line started or removed: as for the list of sites, the index
    // is built again.
    const bool lastLineChanges =
        changesLastLine(sites.range(into.last), sites.insertedLength(into.last), base.pieces, t);
    into.shiftable = !anyTerminator && !lastLineChanges && base.lines.isComplete && !lines.empty();
    if (!into.shiftable) return;
    // No line starts or ends here: every line after a site moves by the
    // sites' running sum, in one pass over the line starts. At most one
    // shift per applied site: reserved, so that millions of them (a column
    // edit) are not copied again and again as the list doubles.
    into.shifts.reserve(static_cast<size_t>(result.sitesApplied));
    for (size_t i = 0; i < sites.size(); ++i) {
        if (!isApplied(i)) continue;
        const int64_t delta = static_cast<int64_t>(sites.insertedLength(i)) -
                              static_cast<int64_t>(sites.removedLength(i));
        if (delta == 0) continue;
        if (!into.shifts.empty() && into.shifts.back().first == lines[i] + 1) {
            into.shifts.back().second += delta;
        } else {
            into.shifts.emplace_back(lines[i] + 1, delta);
        }
    }
}

bool TavrinDocument::commitCompactPass(PreparedCompactEdits& prepared, bool restartIndexAfter,
                                       const Progress& progress) {
    if (!pieceTable->commitCompactEdit(prepared.table)) return false;
    if (prepared.table.result.sitesApplied == 0) return true;
    // The shifts were worked out on the index the base saw; an index built
    // or folded again since is built again here too.
    const auto& lines = prepared.lines;
    const bool sameIndex = !lines.epochBox || lines.epochBox->value.load() == lines.epoch;
    if (prepared.shiftable && !restartIndexAfter && sameIndex) {
        postProgress(progress,
                     lineIndex->applyShifts(prepared.shifts, prepared.table.result.netByteDelta,
                                            prepared.preparedShifts.get(),
                                            prepared.preparedMemoryShifts.get()));
    } else {
        restartIndex(progress);
    }
    return true;
}

EditOutcome TavrinDocument::applyCompactEdits(storage::CompactSites sites,
                                              const std::string& description,
                                              Selection cursorBefore,
                                              std::optional<UndoPreflight> undoPreflight,
                                              Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    if (sites.empty() || !sites.isWellFormed())
        return {cursorBefore.head, 0, true, false, EditStatus::applied};
    bool tooLarge = false;
    setUndoCap(undoPreflight, tooLarge);
    const auto base = compactEditBase(progress);
    return commitCompactEdits(prepareCompactEdits(base, std::move(sites), !tooLarge), description,
                              cursorBefore, undoPreflight, std::move(progress));
}

EditOutcome TavrinDocument::commitCompactEdits(PreparedCompactEdits prepared,
                                               const std::string& description,
                                               Selection cursorBefore,
                                               std::optional<UndoPreflight> undoPreflight,
                                               Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    EditOutcome outcome{cursorBefore.head, 0, true, false, EditStatus::applied};
    if (isTornDown_) {
        outcome.status = EditStatus::refusedDocumentChanged;
        return outcome;
    }
    // Checking millions of sites takes a while: sites the preparation
    // checked are not checked again here.
    if (!prepared.sites || prepared.sites->empty() ||
        (!prepared.sitesChecked && !prepared.sites->isWellFormed()))
        return outcome;
    progress = indexProgress(std::move(progress));

    bool tooLarge = false;
    setUndoCap(undoPreflight, tooLarge);
    // Without the removed bytes there is no undo step: the edit is applied
    // as one past the undo budget, which drops the history and builds the
    // index again, like any such edit.
    tooLarge = tooLarge || !prepared.keptRemoved;
    if (!commitCompactPass(prepared, tooLarge, progress)) {
        const size_t pieces = prepared.table.list ? prepared.table.list->pieceCount() : 0;
        releaseInBackground(std::move(prepared.table.list), pieces * sizeof(storage::Piece));
        outcome.status = EditStatus::refusedDocumentChanged;
        return outcome;
    }
    const auto& result = prepared.table.result;
    if (result.sitesApplied == 0) return outcome;
    const storage::CompactSites& sites = *prepared.sites;
    ++localEditGeneration_;
    const uint64_t caret =
        std::min(sites.starts[prepared.first] + sites.insertedLength(prepared.first),
                 pieceTable->totalLength());
    outcome.caret = caret;
    outcome.netByteDelta = result.netByteDelta;
    outcome.applied = true;
    outcome.sitesApplied = result.sitesApplied;

    if (tooLarge) {
        undoStore_->trimToCap();
        outcome.undoable = false;
    } else {
        UndoEntry batch;
        batch.docOffsetAtEdit = sites.starts[prepared.first];
        batch.cursorBefore = cursorBefore;
        batch.cursorAfter = {caret, caret};
        batch.isBatch = true;
        batch.description = description;
        if (result.sitesApplied == static_cast<int64_t>(sites.size())) {
            batch.compactSites = prepared.sites;
        } else {
            // Only the sites the table took.
            auto applied = std::make_shared<storage::CompactSites>();
            for (size_t i = 0; i < sites.size(); ++i) {
                if (!result.siteApplied[i]) continue;
                const auto removed = sites.removed(i);
                applied->add(sites.starts[i], removed.size(), sites.inserted(i));
                applied->removedBytes.insert(applied->removedBytes.end(), removed.begin(),
                                             removed.end());
            }
            batch.compactSites = std::move(applied);
        }
        outcome.undoable = undoStore_->record(std::move(batch));
    }
    if (compactionScheduler) compactionScheduler->rearmIdleTimer();
    moveAnchorsThroughSites(
        *anchors_, sites,
        result.sitesApplied == static_cast<int64_t>(sites.size()) ? nullptr : &result.siteApplied);
    publishBulkLineEdits(prepared.edits);
    events_.notify(&DocumentEvents::onBulkEditApplied);
    // Hundreds of megabytes of line report and pieces for a table of
    // millions of rows are freed off the main thread.
    const size_t reportBytes = prepared.edits.capacity() * sizeof(BulkLineEdit);
    releaseInBackground(std::move(prepared.edits), reportBytes);
    const size_t shiftBytes = prepared.shifts.capacity() * sizeof(prepared.shifts[0]);
    releaseInBackground(std::move(prepared.shifts), shiftBytes);
    return outcome;
}

// ---- Delta coalescing and tier promotion ----

namespace {

bool fileExists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool isUTF8Source(storage::DetectedEncoding encoding) {
    return encoding == storage::DetectedEncoding::utf8 ||
           encoding == storage::DetectedEncoding::utf8WithBOM;
}

void removeFileQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

// ---- Save bracket ----

std::vector<std::shared_ptr<TavrinDocument>>& TavrinDocument::documentsSaving() {
    static std::vector<std::shared_ptr<TavrinDocument>> saving;
    return saving;
}

void TavrinDocument::finishSaveBracket() {
    auto& saving = documentsSaving();
    std::erase_if(saving, [this](const auto& doc) { return doc.get() == this; });
    auto waiters = std::move(saveCompletionWaiters);
    saveCompletionWaiters.clear();
    for (auto& resume : waiters) {
        if (resume) resume();
    }
    if (isTornDown_) discardScratchFiles(false);
    if (!pendingWatcherEventDuringSave_ && !tail_.pendingTailEventDuringSave_) return;
    platform::mainLoop().post(platform::whileAlive(
        weak_from_this(), [](TavrinDocument& self) { self.replayDeferredEventsAfterSave(); }));
}

void TavrinDocument::replayDeferredEventsAfterSave() {
    if (isSaveInProgress_) return;  // held for the next endSave()
    if (pendingWatcherEventDuringSave_) {
        const auto event = *pendingWatcherEventDuringSave_;
        pendingWatcherEventDuringSave_.reset();
        // Our own save: the file on disk is the one the reload loaded. A
        // save that replaced the file unlinks the inode the watcher held,
        // which reads as a delete here; it is ours all the same when the
        // path now names exactly the loaded file.
        const bool stale = event != FileWatcher::Event::revoke && pathNamesLoadedFile();
        if (!stale) handleWatcherEvent(event);
    }
    if (tail_.pendingTailEventDuringSave_) {
        const auto event = *tail_.pendingTailEventDuringSave_;
        tail_.pendingTailEventDuringSave_.reset();
        if (event == TailEventDuringSave::rotation) {
            events_.notify(&DocumentEvents::onTailRotationDetected);
        } else {
            events_.notify(&DocumentEvents::onTailTruncationDetected);
        }
    }
}

namespace {

// Whether `st` describes the file an identity was taken of at load: its
// inode and modification time, and its size too when `withSize`.
bool matchesLoaded(const struct stat& st, const storage::FileIdentity& loaded, bool withSize) {
    return st.st_ino == loaded.inode && (!withSize || st.st_size == loaded.size) &&
           st.st_mtim.tv_sec == loaded.mtimeSec && st.st_mtim.tv_nsec == loaded.mtimeNsec;
}

storage::FileIdentity identityOf(const storage::MMapWrapper& map) {
    storage::FileIdentity identity;
    identity.inode = map.inode;
    identity.size = static_cast<int64_t>(map.length);
    identity.mtimeSec = map.mtime.tv_sec;
    identity.mtimeNsec = map.mtime.tv_nsec;
    return identity;
}

}  // namespace

bool TavrinDocument::pathNamesLoadedFile() const {
    struct stat st {};
    if (::stat(url_.c_str(), &st) != 0) return false;
    // A transcoded document maps its working copy, not the file.
    if (transcodeScratchURL_)
        return sourceIdentityAtLoad_ && matchesLoaded(st, *sourceIdentityAtLoad_, false);
    return matchesLoaded(st, identityOf(*mmap), false);
}

bool TavrinDocument::fileChangedSinceLoad() const {
    struct stat st {};
    if (::stat(url_.c_str(), &st) != 0) return false;
    if (transcodeScratchURL_)
        return sourceIdentityAtLoad_ && !matchesLoaded(st, *sourceIdentityAtLoad_, true);
    return !matchesLoaded(st, identityOf(*mmap), true);
}

void TavrinDocument::waitForSaveCompletion(std::function<void()> resume) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!isSaveInProgress_) {
        if (resume) resume();
        return;
    }
    saveCompletionWaiters.push_back(std::move(resume));
}

void TavrinDocument::keepThisVersionOverExternalChange() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // No further change is reported until the next reload.
    if (fileWatcher) fileWatcher->stop();
    externalOverwriteAuthorized_ = true;
    struct stat st {};
    if (::stat(url_.c_str(), &st) == 0) {
        authorizedOverwriteIdentity_ = OverwriteIdentity{static_cast<uint64_t>(st.st_ino),
                                                         st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    } else {
        authorizedOverwriteIdentity_.reset();
    }
}

bool TavrinDocument::authorizeExternalOverwrite() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!externalOverwriteAuthorized_) return false;
    if (!authorizedOverwriteIdentity_) return true;
    struct stat st {};
    if (::stat(url_.c_str(), &st) != 0) return true;
    const OverwriteIdentity now{static_cast<uint64_t>(st.st_ino), st.st_mtim.tv_sec,
                                st.st_mtim.tv_nsec};
    if (now == *authorizedOverwriteIdentity_) return true;
    externalOverwriteAuthorized_ = false;
    authorizedOverwriteIdentity_.reset();
    return false;
}

// ---- Reload ----

std::shared_ptr<storage::InMemoryLineIndex> TavrinDocument::makeLineIndexForOpenMode() const {
    const uint64_t total = pieceTable->totalLength();
    uint64_t windowStart = 0;
    uint64_t windowEnd = 0;
    bool wholeDocument = true;
    switch (openMode_.kind) {
        case LargeFileOpenMode::Kind::windowedSlice: {
            auto range = openMode_.loadedRange(total, buffer->lineEnding, {});
            windowStart = range.start;
            windowEnd = range.end.value_or(total);
            wholeDocument = false;
            break;
        }
        case LargeFileOpenMode::Kind::tail:
            windowStart = DocumentTail::startOffset(*pieceTable, *buffer, openMode_.lastBytes);
            break;
        case LargeFileOpenMode::Kind::wholeFileVirtual:
        case LargeFileOpenMode::Kind::readOnlyInspect:
            break;
    }
    return storage::InMemoryLineIndex::make(pieceTable, windowStart, windowEnd, wholeDocument);
}

bool TavrinDocument::reloadFromDisk(bool afterSave, std::optional<fs::path> nextWorkingCopy,
                                    std::optional<storage::FileIdentity> writtenIdentity) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (nextWorkingCopy) {
        pendingPostSaveWorkingCopyURL = std::move(nextWorkingCopy);
        pendingPostSaveSourceIdentity_ = writtenIdentity;
    }
    const bool reloaded = reloadStorage(afterSave);
    // A working copy the reload did not take is not kept for a later one.
    if (!reloaded) pendingPostSaveWorkingCopyURL.reset();
    pendingPostSaveSourceIdentity_.reset();
    return reloaded;
}

bool TavrinDocument::reloadStorage(bool afterSave) {
    // 1. What to map.
    const bool direct = isUTF8Source(sourceEncoding_);
    fs::path mapped = url_;
    std::optional<uint64_t> sourceBytes;
    std::optional<storage::FileIdentity> sourceIdentity;
    if (direct) {
        if (transcodeScratchURL_) {
            removeFileQuietly(*transcodeScratchURL_);
            transcodeScratchURL_.reset();
        }
    } else {
        fs::path copy;
        if (pendingPostSaveWorkingCopyURL) {
            copy = *pendingPostSaveWorkingCopyURL;
            pendingPostSaveWorkingCopyURL.reset();
            lastSwapReusedWorkingCopy_ = true;
            // The copy holds what the save wrote: it stands for that file.
            sourceIdentity = pendingPostSaveSourceIdentity_;
            if (!sourceIdentity) sourceIdentity = storage::FileIdentity::ofPath(url_.string());
        } else {
            auto made = storage::Transcoder::makeUTF8WorkingCopy(url_, sourceEncoding_);
            if (!made) return false;
            copy = made->url;
            sourceBytes = made->consumed;
            sourceIdentity = made->sourceIdentity;
            sourceHadByteOrderMark_ = made->sourceHadByteOrderMark;
            lastSwapReusedWorkingCopy_ = false;
        }
        if (transcodeScratchURL_ && *transcodeScratchURL_ != copy)
            removeFileQuietly(*transcodeScratchURL_);
        transcodeScratchURL_ = copy;
        mapped = copy;
    }

    // 2. Map it.
    auto newMap = storage::MMapWrapper::open(mapped);
    if (!newMap) return false;
    if (reloadReadHook) reloadReadHook();

    // 3. The old build stops, and so does a promotion of the old index.
    lineIndex->cancelBuild();
    indexUpkeep_.cancelPromotion();
    indexUpkeep_.coalesceTimer.cancel();

    // 4. Source length.
    if (direct) {
        sourceLengthAtLoad_ = (*newMap)->length;
    } else if (sourceBytes) {
        sourceLengthAtLoad_ = sourceBytes;
    } else {
        sourceLengthAtLoad_ = fileSizeAtPath(url_);
    }

    // 5. Identity: another file at the path makes the last skip meaningless.
    struct stat st {};
    const bool statted = ::stat(url_.c_str(), &st) == 0;
    if (sourceInodeAtLoad && statted && static_cast<uint64_t>(st.st_ino) != *sourceInodeAtLoad)
        tail_.lastTailSkip_.reset();
    sourceInodeAtLoad = statted ? std::optional<uint64_t>(st.st_ino) : std::nullopt;
    sourceIdentityAtLoad_ = sourceIdentity;

    // 6-9. New storage for the current mode; after a save the finished index
    // describes the same bytes and is kept.
    auto oldIndex = lineIndex;
    // The saved file holds the document's bytes, so the slice it showed now
    // ends where the document's window ended: text typed into the slice
    // stays inside it instead of pushing its last bytes out.
    if (afterSave && openMode_.kind == LargeFileOpenMode::Kind::windowedSlice) {
        oldIndex->foldPendingDeltas();
        const auto shown = oldIndex->snapshot();
        openMode_.byteStart = shown.windowStart;
        openMode_.byteEnd = std::max(shown.windowStart, shown.bufferLength());
    }
    mmap = *newMap;
    buffer = std::make_shared<storage::OriginalBuffer>(
        mmap, direct ? forcedEncoding_ : std::optional<storage::DetectedEncoding>{});
    appendBuffer = std::make_shared<storage::AppendBuffer>();
    pieceTable = std::make_shared<storage::PieceTable>(buffer, appendBuffer);
    auto newIndex = makeLineIndexForOpenMode();
    lastSwapAdoptedIndex_ = false;
    if (afterSave && direct) {
        oldIndex->foldPendingDeltas();
        lastSwapAdoptedIndex_ = newIndex->adoptStorage(*oldIndex);
    }
    lineIndex = newIndex;
    watchLineIndexBuild();

    // 10-15.
    tier1WroteToDiskSinceBaseline = false;
    externalOverwriteAuthorized_ = false;
    if (!afterSave) undoStore_->removeAll();
    restartFileWatcher();
    // A write after the file was read and before the new watcher began
    // reached neither watcher (the old one's news is dropped with it):
    // answer it as the watcher would have, once this reload is taken in.
    if (fileWatcher && fileWatcher->isStarted() && fileChangedSinceLoad()) {
        platform::mainLoop().post(platform::whileAlive(weak_from_this(), [](TavrinDocument& self) {
            self.handleWatcherEvent(FileWatcher::Event::write);
        }));
    }
    movedToPath_.reset();
    movedToPaths_.clear();
    if (!logTimestamps_.logTimestampOverridden) logTimestamps_.logTimestampDetectionSettled = false;
    ++localEditGeneration_;

    // 16. Following restarts at the new end of the loaded content.
    const bool wasFollowing = tail_.tailFollower_ && tail_.tailFollower_->isFollowing();
    tail_.stopFollower();
    if (wasFollowing) tail_.setFollowing(true);

    // After a save the file holds the text as it was: kept positions stay.
    if (!afterSave) anchors_->wholeTextReplaced(pieceTable->totalLength());
    events_.notify(&DocumentEvents::onDidReload);
    events_.notify(&DocumentEvents::onLoadedRangeChanged,
                   LoadedRangeChange{LoadedRangeChange::Kind::reloaded, 0});
    return true;
}

// ---- Save As ----

bool TavrinDocument::sourceHasByteOrderMark() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The copy a save left stands for a file written with the mark exactly
    // when the source had it, so the flag carries over.
    if (transcodeScratchURL_) return sourceHadByteOrderMark_;
    return buffer->contentStart > 0;
}

void TavrinDocument::adoptSavedAsFile(const fs::path& destination) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const fs::path next = storage::canonicalFileURL(destination);
    const std::string previous = url_.string();
    if (next == url_) return;
    // The sidecars as they stand, then under the new name too (the old
    // ones stay with the old file).
    bookmarks_.persistNow();
    if (markerStore_->isDirty()) {
        lognav::MarkerPersistence::save(markerStore_->markers(), previous);
        markerStore_->setDirty(false);
        bookmarks_.carryMarkerSidecarsAcrossMoves();
    }
    lognav::BookmarkSidecar::copy(previous, next.string());
    lognav::MarkerPersistence::copySidecar(previous, next.string());
    // An untitled document's backing file has no other use (the mapping
    // keeps its bytes readable until the reload replaces it).
    removeUntitledBackingFile();
    {
        std::lock_guard lock(fileLock_);
        url_ = next;
        isUntitled_ = false;
        displayName_ = next.filename().string();
    }
    workingCopyReplacementCount_ = 0;
    movedToPath_.reset();
    movedToPaths_.clear();
    externalOverwriteAuthorized_ = false;
    authorizedOverwriteIdentity_.reset();
    tail_.lastTailSkip_.reset();
    sourceInodeAtLoad.reset();
}

// ---- External changes ----

bool TavrinDocument::isClean() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return undoStore_->isAtSavePoint();
}

void TavrinDocument::routeWatcherEvent(FileWatcher::Event event) {
    using Event = FileWatcher::Event;
    if (event == Event::revoke) {
        events_.notify(&DocumentEvents::onExternalLifecycleEvent,
                       ExternalLifecycleEvent::volumeRevoked);
        return;
    }
    if (openMode_.kind != LargeFileOpenMode::Kind::tail) {
        if (event == Event::deleted) {
            handleExternalDeletion(1);
        } else {
            handleExternalModification();
        }
        return;
    }
    // Tail mode: the follower polls for growth and handles rotation and
    // deletion itself while it follows. The watcher's thread may report the
    // same rename or delete only after the follower has already answered it
    // (and paused for its question): it is not a second change.
    if (event == Event::write) return;
    if (tail_.tailFollower_ &&
        (tail_.tailFollower_->isFollowing() || tail_.tailFollower_->reportedPathChange()))
        return;
    handleExternalDeletion(1);
}

void TavrinDocument::reloadOrReportMoved() {
    if (fileExists(url_)) {
        if (!isSaveInProgress_ && reloadFromDisk(false)) return;
    } else if (!followMovedFile() && !isSaveInProgress_ && reloadFromDisk(false)) {
        return;
    }
    events_.notify(&DocumentEvents::onExternalLifecycleEvent,
                   ExternalLifecycleEvent::movedOrRenamed);
}

void TavrinDocument::handleExternalModification() {
    if (!isClean()) {
        events_.notify(&DocumentEvents::onExternalChangeNeedsPrompt);
        return;
    }
    reloadOrReportMoved();
}

void TavrinDocument::handleExternalDeletion(int64_t retriesLeft) {
    if (isTornDown_) return;
    if (isSaveInProgress_) {
        pendingWatcherEventDuringSave_ = FileWatcher::Event::deleted;
        return;
    }
    if (fileExists(url_)) {
        // Replaced rather than removed.
        if (isClean()) {
            reloadOrReportMoved();
        } else {
            events_.notify(&DocumentEvents::onExternalChangeNeedsPrompt);
        }
        return;
    }
    if (retriesLeft > 0) {
        platform::mainLoop().schedule(
            kDeletionRecheckDelay,
            platform::whileAlive(weak_from_this(), [retriesLeft](TavrinDocument& self) {
                self.handleExternalDeletion(retriesLeft - 1);
            }));
        return;
    }
    const bool moved = followMovedFile();
    events_.notify(
        &DocumentEvents::onExternalLifecycleEvent,
        moved ? ExternalLifecycleEvent::movedOrRenamed : ExternalLifecycleEvent::deleted);
}

bool TavrinDocument::followMovedFile() {
    if (!fileWatcher) return false;
    std::optional<std::string> newPath = fileWatcher->descriptorClosing()
                                             ? fileWatcher->pathAtLastEvent()
                                             : FileWatcher::currentPath(fileWatcher->fd());
    if (!newPath) return false;
    const std::string oldPath = url_.string();
    if (*newPath == oldPath || !fileExists(*newPath)) return false;

    // Both spellings of a folder reached through a symbolic link.
    std::vector<std::string> candidates{*newPath};
    std::error_code error;
    const fs::path newFolder = fs::canonical(fs::path(*newPath).parent_path(), error);
    const bool newResolved = !error;
    const fs::path oldFolder = fs::canonical(url_.parent_path(), error);
    if (newResolved && !error && newFolder == oldFolder) {
        const std::string alias = (url_.parent_path() / fs::path(*newPath).filename()).string();
        if (alias != *newPath) candidates.push_back(alias);
    }
    movedToPath_ = candidates.front();
    movedToPaths_.clear();
    for (const auto& candidate : candidates) {
        if (candidate != oldPath) movedToPaths_.push_back(candidate);
    }

    bookmarks_.persistNow();
    if (markerStore_->isDirty()) {
        lognav::MarkerPersistence::save(markerStore_->markers(), oldPath);
        markerStore_->setDirty(false);
        bookmarks_.carryMarkerSidecarsAcrossMoves();
    }
    const bool hasSidecar = lognav::BookmarkSidecar::exists(oldPath);
    for (const auto& path : movedToPaths_) {
        if (!lognav::BookmarkSidecar::directory()) continue;
        if (hasSidecar) {
            lognav::BookmarkSidecar::copy(oldPath, path);
        } else if (auto sidecar = lognav::BookmarkSidecar::url(path)) {
            removeFileQuietly(*sidecar);
        }
    }
    bookmarks_.carryMarkerSidecarsAcrossMoves();
    return true;
}

void TavrinDocument::restartFileWatcher() {
    if (fileWatcher) fileWatcher->stop();
    fileWatcher.reset();
    auto made = FileWatcher::make(url_);
    if (!made) return;
    fileWatcher = *made;
    fileWatcherObserver_ = fileWatcher->onEvent.add(platform::whileAlive(
        weak_from_this(),
        [](TavrinDocument& self, FileWatcher::Event event) { self.handleWatcherEvent(event); }));
    fileWatcher->start();
}

// ---- Prepared edits and whole-text replacement ----

EditOutcome TavrinDocument::applyPreparedEdit(PreparedEdit& edit, Selection cursorBefore,
                                              Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    if (pieceTable->version() != edit.version || localEditGeneration_ != edit.generation)
        return EditOutcome{cursorBefore.head, 0, true, false, EditStatus::refusedDocumentChanged};
    progress = indexProgress(std::move(progress));
    bool tooLarge = false;
    setUndoCap(std::nullopt, tooLarge);

    const ByteRange range = edit.range;
    const bool inserted = !edit.insert.bytes.empty();
    const uint64_t insertedCount = edit.insert.bytes.size();
    std::optional<storage::PieceTable::EditResult> deletion;
    std::optional<storage::PieceTable::EditResult> insertion;
    if (!range.isEmpty()) deletion = pieceTable->deleteRange(range);
    if (inserted) insertion = pieceTable->insertPrepared(edit.insert, range.lower);
    propagateEdit(deletion, insertion, {}, edit.removedTerminators, false, edit.lastRemovedByte,
                  progress, &edit.insert.relativeLineStarts);
    ++localEditGeneration_;

    const uint64_t caret = insertion  ? insertion->cursorByteOffset
                           : deletion ? deletion->cursorByteOffset
                                      : range.lower;
    const int64_t net =
        (deletion ? deletion->netByteDelta : 0) + (insertion ? insertion->netByteDelta : 0);

    storage::UndoEntry entry;
    entry.docOffsetAtEdit = range.lower;
    const bool removed = !range.isEmpty();
    entry.insertedBytes = std::move(edit.insertedBytes);
    entry.originalBytes = std::move(edit.removedBytes);
    entry.cursorBefore = cursorBefore;
    entry.cursorAfter = {caret, caret};
    if (edit.hasRemovedPieces) {
        // The bytes stay where they are (the removed ones in the snapshot's
        // buffers, the inserted ones adopted by the append buffer): undo and
        // redo put these pieces back.
        auto pieces = std::make_shared<storage::UndoEntryPieces>();
        pieces->original = edit.originalBuffer;
        pieces->append = edit.appendBuffer;
        pieces->removed = std::move(edit.removedPieces);
        pieces->removedLineStarts = std::move(edit.removedLineStarts);
        if (inserted) {
            pieces->inserted.push_back({storage::PieceSource::append, edit.insert.stored.lower,
                                        edit.insert.stored.count()});
        }
        pieces->insertedLineStarts = std::move(edit.insert.relativeLineStarts);
        if (edit.unheld) {
            // The pieces are the only copy of the bytes the entry has.
            entry.unheld = storage::UndoEntry::UnheldBytes{range.count(), insertedCount};
            pieces->heldOriginal = pieceTable->originalBuffer;
            pieces->heldAppend = pieceTable->appendBuffer;
        }
        entry.pieces = std::move(pieces);
    }
    entry.description = inserted && removed ? "Replace"
                        : inserted          ? "Insert"
                        : removed           ? "Delete"
                                            : "No-op";
    const bool undoable = undoStore_->record(std::move(entry));
    if (compactionScheduler) compactionScheduler->rearmIdleTimer();
    return {caret, net, undoable, true, EditStatus::applied};
}

}  // namespace tavrin::document

namespace tavrin::document {

EditOutcome TavrinDocument::replaceTextWithStored(std::vector<storage::Piece> pieces,
                                                  uint64_t baseVersion,
                                                  const std::string& description,
                                                  Selection cursorBefore, Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (auto refused = refusedEdit(cursorBefore)) return *refused;
    if (pieceTable->version() != baseVersion)
        return EditOutcome{cursorBefore.head, 0, true, false, EditStatus::refusedDocumentChanged};
    for (const storage::Piece& piece : pieces) {
        // Only bytes of this document's append buffer can stand in the text.
        if (piece.source != storage::PieceSource::append ||
            piece.offset + piece.length > pieceTable->appendBuffer->count())
            return EditOutcome{cursorBefore.head, 0, true, false,
                               EditStatus::refusedDocumentChanged};
    }
    progress = indexProgress(std::move(progress));
    const storage::PieceTableSnapshot before = pieceTable->snapshot();
    auto swap = std::make_shared<storage::WholeTextSwap>();
    swap->original = pieceTable->originalBuffer;
    swap->append = pieceTable->appendBuffer;
    swap->before = before.pieces();
    swap->after = std::move(pieces);
    swapWholeText(swap->after, progress);
    ++localEditGeneration_;

    const uint64_t length = pieceTable->totalLength();
    const uint64_t caret = std::min(cursorBefore.head, length);
    storage::UndoEntry entry;
    entry.cursorBefore = cursorBefore;
    entry.cursorAfter = {caret, caret};
    entry.description = description;
    entry.wholeText = std::move(swap);
    const bool undoable = undoStore_->record(std::move(entry));
    // The step holds no bytes: the unsaved edits can no longer be patched
    // into the file or journalled.
    undoStore_->savePointInvalidated = true;
    if (compactionScheduler) compactionScheduler->rearmIdleTimer();
    anchors_->wholeTextReplaced(length);
    events_.notify(&DocumentEvents::onBulkEditApplied);
    return {caret, static_cast<int64_t>(length) - static_cast<int64_t>(before.totalLength),
            undoable, true, EditStatus::applied};
}

void TavrinDocument::swapWholeText(std::span<const storage::Piece> pieces,
                                   const Progress& progress) {
    if (const uint64_t length = pieceTable->totalLength(); length > 0)
        pieceTable->deleteRange({0, length});
    if (!pieces.empty()) pieceTable->insertPieces(pieces, 0);
    restartIndex(progress);
}

}  // namespace tavrin::document
