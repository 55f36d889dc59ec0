// The window controller's side of CSV mode: its one entry point. The mode
// itself (grid, index, commits) is CSVWindowMode.

#include "window/CSVWindowMode.h"
#include "window/EditorWindowController.h"
#include "window/WindowLogNav.h"

namespace tavrin::window {

LogNavCommands& EditorWindowController::logNav() {
    if (!logNav_) logNav_ = std::make_unique<LogNavCommands>(*this);
    return *logNav_;
}

CSVWindowMode& EditorWindowController::csvMode() {
    if (!csvMode_) csvMode_ = std::make_unique<CSVWindowMode>(*this);
    return *csvMode_;
}

}  // namespace tavrin::window
