#pragma once
// A file loaded the way a document loads it (mapping, original buffer, piece
// table), with undo entries made by hand for the save engines.

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "TestSupport.h"
#include "persistence/AtomicRewrite.h"
#include "storage/AppendBuffer.h"
#include "storage/FileIdentity.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"
#include "storage/ScratchDirectory.h"
#include "storage/UndoStore.h"

namespace tavrin::persistence::testing {

namespace fs = std::filesystem;

struct LoadedFile {
    std::shared_ptr<storage::MMapWrapper> mmap;
    std::shared_ptr<storage::OriginalBuffer> buffer;
    std::shared_ptr<storage::PieceTable> table;

    static LoadedFile load(const fs::path& path,
                           std::optional<storage::DetectedEncoding> encoding = std::nullopt) {
        LoadedFile file;
        file.mmap = storage::MMapWrapper::open(path).value();
        file.buffer = std::make_shared<storage::OriginalBuffer>(file.mmap, encoding);
        file.table = std::make_shared<storage::PieceTable>(
            file.buffer, std::make_shared<storage::AppendBuffer>());
        return file;
    }
    ExternalChangeBaseline baseline() const {
        return {mmap->inode, static_cast<int64_t>(mmap->mtime.tv_sec),
                static_cast<int64_t>(mmap->mtime.tv_nsec)};
    }
    // Replaces `count` bytes at a document offset (as typing over them).
    void overwrite(uint64_t at, std::string_view text) {
        table->deleteRange({at, at + text.size()});
        table->insert(text, at);
    }
};

inline std::vector<uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

inline storage::UndoEntry entry(uint64_t offset, std::string_view removed,
                                std::string_view inserted) {
    storage::UndoEntry e;
    e.docOffsetAtEdit = offset;
    e.originalBytes = bytesOf(removed);
    e.insertedBytes = bytesOf(inserted);
    return e;
}

// Files and folders in `folder` whose names start with the save's
// replacement-folder prefix.
inline std::vector<fs::path> leftoverReplacementFolders(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (item.path().filename().string().starts_with(AtomicRewrite::kReplacementFolderPrefix))
            found.push_back(item.path());
    }
    return found;
}

// The scratch folder's notes of replacement folders in use.
inline std::vector<fs::path> replacementNotesInScratch() {
    std::vector<fs::path> found;
    auto scratch = storage::ScratchDirectory::url();
    if (!scratch) return found;
    for (const auto& item : fs::directory_iterator(*scratch)) {
        if (item.path().filename().string().ends_with(std::string("-") +
                                                      AtomicRewrite::kReplacementNoteSuffix))
            found.push_back(item.path());
    }
    return found;
}

inline std::vector<fs::path> patchJournalsInScratch() {
    std::vector<fs::path> found;
    auto scratch = storage::ScratchDirectory::url();
    if (!scratch) return found;
    for (const auto& item : fs::directory_iterator(*scratch)) {
        if (item.path().filename().string().ends_with("-patchjournal"))
            found.push_back(item.path());
    }
    return found;
}

// Moves a file's modification time forward without touching its content.
inline void touchLater(const fs::path& path, int seconds = 5) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    timespec times[2] = {st.st_atim, st.st_mtim};
    times[1].tv_sec += seconds;
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace tavrin::persistence::testing
