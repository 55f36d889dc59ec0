#pragma once
// Events of one file through inotify, in the terms of a file-system object
// source: write, extend, delete, rename and revoke. The watched file is held
// open, so a deleted file is seen through its link count.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "platform/SystemError.h"

namespace tavrin::platform {

enum FileEventFlag : unsigned {
    kFileWrite = 1u << 0,   // contents modified
    kFileExtend = 1u << 1,  // size grew since the last event
    kFileDelete = 1u << 2,  // unlinked (link count 0)
    kFileRename = 1u << 3,  // moved or renamed
    kFileRevoke = 1u << 4,  // file system unmounted or watch dropped
};

class FileEventSource {
public:
    // Called on the source's own thread with a mask of FileEventFlag bits.
    using Handler = std::function<void(unsigned events)>;

    // Starts watching `path`. The error text embeds the path.
    static std::expected<std::unique_ptr<FileEventSource>, SystemError> start(
        const std::filesystem::path& path, Handler handler);
    // Starts watching the file an open descriptor refers to (the inode, not
    // whatever the name points at now). The descriptor is duplicated; the
    // caller keeps its own.
    static std::expected<std::unique_ptr<FileEventSource>, SystemError> startOnDescriptor(
        int fd, Handler handler);
    ~FileEventSource();  // stops and joins; no handler runs afterwards
    FileEventSource(const FileEventSource&) = delete;
    FileEventSource& operator=(const FileEventSource&) = delete;

    void cancel();
    // The descriptor held open on the watched file.
    int fileDescriptor() const { return fileFd_; }

private:
    FileEventSource() = default;
    static std::expected<std::unique_ptr<FileEventSource>, SystemError> begin(
        std::unique_ptr<FileEventSource> source, const std::string& watchPath,
        const std::string& label);
    void run();
    int inotifyFd_ = -1;
    int wakeFd_ = -1;
    int fileFd_ = -1;
    int watch_ = -1;
    long long lastSize_ = 0;
    Handler handler_;
    std::thread thread_;
};

}  // namespace tavrin::platform
