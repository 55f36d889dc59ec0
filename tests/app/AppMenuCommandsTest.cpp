// The menus reaching the window through the real application, offscreen:
// editing items go to a focused text field first, then to the grid in CSV
// mode, then to the active pane, and a read-only document turns the editing
// ones off; find, Replace All, a Text command and the CSV items run through
// their menu actions, and the results reach the file through Save.

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "AppTestDialogs.h"
#include "Eventually.h"
#include "HeldSearch.h"
#include "app/CommandRouter.h"
#include "app/OpenPipeline.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"
#include "findui/FilterBarView.h"
#include "findui/FilterController.h"
#include "findui/FindBarView.h"
#include "findui/FindController.h"
#include "platform/Clock.h"
#include "render/ui/ViewportRenderer.h"
#include "textcommands/TextOperations.h"
#include "textcommands/ui/TextCommandActions.h"
#include "window/StatusBarView.h"
#include "window/WindowFilter.h"
#include "window/WindowFind.h"
#include "window/WindowFolding.h"
#include "window/WindowPane.h"
#include "window/WindowTextCommands.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::test {
namespace {

using Controller = window::EditorWindowController;

// The key event a US keyboard sends for a shortcut: a character typed with
// Shift arrives as that character with Shift held (Ctrl+Shift+[ arrives as
// Ctrl+Shift+{, and Ctrl++ is typed as Ctrl+Shift+=), Shift+Tab as Backtab.
QKeyCombination usKeyboardEvent(QKeyCombination shortcut) {
    static constexpr std::pair<char, char> kShiftedKeys[] = {
        {'`', '~'}, {'1', '!'}, {'2', '@'},  {'3', '#'}, {'4', '$'}, {'5', '%'}, {'6', '^'},
        {'7', '&'}, {'8', '*'}, {'9', '('},  {'0', ')'}, {'-', '_'}, {'=', '+'}, {'[', '{'},
        {']', '}'}, {';', ':'}, {'\'', '"'}, {',', '<'}, {'.', '>'}, {'/', '?'}, {'\\', '|'}};
    const int key = shortcut.key();
    const auto modifiers = shortcut.keyboardModifiers();
    for (const auto& [plain, shifted] : kShiftedKeys) {
        if (key == plain && (modifiers & Qt::ShiftModifier))
            return QKeyCombination(modifiers, Qt::Key(shifted));
        if (key == shifted) return QKeyCombination(modifiers | Qt::ShiftModifier, Qt::Key(shifted));
    }
    if (key == Qt::Key_Tab && (modifiers & Qt::ShiftModifier))
        return QKeyCombination(modifiers, Qt::Key_Backtab);
    return shortcut;
}

void collectHidden(const std::vector<app::MenuItemSpec>& items,
                   std::set<std::pair<std::string, int>>& hidden) {
    for (const auto& item : items) {
        if (item.hidden) hidden.emplace(item.action, item.tag);
        collectHidden(item.submenu, hidden);
    }
}

class AppMenuCommandsTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        dialogs = std::make_shared<AnsweringDialogs>();
        window::WindowDialogs::setShared(dialogs);
        delegate->runAlert = [](const app::AppDelegate::AlertText&) { return 0; };
        delegate->router().performProbe = [this](const std::string& name, int tag) {
            performed.emplace_back(name, tag);
        };
    }
    void TearDown() override {
        delegate.reset();
        window::WindowDialogs::setShared(nullptr);
        AppDelegateTest::TearDown();
    }
    // Opens a file holding `bytes` and waits for its complete line index.
    Controller* open(const std::string& name, std::string_view bytes) {
        path = file(name, bytes);
        auto* controller = delegate->openDocument(path);
        if (!controller) return nullptr;
        controller->window()->resize(900, 500);
        if (!QTest::qWaitFor(
                [&] { return controller->tavrinDocument()->snapshot().lines().isComplete; }, 30000))
            return nullptr;
        controller->editorView().widget()->setFocus();
        return controller;
    }
    static std::string text(Controller* c) {
        const auto snapshot = c->tavrinDocument()->snapshot();
        return snapshot.pieces().string({0, snapshot.pieces().totalLength});
    }
    static editor::TextInteraction& interaction(Controller* c) {
        return c->activeEditorView().editorView()->interaction();
    }
    bool enabled(const std::string& name, int tag = 0) {
        delegate->router().validateAll();
        QAction* action = delegate->action(name, tag);
        return action && action->isEnabled();
    }
    bool save(Controller* c) {
        if (!delegate->perform("saveDocument")) return false;
        return QTest::qWaitFor([&] { return !c->isEdited(); }, 30000);
    }

    std::shared_ptr<AnsweringDialogs> dialogs;
    std::vector<std::pair<std::string, int>> performed;
    fs::path path;
};

TEST_F(AppMenuCommandsTest, EditItemsActOnTheActivePane) {
    auto* c = open("notes.log", "alpha\nbeta\n");
    ASSERT_NE(c, nullptr);
    auto& t = interaction(c);
    t.setSelection({0, 5}, true);
    EXPECT_TRUE(enabled("copy"));
    EXPECT_TRUE(enabled("cut"));
    ASSERT_TRUE(delegate->perform("copy"));
    EXPECT_EQ(QApplication::clipboard()->text(), "alpha");
    ASSERT_TRUE(delegate->perform("cut"));
    EXPECT_EQ(text(c), "\nbeta\n");
    // Nothing selected: copy, cut and delete are off; paste and select all stay on.
    EXPECT_FALSE(enabled("copy"));
    EXPECT_FALSE(enabled("cut"));
    EXPECT_FALSE(enabled("delete"));
    EXPECT_TRUE(enabled("paste"));
    ASSERT_TRUE(delegate->perform("paste"));
    EXPECT_EQ(text(c), "alpha\nbeta\n");

    // Select All and Delete by their keys and items.
    QTest::keyClick(c->editorView().widget(), Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(performed.back(), (std::pair<std::string, int>{"selectAll:", 0}));
    EXPECT_EQ(t.selection, (storage::Selection{0, 11}));
    ASSERT_TRUE(delegate->perform("delete"));
    EXPECT_EQ(text(c), "");
    // Undo and redo go to the document, one step each.
    ASSERT_TRUE(delegate->perform("undo"));
    EXPECT_EQ(text(c), "alpha\nbeta\n");
    ASSERT_TRUE(delegate->perform("redo"));
    EXPECT_EQ(text(c), "");
    // Expand Selection answers through the pane.
    ASSERT_TRUE(delegate->perform("undo"));
    t.setSelection({1, 1}, true);
    ASSERT_TRUE(delegate->perform("expandSelection"));
    EXPECT_EQ(std::min(t.selection.anchor, t.selection.head), 0u);
    EXPECT_EQ(std::max(t.selection.anchor, t.selection.head), 5u);
}

TEST_F(AppMenuCommandsTest, AReadOnlyDocumentTurnsTheEditingItemsOff) {
    delegate->opening().makeDocument =
        [](const fs::path& url, document::LargeFileOpenMode,
           std::optional<storage::DetectedEncoding> forced, bool untitled,
           std::optional<std::string> name,
           std::optional<document::TavrinDocument::PretranscodedWorkingCopy> copy) {
            return document::TavrinDocument::open(
                url, document::LargeFileOpenMode::readOnlyInspect(), forced, untitled,
                std::move(name), std::move(copy));
        };
    auto* c = open("ro.log", "alpha\nbeta\n");
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->tavrinDocument()->isReadOnly());
    interaction(c).setSelection({0, 5}, true);
    const struct {
        const char* action;
        bool on;
    } cases[] = {{"copy", true},        {"selectAll", true}, {"expandSelection", true},
                 {"cut", false},        {"paste", false},    {"delete", false},
                 {"undo", false},       {"redo", false},     {"revertDocumentToSaved", false},
                 {"saveDocument", true}};
    for (const auto& k : cases) EXPECT_EQ(enabled(k.action), k.on) << k.action;
    // A key of a disabled item reaches no command and leaves the text alone.
    performed.clear();
    QTest::keyClick(c->editorView().widget(), Qt::Key_X, Qt::ControlModifier);
    EXPECT_TRUE(performed.empty());
    EXPECT_EQ(text(c), "alpha\nbeta\n");
}

TEST_F(AppMenuCommandsTest, AFocusedFieldTakesTheEditingKeysBeforeTheDocument) {
    auto* c = open("field.log", "cat dog\n");
    ASSERT_NE(c, nullptr);
    QTest::keyClick(c->editorView().widget(), Qt::Key_F, Qt::ControlModifier);
    ASSERT_FALSE(c->find().findBar()->isHidden());
    QLineEdit* query = c->find().findBar()->queryField();
    ASSERT_EQ(c->window()->focusWidget(), query);
    QTest::keyClicks(query, "dog");
    QTest::keyClick(query, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(query->selectedText(), "dog");
    EXPECT_TRUE(interaction(c).selection.isCaret());
    ASSERT_TRUE(delegate->perform("copy"));
    EXPECT_EQ(QApplication::clipboard()->text(), "dog");
    QTest::keyClick(query, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(query->text(), "");
    QTest::keyClick(query, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(query->text(), "dog");
    // The document saw none of it.
    EXPECT_EQ(text(c), "cat dog\n");
    EXPECT_FALSE(c->isEdited());
}

TEST_F(AppMenuCommandsTest, FindAndReplaceAllThroughTheMenuReachTheFile) {
    auto* c = open("pets.log", "cat dog cat\ncat\nbird\n");
    ASSERT_NE(c, nullptr);
    // Find and Replace… by its key: the bar with its replace row.
    QTest::keyClick(c->editorView().widget(), Qt::Key_F, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_FALSE(c->find().findBar()->isHidden());
    EXPECT_TRUE(c->find().findBar()->isReplaceVisible());
    QTest::keyClicks(c->find().findBar()->queryField(), "cat");
    QTest::keyClicks(c->find().findBar()->replaceField(), "cow");
    TRY_VERIFY_WITH_TIMEOUT(!c->find().findController().isSearching &&
                                c->find().findController().matchVector().size() == 3,
                            30000);
    // Find Next through its item selects the second match.
    ASSERT_TRUE(delegate->router().perform("performFindPanelAction", 2));
    TRY_VERIFY(!c->find().findController().isSearching);
    EXPECT_EQ(c->editorView().selection(), (storage::Selection{8, 11}));

    dialogs->answers = {0};  // "Replace All"
    ASSERT_TRUE(delegate->router().perform("performFindPanelAction", 4));
    TRY_COMPARE_WITH_TIMEOUT(text(c), std::string("cow dog cow\ncow\nbird\n"), 30000);
    ASSERT_EQ(dialogs->alerts.size(), 1u);
    EXPECT_EQ(dialogs->alerts[0].message, "Replace 3 occurrences?");
    ASSERT_TRUE(save(c));
    EXPECT_EQ(readFile(path), "cow dog cow\ncow\nbird\n");

    // Undo from the pane restores every occurrence in one step.
    c->focusActiveEditor();
    ASSERT_TRUE(delegate->perform("undo"));
    EXPECT_EQ(text(c), "cat dog cat\ncat\nbird\n");
    ASSERT_TRUE(save(c));
    EXPECT_EQ(readFile(path), "cat dog cat\ncat\nbird\n");
}

TEST_F(AppMenuCommandsTest, TextMenuCommandsRunOnTheActivePaneAndReachTheFile) {
    const std::string log = generatedLog(300);
    auto* c = open("server.log", log);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(enabled("textSortLinesDescending"));
    EXPECT_TRUE(enabled("textConvertIdentifierCase", 2));
    EXPECT_FALSE(enabled("textConvertIdentifierCase", 9));  // no such style
    ASSERT_TRUE(delegate->perform("selectAll"));
    ASSERT_TRUE(delegate->router().perform("textSortLinesDescending"));
    // Large enough to run on the worker: the sorted text lands later.
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        lines.push_back(log.substr(at, end - at));
        at = end + 1;
    }
    std::ranges::sort(lines, std::greater<>());
    std::string sorted;
    for (const auto& line : lines) sorted += line + "\n";
    TRY_COMPARE_WITH_TIMEOUT(text(c), sorted, 30000);
    ASSERT_TRUE(save(c));
    EXPECT_EQ(readFile(path), sorted);
    // One undo step brings the file's order back.
    ASSERT_TRUE(delegate->perform("undo"));
    EXPECT_EQ(text(c), log);

    // Duplicate Line by its key on the caret's line.
    interaction(c).setSelection({0, 0}, true);
    QTest::keyClick(c->editorView().widget(), Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
    const std::string first = log.substr(0, log.find('\n') + 1);
    EXPECT_EQ(text(c), first + log);
    // Word Count reports on the status bar once its count is done.
    ASSERT_TRUE(delegate->router().perform("textWordCount"));
    TRY_VERIFY_WITH_TIMEOUT(c->statusBar()->labelText().find("words") != std::string::npos, 30000);
}

// A line comment on a C file and Format JSON on a JSON file through their
// menu actions: each is one undo step, and each reaches its file through Save.
TEST_F(AppMenuCommandsTest, CommentToggleAndFormatJSONReachTheFile) {
    const std::string source = "int a;\nint b;\n";
    auto* c = open("main.c", source);
    ASSERT_NE(c, nullptr);
    interaction(c).setSelection({0, 0}, true);
    ASSERT_TRUE(delegate->router().perform("textToggleLineComment"));
    const std::string commented = "// int a;\nint b;\n";
    TRY_COMPARE_WITH_TIMEOUT(text(c), commented, 30000);
    ASSERT_TRUE(save(c));
    EXPECT_EQ(readFile(path), commented);
    ASSERT_TRUE(delegate->perform("undo"));
    EXPECT_EQ(text(c), source);

    const std::string json = R"({"a":[1,2],"b":{"c":"x, y"}})";
    auto* j = open("data.json", json);
    ASSERT_NE(j, nullptr);
    ASSERT_TRUE(delegate->perform("selectAll"));
    ASSERT_TRUE(delegate->router().perform("textFormatJSON"));
    const auto formatted = textcommands::TextOperations::formatJSON(json, "  ");
    ASSERT_TRUE(formatted);
    ASSERT_NE(formatted->find("\n  \"a\""), std::string::npos);
    TRY_COMPARE_WITH_TIMEOUT(text(j), *formatted, 30000);
    ASSERT_TRUE(save(j));
    EXPECT_EQ(readFile(path), *formatted);
    ASSERT_TRUE(delegate->perform("undo"));
    EXPECT_EQ(text(j), json);
}

// The whole-document Text commands (nothing selected) on a file ending in
// LF, in CR LF or without a final line break: the saved file ends as it did
// and its line breaks keep the document's style. Format XML and Format JSON
// give their exact bytes.
TEST_F(AppMenuCommandsTest, WholeDocumentTextCommandsKeepTheFinalLineBreakAndItsStyle) {
    // Dialogs answered with the values given here, else the fields' own.
    struct FormDialogs final : textcommands::ui::TextCommandDialogs {
        void showAlert(const textcommands::ui::TextCommandAlert&,
                       std::function<void(int)> completion) override {
            completion(0);
        }
        void askForm(
            const textcommands::ui::TextCommandForm& form,
            std::function<void(std::optional<std::vector<std::string>>)> completion) override {
            std::vector<std::string> values;
            for (const auto& field : form.fields) values.push_back(field.value);
            if (auto it = answers.find(form.message); it != answers.end()) values = it->second;
            completion(values);
        }
        std::map<std::string, std::vector<std::string>> answers{
            {"Split Lines", {"x"}},
            {"Add Prefix and Suffix", {"> ", ""}},
            {"Hard Wrap to Column", {"20"}},
            {"Reflow to Column", {"20"}},
        };
    };
    // No empty line among the lines sorted: one sorted last would end the
    // text with a break of its own.
    const std::vector<std::string> lines = {"beta  x ", "alpha",
                                            "beta  x ", "        gamma\u00a0z",
                                            "\t10",     "one two three four five six seven eight"};
    const std::vector<std::string> paragraphs = {"beta  x ", "alpha", "",
                                                 "one two three four five six seven eight", "\t10"};
    struct Command {
        const char* action;
        std::string_view fileName;
        std::vector<std::string> lines;
        // The exact lines after the command (none: only the breaks are checked).
        std::vector<std::string> formatted;
    };
    const std::vector<Command> commands = {
        {"textFormatXML", "t.xml", {"<a><b>x</b></a>"}, {"<a>", "  <b>x</b>", "</a>"}},
        {"textFormatJSON",
         "t.json",
         {R"({"a":[1,2]})"},
         {"{", R"(  "a": [)", "    1,", "    2", "  ]", "}"}},
        {"textSortLinesAscending", "t.txt", lines, {}},
        {"textSortLinesDescending", "t.txt", lines, {}},
        {"textSortLinesNumeric", "t.txt", lines, {}},
        {"textSortLinesByLength", "t.txt", lines, {}},
        {"textReverseLines", "t.txt", lines, {}},
        {"textDeleteDuplicateLines", "t.txt", lines, {}},
        {"textKeepDuplicateLines", "t.txt", lines, {}},
        {"textRemoveEmptyLines", "t.txt", paragraphs, {}},
        {"textTrimTrailingWhitespace", "t.txt", lines, {}},
        {"textTrimLeadingTrailingWhitespace", "t.txt", lines, {}},
        {"textCollapseRepeatedSpaces", "t.txt", lines, {}},
        {"textConvertNonbreakingSpaces", "t.txt", lines, {}},
        {"textTabsToSpaces", "t.txt", lines, {}},
        {"textSpacesToTabs", "t.txt", lines, {}},
        {"textUnwrapParagraphs", "t.txt", paragraphs, {}},
        {"textSplitLinesAtDelimiter", "t.txt", lines, {}},
        {"textNumberLines", "t.txt", lines, {}},
        {"textPrefixSuffixLines", "t.txt", lines, {}},
        {"textNormalizeIndentation", "t.txt", lines, {}},
        {"textHardWrapLines", "t.txt", lines, {}},
        {"textReflowParagraphs", "t.txt", paragraphs, {}},
    };
    struct Ending {
        const char* name;
        std::string separator;
        bool finalBreak;
    };
    const Ending endings[] = {{"LF", "\n", true}, {"CRLF", "\r\n", true}, {"none", "\n", false}};
    auto joined = [](const std::vector<std::string>& parts, const std::string& separator) {
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
        return out;
    };
    for (const auto& command : commands) {
        for (const auto& ending : endings) {
            SCOPED_TRACE(std::string(command.action) + " " + ending.name);
            const std::string original = joined(command.lines, ending.separator) +
                                         (ending.finalBreak ? ending.separator : "");
            auto* c =
                open(std::string(ending.name) + "-" + std::string(command.fileName), original);
            ASSERT_NE(c, nullptr);
            c->textCommands().dialogs = std::make_shared<FormDialogs>();
            interaction(c).setSelection({0, 0}, true);
            ASSERT_TRUE(delegate->router().perform(command.action));
            TRY_VERIFY_WITH_TIMEOUT(
                c->statusBar()->banner.value_or("").find(" applied") != std::string::npos, 30000);
            ASSERT_TRUE(save(c));
            const std::string saved = readFile(path);
            if (!command.formatted.empty()) {
                EXPECT_EQ(saved, joined(command.formatted, ending.separator) +
                                     (ending.finalBreak ? ending.separator : ""));
            }
            EXPECT_NE(saved, original);
            if (ending.finalBreak)
                EXPECT_TRUE(saved.ends_with(ending.separator)) << saved;
            else
                EXPECT_FALSE(saved.ends_with("\n") || saved.ends_with("\r")) << saved;
            // Every break in the document's style: no lone LF in a CR LF
            // file, no CR in an LF file.
            int64_t pairs = 0;
            for (size_t at = saved.find("\r\n"); at != std::string::npos;
                 at = saved.find("\r\n", at + 2))
                ++pairs;
            if (ending.separator == "\r\n")
                EXPECT_EQ(pairs, std::ranges::count(saved, '\n')) << saved;
            else
                EXPECT_EQ(std::ranges::count(saved, '\r'), 0) << saved;
            c->closeWindow();
        }
    }
}

// Alt+Down and Alt+Up on the anchor of a folded block move the block whole
// (its anchor and hidden lines) past the next visible line, or past a whole
// folded block; the folds stay folded on their lines, the caret stays on the
// anchor, one undo restores the bytes, and Save writes them.
TEST_F(AppMenuCommandsTest, MovingAFoldedBlockMovesItWholeAndKeepsItFolded) {
    using Lines = std::vector<std::pair<int64_t, int64_t>>;
    const std::string cpp = "// top\nint f() {\n    int n = 0;\n    return n;\n}\nint g = 1;\n";
    const std::string py =
        "def a():\n    x = 1\n    y = 2\ndef b():\n    z = 3\n    w = 4\nprint()\n";
    struct Case {
        const char* name;
        const char* file;
        std::string text;
        std::vector<int64_t> foldAt;  // a line inside each region folded
        int64_t caretLine;
        Qt::Key key;
        std::string moved;
        Lines folds;  // anchor and end of every fold after the move
        int64_t caretLineAfter;
    };
    const std::vector<Case> cases = {
        {"function down with its closing brace",
         "f.cpp",
         cpp,
         {2},
         1,
         Qt::Key_Down,
         "// top\nint g = 1;\nint f() {\n    int n = 0;\n    return n;\n}\n",
         {{2, 4}},
         2},
        {"function up with its closing brace",
         "f.cpp",
         cpp,
         {2},
         1,
         Qt::Key_Up,
         "int f() {\n    int n = 0;\n    return n;\n}\n// top\nint g = 1;\n",
         {{0, 2}},
         0},
        {"the caret on a folded function's closing brace moves the function",
         "f.cpp",
         cpp,
         {2},
         4,
         Qt::Key_Down,
         "// top\nint g = 1;\nint f() {\n    int n = 0;\n    return n;\n}\n",
         {{2, 4}},
         5},
        {"a line up past a folded function and its closing brace",
         "f.cpp",
         cpp,
         {2},
         5,
         Qt::Key_Up,
         "// top\nint g = 1;\nint f() {\n    int n = 0;\n    return n;\n}\n",
         {{2, 4}},
         1},
        {"folded block down past a folded block",
         "a.py",
         py,
         {1, 4},
         0,
         Qt::Key_Down,
         "def b():\n    z = 3\n    w = 4\ndef a():\n    x = 1\n    y = 2\nprint()\n",
         {{0, 2}, {3, 5}},
         3},
        {"folded block up past a folded block",
         "a.py",
         py,
         {1, 4},
         3,
         Qt::Key_Up,
         "def b():\n    z = 3\n    w = 4\ndef a():\n    x = 1\n    y = 2\nprint()\n",
         {{0, 2}, {3, 5}},
         0},
        {"a line down past a folded block",
         "a.py",
         py,
         {4},
         2,
         Qt::Key_Down,
         "def a():\n    x = 1\ndef b():\n    z = 3\n    w = 4\n    y = 2\nprint()\n",
         {{2, 4}},
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto* window = open(c.file, c.text);
        ASSERT_NE(window, nullptr);
        const auto lines = [&] { return window->tavrinDocument()->snapshot().lines(); };
        const auto caretAt = [&](int64_t line) {
            const uint64_t at = *lines().lineStart(line);
            interaction(window).setSelection({at, at}, true);
        };
        for (int64_t line : c.foldAt) {
            caretAt(line);
            ASSERT_TRUE(delegate->router().perform("foldCurrentRegion"));
        }
        ASSERT_EQ(window->folding().foldSet.size(), c.foldAt.size());
        caretAt(c.caretLine);
        QTest::keyClick(window->editorView().widget(), c.key, Qt::AltModifier);
        EXPECT_EQ(text(window), c.moved);
        Lines folds;
        for (const auto& fold : window->folding().foldSet.folds())
            folds.emplace_back(fold.anchor, fold.end);
        EXPECT_EQ(folds, c.folds);
        EXPECT_EQ(lines().line(interaction(window).selection.head), c.caretLineAfter);
        ASSERT_TRUE(save(window));
        EXPECT_EQ(readFile(path), c.moved);
        ASSERT_TRUE(delegate->perform("undo"));
        EXPECT_EQ(text(window), c.text);
        ASSERT_TRUE(save(window));
        EXPECT_EQ(readFile(path), c.text);
        window->closeWindow();
    }
}

TEST_F(AppMenuCommandsTest, WrapAtStoresTheColumnAndRewrapsAWrappedWindow) {
    auto* c = open("wrap.log", "one two three\n");
    ASSERT_NE(c, nullptr);
    auto& wrap = *c->editorView().renderer().wrap;
    ASSERT_TRUE(delegate->router().perform("setWordWrapColumn", 80));
    EXPECT_EQ(platform::UserDefaults::standard().integerValue("TavrinWordWrapColumn"), 80);
    EXPECT_FALSE(wrap.wrapEnabled);  // wrapping stays off until asked for
    ASSERT_TRUE(delegate->perform("toggleWordWrap"));
    EXPECT_EQ(wrap.wrapColumnPreset, 80);
    ASSERT_TRUE(delegate->router().perform("setWordWrapColumn", 120));
    EXPECT_EQ(wrap.wrapColumnPreset, 120);
    delegate->router().validateAll();
    EXPECT_TRUE(delegate->action("setWordWrapColumn", 120)->isChecked());
    EXPECT_FALSE(delegate->action("setWordWrapColumn", 80)->isChecked());
    // Window Width: no column.
    ASSERT_TRUE(delegate->router().perform("setWordWrapColumn", 0));
    EXPECT_EQ(wrap.wrapColumnPreset, std::nullopt);
    delegate->router().validateAll();
    EXPECT_TRUE(delegate->action("toggleWordWrap")->isChecked());
}

TEST_F(AppMenuCommandsTest, FilterItemsAndNarrowingGoThroughTheWindowFilter) {
    auto* c = open("narrow.log", "a\nb\nc\nd\n");
    ASSERT_NE(c, nullptr);
    QTest::keyClick(c->editorView().widget(), Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(performed.back().first, "toggleFilterBar:");
    EXPECT_FALSE(c->filter().bar()->isHidden());
    delegate->router().validateAll();
    EXPECT_TRUE(delegate->action("toggleFilterBar")->isChecked());
    ASSERT_TRUE(delegate->perform("toggleFilterBar"));
    EXPECT_TRUE(c->filter().bar()->isHidden());

    // Narrow to the selected lines 2–3, then widen.
    c->focusActiveEditor();
    interaction(c).setSelection({2, 6}, true);
    ASSERT_TRUE(delegate->router().perform("textNarrow"));
    EXPECT_TRUE(c->filter().controller().isNarrowed);
    EXPECT_NE(c->statusBar()->labelText().find("Narrowed to lines 2"), std::string::npos)
        << c->statusBar()->labelText();
    ASSERT_TRUE(delegate->router().perform("textWiden"));
    EXPECT_FALSE(c->filter().controller().isNarrowed);
    EXPECT_NE(c->statusBar()->labelText().find("Widened"), std::string::npos)
        << c->statusBar()->labelText();
}

TEST_F(AppMenuCommandsTest, CSVItemsFollowTheGrid) {
    path = file("people.csv", "name,city\nada,London\nalan,Wilmslow\n");
    auto* c = delegate->openDocument(path);
    ASSERT_NE(c, nullptr);
    auto& mode = c->csvMode();
    TRY_VERIFY_WITH_TIMEOUT(mode.grid() && mode.index() && mode.index()->isComplete() &&
                                mode.announcedInitialBuild && mode.grid()->rowCount() > 0 &&
                                mode.grid()->columnCount() > 0,
                            30000);
    auto& router = delegate->router();
    router.validateAll();
    EXPECT_TRUE(delegate->action("toggleCSVMode")->isChecked());
    EXPECT_TRUE(delegate->action("csvToggleHeaderRow")->isChecked());
    // The text view's commands are off while the grid shows; Word Wrap keeps its mark.
    EXPECT_FALSE(delegate->action("textSortLinesAscending")->isEnabled());
    EXPECT_FALSE(delegate->action("expandSelection")->isEnabled());
    EXPECT_FALSE(delegate->action("toggleWordWrap")->isEnabled());
    EXPECT_FALSE(delegate->action("cut")->isEnabled());

    // Fill Down over two rows of the second column, by Ctrl+D: Select Next
    // Occurrence is off in the grid, so the key goes to Fill Down.
    auto* grid = mode.grid();
    grid->setFocus();
    grid->selection().setSelectedCellRange(csvui::CellRect{{1, 2}, {1, 1}});
    ASSERT_TRUE(enabled("contextFillDown"));
    QTest::keyClick(grid, Qt::Key_D, Qt::ControlModifier);
    EXPECT_EQ(performed.back().first, "contextFillDown:");
    TRY_COMPARE(text(c), std::string("name,city\nada,London\nalan,London\n"));
    // Copy goes to the grid's selection.
    std::string copied;
    grid->clipboardWriter = [&](const std::string& t) { copied = t; };
    grid->selection().selectRows({1, 1});
    ASSERT_TRUE(delegate->perform("copy"));
    EXPECT_EQ(copied, "ada,London\n");

    ASSERT_TRUE(router.perform("csvToggleHeaderRow"));
    EXPECT_FALSE(mode.hasHeaderRow());
    router.validateAll();
    EXPECT_FALSE(delegate->action("csvToggleHeaderRow")->isChecked());
    ASSERT_TRUE(router.perform("toggleCSVMode"));
    EXPECT_FALSE(c->isCSVModeActive);
    router.validateAll();
    EXPECT_FALSE(delegate->action("toggleCSVMode")->isChecked());
    EXPECT_TRUE(delegate->action("toggleWordWrap")->isEnabled());
    EXPECT_TRUE(delegate->action("textSortLinesAscending")->isEnabled());
    EXPECT_FALSE(delegate->action("contextFillDown")->isEnabled());
}

// Every shortcut of every visible command, sent as a US keyboard sends it,
// reaches that command. Each command in turn is the only one enabled, so a
// key two commands share is checked for both.
TEST_F(AppMenuCommandsTest, EveryDefaultKeyReachesItsCommandAsAKeyboardSendsIt) {
    auto* c = open("keys.log", "alpha\nbeta\n");
    ASSERT_NE(c, nullptr);
    auto& router = delegate->router();
    std::set<std::pair<std::string, int>> hidden;
    for (const auto& menu : router.model()) collectHidden(menu.items, hidden);
    std::pair<std::string, int> only;
    std::vector<std::pair<std::string, int>> ran;
    for (QAction* action : router.actionsInMenuOrder()) {
        const std::string name = action->objectName().toStdString();
        router.setResponder(
            name, {[&only, name](Controller*, int tag) -> std::optional<app::CommandRouter::State> {
                       return app::CommandRouter::State{only == std::pair(name, tag)};
                   },
                   [&ran, name](Controller*, int tag) { ran.emplace_back(name, tag); }});
    }
    QWidget* pane = c->editorView().widget();
    int checked = 0;
    for (QAction* action : router.actionsInMenuOrder()) {
        only = {action->objectName().toStdString(), action->data().toInt()};
        if (hidden.contains(only)) continue;
        for (const QKeySequence& shortcut : action->shortcuts()) {
            SCOPED_TRACE(only.first + " " + shortcut.toString().toStdString());
            const QKeyCombination sent = usKeyboardEvent(shortcut[0]);
            ran.clear();
            QTest::keyClick(pane, sent.key(), sent.keyboardModifiers());
            EXPECT_EQ(ran, (std::vector<std::pair<std::string, int>>{only}));
            ++checked;
        }
    }
    EXPECT_GT(checked, 60);
}

// The pane's own keys from the same table: Ctrl+Shift+Backspace and
// Ctrl+Shift+Delete delete to the line's start and end.
TEST_F(AppMenuCommandsTest, ThePanesTableKeysEditTheLine) {
    auto* c = open("line.log", "alpha beta\n");
    ASSERT_NE(c, nullptr);
    QWidget* pane = c->editorView().widget();
    interaction(c).setSelection({5, 5}, true);
    QTest::keyClick(pane, Qt::Key_Delete, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(text(c), "alpha\n");
    QTest::keyClick(pane, Qt::Key_Backspace, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(text(c), "\n");
}

TEST_F(AppMenuCommandsTest, FindKeysOfALinuxEditor) {
    auto* c = open("find.log", "one two one two one\n");
    ASSERT_NE(c, nullptr);
    QWidget* pane = c->editorView().widget();
    // Ctrl+H: Find and Replace, the bar with its replace row.
    QTest::keyClick(pane, Qt::Key_H, Qt::ControlModifier);
    ASSERT_FALSE(c->find().findBar()->isHidden());
    EXPECT_TRUE(c->find().findBar()->isReplaceVisible());
    QLineEdit* query = c->find().findBar()->queryField();
    QTest::keyClicks(query, "one");
    TRY_VERIFY_WITH_TIMEOUT(!c->find().findController().isSearching &&
                                c->find().findController().matchVector().size() == 3,
                            30000);
    const auto selected = [&] { return c->editorView().selection(); };
    const auto settled = [&] { return !c->find().findController().isSearching; };

    // In the field, Return goes forward and Shift+Return back.
    QTest::keyClick(query, Qt::Key_Return);
    TRY_VERIFY(settled());
    const auto first = selected();
    QTest::keyClick(query, Qt::Key_Return);
    TRY_VERIFY(settled());
    EXPECT_EQ(selected(), (storage::Selection{first.anchor + 8, first.head + 8}));
    QTest::keyClick(query, Qt::Key_Return, Qt::ShiftModifier);
    TRY_VERIFY(settled());
    EXPECT_EQ(selected(), first);

    // F3 and Shift+F3 from the pane, as Ctrl+G and Ctrl+Shift+G.
    c->focusActiveEditor();
    QTest::keyClick(pane, Qt::Key_F3);
    TRY_VERIFY(settled());
    EXPECT_EQ(selected(), (storage::Selection{first.anchor + 8, first.head + 8}));
    QTest::keyClick(pane, Qt::Key_F3, Qt::ShiftModifier);
    TRY_VERIFY(settled());
    EXPECT_EQ(selected(), first);
    QTest::keyClick(pane, Qt::Key_G, Qt::ControlModifier);
    TRY_VERIFY(settled());
    EXPECT_EQ(selected(), (storage::Selection{first.anchor + 8, first.head + 8}));

    // Escape in the field closes the bar and gives the keys back to the pane.
    query->setFocus();
    QTest::keyClick(query, Qt::Key_Escape);
    EXPECT_TRUE(c->find().findBar()->isHidden());
    EXPECT_EQ(c->window()->focusWidget(), pane);

    // F3 and Shift+F3 with the bar closed show it again and go on with the
    // query left in its field, also when Escape came before the typed query
    // was searched.
    const auto selectedText = [&] {
        const auto s = selected();
        const uint64_t from = std::min(s.anchor, s.head);
        return text(c).substr(from, std::max(s.anchor, s.head) - from);
    };
    const auto before = selected();
    QTest::keyClick(pane, Qt::Key_F3);
    ASSERT_FALSE(c->find().findBar()->isHidden());
    TRY_VERIFY(settled());
    EXPECT_EQ(c->find().findController().matchVector().size(), 3u);
    EXPECT_EQ(selectedText(), "one");
    EXPECT_NE(selected(), before);
    query->clear();
    QTest::keyClicks(query, "two");
    QTest::keyClick(query, Qt::Key_Backspace);
    QTest::keyClick(query, Qt::Key_Escape);
    ASSERT_TRUE(c->find().findBar()->isHidden());
    QTest::keyClick(pane, Qt::Key_F3, Qt::ShiftModifier);
    ASSERT_FALSE(c->find().findBar()->isHidden());
    TRY_VERIFY(settled());
    EXPECT_EQ(c->find().findController().matchVector().size(), 2u);
    EXPECT_EQ(selectedText(), "tw");
}

// Return in the find bar and F3 while the search still counts (a large
// file takes seconds) move to the matches it has already found, instead of
// acting only when the count ends; the count then becomes exact and the
// match moved to stays selected.
TEST_F(AppMenuCommandsTest, ReturnAndF3MoveToMatchesFoundWhileTheSearchCounts) {
    // "one" at 0, 8 and 16 of 20 bytes.
    auto* c = open("counting.log", "one two one two one\n");
    ASSERT_NE(c, nullptr);
    QWidget* pane = c->editorView().widget();
    auto& controller = c->find().findController();
    tavrin::test::HeldSearch held;
    controller.searchRunner = held.runner();
    const auto selected = [&] { return c->editorView().selection(); };

    QTest::keyClick(pane, Qt::Key_F, Qt::ControlModifier);
    QLineEdit* query = c->find().findBar()->queryField();
    QTest::keyClicks(query, "one");
    QTest::keyClick(query, Qt::Key_Return);
    ASSERT_TRUE(held.running());
    held.deliver(0, 12);
    EXPECT_EQ(selected(), (storage::Selection{0, 3}));
    EXPECT_TRUE(controller.isSearching);

    c->focusActiveEditor();
    QTest::keyClick(pane, Qt::Key_F3);
    EXPECT_EQ(selected(), (storage::Selection{8, 11}));
    // The next match lies in a stretch still being searched: the key waits
    // for it.
    QTest::keyClick(pane, Qt::Key_F3);
    EXPECT_EQ(selected(), (storage::Selection{8, 11}));
    held.deliver(12, 20);
    EXPECT_EQ(selected(), (storage::Selection{16, 19}));
    QTest::keyClick(pane, Qt::Key_F3, Qt::ShiftModifier);
    EXPECT_EQ(selected(), (storage::Selection{8, 11}));

    held.finish();
    EXPECT_FALSE(controller.isSearching);
    EXPECT_EQ(selected(), (storage::Selection{8, 11}));
    EXPECT_EQ(c->find().findBar()->counterLabel()->text(), "2 of 3");
    EXPECT_EQ(held.runs, 1);
}

TEST_F(AppMenuCommandsTest, EscapeClosesTheFilterBarThenASecondOneClearsTheFilter) {
    auto* c = open("filter.log", generatedLog(70));
    ASSERT_NE(c, nullptr);
    QTest::keyClick(c->editorView().widget(), Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
    auto& filter = c->filter();
    ASSERT_FALSE(filter.bar()->isHidden());
    QTest::keyClicks(filter.bar()->queryField(), "ERROR");
    TRY_VERIFY_WITH_TIMEOUT(filter.controller().projection != nullptr, 30000);

    // The bar goes, the filtered lines stay, the keyboard is the pane's.
    QTest::keyClick(filter.bar()->queryField(), Qt::Key_Escape);
    EXPECT_TRUE(filter.bar()->isHidden());
    ASSERT_NE(filter.controller().projection, nullptr);
    EXPECT_EQ(filter.controller().projection->visibleLineCount(), 10);
    QWidget* pane = c->editorView().widget();
    EXPECT_EQ(c->window()->focusWidget(), pane);

    QTest::keyClick(pane, Qt::Key_Escape);
    EXPECT_EQ(filter.controller().projection, nullptr);
    EXPECT_FALSE(enabled("clearFilter"));
    // Without a filter Escape in the pane changes nothing.
    QTest::keyClick(pane, Qt::Key_Escape);
    EXPECT_EQ(text(c), generatedLog(70));
}

// Typed text undoes by runs through the window's keys; a save ends a run,
// and what the run saved stays on disk when the rest is undone.
TEST_F(AppMenuCommandsTest, TypedTextUndoesByRunsAndASaveEndsTheRun) {
    auto* c = open("typed.log", "notes:\n");
    ASSERT_NE(c, nullptr);
    // The keys come faster than a pause, however slow the machine.
    platform::setClock(std::make_shared<platform::ManualClock>(platform::uptimeNanoseconds(),
                                                               platform::wallSeconds()));
    struct RestoreClock {
        ~RestoreClock() { platform::setClock(nullptr); }
    } restoreClock;
    QWidget* pane = c->editorView().widget();
    interaction(c).setSelection({6, 6}, true);
    QTest::keyClicks(pane, " abc def ghi");
    EXPECT_EQ(text(c), "notes: abc def ghi\n");
    QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(text(c), "notes:\n");

    QTest::keyClicks(pane, " saved");
    QTest::keyClick(pane, Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c->isEdited(); }, 30000));
    QTest::keyClicks(pane, " later");
    QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(text(c), "notes: saved\n");
    EXPECT_FALSE(c->isEdited());
    EXPECT_EQ(readFile(path), "notes: saved\n");
    QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(text(c), "notes:\n");
    // Both redo keys of Linux editors bring the run back.
    for (const QKeyCombination redo :
         {QKeyCombination(Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Z),
          QKeyCombination(Qt::ControlModifier, Qt::Key_Y)}) {
        QTest::keyClick(pane, redo.key(), redo.keyboardModifiers());
        EXPECT_EQ(text(c), "notes: saved\n");
        QTest::keyClick(pane, Qt::Key_Z, Qt::ControlModifier);
        EXPECT_EQ(text(c), "notes:\n");
    }
}

}  // namespace
}  // namespace tavrin::test
