#pragma once
// The log commands of an editor window: Go To and Go to Time, the jump to a
// time with its report, Timestamp Format…, the bookmarks and markers panels,
// the bookmark note dialog and Extract Incident Window. The engines are in
// lognav; this class takes the snapshots, runs the dialogs through their
// presenter and moves the active pane. Main thread only.

#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lognav/CompiledLogSeverityRules.h"
#include "lognav/GoToTarget.h"
#include "lognav/GoToTargets.h"
#include "lognav/LogTimeNavigator.h"
#include "lognav/ui/BookmarksPanel.h"
#include "lognav/ui/LogNavDialogs.h"
#include "lognav/ui/MarkersPanel.h"
#include "platform/MessageSeverity.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "window/ActionRegistry.h"
#include "window/FeaturePorts.h"
#include "window/WindowPorts.h"

namespace tavrin::csv {
class CSVRecordIndex;
}

namespace tavrin::document {
class TavrinDocument;
}

namespace tavrin::window {

class LogNavCommands {
public:
    // A jump suspends `filter` when it hides the line; bookmarks go
    // through `lineCommands`.
    LogNavCommands(WindowText& text, WindowJobs& jobs, WindowShell& shell, WindowViewModes& modes,
                   WindowLineFilter& filter, WindowLineJumps& lineCommands);
    ~LogNavCommands();
    LogNavCommands(const LogNavCommands&) = delete;
    LogNavCommands& operator=(const LogNavCommands&) = delete;

    // The presenter of the dialogs (the shared one unless replaced).
    std::shared_ptr<lognav::ui::LogNavDialogs> dialogs;

    // The commands' names.
    static constexpr std::string_view kGoToLineAction = "goToLine:";
    static constexpr std::string_view kGoToTimeAction = "goToTime:";
    static constexpr std::string_view kShowLogTimestampFormatAction = "showLogTimestampFormat:";
    static constexpr std::string_view kShowBookmarksPanelAction = "showBookmarksPanel:";
    static constexpr std::string_view kEditBookmarkNoteAction = "editBookmarkNote:";
    static constexpr std::string_view kExtractIncidentWindowAction = "extractIncidentWindow:";
    static constexpr std::string_view kShowMarkersPanelAction = "showMarkersPanel:";

    // Runs the command of that name (trailing ':' ignored); false for a
    // name that is none of the above.
    bool perform(std::string_view action);
    // Whether the command is enabled in the window now: the time commands
    // need a log (Go to Time also its timestamps), the bookmark note, the
    // bookmarks panel and incident windows the text panes.
    bool validate(std::string_view action) const;
    // Registers the commands, each run only while validate() enables it.
    // The titles and default keys of the commands registerActions() registers.
    static platform::ActionSpecs actionSpecs();
    void registerActions(ActionRegistry& registry);

    // ---- Go To ----
    bool goToPrefersTime = false;
    void goToLine();
    void goToTime();
    void carryOut(const lognav::GoToTarget& target);
    void goToByte(uint64_t byte);
    void goToCell();
    // The Go to Cell jump to a 1-based row and column.
    void jumpToCell(int64_t row, int64_t column);
    // The Go To jump to a 1-based record of the record index (records as
    // lines without one).
    void goToRecord(int64_t record);
    // The record (0-based, the header row counted) a jump waits for while
    // the record index is built; none when no jump waits.
    std::optional<int64_t> pendingRecordJump() const;
    // "5000", "5000:12" or "5000,12" as a 1-based row and column; none when
    // there is no row from 1.
    static std::optional<std::pair<int64_t, int64_t>> parseGoToCell(std::string_view text);
    // Selects a cell of the grid and scrolls it into view; false when the
    // record is hidden by the row filter or the column does not exist.
    bool revealCell(int64_t record, int64_t column);
    void goToTimeTarget(const lognav::GoToTarget::TimeTarget& target);
    void goToTimeOffset(double seconds);
    // The time of the log record that holds the caret's line.
    std::optional<lognav::LogInstant> timestampNearCaret(
        const lognav::LogTimestampSettings& settings);
    // Selects the first line at or after the time and reports where it landed.
    void jumpToTime(lognav::LogInstant target, const lognav::LogTimestampSettings& settings);
    // The formatter of bookmark times (one kept, per zone).
    std::shared_ptr<const lognav::LogTimeFormatter> logTimeFormatter(const icu::TimeZone& zone);

    // ---- Lines ----
    // Selects a 0-based line (clamped, with its messages) in the active pane.
    void jumpToLine(int64_t line);
    // The line of the active pane's caret; none without lines.
    std::optional<int64_t> caretLine() const;
    // Time, level and the first 200 bytes of a line; none outside the document.
    std::optional<lognav::ui::BookmarkRowInfo> bookmarkInfo(int64_t line);

    // ---- Timestamp format ----
    void showLogTimestampFormat();

    // ---- Bookmarks ----
    void showBookmarksPanel();
    void updateBookmarksPanelTitle();
    void editBookmarkNote();
    lognav::ui::BookmarksPanel* bookmarksPanel() const { return bookmarksPanel_; }

    // ---- Incident windows ----
    void extractIncidentWindow();

    // ---- Markers ----
    void showMarkersPanel();
    lognav::ui::MarkersPanel* markersPanel() const { return markersPanel_; }

    // The window closes: panels close (a note edit is committed first).
    void windowWillClose();

private:
    struct PanelHost;
    // A jump to a record past the ones the record index holds so far: made
    // once the index reaches the record, or completes short of it.
    struct RecordWait {
        int64_t record = 0;
        std::string message;
        std::function<void()> jump;
    };
    void waitForRecord(int64_t record, const std::string& what, std::function<void()> jump);
    void recordIndexAdvanced(const csv::CSVRecordIndex& index);
    // A new jump replaces one waiting for either index.
    void dropWaitingJumps();
    lognav::LogSnapshotLineSource lineSource() const;
    void showMessage(const std::string& text, bool persistent = false,
                     platform::MessageSeverity severity = platform::MessageSeverity::neutral);
    void showWarning(const std::string& text, bool persistent = false) {
        showMessage(text, persistent, platform::MessageSeverity::warning);
    }
    void placeCaret(uint64_t offset, int64_t line);
    void runIncidentDialog(lognav::ui::IncidentWindowRequest request, std::vector<int64_t> events,
                           storage::LineIndexSnapshot lines, uint64_t generation, uint64_t length);
    const lognav::CompiledLogSeverityRules& severityRules();
    // The converter and zone of the current settings, made once per change.
    const lognav::LogTimestampConverter& converterFor(const lognav::LogTimestampSettings& settings);

    WindowText& text_;
    WindowJobs& windowJobs_;
    WindowShell& shell_;
    WindowViewModes& modes_;
    WindowLineFilter& filter_;
    WindowLineJumps& lineCommands_;
    lognav::LogTimeFormatterCache formatterCache_;
    std::shared_ptr<const lognav::CompiledLogSeverityRules> rules_;
    std::unique_ptr<lognav::LogTimestampConverter> converter_;
    std::unique_ptr<icu::TimeZone> converterZone_;
    std::shared_ptr<PanelHost> panelHost_;
    QPointer<lognav::ui::BookmarksPanel> bookmarksPanel_;
    QPointer<lognav::ui::MarkersPanel> markersPanel_;
    platform::ObserverTokens observers_;
    std::optional<RecordWait> recordWait_;
    // Listening to the CSV mode's index once a jump has waited for it.
    platform::ObserverToken recordIndexToken_;
    // The dialogs' answers reach the commands only while they exist.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
