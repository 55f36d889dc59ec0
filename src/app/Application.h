#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/InstanceLock.h"
#include "platform/MainLoop.h"

class QApplication;

namespace tavrin::window {
class FirstWindowWarmUp;
}

namespace tavrin::app {

class AppDelegate;
class InstanceChannel;

// Starts the Qt application, opens the files named on the command line (a
// new document when there is none) and runs the event loop.
// Returns the process exit code.
int runApplication(int argc, char** argv);

// The process arguments as the bytes the system gave them.
std::vector<std::string> argumentBytes(int argc, char** argv);
// The arguments that are not options ("--" ends the options): the files to
// open, their bytes kept as they are (a name need not be UTF-8).
std::vector<std::filesystem::path> fileArguments(const std::vector<std::string>& arguments);
// The first of them.
std::optional<std::filesystem::path> firstFileArgument(const std::vector<std::string>& arguments);

// Names the application and installs the desktop's light or dark look.
void installApplicationLook(QApplication& application);

// The running instance around its delegate: the instance channel listens
// before the launch's questions run, and files named on the command line or
// handed over by later launches wait for the launch, then open in order.
class ApplicationInstance {
public:
    ApplicationInstance();
    // `warmUp`: the launch's warm-ups, handed to the delegate.
    explicit ApplicationInstance(std::unique_ptr<window::FirstWindowWarmUp> warmUp);
    ~ApplicationInstance();
    ApplicationInstance(const ApplicationInstance&) = delete;
    ApplicationInstance& operator=(const ApplicationInstance&) = delete;

    AppDelegate& delegate() { return *delegate_; }
    InstanceChannel& channel() { return *channel_; }
    // Listens at `socketPath` (with the server lock the launch took, else
    // taking it here), runs the launch sequence and hands `files` to the
    // delegate (they open with the launch's restore).
    void launch(const QString& socketPath, const std::vector<std::filesystem::path>& files,
                std::unique_ptr<platform::ServerLock> serverLock = nullptr);
    bool isListening() const { return listening_; }

    // The timed quit (TAVRIN_QUIT_AFTER_MS), armed on the main loop before
    // launch(): after `milliseconds` the application ends whatever is shown,
    // the launch's questions included (AppDelegate::quitNowWithoutSaving),
    // and every event loop running then ends (endEventLoops).
    void quitAfter(int milliseconds);
    // Whether the timed quit came.
    bool timedQuitCame() const { return timedQuitCame_; }
    // Ends every running event loop, a panel's own included
    // (QCoreApplication::exit unless replaced).
    std::function<void()> endEventLoops;

private:
    std::unique_ptr<AppDelegate> delegate_;
    std::unique_ptr<InstanceChannel> channel_;
    bool listening_ = false;
    platform::Timer quitTimer_;
    bool timedQuitCame_ = false;
};

}  // namespace tavrin::app
