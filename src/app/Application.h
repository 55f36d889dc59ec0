#pragma once

#include <QStringList>

#include <filesystem>
#include <optional>

class QApplication;

namespace tavrin::app {

// Starts the Qt application, shows the main window (with the first file
// named on the command line, when there is one) and runs the event loop.
// Returns the process exit code.
int runApplication(int argc, char** argv);

// The first argument that is not an option ("--" ends the options).
std::optional<std::filesystem::path> firstFileArgument(const QStringList& arguments);

// Names the application and installs the desktop's light or dark look.
void installApplicationLook(QApplication& application);

}  // namespace tavrin::app
