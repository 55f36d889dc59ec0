#include "app/Application.h"

#include <QApplication>
#include <QTimer>

#include <cstdlib>
#include <memory>

#include "app/MainWindow.h"
#include "app/QtMainLoop.h"
#include "platform/MainLoop.h"

namespace tavrin::app {

int runApplication(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tavrin"));
    QApplication::setOrganizationName(QStringLiteral("Tavrin"));
    QApplication::setDesktopFileName(QStringLiteral("tavrin"));

    auto loop = std::make_shared<QtMainLoop>();
    platform::setMainLoop(loop);

    MainWindow window;
    window.show();

    // TAVRIN_QUIT_AFTER_MS lets scripts check that the window opens and the
    // application quits cleanly without a person closing it.
    if (const char* quitAfter = std::getenv("TAVRIN_QUIT_AFTER_MS")) {
        QTimer::singleShot(std::atoi(quitAfter), &application, &QApplication::quit);
    }
    int rc = QApplication::exec();
    platform::setMainLoop(nullptr);
    return rc;
}

}  // namespace tavrin::app
