/*
 * Gathers the actions of the live menu bar and the recent documents into picker rows, ranks them
 * against the typed query and runs the chosen one. candidates() rebuilds the rows together with
 * matchTexts_ and recentCount_, and filter() reads both, so it must be given the rows of the
 * latest candidates() call. A row's index ties it to its scored text. Choosing a row calls
 * perform() for a command or the openDocument service for a document.
 */
#include "tools/ui/CommandPalette.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>

#include "platform/Paths.h"
#include "tools/FuzzyScore.h"
#include "tools/KeyBindings.h"
#include "tools/ui/KeyBindingMenus.h"

namespace tavrin::tools::ui {
namespace {

QString menuTitleWithoutMnemonics(const QString& title) {
    return QString::fromStdString(tools::withoutMnemonics(title.toStdString()));
}

// Recognises the submenu by the object name of its clear action, not by its title. The second
// comparison also accepts a name that lacks only the constant's final colon.
bool isRecentDocumentsMenu(const QMenu& menu) {
    return std::ranges::any_of(menu.actions(), [](const QAction* action) {
        const QString name = action->objectName();
        return name == QLatin1String(KeyBindingMenus::kClearRecentDocumentsAction) ||
               name + QLatin1Char(':') ==
                   QLatin1String(KeyBindingMenus::kClearRecentDocumentsAction);
    });
}

// Walks depth first, so commands come out in menu order. Each level passes on its own extended
// copy of the path, which leaves the path of the following siblings unchanged.
void collect(const QMenu& menu, const QStringList& path, std::vector<PaletteCommand>& out) {
    for (QAction* action : menu.actions()) {
        if (action->isSeparator()) continue;
        const QString title = menuTitleWithoutMnemonics(action->text());
        if (QMenu* sub = action->menu()) {
            if (isRecentDocumentsMenu(*sub)) continue;
            collect(*sub, path + QStringList{title}, out);
            continue;
        }
        // An action without an object name is not offered, even when it has a visible title.
        if (action->objectName().isEmpty() || title.isEmpty()) continue;
        out.push_back({title, path.join(QStringLiteral(" \u25B8 ")), action});
    }
}

}  // namespace

CommandPaletteController::CommandPaletteController(Services services)
    : services_(std::move(services)) {
    picker_ = std::make_unique<PickerController>(
        PickerLayout::standard(), [this] { return candidates(); },
        [this](const std::vector<PickerItem>& all, const QString& query) {
            return filter(all, query);
        });
    picker_->panel()->queryField()->setPlaceholderText(
        QStringLiteral("Type a command or file name\u2026"));
}

CommandPaletteController::~CommandPaletteController() = default;

std::vector<PaletteCommand> CommandPaletteController::collectCommands(const QMenuBar* menuBar) {
    std::vector<PaletteCommand> out;
    if (!menuBar) return out;
    // Every top-level menu is walked: the application's own items (About,
    // Quit, Settings) live in the File and Help menus here.
    for (QAction* top : menuBar->actions()) {
        // A top-level action without a menu adds nothing. Its menu's title is the first path
        // element, so a command two levels down gets a path like "File ▸ Export".
        if (QMenu* menu = top->menu())
            collect(*menu, {menuTitleWithoutMnemonics(top->text())}, out);
    }
    return out;
}

void CommandPaletteController::toggle() {
    picker_->toggle();
}

void CommandPaletteController::show() {
    picker_->show();
}

std::vector<PickerItem> CommandPaletteController::candidates() {
    std::vector<PickerItem> items;
    // Cleared with the rows, since both lists must grow in step: each row's index is also its
    // position in matchTexts_.
    matchTexts_.clear();
    const auto commands = collectCommands(services_.menuBar ? services_.menuBar() : nullptr);
    for (const PaletteCommand& command : commands) {
        PickerItem item;
        item.primary = command.title;
        item.secondary = command.path;
        const QKeySequence key = command.action ? command.action->shortcut() : QKeySequence();
        if (!key.isEmpty()) item.secondary += "  " + key.toString(QKeySequence::NativeText);
        item.index = static_cast<int64_t>(items.size());
        // The row keeps a guarded pointer, which turns null if the action is deleted while the
        // palette is open.
        QPointer<QAction> action = command.action;
        item.perform = alive_.guard([this, action] { perform(action); });
        // The path is scored along with the title, so typing a menu's name also finds its
        // commands.
        matchTexts_.push_back((command.path + " " + command.title).toStdString());
        items.push_back(std::move(item));
    }
    const auto recents = services_.recentDocuments ? services_.recentDocuments()
                                                   : std::vector<std::filesystem::path>{};
    for (const auto& url : recents) {
        PickerItem item;
        item.primary = QString::fromStdString(platform::displayPath(url.filename()));
        item.secondary = QString::fromStdString(platform::displayPath(url.parent_path()));
        item.index = static_cast<int64_t>(items.size());
        item.perform = alive_.guard([this, url] {
            if (services_.openDocument) services_.openDocument(url);
        });
        // Only the file name is scored; the folder is shown but typing it does not match.
        matchTexts_.push_back(url.filename().string());
        items.push_back(std::move(item));
    }
    recentCount_ = recents.size();
    return items;
}

std::vector<PickerItem> CommandPaletteController::filter(const std::vector<PickerItem>& all,
                                                         const QString& query) const {
    // The documents are the last recentCount_ rows. With commands C0 C1 C2 and documents D3 D4 the
    // result is D3 D4 C0 C1 C2. kMaximumRows does not apply here.
    if (query.isEmpty()) {
        // Recent documents first, each group in its collected order.
        std::vector<PickerItem> out(all.end() - static_cast<std::ptrdiff_t>(recentCount_),
                                    all.end());
        out.insert(out.end(), all.begin(), all.end() - static_cast<std::ptrdiff_t>(recentCount_));
        return out;
    }
    const FuzzyQuery fuzzy(query.toStdString());
    std::vector<std::pair<int64_t, size_t>> scored;
    for (size_t i = 0; i < all.size(); ++i) {
        const auto index = static_cast<size_t>(all[i].index);
        if (index >= matchTexts_.size()) continue;
        // An empty result means no match and drops the row. The pair keeps the position in `all`,
        // from which the row is copied at the end.
        if (auto score = fuzzy.score(matchTexts_[index])) scored.emplace_back(*score, i);
    }
    // Highest score first; being stable, the sort leaves equal scores in candidate order, commands
    // before documents.
    std::ranges::stable_sort(scored,
                             [](const auto& a, const auto& b) { return a.first > b.first; });
    // Cut only after sorting, so that the best rows survive: of 120 matches the top 50 remain.
    if (scored.size() > kMaximumRows) scored.resize(kMaximumRows);
    std::vector<PickerItem> out;
    out.reserve(scored.size());
    for (const auto& [score, i] : scored) out.push_back(all[i]);
    return out;
}

void CommandPaletteController::perform(const QPointer<QAction>& action) {
    // A command whose item went away since the palette showed does nothing.
    if (!action || action->associatedObjects().isEmpty()) return;
    // A missing performCommand service counts as not performed and beeps, just like a disabled
    // command.
    const bool performed = services_.performCommand && services_.performCommand(action.data());
    if (!performed && services_.beep) services_.beep();
}

}  // namespace tavrin::tools::ui
