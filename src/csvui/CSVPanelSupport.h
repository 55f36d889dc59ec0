#pragma once
// Small pieces the CSV panels share: the editor theme on a panel, centring
// a panel over the window it belongs to, grouped numbers and the alert seam
// that tests answer.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tavrin::csvui {

// Background of the theme's status bar, dark or light palette to match.
void applyPanelTheme(QWidget* panel);
// Centres a top-level panel over the window of `reference` (when there is one).
void centreOver(QWidget* panel, QWidget* reference);
// 1234567 → "1,234,567".
std::string groupedNumber(int64_t n);
inline QString groupedQ(int64_t n) {
    return QString::fromStdString(groupedNumber(n));
}

// Shows an alert and answers the index of the button chosen (-1: none).
using PanelAlert = std::function<int(const std::string& message, const std::string& info,
                                     const std::vector<std::string>& buttons)>;
// The Qt alert (a modal message box over `parent`).
int runPanelAlert(QWidget* parent, const std::string& message, const std::string& info,
                  const std::vector<std::string>& buttons);

}  // namespace tavrin::csvui
