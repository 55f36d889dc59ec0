/*
 * Turns inotify records about one inode into FileEventFlag masks and hands them to a handler on a
 * dedicated thread. Both start functions obtain a descriptor of their own, then begin adds the
 * watch and the wake descriptor and starts the thread last, so run finds every field set. run
 * blocks in poll until the inotify or the wake descriptor is readable. cancel writes to the wake
 * descriptor to end it, and the destructor joins the thread before closing what the thread uses.
 */
#include "platform/FileEvents.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "platform/Paths.h"

namespace tavrin::platform {

std::expected<std::unique_ptr<FileEventSource>, SystemError> FileEventSource::start(
    const std::filesystem::path& path, Handler handler) {
    std::unique_ptr<FileEventSource> source(new FileEventSource());
    source->handler_ = std::move(handler);
    // Only the descriptor's identity is used: never wait on a pipe.
    source->fileFd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source->fileFd_ < 0) {
        return std::unexpected(SystemError::fromErrno("open(" + displayPath(path) + ") failed"));
    }
    return begin(std::move(source), path.string(), path.string());
}

std::expected<std::unique_ptr<FileEventSource>, SystemError> FileEventSource::startOnDescriptor(
    int fd, Handler handler) {
    std::unique_ptr<FileEventSource> source(new FileEventSource());
    source->handler_ = std::move(handler);
    source->fileFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (source->fileFd_ < 0) return std::unexpected(SystemError::fromErrno("dup failed"));
    // The /proc link resolves to the open inode itself, even when its name
    // has since been replaced or removed.
    std::string procPath = "/proc/self/fd/" + std::to_string(source->fileFd_);
    return begin(std::move(source), procPath, procPath);
}

std::expected<std::unique_ptr<FileEventSource>, SystemError> FileEventSource::begin(
    std::unique_ptr<FileEventSource> source, const std::string& watchPath,
    const std::string& label) {
    struct stat st {};
    // The starting size is the baseline for kFileExtend, so the first write is compared with the
    // size before watching began.
    if (::fstat(source->fileFd_, &st) == 0) source->lastSize_ = st.st_size;
    source->inotifyFd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // An early return destroys source, whose destructor closes the descriptors opened so far; no
    // thread exists yet to join.
    if (source->inotifyFd_ < 0) {
        return std::unexpected(SystemError::fromErrno("inotify_init1 for " + label + " failed"));
    }
    // The watch follows the inode, so renames and unlinks of the name are seen.
    source->watch_ =
        ::inotify_add_watch(source->inotifyFd_, watchPath.c_str(),
                            IN_MODIFY | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_UNMOUNT);
    if (source->watch_ < 0) {
        return std::unexpected(SystemError::fromErrno("inotify_add_watch(" + label + ") failed"));
    }
    source->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (source->wakeFd_ < 0) {
        return std::unexpected(SystemError::fromErrno("eventfd for " + label + " failed"));
    }
    // The object stays at this heap address while its unique_ptr moves to the caller, and the
    // destructor joins before the memory goes.
    auto* raw = source.get();
    source->thread_ = std::thread([raw] { raw->run(); });
    return source;
}

// Must not run on the source's own thread, for instance from the handler, because a thread cannot
// join itself.
FileEventSource::~FileEventSource() {
    cancel();
    if (thread_.joinable()) thread_.join();
    if (inotifyFd_ >= 0) ::close(inotifyFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (fileFd_ >= 0) ::close(fileFd_);
}

void FileEventSource::cancel() {
    if (wakeFd_ >= 0) {
        uint64_t one = 1;
        // Nothing reads the counter back, so the descriptor stays readable: a cancel that comes
        // before run reaches poll still ends it, and repeated calls are harmless.
        ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
        (void)ignored;
    }
}

void FileEventSource::run() {
    alignas(inotify_event) char buffer[4096];
    bool revoked = false;
    while (!revoked) {
        pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;  // cancelled
        ssize_t length = ::read(inotifyFd_, buffer, sizeof buffer);
        if (length <= 0) continue;
        // Records from one read are merged, so several writes may reach the handler as one call.
        unsigned events = 0;
        for (char* p = buffer; p < buffer + length;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            if (event->mask & IN_MODIFY) events |= kFileWrite;
            if (event->mask & IN_MOVE_SELF) events |= kFileRename;
            if (event->mask & IN_DELETE_SELF) events |= kFileDelete;
            if (event->mask & (IN_UNMOUNT | IN_IGNORED)) events |= kFileRevoke;
            // Records vary in length: the fixed header is followed by len bytes of name.
            p += sizeof(inotify_event) + event->len;
        }
        struct stat st {};
        if (::fstat(fileFd_, &st) == 0) {
            // With lastSize_ 100, a write that leaves 150 bytes reports write and extend; one that
            // leaves 40 reports write alone, and growth is then measured from 40.
            if ((events & kFileWrite) && st.st_size > lastSize_) events |= kFileExtend;
            // Holding fileFd_ open delays IN_DELETE_SELF, so an unlink shows up as IN_ATTRIB with
            // a link count of 0.
            if (st.st_nlink == 0) events |= kFileDelete;
            lastSize_ = st.st_size;
        }
        if (events & kFileRevoke) revoked = true;
        // A mere attribute change such as chmod leaves the mask empty and is not reported.
        if (events && handler_) handler_(events);
    }
}

}  // namespace tavrin::platform
