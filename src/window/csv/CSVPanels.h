#pragma once
// The CSV mode's panels: the cell editor (a field's text, or its stored
// bytes written back verbatim), the filter panel of row conditions and the
// value browser of a column's values with the background count behind it.
// What they choose goes to the mode (cell commits) and to its row filters.
// Owned by the window's CSV mode; main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "csv/CSVAnalysis.h"
#include "platform/OwnerToken.h"
#include "window/WindowPorts.h"

namespace tavrin::csvui {
class CSVCellEditorPanel;
class CSVFilterPanel;
class CSVValueBrowserPanel;
}  // namespace tavrin::csvui

namespace tavrin::window {

class CSVWindowMode;

class CSVPanels {
public:
    CSVPanels(CSVWindowMode& mode, WindowText& text, WindowMessages& messages, WindowJobs& jobs,
              WindowShell& shell);
    ~CSVPanels();
    CSVPanels(const CSVPanels&) = delete;
    CSVPanels& operator=(const CSVPanels&) = delete;

    // The cell editor for a cell; a field over 10 MB is refused.
    void presentCellEditor(int64_t record, int64_t column);
    // Writes a field's stored bytes verbatim and reads the structure again.
    bool commitRawCell(int64_t row, int64_t column, const std::vector<uint8_t>& bytes);
    void presentFilterPanel();
    void presentValueBrowser(int64_t column);
    // A column's values and their counts, counted in the background; none
    // when the table was parsed again meanwhile or the run was dropped.
    void computeColumnValueCounts(
        int64_t column,
        std::function<void(std::optional<csv::CSVAnalysis::ColumnValueCounts>)> completion);
    csvui::CSVCellEditorPanel* cellEditor() const { return cellEditor_.get(); }
    csvui::CSVFilterPanel* filterPanel() const { return filterPanel_.get(); }
    csvui::CSVValueBrowserPanel* valueBrowser() const { return valueBrowser_.get(); }

private:
    CSVWindowMode& mode_;
    WindowText& text_;
    WindowMessages& messages_;
    WindowJobs& windowJobs_;
    WindowShell& shell_;
    std::unique_ptr<csvui::CSVCellEditorPanel> cellEditor_;
    std::unique_ptr<csvui::CSVFilterPanel> filterPanel_;
    std::unique_ptr<csvui::CSVValueBrowserPanel> valueBrowser_;
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
