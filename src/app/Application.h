#pragma once

#include <QStringList>

#include <filesystem>
#include <optional>
#include <vector>

class QApplication;

namespace tavrin::app {

// Starts the Qt application, opens an editor window on each file named on
// the command line (a new document when there is none) and runs the event
// loop.
// Returns the process exit code.
int runApplication(int argc, char** argv);

// The arguments that are not options ("--" ends the options): the files to open.
std::vector<std::filesystem::path> fileArguments(const QStringList& arguments);
// The first of them.
std::optional<std::filesystem::path> firstFileArgument(const QStringList& arguments);

// Names the application and installs the desktop's light or dark look.
void installApplicationLook(QApplication& application);

}  // namespace tavrin::app
