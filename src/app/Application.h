#pragma once

namespace tavrin::app {

// Starts the Qt application, shows the main window and runs the event loop.
// Returns the process exit code.
int runApplication(int argc, char** argv);

}  // namespace tavrin::app
