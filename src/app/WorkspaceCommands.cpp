/*
 * Saves the open windows as named workspaces, and opens, exports, imports and deletes them from a
 * menu that is rebuilt from the store. Questions to the user are asked through callbacks: a
 * command prepares its data, hands over a function wrapped by alive_.guard and returns, and the
 * work goes on when the answer arrives. Whatever the answer needs is therefore copied or moved
 * into that function. Commands look a workspace up by name in WorkspaceStore at the moment they
 * run, so a menu item holds only the name. Opening and importing both end in
 * restoreSessionWindows, after the start window is closed.
 */
#include "app/WorkspaceCommands.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <sstream>

#include "app/AppPorts.h"
#include "app/SessionRecords.h"
#include "app/SessionRestore.h"
#include "persistence/TextFileWrite.h"
#include "platform/OwnFiles.h"
#include "platform/Paths.h"
#include "platform/ThreadChecks.h"

namespace tavrin::app {

namespace fs = std::filesystem;

namespace {

// Spaces and tabs at both ends go; line ends stay.
std::string trimmedName(const std::string& text) {
    // A text of blanks only gives an empty name, which saveWorkspaceAs refuses. "  my work "
    // becomes "my work", with the inner space kept.
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Splits the folder part of a path and drops the file name: "/a/b/x.txt" gives "a" and "b". Empty
// parts from a leading or doubled slash are skipped, so a file directly under "/" gives no
// components.
std::vector<std::string> folderComponents(const std::string& path) {
    std::vector<std::string> components;
    const std::string folder = fs::path(path).parent_path().string();
    std::stringstream stream(folder);
    std::string part;
    while (std::getline(stream, part, '/')) {
        if (!part.empty()) components.push_back(part);
    }
    return components;
}

// Reads the whole store on each call and returns a copy of the first workspace with exactly this
// name, so the caller can keep it after the loaded list is gone.
std::optional<NamedWorkspace> storedWorkspace(const std::string& name) {
    for (auto& workspace : WorkspaceStore::loadAll()) {
        if (workspace.name == name) return workspace;
    }
    return std::nullopt;
}

// The name question: the message, the count, a field that has the focus,
// "Save" and "Cancel". Modal over the application, answered through `done`
// (the typed text, none when cancelled); no event loop of its own.
void presentNameDialog(const WorkspaceCommands::AlertText& alert,
                       std::function<void(std::optional<std::string>)> done) {
    auto* dialog = new QDialog(QApplication::activeWindow());
    // The dialog deletes itself once closed; nobody else keeps a pointer to it. The field is its
    // child, so the pointer captured below lives as long as the dialog.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setWindowTitle(QStringLiteral("Tavrin"));
    auto* layout = new QVBoxLayout(dialog);
    auto* message = new QLabel(QString::fromStdString(alert.message), dialog);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    layout->addWidget(message);
    auto* informative = new QLabel(QString::fromStdString(alert.informative), dialog);
    informative->setWordWrap(true);
    layout->addWidget(informative);
    auto* field = new QLineEdit(dialog);
    field->setPlaceholderText(QStringLiteral("Workspace name"));
    field->setFixedSize(220, 24);
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox(dialog);
    // As the default button, Save also answers the Return key in the field.
    buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole)->setDefault(true);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    // Both buttons end in finished, and so does closing the dialog with Escape, so each way out
    // calls done: with the text after Save, with none otherwise. An empty text is still an answer,
    // and the caller must check it.
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [field, done = std::move(done)](int result) {
                         if (result == QDialog::Accepted) {
                             done(field->text().toStdString());
                         } else {
                             done(std::nullopt);
                         }
                     });
    // Returns at once; the answer comes later through finished.
    dialog->open();
    field->setFocus();
}

}  // namespace

// Fills the three question hooks with the Qt dialogs. The session, alerts, quitting state and
// start window are kept by reference and must outlive this object.
WorkspaceCommands::WorkspaceCommands(SessionRestore& session, AppAlerts& alerts,
                                     const AppQuitting& quitting, AppStartWindow& startWindow)
    : session_(session), alerts_(alerts), quitting_(quitting), startWindow_(startWindow) {
    askWorkspaceName = presentNameDialog;
    chooseWorkspaceExportFile = [](const std::string& suggested,
                                   std::function<void(std::optional<fs::path>)> done) {
        // The panel has no parent and frees itself on closing. A cancelled panel emits no
        // fileSelected, so done is then never called; callers can't count on an answer.
        auto* panel = new QFileDialog(nullptr, QStringLiteral("Export Workspace"));
        panel->setAcceptMode(QFileDialog::AcceptSave);
        panel->selectFile(QString::fromStdString(suggested));
        panel->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(panel, &QFileDialog::fileSelected, panel,
                         [done](const QString& file) { done(fs::path(file.toStdString())); });
        panel->open();
    };
    chooseWorkspaceImportFile = [](std::function<void(std::optional<fs::path>)> done) {
        auto* panel = new QFileDialog(nullptr, QStringLiteral("Import Workspace"));
        panel->setFileMode(QFileDialog::ExistingFile);
        panel->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(panel, &QFileDialog::fileSelected, panel,
                         [done](const QString& file) { done(fs::path(file.toStdString())); });
        panel->open();
    };
}

// Compares whole folder names, not characters, so "/a/bc" and "/a/b" share only "/a". Each further
// path can only shorten the common part: "/a/b/x.txt" and "/a/c/y.txt" leave "/a". A single path
// gives its own folder; no paths, or nothing in common, give none.
std::optional<std::string> WorkspaceCommands::commonParentFolder(
    const std::vector<std::string>& paths) {
    if (paths.empty()) return std::nullopt;
    std::vector<std::string> common = folderComponents(paths.front());
    for (size_t i = 1; i < paths.size(); ++i) {
        const auto components = folderComponents(paths[i]);
        size_t shared = 0;
        while (shared < common.size() && shared < components.size() &&
               common[shared] == components[shared]) {
            ++shared;
        }
        common.resize(shared);
    }
    if (common.empty()) return std::nullopt;
    std::string root;
    for (const auto& component : common) root += "/" + component;
    return root;
}

// Empties the menu and fills it again from the store. Without readStored only the save item is
// added and the store isn't read.
void WorkspaceCommands::rebuildWorkspacesMenu(QMenu* menu, bool readStored) {
    TAVRIN_ASSERT_MAIN_THREAD();
    for (QAction* old : menu->actions()) {
        menu->removeAction(old);
        // Removing an action from a menu doesn't delete it. Deletion waits for the event loop, so
        // an action still emitting its signal isn't destroyed under it.
        old->deleteLater();
    }
    // The submenus are children of the menu and outlive the removal of their actions; without this
    // loop each rebuild would leave another set behind.
    for (QObject* child : menu->children()) {
        if (auto* submenu = qobject_cast<QMenu*>(child)) submenu->deleteLater();
    }
    auto add = [&](QMenu* into, const QString& title, const char* action,
                   std::function<void(WorkspaceCommands&)> run) {
        QAction* item = into->addAction(title);
        item->setObjectName(QString::fromLatin1(action));
        // The item is the connection's context, so the handler goes with it. The guard covers the
        // other case, where this object goes before the menu does.
        QObject::connect(item, &QAction::triggered, item,
                         alive_.guard([this, run](bool) { run(*this); }));
        return item;
    };
    add(menu, QStringLiteral("Save Workspace As\u2026"),
        "saveWorkspaceAs:", [](WorkspaceCommands& w) { w.saveWorkspaceAs(); });
    if (!readStored) return;
    const auto workspaces = WorkspaceStore::loadAll();
    if (workspaces.empty()) return;
    menu->addSeparator();
    // One load serves the lists for opening, deleting and exporting, so they show the same names.
    // Each handler copies its name, as the loaded list ends with this function.
    for (const auto& workspace : workspaces) {
        add(menu, QString::fromStdString(workspace.name), "openWorkspace:",
            [name = workspace.name](WorkspaceCommands& w) { w.openWorkspace(name); });
    }
    menu->addSeparator();
    QMenu* remove = menu->addMenu(QStringLiteral("Delete"));
    for (const auto& workspace : workspaces) {
        add(remove, QString::fromStdString(workspace.name), "deleteWorkspace:",
            [name = workspace.name](WorkspaceCommands& w) { w.deleteWorkspace(name); });
    }
    QMenu* exportMenu = menu->addMenu(QStringLiteral("Export"));
    for (const auto& workspace : workspaces) {
        add(exportMenu, QString::fromStdString(workspace.name), "exportWorkspace:",
            [name = workspace.name](WorkspaceCommands& w) { w.exportWorkspace(name); });
    }
    add(menu, QStringLiteral("Import Workspace\u2026"),
        "importWorkspace:", [](WorkspaceCommands& w) { w.importWorkspace(); });
}

void WorkspaceCommands::saveWorkspaceAs() {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Taken before the question, so the workspace holds the windows as they were then and matches
    // the count shown, whatever changes while the dialog is open.
    auto records = session_.captureSessionSnapshot(false);
    if (records.empty()) {
        AlertText alert;
        alert.message = "No documents to save";
        alert.informative = "Open the files you want in the workspace first.";
        alert.buttons = {"OK"};
        alerts_.alert(alert);
        return;
    }
    AlertText question;
    question.message = "Save Workspace";
    question.informative = "Saves the current " + std::to_string(records.size()) + " window" +
                           (records.size() == 1 ? "" : "s") + " as a named workspace.";
    question.buttons = {"Save", "Cancel"};
    if (!askWorkspaceName) return;
    // The lambda is mutable because it moves the records out on saving; it is good for one answer.
    askWorkspaceName(question, alive_.guard([this, records = std::move(records)](
                                                std::optional<std::string> answer) mutable {
        // The dialog can be answered after quitting has begun; nothing is saved then.
        if (!answer || quitting_.isTerminating()) return;
        const std::string name = trimmedName(*answer);
        if (name.empty()) return;
        saveWorkspace(name, std::move(records));
    }));
}

// Gives each record a path relative to the common folder beside its full path: with "/a/b/x.txt"
// and "/a/c/y.txt" the root is "/a" and the first becomes "b/x.txt". Without a common folder the
// records are stored unchanged, with no root.
void WorkspaceCommands::saveWorkspace(const std::string& name,
                                      std::vector<window::SessionWindowState> records) {
    std::vector<std::string> paths;
    for (const auto& record : records) paths.push_back(record.path);
    const auto root = commonParentFolder(paths);
    if (root) {
        const std::string prefix = root->ends_with('/') ? *root : *root + "/";
        for (auto& record : records) {
            // The root is rebuilt with single slashes, so a path spelled "/a//b/x.txt" doesn't
            // start with "/a/b/" and gets no relative path.
            record.relativePath = record.path.starts_with(prefix)
                                      ? std::optional(record.path.substr(prefix.size()))
                                      : std::nullopt;
        }
    }
    WorkspaceStore::save(NamedWorkspace{name, std::move(records), root});
}

void WorkspaceCommands::openWorkspace(const std::string& name) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto workspace = storedWorkspace(name);
    // The name may come from a menu built earlier; if the workspace has gone since, nothing
    // happens and the start window stays.
    if (!workspace) return;
    startWindow_.closeStartWindow();
    std::vector<fs::path> roots;
    if (workspace->rootPath) roots.emplace_back(*workspace->rootPath);
    session_.restoreSessionWindows(workspace->windows, roots);
}

void WorkspaceCommands::exportWorkspace(const std::string& name) {
    TAVRIN_ASSERT_MAIN_THREAD();
    const auto workspace = storedWorkspace(name);
    if (!workspace || !chooseWorkspaceExportFile) return;
    chooseWorkspaceExportFile(
        SessionRecords::exportFileName(workspace->name),
        alive_.guard([this, workspace = *workspace](std::optional<fs::path> target) {
            if (!target) return;
            // A value here is an error; an empty result means the file was written.
            if (auto error =
                    persistence::replaceTextFile(*target, SessionRecords::exportText(workspace))) {
                AlertText alert;
                alert.message = "Couldn't export the workspace";
                alert.informative = error->description();
                alert.buttons = {"OK"};
                alerts_.alert(alert);
            }
        }));
}

void WorkspaceCommands::importWorkspace() {
    TAVRIN_ASSERT_MAIN_THREAD();
    if (!chooseWorkspaceImportFile) return;
    chooseWorkspaceImportFile(alive_.guard([this](std::optional<fs::path> source) {
        if (source) importWorkspaceFile(*source);
    }));
}

// Reads, parses and checks the file before anything is changed, so a bad file leads to an alert
// with the store and the windows untouched.
void WorkspaceCommands::importWorkspaceFile(const fs::path& source) {
    TAVRIN_ASSERT_MAIN_THREAD();
    // Captures by reference, which holds only because it is called before this function returns;
    // it must not go into a later callback.
    auto failure = [&](const std::string& reason) {
        AlertText alert;
        alert.message =
            "Couldn't import \u201C" + platform::displayPath(source.filename()) + "\u201D";
        alert.informative = "The file isn't a Tavrin workspace: " + reason;
        alert.buttons = {"OK"};
        alerts_.alert(alert);
    };
    // The user's choice: any regular file within the limit (a named pipe
    // would never end); the JSON is parsed within the depth limit.
    const auto text = platform::readChosenFile(source, SessionRecords::kMaxSessionFileBytes);
    if (!text) {
        failure(text.error().description());
        return;
    }
    const auto workspace = SessionRecords::parseWorkspace(*text);
    if (!workspace) {
        failure("the data isn't in the correct format.");
        return;
    }
    // The folder of the imported file comes first, ahead of the root recorded in the workspace.
    std::vector<fs::path> roots{source.parent_path()};
    if (workspace->rootPath) roots.emplace_back(*workspace->rootPath);
    // Captures copies of the roots and the workspace, since it may run from the alert's answer,
    // long after this function has returned.
    auto import = [this, roots, workspace = *workspace] {
        WorkspaceStore::save(workspace);
        startWindow_.closeStartWindow();
        session_.restoreSessionWindows(workspace.windows, roots);
    };
    // Only a name already in the store needs the question; otherwise the import runs straight
    // away.
    if (storedWorkspace(workspace->name)) {
        AlertText question;
        question.message = "Replace the workspace \u201C" + workspace->name + "\u201D?";
        question.informative = "A workspace with this name already exists. Importing replaces it.";
        question.buttons = {"Replace", "Cancel"};
        alerts_.alert(question, alive_.guard([this, import](int answer) {
            // The answer is the button's place in the list: 0 is "Replace". Any other answer, or
            // one given while the application is quitting, leaves the stored workspace alone.
            if (answer == 0 && !quitting_.isTerminating()) import();
        }));
        return;
    }
    import();
}

// Deletes without asking; a menu already built keeps its items until it is rebuilt.
void WorkspaceCommands::deleteWorkspace(const std::string& name) {
    TAVRIN_ASSERT_MAIN_THREAD();
    WorkspaceStore::deleteNamed(name);
}

}  // namespace tavrin::app
