#include "document/TavrinDocument.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "platform/Clock.h"
#include "storage/FileOpen.h"

namespace tavrin::document {

std::string DocumentOpenError::description() const {
    std::string cause =
        std::visit([](const auto& error) { return error.description(); }, underlying);
    return "Failed to open document: " + cause;
}

namespace {

std::string titleFor(const fs::path& canonical, bool isUntitled,
                     const std::optional<std::string>& given) {
    if (isUntitled) return given.value_or("Untitled");
    return canonical.filename().string();
}

}  // namespace

TavrinDocument::TavrinDocument(Private, const fs::path& url, LargeFileOpenMode openMode,
                               bool isUntitled, std::string displayName)
    : url(url),
      undoStore(std::make_unique<storage::UndoStore>(
          storage::UndoStore::kDocumentFloorBytes, storage::UndoStore::kDocumentCeilingBytes,
          storage::UndoStore::kDocumentPercentOfReclaimable)),
      openedAt(platform::wallSeconds()),
      openMode(openMode),
      modeIsReadOnly(openMode.kind == LargeFileOpenMode::Kind::readOnlyInspect),
      bookmarkStore(std::make_shared<lognav::BookmarkStore>()),
      markerStore(std::make_shared<lognav::MarkerStore>()),
      isUntitled(isUntitled),
      displayName(std::move(displayName)) {}

TavrinDocument::~TavrinDocument() = default;

storage::EncodingDetectionResult TavrinDocument::detectEncoding(
    const fs::path& url, std::optional<storage::DetectedEncoding> forced) {
    if (forced) {
        storage::EncodingDetectionResult result;
        result.encoding = *forced;
        result.confidence = 1.0;
        return result;
    }
    std::vector<uint8_t> sample;
    int fd = storage::openReadOnly(url.string());
    if (fd >= 0) {
        sample.resize(kEncodingSampleBytes);
        size_t filled = 0;
        while (filled < sample.size()) {
            ssize_t n = ::pread(fd, sample.data() + filled, sample.size() - filled,
                                static_cast<off_t>(filled));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) filled = 0;  // a failed read counts as an empty sample
                break;
            }
            filled += static_cast<size_t>(n);
        }
        sample.resize(filled);
    }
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
    auto range = LargeFileOpenMode::tail(lastBytes).loadedRange(
        snapshot.totalLength, buffer.lineEnding, [&](uint64_t start, uint64_t end) {
            return snapshot.bytes({start, end});
        });
    return range.start;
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
    const fs::path canonical = storage::canonicalFileURL(givenURL);
    auto document = std::make_shared<TavrinDocument>(Private{}, canonical, openMode, isUntitled,
                                                     titleFor(canonical, isUntitled, displayName));
    TavrinDocument& doc = *document;

    // Encoding.
    storage::EncodingDetectionResult detection =
        pretranscoded ? pretranscoded->detection : detectEncoding(givenURL, forcedEncoding);
    doc.sourceEncoding = detection.encoding;
    doc.encodingConfidence = detection.confidence;
    doc.encodingDamageSuspect = detection.damageSuspect;
    doc.forcedEncoding = forcedEncoding;

    // What to map and how many source bytes it stands for.
    fs::path mapped = givenURL;
    std::optional<uint64_t> sourceBytes;
    bool direct = false;
    if (pretranscoded) {
        doc.transcodeScratchURL = pretranscoded->scratchURL;
        mapped = pretranscoded->scratchURL;
        sourceBytes = pretranscoded->sourceBytesConsumed;
    } else if (doc.sourceEncoding == storage::DetectedEncoding::utf8 ||
               doc.sourceEncoding == storage::DetectedEncoding::utf8WithBOM) {
        direct = true;
    } else {
        auto copy = storage::Transcoder::makeUTF8WorkingCopy(givenURL, doc.sourceEncoding);
        if (!copy) return std::unexpected(DocumentOpenError{copy.error()});
        doc.transcodeScratchURL = copy->url;
        mapped = copy->url;
        sourceBytes = copy->consumed;
    }

    auto mmap = storage::MMapWrapper::open(mapped);
    if (!mmap) return std::unexpected(DocumentOpenError{mmap.error()});
    doc.mmap = *mmap;

    if (direct) {
        doc.sourceLengthAtLoad = doc.mmap->length;
    } else if (sourceBytes) {
        doc.sourceLengthAtLoad = sourceBytes;
    } else {
        doc.sourceLengthAtLoad = fileSizeAtPath(givenURL);
    }
    struct stat st {};
    if (::stat(givenURL.c_str(), &st) == 0) doc.sourceInodeAtLoad = st.st_ino;

    doc.buffer = std::make_shared<storage::OriginalBuffer>(
        doc.mmap, direct ? forcedEncoding : std::optional<storage::DetectedEncoding>{});
    doc.appendBuffer = std::make_shared<storage::AppendBuffer>();
    doc.pieceTable = std::make_shared<storage::PieceTable>(doc.buffer, doc.appendBuffer);

    doc.degradedPolicy = DegradedModePolicy::forLength(doc.mmap->length);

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
        std::weak_ptr<TavrinDocument> weak = document;
        doc.fileWatcher->onEvent = [weak](FileWatcher::Event event) {
            if (auto self = weak.lock()) self->handleWatcherEvent(event);
        };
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

void TavrinDocument::startIndexBuild(Progress progress) {
    std::weak_ptr<TavrinDocument> weak = weak_from_this();
    lineIndex->startBuild([weak, progress](const storage::LineIndexSnapshot& snapshot) {
        auto self = weak.lock();
        if (self && snapshot.isComplete) self->initialIndexComplete = true;
        if (progress) progress(snapshot);
    });
}

void TavrinDocument::watchLineIndexBuild() {
    std::weak_ptr<TavrinDocument> weak = weak_from_this();
    const auto epochBox = lineIndex->epochBox();
    lineIndex->setBuildStoppedHandler([weak, epochBox](const storage::LineIndexSnapshot&) {
        auto self = weak.lock();
        if (!self || self->isTornDown || self->lineIndex->epochBox() != epochBox) return;
        // The file shrank or lost bytes on disk: the same road as a write the
        // watcher reports (reload when clean, else ask; held during a save;
        // tail mode leaves it to the follower).
        self->handleWatcherEvent(FileWatcher::Event::write);
    });
}

void TavrinDocument::beginSave() {
    isSaveInProgress = true;
    auto& saving = documentsSaving();
    if (std::ranges::find(saving, this, &std::shared_ptr<TavrinDocument>::get) == saving.end()) {
        saving.push_back(shared_from_this());
    }
}

void TavrinDocument::endSave() {
    isSaveInProgress = false;
    finishSaveBracket();
}

void TavrinDocument::handleWatcherEvent(FileWatcher::Event event) {
    if (isTornDown) return;
    if (isSaveInProgress) {
        pendingWatcherEventDuringSave = event;
        return;
    }
    if (onWatcherEvent) onWatcherEvent(event);
    // Reloads, prompts and move-following.
    routeWatcherEvent(event);
}

void TavrinDocument::tearDown() {
    if (isTornDown) return;
    coalesceTimer.cancel();
    // Bookmarks and markers first, then every timer and service, then the
    // scratch files (kept while a save runs).
    tearDownLifecycle();
}

}  // namespace tavrin::document
