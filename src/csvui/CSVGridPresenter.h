#pragma once
// The platform's side of the grid's clipboard and fills: the system
// clipboard, the alerts the grid asks (a copy too large, a fill that cannot
// run or replaces values) and the Fill Series panel. This class answers on
// Qt's; tests give the grid one of their own (CSVGridClipboard::setPresenter).
// Main thread only.

#include <optional>
#include <string>
#include <vector>

#include "csvui/FillSeries.h"

class QWidget;

namespace tavrin::csvui {

class CSVGridPresenter {
public:
    CSVGridPresenter() = default;
    CSVGridPresenter(const CSVGridPresenter&) = delete;
    CSVGridPresenter& operator=(const CSVGridPresenter&) = delete;
    virtual ~CSVGridPresenter() = default;

    // The system clipboard's text ("" when it holds none).
    virtual void writeClipboard(const std::string& text);
    virtual std::optional<std::string> readClipboard();
    // Shows a warning over `over` with these buttons; the index of the
    // button chosen (-1: none).
    virtual int runAlert(QWidget* over, const std::string& message, const std::string& info,
                         const std::vector<std::string>& buttons);
    // The Fill Series panel over `over`; the series to write, or none.
    virtual std::optional<FillSeriesConfig> runFillSeries(QWidget* over,
                                                          const FillSeriesContext& context);
};

}  // namespace tavrin::csvui
