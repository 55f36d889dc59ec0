// The grid's clipboard, alerts and Fill Series panel on Qt (see
// CSVGridPresenter.h).

#include "csvui/CSVGridPresenter.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>

#include "csv/fill/FillModel.h"
#include "csvui/FillSeriesPanel.h"

namespace tavrin::csvui {

void CSVGridPresenter::writeClipboard(const std::string& text) {
    QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

// The optional always holds a value here: a clipboard without text gives an engaged empty string,
// not nullopt.
std::optional<std::string> CSVGridPresenter::readClipboard() {
    return QGuiApplication::clipboard()->text().toStdString();
}

int CSVGridPresenter::runAlert(QWidget* over, const std::string& message, const std::string& info,
                               const std::vector<std::string>& buttons) {
    QMessageBox box(over);
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromStdString(message));
    box.setInformativeText(QString::fromStdString(info));
    // Keeps the buttons in the order of `buttons`, so that a position here is the index to return;
    // the box owns them.
    std::vector<QAbstractButton*> made;
    for (const auto& title : buttons)
        made.push_back(box.addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
    box.exec();
    // Every button has the same role, so the choice is told by pointer: with two titles, a click
    // on the second returns 1. Given no titles, Qt adds its own OK button, which isn't in `made`,
    // so the answer is -1.
    for (size_t i = 0; i < made.size(); ++i)
        if (box.clickedButton() == made[i]) return static_cast<int>(i);
    return -1;
}

std::optional<FillSeriesConfig> CSVGridPresenter::runFillSeries(QWidget* over,
                                                                const FillSeriesContext& context) {
    // The panel is a temporary that lives until runModal() has returned, and allLists() is asked
    // again on each run.
    return FillSeriesPanel(context, csv::FillList::allLists()).runModal(over);
}

}  // namespace tavrin::csvui
