#pragma once
// The CSV grid's host in a window: what the grid asks (cell values, row and
// column edits, the header's sort, quick filters, the panels, undo and the
// status line) answered by the CSV mode's features. Owned by the window's
// CSV mode, which gives it to its grid and takes it back before it goes;
// main thread only.

#include <cstdint>
#include <string>
#include <vector>

#include "csvui/CSVGridHost.h"
#include "window/WindowPorts.h"

namespace tavrin::window {

class CSVWindowMode;

class CSVGridRequests final : public csvui::CSVGridHost {
public:
    CSVGridRequests(CSVWindowMode& mode, WindowMessages& messages, WindowViewModes& modes)
        : mode_(mode), messages_(messages), modes_(modes) {}

    void commitCell(int64_t record, int64_t column, const std::string& text) override;
    void setCells(const std::vector<csvui::CellEdit>& edits,
                  const std::string& actionName) override;
    void pasteBlock(const std::vector<csvui::CellEdit>& edits,
                    const std::vector<std::vector<std::string>>& rows,
                    int64_t droppedCells) override;
    bool addsRows() const override { return true; }
    void addRow() override;
    bool addsColumns() const override { return true; }
    void addColumn() override;
    void deleteRows(const std::vector<int64_t>& records) override;
    void deleteColumns(csvui::ClosedRange columns) override;
    void moveColumns(csvui::ClosedRange columns, int64_t target) override;
    void moveRows(const std::vector<int64_t>& records, int64_t target) override;
    bool runsRowCommands() const override { return true; }
    void rowCommand(const std::string& action) override;
    void sortByHeader(int64_t column) override;
    void quickFilter(int64_t column, const std::string& value,
                     csvui::CSVQuickFilterKind kind) override;
    void openValueBrowser(int64_t column) override;
    void openCellEditor(int64_t record, int64_t column) override;
    void undoRedo(bool redo) override;
    void notice(const std::string& message) override;

private:
    CSVWindowMode& mode_;
    WindowMessages& messages_;
    WindowViewModes& modes_;
};

}  // namespace tavrin::window
