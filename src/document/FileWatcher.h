#pragma once
// Tells a document that its file changed on disk. Each burst of kernel events
// becomes at most one event (write, rename, delete or revoke), delivered on
// the main thread. The watcher also keeps the file's identity.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "document/FileWatcherEvent.h"
#include "platform/FileEvents.h"
#include "platform/ObserverList.h"
#include "storage/FileIdentity.h"

namespace tavrin::document {

struct FileWatcherError {
    enum class Kind { openFailed, statFailed };
    Kind kind;
    int errorNumber = 0;
    std::string path;  // openFailed only
    std::string description() const;
};

class FileWatcher : public std::enable_shared_from_this<FileWatcher> {
public:
    using Event = FileWatcherEvent;

    // Opens and stats the file. No event is delivered before start().
    static std::expected<std::shared_ptr<FileWatcher>, FileWatcherError> make(
        const std::filesystem::path& url);
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Begins delivering events. Does nothing when already started or stopped.
    void start();
    // Stops for good: no event is delivered afterwards, the descriptor closes.
    void stop();

    // Called on the main thread, one event per delivery.
    platform::ObserverList<FileWatcher, Event> onEvent;

    const std::filesystem::path& url() const { return url_; }
    const std::filesystem::path& resolvedURL() const { return resolvedURL_; }
    const storage::FileIdentity& initialIdentity() const { return initialIdentity_; }
    const storage::FileIdentity& lastIdentity() const { return lastIdentity_; }
    int fd() const { return fd_; }
    bool descriptorClosing() const { return descriptorClosing_; }
    bool isStarted() const { return source_ != nullptr; }
    const std::optional<std::string>& pathAtLastEvent() const { return pathAtLastEvent_; }

    // The path the system now associates with an open descriptor; none when
    // it cannot be read or the file has no name any more.
    static std::optional<std::string> currentPath(int fd);

    // Applies one merged event mask (platform::FileEventFlag bits). Main thread.
    void handle(unsigned mask);

private:
    FileWatcher() = default;
    std::filesystem::path url_;
    std::filesystem::path resolvedURL_;
    storage::FileIdentity initialIdentity_;
    storage::FileIdentity lastIdentity_;
    int fd_ = -1;
    std::unique_ptr<platform::FileEventSource> source_;
    bool descriptorClosing_ = false;
    std::optional<std::string> pathAtLastEvent_;
};

}  // namespace tavrin::document
