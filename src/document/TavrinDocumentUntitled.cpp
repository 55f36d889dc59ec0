// New untitled documents on backing files of their own, the diagnostics
// snapshot, and teardown with the removal of scratch files.

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "document/FileWatcher.h"
#include "document/TailFollower.h"
#include "document/TavrinDocument.h"
#include "lognav/MarkerStore.h"
#include "persistence/DurableFile.h"
#include "platform/ByteCountFormatter.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/ThreadChecks.h"

namespace tavrin::document {

namespace {

// Best effort: the error_code overload reports a failure through the ignored value instead of
// throwing, and a path that is already gone does not count as an error.
void removeUntitledFileQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// The same folder, by spelling or by identity.
bool sameFolder(const fs::path& a, const fs::path& b) {
    // The comparison of spellings needs no file system, so it also works for folders that do not
    // exist; "/a/./b" and "/a/b" match here.
    if (a.lexically_normal() == b.lexically_normal()) return true;
    // Two spellings that meet through a symbolic link match by identity. A folder that cannot be
    // examined sets error and counts as different.
    std::error_code error;
    const bool same = fs::equivalent(a, b, error);
    return !error && same;
}

}  // namespace

// The generic lambda is compiled for each alternative of the variant, so a new kind of error needs
// a description() of its own.
std::string UntitledError::description() const {
    return std::visit([](const auto& error) { return error.description(); }, underlying);
}

std::expected<fs::path, platform::SystemError> TavrinDocument::untitledDirectory() {
    return platform::applicationSupportSubdirectory(kUntitledFolderName);
}

std::expected<std::shared_ptr<TavrinDocument>, TavrinDocument::UntitledError>
TavrinDocument::makeUntitled() {
    // The number is taken before anything can fail, so a failed request uses it up: if the first
    // one fails, the next title is "Untitled 2".
    const int64_t number = ++untitledCounter;
    const std::string title = number == 1 ? "Untitled" : "Untitled " + std::to_string(number);
    auto folder = untitledDirectory();
    if (!folder) return std::unexpected(UntitledError{folder.error()});
    // The title plays no part in the file name; the UUID keeps names apart, also between runs that
    // both start again at "Untitled". Mode 0600 lets only the owner read and write.
    auto file = platform::createExclusiveFile(
        *folder, kUntitledPrefix + platform::uuidString() + ".txt", 0600);
    if (!file) return std::unexpected(UntitledError{file.error()});
    // The error number is held in a local across close, which may change errno, and is put back
    // into errno just before fromErrno.
    const int writeError = persistence::writeAll(file->fd, std::string_view("\n"));
    ::close(file->fd);
    if (writeError != 0) {
        errno = writeError;
        return std::unexpected(
            UntitledError{platform::SystemError::fromErrno("write(" + file->path.string() + ")")});
    }
    // Opening goes by path, since the descriptor used for the first write is closed by now.
    auto document =
        open(file->path, LargeFileOpenMode::wholeFileVirtual(), std::nullopt, true, title);
    if (!document) return std::unexpected(UntitledError{document.error()});
    return *document;
}

// Both the name and the folder have to match. The name is tested first, so an ordinary file is
// turned down without looking up either folder.
bool isUntitledScratchURL(const fs::path& url) {
    if (!url.filename().string().starts_with(TavrinDocument::kUntitledPrefix)) return false;
    const fs::path folder = url.parent_path();
    // If the temporary folder cannot be obtained, only this test drops out; the untitled folder is
    // still tried.
    if (auto temporary = platform::privateTemporaryDirectory();
        temporary && sameFolder(folder, *temporary)) {
        return true;
    }
    auto untitled = TavrinDocument::untitledDirectory();
    return untitled && sameFolder(folder, *untitled);
}

// The document's own flag decides here, not the file's name or folder as in isUntitledScratchURL.
void TavrinDocument::removeUntitledBackingFile() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (isUntitled_) removeUntitledFileQuietly(url_);
}

std::string TavrinDocument::openModeLabel(const LargeFileOpenMode& mode) {
    auto format = [](uint64_t bytes) {
        // Sizes are capped at the largest int64_t before formatting, so a mode holding the largest
        // uint64_t is shown as 2^63 - 1 bytes.
        constexpr auto kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
        return platform::formatByteCount(std::min(bytes, kLargest), platform::kUnitsMBtoGB);
    };
    switch (mode.kind) {
        case LargeFileOpenMode::Kind::windowedSlice:
            return "Slice " + format(mode.byteStart) + "\u2026" + format(mode.byteEnd);
        case LargeFileOpenMode::Kind::tail:
            return "Tail " + format(mode.lastBytes);
        case LargeFileOpenMode::Kind::wholeFileVirtual:
            return "Whole-File";
        case LargeFileOpenMode::Kind::readOnlyInspect:
            return "Read-Only Inspect";
    }
    return {};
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
        // Signed, because the text can shrink: with a 200-byte source, a 120-byte copy and 90
        // bytes of text left, grown is -30 and the size shown is 170.
        const auto grown =
            static_cast<int64_t>(d.documentLength) - static_cast<int64_t>(mmap->length);
        // The floor matters where the copy is larger than its source: 100 bytes that became 150,
        // all deleted, give -50, which would wrap to a huge unsigned size.
        d.fileSize =
            static_cast<uint64_t>(std::max<int64_t>(0, sourceIdentityAtLoad_->size + grown));
    } else {
        d.fileSize = d.documentLength + buffer->contentStart;
    }
    d.encoding = std::string(storage::displayName(sourceEncoding_));
    // The percentage is cut, not rounded: a confidence of 0.678 below the threshold adds " (67%)".
    if (encodingConfidence_ < kConfidentEncoding) {
        d.encoding += " (" + std::to_string(static_cast<int64_t>(encodingConfidence_ * 100)) + "%)";
    }
    d.lineEnding = std::string(storage::toRaw(buffer->lineEnding));
    d.indexedLines = std::max<int64_t>(0, snapshot.lineCount());
    d.estimatedLines = snapshot.estimatedLineCount;
    d.indexComplete = snapshot.isComplete;
    const uint64_t length = snapshot.bufferLength();
    // An empty buffer counts as fully indexed, which also avoids dividing zero by zero.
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
    d.isTailFollowing = tailFollower_ && tailFollower_->isFollowing();
    d.tailBytesAppendedSinceOpen = tailBytesAppendedSinceOpen_;
    d.tailLagBytes = tailFollower_ ? tailFollower_->lagBytes() : 0;
    d.tailLastSkip = lastTailSkip_;
    d.secondsSinceOpen = platform::wallSeconds() - openedAt;
    // Without a scheduler, as after tearDownLifecycle, the compaction fields keep the values
    // DocumentDiagnostics starts with.
    if (compactionScheduler) {
        d.compactionRuns = compactionScheduler->totalRuns();
        d.compactionPiecesMerged = compactionScheduler->totalPiecesMerged();
        d.compactionRunning = compactionScheduler->isRunning();
    }
    return d;
}

// Each optional path is reset once its file is removed, so a repeated call does not try the same
// path again.
void TavrinDocument::discardScratchFiles(bool includingJournalAndBackingFile) {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (transcodeScratchURL_) {
        removeUntitledFileQuietly(*transcodeScratchURL_);
        transcodeScratchURL_.reset();
    }
    if (pendingPostSaveWorkingCopyURL) {
        removeUntitledFileQuietly(*pendingPostSaveWorkingCopyURL);
        pendingPostSaveWorkingCopyURL.reset();
    }
    // The journal is discarded through the coordinator, so this has to come before the reset
    // below, which happens whatever the flag says.
    if (includingJournalAndBackingFile && autoSaveCoordinator)
        autoSaveCoordinator->discardJournal();
    autoSaveCoordinator.reset();
    lineIndex->cancelBuild();
    if (includingJournalAndBackingFile) removeUntitledBackingFile();
}

void TavrinDocument::tearDownLifecycle() {
    isTornDown_ = true;
    // The pending timer is cancelled and its work done at once, so bookmark changes still waiting
    // for it are written before teardown goes on.
    bookmarkPersistTimer.cancel();
    persistBookmarksNow();
    if (markerStore_->isDirty()) {
        lognav::MarkerPersistence::save(markerStore_->markers(), url_.string());
        markerStore_->setDirty(false);
        carryMarkerSidecarsAcrossMoves();
    }
    if (autoSaveCoordinator) autoSaveCoordinator->stop();
    compactionScheduler.reset();
    if (fileWatcher) fileWatcher->stop();
    if (tailFollower_) tailFollower_->pause();
    lineIndex->cancelBuild();
    cancelIndexPromotion();
    // During a save nothing is removed here, neither the working copies nor the journal nor an
    // untitled document's backing file.
    if (!isSaveInProgress_) discardScratchFiles(true);
}

}  // namespace tavrin::document
