// The window controller's side of CSV mode: making the mode, and handing it
// the text filter's changes. The mode itself (grid, index, commits) and its
// features are in window/csv/, CSVWindowMode first.

#include "window/EditorWindowController.h"
#include "window/WindowLogNav.h"
#include "window/csv/CSVRowFilters.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {

LogNavCommands& EditorWindowController::logNav() {
    if (!logNav_) logNav_ = std::make_unique<LogNavCommands>(*this);
    return *logNav_;
}

CSVWindowMode& EditorWindowController::csvMode() {
    if (!csvMode_) csvMode_ = std::make_unique<CSVWindowMode>(*this);
    return *csvMode_;
}

void EditorWindowController::textFilterReplacedCSVFilter() {
    if (csvMode_) csvMode_->rowFilters().textFilterReplacedCSVFilter();
}

std::optional<std::vector<int64_t>> EditorWindowController::csvRowsForVisibleLines(
    const search::FilterProjection& projection) {
    return csvMode_ ? csvMode_->rowFilters().rowsForVisibleLines(projection) : std::nullopt;
}

}  // namespace tavrin::window
