#include "app/MainWindow.h"

namespace tavrin::app {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    setWindowTitle(QStringLiteral("Tavrin"));
    setObjectName(QStringLiteral("TavrinMainWindow"));
    resize(1000, 700);
}

}  // namespace tavrin::app
