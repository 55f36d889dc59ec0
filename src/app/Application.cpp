#include "app/Application.h"

#include <QApplication>
#include <QSessionManager>
#include <QTimer>

#include <cstdlib>
#include <memory>

#include "app/AppDelegate.h"
#include "app/InstanceChannel.h"
#include "app/QtMainLoop.h"
#include "app/TerminationSignal.h"
#include "document/TailFollower.h"
#include "platform/MainLoop.h"
#include "platform/UserDefaults.h"
#include "render/ui/DesktopAppearance.h"
#include "render/ui/ScrollBarStyle.h"

namespace tavrin::app {

std::vector<std::filesystem::path> fileArguments(const QStringList& arguments) {
    std::vector<std::filesystem::path> files;
    bool optionsEnded = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (!optionsEnded && argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && argument.startsWith(QLatin1Char('-'))) continue;
        files.emplace_back(argument.toStdString());
    }
    return files;
}

std::optional<std::filesystem::path> firstFileArgument(const QStringList& arguments) {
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

int runApplication(int argc, char** argv) {
    QApplication application(argc, argv);
    const auto files = fileArguments(QApplication::arguments());
    // A running instance takes the files (or, without files, comes forward).
    const QString socketPath = InstanceChannel::defaultSocketPath();
    if (InstanceChannel::handOver(socketPath, files)) return 0;

    auto loop = std::make_shared<QtMainLoop>();
    platform::setMainLoop(loop);
    // A followed log is read on a worker; the main loop only takes each block.
    document::TailFollower::setReadsInBackgroundByDefault(true);
    installApplicationLook(application);
    // The application ends when the start window closes with no document
    // open, not whenever its last window goes (the start window follows).
    QApplication::setQuitOnLastWindowClosed(false);

    int rc = 0;
    {
        AppDelegate delegate;
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
        InstanceChannel channel;
        channel.onRequest = [&delegate](std::vector<std::filesystem::path> handed) {
            delegate.openFiles(handed);
        };
        channel.listen(socketPath);
        // Files handed over at launch open before the queued restore, which
        // shows the start window when none of them opened.
        for (const auto& file : files) delegate.openDocument(file);

        // SIGTERM and the session manager enter the quit flow like File ▸
        // Quit; a logout waits while documents are reviewed.
        TerminationSignal termination([&delegate] { delegate.terminate(); });
        QObject::connect(&application, &QGuiApplication::commitDataRequest, &application,
                         [&delegate](QSessionManager& manager) {
                             if (delegate.isTerminating()) return;
                             if (delegate.terminate() != QuitController::Reply::now &&
                                 manager.allowsInteraction()) {
                                 manager.cancel();
                             }
                         });
        // TAVRIN_QUIT_AFTER_MS lets scripts check that the window opens and
        // the application quits cleanly (through the quit flow) without a
        // person closing it.
        if (const char* quitAfter = std::getenv("TAVRIN_QUIT_AFTER_MS")) {
            QTimer::singleShot(std::atoi(quitAfter), &application,
                               [&delegate] { delegate.terminate(); });
        }
        // Settings are written behind a short timer: what is pending reaches
        // the file before the application goes.
        QObject::connect(&application, &QCoreApplication::aboutToQuit, &application,
                         [] { platform::UserDefaults::synchronizeStandard(); });
        rc = QApplication::exec();
    }
    // Changes made while the windows were torn down; after the loop is
    // closed every change is written at once.
    platform::UserDefaults::synchronizeStandard();
    platform::setMainLoop(std::make_shared<ClosedMainLoop>());
    return rc;
}

}  // namespace tavrin::app
