// Named workspaces through the application: the submenu rebuilt from the
// stored list, saving the open windows under a trimmed name with their common
// folder, export and import (replace prompt, failures, documents found beside
// the imported file), open and delete.

#include <QMenu>
#include <QTest>

#include "AppTestFixture.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/AppWindows.h"
#include "app/OpenPipeline.h"
#include "app/SessionRecords.h"
#include "app/WorkspaceCommands.h"
#include "document/TavrinDocument.h"
#include "tools/FilePatternRule.h"

namespace tavrin::test {
namespace {

using Controller = window::EditorWindowController;
using app::AppDelegate;
using app::AppWindows;
using app::NamedWorkspace;
using app::WorkspaceCommands;
namespace WorkspaceStore = app::WorkspaceStore;

// The menu as text: items by title, "-" for separators, submenus in brackets.
std::string menuText(QMenu* menu) {
    std::string text;
    for (QAction* action : menu->actions()) {
        // The text is empty only ahead of the first entry, so the bar goes between entries and
        // never at the start.
        if (!text.empty()) text += "|";
        if (action->isSeparator()) {
            text += "-";
        } else if (action->menu()) {
            // A submenu is written by the same function, so a Delete menu with two names becomes
            // "Delete[Newer|Older]".
            text += action->text().toStdString() + "[" + menuText(action->menu()) + "]";
        } else {
            text += action->text().toStdString();
        }
    }
    return text;
}

// The file name doesn't count as a shared component, so a single path gives its own folder. When
// the root is all the paths share, or there are no paths, the result is empty rather than "/".
TEST(CommonParentFolderTest, DeepestSharedFolderNeverTheRoot) {
    const struct Case {
        std::vector<std::string> paths;
        std::optional<std::string> root;
    } cases[] = {
        {{"/Users/a/logs/x.log", "/Users/a/logs/old/y.log"}, "/Users/a/logs"},
        {{"/a/x.log", "/b/y.log"}, std::nullopt},
        {{"/srv/logs/one.log"}, "/srv/logs"},
        {{"/top.log"}, std::nullopt},
        {{}, std::nullopt},
        // Components compare as whole names, not as text prefixes.
        {{"/data/log/a.txt", "/data/logs/b.txt"}, "/data"},
    };
    for (const auto& c : cases) {
        // The first path labels a failing case. The empty list needs its own branch because
        // front() on an empty vector is undefined.
        EXPECT_EQ(WorkspaceCommands::commonParentFolder(c.paths), c.root)
            << (c.paths.empty() ? "" : c.paths.front());
    }
}

// Replaces each question of the workspace commands with a hook that records what was asked and
// answers at once from a field. As the answer arrives inside the call, a test can check the result
// as soon as the command returns.
class AppWorkspacesTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        delegate->runAlert = [this](const AppDelegate::AlertText& alert) {
            alerts.push_back(alert);
            // Answers are used up from the front. When none are left the alert gets 0, its first
            // button, so a test sets answers only where the choice matters.
            const int answer = answers.empty() ? 0 : answers.front();
            if (!answers.empty()) answers.erase(answers.begin());
            return answer;
        };
        delegate->workspaces().askWorkspaceName = [this](const AppDelegate::AlertText& question,
                                                         auto done) {
            questions.push_back(question);
            done(typedName);
        };
        delegate->workspaces().chooseWorkspaceExportFile = [this](const std::string& suggested,
                                                                  auto done) {
            suggestedNames.push_back(suggested);
            done(exportTarget);
        };
        delegate->workspaces().chooseWorkspaceImportFile = [this](auto done) {
            done(importSource);
        };
        // With an empty rule list, no file pattern rule takes part in how the test documents open.
        delegate->opening().filePatternRules = [] { return std::vector<tools::FilePatternRule>{}; };
    }
    Controller* open(const fs::path& path) {
        auto* controller = delegate->openDocument(path);
        EXPECT_NE(controller, nullptr);
        return controller;
    }
    std::vector<AppDelegate::AlertText> alerts, questions;
    std::vector<int> answers;
    // Left empty, this stands for a cancelled question. The two file choices below work the same
    // way.
    std::optional<std::string> typedName;
    std::vector<std::string> suggestedNames;
    std::optional<fs::path> exportTarget, importSource;
};

TEST_F(AppWorkspacesTest, SubmenuFollowsTheStoredList) {
    QMenu menu;
    delegate->workspaces().rebuildWorkspacesMenu(&menu);
    // With nothing stored there are no separators and no Delete, Export or Import entries, only
    // the save command.
    EXPECT_EQ(menuText(&menu), "Save Workspace As\u2026");
    WorkspaceStore::save(NamedWorkspace{"Older", {}, std::nullopt});
    // Saved second but expected first in the menu: the list runs from the newest to the oldest, in
    // the submenus too.
    WorkspaceStore::save(NamedWorkspace{"Newer", {}, std::nullopt});
    delegate->workspaces().rebuildWorkspacesMenu(&menu);
    EXPECT_EQ(menuText(&menu),
              "Save Workspace As\u2026|-|Newer|Older|-|Delete[Newer|Older]|Export[Newer|Older]|"
              "Import Workspace\u2026");
    // Delete from its submenu: gone at the next rebuild, without a question.
    QMenu* remove = nullptr;
    for (QAction* action : menu.actions()) {
        if (action->menu() && action->text() == "Delete") remove = action->menu();
    }
    ASSERT_NE(remove, nullptr);
    // The submenu has the same order as the list, so its last action belongs to the older
    // workspace.
    remove->actions().back()->trigger();  // "Older"
    delegate->workspaces().rebuildWorkspacesMenu(&menu);
    EXPECT_EQ(
        menuText(&menu),
        "Save Workspace As\u2026|-|Newer|-|Delete[Newer]|Export[Newer]|Import Workspace\u2026");
    EXPECT_TRUE(alerts.empty());
}

TEST_F(AppWorkspacesTest, SavingAsksForATrimmedNameAndKeepsTheCommonFolder) {
    // Nothing open: the alert and nothing asked.
    delegate->workspaces().saveWorkspaceAs();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "No documents to save");
    EXPECT_EQ(alerts[0].informative, "Open the files you want in the workspace first.");
    EXPECT_TRUE(questions.empty());

    fs::create_directories(home->path() / "logs" / "old");
    const auto x = file("logs/x.log", "x\n");
    const auto y = file("logs/old/y.log", "y\n");
    open(x);
    open(y);
    // Blank names and a cancel save nothing.
    for (auto name : {std::optional<std::string>("  \t"), std::optional<std::string>()}) {
        // The blank name becomes empty once trimmed, and the missing one is a cancel. Both get as
        // far as the question, hence two questions and still nothing stored.
        typedName = name;
        delegate->workspaces().saveWorkspaceAs();
    }
    EXPECT_TRUE(WorkspaceStore::loadAll().empty());
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].message, "Save Workspace");
    EXPECT_EQ(questions[0].informative, "Saves the current 2 windows as a named workspace.");
    EXPECT_EQ(questions[0].buttons, (std::vector<std::string>{"Save", "Cancel"}));

    typedName = "  Incident 42 ";
    delegate->workspaces().saveWorkspaceAs();
    auto list = WorkspaceStore::loadAll();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "Incident 42");
    // The expected root goes through registryURL because the stored one is in that form, which
    // need not be spelled like the path the test built.
    const std::string root = AppWindows::registryURL(home->path() / "logs").string();
    EXPECT_EQ(list[0].rootPath, root);
    ASSERT_EQ(list[0].windows.size(), 2u);
    EXPECT_EQ(list[0].windows[0].relativePath, "x.log");
    // Paths are kept relative to the common folder: the files lie in logs and logs/old, the shared
    // folder is logs, and so the second becomes "old/y.log". The windows are listed in the order
    // they were opened.
    EXPECT_EQ(list[0].windows[1].relativePath, "old/y.log");

    // The same name again replaces it (one window now).
    delegate->windows()[1]->closeWindow();
    // The typed name is still the untrimmed "  Incident 42 ", so finding one entry afterwards
    // shows that the trimmed name is what decides a replacement.
    delegate->workspaces().saveWorkspaceAs();
    list = WorkspaceStore::loadAll();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].windows.size(), 1u);
    // A single document's own folder is the root.
    EXPECT_EQ(list[0].rootPath, root);
    EXPECT_EQ(questions.back().informative, "Saves the current 1 window as a named workspace.");
}

TEST_F(AppWorkspacesTest, ExportImportAndOpen) {
    fs::create_directories(home->path() / "logs");
    const auto a = file("logs/a.log", "alpha\n");
    open(a);
    typedName = "Mine";
    delegate->workspaces().saveWorkspaceAs();
    // Kept as the reference for the exported text. If the save had stored nothing, at() would
    // throw and end the test here.
    const auto stored = WorkspaceStore::loadAll().at(0);

    // Export: the suggested name, the exported text byte for byte.
    exportTarget = home->path() / "out.json";
    delegate->workspaces().exportWorkspace("Mine");
    EXPECT_EQ(suggestedNames, std::vector<std::string>{"Mine.tavrin-workspace.json"});
    EXPECT_EQ(readFile(*exportTarget), app::SessionRecords::exportText(stored));
    // A name no longer stored does nothing; a failed write says why.
    delegate->workspaces().exportWorkspace("Gone");
    // The count stays at one because an unknown name is dropped before a target file is asked for.
    EXPECT_EQ(suggestedNames.size(), 1u);
    // The parent folder doesn't exist, so the write must fail, and the alert is expected to carry
    // the system's own reason.
    exportTarget = home->path() / "missing-folder" / "out.json";
    delegate->workspaces().exportWorkspace("Mine");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Couldn't export the workspace");
    EXPECT_NE(alerts[0].informative.find("No such file or directory"), std::string::npos);

    // Import of something that is not a workspace.
    importSource = file("bad.json", "{\"name\": \"x\"}");
    delegate->workspaces().importWorkspace();
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].message, "Couldn't import \u201Cbad.json\u201D");
    EXPECT_TRUE(alerts[1].informative.starts_with("The file isn't a Tavrin workspace: "));

    // The documents moved with the exported file to another machine's
    // folder: declined first, then replaced and opened through the relative
    // paths beside the file.
    delegate->windows()[0]->closeWindow();
    // Lets work posted by the closing window run before its file is moved, so that the window list
    // is empty for the checks below.
    QCoreApplication::processEvents();
    const fs::path elsewhere = home->path() / "elsewhere";
    fs::create_directories(elsewhere);
    // After the move the folder recorded at export no longer holds a.log. Only the relative path,
    // tried beside the imported file, can still find it.
    fs::rename(a, elsewhere / "a.log");
    fs::rename(home->path() / "out.json", elsewhere / "mine.json");
    importSource = elsewhere / "mine.json";
    // Declining must also keep the windows from opening, which the empty window list confirms.
    answers = {1};  // "Cancel"
    delegate->workspaces().importWorkspace();
    ASSERT_EQ(alerts.size(), 3u);
    EXPECT_EQ(alerts[2].message, "Replace the workspace \u201CMine\u201D?");
    EXPECT_EQ(alerts[2].buttons, (std::vector<std::string>{"Replace", "Cancel"}));
    EXPECT_TRUE(delegate->windows().empty());
    answers = {0};
    delegate->workspaces().importWorkspace();
    ASSERT_EQ(delegate->windows().size(), 1u);
    EXPECT_EQ(delegate->windows()[0]->tavrinDocument()->url(),
              AppWindows::registryURL(elsewhere / "a.log"));

    // Open adds the workspace's windows; an open one stays single.
    delegate->workspaces().openWorkspace("Mine");
    // The document is open already from the import, so opening the workspace must not add a second
    // window for it.
    EXPECT_EQ(delegate->windows().size(), 1u);
    delegate->workspaces().openWorkspace("Gone");
    EXPECT_EQ(delegate->windows().size(), 1u);
}

// Each command hands its question a callback that can outlive the delegate. The test holds all
// three, destroys the delegate and only then answers, so a callback that relied on the delegate
// still being there would show up here.
TEST_F(AppWorkspacesTest, AnswersThatComeAfterTheApplicationHasGoneChangeNothing) {
    fs::create_directories(home->path() / "logs");
    open(file("logs/a.log", "alpha\n"));
    // One stored workspace gives the export something to ask about and the final check a known
    // list to compare with.
    WorkspaceStore::save(NamedWorkspace{"Mine", {}, std::nullopt});
    // The panels stay up: their answers are held.
    std::function<void(std::optional<std::string>)> nameAnswer;
    std::function<void(std::optional<fs::path>)> exportAnswer, importAnswer;
    auto& workspaces = delegate->workspaces();
    // These hooks take the place of the fixture's, which would have answered at once. They keep
    // the callback and return, as a panel that is still up would.
    workspaces.askWorkspaceName = [&](const AppDelegate::AlertText&, auto done) {
        nameAnswer = done;
    };
    workspaces.chooseWorkspaceExportFile = [&](const std::string&, auto done) {
        exportAnswer = done;
    };
    workspaces.chooseWorkspaceImportFile = [&](auto done) { importAnswer = done; };
    workspaces.saveWorkspaceAs();
    workspaces.exportWorkspace("Mine");
    workspaces.importWorkspace();
    ASSERT_TRUE(nameAnswer && exportAnswer && importAnswer);
    const auto stored = WorkspaceStore::loadAll().at(0);
    const fs::path exported = home->path() / "exported.json";

    // From here on the workspaces reference above dangles, and only the held callbacks may be
    // used.
    delegate.reset();
    nameAnswer("Late");
    exportAnswer(exported);
    // The file is a valid workspace under a name not yet stored, so neither a parse error nor a
    // replace question can be the reason that nothing is imported.
    importAnswer(file("late.json", app::SessionRecords::exportText(
                                       NamedWorkspace{"Imported", {}, std::nullopt})));

    const auto list = WorkspaceStore::loadAll();
    // A late save or import would have added a second entry.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, stored.name);
    EXPECT_FALSE(fs::exists(exported));
}

}  // namespace
}  // namespace tavrin::test
