// New untitled documents on backing files of their own, and how their
// backing files are told from other files.

#include "document/UntitledDocuments.h"

#include <unistd.h>

#include <string>
#include <system_error>

#include "document/TavrinDocument.h"
#include "persistence/DurableFile.h"
#include "platform/Paths.h"

namespace tavrin::document {

namespace {

// The same folder, by spelling or by identity.
bool sameFolder(const fs::path& a, const fs::path& b) {
    if (a.lexically_normal() == b.lexically_normal()) return true;
    // Reached when the spellings differ, as for a folder behind a symbolic link; a failed lookup
    // counts as a different folder.
    std::error_code error;
    const bool same = fs::equivalent(a, b, error);
    return !error && same;
}

}  // namespace

std::string UntitledError::description() const {
    return std::visit([](const auto& error) { return error.description(); }, underlying);
}

std::expected<fs::path, platform::SystemError> UntitledDocuments::directory() {
    return platform::applicationSupportSubdirectory(kFolderName);
}

// Folder, file, first write and open run in this order, and the first failure ends the request
// with its cause wrapped in UntitledError.
std::expected<std::shared_ptr<TavrinDocument>, UntitledError> UntitledDocuments::make() {
    const int64_t number = ++counter_;
    const std::string title = number == 1 ? "Untitled" : "Untitled " + std::to_string(number);
    auto folder = directory();
    if (!folder) return std::unexpected(UntitledError{folder.error()});
    auto file =
        platform::createExclusiveFile(*folder, kPrefix + platform::uuidString() + ".txt", 0600);
    if (!file) return std::unexpected(UntitledError{file.error()});
    // The backing file starts with one newline rather than empty. The result is kept across close,
    // which may change errno, and restored for fromErrno.
    const int writeError = persistence::writeAll(file->fd, std::string_view("\n"));
    ::close(file->fd);
    if (writeError != 0) {
        errno = writeError;
        return std::unexpected(UntitledError{
            platform::SystemError::fromErrno("write(" + platform::displayPath(file->path) + ")")});
    }
    auto document = TavrinDocument::open(file->path, LargeFileOpenMode::wholeFileVirtual(),
                                         std::nullopt, true, title);
    if (!document) return std::unexpected(UntitledError{document.error()});
    return *document;
}

// The prefix alone is not enough: "tavrin-untitled-x.txt" in some other folder gives false.
bool isUntitledScratchURL(const fs::path& url) {
    if (!url.filename().string().starts_with(UntitledDocuments::kPrefix)) return false;
    const fs::path folder = url.parent_path();
    // A temporary folder that cannot be obtained does not end the search; the untitled folder is
    // still compared.
    if (auto temporary = platform::privateTemporaryDirectory();
        temporary && sameFolder(folder, *temporary)) {
        return true;
    }
    // If this folder cannot be obtained either, the answer is false and the file counts as an
    // ordinary one.
    auto untitled = UntitledDocuments::directory();
    return untitled && sameFolder(folder, *untitled);
}

}  // namespace tavrin::document
