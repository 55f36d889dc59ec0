// Shared pieces of the CSV panels (see CSVPanelSupport.h).

#include "csvui/CSVPanelSupport.h"

#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "render/EditorTheme.h"
#include "render/ui/QtConversions.h"

namespace tavrin::csvui {

// Gives the CSV panels a themed background, a place over their window, grouped digits and a
// warning box answered by button index. The functions keep no state between calls. centreOver()
// works from the panel's frame size at the time of the call, so a panel has to get its size first.
void applyPanelTheme(QWidget* panel) {
    const auto& theme = render::EditorTheme::current();
    QPalette palette = panel->palette();
    palette.setColor(QPalette::Window, render::toQColor(theme.statusBarBackground));
    panel->setPalette(palette);
    panel->setAutoFillBackground(true);
}

void centreOver(QWidget* panel, QWidget* reference) {
    QWidget* window = reference ? reference->window() : nullptr;
    if (!window) return;
    const QRect area = window->frameGeometry();
    const QSize size = panel->frameGeometry().size();
    QPoint origin = area.center() - QPoint(size.width() / 2, size.height() / 2);
    // Kept on the window's screen; where it does not fit, its top left wins.
    if (QScreen* screen = window->screen()) {
        const QRect visible = screen->availableGeometry();
        // right() is the last pixel inside the area, hence the + 1. The max is applied last, so a
        // panel wider than the screen keeps its left edge visible.
        origin.setX(
            std::max(visible.left(), std::min(visible.right() + 1 - size.width(), origin.x())));
        origin.setY(
            std::max(visible.top(), std::min(visible.bottom() + 1 - size.height(), origin.y())));
    }
    panel->move(origin);
}

std::string groupedNumber(int64_t n) {
    std::string digits = std::to_string(n < 0 ? -n : n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // Counts the digits still to come, this one included: 1234567 gets commas at i = 1 (6
        // left) and i = 4 (3 left).
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return n < 0 ? "-" + out : out;
}

int runPanelAlert(QWidget* parent, const std::string& message, const std::string& info,
                  const std::vector<std::string>& buttons) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromStdString(message));
    box.setInformativeText(QString::fromStdString(info));
    std::vector<QPushButton*> added;
    for (size_t i = 0; i < buttons.size(); ++i)
        added.push_back(box.addButton(QString::fromStdString(buttons[i]),
                                      i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    if (!added.empty()) box.setDefaultButton(added.front());
    box.exec();
    // Compared by pointer, so two buttons with the same text still give different indexes.
    for (size_t i = 0; i < added.size(); ++i)
        if (box.clickedButton() == added[i]) return static_cast<int>(i);
    return -1;
}

}  // namespace tavrin::csvui
