#pragma once
// A tour of every panel, window and alert of the application, for the
// layout test and for tavrin-panels-shot: each step opens one screen the way
// a user does (an action by name, a button of a panel), every top-level
// window that shows (a modal dialog inside its own loop included) is handed
// to a visitor, then closed again. And the checks of one screen: nothing
// cut (labels, buttons, combo boxes, column headers and cells), the window
// on the screen, badges readable.

#include <QColor>
#include <QString>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace tavrin::app {
class AppDelegate;
}

namespace tavrin::test {

namespace fs = std::filesystem;

// The small documents the tour opens: a log of some 20,000 lines (bookmarks
// past line 10,000), a table with seven-digit ids, a text file, a JSON file
// and the right-hand file of a comparison.
struct PanelTourFiles {
    fs::path log;
    fs::path table;
    fs::path text;
    fs::path json;
    fs::path other;
    fs::path folder;
};
PanelTourFiles writePanelTourFiles(const fs::path& folder);

// Called once per window shown by a step: the step's name (a window a step
// shows several of gets "-2", "-3" … after it) and the window.
using ScreenVisitor = std::function<void(const std::string& screen, QWidget& window)>;

struct PanelTourReport {
    // Steps that showed no window at all (their action was refused).
    std::vector<std::string> stepsWithoutScreen;
    int screens = 0;
};

// Runs the whole tour on the delegate: opens the files, then one step after
// the other. The delegate must be fresh (no window open).
PanelTourReport runPanelTour(app::AppDelegate& delegate, const PanelTourFiles& files,
                             const ScreenVisitor& visit);

// ---- Checks ----

// WCAG's contrast ratio of two opaque colours (1 to 21).
double contrastRatio(const QColor& a, const QColor& b);

// Everything cut or misplaced in a window, one line each naming the widget:
// a label, button or combo box narrower (or a label lower) than its text
// needs, a widget outside its parent, a column header narrower than its
// title, a number cut in a cell, a cell cut without an ellipsis, a badge
// whose colours contrast less than 4.5:1, a toggle (a checkable button that
// is not a check box or radio button) that looks the same on and off, the
// window outside the screen's available area (or a secondary window left at
// its top-left corner).
std::vector<std::string> layoutProblems(QWidget& window);

// The check boxes of unchecked check items in the menus of a window's menu
// bar that do not stand out from the menu: each menu is opened, its items'
// check boxes compared with the menu's background, and closed again.
std::vector<std::string> menuCheckBoxProblems(QWidget& window);

}  // namespace tavrin::test
