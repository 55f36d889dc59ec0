// The window controller's side of CSV mode: its one entry point. The mode
// itself (grid, index, commits) is CSVWindowMode.

#include "window/CSVWindowMode.h"
#include "window/EditorWindowController.h"

namespace tavrin::window {

CSVWindowMode& EditorWindowController::csvMode() {
    if (!csvMode_) csvMode_ = std::make_unique<CSVWindowMode>(*this);
    return *csvMode_;
}

}  // namespace tavrin::window
