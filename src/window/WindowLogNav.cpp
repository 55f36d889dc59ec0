/*
 * Carries out a window's go-to, bookmark, marker, timestamp-format and incident-extraction
 * commands. An action name is looked up in one table and its method run, often by opening a dialog
 * whose answer arrives later in a guarded callback. Go To text is parsed into a target, and
 * carryOut sends it on as a line, byte, record or time jump. Jumps to records that are not indexed
 * yet share one waiting slot, which index progress releases. Compiled severity rules and the
 * timestamp converter are cached between calls, and windowWillClose must end the subscriptions
 * before the panels close.
 */
#include "window/WindowLogNav.h"

#include <QMainWindow>

#include <unicode/timezone.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>

#include "csv/CSVRecordIndex.h"
#include "csvui/CSVGridView.h"
#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"
#include "editor/ui/PanelPlacement.h"
#include "findui/FilterController.h"
#include "lognav/IncidentNotes.h"
#include "lognav/LogNavChoices.h"
#include "platform/ByteCountFormatter.h"
#include "platform/Paths.h"
#include "render/SeverityTint.h"
#include "render/ui/ViewportRenderer.h"
#include "window/LineRanges.h"
#include "window/StatusBarView.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace {

using lognav::GoToTarget;
using lognav::LogInstant;
using lognav::LogTimeNavigator;

// Stands alone as a warning in the time jumps and also begins the longer one in goToTime, so it
// carries no full stop.
constexpr const char* kNoTimestamps = "No timestamps recognized in this document";
constexpr const char* kLogIndexBuilding =
    "The line index is still being built \u2014 try again when it finishes";
constexpr int64_t kPreviewBytes = 200;
// Log lines are read this far because the severity check looks past the 200 bytes that the preview
// shows.
constexpr uint64_t kSeverityPreviewBytes = 4096;

// Drops one trailing colon, so callers may pass an action name with or without it.
std::string logActionName(std::string_view action) {
    std::string name(action);
    if (!name.empty() && name.back() == ':') name.pop_back();
    return name;
}

std::string trimmed(std::string text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && isSpace(text.back())) text.pop_back();
    // For text that is all blanks the loop above has already emptied the string, so this stays 0
    // and an empty string is returned.
    size_t first = 0;
    while (first < text.size() && isSpace(text[first])) ++first;
    return text.substr(first);
}

// The year is counted in UTC, as system_clock is, so around New Year it can differ from the local
// calendar year.
int64_t currentYear() {
    const auto now = std::chrono::system_clock::now();
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
    return static_cast<int>(ymd.year());
}

}  // namespace

// The bookmarks panel's window, held weakly by the panel.
struct LogNavCommands::PanelHost final : lognav::ui::BookmarksPanelHost {
    // Keeps a plain reference, so the commands object must outlive every use of this host.
    explicit PanelHost(LogNavCommands& commands) : commands(commands) {}
    lognav::BookmarkStore& bookmarkStore() override {
        return commands.text_.document()->bookmarkStore();
    }
    std::string documentDisplayName() const override {
        return commands.text_.document()->displayName();
    }
    std::optional<lognav::ui::BookmarkRowInfo> bookmarkInfo(int64_t line) override {
        return commands.bookmarkInfo(line);
    }
    void jumpToLine(int64_t line) override { commands.jumpToLine(line); }
    void extractIncidentWindow() override { commands.extractIncidentWindow(); }
    LogNavCommands& commands;
};

// Subscribes to the document's changes at once, although the panels are created on first show;
// that is why the callbacks test the panel pointer first. The callbacks capture this, so the
// subscriptions held in observers_ must not outlast this object.
LogNavCommands::LogNavCommands(WindowText& text, WindowJobs& jobs, WindowShell& shell,
                               WindowViewModes& modes, WindowLineFilter& filter,
                               WindowLineJumps& lineCommands)
    : dialogs(lognav::ui::LogNavDialogs::shared()),
      text_(text),
      windowJobs_(jobs),
      shell_(shell),
      modes_(modes),
      filter_(filter),
      lineCommands_(lineCommands) {
    auto& document = *text_.document();
    observers_.push_back(document.bookmarkStore().onChanged.add([this] {
        if (bookmarksPanel_) bookmarksPanel_->requestReload();
    }));
    observers_.push_back(document.markerStore().onChanged.add([this] {
        if (markersPanel_) markersPanel_->reload();
    }));
    // Refreshes the visible rows instead of reloading the list, for events that change what a row
    // shows, such as its text, time or level. It is copied into several subscriptions.
    auto refreshCells = [this] {
        if (bookmarksPanel_) bookmarksPanel_->refreshVisibleRows();
    };
    observers_.push_back(document.events().onLogRulesChanged.add([this, refreshCells] {
        // The compiled rules go before the refresh. In the other order the rows would be
        // classified with the old rules again.
        rules_.reset();
        refreshCells();
    }));
    // No cache is reset here, because converterFor compares settings on each call and rebuilds its
    // converter when they differ.
    observers_.push_back(document.events().onLogTimestampSettingsChanged.add(refreshCells));
    observers_.push_back(document.events().onLinesEdited.add(
        [refreshCells](int64_t, int64_t, int64_t) { refreshCells(); }));
    observers_.push_back(
        document.events().onBulkLinesEdited.add([refreshCells](const auto&) { refreshCells(); }));
    // A file found at a new path: the panel's title follows its name.
    observers_.push_back(document.events().onExternalLifecycleEvent.add(
        [this](document::TavrinDocument::ExternalLifecycleEvent event) {
            if (event == document::TavrinDocument::ExternalLifecycleEvent::movedOrRenamed)
                updateBookmarksPanelTitle();
        }));
    if (auto* view = text_.editorView().editorView())
        view->onShowMarkersPanel = [this] { showMarkersPanel(); };
}

// Both panels are deleted here although they have the window as parent, so that neither outlives
// this object, which the bookmarks panel reaches through its host.
LogNavCommands::~LogNavCommands() {
    if (bookmarksPanel_) delete bookmarksPanel_.data();
    if (markersPanel_) delete markersPanel_.data();
}

namespace {

struct LogCommand {
    std::string_view name;
    void (LogNavCommands::*run)();
};

// The lookup adds a colon to the requested name, so the names in this table must end in one to be
// found.
constexpr std::array<LogCommand, 7> kLogCommands = {{
    {LogNavCommands::kGoToLineAction, &LogNavCommands::goToLine},
    {LogNavCommands::kGoToTimeAction, &LogNavCommands::goToTime},
    {LogNavCommands::kShowLogTimestampFormatAction, &LogNavCommands::showLogTimestampFormat},
    {LogNavCommands::kShowBookmarksPanelAction, &LogNavCommands::showBookmarksPanel},
    {LogNavCommands::kEditBookmarkNoteAction, &LogNavCommands::editBookmarkNote},
    {LogNavCommands::kExtractIncidentWindowAction, &LogNavCommands::extractIncidentWindow},
    {LogNavCommands::kShowMarkersPanelAction, &LogNavCommands::showMarkersPanel},
}};

// Normalises the name first: "name" and "name:" both become "name:" before the search. The result
// points into the constant table, so it stays valid, and it is null for an action that is not
// handled here.
const LogCommand* logCommand(std::string_view action) {
    const std::string name = logActionName(action) + ":";
    const auto command = std::ranges::find(kLogCommands, name, &LogCommand::name);
    return command == kLogCommands.end() ? nullptr : &*command;
}

}  // namespace

// Returns true when the action belongs to this table, whatever the method then did. It does not
// call validate, so the methods check their own preconditions and warn.
bool LogNavCommands::perform(std::string_view action) {
    const LogCommand* command = logCommand(action);
    if (!command) return false;
    (this->*command->run)();
    return true;
}

// Tells whether a command can run now. An unknown action is reported as not available.
bool LogNavCommands::validate(std::string_view action) const {
    const LogCommand* command = logCommand(action);
    if (!command) return false;
    const std::string_view name = command->name;
    // These three work on text lines and are off in CSV mode. Go To stays on there, because
    // goToLine turns into Go to Cell.
    if (name == kEditBookmarkNoteAction || name == kShowBookmarksPanelAction ||
        name == kExtractIncidentWindowAction)
        return !modes_.csvModeActive();
    const auto& language = text_.editorView().renderer().syntaxLanguage();
    const bool isLog = language && language->isLog;
    if (name == kShowLogTimestampFormatAction) return isLog;
    // A time jump needs both a log language and recognized or chosen timestamp settings; a log
    // without them keeps Timestamp Format available, where a format can be picked.
    if (name == kGoToTimeAction)
        return isLog && text_.document()->logTimestamps().settings().has_value();
    return true;
}

// Covers the same seven actions as kLogCommands. An action added to that table needs an entry here
// too for its title and shortcut.
platform::ActionSpecs LogNavCommands::actionSpecs() {
    static constexpr platform::ActionSpec kSpecs[] = {
        {kGoToLineAction, "Go To\u2026", "Ctrl+L"},
        {kGoToTimeAction, "Go to Time\u2026"},
        {kShowBookmarksPanelAction, "Bookmarks Panel", "Ctrl+Shift+B"},
        {kEditBookmarkNoteAction, "Note for Line\u2026"},
        {kExtractIncidentWindowAction, "Extract Incident Window\u2026"},
        {kShowMarkersPanelAction, "Markers\u2026"},
        {kShowLogTimestampFormatAction, "Timestamp Format\u2026"},
    };
    return kSpecs;
}

// Registers each command with a state callback and a run callback. Both capture this, and the
// captured name refers to constant storage, so it needs no copy.
void LogNavCommands::registerActions(ActionRegistry& registry) {
    for (const auto& command : kLogCommands) {
        const std::string_view name = command.name;
        registry.add(
            name, [this, name](int) { return ActionState{validate(name)}; },
            [this, name, run = command.run](int) {
                // Checked again at the moment of running, since the mode or the timestamp settings
                // may have changed after the state was last asked for.
                if (validate(name)) (this->*run)();
            });
    }
}

void LogNavCommands::showMessage(const std::string& text, bool persistent,
                                 platform::MessageSeverity severity) {
    // Without a status bar the message is dropped, and the command itself goes on.
    if (auto* bar = text_.statusBar())
        bar->showMessage(text, persistent, StatusBarView::kMessageSeconds, severity);
}

// Lines and pieces come from one snapshot, so the line offsets fit the bytes they are used on.
// Taking them from two snapshots could pair offsets with edited text.
lognav::LogSnapshotLineSource LogNavCommands::lineSource() const {
    const auto snapshot = text_.document()->snapshot();
    return {snapshot.lines(), snapshot.pieces()};
}

// Compiles the rules on first use and keeps them until onLogRulesChanged resets them. The returned
// reference should not be held across such a change.
const lognav::CompiledLogSeverityRules& LogNavCommands::severityRules() {
    if (!rules_)
        rules_ = std::make_shared<const lognav::CompiledLogSeverityRules>(
            text_.document()->logSeverityRules());
    return *rules_;
}

// Rebuilds the converter when the settings differ from those it was made with, so reading many
// bookmark rows in turn costs one build. The reference holds until a call with other settings.
const lognav::LogTimestampConverter& LogNavCommands::converterFor(
    const lognav::LogTimestampSettings& settings) {
    if (!converter_ || converter_->settings() != settings) {
        converter_ = std::make_unique<lognav::LogTimestampConverter>(settings);
        // Set together with the converter, so after this method returns the cached zone belongs to
        // the same settings.
        converterZone_ = settings.resolvedTimeZone();
    }
    return *converter_;
}

// ---- Lines ----

void LogNavCommands::jumpToLine(int64_t line) {
    // The window's own jump: clamped with its message, folds opened, a
    // hiding filter suspended, three lines of context.
    lineCommands_.jumpToLine(line);
}

std::optional<int64_t> LogNavCommands::caretLine() const {
    const auto snapshot = text_.document()->snapshot();
    const auto& lines = snapshot.lines();
    const int64_t count = lines.lineCount();
    if (count < 1) return std::nullopt;
    const uint64_t caret = text_.activeEditorView().selection().head;
    // The clamp keeps the result a valid line number even if the lookup gives one outside the
    // snapshot.
    return std::clamp<int64_t>(lines.line(caret).value_or(0), 0, count - 1);
}

// Builds one row for the bookmarks panel. An unknown line gives no row; a document that is not a
// log gives the preview text alone; a log adds a time and a level where they are found.
std::optional<lognav::ui::BookmarkRowInfo> LogNavCommands::bookmarkInfo(int64_t line) {
    const auto snapshot = text_.document()->snapshot();
    const auto& lines = snapshot.lines();
    const auto& pieces = snapshot.pieces();
    if (line < 0 || line >= lines.lineCount()) return std::nullopt;
    const auto start = lines.lineStart(line);
    if (!start) return std::nullopt;
    // If the end of the line isn't known, the read may run to the end of the document, still
    // capped by the byte limit below.
    const uint64_t end = lines.lineEnd(line).value_or(pieces.totalLength);
    lognav::ui::BookmarkRowInfo info;
    // One read serves the preview, the stamp and the severity.
    const bool isLog = text_.isLogDocument();
    // A 10,000-byte log line is read up to byte 4096, while the same line in a plain document is
    // read up to byte 200.
    const uint64_t want = isLog ? kSeverityPreviewBytes : kPreviewBytes;
    const auto bytes = pieces.bytes({*start, std::min(end, *start + want)});
    const std::span<const uint8_t> all(bytes);
    // The span holds up to 204 bytes while the limit passed is 200, so lineText can see four bytes
    // past the cut.
    info.text = trimmed(lognav::IncidentNotes::lineText(
        all.first(std::min<size_t>(all.size(), kPreviewBytes + 4)), kPreviewBytes));
    if (!isLog) return info;
    if (const auto& settings = text_.document()->logTimestamps().settings()) {
        // The converter is given just the start of the line, so a time further into the line is
        // not used as its stamp.
        const auto prefix = all.first(std::min(all.size(), LogTimeNavigator::kPrefixBytes));
        const auto& converter = converterFor(*settings);
        if (auto instant = converter.timestamp(prefix.data(), prefix.size()))
            info.time = logTimeFormatter(*converterZone_)->format(*instant);
    }
    // Classifies the bytes read above, so a level word beyond the first 4096 bytes of a long line
    // does not count.
    const auto level = severityRules().classify(all.data(), all.size());
    if (level != lognav::LogSeverity::none) info.level = std::string(lognav::displayName(level));
    return info;
}

// ---- Go To ----

void LogNavCommands::goToTime() {
    if (!text_.document()->logTimestamps().settings()) {
        showWarning(std::string(kNoTimestamps) +
                    " \u2014 Go to Time needs a log with a timestamp at the start of its lines");
        return;
    }
    // Tells goToLine to use the time wording. Both commands share one dialog and one parser, so a
    // line number typed under "Go to Time" works as well.
    goToPrefersTime = true;
    goToLine();
}

void LogNavCommands::goToLine() {
    if (modes_.csvModeActive()) {
        goToCell();
        return;
    }
    const bool prefersTime = goToPrefersTime;
    // Cleared before the dialog opens, so the next plain Go To gets its own title back.
    goToPrefersTime = false;
    const bool hasTimestamps = text_.document()->logTimestamps().settings().has_value();
    lognav::ui::GoToDialogRequest request;
    request.title = prefersTime ? "Go to Time" : "Go To";
    request.informative =
        hasTimestamps
            ? "A line number, a percentage (50%), a byte offset (b1234), a record (r1234), or a "
              "time in this log: 12:34:56, 2026-09-04 12:34, or +5m / -30s from the caret's line."
            : "A line number, a percentage of the file (50%), a byte offset (b1234), or a record "
              "(r1234). Line and record numbers refer to the original document.";
    request.placeholder = hasTimestamps || prefersTime ? lognav::ui::kGoToTimePlaceholder
                                                       : lognav::ui::kGoToPlaceholder;
    // The answer comes through a callback and may arrive after the window has closed, hence the
    // test there. An answer without text leaves the caret and any waiting jump alone.
    dialogs->runGoTo(shell_.window(), request,
                     alive_.guard([this](std::optional<std::string> text) {
                         if (shell_.isClosed() || !text) return;
                         auto result = GoToTarget::parse(*text);
                         if (auto* failure = std::get_if<GoToTarget::ParseFailure>(&result)) {
                             showWarning(lognav::goToFailureMessage(*failure));
                             return;
                         }
                         carryOut(std::get<GoToTarget>(result));
                     }));
}

void LogNavCommands::carryOut(const GoToTarget& target) {
    // A newer target replaces older waiting jumps; otherwise one of them could fire later and move
    // the caret away from here.
    dropWaitingJumps();
    auto& document = *text_.document();
    switch (target.kind) {
        case GoToTarget::Kind::line:
            jumpToLine(target.line - 1);
            return;
        case GoToTarget::Kind::percent: {
            const auto snapshot = document.snapshot();
            auto plan =
                lognav::planPercentTarget(target.percent, snapshot.pieces(), snapshot.lines());
            if (!plan) return;
            if (plan->message) showWarning(*plan->message);
            jumpToLine(plan->line);
            return;
        }
        case GoToTarget::Kind::byte:
            goToByte(target.byte);
            return;
        case GoToTarget::Kind::record:
            goToRecord(target.line);
            return;
        case GoToTarget::Kind::time:
            goToTimeTarget(target.time);
            return;
        case GoToTarget::Kind::timeOffset:
            goToTimeOffset(target.offsetSeconds());
            return;
    }
}

// Jumps to a record counted from 1, with the header row left out of the count. It either waits for
// the index, falls back to lines when there is no index, or moves to the start of the record
// through goToByte.
void LogNavCommands::goToRecord(int64_t record) {
    const auto& index = modes_.csvTable().index();
    // The index counts a header as its entry 0. Record 1 is therefore entry 1 in a table with a
    // header and entry 0 in one without.
    const int64_t i = record - 1 + (modes_.csvTable().hasHeaderRow() ? 1 : 0);
    // While the index is built, a record past the ones indexed so far may
    // well exist: the jump waits for the index instead of calling it missing.
    if (index && !index->isComplete() && i >= index->rowCount()) {
        // The callback runs this whole method again instead of keeping the computed entry, so a
        // header setting changed while waiting is taken into account.
        waitForRecord(i, "Record " + platform::formatGroupedInteger(record),
                      [this, record] { goToRecord(record); });
        return;
    }
    const int64_t count = index ? index->rowCount() : 0;
    if (count == 0) {
        showWarning("No record index for this document \u2014 treating records as lines");
        jumpToLine(record - 1);
        return;
    }
    if (i >= count)
        showWarning("Record " + platform::formatGroupedInteger(record) +
                    " doesn't exist \u2014 jumped to the last record");
    // With 100 entries, a request for entry 499 becomes 99, the last one. The lower bound keeps a
    // number below the first record from going negative.
    const int64_t k = std::max<int64_t>(0, std::min(count - 1, i));
    if (auto bounds = index->recordBounds(k, false))
        goToByte(static_cast<uint64_t>(std::max<int64_t>(0, bounds->start)));
}

// There is one waiting slot, so a new wait replaces an older one along with its message and jump.
void LogNavCommands::waitForRecord(int64_t record, const std::string& what,
                                   std::function<void()> jump) {
    recordWait_ = RecordWait{record, what + " is not indexed yet \u2014 going there once it is",
                             std::move(jump)};
    // Shown as persistent, because nothing tells how long indexing will take; recordIndexAdvanced
    // removes it.
    showMessage(recordWait_->message, true);
    // Subscribes once and keeps the token after the wait is over. Later progress calls then return
    // early while nothing waits.
    if (!recordIndexToken_.isActive()) {
        recordIndexToken_ = modes_.csvTable().observeIndex(
            [this](const csv::CSVRecordIndex& index) { recordIndexAdvanced(index); });
    }
}

void LogNavCommands::recordIndexAdvanced(const csv::CSVRecordIndex& index) {
    if (!recordWait_ || shell_.isClosed()) return;
    // Entry 5000 is released when the index holds at least 5001 entries. A complete index also
    // ends the wait, even if the entry doesn't exist, and the repeated jump then reports that.
    if (!index.isComplete() && recordWait_->record >= index.rowCount()) return;
    // The wait is moved out and the slot cleared before the jump runs, since the jump may itself
    // drop or replace the waiting entry. Calling it from inside the slot could destroy the
    // function while it runs.
    RecordWait wait = std::move(*recordWait_);
    recordWait_.reset();
    // The waiting message goes unless another has replaced it meanwhile.
    if (StatusBarView* bar = text_.statusBar(); bar && bar->banner == wait.message)
        bar->clearMessage();
    wait.jump();
}

// This is the entry number in the index, counted from 0 with a header included, not the number the
// user typed.
std::optional<int64_t> LogNavCommands::pendingRecordJump() const {
    return recordWait_ ? std::optional(recordWait_->record) : std::nullopt;
}

void LogNavCommands::dropWaitingJumps() {
    recordWait_.reset();
    lineCommands_.dropPendingJump();
}

// The offset decides where the caret goes; the line is used for the filter check and its message,
// so the two must belong together.
void LogNavCommands::placeCaret(uint64_t offset, int64_t line) {
    WindowPane& pane = text_.activeEditorView();
    if (const auto& projection = pane.renderer().filterProjection;
        projection && !projection->isVisible(line)) {
        // Suspended before the caret is set, so that the caret doesn't land on a line the view
        // isn't showing.
        filter_.controller().suspend();
        showMessage("Line " + std::to_string(line + 1) +
                    " is hidden by the filter \u2014 filter suspended");
    }
    // Both ends are equal, which makes a bare caret without selected text. Scrolling comes
    // afterwards because it follows the caret's new place.
    pane.setSelection({offset, offset});
    if (auto* view = pane.editorView()) view->scrollCaretIntoView();
}

void LogNavCommands::goToByte(uint64_t byte) {
    const auto snapshot = text_.document()->snapshot();
    auto plan = lognav::planByteTarget(byte, snapshot.pieces(), snapshot.lines());
    if (!plan) return;
    for (const auto& message : plan->messages) showWarning(message);
    // A plan with a frontier line goes to that line through jumpToLine, and its exact offset is
    // not used.
    if (plan->frontierLine) {
        jumpToLine(*plan->frontierLine);
        return;
    }
    if (plan->line) placeCaret(plan->offset, *plan->line);
}

void LogNavCommands::goToCell() {
    lognav::ui::GoToDialogRequest request;
    request.title = "Go to Cell";
    request.informative =
        "A row number (5000), or row:column (5000:12). Rows and columns are 1-based.";
    request.placeholder = "row or row:column";
    dialogs->runGoTo(shell_.window(), request,
                     alive_.guard([this](std::optional<std::string> text) {
                         if (shell_.isClosed() || !text) return;
                         if (auto cell = parseGoToCell(*text))
                             jumpToCell(cell->first, cell->second);
                     }));
}

// Takes a row and column counted from 1, the row without the header. It warns about a missing
// column, waits for a row not indexed yet, and otherwise selects the nearest existing row.
void LogNavCommands::jumpToCell(int64_t row, int64_t column) {
    dropWaitingJumps();
    auto* grid = modes_.csvTable().grid();
    const auto& index = modes_.csvTable().index();
    if (!grid || !index) return;
    // A column past the table's last is out of range, whatever the row.
    if (column > grid->columnCount()) {
        showWarning("Column " + platform::formatGroupedInteger(column) + " doesn't exist");
        return;
    }
    const bool header = modes_.csvTable().hasHeaderRow();
    // Row 5000 is entry 5000 when the table has a header and entry 4999 when it has none.
    const int64_t i = row - 1 + (header ? 1 : 0);
    const int64_t count = index->rowCount();
    // While the index is built, a row past the ones indexed so far may well
    // exist: the jump waits for the index instead of calling it missing.
    if (!index->isComplete() && i >= count) {
        // The window may have left the grid meanwhile: the jump then lapses.
        waitForRecord(i, "Row " + platform::formatGroupedInteger(row), [this, row, column] {
            if (modes_.csvModeActive()) jumpToCell(row, column);
        });
        return;
    }
    int64_t tried = row;
    if (i >= count) {
        showWarning("Row " + platform::formatGroupedInteger(row) +
                    " doesn't exist \u2014 jumped to the last row");
        // Turns the last entry back into the number the user would type, for the filter warning
        // below. With 101 entries the last row is 100 if the first entry is a header, and 101 if
        // not.
        tried = header ? count - 1 : count;
    }
    // For an empty index count - 1 is -1, which the lower bound turns into 0.
    const int64_t record = std::max<int64_t>(0, std::min(count - 1, i));
    // The column was checked against the table above, so a typed column of 0 or less is what the
    // lower bound catches here, moving it to the first column.
    if (!revealCell(record, std::max<int64_t>(0, column - 1)))
        showWarning("Row " + platform::formatGroupedInteger(tried) +
                    " is hidden by the row filter");
}

// Reads "5000:12" or "5000,12" as row 5000, column 12, and "5000" as row 5000, column 1. A row
// that is missing, unreadable or below 1 gives nothing, while pieces after the second are ignored.
std::optional<std::pair<int64_t, int64_t>> LogNavCommands::parseGoToCell(std::string_view text) {
    const auto trimmedText = lognav::trimHorizontalSpace(text);
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : trimmedText) {
        if (c == ':' || c == ',') {
            // Empty pieces are skipped, so ":7" has 7 as its first piece and means row 7.
            if (!piece.empty()) pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(piece);
    // A whole number: an optional sign, then ASCII digits, within 64 bits.
    auto whole = [](std::string_view t) -> std::optional<int64_t> {
        bool negative = false;
        // The sign is taken off by hand because from_chars does not accept a leading plus. What
        // remains must be digits, so "+-5" is refused.
        if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
            negative = t[0] == '-';
            t.remove_prefix(1);
        }
        if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        int64_t value = 0;
        auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
        if (error != std::errc{} || end != t.data() + t.size()) return std::nullopt;
        // The value read is never negative, so negating it can't overflow.
        return negative ? -value : value;
    };
    if (pieces.empty()) return std::nullopt;
    const auto row = whole(pieces[0]);
    if (!row || *row < 1) return std::nullopt;
    int64_t column = 1;
    // A second piece that is not a whole number leaves the column at 1 instead of refusing the
    // whole input.
    if (pieces.size() > 1)
        if (auto parsed = whole(pieces[1])) column = *parsed;
    return std::pair{*row, column};
}

// Selects a cell and scrolls to it. It returns false, with the selection unchanged, when there is
// no grid, the column is outside the table or the record has no display row, as under a row
// filter.
bool LogNavCommands::revealCell(int64_t record, int64_t column) {
    auto* grid = modes_.csvTable().grid();
    if (!grid || column >= grid->columnCount()) return false;
    const auto displayRow = grid->rows().displayRowForRecord(record);
    if (!displayRow) return false;
    // The selection is kept by record number, while scrolling below needs the position on screen.
    // The two differ once rows are filtered.
    grid->selection().setSelectedCell(csvui::GridCell{record, column});
    if (auto rect = grid->rectForDisplayRows({*displayRow, *displayRow}, {column, column}))
        grid->scrollRectToVisible(*rect);
    return true;
}

// ---- Time ----

std::optional<LogInstant> LogNavCommands::timestampNearCaret(
    const lognav::LogTimestampSettings& settings) {
    return window::timestampNearCaret(*text_.document(), text_.activeEditorView().selection().head,
                                      settings);
}

// Finds the first line at or after the instant, jumps there and reports where it landed. The
// goToTime commands end here once they have worked out an instant.
void LogNavCommands::jumpToTime(LogInstant target, const lognav::LogTimestampSettings& settings) {
    // Held for the whole call, so the search and the completeness test below speak of the same
    // snapshot.
    const auto source = lineSource();
    const lognav::LogTimestampConverter converter(settings);
    auto result = LogTimeNavigator::firstLineAtOrAfter(source, converter, target);
    if (!result) return;
    jumpToLine(result->line);
    const std::string n = platform::formatGroupedInteger(result->line + 1);
    // The jump has already been made at this point; the warning says that the line reached
    // couldn't be matched to a time.
    if (!result->landedAt) {
        showWarning("Jumped to line " + n + "; no timestamp found near it");
        return;
    }
    const lognav::LogTimeFormatter formatter(*settings.resolvedTimeZone());
    std::string text = "Line " + n + " at " + formatter.format(*result->landedAt);
    // The search could see just the lines indexed so far, so a later line might fit better once
    // the index is complete.
    if (!source.snapshot.isComplete) text += " (index still building)";
    if (result->nonMonotonic) text += " (log not in time order near here)";
    // Out of time order, the line reached may not be the first at that time.
    showMessage(text, result->nonMonotonic,
                result->nonMonotonic ? platform::MessageSeverity::warning
                                     : platform::MessageSeverity::neutral);
}

// Turns a typed time into an instant. A full date stands on its own, while 12:34:56 needs a
// timestamp from the log to supply the day.
void LogNavCommands::goToTimeTarget(const GoToTarget::TimeTarget& target) {
    const auto& settings = text_.document()->logTimestamps().settings();
    if (!settings) {
        showWarning(kNoTimestamps);
        return;
    }
    const auto zone = settings->resolvedTimeZone();
    std::optional<LogInstant> reference;
    // One missing part of the date is enough to need a reference, so a time with month and day but
    // no year looks for one too.
    if (!(target.year && target.month && target.day)) {
        reference = timestampNearCaret(*settings);
        if (!reference) {
            const lognav::LogTimestampConverter converter(*settings);
            // With no timestamp near the caret, the start of the document supplies the day
            // instead.
            if (auto stamped = LogTimeNavigator::scanLineTimestamp(lineSource(), converter, 0, 64))
                reference = stamped->date;
        }
        if (!reference) {
            showWarning("No timestamp near the caret to take the day from \u2014 give a full date");
            return;
        }
    }
    auto instant = lognav::instantOfTimeTarget(target, *zone, reference);
    if (!instant) return;
    jumpToTime(*instant, *settings);
}

// Adds signed seconds to the timestamp near the caret, so -30s goes back half a minute. Unlike a
// bare time of day it does not fall back to the start of the document, since the offset is
// measured from the caret.
void LogNavCommands::goToTimeOffset(double seconds) {
    const auto& settings = text_.document()->logTimestamps().settings();
    if (!settings) {
        showWarning(kNoTimestamps);
        return;
    }
    auto base = timestampNearCaret(*settings);
    if (!base) {
        showWarning("No timestamp near the caret to offset from");
        return;
    }
    jumpToTime(*base + seconds, *settings);
}

// Bookmark rows ask for a formatter one at a time, so they share cached ones instead of building
// one per row.
std::shared_ptr<const lognav::LogTimeFormatter> LogNavCommands::logTimeFormatter(
    const icu::TimeZone& zone) {
    return formatterCache_.formatter(zone);
}

// ---- Timestamp format ----

void LogNavCommands::showLogTimestampFormat() {
    if (!text_.isLogDocument()) {
        showWarning(
            "Timestamp Format applies to log documents (.log files, or text whose first lines "
            "look like a log)");
        return;
    }
    // A copy, which the dialog's callback keeps, so the answer is combined with the settings the
    // user saw and not with later ones.
    auto current = text_.document()->logTimestamps().settings();
    // createDefault hands over ownership of the zone, which the smart pointer frees.
    std::unique_ptr<icu::TimeZone> computerZone(icu::TimeZone::createDefault());
    icu::UnicodeString id;
    computerZone->getID(id);
    std::string computerZoneId;
    id.toUTF8String(computerZoneId);
    const auto zones = lognav::timestampZoneEntries(current, computerZoneId);

    lognav::ui::TimestampFormatRequest request;
    request.informative = lognav::timestampFormatInformative(current);
    // Item 0 means no override, so the formats are shifted by one: format 0 is item 1. The
    // selection below adds one and the callback takes it off again.
    request.formatItems.push_back("Auto-detect");
    int selected = 0;
    for (size_t i = 0; i < lognav::kAllLogTimestampFormats.size(); ++i) {
        const auto format = lognav::kAllLogTimestampFormats[i];
        request.formatItems.emplace_back(lognav::logTimestampFormatTitle(format));
        if (current && current->format == format) selected = static_cast<int>(i) + 1;
    }
    request.selectedFormat = selected;
    for (const auto& zone : zones) request.zoneItems.push_back(zone.title);
    request.selectedZone = lognav::selectedTimestampZoneEntry(zones, current);
    // Syslog timestamps carry no year, so this is the format for which the year field is filled
    // in.
    if (current && current->format == lognav::LogTimestampFormat::syslog)
        request.yearText = std::to_string(current->syslogYear);

    dialogs->runTimestampFormat(
        shell_.window(), request,
        alive_.guard([this, zones,
                      current](std::optional<lognav::ui::TimestampFormatAnswer> answer) {
            if (shell_.isClosed() || !answer) return;
            auto& document = *text_.document();
            // An index outside the list is treated as Auto-detect too, which keeps the array
            // access below in range.
            if (answer->formatIndex <= 0 ||
                answer->formatIndex > static_cast<int>(lognav::kAllLogTimestampFormats.size())) {
                document.logTimestamps().setOverride(std::nullopt);
                // Read after the override is cleared, so the message names what detection finds
                // now.
                const auto& now = document.logTimestamps().settings();
                showMessage("Timestamp format: auto-detect (" +
                            (now ? std::string(lognav::logTimestampFormatTitle(now->format))
                                 : std::string("none recognized")) +
                            ")");
                return;
            }
            const auto format =
                lognav::kAllLogTimestampFormats[static_cast<size_t>(answer->formatIndex - 1)];
            // Through the document's override: a detected offset without a
            // zone becomes its fixed zone, so lines and typed times agree.
            document.logTimestamps().setOverride(lognav::timestampOverride(
                current, format, zones, answer->zoneIndex, answer->yearText, currentYear()));
            showMessage("Timestamp format: " +
                        std::string(lognav::logTimestampFormatTitle(format)));
        }));
}

// ---- Bookmarks ----

void LogNavCommands::showBookmarksPanel() {
    // Created on first use and then reused. The panel holds its host weakly, so panelHost_ is what
    // keeps the host alive.
    if (!bookmarksPanel_) {
        if (!panelHost_) panelHost_ = std::make_shared<PanelHost>(*this);
        bookmarksPanel_ = new lognav::ui::BookmarksPanel(panelHost_, shell_.window());
        bookmarksPanel_->setWindowFlag(Qt::Tool, true);
        // Centred at creation alone, so a panel the user has moved stays where it was put when
        // shown again.
        editor::ui::centerOverActiveWindow(*bookmarksPanel_);
    }
    updateBookmarksPanelTitle();
    bookmarksPanel_->requestReload();
    bookmarksPanel_->show();
    bookmarksPanel_->raise();
    bookmarksPanel_->activateWindow();
}

void LogNavCommands::updateBookmarksPanelTitle() {
    if (!bookmarksPanel_) return;
    const auto& document = *text_.document();
    // After a move outside the program the file name of the new path is shown in place of the
    // document's own name.
    const auto& moved = document.externalChanges().movedToPath();
    bookmarksPanel_->setDocumentName(
        moved ? platform::displayPath(std::filesystem::path(*moved).filename())
              : document.displayName());
}

// Opens the note dialog for the caret's line. The line is fixed when the dialog opens, so moving
// the caret before answering does not send the note elsewhere.
void LogNavCommands::editBookmarkNote() {
    const auto line = caretLine();
    if (!line) return;
    auto& store = text_.document()->bookmarkStore();
    const auto& notes = store.notes();
    const auto it = notes.find(*line);
    lognav::ui::BookmarkNoteRequest request;
    request.message = "Note for line " + platform::formatGroupedInteger(*line + 1);
    request.informative =
        "Notes ride with the bookmark, survive relaunch, and paste from the Bookmarks panel as "
        "incident notes.";
    request.text = it == notes.end() ? "" : it->second;
    // Removal is offered when the line has a note already; a bookmark without one has nothing to
    // remove.
    request.offerRemove = it != notes.end();
    dialogs->runBookmarkNote(
        shell_.window(), request,
        alive_.guard([this, line = *line](lognav::ui::BookmarkNoteAnswer answer) {
            if (shell_.isClosed()) return;
            auto& store = text_.document()->bookmarkStore();
            using Button = lognav::ui::BookmarkNoteAnswer::Button;
            if (answer.button == Button::save) {
                store.setNote(answer.text, line, true);
                // Empty text, or text of spaces and tabs, is still passed to setNote, but the
                // message then speaks of a bookmark and not of a saved note.
                const bool blank = answer.text.find_first_not_of(" \t") == std::string::npos;
                showMessage((blank ? "Bookmarked line " : "Note saved on line ") +
                            platform::formatGroupedInteger(line + 1));
            } else if (answer.button == Button::removeNote) {
                store.setNote(std::nullopt, line, true);
                showMessage("Note removed from line " + platform::formatGroupedInteger(line + 1));
            }
        }));
}

// ---- Incident windows ----

void LogNavCommands::extractIncidentWindow() {
    if (modes_.csvModeActive()) {
        showWarning("Extract Incident Window works in the text view. Leave CSV mode first.");
        return;
    }
    auto& document = *text_.document();
    const auto snapshot = document.snapshot();
    const auto& lines = snapshot.lines();
    const int64_t count = lines.lineCount();
    if (count < 1) return;
    // A window that reaches the last indexed line would run on to the end of
    // a file still being indexed: wait for the whole index.
    if (!lines.isComplete) {
        showWarning(kLogIndexBuilding);
        return;
    }
    // The edit generation and length are recorded now, so that the dialog's callback can tell
    // whether these line offsets still fit the document.
    const uint64_t generation = document.localEditGeneration();
    const uint64_t length = snapshot.pieces().totalLength;
    std::vector<int64_t> events;
    // Bookmarks past the last line are left out, since they have no text to extract.
    for (int64_t line : document.bookmarkStore().lines())
        if (line < count) events.push_back(line);
    // With no usable bookmark the caret's line becomes the single event.
    if (events.empty()) {
        auto caret = caretLine();
        if (!caret) return;
        events.push_back(*caret);
    }
    lognav::ui::IncidentWindowRequest request;
    request.informative = lognav::incidentWindowInformative(
        static_cast<int64_t>(events.size()), !document.bookmarkStore().lines().empty());
    // Spans in seconds need timestamps to measure by; without them the windows are counted in
    // lines.
    request.secondsEnabled =
        text_.isLogDocument() && document.logTimestamps().settings().has_value();
    runIncidentDialog(request, std::move(events), lines, generation, length);
}

// Asks for the spans before and after the events and extracts the windows. Bad numbers open the
// dialog again with the same events and line snapshot, so the later check still compares against
// the state at the first opening.
void LogNavCommands::runIncidentDialog(lognav::ui::IncidentWindowRequest request,
                                       std::vector<int64_t> events,
                                       storage::LineIndexSnapshot lines, uint64_t generation,
                                       uint64_t length) {
    dialogs->runIncidentWindow(
        shell_.window(), request,
        alive_.guard([this, request, events, lines, generation,
                      length](std::optional<lognav::ui::IncidentWindowAnswer> answer) mutable {
            if (shell_.isClosed() || !answer) return;
            const auto before = lognav::parseIncidentSpan(answer->before);
            const auto after = lognav::parseIncidentSpan(answer->after);
            if (!before || !after) {
                request.informative =
                    "Before and After must be whole numbers from 0 to 100,000,000.";
                // The unit and both texts go back as typed, so the user corrects the entry instead
                // of starting over.
                request.unit = answer->unit;
                request.before = answer->before;
                request.after = answer->after;
                runIncidentDialog(request, std::move(events), std::move(lines), generation, length);
                return;
            }
            auto& document = *text_.document();
            // Changed meanwhile: a new edit generation, or growth that did
            // not start after a complete last line.
            bool changed = document.localEditGeneration() != generation;
            const auto now = document.snapshot();
            const uint64_t total = now.pieces().totalLength;
            if (!changed && total != length) {
                // A CRLF ending also finishes with a line feed, so a lone carriage return is the
                // one case that differs.
                const uint8_t terminator =
                    document.lineEnding() == storage::LineEnding::cr ? '\r' : '\n';
                // Say the document had 100 bytes and now has 160. If byte 99 ends a line, the old
                // offsets still hold; if not, the last line has grown and the command stops.
                // Testing for length 0 first keeps length - 1 from wrapping around.
                changed = total < length || length == 0 ||
                          now.pieces().byte(length - 1) != std::optional<uint8_t>(terminator);
            }
            if (changed) {
                showWarning(
                    "The document was edited while the dialog was open. Run the command again.");
                return;
            }
            // Counts the lines from when the dialog opened, so lines appended since then are not
            // extracted.
            const int64_t count = lines.lineCount();
            std::vector<lognav::IncidentNotes::Window> windows;
            const auto& settings = document.logTimestamps().settings();
            // Unit 1 stands for seconds. The settings are read again because they may have gone
            // while the dialog was open, in which case the spans are taken as lines.
            if (answer->unit == 1 && request.secondsEnabled && settings) {
                // Pairs the old line index with the current bytes. This works because the check
                // above let through nothing but growth after a complete line.
                lognav::LogSnapshotLineSource source{lines, now.pieces()};
                const lognav::LogTimestampConverter converter(*settings);
                windows = lognav::IncidentNotes::timeWindows(events, source, converter,
                                                             static_cast<double>(*before),
                                                             static_cast<double>(*after));
            } else {
                windows = lognav::incidentLineWindows(events, *before, *after, count);
            }
            // Runs and headers are parallel lists: a window adds to both or to neither, so header
            // n belongs to run n.
            std::vector<storage::ByteRange> runs;
            std::vector<std::string> headers;
            // The headers use the document's own line ending, so the extracted text doesn't mix
            // two kinds.
            std::string lineBreak = "\n";
            if (document.lineEnding() == storage::LineEnding::crlf) lineBreak = "\r\n";
            if (document.lineEnding() == storage::LineEnding::cr) lineBreak = "\r";
            for (const auto& [first, last] : windows) {
                const auto start = lines.lineStart(first);
                if (!start) continue;
                std::optional<uint64_t> end;
                // Ending at the start of the next line keeps the last line's break in the run. For
                // the final line the indexed length is used, which leaves out bytes appended
                // meanwhile.
                if (last + 1 < count) end = lines.lineStart(last + 1);
                if (!end) end = lines.isComplete ? lines.bufferLength() : total;
                // Skips windows without bytes, such as one holding just the empty line after a
                // final line break.
                if (*start >= *end) continue;
                runs.push_back({*start, *end});
                headers.push_back(lognav::IncidentNotes::windowHeader(document.displayName(), first,
                                                                      last, lineBreak));
            }
            if (runs.empty()) {
                showMessage("Nothing to extract");
                return;
            }
            windowJobs_.extractToNewDocument(std::move(runs), "incident", std::move(headers));
        }));
}

// ---- Markers ----

void LogNavCommands::showMarkersPanel() {
    // Created once and reused, like the bookmarks panel, but it works on the marker store directly
    // and needs no host.
    if (!markersPanel_) {
        markersPanel_ =
            new lognav::ui::MarkersPanel(text_.document()->markerStore(), shell_.window());
        markersPanel_->setWindowFlag(Qt::Tool, true);
        editor::ui::centerOverActiveWindow(*markersPanel_);
    }
    markersPanel_->show();
    markersPanel_->reload();
    markersPanel_->raise();
    markersPanel_->activateWindow();
}

// Ends the subscriptions and the waiting jump first, so nothing calls back into a closing window.
// The panels are closed here and deleted in the destructor; a dialog answered later is stopped by
// its isClosed test.
void LogNavCommands::windowWillClose() {
    observers_.clear();
    recordWait_.reset();
    recordIndexToken_.reset();
    if (bookmarksPanel_) bookmarksPanel_->close();
    if (markersPanel_) markersPanel_->close();
}

}  // namespace tavrin::window
