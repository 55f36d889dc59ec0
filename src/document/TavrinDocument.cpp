#include "document/TavrinDocument.h"
#include "document/FileWatcher.h"
#include "document/TailFollower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "document/EncodingSample.h"
#include "platform/Clock.h"
#include "platform/OwnerToken.h"
#include "platform/ReadBuffer.h"
#include "platform/ThreadChecks.h"
#include "storage/FileOpen.h"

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
    bookmarkStoreObserver_ = bookmarkStore_->onChanged.add([this] { trackBookmarkLines(); });
}

TavrinDocument::~TavrinDocument() {
    // A copy still running stops at its next chunk and removes its file.
    if (indexPromotion_) indexPromotion_->cancel();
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
const std::optional<lognav::LogTimestampSettings>& TavrinDocument::logTimestampSettings() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return logTimestampSettings_;
}
bool TavrinDocument::isLogTimestampDetectionSettled() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return logTimestampDetectionSettled;
}
bool TavrinDocument::isLogTimestampOverridden() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return logTimestampOverridden;
}
bool TavrinDocument::bookmarksRestored() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return bookmarksRestored_;
}
TavrinDocument::BookmarkWriteState TavrinDocument::bookmarkWriteState() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return {bookmarkPersistInFlight, bookmarkPersistTimer.isActive(),
            bookmarkPersistDeferredUntilRestore};
}
bool TavrinDocument::isTailFollowing() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return tailFollower_ && tailFollower_->isFollowing();
}
const TailFollower* TavrinDocument::tailFollower() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return tailFollower_.get();
}

TailFollower* TavrinDocument::tailFollower() {
    TAVRIN_ASSERT_MAIN_THREAD();
    return tailFollower_.get();
}
uint64_t TavrinDocument::tailBytesAppendedSinceOpen() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return tailBytesAppendedSinceOpen_;
}
const std::optional<ByteRange>& TavrinDocument::lastTailSkip() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return lastTailSkip_;
}
const std::optional<TavrinDocument::CatchUpRefusal>& TavrinDocument::lastCatchUpRefusal() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return lastCatchUpRefusal_;
}
const std::optional<std::vector<lognav::BookmarkAnchor>>& TavrinDocument::pendingWindowMoveAnchors()
    const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return pendingWindowMoveAnchors_;
}
std::optional<std::vector<lognav::BookmarkAnchor>> TavrinDocument::takePendingWindowMoveAnchors() {
    TAVRIN_ASSERT_MAIN_THREAD();
    return std::exchange(pendingWindowMoveAnchors_, std::nullopt);
}
const std::optional<FileWatcher::Event>& TavrinDocument::pendingWatcherEventDuringSave() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return pendingWatcherEventDuringSave_;
}
const std::optional<TavrinDocument::TailEventDuringSave>&
TavrinDocument::pendingTailEventDuringSave() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return pendingTailEventDuringSave_;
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

uint64_t TavrinDocument::tailStartOffset(const storage::PieceTable& pieceTable,
                                         const storage::OriginalBuffer& buffer,
                                         uint64_t lastBytes) {
    auto snapshot = pieceTable.snapshot();
    const uint64_t length = snapshot.totalLength;
    const uint64_t start =
        LargeFileOpenMode::tail(lastBytes).loadedRange(length, buffer.lineEnding, {}).start;
    if (start == 0) return 0;
    // The first line start within the scan limit, read a piece at a time: a
    // line ends within a few hundred bytes nearly always, and a catch-up
    // while following should not copy the whole limit each time.
    const uint8_t terminator = buffer.lineEnding == storage::LineEnding::cr ? '\r' : '\n';
    const uint64_t scanEnd = std::min(length, start + LargeFileOpenMode::kTailAlignmentScanBytes);
    std::vector<uint8_t> piece;
    uint64_t pieceBytes = 4096;
    for (uint64_t at = start; at < scanEnd;) {
        const uint64_t to = std::min(scanEnd, at + pieceBytes);
        piece.resize(static_cast<size_t>(to - at));
        const size_t got = snapshot.copyBytes({at, to}, piece.data());
        const auto* hit = static_cast<const uint8_t*>(std::memchr(piece.data(), terminator, got));
        if (hit) return std::min(length, at + static_cast<uint64_t>(hit - piece.data()) + 1);
        if (got < piece.size()) break;
        at = to;
        pieceBytes = std::min<uint64_t>(pieceBytes * 4, 1 << 20);
    }
    return start;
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
            windowStart = tailStartOffset(*doc.pieceTable, *doc.buffer, openMode.lastBytes);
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
    onIndexProgress.notify(snapshot);
}

Progress TavrinDocument::indexProgress(Progress caller) {
    if (caller.target<ObservedProgress>() != nullptr) return caller;  // already observed
    return ObservedProgress{weak_from_this(), std::move(caller)};
}

void TavrinDocument::startIndexBuild(Progress progress) {
    TAVRIN_ASSERT_MAIN_THREAD();
    auto marksInitial = platform::whileAlive(
        weak_from_this(), [](TavrinDocument& self, const storage::LineIndexSnapshot& s) {
            if (s.isComplete) self.initialIndexComplete_ = true;
        });
    storage::InMemoryLineIndex::StartRest startRest;
    if (indexBuildHeld_) {
        startRest = [this](std::function<void()> rest) {
            heldIndexBuilds_.push_back(std::move(rest));
        };
    }
    lineIndex->startBuild(
        indexProgress([marksInitial, progress](const storage::LineIndexSnapshot& snapshot) mutable {
            marksInitial(snapshot);
            if (progress) progress(snapshot);
        }),
        startRest);
}

void TavrinDocument::holdIndexBuild() {
    TAVRIN_ASSERT_MAIN_THREAD();
    indexBuildHeld_ = true;
}

void TavrinDocument::releaseIndexBuild() {
    TAVRIN_ASSERT_MAIN_THREAD();
    indexBuildHeld_ = false;
    for (auto& rest : std::exchange(heldIndexBuilds_, {})) rest();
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
    onSaveStateChanged.notify();
}

void TavrinDocument::endSave() {
    TAVRIN_ASSERT_MAIN_THREAD();
    isSaveInProgress_ = false;
    finishSaveBracket();
    onSaveStateChanged.notify();
}

void TavrinDocument::handleWatcherEvent(FileWatcher::Event event) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (isTornDown_) return;
    if (isSaveInProgress_) {
        pendingWatcherEventDuringSave_ = event;
        return;
    }
    onWatcherEvent.notify(event);
    // Reloads, prompts and move-following.
    routeWatcherEvent(event);
}

void TavrinDocument::tearDown() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (isTornDown_) return;
    coalesceTimer.cancel();
    indexBuildHeld_ = false;
    heldIndexBuilds_.clear();
    // Bookmarks and markers first, then every timer and service, then the
    // scratch files (kept while a save runs).
    tearDownLifecycle();
}

}  // namespace tavrin::document
