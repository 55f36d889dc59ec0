#include "app/Application.h"

#include <QApplication>
#include <QTimer>

#include <cstdlib>
#include <memory>

#include "app/MainWindow.h"
#include "app/QtMainLoop.h"
#include "platform/MainLoop.h"
#include "render/ui/DesktopAppearance.h"

namespace tavrin::app {

std::optional<std::filesystem::path> firstFileArgument(const QStringList& arguments) {
    bool optionsEnded = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (!optionsEnded && argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && argument.startsWith(QLatin1Char('-'))) continue;
        return std::filesystem::path(argument.toStdString());
    }
    return std::nullopt;
}

void installApplicationLook(QApplication& application) {
    QApplication::setApplicationName(QStringLiteral("Tavrin"));
    QApplication::setOrganizationName(QStringLiteral("Tavrin"));
    QApplication::setDesktopFileName(QStringLiteral("tavrin"));
    render::DesktopAppearance::install(&application);
}

int runApplication(int argc, char** argv) {
    QApplication application(argc, argv);
    auto loop = std::make_shared<QtMainLoop>();
    platform::setMainLoop(loop);
    installApplicationLook(application);

    int rc = 0;
    {
        MainWindow window;
        if (auto file = firstFileArgument(QApplication::arguments())) window.showDocument(*file);
        window.show();

        // TAVRIN_QUIT_AFTER_MS lets scripts check that the window opens and
        // the application quits cleanly without a person closing it.
        if (const char* quitAfter = std::getenv("TAVRIN_QUIT_AFTER_MS")) {
            QTimer::singleShot(std::atoi(quitAfter), &application, &QApplication::quit);
        }
        rc = QApplication::exec();
    }
    platform::setMainLoop(std::make_shared<ClosedMainLoop>());
    return rc;
}

}  // namespace tavrin::app
