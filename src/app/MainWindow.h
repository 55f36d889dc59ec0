#pragma once

#include <QMainWindow>

namespace tavrin::app {

// The application's top-level window. For now it is empty.
class MainWindow final : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
};

}  // namespace tavrin::app
