#include "app/Application.h"

#include <QApplication>
#include <QSessionManager>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "app/AppDelegate.h"
#include "app/FlushedFrameSettler.h"
#include "app/InstanceChannel.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "app/TerminationSignal.h"
#include "document/TailFollower.h"
#include "platform/HeapTuning.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"
#include "platform/ThreadPriority.h"
#include "platform/UserDefaults.h"
#include "render/ui/DesktopAppearance.h"
#include "render/ui/ScrollBarStyle.h"
#include "window/FirstWindowWarmUp.h"

namespace tavrin::app {

namespace {
// How long the end of the process waits for background tasks still running.
constexpr double kWorkerRetireSeconds = 0.25;
}  // namespace

std::vector<std::string> argumentBytes(int argc, char** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
    return arguments;
}

std::vector<std::filesystem::path> fileArguments(const std::vector<std::string>& arguments) {
    std::vector<std::filesystem::path> files;
    bool optionsEnded = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!optionsEnded && argument == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && argument.starts_with('-')) continue;
        files.emplace_back(argument);
    }
    return files;
}

std::optional<std::filesystem::path> firstFileArgument(const std::vector<std::string>& arguments) {
    auto files = fileArguments(arguments);
    if (files.empty()) return std::nullopt;
    return files.front();
}

void installApplicationLook(QApplication& application) {
    QApplication::setApplicationName(QStringLiteral("Tavrin"));
    QApplication::setOrganizationName(QStringLiteral("Tavrin"));
    QApplication::setDesktopFileName(QStringLiteral("tavrin"));
    // Before the appearance reads the desktop's palette, which the style
    // takes part in.
    render::ScrollBarStyle::install();
    render::DesktopAppearance::install(&application);
}

ApplicationInstance::ApplicationInstance()
    : ApplicationInstance(std::make_unique<window::FirstWindowWarmUp>()) {}

ApplicationInstance::ApplicationInstance(std::unique_ptr<window::FirstWindowWarmUp> warmUp)
    : endEventLoops([] { QCoreApplication::exit(0); }),
      delegate_(std::make_unique<AppDelegate>(std::move(warmUp))),
      channel_(std::make_unique<InstanceChannel>()) {}

ApplicationInstance::~ApplicationInstance() {
    quitTimer_.cancel();
    // Nothing more is handed over while the delegate goes.
    channel_.reset();
    delegate_.reset();
}

void ApplicationInstance::quitAfter(int milliseconds) {
    quitTimer_ =
        platform::Timer(platform::mainLoop().schedule(std::max(milliseconds, 0) / 1000.0, [this] {
            quitTimer_.release();
            timedQuitCame_ = true;
            delegate_->quitNowWithoutSaving();
            if (endEventLoops) endEventLoops();
        }));
}

void ApplicationInstance::launch(const QString& socketPath,
                                 const std::vector<std::filesystem::path>& files,
                                 std::unique_ptr<platform::ServerLock> serverLock) {
    // A later launch finds this instance from now on, also while the
    // launch's recovery questions are up; what it hands over waits for them.
    AppDelegate* delegate = delegate_.get();
    channel_->onRequest = [delegate](std::vector<std::filesystem::path> handed) {
        delegate->openFiles(handed);
    };
    listening_ = channel_->listen(socketPath, std::move(serverLock));
    delegate_->applicationWillFinishLaunching();
    if (!files.empty()) delegate_->openFiles(files);
    delegate_->applicationDidFinishLaunching();
}

int runApplication(int argc, char** argv) {
    // Before any thread starts: the heaps grow in large steps from the
    // start (a frame never waits for the memory map while workers grow
    // theirs).
    platform::tuneHeapForInteractiveUse();
    // A frame waits on this thread and on the toolkit's reader of the X
    // server's events (made with the application object, so it inherits
    // this): both run as soon as they wake, even while scans hold every
    // processor.
    platform::requestQuickWakeups();
    // The launch's warm-ups, handed to the application's delegate.
    auto warmUp = std::make_unique<window::FirstWindowWarmUp>();
    // The font configuration loads while the application object is made
    // (the first window's fonts wait for it otherwise).
    warmUp->startFontConfigurationLoad();
    QApplication application(argc, argv);
    // The arguments Qt left (its own options are taken out), as bytes.
    const auto files = fileArguments(argumentBytes(argc, argv));
    // A running instance takes the files (or, without files, comes forward);
    // when none runs, this launch becomes the instance unless another launch
    // started together with it took the server lock first (it then waits
    // for that one to answer).
    const QString socketPath = InstanceChannel::defaultSocketPath();
    auto arrival = InstanceChannel::arrive(socketPath, files);
    switch (arrival.role) {
        case InstanceChannel::Arrival::Role::handedOver:
            return 0;
        case InstanceChannel::Arrival::Role::unanswered:
            return 1;
        case InstanceChannel::Arrival::Role::serve:
        case InstanceChannel::Arrival::Role::standalone:
            break;
    }
    // In the order the launch waits for them, each on a thread of its own
    // while the rest of the application is set up: the desktop's light or
    // dark setting (connecting to the session bus and the portal's answer
    // take milliseconds; the look waits for the answer), the first file's
    // encoding (its open waits for it), the first window's fonts and
    // libraries.
    render::DesktopAppearance::startPortalQuery();
    if (!files.empty()) OpenPipeline::detectEncodingAhead(files.front());
    warmUp->start();

    auto loop = std::make_shared<QtMainLoop>();
    platform::setMainLoop(loop);
    // A followed log is read on a worker; the main loop only takes each block.
    document::TailFollower::setReadsInBackgroundByDefault(true);
    // The application ends when the start window closes with no document
    // open, not whenever its last window goes (the start window follows).
    QApplication::setQuitOnLastWindowClosed(false);

    int rc = 0;
    {
        ApplicationInstance instance(std::move(warmUp));
        AppDelegate& delegate = instance.delegate();
        const FlushedFrameSettler frameSettler;
        // The look comes after the delegate is made (it makes no widget) and
        // before the launch shows anything: the portal's answer had that
        // long to come.
        installApplicationLook(application);
        // TAVRIN_QUIT_AFTER_MS lets scripts check that the window opens and
        // the application quits cleanly: whatever is shown then (a launch
        // question, a chooser, an alert), it quits without saving or asking.
        // Armed before the launch, whose questions run in loops of their own.
        if (const char* quitAfter = std::getenv("TAVRIN_QUIT_AFTER_MS"))
            instance.quitAfter(std::atoi(quitAfter));
        instance.launch(socketPath, files, std::move(arrival.lock));

        // SIGTERM and the session manager enter the quit flow like File ▸
        // Quit; a logout waits while documents are reviewed. The signal's
        // request runs from the main loop, after the notifier's handler and
        // outside any nested loop.
        TerminationSignal termination(
            [&delegate] { runWhenNotNested(&delegate, [&delegate] { delegate.terminate(); }); });
        QObject::connect(&application, &QGuiApplication::commitDataRequest, &application,
                         [&delegate](QSessionManager& manager) {
                             if (delegate.isTerminating()) return;
                             if (delegate.terminate() != QuitController::Reply::now &&
                                 manager.allowsInteraction()) {
                                 manager.cancel();
                             }
                         });
        // Settings are written behind a short timer: what is pending reaches
        // the file before the application goes.
        QObject::connect(&application, &QCoreApplication::aboutToQuit, &application,
                         [] { platform::UserDefaults::synchronizeStandard(); });
        // A timed quit during the launch's questions came before the loop.
        if (!instance.timedQuitCame()) rc = QApplication::exec();
    }
    // Changes made while the windows were torn down; after the loop is
    // closed every change is written at once.
    platform::UserDefaults::synchronizeStandard();
    platform::setMainLoop(std::make_shared<ClosedMainLoop>());
    // The background workers end before the process does: its memory is
    // then torn down by this thread rather than by the last worker out,
    // whose lowered priority kept a quit waiting for seconds on a busy
    // machine. A task still running after this long is left to the exit.
    platform::retireQueues(kWorkerRetireSeconds);
    return rc;
}

}  // namespace tavrin::app
