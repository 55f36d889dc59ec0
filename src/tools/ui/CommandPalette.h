#pragma once
// The command palette: every command of the application's menu bar and
// every recent document, narrowed by a few typed letters. The candidates
// are collected from the live menus at every showing, so commands added or
// retitled at run time appear without registration. A chosen command is
// validated and performed as a click in its menu would; a chosen document
// opens through the application's open road.

#include <QPointer>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "platform/OwnerToken.h"
#include "tools/ui/PalettePanel.h"

class QAction;
class QMenuBar;

namespace tavrin::tools::ui {

// A command of the menus: its title, the titles of the menus leading to it
// joined with " ▸ ", and the live action.
struct PaletteCommand {
    QString title;
    QString path;
    QPointer<QAction> action;
};

class CommandPaletteController final {
public:
    static constexpr size_t kMaximumRows = 50;

    struct Services {
        // The menu bar whose commands are listed (none: only documents).
        std::function<const QMenuBar*()> menuBar;
        std::function<std::vector<std::filesystem::path>()> recentDocuments;
        std::function<void(const std::filesystem::path&)> openDocument;
        // Validates the action as its menu would and performs it when it is
        // enabled; false when it was disabled.
        std::function<bool(QAction*)> performCommand;
        std::function<void()> beep;
    };

    explicit CommandPaletteController(Services services);
    ~CommandPaletteController();
    CommandPaletteController(const CommandPaletteController&) = delete;
    CommandPaletteController& operator=(const CommandPaletteController&) = delete;

    // The commands of `menuBar` in menu order: items with an action name and
    // a title, disabled and hidden ones too; separators and the recent
    // documents submenu are left out.
    static std::vector<PaletteCommand> collectCommands(const QMenuBar* menuBar);

    // Shows the palette with an empty query, or closes it when it is shown.
    void toggle();
    void show();
    PickerController& picker() { return *picker_; }

private:
    std::vector<PickerItem> candidates();
    std::vector<PickerItem> filter(const std::vector<PickerItem>& all, const QString& query) const;
    void perform(const QPointer<QAction>& action);

    Services services_;
    std::unique_ptr<PickerController> picker_;
    // The text scored for each candidate, by its index.
    std::vector<std::string> matchTexts_;
    // The number of recent documents among the candidates (they come last).
    size_t recentCount_ = 0;
    // Rows chosen after the palette has gone do nothing.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::tools::ui
