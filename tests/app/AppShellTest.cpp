// The application shell offscreen on real files: the tab groups model, the
// open road's registry and failures, new documents, the launch order, the
// start window, window routing, keys through the router and the second launch.

#include <QMenuBar>
#include <QTest>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include <atomic>
#include <thread>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "HeldQtPool.h"
#include "UiTestSupport.h"
#include "app/AppDelegate.h"
#include "app/AppDelegateTesting.h"
#include "app/AppWindows.h"
#include "app/ClosedTabs.h"
#include "app/CommandRouter.h"
#include "app/InstanceChannel.h"
#include "app/OpenPipeline.h"
#include "app/QtMainLoop.h"
#include "app/StartWindowController.h"
#include "app/TabGroups.h"
#include "app/WindowRouting.h"
#include "document/TavrinDocumentTesting.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "storage/ScratchDirectory.h"
#include "tools/FilePatternRule.h"
#include "window/WindowPane.h"
#include "window/WindowSaving.h"
#include "window/WindowTestSupport.h"

namespace tavrin::test {
namespace {

using Mode = document::LargeFileOpenMode;
using Controller = window::EditorWindowController;
using app::TabGroups;

// ---- Tab groups ----

struct Item : QObject {};

TEST(TabGroupsTest, Operations) {
    // Each case starts from groups [[a* b c] [d e]] (a pinned) and checks the
    // groups (by name, "*" pinned) after one step.
    struct Case {
        const char* name;
        std::function<void(TabGroups<Item>&, std::map<char, Item*>&)> step;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"add joins the partner's group at its end",
         [](auto& g, auto& i) { g.add(i['f'], i['a']); }, "a*bcf|de"},
        {"add without partner joins the last group", [](auto& g, auto& i) { g.add(i['f']); },
         "a*bc|def"},
        {"add of a member changes nothing", [](auto& g, auto& i) { g.add(i['b'], i['d']); },
         "a*bc|de"},
        {"move within the group clamps into the unpinned section",
         [](auto& g, auto& i) { g.move(i['c'], -5); }, "a*cb|de"},
        {"move within the group past the end", [](auto& g, auto& i) { g.move(i['b'], 99); },
         "a*cb|de"},
        {"pinning makes the last pinned tab", [](auto& g, auto& i) { g.setPinned(i['c'], true); },
         "a*c*b|de"},
        {"unpinning makes the first unpinned tab",
         [](auto& g, auto& i) { g.setPinned(i['a'], false); }, "abc|de"},
        {"move to another group lands in its own section",
         [](auto& g, auto& i) { g.move(i['a'], i['d'], 2); }, "bc|a*de"},
        {"move to another group clamps the index",
         [](auto& g, auto& i) { g.move(i['b'], i['d'], 0); }, "a*c|bde"},
        {"a group left empty goes",
         [](auto& g, auto& i) {
             g.move(i['d'], i['a'], std::nullopt);
             g.move(i['e'], i['a'], std::nullopt);
         },
         "a*bcde"},
        {"new group", [](auto& g, auto& i) { g.moveToNewGroup(i['a']); }, "bc|de|a*"},
        {"remove", [](auto& g, auto& i) { g.remove(i['b']); }, "a*c|de"},
        {"a dead entry is skipped, then pruned by add",
         [](auto& g, auto& i) {
             delete i['b'];
             i.erase('b');
             EXPECT_EQ(g.members(i['a']).size(), 2u);
             EXPECT_EQ(g.location(i['c'])->second, 2u);  // keeps its place
             g.add(i['f'], i['c']);
         },
         "a*cf|de"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<char, Item*> items;
        for (char name : std::string("abcdef")) items[name] = new Item;
        // [[a b c] [d e]], then a pinned.
        TabGroups<Item> groups;
        groups.add(items['a']);
        groups.add(items['b'], items['a']);
        groups.add(items['c'], items['a']);
        groups.add(items['d']);
        groups.moveToNewGroup(items['d']);
        groups.add(items['e'], items['d']);
        groups.setPinned(items['a'], true);
        ASSERT_TRUE(groups.isPinned(items['a']));
        c.step(groups, items);
        std::string text;
        for (const auto& members : groups.liveGroups()) {
            if (!text.empty()) text += "|";
            for (Item* item : members) {
                for (const auto& [name, candidate] : items) {
                    if (candidate == item) {
                        text += name;
                        if (groups.isPinned(item)) text += "*";
                    }
                }
            }
        }
        EXPECT_EQ(text, c.expected);
        for (auto& [name, item] : items) delete item;
    }
}

TEST(TabGroupsTest, SectionRangeAndPrune) {
    Item a, b;
    TabGroups<Item> groups;
    EXPECT_EQ(groups.sectionRange(0, true), (std::pair<std::ptrdiff_t, std::ptrdiff_t>{0, 0}));
    groups.add(&a);
    groups.add(&b, &a);
    groups.setPinned(&a, true);
    EXPECT_EQ(groups.sectionRange(0, true), (std::pair<std::ptrdiff_t, std::ptrdiff_t>{0, 1}));
    EXPECT_EQ(groups.sectionRange(0, false), (std::pair<std::ptrdiff_t, std::ptrdiff_t>{1, 2}));
    {
        Item gone;
        groups.add(&gone);
        groups.moveToNewGroup(&gone);
    }
    EXPECT_EQ(groups.groups.size(), 2u);  // the dead entry's group stays until pruned
    EXPECT_EQ(groups.liveGroups().size(), 1u);
    groups.prune();
    EXPECT_EQ(groups.groups.size(), 1u);
    EXPECT_FALSE(groups.isPinned(nullptr));
}

// ---- The application ----

class AppShellTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        delegate->runAlert = [this](const app::AppDelegate::AlertText& alert) {
            alerts.push_back(alert);
            const int answer = answers.empty() ? 0 : answers.front();
            if (!answers.empty()) answers.erase(answers.begin());
            return answer;
        };
        delegate->opening().filePatternRules = [this] { return rules; };
    }
    std::vector<Controller*> visible() const {
        std::vector<Controller*> list;
        for (auto* c : delegate->windows()) {
            if (c->window()->isVisible()) list.push_back(c);
        }
        return list;
    }
    // The "Open Large File" chooser counts its questions and answers with
    // chooserAnswer (none: cancelled).
    void countChooserQuestions() {
        delegate->opening().runLargeFileChooser = [this](const fs::path&, uint64_t) {
            ++chooserQuestions;
            return chooserAnswer;
        };
    }
    std::vector<app::AppDelegate::AlertText> alerts;
    std::vector<int> answers;
    std::vector<tools::FilePatternRule> rules;
    int chooserQuestions = 0;
    std::optional<Mode> chooserAnswer;
};

TEST_F(AppShellTest, SpellingsOfOneFileShareOneWindow) {
    const fs::path path = file("server.log");
    fs::create_symlink(path, home->path() / "link.log");
    fs::create_directory(home->path() / "sub");
    auto* first = delegate->openDocument(path);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(delegate->openDocument(home->path() / "link.log"), first);
    EXPECT_EQ(delegate->openDocument(home->path() / "sub" / ".." / "server.log"), first);
    const fs::path saved = fs::current_path();
    fs::current_path(home->path());
    EXPECT_EQ(delegate->openDocument("server.log"), first);
    fs::current_path(saved);
    EXPECT_EQ(delegate->windows().size(), 1u);
    EXPECT_EQ(delegate->opening().recentDocuments(), std::vector<fs::path>{fs::canonical(path)});
}

TEST_F(AppShellTest, EncodingDetectedAheadGoesOnlyToTheNextOpenOfItsFile) {
    const fs::path early = file("early.txt", "plain text\n");
    const fs::path other = file("other.txt", "other text\n");
    // Its own file (spelled another way) takes it.
    app::OpenPipeline::detectEncodingAhead(home->path() / "." / "early.txt");
    auto* opened = delegate->openDocument(early);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->tavrinDocument()->sourceEncoding(), storage::DetectedEncoding::utf8);
    opened->closeWindow();
    // The open of another file drops it: a later open of the first file
    // reads it again (it has changed meanwhile).
    app::OpenPipeline::detectEncodingAhead(early);
    ASSERT_NE(delegate->openDocument(other), nullptr);
    writeFile(early, "\xEF\xBB\xBFplain text\n");
    opened = delegate->openDocument(early);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->tavrinDocument()->sourceEncoding(), storage::DetectedEncoding::utf8WithBOM);
}

TEST_F(AppShellTest, RegistryRulesForModesAndSlices) {
    const fs::path path = file("big.log", generatedLog(200));
    const std::string plain = app::AppWindows::registryURL(path).string();
    countChooserQuestions();
    std::optional<Mode>& answer = chooserAnswer;
    int& asked = chooserQuestions;
    // Treat every file as large so the chooser decides the mode.
    fs::resize_file(path, Mode::kChooserThresholdBytes);

    answer = Mode::windowedSlice(0, 1000);
    auto* sliceA = delegate->openDocument(path);
    ASSERT_NE(sliceA, nullptr);
    EXPECT_TRUE(delegate->appWindows().openControllers().contains(plain));
    answer = Mode::windowedSlice(1000, 2000);
    auto* sliceB = delegate->openDocument(path);
    ASSERT_NE(sliceB, nullptr);
    EXPECT_NE(sliceA, sliceB);
    EXPECT_TRUE(delegate->appWindows().openControllers().contains(plain + "#slice-1000-2000"));
    answer = Mode::windowedSlice(0, 1000);
    EXPECT_EQ(delegate->openDocument(path), sliceA);  // same slice: its window

    // A whole-file open moves the first slice to its slice key and takes the plain key.
    answer = Mode::wholeFileVirtual();
    auto* whole = delegate->openDocument(path);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(delegate->appWindows().openControllers().at(plain), whole);
    EXPECT_EQ(delegate->appWindows().openControllers().at(plain + "#slice-0-1000"), sliceA);
    // Open in a non-slice mode: any request only brings it forward, no chooser.
    const int before = asked;
    answer = Mode::windowedSlice(5, 6);
    EXPECT_EQ(delegate->openDocument(path), whole);
    EXPECT_EQ(asked, before);
    EXPECT_EQ(delegate->windows().size(), 3u);

    // Closing unregisters every key of the window.
    sliceB->closeWindow();
    EXPECT_FALSE(delegate->appWindows().openControllers().contains(plain + "#slice-1000-2000"));
}

TEST_F(AppShellTest, ChooserThresholdCancelAndPostponedRecovery) {
    const fs::path below = file("below.log");
    const fs::path at = file("at.log");
    fs::resize_file(below, Mode::kChooserThresholdBytes - 1);
    fs::resize_file(at, Mode::kChooserThresholdBytes);
    std::vector<fs::path> asked;
    delegate->opening().runLargeFileChooser = [&](const fs::path& url, uint64_t) {
        asked.push_back(url.filename());
        return std::optional<Mode>{};
    };
    EXPECT_NE(delegate->openDocument(below), nullptr);
    EXPECT_EQ(delegate->openDocument(at), nullptr);
    EXPECT_EQ(asked, std::vector<fs::path>{"at.log"});
    EXPECT_TRUE(alerts.empty());  // a plain cancel says nothing

    app::AppDelegate::RestoreRequest request;
    request.url = at;
    EXPECT_EQ(delegate->opening().openDocument(at, request), nullptr);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, persistence::AutoSaveRecovery::postponedAlert(request).message);
    EXPECT_EQ(delegate->windows().size(), 1u);
}

// A file the application wrote itself from a document (a streamed sort, an
// export) opens the way that document did: past the chooser's size no
// question is asked again.
TEST_F(AppShellTest, DerivedDocumentsOpenTheWayTheirSourceDid) {
    countChooserQuestions();
    const int& asked = chooserQuestions;
    ASSERT_TRUE(delegate->appWindows().windowHost);
    auto& host = *delegate->appWindows().windowHost;
    struct Case {
        const char* name;
        Mode source;
        bool large;
        Mode expected;
    };
    const Case cases[] = {
        {"read-only source", Mode::readOnlyInspect(), true, Mode::readOnlyInspect()},
        {"whole-file source", Mode::wholeFileVirtual(), true, Mode::wholeFileVirtual()},
        {"slice source", Mode::windowedSlice(0, 1000), true, Mode::wholeFileVirtual()},
        {"tail source", Mode::tail(Mode::kDefaultTailBytes), true, Mode::wholeFileVirtual()},
        {"below the chooser's size", Mode::readOnlyInspect(), false, Mode::wholeFileVirtual()},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = file("derived " + std::to_string(n++) + ".csv", "k\nb\na\n");
        if (c.large) fs::resize_file(path, Mode::kChooserThresholdBytes);
        host.openExport(path, "data (sort)", c.source);
        const auto it = delegate->appWindows().openControllers().find(
            app::AppWindows::registryURL(path).string());
        ASSERT_NE(it, delegate->appWindows().openControllers().end());
        EXPECT_EQ(it->second->tavrinDocument()->openMode(), c.expected);
        EXPECT_EQ(it->second->tavrinDocument()->displayName(), "data (sort)");
    }
    EXPECT_EQ(asked, 0);
    // A file the user opens still asks.
    const fs::path large = file("large.csv");
    fs::resize_file(large, Mode::kChooserThresholdBytes);
    EXPECT_EQ(delegate->openDocument(large), nullptr);
    EXPECT_EQ(asked, 1);
}

// Save As keeps the window: it is filed under the new path, and no other
// window opens. Saved as over a file open in another window, that window
// keeps its place (opening the file brings it forward) and this one is
// filed beside it.
TEST_F(AppShellTest, ASavedAsWindowIsFiledUnderItsNewPath) {
    auto dialogs = std::make_shared<QueuedWindowDialogs>();
    window::WindowDialogs::setShared(dialogs);
    const fs::path source = file("source.log", generatedLog(200));
    auto* window = delegate->openDocument(source);
    ASSERT_NE(window, nullptr);
    const fs::path other = file("other.log", generatedLog(20));
    auto* existing = delegate->openDocument(other);
    ASSERT_NE(existing, nullptr);
    auto saveAs = [&](Controller* controller, const fs::path& target) {
        dialogs->panelAnswer = target;
        controller->saving().presentSavePanel();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !controller->tavrinDocument()->isSaveInProgress(); }, 60000));
    };
    auto keyOf = [&](Controller* controller) {
        std::vector<std::string> keys;
        for (const auto& [key, open] : delegate->appWindows().openControllers())
            if (open == controller) keys.push_back(key);
        return keys;
    };

    const fs::path copy = home->path() / "copy.log";
    saveAs(window, copy);
    EXPECT_EQ(readFile(copy), generatedLog(200));
    EXPECT_EQ(keyOf(window), std::vector<std::string>{app::AppWindows::registryURL(copy)});
    EXPECT_EQ(delegate->openDocument(copy), window);
    EXPECT_EQ(delegate->windows().size(), 2u);

    saveAs(window, other);
    EXPECT_EQ(keyOf(existing), std::vector<std::string>{app::AppWindows::registryURL(other)});
    EXPECT_EQ(keyOf(window), std::vector<std::string>{app::AppWindows::registryURL(other).string() +
                                                      "#saved-as-2"});
    EXPECT_EQ(delegate->openDocument(other), existing);
    EXPECT_EQ(delegate->windows().size(), 2u);
    window::WindowDialogs::setShared(nullptr);
}

TEST_F(AppShellTest, OpenFailuresAndTheWindows1252Retry) {
    // Missing file: the system's text and one button.
    EXPECT_EQ(delegate->openDocument(home->path() / "missing.log"), nullptr);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "Could not open \u201Cmissing.log\u201D");
    EXPECT_NE(alerts[0].informative.find("No such file or directory"), std::string::npos);
    EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{"OK"});

    // A decoding failure offers Windows-1252 in the same mode.
    const fs::path path = file("legacy.txt", "caf\xE9\n");
    std::vector<std::optional<storage::DetectedEncoding>> forced;
    std::vector<Mode> modes;
    auto real = delegate->opening().makeDocument;
    delegate->opening().makeDocument = [&](const fs::path& url, Mode mode,
                                           std::optional<storage::DetectedEncoding> encoding,
                                           bool untitled, std::optional<std::string> name,
                                           auto copy) -> app::OpenPipeline::DocumentResult {
        forced.push_back(encoding);
        modes.push_back(mode);
        if (forced.size() == 1) {  // the first open fails to decode
            return std::unexpected(
                document::DocumentOpenError{storage::TranscodeError::decodeFailed(3)});
        }
        return real(url, mode, encoding, untitled, std::move(name), std::move(copy));
    };
    delegate->opening().runLargeFileChooser = [](const fs::path&, uint64_t) {
        return std::optional<Mode>(Mode::readOnlyInspect());
    };
    fs::resize_file(path, Mode::kChooserThresholdBytes);
    answers = {0};  // "Open as Windows-1252"
    alerts.clear();
    // The legacy file converts in the background first; the document made on
    // the converted copy fails.
    EXPECT_EQ(delegate->openDocument(path), nullptr);
    TRY_COMPARE_WITH_TIMEOUT(alerts.size(), 1u, 60000);
    EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Open as Windows-1252", "Cancel"}));
    EXPECT_NE(alerts[0].informative.find("Reopen with Encoding."), std::string::npos);
    ASSERT_EQ(delegate->windows().size(), 1u);
    EXPECT_EQ(delegate->windows()[0]->tavrinDocument()->openMode(), Mode::readOnlyInspect());
    EXPECT_EQ(forced.back(), storage::DetectedEncoding::windows1252);
    EXPECT_EQ(modes.back(), Mode::readOnlyInspect());
}

TEST_F(AppShellTest, EncodingRuleForcesTheEncodingUnlessUnknown) {
    const fs::path path = file("rule.txt", "plain ascii\n");
    std::vector<std::optional<storage::DetectedEncoding>> forced;
    auto real = delegate->opening().makeDocument;
    delegate->opening().makeDocument =
        [&](const fs::path& url, Mode mode, std::optional<storage::DetectedEncoding> encoding,
            bool untitled, std::optional<std::string> name, auto copy) {
            forced.push_back(encoding);
            return real(url, mode, encoding, untitled, std::move(name), std::move(copy));
        };
    tools::FilePatternRule rule;
    rule.pattern = "*.txt";
    rule.encoding = "windows1252";
    rules = {rule};
    // A legacy encoding forced by a rule opens through the transcode.
    EXPECT_EQ(delegate->openDocument(path), nullptr);
    TRY_COMPARE_WITH_TIMEOUT(delegate->windows().size(), 1u, 30000);
    auto* controller = delegate->windows()[0];
    EXPECT_EQ(forced.back(), storage::DetectedEncoding::windows1252);
    EXPECT_EQ(controller->tavrinDocument()->sourceEncoding(),
              storage::DetectedEncoding::windows1252);
    controller->closeWindow();
    rules[0].encoding = "klingon";
    ASSERT_NE(delegate->openDocument(path), nullptr);
    EXPECT_EQ(forced.back(), std::nullopt);
}

TEST_F(AppShellTest, PretranscodedCopyOfAnOpenFileIsDeleted) {
    const fs::path path = file("open.log");
    ASSERT_NE(delegate->openDocument(path), nullptr);
    const fs::path copy = *storage::ScratchDirectory::uniqueURL("-utf8-working.txt");
    writeFile(copy, "converted\n");
    app::OpenPipeline::PretranscodedSource source{{}, copy, Mode::wholeFileVirtual(), 0};
    EXPECT_NE(delegate->opening().openDocument(path, std::nullopt, true, std::nullopt, source),
              nullptr);
    EXPECT_FALSE(fs::exists(copy));
}

TEST_F(AppShellTest, NewDocumentsShareOneGroupNewestShown) {
    document::TavrinDocumentTesting::resetUntitledCounter();  // the names count from launch
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(delegate->perform("newDocument"));
    const auto windows = delegate->windows();
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[0]->tavrinDocument()->displayName(), "Untitled");
    EXPECT_EQ(windows[1]->tavrinDocument()->displayName(), "Untitled 2");
    EXPECT_EQ(windows[2]->tavrinDocument()->displayName(), "Untitled 3");
    EXPECT_EQ(delegate->appWindows().tabGroups().liveGroups().size(), 1u);
    EXPECT_EQ(visible(), std::vector<Controller*>{windows[2]});
    EXPECT_TRUE(delegate->opening().recentDocuments().empty());  // untitled is never recent
}

TEST_F(AppShellTest, RoutingWrapsSkipsClosingAndPicksASuccessor) {
    std::vector<Controller*> tabs;
    for (const char* name : {"a.log", "b.log", "c.log"}) {
        tabs.push_back(delegate->openDocument(file(name)));
        ASSERT_NE(tabs.back(), nullptr);
    }
    EXPECT_EQ(app::neighbourTab(delegate->appWindows(), tabs[2], 1), tabs[0]);   // wraps
    EXPECT_EQ(app::neighbourTab(delegate->appWindows(), tabs[0], -1), tabs[2]);  // wraps back
    tabs[1]->isWindowClosed = true;
    EXPECT_EQ(app::neighbourTab(delegate->appWindows(), tabs[0], 1),
              tabs[2]);  // skips a closing one
    tabs[1]->isWindowClosed = false;

    // Show Next Tab from the last shows the first, at the same frame.
    tabs[2]->window()->setGeometry(QRect(50, 60, 700, 500));
    ASSERT_TRUE(delegate->perform("showNextTab"));
    EXPECT_EQ(visible(), std::vector<Controller*>{tabs[0]});
    EXPECT_EQ(tabs[0]->window()->geometry(), QRect(50, 60, 700, 500));

    // Ctrl+PgDown and Ctrl+PgUp typed in a pane go through the router as the
    // next and previous tab; PgDown alone stays the pane's.
    const struct KeyCase {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        Controller* shown;
    } keys[] = {
        {Qt::Key_PageDown, Qt::ControlModifier, tabs[1]},
        {Qt::Key_PageUp, Qt::ControlModifier, tabs[0]},
        {Qt::Key_PageUp, Qt::ControlModifier, tabs[2]},
        {Qt::Key_PageDown, Qt::NoModifier, tabs[2]},
    };
    for (const auto& k : keys) {
        const auto before = visible();
        ASSERT_EQ(before.size(), 1u);
        QTest::keyClick(before[0]->editorView().widget(), k.key, k.modifiers);
        EXPECT_EQ(visible(), std::vector<Controller*>{k.shown});
    }

    // Closing the visible middle tab brings the next one forward.
    delegate->appWindows().showController(tabs[1]);
    tabs[1]->closeWindow();
    EXPECT_EQ(visible(), std::vector<Controller*>{tabs[2]});
    EXPECT_EQ(delegate->closedTabs().closedTabStack().size(), 1u);

    // Move Tab to New Window: two groups, both shown.
    ASSERT_TRUE(delegate->perform("moveTabToNewWindow"));
    EXPECT_EQ(delegate->appWindows().tabGroups().liveGroups().size(), 2u);
    EXPECT_EQ(visible().size(), 2u);
    delegate->router().validateAll();
    EXPECT_FALSE(delegate->action("moveTabToNewWindow")->isEnabled());
}

TEST_F(AppShellTest, OpenAtALineAndKeysThroughTheRouter) {
    const fs::path path = file("lines.log", "one\ntwo\nthree\n");
    auto* controller = delegate->openDocument(path, int64_t{3});
    ASSERT_NE(controller, nullptr);
    TRY_COMPARE(controller->activeEditorView().selection().head, uint64_t{8});

    // Ctrl+N typed in the window goes to New through the router.
    QTest::keyClick(controller->editorView().widget(), Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(delegate->windows().size(), 2u);
}

// Every open failure names the file: the whole path, then the system's
// reason.
TEST_F(AppShellTest, EveryOpenFailureNamesTheFile) {
    const fs::path folder = fs::canonical(home->path());
    fs::create_symlink(folder / "loop-b.log", folder / "loop-a.log");
    fs::create_symlink(folder / "loop-a.log", folder / "loop-b.log");
    writeFile(folder / "plain.txt", "x");
    const struct Case {
        const char* name;
        fs::path path;
        std::string reason;
    } cases[] = {
        {"missing file", folder / "missing.log", "No such file or directory"},
        {"symbolic link loop", folder / "loop-a.log", "Too many levels of symbolic links"},
        {"a file as a folder", folder / "plain.txt" / "inner.log", "Not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.clear();
        EXPECT_EQ(delegate->openDocument(c.path), nullptr);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0].message,
                  "Could not open \u201C" + c.path.filename().string() + "\u201D");
        EXPECT_EQ(alerts[0].informative, c.path.string() + ": " + c.reason);
    }
}

// Names far longer than any message should lay out, though the system takes
// them: a path of almost its limit (folders that are not there) and a file
// name longer than a file system allows. The alert names each in a bounded
// text: the start of the path, then its end with the file's name.
TEST_F(AppShellTest, AnOpenFailureNamesAVeryLongPathInABoundedText) {
    const fs::path folder = fs::canonical(home->path());
    fs::path deep = folder;
    while (deep.native().size() < 3'800) deep /= std::string(200, 'd');
    deep /= "the-end-of-its-name.log";
    ASSERT_LT(deep.native().size(), size_t{PATH_MAX});
    const std::string longName = std::string(3'000, 'n') + "-the-end.log";
    const struct Case {
        const char* name;
        fs::path path;
        std::string message;
        std::string ending;
    } cases[] = {
        {"a deep path", deep, "Could not open \u201Cthe-end-of-its-name.log\u201D",
         "/the-end-of-its-name.log: No such file or directory"},
        {"a file name too long for the file system", folder / longName, "",
         "nnnn-the-end.log: File name too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alerts.clear();
        EXPECT_EQ(delegate->openDocument(c.path), nullptr);
        ASSERT_EQ(alerts.size(), 1u);
        const auto& alert = alerts[0];
        if (!c.message.empty()) {
            EXPECT_EQ(alert.message, c.message);
        }
        EXPECT_LE(alert.message.size(), platform::kDisplayPathBytes + 32);
        EXPECT_TRUE(alert.message.ends_with("-the-end.log\u201D") ||
                    alert.message.ends_with("-name.log\u201D"))
            << alert.message;
        EXPECT_LE(alert.informative.size(), platform::kDisplayPathBytes + 64);
        EXPECT_TRUE(alert.informative.starts_with(folder.string().substr(0, 16)))
            << alert.informative;
        EXPECT_NE(alert.informative.find("\u2026"), std::string::npos) << alert.informative;
        EXPECT_TRUE(alert.informative.ends_with(c.ending)) << alert.informative;
    }
}

// The start window shows only when nothing else opens: not for a file named
// at launch, not while such a file's chooser is up (the launch's restore
// runs meanwhile), and once that chooser is cancelled with nothing open, it
// does.
TEST_F(AppShellTest, TheStartWindowShowsOnlyWhenNothingElseOpens) {
    const fs::path small = file("small.log");
    const fs::path big = file("big.log");
    fs::resize_file(big, Mode::kChooserThresholdBytes);
    const struct Case {
        const char* name;
        fs::path file;
        bool asks;
        std::optional<Mode> answer;
        bool startWindowAtTheEnd;
    } cases[] = {
        {"a file", small, false, std::nullopt, false},
        {"a large file, opened", big, true, Mode::readOnlyInspect(), false},
        {"a large file, cancelled", big, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        delegate = std::make_unique<app::AppDelegate>();
        delegate->runAlert = [](const app::AppDelegate::AlertText&) { return 0; };
        std::function<void(std::optional<Mode>)> answerChooser;
        delegate->opening().presentLargeFileChooser = [&](const fs::path&, uint64_t, auto done) {
            answerChooser = std::move(done);
        };
        bool restored = false;
        delegate->launchProbe = [&](const std::string& step) { restored |= step == "restore"; };
        auto startWindowShown = [&] {
            return delegate->startWindow() && delegate->startWindow()->isVisible();
        };
        delegate->applicationWillFinishLaunching();
        delegate->openFiles({c.file});
        delegate->applicationDidFinishLaunching();
        TRY_VERIFY(restored);
        EXPECT_FALSE(startWindowShown());
        EXPECT_EQ(static_cast<bool>(answerChooser), c.asks);
        if (answerChooser) {
            EXPECT_TRUE(delegate->opening().hasOpensPending());
            answerChooser(c.answer);
            TRY_VERIFY(!delegate->opening().hasOpensPending());
        }
        EXPECT_EQ(delegate->windows().size(), c.startWindowAtTheEnd ? 0u : 1u);
        EXPECT_EQ(startWindowShown(), c.startWindowAtTheEnd);
        delegate.reset();
    }
}

// The request a later launch sends: absolute paths whose bytes survive,
// whatever they are; relative entries of a request are ignored.
TEST(InstanceChannelRequest, KeepsTheBytesOfEveryPath) {
    const std::vector<fs::path> files{"/logs/plain.log", "/logs/x\xFF.log", "/d/caf\xC3\xA9"};
    const QByteArray line = app::InstanceChannel::encodeRequest(files);
    EXPECT_TRUE(line.endsWith('\n'));
    EXPECT_EQ(app::InstanceChannel::decodeRequest(line.trimmed()), files);
    EXPECT_EQ(app::InstanceChannel::decodeRequest(R"(["relative.log","/abs.log"])"),
              std::vector<fs::path>{"/abs.log"});
    EXPECT_TRUE(app::InstanceChannel::decodeRequest("not json").empty());
}

// A later launch hands its files only to an instance of its own user: a
// socket another user planted while the runtime folder was open to others
// gets nothing (the folder is tightened, and the server's user checked).
TEST_F(AppShellTest, AHandOverGoesOnlyToAnInstanceOfTheSameUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve as another user";
    const fs::path folder = home->path() / "run" / "Tavrin";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    const fs::path socketFile = folder / "instance.sock";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t server = ::fork();
    if (server == 0) {
        // Another user's server that takes anything. The socket's user is
        // the one that listens, so the bind (which needs the way into the
        // test's home) comes first.
        ::close(ready[0]);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketFile.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(1);
        if (::setgid(12'345) != 0 || ::setuid(12'345) != 0) ::_exit(2);
        if (::listen(listener, 4) != 0) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        for (;;) {
            const int client = ::accept(listener, nullptr, nullptr);
            if (client < 0) continue;
            char buffer[4096];
            if (::read(client, buffer, sizeof buffer) > 0) (void)!::write(client, "ok\n", 3);
            ::close(client);
        }
    }
    ::close(ready[1]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) {
        ::waitpid(server, nullptr, 0);
        ::close(ready[0]);
        FAIL() << "the other user's server did not start";
    }
    const bool taken = app::InstanceChannel::handOver(app::InstanceChannel::socketPath(folder),
                                                      {file("secret.log")});
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    ::close(ready[0]);
    EXPECT_FALSE(taken);
    EXPECT_EQ(test::fileMode(folder), 0700u);
}

TEST_F(AppShellTest, LaunchOrderAndTheStartWindow) {
    std::vector<std::string> steps;
    delegate->launchProbe = [&](const std::string& step) { steps.push_back(step); };
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    ASSERT_GE(steps.size(), 4u);
    // The restore is queued; the menus and the stored keys wait for the
    // first window's first frame.
    EXPECT_EQ(steps.back(), "recovery");
    EXPECT_EQ(std::ranges::count(steps, std::string("restore")), 0);
    TRY_VERIFY(std::ranges::count(steps, std::string("restore")) == 1);
    ASSERT_NE(delegate->startWindow(), nullptr);
    EXPECT_TRUE(delegate->startWindow()->isVisible());
    TRY_VERIFY(!steps.empty() && steps.back() == "keyBindings");
    const auto at = [&](const char* step) {
        return std::ranges::find(steps, step) - steps.begin();
    };
    EXPECT_LT(at("restore"), at("menus"));
    EXPECT_EQ(at("menus") + 1, at("keyBindings"));

    // Opening a file closes it; closing the last window shows it again.
    auto* controller = delegate->openDocument(file("a.log"));
    EXPECT_FALSE(delegate->startWindow()->isVisible());
    controller->closeWindow();
    TRY_VERIFY(delegate->startWindow()->isVisible());
    // Closing the start window with nothing open ends the application.
    bool quit = false;
    delegate->startWindow()->onUserClose = [&] { quit = true; };
    delegate->startWindow()->window()->close();
    EXPECT_TRUE(quit);
}

TEST_F(AppShellTest, StartWindowListsTenRecentsAndButtonsCloseItFirst) {
    for (int i = 0; i < 12; ++i) {
        auto* c = delegate->openDocument(file("r" + std::to_string(i) + ".log"));
        ASSERT_NE(c, nullptr);
        c->closeWindow();
    }
    TRY_VERIFY(delegate->startWindow() && delegate->startWindow()->isVisible());
    auto* start = delegate->startWindow();
    ASSERT_EQ(start->recents().size(), 10u);
    EXPECT_EQ(start->recents().front().filename(), "r11.log");
    EXPECT_EQ(start->tableView()->count(), 10);
    start->openClickedRecent(10);  // past the list: nothing
    EXPECT_TRUE(start->isVisible());
    start->openClickedRecent(0);
    EXPECT_FALSE(start->isVisible());
    ASSERT_EQ(delegate->windows().size(), 1u);
    EXPECT_EQ(delegate->windows()[0]->tavrinDocument()->url().filename(), "r11.log");

    delegate->showStartWindow();
    start->newClicked();
    EXPECT_FALSE(start->isVisible());
    EXPECT_EQ(delegate->windows().size(), 2u);
}

// The start window (shown while editor windows repaint) paints its column
// divider, a tall translucent line, without waiting on Qt's thread pool.
TEST_F(AppShellTest, TheStartWindowIsPaintedOffThePool) {
    delegate->showStartWindow();
    auto* start = delegate->startWindow();
    ASSERT_NE(start, nullptr);
    start->window()->resize(900, 700);
    HeldQtPool held;
    start->window()->grab();
    held.release();
    EXPECT_FALSE(held.guardReleased()) << "the start window waited on the thread pool";
}

TEST(StartWindowText, HomeBecomesTildeOnlyAsALeadingComponent) {
    const struct {
        const char* folder;
        const char* expected;
    } cases[] = {
        {"/home/ann", "~"},
        {"/home/ann/logs", "~/logs"},
        {"/home/anna/logs", "/home/anna/logs"},
        {"/srv/home/ann/x", "/srv/home/ann/x"},
        {"/home/ann/home/ann", "~/home/ann"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(app::abbreviatedFolder(c.folder, "/home/ann"), c.expected) << c.folder;
        EXPECT_EQ(app::abbreviatedFolder(c.folder, "/home/ann/"), c.expected) << c.folder;
    }
}

TEST_F(AppShellTest, SecondLaunchHandsOverFilesInOrder) {
    const QString socket = app::InstanceChannel::socketPath(home->path() / "run");
    app::InstanceChannel channel;
    channel.onRequest = [this](std::vector<fs::path> files) { delegate->openFiles(files); };
    ASSERT_TRUE(channel.listen(socket));
    // Only this user reaches the socket: its folder is private.
    EXPECT_EQ(fileMode(home->path() / "run"), 0700u);
    const fs::path a = file("first.log");
    const fs::path b = file("second.log");
    auto handOver = [&](std::vector<fs::path> files) {
        // Set by the client's thread, read by this one while it serves the channel.
        std::atomic<bool> taken{false};
        std::thread client([&] { taken = app::InstanceChannel::handOver(socket, files); });
        TRY_VERIFY_WITH_TIMEOUT(taken.load(), 10000);
        client.join();
    };
    handOver({a, b});
    // The request is handled from the main loop after the answer went out.
    TRY_COMPARE(delegate->windows().size(), 2u);
    const auto windows = delegate->windows();
    EXPECT_EQ(windows[0]->tavrinDocument()->url().filename(), "first.log");
    EXPECT_EQ(windows[1]->tavrinDocument()->url().filename(), "second.log");
    handOver({a});  // already open: only comes forward
    TRY_COMPARE(visible(), std::vector<Controller*>{windows[0]});
    EXPECT_EQ(delegate->windows().size(), 2u);
}

}  // namespace
}  // namespace tavrin::test
