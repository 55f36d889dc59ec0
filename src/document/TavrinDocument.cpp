/*
 * Opens a text file as a document and coordinates the objects that store, index, edit, save, watch
 * and follow it. The static open function settles the encoding, maps the file itself or a UTF-8
 * working copy, loads it into storage_ and then attaches the watcher and the background services.
 * Content is read and changed on the main thread, while the path, title and untitled flag sit
 * behind fileLock_ for readers elsewhere. Edits go to edits_; a save runs between beginSave and
 * endSave, and file events held back meanwhile are replayed afterwards. Reloading swaps mapping
 * and line index inside the same object, and tearDown stops the services before scratch files are
 * deleted.
 */
#include "document/TavrinDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "document/EncodingSample.h"
#include "document/TailFollower.h"
#include "platform/Clock.h"
#include "platform/Jobs.h"
#include "platform/MainLoop.h"
#include "platform/OwnerToken.h"
#include "platform/ReadBuffer.h"
#include "platform/ThreadChecks.h"
#include "storage/CompactionScheduler.h"
#include "storage/FileOpen.h"
#include "storage/MMapWrapper.h"
#include "storage/Transcoder.h"

namespace tavrin::document {

// Visits whichever error the variant holds, so each type added to it must offer a description()
// whose result converts to a string.
std::string DocumentOpenError::description() const {
    std::string cause =
        std::visit([](const auto& error) { return error.description(); }, underlying);
    return "Failed to open document: " + cause;
}

namespace {

// One read buffer shared by the whole process. The mutex covers the bytes as well as the pointer,
// so detectEncoding holds it for as long as it looks at the sample.
struct EncodingSample {
    std::mutex mutex;
    std::unique_ptr<uint8_t[]> bytes;  // kEncodingSampleBytes
};

// Never destroyed: a warm-up thread may still be preparing it at exit.
EncodingSample& encodingSample() {
    // A function-local static is initialised once even if two threads arrive here together; the
    // buffer itself is allocated later, under the mutex.
    static auto* sample = new EncodingSample;
    return *sample;
}

// Uses the overload that reports through an error code, so a file that is already gone or cannot
// be deleted throws nothing and the caller carries on.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// A given name counts only for untitled documents: a file at /logs/app.txt is titled "app.txt"
// whatever name was passed. An empty given name is kept, since the default replaces only a missing
// one.
std::string titleFor(const fs::path& canonical, bool isUntitled,
                     const std::optional<std::string>& given) {
    if (isUntitled) return given.value_or("Untitled");
    return canonical.filename().string();
}

}  // namespace

// Allocates the shared buffer ahead of the first detection; later calls return at the check. The
// mutex stays held while the pages are readied, and a detection running at that moment uses a
// buffer of its own instead of waiting.
void prepareEncodingSample() {
    auto& sample = encodingSample();
    std::lock_guard lock(sample.mutex);
    if (sample.bytes) return;
    // The bytes are left uninitialised, which is sound because detectEncoding passes on only the
    // part its reads have filled.
    sample.bytes = std::make_unique_for_overwrite<uint8_t[]>(kEncodingSampleBytes);
    platform::readyForReads(sample.bytes.get(), kEncodingSampleBytes);
}

// Leaves the document without mapped content or a finished set of services; open does the rest.
// The read-only flag is worked out once here from the open mode and not changed later.
TavrinDocument::TavrinDocument(Private, const fs::path& url, LargeFileOpenMode openMode,
                               bool isUntitled, std::string displayName)
    : url_(url),
      isUntitled_(isUntitled),
      displayName_(std::move(displayName)),
      openedAt(platform::wallSeconds()),
      modeIsReadOnly(openMode.kind == LargeFileOpenMode::Kind::readOnlyInspect),
      storage_(openMode),
      bookmarkStore_(std::make_shared<lognav::BookmarkStore>()),
      markerStore_(std::make_shared<lognav::MarkerStore>()) {}

TavrinDocument::~TavrinDocument() = default;

// ---- Reading ----

storage::DocumentSnapshot TavrinDocument::snapshot() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    return storage_.snapshot();
}
uint64_t TavrinDocument::contentVersion() const {
    return platform::mainThreadRead(storage_).pieceTable()->version();
}
uint64_t TavrinDocument::localEditGeneration() const {
    return platform::mainThreadRead(storage_).localEditGeneration();
}
uint64_t TavrinDocument::length() const {
    return platform::mainThreadRead(storage_).pieceTable()->totalLength();
}
// Returns a copy made under the lock, because adoptSavedAsFile may assign a new path on the main
// thread while another thread asks for it.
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
    return platform::mainThreadRead(storage_).openMode();
}
ByteRange TavrinDocument::loadedRange() const {
    return platform::mainThreadRead(storage_).loadedRange();
}
bool TavrinDocument::hasBoundedWindow() const {
    return platform::mainThreadRead(storage_).lineIndex()->windowIsBounded();
}
storage::LineEnding TavrinDocument::lineEnding() const {
    return platform::mainThreadRead(storage_).buffer().lineEnding;
}
const DegradedModePolicy& TavrinDocument::degradedPolicy() const {
    return degradedPolicy_;  // set at open, kept for the document's life
}
// This is the encoding of the file on disk. When a working copy is mapped, the bytes in storage
// are UTF-8 and this value still names the source's encoding.
storage::DetectedEncoding TavrinDocument::sourceEncoding() const {
    return platform::mainThreadRead(storage_).source().encoding;
}
std::optional<storage::DetectedEncoding> TavrinDocument::forcedEncoding() const {
    return platform::mainThreadRead(storage_).source().forcedEncoding;
}
// An encoding forced through detectEncoding reports 1.0, as no guess was made.
double TavrinDocument::encodingConfidence() const {
    return platform::mainThreadRead(storage_).source().encodingConfidence;
}
std::optional<storage::DetectedEncoding> TavrinDocument::encodingDamageSuspect() const {
    return platform::mainThreadRead(storage_).source().encodingDamageSuspect;
}
// The reference points into the live source record: a reload can replace the path and
// discardScratchFiles empties it, so a caller that needs the path for longer should copy it.
const std::optional<fs::path>& TavrinDocument::transcodeScratchURL() const {
    return platform::mainThreadRead(storage_).source().workingCopy;
}
std::optional<uint64_t> TavrinDocument::sourceLengthAtLoad() const {
    return platform::mainThreadRead(storage_).source().lengthAtLoad;
}
bool TavrinDocument::sourceHasByteOrderMark() const {
    const DocumentSource& source = platform::mainThreadRead(storage_).source();
    // The copy a save left stands for a file written with the mark exactly
    // when the source had it, so the flag carries over.
    if (source.workingCopy) return source.hadByteOrderMark;
    // For a file mapped directly, the mark shows as text that begins after the first byte: a UTF-8
    // mark of three bytes puts contentStart at 3, and a file without one has 0.
    return storage_.buffer().contentStart > 0;
}
bool TavrinDocument::isReadOnly() const {
    return modeIsReadOnly;  // immutable: any thread
}
bool TavrinDocument::isDirty() const {
    return !isClean();
}
// Clean means that the undo history stands at its save point, not that the text was compared with
// the file.
bool TavrinDocument::isClean() const {
    return platform::mainThreadRead(storage_).undoStore().isAtSavePoint();
}
bool TavrinDocument::isSaveInProgress() const {
    return saveState_.isInProgress();
}
bool TavrinDocument::isTornDown() const {
    return platform::mainThreadRead(isTornDown_);
}
bool TavrinDocument::initialIndexComplete() const {
    return indexUpkeep_.initialBuildComplete();
}
// Filled from the transcoding done for open, and set back to 0 by adoptSavedAsFile. A UTF-8 file
// mapped directly takes no count from a transcoder.
uint64_t TavrinDocument::workingCopyReplacementCount() const {
    return storage_.source().replacementCount;
}
bool TavrinDocument::isAutoSaving() const {
    return saveState_.isAutoSaving();
}
std::optional<fs::path> TavrinDocument::recoveryJournalURL() const {
    return saveState_.recoveryJournalURL();
}
// A read-only document has no scheduler, because startServices returns before it would start one.
bool TavrinDocument::hasIdleCompaction() const {
    return platform::mainThreadRead(storage_).compaction() != nullptr;
}
lognav::BookmarkStore& TavrinDocument::bookmarkStore() const {
    return *platform::mainThreadRead(bookmarkStore_);
}
lognav::MarkerStore& TavrinDocument::markerStore() const {
    return *platform::mainThreadRead(markerStore_);
}
const lognav::LogSeverityRules& TavrinDocument::logSeverityRules() const {
    return platform::mainThreadRead(logSeverityRules_);
}

namespace {
// The innermost detection in hand of this thread.
thread_local TavrinDocument::DetectionInHand* detectionInHand = nullptr;
}  // namespace

// Puts this detection at the head of a linked list private to the thread. While the object lives,
// detectEncoding on the same thread returns its result for the same path without reading the file
// again.
TavrinDocument::DetectionInHand::DetectionInHand(fs::path url,
                                                 storage::EncodingDetectionResult result)
    : url_(std::move(url)), result_(std::move(result)), outer_(detectionInHand) {
    detectionInHand = this;
}

// Puts the enclosing detection back at the head. These objects must therefore end on the thread
// that made them and in reverse order, or the head would point at one that no longer exists.
TavrinDocument::DetectionInHand::~DetectionInHand() {
    detectionInHand = outer_;
}

// Tries the cheapest answer first: a forced encoding, then a detection already in hand, then a
// sample from the start of the file. A file that cannot be opened is not an error here; the
// detector gets an empty sample, and open learns of the failure when it maps or transcodes the
// file.
storage::EncodingDetectionResult TavrinDocument::detectEncoding(
    const fs::path& url, std::optional<storage::DetectedEncoding> forced) {
    if (forced) {
        storage::EncodingDetectionResult result;
        result.encoding = *forced;
        result.confidence = 1.0;
        return result;
    }
    // Searches from the innermost detection outwards. Paths are compared as written, so another
    // spelling of the same file does not match and is read afresh.
    for (const DetectionInHand* held = detectionInHand; held; held = held->outer()) {
        if (held->url() == url) return held->result();
    }
    // The read fills the buffer: it is not cleared first (clearing it
    // touched every page of it once more, on the way to a window's first
    // frame). The process's kept buffer when no other thread has it.
    auto& kept = encodingSample();
    // Only tries the lock, so two detections at once never wait for each other. If it is obtained,
    // it is kept until the function returns, because the sample below points into the shared
    // buffer.
    std::unique_lock keptLock(kept.mutex, std::try_to_lock);
    std::unique_ptr<uint8_t[]> own;
    uint8_t* buffer = nullptr;
    size_t filled = 0;
    int fd = storage::openReadOnly(url.string());
    if (fd >= 0) {
        if (keptLock.owns_lock()) {
            // The warm-up may not have run, so the first detection to get the lock allocates the
            // shared buffer itself.
            if (!kept.bytes)
                kept.bytes = std::make_unique_for_overwrite<uint8_t[]>(kEncodingSampleBytes);
            buffer = kept.bytes.get();
        } else {
            own = std::make_unique_for_overwrite<uint8_t[]>(kEncodingSampleBytes);
            buffer = own.get();
        }
        // A read may return fewer bytes than asked for, so the loop goes on until the sample is
        // full or the file ends. Reads of 4096, 1000 and 0 bytes leave filled at 5096, if the
        // sample has room for them. The explicit offset leaves the descriptor's own position
        // alone.
        while (filled < kEncodingSampleBytes) {
            ssize_t n = ::pread(fd, buffer + filled, kEncodingSampleBytes - filled,
                                static_cast<off_t>(filled));
            // A read interrupted by a signal has transferred nothing and is repeated at the same
            // offset.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) filled = 0;  // a failed read counts as an empty sample
                break;
            }
            filled += static_cast<size_t>(n);
        }
    }
    // If the file did not open, the pointer is null and the count is 0, which is still a valid
    // empty span.
    const std::span<const uint8_t> sample(buffer, filled);
    std::optional<uint64_t> size;
    struct stat st {};
    // The size stays empty when stat fails, so the detector can tell an unknown size from a file
    // of 0 bytes.
    if (::stat(url.c_str(), &st) == 0) size = static_cast<uint64_t>(std::max<off_t>(st.st_size, 0));
    auto result = storage::EncodingDetector::detect(sample, size, true).result;
    // Refining reads more of the file, so it needs both a known size and an open descriptor. The
    // handle goes out of scope before the descriptor is closed below.
    if (size && fd >= 0) {
        storage::FileDetectionReadHandle handle(fd);
        result = storage::EncodingDetector::refineASCIIHead(result, *size, handle);
    }
    if (fd >= 0) ::close(fd);
    return result;
}

// Each failure returns before the watcher, auto-save and compaction are started, so an
// unsuccessful open leaves none of them running. Detection and transcoding finish before the
// mapping is made, because they decide which file is mapped.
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
    // The object has to belong to a shared_ptr before the handlers and services are attached,
    // since those steps take weak or shared references to it. That is why they are not in the
    // constructor.
    auto document = std::make_shared<TavrinDocument>(Private{}, canonical, openMode, isUntitled,
                                                     titleFor(canonical, isUntitled, displayName));
    TavrinDocument& doc = *document;
    DocumentSource& source = doc.storage_.source();

    // Encoding.
    storage::EncodingDetectionResult detection =
        pretranscoded ? pretranscoded->detection : detectEncoding(givenURL, forcedEncoding);
    source.encoding = detection.encoding;
    source.encodingConfidence = detection.confidence;
    source.encodingDamageSuspect = detection.damageSuspect;
    // Kept beside the encoding in use because a reload of a directly mapped file passes it to load
    // again.
    source.forcedEncoding = forcedEncoding;

    // What to map and how many source bytes it stands for.
    fs::path mapped = givenURL;
    std::optional<uint64_t> sourceBytes;
    bool direct = false;
    // The bytes come from one of three places: a copy transcoded beforehand, the file itself if it
    // is UTF-8, or a copy transcoded now. Only the second sets direct, and the later steps use
    // that flag to tell source bytes from converted ones.
    if (pretranscoded) {
        source.workingCopy = pretranscoded->scratchURL;
        mapped = pretranscoded->scratchURL;
        sourceBytes = pretranscoded->sourceBytesConsumed;
        source.replacementCount = pretranscoded->replacementCount;
        source.identityAtLoad = pretranscoded->sourceIdentity;
        source.hadByteOrderMark = pretranscoded->sourceHadByteOrderMark;
    } else if (source.isUTF8()) {
        direct = true;
    } else {
        auto copy = storage::Transcoder::makeUTF8WorkingCopy(givenURL, source.encoding);
        if (!copy) return std::unexpected(DocumentOpenError{copy.error()});
        source.workingCopy = copy->url;
        mapped = copy->url;
        sourceBytes = copy->consumed;
        source.replacementCount = copy->replacementCount;
        source.identityAtLoad = copy->sourceIdentity;
        source.hadByteOrderMark = copy->sourceHadByteOrderMark;
    }

    auto mmap = storage::MMapWrapper::open(mapped);
    if (!mmap) return std::unexpected(DocumentOpenError{mmap.error()});
    const uint64_t mappedLength = (*mmap)->length;

    // This length is counted in bytes of the source file, not of the mapping. A UTF-16 file
    // without a mark that holds 200 ASCII characters has 400 bytes: its working copy maps 200, but
    // lengthAtLoad is 400. The size on disk is used only when no consumed count is known.
    if (direct) {
        source.lengthAtLoad = mappedLength;
    } else if (sourceBytes) {
        source.lengthAtLoad = sourceBytes;
    } else {
        source.lengthAtLoad = fileSizeAtPath(givenURL);
    }
    struct stat st {};
    // Remembered so that a reload can tell whether another file has taken the path. If stat fails
    // it stays empty and that comparison is skipped.
    if (::stat(givenURL.c_str(), &st) == 0) source.inodeAtLoad = st.st_ino;
    // A working copy made without a record of its source stands for the
    // file as it is now.
    if (source.workingCopy && !source.identityAtLoad)
        source.identityAtLoad = storage::FileIdentity::ofPath(givenURL.string());

    // A forced encoding goes to load only with the file itself. A working copy is already UTF-8,
    // and reading it in the source's encoding would garble it.
    doc.storage_.load(*mmap, direct ? forcedEncoding : std::optional<storage::DetectedEncoding>{});
    // Chosen from the mapped length at open; reloadStorage does not choose again when the file has
    // grown or shrunk.
    doc.degradedPolicy_ = DegradedModePolicy::forLength(mappedLength);

    // The loaded range of the open mode; the build starts later.
    doc.storage_.useLineIndex(doc.storage_.makeLineIndex());
    doc.watchLineIndexBuild();

    // The watcher; a file that cannot be watched is simply not watched.
    doc.externalChanges_.watch(givenURL);
    // Comes after loading because the compaction callback hands out the piece table, which must
    // exist by then.
    doc.startServices();
    return document;
}

// Auto-save and compaction serve documents that can change, so a read-only one gets neither. The
// compaction callback holds a weak reference, so the scheduler does not keep the document alive.
void TavrinDocument::startServices() {
    if (modeIsReadOnly) return;
    saveState_.startAutoSave(
        std::static_pointer_cast<persistence::AutoSaveSource>(shared_from_this()));
    // Finds the current piece table while the document exists.
    storage_.startCompaction([weak = weak_from_this()]() -> std::shared_ptr<storage::PieceTable> {
        // Looks the table up at each call instead of capturing it, because a reload loads new
        // storage. A document that is gone yields null.
        auto self = weak.lock();
        return self ? self->storage_.pieceTable() : nullptr;
    });
}

// The handler belongs to one index, so this is called again after each useLineIndex; otherwise a
// stopped build of the new index would go unnoticed.
void TavrinDocument::watchLineIndexBuild() {
    const auto epochBox = storage_.lineIndex()->epochBox();
    storage_.lineIndex()->setBuildStoppedHandler(platform::whileAlive(
        weak_from_this(), [epochBox](TavrinDocument& self, const storage::LineIndexSnapshot&) {
            // The captured epoch box identifies the index that was watched. If a reload has put in
            // another index before this notice arrives, the boxes differ and the notice is
            // dropped, as it concerns a mapping no longer in use.
            if (self.isTornDown_ || self.storage_.lineIndex()->epochBox() != epochBox) return;
            // The file shrank or lost bytes on disk: the same road as a write
            // the watcher reports (reload when clean, else ask; held during a
            // save; tail mode leaves it to the follower).
            self.externalChanges_.handleWatcherEvent(FileWatcherEvent::write);
        }));
}

// ---- Save bracket ----

void TavrinDocument::beginSave() {
    TAVRIN_ASSERT_MAIN_THREAD();
    saveState_.begin(shared_from_this());
    events_.notify(&DocumentEvents::onSaveStateChanged);
}

// The save state ends first, so the cleanup and the replay that follow no longer count as part of
// the save.
void TavrinDocument::endSave() {
    TAVRIN_ASSERT_MAIN_THREAD();
    saveState_.end(*this);
    // The document was torn down during the save, and tearDownLifecycle left its files for this
    // moment. Passing false removes the working copies but not an untitled document's backing
    // file.
    if (isTornDown_) discardScratchFiles(false);
    // The replay is posted to the main loop, not called here, so it runs after the code that ended
    // the save has finished. The weak reference lets the document go away in the meantime.
    if (externalChanges_.pendingWatcherEventDuringSave() || tail_.pendingEventDuringSave()) {
        platform::mainLoop().post(platform::whileAlive(
            weak_from_this(), [](TavrinDocument& self) { self.replayDeferredEventsAfterSave(); }));
    }
    events_.notify(&DocumentEvents::onSaveStateChanged);
}

void TavrinDocument::waitForSaveCompletion(std::function<void()> resume) {
    saveState_.waitForCompletion(std::move(resume));
}

// Another save may begin between the posting and this call. The events then stay held, and that
// save's endSave posts a new replay.
void TavrinDocument::replayDeferredEventsAfterSave() {
    if (saveState_.isInProgress()) return;  // held for the next endSave()
    externalChanges_.replayHeldEvent();
    tail_.replayHeldEvent();
}

// ---- Teardown ----

void TavrinDocument::tearDown() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // A repeated call does nothing, so more than one owner may ask for teardown.
    if (isTornDown_) return;
    indexUpkeep_.tearDown();
    // Bookmarks and markers first, then every timer and service, then the
    // scratch files (kept while a save runs).
    tearDownLifecycle();
}

// The flag is set before anything is stopped, so a stopped-build notice arriving because of the
// cancelled build finds it and does not start a reload.
void TavrinDocument::tearDownLifecycle() {
    isTornDown_ = true;
    bookmarks_.tearDown();
    saveState_.stopAutoSave();
    storage_.stopCompaction();
    externalChanges_.stopWatching();
    tail_.pauseFollower();
    storage_.lineIndex()->cancelBuild();
    indexUpkeep_.cancelPromotion();
    // A running save may still need these files, so their removal waits for endSave, which checks
    // the flag set above.
    if (!saveState_.isInProgress()) discardScratchFiles(true);
}

// ---- Diagnostics, scratch files ----

void TavrinDocument::removeUntitledBackingFile() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Reads both fields without fileLock_, since adoptSavedAsFile assigns them on the main thread,
    // where this runs too. Once that has cleared the untitled flag, the call does nothing, so a
    // file the user saved is not deleted here.
    if (isUntitled_) removeQuietly(url_);
}

DocumentDiagnostics TavrinDocument::makeDiagnostics() const {
    TAVRIN_ASSERT_MAIN_THREAD();
    DocumentDiagnostics d;
    const auto& lineIndex = storage_.lineIndex();
    const auto& pieceTable = storage_.pieceTable();
    const DocumentSource& source = storage_.source();
    // The line counts, completeness and progress all come from this one snapshot, so they agree
    // with each other even if a build is moving on.
    const auto snapshot = lineIndex->snapshot();
    d.url = url_;
    d.documentLength = pieceTable->totalLength();
    // The size of the file as the document stands, which is the file's own
    // size until the text changes: the text's bytes and the byte-order mark
    // the text leaves out; for a text read through a UTF-8 working copy,
    // the source file's size moved by what edits and growth added to the
    // copy's text.
    if (source.workingCopy && source.identityAtLoad) {
        // The arithmetic is signed because the text can shrink. With a source of 400 bytes and a
        // copy of 200, deleting 50 bytes leaves a text of 150: grown is -50 and the reported size
        // 350. It is an estimate, as an edit is counted in UTF-8 bytes, and it stops at 0.
        const auto grown = static_cast<int64_t>(d.documentLength) -
                           static_cast<int64_t>(storage_.mapping().length);
        d.fileSize =
            static_cast<uint64_t>(std::max<int64_t>(0, source.identityAtLoad->size + grown));
    } else {
        // A text of 100 bytes behind a three-byte mark reports 103.
        d.fileSize = d.documentLength + storage_.buffer().contentStart;
    }
    d.encoding = std::string(storage::displayName(source.encoding));
    // The percentage appears only for an uncertain guess and is cut, not rounded: a confidence of
    // 0.456 below the threshold shows as (45%).
    if (source.encodingConfidence < kConfidentEncoding) {
        d.encoding +=
            " (" + std::to_string(static_cast<int64_t>(source.encodingConfidence * 100)) + "%)";
    }
    d.lineEnding = std::string(storage::toRaw(storage_.buffer().lineEnding));
    d.indexedLines = std::max<int64_t>(0, snapshot.lineCount());
    d.estimatedLines = snapshot.estimatedLineCount;
    d.indexComplete = snapshot.isComplete;
    const uint64_t length = snapshot.bufferLength();
    // An empty document counts as fully indexed, which also avoids dividing by zero. Otherwise 25
    // of 100 bytes scanned gives 0.25.
    d.indexProgressFraction =
        length == 0 ? 1.0
                    : static_cast<double>(snapshot.bytesScanned()) / static_cast<double>(length);
    d.indexBuildSeconds = lineIndex->buildDurationSeconds();
    d.indexChunks = lineIndex->chunksProcessed();
    d.indexTierName = lineIndex->tierName();
    d.deltaCount = static_cast<int64_t>(lineIndex->pendingDeltas().size());
    d.deltaMemoryBytes = lineIndex->pendingDeltaMemoryWeight();
    d.pieceCount = static_cast<int64_t>(pieceTable->pieceCount());
    d.appendBufferBytes = pieceTable->appendBuffer->count();
    const storage::UndoStore& undo = storage_.undoStore();
    d.undoDepth = static_cast<int64_t>(undo.undoStack.size());
    d.redoDepth = static_cast<int64_t>(undo.redoStack.size());
    d.undoMemoryBytes = undo.memoryWeight;
    d.undoCapSummary = undo.capSummary();
    d.isReadOnly = modeIsReadOnly;
    d.openModeLabel = openModeLabel(storage_.openMode());
    d.isDegraded = degradedPolicy_.isDegraded;
    // Judged by the current length, unlike isDegraded above, which keeps the policy chosen at
    // open.
    d.minimapSuppressed = !DegradedModePolicy::showsMinimap(d.documentLength);
    d.isTailFollowing = tail_.isFollowing();
    d.tailBytesAppendedSinceOpen = tail_.bytesAppendedSinceOpen();
    d.tailLagBytes = tail_.follower() ? tail_.follower()->lagBytes() : 0;
    d.tailLastSkip = tail_.lastSkip();
    d.secondsSinceOpen = platform::wallSeconds() - openedAt;
    // Without a scheduler, the compaction figures keep the defaults of the diagnostics struct.
    if (const storage::CompactionScheduler* compaction = storage_.compaction()) {
        d.compactionRuns = compaction->totalRuns();
        d.compactionPiecesMerged = compaction->totalPiecesMerged();
        d.compactionRunning = compaction->isRunning();
    }
    return d;
}

// Called by teardown, or by endSave when teardown came during a save. The flag is true only if no
// save was running at teardown; it is passed on to endAutoSave and also decides whether an
// untitled document's backing file goes.
void TavrinDocument::discardScratchFiles(bool includingJournalAndBackingFile) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Taken by reference so that the reset below clears the source record itself; a second call
    // then finds no path and deletes nothing.
    auto& workingCopy = storage_.source().workingCopy;
    if (workingCopy) {
        removeQuietly(*workingCopy);
        workingCopy.reset();
    }
    saveState_.discardOfferedWorkingCopy();
    saveState_.endAutoSave(includingJournalAndBackingFile);
    // Acts on the index in use now, which may be one that a reload put in after teardown cancelled
    // the earlier build.
    storage_.lineIndex()->cancelBuild();
    if (includingJournalAndBackingFile) removeUntitledBackingFile();
}

// ---- Edits ----

EditOutcome TavrinDocument::applyEdit(ByteRange range, std::span<const uint8_t> replacement,
                                      Selection cursorBefore,
                                      std::optional<UndoPreflight> undoPreflight,
                                      Progress progress) {
    // The edit methods here add no checks of their own: edits_ decides whether an edit is allowed,
    // and the outcome is handed back unchanged.
    return edits_.applyEdit(range, replacement, cursorBefore, undoPreflight, std::move(progress));
}

EditOutcome TavrinDocument::applyPreparedEdit(PreparedEdit& edit, Selection cursorBefore,
                                              Progress progress) {
    return edits_.applyPreparedEdit(edit, cursorBefore, std::move(progress));
}

EditOutcome TavrinDocument::replaceTextWithStored(std::vector<storage::Piece> pieces,
                                                  uint64_t baseVersion,
                                                  const std::string& description,
                                                  Selection cursorBefore, Progress progress) {
    return edits_.replaceTextWithStored(std::move(pieces), baseVersion, description, cursorBefore,
                                        std::move(progress));
}

EditOutcome TavrinDocument::applyLineEdits(
    const std::vector<storage::PieceTable::BulkEditSite>& sites, const std::string& description,
    Selection cursorBefore, std::optional<UndoPreflight> undoPreflight, Progress progress) {
    return edits_.applyLineEdits(sites, description, cursorBefore, undoPreflight,
                                 std::move(progress));
}

EditOutcome TavrinDocument::applyCompactEdits(storage::CompactSites sites,
                                              const std::string& description,
                                              Selection cursorBefore,
                                              std::optional<UndoPreflight> undoPreflight,
                                              Progress progress) {
    return edits_.applyCompactEdits(std::move(sites), description, cursorBefore, undoPreflight,
                                    std::move(progress));
}

// First of three steps: take a base, work out the edits against it with prepareCompactEdits, then
// hand the result to commitCompactEdits.
TavrinDocument::CompactEditBase TavrinDocument::compactEditBase(Progress progress) {
    return edits_.compactEditBase(std::move(progress));
}

// Calls a static function of DocumentEdits, so this step has only the base, the sites and the flag
// to work from and reads nothing from edits_.
TavrinDocument::PreparedCompactEdits TavrinDocument::prepareCompactEdits(
    const CompactEditBase& base, storage::CompactSites sites, bool keepRemoved) {
    return DocumentEdits::prepareCompactEdits(base, std::move(sites), keepRemoved);
}

EditOutcome TavrinDocument::commitCompactEdits(PreparedCompactEdits prepared,
                                               const std::string& description,
                                               Selection cursorBefore,
                                               std::optional<UndoPreflight> undoPreflight,
                                               Progress progress) {
    return edits_.commitCompactEdits(std::move(prepared), description, cursorBefore, undoPreflight,
                                     std::move(progress));
}

// The action becomes the start of the sentence: "Replace" with a read-only refusal gives "Replace
// unavailable — this document is read-only". The refusal in the outcome comes first, because it
// says what really happened to that edit.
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
    // Without an outcome that names the reason, the document's mode decides: a read-only document
    // is reported as such, and otherwise a running save is taken as the cause.
    return message + (modeIsReadOnly ? kReadOnly : kWhileSaving);
}

void TavrinDocument::setLogSeverityRules(const lognav::LogSeverityRules& rules) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Compared before the assignment, since afterwards the two would be equal. Listeners are told
    // after it, so they read the new rules, and setting equal rules disturbs nobody.
    const bool changed = !(rules == logSeverityRules_);
    logSeverityRules_ = rules;
    if (changed) events_.notify(&DocumentEvents::onLogRulesChanged);
}

// ---- Reload ----

bool TavrinDocument::reloadFromDisk(bool afterSave, std::optional<fs::path> nextWorkingCopy,
                                    std::optional<storage::FileIdentity> writtenIdentity) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // The copy is parked in saveState_, where reloadStorage picks it up. Only a source that is not
    // UTF-8 takes it; in other cases it is still there when reloadEnded is called.
    if (nextWorkingCopy) saveState_.offerWorkingCopy(std::move(*nextWorkingCopy), writtenIdentity);
    const bool reloaded = reloadStorage(afterSave);
    // A working copy the reload did not take is not kept for a later one.
    saveState_.reloadEnded(reloaded);
    return reloaded;
}

// Whatever can fail, transcoding and mapping, comes before the old index is stopped and new
// storage loaded, so a false result leaves the loaded text in place. With afterSave the file is
// taken to hold the document's own bytes, and undo history and anchors are kept; otherwise the
// history is cleared and the anchors are told that the whole text was replaced.
bool TavrinDocument::reloadStorage(bool afterSave) {
    DocumentSource& source = storage_.source();
    // 1. What to map.
    const bool direct = source.isUTF8();
    fs::path mapped = url_;
    std::optional<uint64_t> sourceBytes;
    std::optional<storage::FileIdentity> sourceIdentity;
    if (direct) {
        // A UTF-8 source is mapped directly, so an earlier working copy has no further use.
        // Deleting it does not disturb the old mapping, which keeps its bytes readable until it is
        // released.
        if (source.workingCopy) {
            removeQuietly(*source.workingCopy);
            source.workingCopy.reset();
        }
    } else {
        fs::path copy;
        // A copy offered by the save spares transcoding the file just written. It brings no
        // consumed count, so the source length is taken from the disk further down.
        if (auto offered = saveState_.takeWorkingCopy()) {
            copy = std::move(*offered);
            saveState_.noteWorkingCopy(true);
            // The copy holds what the save wrote: it stands for that file.
            sourceIdentity = saveState_.offeredIdentity();
            if (!sourceIdentity) sourceIdentity = storage::FileIdentity::ofPath(url_.string());
        } else {
            auto made = storage::Transcoder::makeUTF8WorkingCopy(url_, source.encoding);
            if (!made) return false;
            copy = made->url;
            sourceBytes = made->consumed;
            sourceIdentity = made->sourceIdentity;
            source.hadByteOrderMark = made->sourceHadByteOrderMark;
            saveState_.noteWorkingCopy(false);
        }
        // The paths are compared first because the new copy may be the very file in use, and
        // deleting it would remove what is about to be mapped.
        if (source.workingCopy && *source.workingCopy != copy) removeQuietly(*source.workingCopy);
        source.workingCopy = copy;
        mapped = copy;
    }

    // 2. Map it.
    auto newMap = storage::MMapWrapper::open(mapped);
    if (!newMap) return false;
    if (reloadReadHook) reloadReadHook();

    // 3. The old build stops, and so does a promotion of the old index.
    storage_.lineIndex()->cancelBuild();
    indexUpkeep_.cancelPromotion();
    indexUpkeep_.cancelFold();

    // 4. Source length.
    if (direct) {
        source.lengthAtLoad = (*newMap)->length;
    } else if (sourceBytes) {
        source.lengthAtLoad = sourceBytes;
    } else {
        source.lengthAtLoad = fileSizeAtPath(url_);
    }

    // 5. Identity: another file at the path makes the last skip meaningless.
    struct stat st {};
    const bool statted = ::stat(url_.c_str(), &st) == 0;
    // A log that was rotated, for example, has a new inode under the old path. If either inode is
    // unknown, the skip is kept, since nothing shows that the file was replaced.
    if (source.inodeAtLoad && statted && static_cast<uint64_t>(st.st_ino) != *source.inodeAtLoad)
        tail_.forgetLastSkip();
    // A failed stat clears the number, so the next reload does not compare against a file that may
    // be long gone.
    source.inodeAtLoad = statted ? std::optional<uint64_t>(st.st_ino) : std::nullopt;
    source.identityAtLoad = sourceIdentity;

    // 6-9. New storage for the current mode; after a save the finished index
    // describes the same bytes and is kept.
    auto oldIndex = storage_.lineIndex();
    // The saved file holds the document's bytes, so the slice it showed now
    // ends where the document's window ended: text typed into the slice
    // stays inside it instead of pushing its last bytes out.
    if (afterSave && storage_.isSlice()) {
        // Edits wait in the index as deltas. Folding them first makes the snapshot's window and
        // length include the text typed since the last fold.
        oldIndex->foldPendingDeltas();
        const auto shown = oldIndex->snapshot();
        LargeFileOpenMode mode = storage_.openMode();
        mode.byteStart = shown.windowStart;
        // A window starting at 1000 with a buffer length of 1250 gives the slice 1000 to 1250. The
        // maximum keeps the end from falling before the start, so a length of 900 gives an empty
        // slice at 1000.
        mode.byteEnd = std::max(shown.windowStart, shown.bufferLength());
        // Has to come before the load and makeLineIndex below, which work from the open mode held
        // in storage_.
        storage_.setOpenMode(mode);
    }
    storage_.load(*newMap,
                  direct ? source.forcedEncoding : std::optional<storage::DetectedEncoding>{});
    auto newIndex = storage_.makeLineIndex();
    bool adoptedIndex = false;
    // Only a save of a directly mapped file lets the new index take over the old one's results.
    // adoptStorage can decline, and in either case adoptedIndex records whether anything was kept.
    if (afterSave && direct) {
        // The old index must cover the latest edits before it hands over its storage, or its lines
        // would not match the saved bytes.
        oldIndex->foldPendingDeltas();
        adoptedIndex = newIndex->adoptStorage(*oldIndex);
    }
    saveState_.noteSwap(adoptedIndex);
    storage_.useLineIndex(newIndex);
    watchLineIndexBuild();

    // 10-15.
    if (!afterSave) storage_.undoStore().removeAll();
    externalChanges_.fileReloaded();
    logTimestamps_.contentReloaded();
    storage_.noteLocalChange();

    // 16. Following restarts at the new end of the loaded content.
    tail_.restartFollower();

    // After a save the file holds the text as it was: kept positions stay.
    if (!afterSave) anchors_->wholeTextReplaced(storage_.pieceTable()->totalLength());
    // Listeners are called last, when mapping, index, follower and anchors all belong to the new
    // content.
    events_.notify(&DocumentEvents::onDidReload);
    events_.notify(&DocumentEvents::onLoadedRangeChanged,
                   LoadedRangeChange{LoadedRangeChange::Kind::reloaded, 0});
    return true;
}

// ---- Save As ----

void TavrinDocument::adoptSavedAsFile(const fs::path& destination) {
    // Moves the document to its new name only; the mapping and text stay as they are until a
    // reload.
    TAVRIN_ASSERT_MAIN_THREAD();
    const fs::path next = storage::canonicalFileURL(destination);
    // Copied now because url_ is overwritten below, while the sidecar copies still need the old
    // name.
    const std::string previous = url_.string();
    // Saving over the document's own file ends here, before the sidecars are copied onto
    // themselves or the backing file is removed.
    if (next == url_) return;
    // The sidecars as they stand, then under the new name too (the old
    // ones stay with the old file).
    bookmarks_.persistSidecarsNow();
    lognav::BookmarkSidecar::copy(previous, next.string());
    lognav::MarkerPersistence::copySidecar(previous, next.string());
    // An untitled document's backing file has no other use (the mapping
    // keeps its bytes readable until the reload replaces it).
    removeUntitledBackingFile();
    {
        // The backing file was removed before this point because that step needs the old path and
        // the untitled flag. Holding the lock keeps other threads from reading the path or title
        // while they are being assigned.
        std::lock_guard lock(fileLock_);
        url_ = next;
        isUntitled_ = false;
        displayName_ = next.filename().string();
    }
    // The count described characters lost in reading the earlier source, and the document now
    // stands for a different file.
    storage_.source().replacementCount = 0;
    externalChanges_.fileAdopted();
    tail_.forgetLastSkip();
    // The stored inode belongs to the old file. Left in place, it would make the next reload
    // report the newly saved file as a replacement.
    storage_.source().inodeAtLoad.reset();
}

}  // namespace tavrin::document
