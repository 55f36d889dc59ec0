/*
 * Turns kernel events on an open descriptor into notifications for a document. make() opens and
 * stats the file, start() ties an event source to the descriptor, and the source's callback posts
 * event masks to the main loop, where handle() picks one event for a mask and notifies onEvent.
 * Rename, delete and revoke end the watching: handle() calls stop(), which closes the descriptor
 * for good, so watching again takes a new watcher from make().
 */
#include "document/FileWatcher.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include "platform/MainLoop.h"
#include "platform/OwnerToken.h"
#include "platform/Paths.h"
#include "platform/SystemError.h"

namespace tavrin::document {

std::string FileWatcherError::description() const {
    if (kind == Kind::openFailed) {
        return "open(" + platform::displayPath(path) +
               ", O_EVTONLY) failed: " + platform::errorText(errorNumber);
    }
    return "fstat failed: " + platform::errorText(errorNumber);
}

std::expected<std::shared_ptr<FileWatcher>, FileWatcherError> FileWatcher::make(
    const std::filesystem::path& url) {
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<FileWatcher> watcher(new FileWatcher());
    watcher->url_ = url;
    std::error_code ec;
    auto resolved = std::filesystem::canonical(url, ec);
    // A path that cannot be resolved is used as given, which leaves it to the open below to report
    // a missing file.
    watcher->resolvedURL_ = ec ? url : resolved;
    // Never waits on a pipe: the watcher only needs the descriptor's identity.
    watcher->fd_ = ::open(watcher->resolvedURL_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (watcher->fd_ < 0) {
        return std::unexpected(FileWatcherError{FileWatcherError::Kind::openFailed, errno,
                                                watcher->resolvedURL_.string()});
    }
    auto identity = storage::FileIdentity::of(watcher->fd_);
    if (!identity) {
        // Kept before close(), which may overwrite errno.
        int error = errno;
        ::close(watcher->fd_);
        watcher->fd_ = -1;
        return std::unexpected(FileWatcherError{FileWatcherError::Kind::statFailed, error, {}});
    }
    watcher->initialIdentity_ = *identity;
    watcher->lastIdentity_ = *identity;
    return watcher;
}

FileWatcher::~FileWatcher() {
    source_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void FileWatcher::start() {
    if (source_ || descriptorClosing_ || fd_ < 0) return;
    // The source belongs to the watcher, so a strong pointer in its callback would keep the
    // watcher alive through itself.
    std::weak_ptr<FileWatcher> weak = weak_from_this();
    auto handle = platform::whileAlive(
        weak, [](FileWatcher& watcher, unsigned mask) { watcher.handle(mask); });
    auto source = platform::FileEventSource::startOnDescriptor(fd_, [weak, handle](unsigned mask) {
        if (weak.expired()) return;
        // The watcher's thread can outlive the loop by a moment (quitting, or
        // a test that has just ended): its events are then dropped.
        platform::postToMainLoopIfInstalled([handle, mask]() mutable { handle(mask); });
    });
    if (source) source_ = std::move(*source);
}

void FileWatcher::stop() {
    if (!source_) return;
    // Stays true from here on, so start() refuses to run again. A watcher that was not started has
    // returned above: it keeps its descriptor and can still start.
    descriptorClosing_ = true;
    source_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::optional<std::string> FileWatcher::currentPath(int fd) {
    if (fd < 0) return std::nullopt;
    char buffer[PATH_MAX + 1];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (n <= 0) return std::nullopt;
    // readlink() writes no terminating zero, so the length has to come from its result.
    std::string path(buffer, static_cast<size_t>(n));
    // An unlinked file has no name any more.
    if (path.ends_with(" (deleted)")) return std::nullopt;
    return path;
}

void FileWatcher::handle(unsigned mask) {
    auto deliver = [this](Event event) { onEvent.notify(event); };
    // A mask can carry several bits and the first match wins: write and rename together are told
    // as a rename.
    if (mask & platform::kFileRevoke) {
        stop();
        deliver(Event::revoke);
    } else if (mask & platform::kFileDelete) {
        pathAtLastEvent_ = currentPath(fd_);
        stop();
        deliver(Event::deleted);
    } else if (mask & platform::kFileRename) {
        // Read before stop(), which sets fd_ to -1 and leaves nothing to ask the path of.
        pathAtLastEvent_ = currentPath(fd_);
        stop();
        deliver(Event::rename);
    } else if (mask & (platform::kFileWrite | platform::kFileExtend)) {
        // A write posted before stop() can still arrive after it. With fd_ at -1 the stat would
        // fail and the write would be told as a deletion.
        if (descriptorClosing_) return;
        auto identity = storage::FileIdentity::of(fd_);
        if (identity) {
            lastIdentity_ = *identity;
            deliver(Event::write);
        } else {
            stop();
            deliver(Event::deleted);
        }
    }
}

}  // namespace tavrin::document
