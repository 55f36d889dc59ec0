// Escape on every screen of the panel tour, sent where the focus is when the
// screen opens, as a user presses it: every panel, tool window, dialog,
// palette and alert closes (a dialog cancels); the windows of documents and
// the start window stay, Escape belonging to their bars and panes there.

#include <QApplication>
#include <QMainWindow>
#include <QPointer>
#include <QTest>

#include <map>
#include <set>

#include "AppTestFixture.h"
#include "PanelTour.h"
#include "app/AppDelegate.h"

namespace tavrin::test {
namespace {

class PanelKeysTest : public AppHomeTest {};

TEST_F(PanelKeysTest, EscapeClosesEveryPanelAndDialog) {
    // An alert whose buttons are all choices (Restore, Discard, Decide
    // Later) has none for Escape to press.
    const std::set<std::string> staysOpen = {"restore-alert"};
    std::map<std::string, bool> closed;
    std::set<std::string> documentWindows;
    PanelTourReport report;
    {
        app::AppDelegate delegate;
        const PanelTourFiles files = writePanelTourFiles(home->path() / "documents");
        report = runPanelTour(delegate, files, [&](const std::string& name, QWidget& window) {
            if (qobject_cast<QMainWindow*>(&window)) documentWindows.insert(name);
            QWidget* target = window.focusWidget() ? window.focusWidget() : &window;
            QPointer<QWidget> alive(&window);
            QTest::keyClick(target, Qt::Key_Escape);
            closed[name] = !alive || !alive->isVisible();
        });
    }
    EXPECT_GT(report.screens, 60);
    for (const auto& [name, wasClosed] : closed) {
        const bool stays = documentWindows.contains(name) || staysOpen.contains(name);
        EXPECT_EQ(wasClosed, !stays) << name;
    }
    // The tool windows among them.
    for (const char* name : {"batch-replace", "bookmarks-panel", "markers-panel", "find-in-files",
                             "severity-patterns", "snippets", "file-pattern-rules", "keyboard",
                             "jobs", "go-to-line", "timestamp-format", "large-file-chooser"}) {
        EXPECT_TRUE(closed.contains(name)) << name;
        EXPECT_FALSE(documentWindows.contains(name)) << name;
    }
}

}  // namespace
}  // namespace tavrin::test
