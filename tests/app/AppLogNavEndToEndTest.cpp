// Log navigation through the application, offscreen: Go to Time through its
// action, a note saved through the note dialog, the incident window around
// it extracted to a new document, and the bookmark sidecar after closing.

#include <QTest>

#include "AppTestFixture.h"
#include "Eventually.h"
#include "document/TavrinDocument.h"
#include "lognav/BookmarkSidecar.h"
#include "lognav/IncidentNotes.h"
#include "lognav/ui/QueuedLogNavDialogs.h"
#include "window/EditorWindowController.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"

namespace tavrin::test {
namespace {

class AppLogNavEndToEndTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        dialogs = std::make_shared<QueuedLogNavDialogs>();
        lognav::ui::LogNavDialogs::setShared(dialogs);
    }
    void TearDown() override {
        AppDelegateTest::TearDown();
        lognav::ui::LogNavDialogs::setShared(nullptr);
    }
    std::shared_ptr<QueuedLogNavDialogs> dialogs;
};

TEST_F(AppLogNavEndToEndTest, GoToTimeNoteAndIncidentWindow) {
    const std::string log = generatedLog(3000);  // one line every 3 seconds
    const fs::path path = file("app.log", log);
    auto* controller = delegate->openDocument(path);
    ASSERT_NE(controller, nullptr);
    TRY_VERIFY_WITH_TIMEOUT(controller->tavrinDocument()->snapshot().lines().isComplete, 30000);
    ASSERT_TRUE(controller->tavrinDocument()->logTimestamps().settings().has_value());

    // Go to Time: 00:30:00 is line 601 (stamped 00:30:00.600).
    dialogs->goToAnswers.push_back("00:30:00");
    ASSERT_TRUE(delegate->perform("goToTime"));
    ASSERT_EQ(dialogs->goTo.size(), 1u);
    EXPECT_EQ(dialogs->goTo[0].title, "Go to Time");
    const auto lines = controller->tavrinDocument()->snapshot().lines();
    EXPECT_EQ(controller->activeEditorView().selection().anchor, *lines.lineStart(600));
    EXPECT_EQ(controller->statusBar()->banner.value_or(""), "Line 601 at 2026-01-01 00:30:00");

    // A note on that line through the note dialog.
    dialogs->noteAnswers.push_back({BookmarkNoteAnswer::Button::save, "latency spike"});
    ASSERT_TRUE(delegate->perform("editBookmarkNote"));
    EXPECT_EQ(dialogs->notes[0].message, "Note for line 601");
    auto& store = controller->tavrinDocument()->bookmarkStore();
    EXPECT_EQ(store.lines(), (std::vector<int64_t>{600}));
    EXPECT_EQ(store.notes().at(600), "latency spike");

    // Two lines either side of it to a new document, after a header.
    dialogs->incidentAnswers.push_back(IncidentWindowAnswer{0, "2", "2"});
    const auto before = delegate->windows().size();
    ASSERT_TRUE(delegate->perform("extractIncidentWindow"));
    TRY_VERIFY_WITH_TIMEOUT(delegate->windows().size() == before + 1, 30000);
    auto* extract = delegate->windows().back();
    std::string expected = lognav::IncidentNotes::windowHeader("app.log", 598, 602, "\n");
    expected += log.substr(*lines.lineStart(598), *lines.lineStart(603) - *lines.lineStart(598));
    EXPECT_EQ(readFile(extract->tavrinDocument()->url()), expected);

    // Closing writes the bookmark and its note beside the file's name.
    controller->closeWindow();
    document::DocumentBookmarks::flushSidecarWrites();
    auto stored = lognav::BookmarkSidecar::read(path.string());
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].line, 600);
    EXPECT_EQ((*stored)[0].note, "latency spike");
}

}  // namespace
}  // namespace tavrin::test
