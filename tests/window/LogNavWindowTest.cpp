// The log commands of an editor window on real log files: Go To and its
// targets, time jumps and their reports, Timestamp Format…, the note dialog,
// Extract Incident Window and the two panels.

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include "WindowTestSupport.h"
#include "csv/CSVRecordIndex.h"
#include "csvui/CSVGridView.h"
#include "editor/ui/EditorView.h"
#include "lognav/IncidentNotes.h"
#include "lognav/ui/MarkersPanel.h"
#include "lognav/ui/QueuedLogNavDialogs.h"
#include "render/ui/TextPane.h"
#include "render/ui/ViewportRenderer.h"
#include "window/StatusBarView.h"
#include "window/WindowLogNav.h"
#include "window/WindowPane.h"
#include "window/csv/CSVIndexUpkeep.h"
#include "window/csv/CSVWindowMode.h"

namespace tavrin::window {
namespace {

using lognav::ui::BookmarkNoteAnswer;
using lognav::ui::IncidentWindowAnswer;
using lognav::ui::TimestampFormatAnswer;
using test::QueuedLogNavDialogs;

// 2031-09-04T10:00:00 plus seconds, with a zone suffix.
std::string stamp(int64_t s, const std::string& zone = "Z") {
    // Seconds since midnight. Only the hour wraps at 24 while the date stays fixed, so `s` must
    // stay below 50,400 (14 hours) for later stamps to sort later. stamp(300) gives 10:05:00.
    const int64_t t = 10 * 3600 + s;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "2031-09-04T%02lld:%02lld:%02lld",
                  static_cast<long long>(t / 3600 % 24), static_cast<long long>(t / 60 % 60),
                  static_cast<long long>(t % 60));
    return buffer + zone;
}

// 200 lines, one per ten seconds; every 7th an ERROR.
std::string timedLog(const std::string& zone = "Z") {
    std::string log;
    for (int i = 0; i < 200; ++i)
        log += stamp(i * 10, zone) + (i % 7 == 0 ? " ERROR" : " INFO") + " event " +
               std::to_string(i) + "\n";
    return log;
}

// Fixture for the log commands. It replaces the shared dialogs with queued ones: a test pushes its
// answers first, runs the command, then reads the recorded requests and the status bar's banner.
// The CSV tests further down build on it too.
class LogNavWindowTest : public test::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // A new queue for each test, so that indexes into the recorded requests, such as goTo[0],
        // start from zero.
        logDialogs = std::make_shared<QueuedLogNavDialogs>();
        lognav::ui::LogNavDialogs::setShared(logDialogs);
    }
    void TearDown() override {
        // The base teardown runs while the queued dialogs are still installed; the shared ones are
        // reset only after it.
        WindowTest::TearDown();
        lognav::ui::LogNavDialogs::setShared(nullptr);
    }
    // The 0-based line of the active pane's selection start.
    static int64_t selectedLine(EditorWindowController& w) {
        // The lower of anchor and head is the start whichever way the selection was made. A
        // position the line index can't place gives -1, which no expected line matches.
        const auto selection = w.activeEditorView().selection();
        return w.tavrinDocument()
            ->snapshot()
            .lines()
            .line(std::min(selection.anchor, selection.head))
            .value_or(-1);
    }
    void goTo(EditorWindowController& w, const std::string& typed) {
        // The answer has to be queued before the command runs, because the dialog takes it during
        // goToLine(). The callers check the selection and banner as soon as this returns.
        logDialogs->goToAnswers.push_back(typed);
        w.logNav().goToLine();
    }
    static std::string banner(EditorWindowController& w) {
        // An absent banner reads as an empty string, so a case that expects no message can simply
        // compare with "".
        return w.statusBar()->banner.value_or("");
    }
    // Requests pile up over a whole test, across its windows too, so an index into them counts
    // every dialog of that kind shown so far.
    std::shared_ptr<QueuedLogNavDialogs> logDialogs;
};

TEST_F(LogNavWindowTest, GoToTargetsAndMessages) {
    auto& w = open("app.log", timedLog());
    const auto length = w.tavrinDocument()->snapshot().pieces().totalLength;
    // The cases share one window and run in order, so each starts from the caret the last one
    // left. That is why a refused input expects the previous line, and why the relative times have
    // a known base.
    struct Case {
        std::string typed;
        int64_t line;  // selection start's line afterwards
        std::string message;
    };
    const Case cases[] = {
        {"42", 41, ""},
        {"1000", 199, "Line 1000 doesn't exist \u2014 jumped to last line"},
        {"0", 199, "Line numbers start at 1"},  // nothing moves
        {"", 199, "Type a line, a percentage, a byte offset, a record or a time"},
        {"hello", 199,
         "Not a line, percentage, byte offset, record or time: try 42, 50%, b1234, r1234, "
         "12:34:56, 2026-09-04 12:34 or +5m"},
        {"0%", 0, ""},
        {"100%", 199, ""},
        {"50%", 101, ""},
        {"b0", 0, ""},
        {"b99999999", 199, "Byte 99,999,999 is past the end \u2014 jumped to the last byte"},
        {"r5", 4, "No record index for this document \u2014 treating records as lines"},
        {"10:05:00", 30, "Line 31 at 2031-09-04 10:05:00"},
        {"10:05:01", 31, "Line 32 at 2031-09-04 10:05:10"},
        {"2031-09-04 10:00", 0, "Line 1 at 2031-09-04 10:00:00"},
        {"+5m", 30, "Line 31 at 2031-09-04 10:05:00"},   // from line 0
        {"-30s", 27, "Line 28 at 2031-09-04 10:04:30"},  // from line 30
        {"24:00", 27, "Hour must be 0 to 23"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("typed '" + c.typed + "'");
        // Without this, a message from the previous case could still show in a case that expects
        // none.
        w.statusBar()->clearMessage();
        goTo(w, c.typed);
        EXPECT_EQ(selectedLine(w), c.line);
        EXPECT_EQ(banner(w), c.message);
    }
    // A byte at the length lands on the start of the last character.
    goTo(w, "b" + std::to_string(length));
    // The log ends with a line break, so the last character is that break, one byte before the
    // length.
    EXPECT_EQ(w.activeEditorView().selection().head, length - 1);
    // A byte in the middle of a line is a caret there.
    goTo(w, "b45");
    EXPECT_EQ(w.activeEditorView().selection(), (storage::Selection{45, 45}));
}

TEST_F(LogNavWindowTest, GoToTimeTitleAndPlaceholders) {
    auto& w = open("app.log", timedLog());
    // An empty optional stands for a cancelled dialog: the test only wants to see what the dialog
    // was asked to show.
    logDialogs->goToAnswers.push_back(std::nullopt);
    w.logNav().goToTime();
    ASSERT_EQ(logDialogs->goTo.size(), 1u);
    EXPECT_EQ(logDialogs->goTo[0].title, "Go to Time");
    EXPECT_EQ(logDialogs->goTo[0].placeholder, lognav::ui::kGoToTimePlaceholder);
    EXPECT_TRUE(logDialogs->goTo[0].informative.starts_with("A line number, a percentage (50%)"));
    logDialogs->goToAnswers.push_back(std::nullopt);
    w.logNav().goToLine();
    EXPECT_EQ(logDialogs->goTo[1].title, "Go To");

    auto& text = open("notes.txt", "plain\ntext\n");
    text.logNav().goToTime();
    // The count is still 2: without timestamps, Go to Time reports at once and opens no dialog.
    EXPECT_EQ(logDialogs->goTo.size(), 2u);
    EXPECT_EQ(banner(text),
              "No timestamps recognized in this document \u2014 Go to Time needs a log with a "
              "timestamp at the start of its lines");
    // Go To still opens here, since lines and bytes work in any document, but with the placeholder
    // that offers no time. A time typed all the same is refused with a shorter message than Go to
    // Time gives.
    logDialogs->goToAnswers.push_back("12:00");
    text.logNav().goToLine();
    EXPECT_EQ(logDialogs->goTo[2].placeholder, lognav::ui::kGoToPlaceholder);
    EXPECT_EQ(banner(text), "No timestamps recognized in this document");
}

// The stamps read 10:00, 10:05, 10:04, 10:06. A jump to 10:04 stops at line index 1, the first in
// file order that is not earlier than the target, although the next line matches exactly. The
// banner therefore adds that the log is out of order there.
TEST_F(LogNavWindowTest, TimeReportsOutOfOrderAndMissingStamps) {
    std::string log =
        stamp(0) + " a\n" + stamp(300) + " b\n" + stamp(240) + " c\n" + stamp(360) + " d\n";
    auto& w = open("disorder.log", log);
    goTo(w, "10:04");
    EXPECT_EQ(selectedLine(w), 1);
    EXPECT_EQ(banner(w), "Line 2 at 2031-09-04 10:05:00 (log not in time order near here)");
    EXPECT_TRUE(w.statusBar()->bannerIsPersistent);

    // Typed times of day need a stamp near the caret or at the top.
    auto& late = open("late.log", std::string(70, '\n') + stamp(0) + " x\n");
    // The override gives the document timestamp settings of its own, so the refusals below come
    // from the missing stamp near the caret and not from an unrecognized format.
    lognav::LogTimestampSettings iso;
    iso.timeZoneIdentifier = "UTC";
    late.tavrinDocument()->logTimestamps().setOverride(iso);
    ASSERT_TRUE(late.tavrinDocument()->logTimestamps().settings());
    late.activeEditorView().setSelection({0, 0});
    goTo(late, "10:00");
    EXPECT_EQ(banner(late),
              "No timestamp near the caret to take the day from \u2014 give a full date");
    // An offset needs a time to start from, not just a day, so it fails with a message of its own.
    goTo(late, "+5m");
    EXPECT_EQ(banner(late), "No timestamp near the caret to offset from");
}

TEST_F(LogNavWindowTest, TimestampFormatDialog) {
    auto& text = open("notes.txt", "plain\ntext\n");
    text.logNav().showLogTimestampFormat();
    // Nothing was recorded: a document that is not a log is turned away before the dialog opens.
    EXPECT_TRUE(logDialogs->formats.empty());
    EXPECT_EQ(banner(text),
              "Timestamp Format applies to log documents (.log files, or text whose first lines "
              "look like a log)");

    auto& w = open("app.log", timedLog());
    // The answer holds the chosen format item, the chosen zone item and the year text. Item 0 is
    // Auto-detect and item 1 is ISO 8601, which makes item 2 syslog, whose stamps have no year and
    // need the one typed here.
    logDialogs->formatAnswers.push_back(TimestampFormatAnswer{2, 0, "2023"});  // syslog
    w.logNav().showLogTimestampFormat();
    ASSERT_EQ(logDialogs->formats.size(), 1u);
    const auto& request = logDialogs->formats[0];
    EXPECT_EQ(request.informative,
              "Detected: ISO 8601 (2026-09-04 12:34:56). Choose a format to override detection, "
              "or Auto-detect to return to it.");
    EXPECT_EQ(request.formatItems.size(), 10u);
    EXPECT_EQ(request.formatItems[0], "Auto-detect");
    // With no override set, the dialog preselects the detected format, ISO 8601 at item 1, rather
    // than Auto-detect at item 0.
    EXPECT_EQ(request.selectedFormat, 1);
    EXPECT_EQ(request.zoneItems.size(), 10u);
    EXPECT_EQ(request.yearText, "");
    ASSERT_TRUE(w.tavrinDocument()->logTimestamps().settings());
    EXPECT_EQ(w.tavrinDocument()->logTimestamps().settings()->format,
              lognav::LogTimestampFormat::syslog);
    EXPECT_EQ(w.tavrinDocument()->logTimestamps().settings()->syslogYear, 2023);
    EXPECT_EQ(banner(w), "Timestamp format: syslog (Sep  4 12:34:56)");

    // The syslog year shows; Auto-detect returns to detection.
    logDialogs->formatAnswers.push_back(TimestampFormatAnswer{0, 3, ""});
    w.logNav().showLogTimestampFormat();
    // The second request shows what the first Apply stored: the year 2023 and syslog at item 2.
    EXPECT_EQ(logDialogs->formats[1].yearText, "2023");
    EXPECT_EQ(logDialogs->formats[1].selectedFormat, 2);
    EXPECT_EQ(w.tavrinDocument()->logTimestamps().settings()->format,
              lognav::LogTimestampFormat::iso8601);
    EXPECT_EQ(banner(w), "Timestamp format: auto-detect (ISO 8601 (2026-09-04 12:34:56))");

    // Cancel changes nothing.
    const auto before = w.tavrinDocument()->logTimestamps().settings();
    logDialogs->formatAnswers.push_back(std::nullopt);
    w.logNav().showLogTimestampFormat();
    EXPECT_EQ(w.tavrinDocument()->logTimestamps().settings(), before);
}

// Apply with the first zone entry keeps lines and typed times in the same
// zone: the detected offset becomes the stored fixed zone.
TEST_F(LogNavWindowTest, ApplyKeepsLineTimesAndTypedTimesInOneZone) {
    auto& w = open("offset.log", timedLog("+02:00"));
    const auto detected = w.tavrinDocument()->logTimestamps().settings();
    // The offset must have been detected from the stamps, or the comparison after Apply would
    // prove nothing.
    ASSERT_TRUE(detected && detected->detectedZoneOffsetSeconds);
    // Item 1 is the format already detected and zone item 0 the log's own, so Apply should change
    // no time in this log.
    logDialogs->formatAnswers.push_back(TimestampFormatAnswer{1, 0, ""});
    w.logNav().showLogTimestampFormat();
    EXPECT_EQ(logDialogs->formats[0].zoneItems[0],
              "Zone for typed times and lines without one: the log's own (detected)");
    EXPECT_EQ(logDialogs->formats[0].selectedZone, 0);
    const auto applied = w.tavrinDocument()->logTimestamps().settings();
    ASSERT_TRUE(applied);
    // "+02:00" is 2 * 3600 = 7200 seconds.
    EXPECT_EQ(applied->timeZoneIdentifier, lognav::fixedOffsetZoneIdentifier(7200));
    EXPECT_EQ(applied->detectedZoneOffsetSeconds, detected->detectedZoneOffsetSeconds);
    goTo(w, "10:05:00");
    EXPECT_EQ(selectedLine(w), 30);
    EXPECT_EQ(banner(w), "Line 31 at 2031-09-04 10:05:00");
}

TEST_F(LogNavWindowTest, BookmarkNoteDialog) {
    auto& w = open("app.log", timedLog());
    auto& store = w.tavrinDocument()->bookmarkStore();
    w.activeEditorView().setSelection({0, 0});
    // A note of nothing but blanks counts as no note: the line is bookmarked, and the banner
    // speaks of the bookmark only.
    logDialogs->noteAnswers.push_back({BookmarkNoteAnswer::Button::save, " \t"});
    w.logNav().editBookmarkNote();
    EXPECT_EQ(logDialogs->notes[0].message, "Note for line 1");
    EXPECT_FALSE(logDialogs->notes[0].offerRemove);
    EXPECT_EQ(store.lines(), (std::vector<int64_t>{0}));
    EXPECT_EQ(banner(w), "Bookmarked line 1");

    // The line is bookmarked by now, so saving adds the note to that bookmark.
    logDialogs->noteAnswers.push_back({BookmarkNoteAnswer::Button::save, "disk filled"});
    w.logNav().editBookmarkNote();
    EXPECT_EQ(store.notes().at(0), "disk filled");
    EXPECT_EQ(banner(w), "Note saved on line 1");

    logDialogs->noteAnswers.push_back({BookmarkNoteAnswer::Button::removeNote, ""});
    w.logNav().editBookmarkNote();
    // Removal is offered only now that the line has a note, and the dialog opens with that note's
    // text. In the first request above there was nothing to remove.
    EXPECT_TRUE(logDialogs->notes[2].offerRemove);
    EXPECT_EQ(logDialogs->notes[2].text, "disk filled");
    EXPECT_TRUE(store.notes().empty());
    // Removing the note leaves the bookmark in place.
    EXPECT_EQ(store.lines(), (std::vector<int64_t>{0}));
    EXPECT_EQ(banner(w), "Note removed from line 1");
}

TEST_F(LogNavWindowTest, ExtractIncidentWindow) {
    auto& w = open("app.log", timedLog());
    std::vector<std::pair<fs::path, std::string>> opened;
    // Stands in for opening the exported file in a window: the test gets the path and title and
    // reads the file itself.
    host->onOpenExport = [&](const fs::path& path, const std::string& title,
                             const document::LargeFileOpenMode&) {
        opened.emplace_back(path, title);
    };
    // Around the caret: 50 lines either side of line 100.
    w.logNav().jumpToLine(99);
    // Two answers for one command: "x" is not a whole number, so the dialog comes back with an
    // error in its text and the typed values kept. The second answer shows that blanks around a
    // number and a leading plus sign are accepted. Both must be queued before the call, which asks
    // twice.
    logDialogs->incidentAnswers.push_back(IncidentWindowAnswer{0, "x", "50"});
    logDialogs->incidentAnswers.push_back(IncidentWindowAnswer{0, " 50 ", "+50"});
    w.logNav().extractIncidentWindow();
    ASSERT_EQ(logDialogs->incidents.size(), 2u);
    EXPECT_EQ(logDialogs->incidents[0].informative,
              "Around the caret line (bookmark lines to extract around several events at once).");
    EXPECT_TRUE(logDialogs->incidents[0].secondsEnabled);
    EXPECT_EQ(logDialogs->incidents[1].informative,
              "Before and After must be whole numbers from 0 to 100,000,000.");
    EXPECT_EQ(logDialogs->incidents[1].before, "x");
    // The extract is written after the command has returned, so the test runs the loop until the
    // file is handed over.
    ASSERT_TRUE(loop().runUntil([&] { return !opened.empty(); }));
    EXPECT_EQ(opened[0].second, "app (incident)");
    const auto log = timedLog();
    auto lineOf = [&](int n) {  // 0-based line n with its break
        size_t start = 0;
        for (int i = 0; i < n; ++i) start = log.find('\n', start) + 1;
        return log.substr(start, log.find('\n', start) + 1 - start);
    };
    // The header takes 0-based first and last lines, both included: 99 - 50 = 49 and 99 + 50 =
    // 149, which makes 101 lines.
    std::string expected = lognav::IncidentNotes::windowHeader("app.log", 49, 149, "\n");
    for (int i = 49; i <= 149; ++i) expected += lineOf(i);
    EXPECT_EQ(test::readFile(opened[0].first), expected);

    // Bookmarks on the 10th and 30th lines, 15 lines around each: one run.
    w.tavrinDocument()->bookmarkStore().setLines({9, 29}, true);
    logDialogs->incidentAnswers.push_back(IncidentWindowAnswer{0, "15", "15"});
    w.logNav().extractIncidentWindow();
    EXPECT_EQ(logDialogs->incidents[2].informative,
              "Around 2 bookmarked events; overlapping windows merge.");
    ASSERT_TRUE(loop().runUntil([&] { return opened.size() == 2; }));
    expected = lognav::IncidentNotes::windowHeader("app.log", 0, 44, "\n");
    for (int i = 0; i <= 44; ++i) expected += lineOf(i);
    EXPECT_EQ(test::readFile(opened[1].first), expected);

    // Seconds: 20 before and 20 after line 100 (10:16:30) take lines 97 to 101.
    w.tavrinDocument()->bookmarkStore().setLines({99}, true);
    logDialogs->incidentAnswers.push_back(IncidentWindowAnswer{1, "20", "20"});
    w.logNav().extractIncidentWindow();
    ASSERT_TRUE(loop().runUntil([&] { return opened.size() == 3; }));
    expected = lognav::IncidentNotes::windowHeader("app.log", 97, 101, "\n");
    for (int i = 97; i <= 101; ++i) expected += lineOf(i);
    EXPECT_EQ(test::readFile(opened[2].first), expected);

    // Edited while the dialog was open: refused.
    logDialogs->incidentAnswers.push_back(IncidentWindowAnswer{0, "1", "1"});
    // This hook runs after the command has prepared its request and before the answer comes back,
    // the only moment at which an edit can make the request out of date.
    logDialogs->beforeIncidentAnswer = [&] {
        auto& doc = *w.tavrinDocument();
        doc.applyEdit({0, 0}, "x", storage::Selection{0, 0});
    };
    w.logNav().extractIncidentWindow();
    EXPECT_EQ(banner(w),
              "The document was edited while the dialog was open. Run the command again.");
    // Still the three files from before, so the refused command wrote and opened nothing.
    EXPECT_EQ(opened.size(), 3u);
}

TEST_F(LogNavWindowTest, PanelsThroughTheWindow) {
    auto& w = open("app.log", timedLog());
    auto& store = w.tavrinDocument()->bookmarkStore();
    store.setLines({0, 3}, true);
    w.logNav().showBookmarksPanel();
    auto* panel = w.logNav().bookmarksPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), "Bookmarks: app.log");
    ASSERT_EQ(panel->rows(), (std::vector<int64_t>{0, 3}));
    EXPECT_EQ(panel->cellText(0, lognav::ui::BookmarksPanel::timeColumn), "2031-09-04 10:00:00");
    EXPECT_EQ(panel->cellText(0, lognav::ui::BookmarksPanel::levelColumn), "Error");
    EXPECT_EQ(panel->cellText(1, lognav::ui::BookmarksPanel::levelColumn), "Info");
    EXPECT_EQ(panel->cellText(1, lognav::ui::BookmarksPanel::textColumn),
              "2031-09-04T10:00:30Z INFO event 3");
    // The panel is already open, so the new row shows that it follows the bookmark store without
    // being opened again.
    store.toggle(7);
    EXPECT_EQ(panel->rows(), (std::vector<int64_t>{0, 3, 7}));
    panel->rowDoubleClicked(2);
    EXPECT_EQ(selectedLine(w), 7);

    w.logNav().showMarkersPanel();
    auto* markers = w.logNav().markersPanel();
    ASSERT_NE(markers, nullptr);
    // Added after the panel opened, so the row counted next must have come from the store's
    // change.
    w.tavrinDocument()->markerStore().add(lognav::Marker{"ERROR", true, false, 1});
    EXPECT_EQ(markers->tableView()->model()->rowCount(), 1);

    // A plain text file shows no time or level.
    auto& text = open("notes.txt", "2031-09-04T10:00:00Z ERROR not a log?\n");
    text.tavrinDocument()->bookmarkStore().toggle(0);
    auto info = text.logNav().bookmarkInfo(0);
    // The text begins with a stamp and a level, so it might be taken for a log. The test leaves
    // that open and checks the missing time and level only when it is not.
    if (!text.isLogDocument()) {
        ASSERT_TRUE(info);
        EXPECT_EQ(info->time, std::nullopt);
        EXPECT_EQ(info->level, std::nullopt);
    }
    EXPECT_EQ(text.logNav().bookmarkInfo(5), std::nullopt);
}

// "Markers…" of an editor view's context menu, triggered as the user would.
void triggerMarkersItem(editor::ui::EditorView& view) {
    const auto menu = view.menuForEvent();
    QAction* found = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == QStringLiteral("Markers\u2026")) found = action;
    // A failed ASSERT leaves only this helper, not the test that called it. The callers go on to
    // check that the panel exists and is visible, so they fail as well.
    ASSERT_NE(found, nullptr);
    ASSERT_TRUE(found->isEnabled());
    found->trigger();
}

TEST_F(LogNavWindowTest, TheEditorMenuOpensTheMarkersPanelFromEitherPane) {
    auto& w = open("app.log", timedLog());
    w.tavrinDocument()->markerStore().add(lognav::Marker{"ERROR", true, false, 1});
    // The panel is created on first use, so a panel found after the trigger was made by it.
    ASSERT_EQ(w.logNav().markersPanel(), nullptr);
    auto* first = w.editorView().editorView();
    ASSERT_NE(first, nullptr);
    triggerMarkersItem(*first);
    auto* markers = w.logNav().markersPanel();
    ASSERT_NE(markers, nullptr);
    EXPECT_TRUE(markers->isVisible());
    EXPECT_EQ(markers->tableView()->model()->rowCount(), 1);

    // The second pane of a split reaches the same panel.
    markers->hide();
    w.toggleSplitView();
    ASSERT_NE(w.splitEditorView(), nullptr);
    auto* second = w.splitEditorView()->editorView();
    ASSERT_NE(second, nullptr);
    triggerMarkersItem(*second);
    // The same pointer: the two panes share the window's one panel instead of each making its own.
    EXPECT_EQ(w.logNav().markersPanel(), markers);
    EXPECT_TRUE(markers->isVisible());
}

TEST_F(LogNavWindowTest, ThePointerIsAnArrowOverTheGutterAndATextCursorOverTheText) {
    auto& w = open("app.log", timedLog());
    auto* view = w.editorView().editorView();
    ASSERT_NE(view, nullptr);
    QWidget* viewport = view->pane()->viewport();
    const double gutter =
        w.editorView().renderer().gutterWidth(w.tavrinDocument()->snapshot().lines());
    // The cases need room for two points inside the gutter, at 2 and at its width less 1.
    ASSERT_GT(gutter, 4);
    const auto moveTo = [&](double x) {
        // The move is sent straight to the viewport and handled before sendEvent returns, so the
        // cursor can be read at once and the real mouse pointer plays no part.
        QMouseEvent move(QEvent::MouseMove, QPointF(x, 5), viewport->mapToGlobal(QPointF(x, 5)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        return viewport->cursor().shape();
    };
    // The points go from the gutter into the text and back. The last one checks that the arrow
    // returns after the text cursor, which a view that only ever switched one way would fail.
    const struct {
        double x;
        Qt::CursorShape shape;
    } cases[] = {
        {2, Qt::ArrowCursor},          {gutter - 1, Qt::ArrowCursor},
        {gutter + 1, Qt::IBeamCursor}, {gutter + 40, Qt::IBeamCursor},
        {1, Qt::ArrowCursor},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(moveTo(c.x), c.shape);
    }
}

TEST_F(LogNavWindowTest, ExtractIncidentWindowAcceptsGrowthByWholeLinesOnly) {
    // A followed log that grows while the dialog is open: whole lines after a
    // complete last line leave the request valid; growth that continues the
    // last line changes a line the dialog counted, so the command refuses.
    const struct {
        std::string name;
        std::string start;
        std::string appended;
        bool extracted;
    } cases[] = {
        {"whole.log", timedLog(), stamp(5000) + " INFO late\n", true},
        {"partial.log", timedLog() + stamp(4000) + " INFO cut", " short\n", false},
    };
    std::vector<std::pair<fs::path, std::string>> opened;
    host->onOpenExport = [&](const fs::path& path, const std::string& title,
                             const document::LargeFileOpenMode&) {
        opened.emplace_back(path, title);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list outlives the cases, so a file from the previous one would end the wait below
        // too early or look like an export that should not have happened.
        opened.clear();
        const fs::path path = dir / c.name;
        test::writeFile(path, c.start);
        auto& w = open(c.name, "", document::LargeFileOpenMode::tail(1'000'000));
        ASSERT_TRUE(w.tavrinDocument()->tail().isFollowing());
        // Around a bookmark: moving the caret up would pause following.
        w.tavrinDocument()->bookmarkStore().setLines({10}, true);
        logDialogs->incidentAnswers.push_back(IncidentWindowAnswer{0, "2", "2"});
        // The file grows while the dialog is open: one poll interval passes so that the tail
        // notices, and the pending work then brings the new text into the document before the
        // answer is returned.
        logDialogs->beforeIncidentAnswer = [&] {
            append(path, c.appended);
            loop().advance(document::DocumentTail::kPollInterval);
            loop().runPending();
        };
        w.statusBar()->clearMessage();
        w.logNav().extractIncidentWindow();
        // The hook refers to this round's path and case, so it is removed before they go out of
        // scope.
        logDialogs->beforeIncidentAnswer = nullptr;
        // Makes sure the growth did reach the document; otherwise the accepted case would pass
        // without testing anything.
        ASSERT_EQ(bytes(w), c.start + c.appended);
        if (c.extracted) {
            ASSERT_TRUE(loop().runUntil([&] { return !opened.empty(); }));
            const std::string text = test::readFile(opened[0].first);
            EXPECT_NE(text.find(" event 8\n"), std::string::npos);
            EXPECT_NE(text.find(" event 12\n"), std::string::npos);
            EXPECT_EQ(text.find(" event 13\n"), std::string::npos);
        } else {
            EXPECT_EQ(banner(w),
                      "The document was edited while the dialog was open. Run the command again.");
            // An export would arrive through the loop, so the loop runs once more before the test
            // concludes that none was made.
            loop().runPending();
            EXPECT_TRUE(opened.empty());
        }
    }
}

TEST_F(LogNavWindowTest, ATimeJumpOnABuildingIndexSaysSo) {
    // More lines than the index's first synchronous step, and the pool held:
    // the jump lands inside the indexed head and the report says the index
    // is still building.
    std::string log;
    // One line per second: line i is at 10:00:00 plus i seconds. The last stamp is 18:19:59, so
    // the log stays within one day.
    for (int i = 0; i < 30'000; ++i) log += stamp(i) + " INFO event " + std::to_string(i) + "\n";
    const fs::path path = dir / "building.log";
    test::writeFile(path, log);
    auto document =
        document::TavrinDocument::open(path, document::LargeFileOpenMode::wholeFileVirtual());
    ASSERT_TRUE(document.has_value());
    // The pool is held before the window exists, so that background indexing can't finish ahead of
    // the jump. The assertion on isComplete checks that the index really is partial.
    test::HeldPool held;
    EditorWindowController w(*document);
    ASSERT_FALSE(w.tavrinDocument()->snapshot().lines().isComplete);
    lognav::LogTimestampSettings iso;
    iso.timeZoneIdentifier = "UTC";
    w.tavrinDocument()->logTimestamps().setOverride(iso);
    // Second 5 is line index 5, far inside the part already indexed, so the jump itself is exact
    // and only the report mentions the index.
    goTo(w, "2031-09-04 10:00:05");
    EXPECT_EQ(selectedLine(w), 5);
    EXPECT_EQ(banner(w), "Line 6 at 2031-09-04 10:00:05 (index still building)");
    // This window is a local of the test and not one opened through the fixture, so the test frees
    // the pool and closes it itself.
    held.release();
    w.closeWindow();
}

TEST_F(LogNavWindowTest, TheBookmarksPanelTitleFollowsAMove) {
    auto& w = open("before.log", timedLog());
    w.logNav().showBookmarksPanel();
    auto* panel = w.logNav().bookmarksPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), "Bookmarks: before.log");
    // Renamed on disk only; nothing tells the window, which has to find out by itself. That is why
    // the title is waited for and not checked at once.
    fs::rename(dir / "before.log", dir / "after.log");
    ASSERT_TRUE(
        loop().runUntil([&] { return panel->windowTitle() == "Bookmarks: after.log"; }, 10));
}

}  // namespace
}  // namespace tavrin::window

namespace tavrin::window {
namespace {

// Row and column are 1-based and may be split by a colon or a comma. The column falls back to 1
// when it is absent or unreadable ("7:x" gives 7, 1). An empty part before the colon is passed
// over, so ":12" means row 12. A row of zero, a negative one or plain text gives no cell.
TEST(GoToCellTest, RowAndColumnTexts) {
    using P = std::optional<std::pair<int64_t, int64_t>>;
    struct Case {
        std::string text;
        P expected;
    };
    const Case cases[] = {
        {"5000:12", P{{5000, 12}}}, {"5000,12", P{{5000, 12}}}, {" 5000 ", P{{5000, 1}}},
        {":12", P{{12, 1}}},        {"7:x", P{{7, 1}}},         {"abc", std::nullopt},
        {"0", std::nullopt},        {"", std::nullopt},         {"-3:4", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LogNavCommands::parseGoToCell(c.text), c.expected) << c.text;
}

class LogNavCSVTest : public LogNavWindowTest {
protected:
    void waitForCSVIndex(EditorWindowController& controller) {
        // The index may not exist yet just after opening, so it is tested for null before it is
        // asked whether it is complete.
        ASSERT_TRUE(loop().runUntil([&] {
            loop().runPending();
            const auto& index = controller.csvMode().index();
            return index && index->isComplete();
        }));
        // One more pass lets work queued by the completion itself run before the test looks at the
        // grid.
        loop().runPending();
    }
    // A table of 50 records after its header ("rowN,N,x"), in CSV mode.
    static std::string fiftyRecords() {
        // 51 records in all: the header is record 0 and "rowN" is record N, so a typed row number,
        // the record index and the name in the text agree.
        std::string csv = "name,amount,note\n";
        for (int i = 1; i <= 50; ++i)
            csv += "row" + std::to_string(i) + "," + std::to_string(i) + ",x\n";
        return csv;
    }
};

TEST_F(LogNavCSVTest, GoToCellInCSVModeAndRecordsInText) {
    const std::string csv = fiftyRecords();
    auto& w = open("t.csv", csv);
    waitForCSVIndex(w);
    ASSERT_TRUE(w.isCSVModeActive);
    auto* grid = w.csvMode().grid();
    ASSERT_NE(grid, nullptr);

    logDialogs->goToAnswers.push_back("5:2");
    w.logNav().goToLine();
    EXPECT_EQ(logDialogs->goTo.back().title, "Go to Cell");
    EXPECT_EQ(logDialogs->goTo.back().placeholder, "row or row:column");
    EXPECT_EQ(grid->selection().selectedCell(), (csvui::GridCell{5, 1}));  // the header is record 0

    // Without a column the jump goes to the first one. Row 99 is cut to the last record, 50.
    logDialogs->goToAnswers.push_back("99");
    w.logNav().goToLine();
    EXPECT_EQ(grid->selection().selectedCell(), (csvui::GridCell{50, 0}));
    EXPECT_EQ(banner(w), "Row 99 doesn't exist \u2014 jumped to the last row");

    // A column past the last is out of range, not hidden: nothing moves.
    logDialogs->goToAnswers.push_back("3:9");
    w.logNav().goToLine();
    EXPECT_EQ(banner(w), "Column 9 doesn't exist");
    EXPECT_EQ(grid->selection().selectedCell(), (csvui::GridCell{50, 0}));

    // Only records 0 to 2 are left visible, so row 3 exists but can't be shown. The message names
    // the filter instead of calling the row missing.
    grid->rows().setVisibleRows(std::vector<int64_t>{0, 1, 2});
    logDialogs->goToAnswers.push_back("3:2");
    w.logNav().goToLine();
    EXPECT_EQ(banner(w), "Row 3 is hidden by the row filter");
    grid->rows().setVisibleRows(std::nullopt);

    // In the text view, r1 is the first data record (after the header).
    w.csvMode().toggle();
    ASSERT_FALSE(w.isCSVModeActive);
    goTo(w, "r1");
    EXPECT_EQ(w.activeEditorView().selection().head, csv.find("row1,"));
    // Records past the end are cut to the last one in the text view as well, and the caret goes to
    // the start of its line.
    goTo(w, "r60");
    EXPECT_EQ(banner(w), "Record 60 doesn't exist \u2014 jumped to the last record");
    EXPECT_EQ(w.activeEditorView().selection().head, csv.find("row50,"));
}

// Holds the record index's scan thread, and so the rebuild started here,
// until released: the window then has a record index that is not complete.
class HeldRecordScan {
public:
    explicit HeldRecordScan(CSVWindowMode& mode) {
        // A constructor can't use ASSERT, which returns from the function, so a missing queue is
        // reported through EXPECT.
        EXPECT_TRUE(mode.indexUpkeep().buildQueue());
        // The order matters: the waiting task is queued first and the rebuild lines up behind it
        // on the same queue. The task keeps its own copy of the shared future. The future may be
        // taken from the promise only once, which holds because this runs only in the constructor.
        mode.indexUpkeep().buildQueue()->async(
            [gate = gate_.get_future().share()] { gate.wait(); });
        mode.indexUpkeep().rebuild();
    }
    // A failed ASSERT leaves the test early; the scan thread is then still let go.
    ~HeldRecordScan() { release(); }
    void release() {
        // Setting a promise twice throws, and release() is called both by the tests and by the
        // destructor, so the flag lets only the first call through.
        if (!released_) gate_.set_value();
        released_ = true;
    }

private:
    std::promise<void> gate_;
    bool released_ = false;
};

// A record the index has not reached yet may well exist: Go to Cell and
// Go To r… wait for the index instead of jumping to the last record indexed
// so far, go there once it is indexed, and report a record missing only
// when the finished index falls short of it. A later jump replaces a
// waiting one.
TEST_F(LogNavCSVTest, AJumpPastTheIndexedRecordsWaitsForTheIndex) {
    const std::string csv = fiftyRecords();
    auto& w = open("t.csv", csv);
    // The first index has to finish so that the window is in CSV mode with a grid. Each case then
    // starts a rebuild of its own and holds it.
    waitForCSVIndex(w);
    ASSERT_TRUE(w.isCSVModeActive);
    auto& mode = w.csvMode();
    auto* grid = mode.grid();
    ASSERT_NE(grid, nullptr);
    // The pending jump is cleared both when it lands on its record and when the finished index
    // turns out too short, so this wait covers either outcome.
    auto waitForTheJump = [&] {
        EXPECT_TRUE(loop().runUntil([&] {
            loop().runPending();
            return !w.logNav().pendingRecordJump();
        }));
    };

    // The last case types two rows: 40 starts to wait and 7:3 takes its place, so the cell reached
    // is record 7, column index 2. An empty `after` means that the waiting message is gone once
    // the row is reached.
    const struct {
        std::vector<std::string> typed;  // the last one is the jump that counts
        int64_t pendingRecord;
        std::string waiting;
        csvui::GridCell landed;
        std::string after;
    } cells[] = {
        {{"5:2"}, 5, "Row 5 is not indexed yet \u2014 going there once it is", {5, 1}, ""},
        {{"99"},
         99,
         "Row 99 is not indexed yet \u2014 going there once it is",
         {50, 0},
         "Row 99 doesn't exist \u2014 jumped to the last row"},
        {{"40", "7:3"}, 7, "Row 7 is not indexed yet \u2014 going there once it is", {7, 2}, ""},
    };
    for (const auto& c : cells) {
        SCOPED_TRACE(c.typed.back());
        HeldRecordScan held(mode);
        // Checks that the rebuild is held; with a complete index the jump would go through at once
        // and nothing would wait.
        ASSERT_FALSE(mode.index()->isComplete());
        for (const auto& typed : c.typed) {
            logDialogs->goToAnswers.push_back(typed);
            w.logNav().goToLine();
        }
        EXPECT_EQ(banner(w), c.waiting);
        EXPECT_EQ(w.logNav().pendingRecordJump(), c.pendingRecord);
        // The rebuild cleared the selection and the waiting jump leaves it so.
        EXPECT_EQ(grid->selection().selectedCell(), std::nullopt);
        // Must come before the wait, since the index can't complete while the scan thread is held.
        held.release();
        waitForTheJump();
        EXPECT_EQ(grid->selection().selectedCell(), c.landed);
        EXPECT_EQ(banner(w), c.after);
    }

    // Records in the text view: r1 is the first data record.
    mode.toggle();
    ASSERT_FALSE(w.isCSVModeActive);
    const struct {
        std::string typed;
        std::string waiting;
        std::string landsOn;
        std::string after;
    } records[] = {
        {"r10", "Record 10 is not indexed yet \u2014 going there once it is", "row10,", ""},
        {"r60", "Record 60 is not indexed yet \u2014 going there once it is", "row50,",
         "Record 60 doesn't exist \u2014 jumped to the last record"},
    };
    for (const auto& c : records) {
        SCOPED_TRACE(c.typed);
        // Back to the start, so that a head of 0 below shows that the waiting jump has not moved
        // the caret.
        w.activeEditorView().setSelection({0, 0});
        HeldRecordScan held(mode);
        goTo(w, c.typed);
        EXPECT_EQ(banner(w), c.waiting);
        EXPECT_EQ(w.activeEditorView().selection().head, 0u);
        held.release();
        waitForTheJump();
        EXPECT_EQ(w.activeEditorView().selection().head, csv.find(c.landsOn));
        EXPECT_EQ(banner(w), c.after);
    }

    // A jump of another kind replaces a waiting one.
    {
        HeldRecordScan held(mode);
        goTo(w, "r20");
        ASSERT_TRUE(w.logNav().pendingRecordJump());
        // A plain line number needs no record index, so it is carried out at once and drops the
        // waiting r20.
        goTo(w, "3");
        EXPECT_FALSE(w.logNav().pendingRecordJump());
        held.release();
        // The index is allowed to finish before the check. Had r20 survived, it would now have
        // moved the caret to line index 20 instead of leaving it at 2.
        waitForCSVIndex(w);
        EXPECT_EQ(selectedLine(w), 2);
    }
}

}  // namespace
}  // namespace tavrin::window
