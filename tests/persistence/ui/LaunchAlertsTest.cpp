/*
 * Checks the alerts shown at launch and what follows from the button pressed. The recovery tests
 * write a journal to disk, run the scan that reads it, and then look at the alert and the files. A
 * responder stands in for the user: it records the alert's texts, buttons and default, then
 * returns the index of the button to press. Records pile up in the fixture over a test, so the
 * position at which they are read matters.
 */
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "persistence/PatchJournal.h"
#include "persistence/RecoveryJournal.h"
#include "persistence/ui/LaunchAlerts.h"
#include "platform/Paths.h"

namespace tavrin::persistence::ui {
namespace {

using test::readFile;
using test::writeFile;

// Qt allows one QApplication at a time and refers to argc and argv for as long as it lives, hence
// the statics. The first call creates the instance and nothing deletes it, so later tests share
// it.
QApplication& app() {
    static int argc = 1;
    static char name[] = "test_persistence_ui";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = new QApplication(argc, argv);
    return *instance;
}

// Sorts by the index stored on each button, because QMessageBox need not return buttons in the
// order they were given. The texts then line up with the indices that a responder returns.
std::vector<QString> buttonTexts(QMessageBox& box) {
    std::vector<QPushButton*> buttons;
    for (auto* b : box.buttons()) buttons.push_back(qobject_cast<QPushButton*>(b));
    std::ranges::sort(buttons, {},
                      [](QPushButton* b) { return b->property("tavrinButtonIndex").toInt(); });
    std::vector<QString> texts;
    for (auto* b : buttons) texts.push_back(b->text());
    return texts;
}

class LaunchAlertsTest : public test::ManualLoopTest {
protected:
    void SetUp() override {
        app();
        test::ManualLoopTest::SetUp();
    }
    void TearDown() override {
        // The responders hold a pointer to this fixture or references to a test's locals, so they
        // must not stay set for a later test.
        setAlertResponder({});
        setLocateResponder({});
        test::ManualLoopTest::TearDown();
    }
    // Presses the button with this index and records the alert.
    void answerWith(int index) {
        setAlertResponder([this, index](QMessageBox& box) {
            messages.push_back(box.text());
            informative.push_back(box.informativeText());
            buttons.push_back(buttonTexts(box));
            icons.push_back(box.icon());
            defaults.push_back(box.defaultButton() ? box.defaultButton()->text() : QString());
            return index;
        });
    }
    test::TempDir dir;
    std::vector<QString> messages, informative, defaults;
    std::vector<std::vector<QString>> buttons;
    std::vector<QMessageBox::Icon> icons;
};

TEST_F(LaunchAlertsTest, ARunningAlertReportsTheButtonPressed) {
    AlertText alert{AlertText::Style::warning, "Message", "Details", {"First", "Second"}};
    // Queue the click first, because runAlert blocks until a button is pressed; the callback then
    // runs inside the box's own event loop. Indices count from zero, so "Second" gives 1.
    QTimer::singleShot(0, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        for (auto* button : box->buttons()) {
            if (button->text() == "Second") button->click();
        }
    });
    EXPECT_EQ(runAlert(alert), 1);
}

// A file the patch left part way (regions new next to old ones, or a write
// cut inside a region) is rolled back by the default button.
TEST_F(LaunchAlertsTest, PartlyWrittenFileIsRolledBackWithTheDefaultButton) {
    struct Case {
        const char* name;
        std::string onDisk;
    };
    // The old text is "abcd", and the finished patch would read "ABCD". In "Abcd" the first region
    // is new and the second old; in "ABcD" the second region has B and D new but c still old. Both
    // must come back as "abcd".
    for (const Case& c : {Case{"one region new, one old", "Abcd"},
                          Case{"a write cut inside the second region", "ABcD"}}) {
        SCOPED_TRACE(c.name);
        // These two lists are read from the front below, so they start empty in each pass; buttons
        // and icons keep growing and are read with back().
        messages.clear();
        defaults.clear();
        fs::path target = dir / "data.txt";
        writeFile(target, c.onDisk);
        auto identity = storage::FileIdentity::ofPath(target.string()).value();
        std::vector<PatchJournal::Entry> entries = {{0, {'a'}, {'A'}},
                                                    {1, {'b', 'c', 'd'}, {'B', 'C', 'D'}}};
        auto journal = PatchJournal::write(target, identity, entries);
        ASSERT_TRUE(journal);
        answerWith(0);
        RollbackDialogs dialogs;
        PatchJournalRecovery::scanAtLaunch(dialogs);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0], QString::fromUtf8("A save of \u201Cdata.txt\u201D was interrupted"));
        EXPECT_EQ(buttons.back(), (std::vector<QString>{"Restore", "Keep As-Is"}));
        EXPECT_EQ(defaults[0], "Restore");
        EXPECT_EQ(icons.back(), QMessageBox::Warning);
        EXPECT_EQ(readFile(target), "abcd");
        EXPECT_FALSE(fs::exists(*journal));
    }
}

TEST_F(LaunchAlertsTest, RestorePromptsMapTheirButtons) {
    fs::path target = dir / "notes.txt";
    writeFile(target, "aaaa");
    auto identity = storage::FileIdentity::ofPath(target.string()).value();
    std::vector<RecoveryJournal::Edit> edits = {{0, {'a'}, {'b'}, {}, {}, "Replace", false}};
    auto folder = RecoveryJournal::directoryURL().value();
    fs::path journal = folder / (platform::uuidString() + ".recoveryjournal");
    ASSERT_TRUE(RecoveryJournal::write(journal, target, identity, 1'700'000'000, edits));

    // Unchanged target: the first button restores.
    answerWith(0);
    RestoreDialogs dialogs;
    auto requests = AutoSaveRecovery::offerRestore(dialogs);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(messages.at(0), "Restore unsaved changes?");
    EXPECT_EQ(defaults.at(0), "Restore");
    EXPECT_TRUE(informative.at(0).contains(formatJournalDate(1'700'000'000)));

    // A changed target: the default (first) button discards.
    writeFile(target, "changed");
    // Index 0 now has the opposite effect, since a changed file puts "Discard" first. The scan
    // offers the same journal again because accepting the restore above left it on disk.
    answerWith(0);
    EXPECT_TRUE(AutoSaveRecovery::offerRestore(dialogs).empty());
    EXPECT_EQ(messages.back(), "Restore unsaved changes to a file that has changed?");
    EXPECT_EQ(defaults.back(), "Discard");
    EXPECT_FALSE(fs::exists(journal));
}

TEST_F(LaunchAlertsTest, LocatingAMovedFileMakesARequestForIt) {
    fs::path moved = dir / "moved.txt";
    fs::path found = dir / "found.txt";
    writeFile(found, "aaaa");
    std::vector<RecoveryJournal::Edit> edits = {{0, {'a'}, {'b'}, {}, {}, "Replace", false}};
    fs::path journal =
        RecoveryJournal::directoryURL().value() / (platform::uuidString() + ".recoveryjournal");
    // `moved` was never created, so the journal's target cannot be found and the alert offers to
    // locate it.
    ASSERT_TRUE(RecoveryJournal::write(journal, moved, {}, 1'700'000'000, edits));
    QString panelMessage;
    setLocateResponder([&](const QString& message) -> std::optional<fs::path> {
        panelMessage = message;
        return found;
    });
    answerWith(0);
    RestoreDialogs dialogs;
    auto requests = AutoSaveRecovery::offerRestore(dialogs);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, found);
    EXPECT_EQ(buttons.at(0),
              (std::vector<QString>{QString::fromUtf8("Locate\u2026"), "Discard", "Decide Later"}));
    EXPECT_EQ(panelMessage,
              QString::fromUtf8("Choose the current location of \u201Cmoved.txt\u201D"));

    // A cancelled panel keeps the journal for the next launch.
    setLocateResponder([](const QString&) -> std::optional<fs::path> { return std::nullopt; });
    // The alert responder from above still presses the first button, so the panel opens again and
    // this time gives no file.
    EXPECT_TRUE(AutoSaveRecovery::offerRestore(dialogs).empty());
    EXPECT_TRUE(fs::exists(journal));
}

}  // namespace
}  // namespace tavrin::persistence::ui
