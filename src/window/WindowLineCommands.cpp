#include "window/WindowLineCommands.h"

#include <QAbstractScrollArea>
#include <QDateTime>
#include <filesystem>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <mutex>

#include "document/TavrinDocument.h"
#include "editor/ui/EditorView.h"
#include "findui/FilterController.h"
#include "findui/FindController.h"
#include "lognav/GoToTargets.h"
#include "persistence/DurableFile.h"
#include "platform/ByteCountFormatter.h"
#include "platform/MainLoop.h"
#include "platform/Paths.h"
#include "platform/Queues.h"
#include "render/LineText.h"
#include "render/ui/ViewportRenderer.h"
#include "search/FilterEngine.h"
#include "search/KeptLinesScan.h"
#include "search/SearchEngine.h"
#include "storage/LineVisibilityBitset.h"
#include "text/DecodeLineBytes.h"
#include "window/DocumentJobs.h"
#include "window/LineRanges.h"
#include "window/StatusBarView.h"
#include "window/WindowDialogs.h"
#include "window/WindowHost.h"
#include "window/WindowPane.h"

namespace tavrin::window {

namespace {

constexpr uint64_t kTimestampPrefixBytes = 160;
constexpr uint64_t kSeverityBytes = 4'097;
constexpr int64_t kJumpContextLines = 3;
constexpr const char* kSelectAllOccurrences = "Select All Occurrences";
constexpr const char* kSelectSomeText = "Select some text first (single line)";
constexpr const char* kEditedWhileDialog =
    "The document was edited while the dialog was open. Run the command again.";
constexpr const char* kIndexBuilding =
    "The line index is still being built \u2014 try again when it finishes";

std::string plural(int64_t count, const std::string& word) {
    return word + (count == 1 ? "" : "s");
}

std::string grouped(int64_t value) {
    return platform::formatGroupedInteger(value);
}

std::string quoted(const std::string& text) {
    return "\u201C" + text + "\u201D";
}

// A search's progress for the job's sink, which takes one worker at a time:
// the engine reports from several.
search::SearchEngine::ProgressCallback searchProgress(JobProgress& sink) {
    auto lock = std::make_shared<std::mutex>();
    return [lock, &sink](const search::SearchProgress& progress) {
        if (progress.totalLines < 1) return;
        const std::scoped_lock hold(*lock);
        sink.report(static_cast<double>(progress.linesScanned) /
                    static_cast<double>(progress.totalLines));
    };
}

std::string timestampText() {
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")).toStdString();
}

}  // namespace

WindowLineCommands::WindowLineCommands(WindowText& text, WindowMessages& messages, WindowJobs& jobs,
                                       WindowShell& shell, WindowViewModes& modes,
                                       WindowLineFilter& filter)
    : text_(text),
      messages_(messages),
      windowJobs_(jobs),
      shell_(shell),
      modes_(modes),
      filter_(filter) {}

WindowLineCommands::~WindowLineCommands() = default;

void WindowLineCommands::install() {
    // Bookmark changes redraw the panes and save the bookmarks a moment later.
    observers_.push_back(text_.document()->bookmarkStore().onChanged.add(alive_.guard([this] {
        if (shell_.isClosed()) return;
        redrawPanes();
        text_.document()->bookmarks().schedulePersist(document::DocumentBookmarks::kPersistDelay);
    })));
    // A jump past the lines indexed so far is made once the index reaches
    // the line (or completes), after the window has taken in the progress.
    observers_.push_back(text_.document()->events().onIndexProgress.add(
        alive_.guard([this](const storage::LineIndexSnapshot& lines) {
            if (!pendingJumpLine_ || shell_.isClosed()) return;
            if (!lines.isComplete && *pendingJumpLine_ >= lines.lineCount()) return;
            platform::mainLoop().post(alive_.guard([this] {
                if (!pendingJumpLine_ || shell_.isClosed()) return;
                const int64_t line = *pendingJumpLine_;
                pendingJumpLine_.reset();
                if (auto* bar = text_.statusBar()) bar->clearMessage();
                jumpToLine(line);
            }));
        })));
}

void WindowLineCommands::redrawPanes() {
    for (WindowPane* pane : {&text_.editorView(), &text_.activeEditorView()}) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(pane->widget()))
            area->viewport()->update();
        else
            pane->widget()->update();
    }
}

// ---- Jump to a line ----

void WindowLineCommands::jumpToLine(int64_t line) {
    const auto snapshot = text_.document()->snapshot();
    const auto& lines = snapshot.lines();
    const int64_t count = std::max<int64_t>(0, lines.lineCount());
    // While the index is built, a line past the lines indexed so far may
    // well exist: the jump waits for the index instead of calling it
    // missing. A later jump replaces a waiting one.
    pendingJumpLine_.reset();
    if (!lines.isComplete && line >= count) {
        pendingJumpLine_ = line;
        messages_.showMessage(
            "Line " + std::to_string(line + 1) + " is not indexed yet — going there once it is",
            true);
        return;
    }
    if (count < 1) return;
    const int64_t target = std::clamp<int64_t>(line, 0, count - 1);
    if (line >= count) {
        messages_.showWarning("Line " + std::to_string(line + 1) +
                              " doesn't exist \u2014 jumped to last line");
    }
    if (onRevealLineInsideFold) onRevealLineInsideFold(target);
    WindowPane& pane = text_.activeEditorView();
    if (const auto& projection = pane.renderer().filterProjection;
        projection && !projection->isVisible(target)) {
        filter_.controller().suspend();
        messages_.showMessage("Line " + std::to_string(target + 1) +
                              " is hidden by the filter \u2014 filter suspended");
    }
    // The last line a building index has reached has no known end yet: its
    // line break is looked for (the whole rest of the file is not that line).
    const auto span = render::lineSpan(target, lines, snapshot.pieces());
    if (!span) return;
    pane.setSelection({span->start, span->contentEnd});
    auto* view = pane.editorView();
    if (!view || !view->pane()) return;
    const auto rect = view->interaction().caretRect(span->start);
    if (!rect) return;
    const double context = kJumpContextLines * pane.renderer().lineHeight;
    const double top = rect->y - context;
    const double bottom = rect->y + rect->height + context;
    const auto visible = view->pane()->visibleDocRect();
    double y = visible.y;
    if (bottom > y + visible.height) y = bottom - visible.height;
    if (top < y) y = top;
    // The text shows right of the gutter, which stays over the text
    // scrolled under it.
    const auto text = view->visibleTextRect();
    double x = visible.x;
    if (rect->x < text.x || rect->x > text.x + text.width)
        x = rect->x - (text.x - visible.x) - editor::ui::EditorView::kRevealMarginX;
    x = std::max(0.0, x);
    y = std::max(0.0, y);
    if (x != visible.x || y != visible.y)
        view->pane()->setScrollOrigin(static_cast<int64_t>(x), static_cast<int64_t>(y));
}

WindowLineCommands::BookmarkInfoRow WindowLineCommands::bookmarkInfo(int64_t line) {
    BookmarkInfoRow row;
    const auto snapshot = text_.document()->snapshot();
    const auto& lines = snapshot.lines();
    const auto& pieces = snapshot.pieces();
    if (line < 0 || line >= lines.lineCount()) return row;
    const auto start = lines.lineStart(line);
    if (!start) return row;
    const uint64_t end = lines.lineEnd(line).value_or(pieces.totalLength);
    row.preview =
        previewText(pieces.string({*start, std::min(end, *start + 203)}), kBookmarkPreviewBytes);

    auto& renderer = text_.editorView().renderer();
    const auto& language = renderer.syntaxLanguage();
    if (!language || !language->isLog) return row;
    if (const auto& settings = text_.document()->logTimestamps().settings()) {
        const auto prefix = pieces.bytes({*start, std::min(end, *start + kTimestampPrefixBytes)});
        if (const auto instant = settings->timestamp(std::span<const uint8_t>(prefix))) {
            if (auto zone = settings->resolvedTimeZone())
                row.time = formatters_.formatter(*zone)->format(*instant);
        }
    }
    const auto severity = renderer.severityTint->severity(line, lines, pieces, kSeverityBytes);
    if (severity != lognav::LogSeverity::none)
        row.level = std::string(lognav::displayName(severity));
    return row;
}

std::optional<lognav::LogTimeNavigator::Result> WindowLineCommands::firstLine(
    lognav::LogInstant atOrAfter) const {
    const auto& settings = text_.document()->logTimestamps().settings();
    if (!settings) return std::nullopt;
    const auto snapshot = text_.document()->snapshot();
    const lognav::LogSnapshotLineSource source{snapshot.lines(), snapshot.pieces()};
    return lognav::LogTimeNavigator::firstLineAtOrAfter(
        source, lognav::LogTimestampConverter(*settings), atOrAfter);
}

// ---- Changes ----

void WindowLineCommands::moveCaretToByte(uint64_t offset) {
    WindowPane& pane = text_.activeEditorView();
    pane.setSelection({offset, offset});
    if (auto* view = pane.editorView()) view->scrollCaretIntoView();
}

void WindowLineCommands::goToChange(bool forward) {
    const auto regions = document::ChangeRegion::regions(text_.document()->snapshot().pieces());
    if (regions.empty()) {
        messages_.showMessage("No changes since the last save");
        return;
    }
    const uint64_t caret = text_.activeEditorView().selection().head;
    const document::ChangeRegion* target = nullptr;
    if (forward) {
        for (const auto& region : regions) {
            if (region.docRange.lower > caret) {
                target = &region;
                break;
            }
        }
        if (!target) target = &regions.front();
    } else {
        for (auto it = regions.rbegin(); it != regions.rend(); ++it) {
            if (it->docRange.lower < caret) {
                target = &*it;
                break;
            }
        }
        if (!target) target = &regions.back();
    }
    moveCaretToByte(target->docRange.lower);
}

void WindowLineCommands::nextChange() {
    goToChange(true);
}
void WindowLineCommands::previousChange() {
    goToChange(false);
}

std::optional<document::ChangeRegion> WindowLineCommands::changeRegion(uint64_t forLineAt) const {
    const auto snapshot = text_.document()->snapshot();
    const auto& lines = snapshot.lines();
    const uint64_t total = snapshot.pieces().totalLength;
    const uint64_t offset = std::min(forLineAt, std::max<uint64_t>(total, 1) - 1);
    const auto line = lines.line(offset);
    if (!line) return std::nullopt;
    const auto start = lines.lineStart(*line);
    if (!start) return std::nullopt;
    const uint64_t end = lines.lineEnd(*line).value_or(total);
    // A deletion at the document's end belongs to its last line.
    const bool lastLine = end >= total;
    for (const auto& region : document::ChangeRegion::regions(snapshot.pieces())) {
        const bool before =
            region.docRange.lower < end || (lastLine && region.docRange.lower == end);
        if (before && region.docRange.upper >= *start) return region;
    }
    return std::nullopt;
}

void WindowLineCommands::revertSelectedChange() {
    if (text_.document()->isReadOnly()) {
        messages_.showWarning("Read-only document \u2014 nothing to revert");
        return;
    }
    const uint64_t caret = text_.activeEditorView().selection().head;
    const auto region = changeRegion(caret);
    if (!region) {
        messages_.showMessage("No change on this line");
        return;
    }
    const auto pieces = text_.document()->snapshot().pieces();
    if (isMovedContent(*region, pieces)) {
        messages_.showWarning("Moved content \u2014 revert isn't defined for a move; undo instead");
        return;
    }
    std::vector<uint8_t> replacement;
    if (const auto& source = region->originalRange; source.upper > source.lower) {
        replacement.resize(source.upper - source.lower);
        const size_t got = pieces.originalBuffer
                               ? pieces.originalBuffer->mmap->copyBytes(source, replacement.data())
                               : 0;
        // Part of the file is gone (truncated on disk): putting back less than
        // was there would lose text while saying it was reverted.
        if (got != replacement.size()) {
            messages_.showError(
                "Can't revert \u2014 the file's original bytes are no longer readable");
            return;
        }
    }
    const auto outcome = text_.applyCommandEdit(
        [&](document::TavrinDocument& target) {
            return target.applyEdit(region->docRange, std::span<const uint8_t>(replacement),
                                    {caret, caret});
        },
        std::nullopt);
    if (outcome.status != document::EditStatus::applied) {
        messages_.showWarning(text_.document()->editUnavailableMessage("Revert", outcome));
        return;
    }
    messages_.showMessage("Change reverted \u2014 the marker clears on save");
}

// ---- Stale checks ----

bool WindowLineCommands::endsWithoutLineBreak(uint64_t generation, uint64_t length) const {
    if (text_.document()->localEditGeneration() != generation) return true;
    if (length == 0 || text_.document()->length() == length) return false;
    const auto byte = text_.document()->snapshot().pieces().byte(length - 1);
    const uint8_t terminator =
        text_.document()->lineEnding() == storage::LineEnding::cr ? '\r' : '\n';
    return !(byte && *byte == terminator);
}

bool WindowLineCommands::refuseWhileIndexing(const storage::LineIndexSnapshot& lines) {
    if (lines.isComplete) return false;
    messages_.showWarning(kIndexBuilding);
    return true;
}

// ---- Select all occurrences ----

void WindowLineCommands::selectAllOccurrences() {
    const auto selection = text_.editorView().selection();
    const uint64_t lo = std::min(selection.anchor, selection.head);
    const uint64_t hi = std::max(selection.anchor, selection.head);
    if (lo == hi || hi - lo > kOccurrenceSelectionLimit) {
        messages_.showWarning(kSelectSomeText);
        return;
    }
    const std::string needle = text_.document()->snapshot().pieces().string({lo, hi});
    if (needle.empty() || needle.find_first_of("\r\n") != std::string::npos) {
        messages_.showWarning(kSelectSomeText);
        return;
    }
    messages_.showMessage("Finding occurrences\u2026", true);
    const uint64_t generation = text_.document()->localEditGeneration();
    const uint64_t length = text_.document()->length();
    search::SearchOptions options;
    options.query = needle;
    options.caseSensitive = true;
    // Only the first cap + 1 hits are kept: the count of the rest is all the
    // cap alert needs.
    windowJobs_.jobs().runJob(
        kSelectAllOccurrences,
        [options](const storage::DocumentSnapshot& snapshot,
                  const std::shared_ptr<platform::CancellationToken>& cancel,
                  JobProgress& progress) {
            return search::SearchEngine::run(kOccurrenceCursorCap + 1, options, snapshot, *cancel,
                                             searchProgress(progress));
        },
        [this, needle, lo, generation, length](search::SearchResult result) {
            finishSelectAllOccurrences(result, needle, lo, generation, length);
        },
        lineJobOptions(true));
}

void WindowLineCommands::finishSelectAllOccurrences(const search::SearchResult& result,
                                                    const std::string& needle, uint64_t lo,
                                                    uint64_t generation, uint64_t length) {
    text_.statusBar()->clearMessage();
    const int64_t n =
        std::max<int64_t>(result.totalMatchCount, static_cast<int64_t>(result.matches.size()));
    if (n == 0) {
        messages_.showMessage("No occurrences of " + quoted(needle));
        return;
    }
    auto matches = std::make_shared<std::vector<search::SearchMatch>>(result.matches);
    auto install = alive_.guard([this, matches, lo, generation, length] {
        if (shell_.isClosed()) return;
        if (endsWithoutLineBreak(generation, length)) {
            messages_.showWarning(platform::documentChangedMessage(kSelectAllOccurrences));
            return;
        }
        const size_t count = std::min(matches->size(), static_cast<size_t>(kOccurrenceCursorCap));
        std::vector<storage::Selection> selections;
        selections.reserve(count);
        int64_t primary = -1;
        for (size_t i = 0; i < count; ++i) {
            const auto& match = (*matches)[i];
            if (primary < 0 && match.matchByteStart == lo) primary = static_cast<int64_t>(i);
            selections.push_back(
                {match.matchByteStart, match.matchByteStart + match.matchByteLength});
        }
        auto* view = text_.editorView().editorView();
        if (!view) return;
        view->interaction().setSelections(std::move(selections), std::max<int64_t>(primary, 0));
        messages_.showMessage(grouped(static_cast<int64_t>(count)) +
                              " cursors \u2014 type to edit all, Esc to collapse");
    });
    if (n <= kOccurrenceCursorCap) {
        install();
        return;
    }
    AlertRequest alert;
    alert.message = grouped(n) + " occurrences \u2014 above the " + grouped(kOccurrenceCursorCap) +
                    "-cursor cap";
    alert.informative = "Tavrin can select the first " + grouped(kOccurrenceCursorCap) +
                        ". For bulk changes across every occurrence, Replace All or a filter + "
                        "Extract is the better tool.";
    alert.buttons = {"Select First " + grouped(kOccurrenceCursorCap), "Cancel"};
    messages_.runAlert(alert, [install](int choice) mutable {
        if (choice == 0) install();
    });
}

// ---- Bookmarks ----

namespace {

int64_t caretLineOf(const WindowPane& pane, const storage::LineIndexSnapshot& lines) {
    return lines.line(pane.selection().head).value_or(0);
}

}  // namespace

void WindowLineCommands::toggleBookmark() {
    const auto lines = text_.document()->snapshot().lines();
    const int64_t count = lines.lineCount();
    if (count < 1) return;
    const int64_t line = std::min(count - 1, caretLineOf(text_.activeEditorView(), lines));
    const bool added = text_.document()->bookmarkStore().toggle(line);
    messages_.showMessage((added ? "Bookmarked line " : "Removed bookmark on line ") +
                          std::to_string(line + 1));
    redrawPanes();
}

void WindowLineCommands::nextBookmark() {
    stepToBookmark(true);
}

void WindowLineCommands::previousBookmark() {
    stepToBookmark(false);
}

void WindowLineCommands::stepToBookmark(bool forward) {
    const auto& store = text_.document()->bookmarkStore();
    const auto& marked = store.lines();
    if (marked.empty()) {
        messages_.showMessage("No bookmarks");
        return;
    }
    const auto lines = text_.document()->snapshot().lines();
    const int64_t caret = caretLineOf(text_.activeEditorView(), lines);
    // The first bookmark after the caret's line, or the last before it;
    // past either end, round to the other.
    if (forward) {
        const size_t i = store.insertionIndex(caret + 1).index;
        jumpToLine(i < marked.size() ? marked[i] : marked.front());
    } else {
        const size_t i = store.insertionIndex(caret).index;
        jumpToLine(i > 0 ? marked[i - 1] : marked.back());
    }
}

std::pair<int64_t, bool> WindowLineCommands::bookmarkLines(
    const storage::LineVisibilityBitset& bits) {
    const int64_t count = std::max<int64_t>(0, text_.document()->snapshot().lines().lineCount());
    auto& store = text_.document()->bookmarkStore();
    std::vector<int64_t> lines = store.lines();
    int64_t processed = 0;
    bool stoppedEarly = false;
    for (auto line = bits.nextVisibleLine(0); line && *line < bits.lineCount();
         line = bits.nextVisibleLine(*line + 1)) {
        if (processed >= kBulkBookmarkCap || *line >= count) {
            stoppedEarly = true;
            break;
        }
        lines.push_back(*line);
        ++processed;
    }
    store.setLines(lines, true);
    return {processed, stoppedEarly};
}

std::vector<int64_t> WindowLineCommands::bookmarkedLinesInDocument(
    const storage::LineIndexSnapshot& lines) const {
    const int64_t count = lines.lineCount();
    std::vector<int64_t> out;
    for (int64_t line : text_.document()->bookmarkStore().lines()) {
        if (line < count) out.push_back(line);
    }
    return out;
}

namespace {

search::FilterOptions patternScan(const std::string& pattern, bool regex, bool matchCase) {
    search::FilterOptions options;
    search::FilterCondition condition;
    condition.query = pattern;
    condition.caseSensitive = matchCase;
    condition.regex = regex;
    options.conditions = {condition};
    return options;
}

}  // namespace

void WindowLineCommands::bookmarkLinesMatching() {
    AlertRequest alert;
    alert.message = "Bookmark Lines Matching";
    alert.informative = "Every line matching the pattern gets a bookmark.";
    alert.fieldPlaceholder = "Pattern";
    alert.checkBoxes = {"Regular expression", "Match case"};
    alert.buttons = {"Bookmark", "Cancel"};
    messages_.runFieldAlert(alert, alive_.guard([this](AlertFieldAnswer answer) {
        if (shell_.isClosed()) return;
        if (answer.button != 0 || answer.text.empty()) return;
        answer.checks.resize(2);
        messages_.showMessage("Scanning for matching lines\u2026", true);
        const std::string pattern = answer.text;
        windowJobs_.jobs().runJob(
            "Bookmark Lines Matching",
            [scan = patternScan(pattern, answer.checks[0], answer.checks[1])](
                const storage::DocumentSnapshot& snapshot,
                const std::shared_ptr<platform::CancellationToken>& cancel,
                JobProgress&) { return search::FilterEngine::filter(snapshot, scan, 0, cancel); },
            alive_.guard([this, pattern](search::FilterOutcome outcome) {
                if (shell_.isClosed()) return;
                if (outcome.compileError) {
                    messages_.showError("Invalid regex: " + *outcome.compileError);
                    return;
                }
                if (!outcome.projection || outcome.projection->bitset().visibleCount() < 1) {
                    messages_.showMessage("No lines match " + quoted(pattern));
                    return;
                }
                const auto& bits = outcome.projection->bitset();
                const auto [processed, stopped] = bookmarkLines(bits);
                messages_.showMessage(stopped ? "Bookmarked first " + grouped(processed) + " of " +
                                                    grouped(bits.visibleCount()) + " matching lines"
                                              : "Bookmarked " + grouped(processed) + " matching " +
                                                    plural(processed, "line"));
                redrawPanes();
            }),
            lineJobOptions(true));
    }));
}

void WindowLineCommands::bookmarkAllFiltered() {
    const auto projection = text_.editorView().renderer().filterProjection;
    if (!projection || projection->bitset().visibleCount() == 0) {
        messages_.showMessage("No filtered lines to bookmark");
        return;
    }
    const auto& bits = projection->bitset();
    const auto [processed, stopped] = bookmarkLines(bits);
    messages_.showMessage(stopped ? "Bookmarked first " + grouped(processed) + " of " +
                                        grouped(bits.visibleCount()) + " filtered lines"
                                  : "Bookmarked " + grouped(processed) + " filtered " +
                                        plural(processed, "line"));
    redrawPanes();
}

void WindowLineCommands::bookmarkAllMatches(const findui::FindController& finder) {
    if (shell_.isClosed()) return;
    const auto& matches = finder.matches();
    if (!matches || matches->empty()) {
        messages_.showMessage("No matches to bookmark");
        return;
    }
    auto& store = text_.document()->bookmarkStore();
    std::vector<int64_t> lines = store.lines();
    int64_t added = 0;
    std::optional<int64_t> previous;
    for (const auto& match : *matches) {
        if (previous == match.line) continue;
        if (added >= kBulkBookmarkCap) break;
        previous = match.line;
        lines.push_back(match.line);
        ++added;
    }
    store.setLines(lines, true);
    const int64_t total = finder.matchLineCount;
    messages_.showMessage(
        added < total
            ? "Bookmarked first " + grouped(added) + " of " + grouped(total) + " matching lines"
            : "Bookmarked " + grouped(added) + " matching " + plural(added, "line"));
    redrawPanes();
}

void WindowLineCommands::clearAllBookmarks() {
    auto& store = text_.document()->bookmarkStore();
    const auto count = static_cast<int64_t>(store.lines().size());
    if (count == 0) {
        messages_.showMessage("No bookmarks");
        return;
    }
    store.removeAll();
    messages_.showMessage("Cleared " + grouped(count) + " " + plural(count, "bookmark"));
    redrawPanes();
}

void WindowLineCommands::reportBookmarksRestored(
    const std::optional<lognav::BookmarkRestoreSummary>& summary) {
    if (shell_.isClosed() || !summary) return;
    if (auto text = lognav::BookmarkSidecar::restoreMessage(
            summary->repositionedCount, summary->lowConfidenceCount, summary->discardedCount)) {
        messages_.showWarning(*text, true);
    } else {
        const auto restored = static_cast<int64_t>(summary->anchoredLines.size());
        if (restored >= 1)
            messages_.showMessage("Restored " + std::to_string(restored) + " " +
                                  plural(restored, "bookmark"));
    }
    redrawPanes();
}

void WindowLineCommands::reportBookmarksReanchored(
    const std::optional<lognav::BookmarkRestoreSummary>& summary) {
    if (shell_.isClosed() || !summary) return;
    const auto count = static_cast<int64_t>(summary->anchoredLines.size());
    const int64_t outside = summary->discardedCount;
    const std::string lead = grouped(count) + " " + plural(count, "bookmark");
    if (outside < 1)
        messages_.showMessage(lead + " re-anchored after Catch Up");
    else
        messages_.showWarning(
            lead + " re-anchored; " + grouped(outside) + " fell outside the caught-up window",
            true);
}

// ---- Extract ----

void WindowLineCommands::extractBookmarkedLines() {
    const auto snapshot = text_.document()->snapshot();
    const auto& lines = snapshot.lines();
    if (refuseWhileIndexing(lines)) return;
    auto runs = byteRuns(bookmarkedLinesInDocument(lines), lines, text_.document()->length());
    if (runs.empty()) {
        messages_.showMessage("No bookmarked lines");
        return;
    }
    windowJobs_.extractToNewDocument(std::move(runs), "bookmarked");
}

// ---- Delete lines ----

void WindowLineCommands::deleteBookmarkedLines() {
    deleteBookmarkLines(false);
}
void WindowLineCommands::deleteNonBookmarkedLines() {
    deleteBookmarkLines(true);
}

void WindowLineCommands::deleteBookmarkLines(bool nonBookmarked) {
    if (text_.document()->isReadOnly()) {
        messages_.showWarning("Read-Only \u2014 cannot delete lines");
        return;
    }
    const auto snapshot = text_.document()->snapshot();
    const auto& lines = snapshot.lines();
    const uint64_t generation = text_.document()->localEditGeneration();
    const uint64_t length = text_.document()->length();
    if (refuseWhileIndexing(lines)) return;
    if (lines.lineCount() < 1) return;
    const auto bookmarked = bookmarkedLinesInDocument(lines);
    if (bookmarked.empty()) {
        messages_.showMessage("No bookmarked lines");
        return;
    }
    std::vector<storage::ByteRange> ranges;
    int64_t count = 0;
    if (nonBookmarked) {
        auto complement = complementRuns(bookmarked, lines, length);
        ranges = std::move(complement.ranges);
        count = complement.lineCount;
    } else {
        ranges = byteRuns(bookmarked, lines, length);
        count = static_cast<int64_t>(bookmarked.size());
    }
    if (ranges.empty()) {
        messages_.showMessage("Nothing to delete");
        return;
    }
    if (ranges.size() > kInPlaceRangeLimit) {
        // The lines that would remain go to a new document instead.
        auto kept = nonBookmarked ? byteRuns(bookmarked, lines, length)
                                  : complementRuns(bookmarked, lines, length).ranges;
        offerStream(ranges.size(), generation, length,
                    alive_.guard([this, kept = std::move(kept), nonBookmarked]() mutable {
                        windowJobs_.extractToNewDocument(
                            std::move(kept), nonBookmarked ? "bookmarked" : "without bookmarks");
                    }));
        return;
    }
    const std::string description =
        nonBookmarked ? "Delete Non-Bookmarked Lines" : "Delete Bookmarked Lines";
    const std::string alertText = "Delete " + grouped(count) + " " +
                                  (nonBookmarked ? "non-bookmarked" : "bookmarked") + " " +
                                  plural(count, "line") + "?";
    // The bookmarks before the command; the deletion moves the store's lines
    // with the text, so the state after is computed from these.
    auto& store = text_.document()->bookmarkStore();
    document::TavrinDocument::BookmarkState before{store.lines(), store.notes()};
    document::TavrinDocument::BookmarkState after;
    if (nonBookmarked) {
        // The k bookmarked lines are now the document's first k lines.
        std::vector<int64_t> moved(before.lines.size());
        for (size_t i = 0; i < moved.size(); ++i) moved[i] = static_cast<int64_t>(i);
        after.notes = lognav::BookmarkStore::remapNotes(*before.notes, before.lines, moved);
        after.lines = std::move(moved);
    } else {
        after.notes = lognav::BookmarkStore::Notes{};
    }
    auto update = alive_.guard([this, before, after, description](bool recordOnUndo) {
        text_.document()->bookmarkStore().replace(after.lines, *after.notes, true);
        if (recordOnUndo)
            text_.document()->history().recordBookmarksOnLastUndo(description, before, after);
    });
    runInPlaceDeletion(std::move(ranges), count, alertText, description, generation, length,
                       benchSkipsDestructiveConfirmations, std::move(update));
}

void WindowLineCommands::offerStream(size_t rangeCount, uint64_t generation, uint64_t length,
                                     std::function<void()> stream) {
    AlertRequest alert;
    alert.informational = true;
    alert.message = "Too many ranges for an in-place edit";
    alert.informative = "This deletion would touch " + grouped(static_cast<int64_t>(rangeCount)) +
                        " separate ranges. Tavrin can stream the remaining lines to a new "
                        "document instead \u2014 the original file stays unchanged.";
    alert.buttons = {"Stream to New Document", "Cancel"};
    messages_.runAlert(
        alert, alive_.guard([this, generation, length, stream = std::move(stream)](int choice) {
            if (shell_.isClosed() || choice != 0) return;
            if (endsWithoutLineBreak(generation, length)) {
                messages_.showWarning(kEditedWhileDialog);
                return;
            }
            stream();
        }));
}

void WindowLineCommands::runInPlaceDeletion(std::vector<storage::ByteRange> ranges, int64_t count,
                                            const std::string& alertText,
                                            const std::string& description, uint64_t generation,
                                            uint64_t length, bool skipConfirmation,
                                            std::function<void(bool)> bookmarkUpdate) {
    int64_t estimate = 0;
    for (const auto& range : ranges)
        estimate += static_cast<int64_t>(range.upper - range.lower) + 256;
    const int64_t cap = text_.document()->history().prepareOperationUndoCap();
    const bool tooLarge = cap < estimate;
    auto run =
        alive_.guard([this, ranges = std::move(ranges), count, description, generation, length,
                      tooLarge, bookmarkUpdate = std::move(bookmarkUpdate)](int choice) mutable {
            if (shell_.isClosed() || choice != 0) return;
            if (endsWithoutLineBreak(generation, length)) {
                messages_.showWarning(kEditedWhileDialog);
                return;
            }
            messages_.showMessage("Deleting\u2026", true);
            auto& document = *text_.document();
            const auto before = text_.editorView().selection();
            // One pass over every range as one undo entry: single edits would
            // each shift the line index after them.
            std::vector<storage::PieceTable::BulkEditSite> sites;
            sites.reserve(ranges.size());
            for (const auto& range : ranges) sites.push_back({range, {}});
            const uint64_t first = ranges.front().lower;
            const auto outcome = text_.applyCommandEdit(
                [&](document::TavrinDocument& target) {
                    return target.applyLineEdits(sites, description, before);
                },
                first);
            if (outcome.status != document::EditStatus::applied) {
                messages_.showWarning(document.editUnavailableMessage("Delete", outcome));
                return;
            }
            const bool pushed = outcome.applied && outcome.undoable;
            // The bookmark data goes on this command's own batch only: when the
            // batch was not pushed (too large for the history), the entry on top
            // is an older one, perhaps of the same name, and stays as it is.
            if (bookmarkUpdate) bookmarkUpdate(pushed);
            messages_.showMessage("Deleted " + grouped(count) + " " + plural(count, "line") +
                                  (tooLarge ? " \u2014 too large to undo on this computer"
                                            : " \u2014 Ctrl+Z undoes"));
        });
    if (skipConfirmation) {
        run(0);
        return;
    }
    AlertRequest alert;
    alert.message = alertText;
    alert.informative = tooLarge ? "This operation is too large to undo on this computer \u2014 "
                                   "you'll be asked before closing unsaved changes."
                                 : "All deletions apply as a single undoable batch \u2014 Ctrl+Z "
                                   "reverses the entire operation.";
    alert.buttons = {"Delete", "Cancel"};
    messages_.runAlert(alert, std::move(run));
}

namespace {

// Why a scan's result no longer applies: an edit, or growth of a followed
// file, since its snapshot.
std::string staleScanMessage(bool edited) {
    return edited ? "The document was edited during the scan. Run the command again."
                  : "The file grew while the scan ran. Pause Follow and run the command again.";
}

// The counting pass of Delete Lines Matching, and the snapshot it decided.
struct KeptLinesCount {
    search::KeptLinesOutcome outcome;
    std::shared_ptr<const storage::DocumentSnapshot> snapshot;
};

}  // namespace

void WindowLineCommands::deleteLinesMatching() {
    if (text_.document()->isReadOnly()) {
        messages_.showWarning("Read-Only \u2014 cannot delete lines");
        return;
    }
    AlertRequest alert;
    alert.message = "Delete Lines Matching";
    alert.informative =
        "Every line matching the pattern is deleted \u2014 or kept, deleting the rest.";
    alert.fieldPlaceholder = "Pattern";
    alert.fieldWidth = 280;
    alert.checkBoxes = {"Regular expression", "Match case",
                        "Keep only matching lines (delete the rest)"};
    alert.buttons = {"Delete", "Cancel"};
    // Past the in-place limit, once the user chose so: the kept lines of the
    // counted snapshot written from the counting pass's runs of deleted
    // lines (or, when there were too many to keep, every line decided again
    // as the pass goes).
    auto streamLinesKept = alive_.guard(
        [this](std::shared_ptr<const storage::DocumentSnapshot> snapshot,
               const search::FilterOptions& scan, uint8_t terminator, bool keepMatching,
               std::shared_ptr<const search::KeptLinesDecisions> decided) {
            JobOptions options = lineJobOptions(false);
            options.from = std::move(snapshot);
            streamKeptLines(
                [scan, terminator, keepMatching, decided = std::move(decided)](
                    const storage::DocumentSnapshot& snapshot,
                    const platform::CancellationToken& cancel,
                    int fd) -> std::expected<uint64_t, int> {
                    const auto outcome = search::FilterEngine::writeKeptLines(
                        snapshot, scan, terminator, keepMatching, fd, cancel,
                        {.writeAfterRuns = 0, .keepRuns = 0, .decided = decided});
                    if (outcome.succeeded()) return outcome.bytesWritten;
                    // The counting pass compiled the same filter: what is left
                    // is a Cancel, a failed read or write.
                    return std::unexpected(outcome.error != 0 ? outcome.error : ECANCELED);
                },
                std::move(options));
        });
    // A whole document whose lines are each decided by their own bytes needs
    // neither the line index nor a projection: one pass decides every line,
    // counts the runs to delete and keeps the first of them; nothing is
    // written until the user chose to stream.
    auto countKeptLines = alive_.guard([this, streamLinesKept](
                                           search::FilterOptions scan, const std::string& pattern,
                                           bool keepMatching, uint64_t generation) {
        const uint8_t terminator =
            text_.document()->lineEnding() == storage::LineEnding::cr ? 13 : 10;
        windowJobs_.jobs().runJob(
            "Delete Lines Matching",
            [scan, terminator, keepMatching](const storage::DocumentSnapshot& snapshot,
                                             const platform::CancellationToken& cancel,
                                             JobProgress&) {
                KeptLinesCount counted;
                counted.outcome = search::FilterEngine::writeKeptLines(
                    snapshot, scan, terminator, keepMatching, -1, cancel,
                    {.writeAfterRuns = search::KeptLinesLimits::kNeverWrite,
                     .keepRuns = kInPlaceRangeLimit + 1,
                     .recordRuns = search::KeptLinesLimits::kRecordedRuns});
                counted.snapshot = std::make_shared<const storage::DocumentSnapshot>(snapshot);
                return counted;
            },
            alive_.guard([this, streamLinesKept, scan, pattern, keepMatching, generation,
                          terminator](KeptLinesCount counted) {
                if (shell_.isClosed()) return;
                text_.statusBar()->clearMessage();
                auto& outcome = counted.outcome;
                if (outcome.compileError) {
                    messages_.showError("Invalid regex: " + *outcome.compileError);
                    return;
                }
                if (!outcome.succeeded()) return;
                if (outcome.matchingLineCount < 1) {
                    messages_.showMessage("No lines match " + quoted(pattern));
                    return;
                }
                if (outcome.snapshotVersion != text_.document()->contentVersion()) {
                    messages_.showWarning(
                        staleScanMessage(text_.document()->localEditGeneration() != generation));
                    return;
                }
                const uint64_t stampGeneration = text_.document()->localEditGeneration();
                const uint64_t length = text_.document()->length();
                if (outcome.deletedLineCount == 0) {
                    messages_.showMessage("Nothing to delete");
                    return;
                }
                if (outcome.deletedLineCount == outcome.lineCount) {
                    messages_.showWarning("That would delete every line");
                    return;
                }
                if (outcome.deletedRunCount > kInPlaceRangeLimit) {
                    offerStream(
                        outcome.deletedRunCount, stampGeneration, length,
                        [streamLinesKept, snapshot = std::move(counted.snapshot), scan, terminator,
                         keepMatching, decided = std::move(outcome.decisions)]() mutable {
                            streamLinesKept(snapshot, scan, terminator, keepMatching, decided);
                        });
                    return;
                }
                const int64_t count = outcome.deletedLineCount;
                const std::string alertText = "Delete " + grouped(count) + " " +
                                              (keepMatching ? "non-matching" : "matching") + " " +
                                              plural(count, "line") + "?";
                runInPlaceDeletion(
                    std::move(outcome.deletedRuns), count, alertText,
                    keepMatching ? "Keep Only Matching Lines" : "Delete Matching Lines",
                    stampGeneration, length, false, {});
            }),
            lineJobOptions(false));
    });
    messages_.runFieldAlert(alert, alive_.guard([this,
                                                 countKeptLines](AlertFieldAnswer answer) mutable {
        if (shell_.isClosed()) return;
        if (answer.button != 0 || answer.text.empty()) return;
        answer.checks.resize(3);
        const auto lines = text_.document()->snapshot().lines();
        if (refuseWhileIndexing(lines)) return;
        messages_.showMessage("Scanning for matching lines\u2026", true);
        const bool keepMatching = answer.checks[2];
        const std::string pattern = answer.text;
        const uint64_t generation = text_.document()->localEditGeneration();
        auto scan = patternScan(pattern, answer.checks[0], answer.checks[1]);
        if (text_.document()->openMode().kind ==
                document::LargeFileOpenMode::Kind::wholeFileVirtual &&
            search::FilterEngine::decidesLinesAlone(scan)) {
            countKeptLines(std::move(scan), pattern, keepMatching, generation);
            return;
        }
        // A slice or a tail (whose lines are the indexed ones), or a filter
        // that needs the lines before each line: filter, then write.
        // The result's own check tells an edit from growth in its messages.
        windowJobs_.jobs().runJob(
            "Delete Lines Matching",
            [scan = std::move(scan)](const storage::DocumentSnapshot& snapshot,
                                     const std::shared_ptr<platform::CancellationToken>& cancel,
                                     JobProgress&) {
                return search::FilterEngine::filter(snapshot, scan, 0, cancel);
            },
            alive_.guard([this, pattern, keepMatching, generation](search::FilterOutcome outcome) {
                if (shell_.isClosed()) return;
                text_.statusBar()->clearMessage();
                if (outcome.compileError) {
                    messages_.showError("Invalid regex: " + *outcome.compileError);
                    return;
                }
                if (!outcome.projection) return;
                if (outcome.projection->bitset().visibleCount() < 1) {
                    messages_.showMessage("No lines match " + quoted(pattern));
                    return;
                }
                finishDeleteLinesMatching(*outcome.projection, keepMatching, generation);
            }),
            lineJobOptions(false));
    }));
}

void WindowLineCommands::finishDeleteLinesMatching(const search::FilterProjection& projection,
                                                   bool keepMatching, uint64_t generation) {
    if (projection.snapshotVersion() != text_.document()->contentVersion()) {
        messages_.showWarning(
            staleScanMessage(text_.document()->localEditGeneration() != generation));
        return;
    }
    const auto snapshot = text_.document()->snapshot();
    const auto& lines = snapshot.lines();
    if (refuseWhileIndexing(lines)) return;
    const uint64_t stampGeneration = text_.document()->localEditGeneration();
    const uint64_t length = text_.document()->length();
    const auto bits = projection.bitset().snapshot();
    const int64_t n = std::min(lines.lineCount(), bits->lineCount());
    const auto deleted = deletedLineRuns(*bits, keepMatching, n, kInPlaceRangeLimit + 1);
    if (deleted.lineCount == 0) {
        messages_.showMessage("Nothing to delete");
        return;
    }
    if (deleted.lineCount == n) {
        messages_.showWarning("That would delete every line");
        return;
    }
    if (deleted.runCount > kInPlaceRangeLimit) {
        offerStream(deleted.runCount, stampGeneration, length,
                    alive_.guard([this, bits, keepMatching, n] {
                        streamKeptLines(
                            [bits, keepMatching, n](const storage::DocumentSnapshot& snapshot,
                                                    const platform::CancellationToken& cancel,
                                                    int fd) -> std::expected<uint64_t, int> {
                                return writeKeptLines(*bits, keepMatching, n, snapshot, fd,
                                                      kKeptBlockBytes, &cancel);
                            },
                            lineJobOptions(false));
                    }));
        return;
    }
    std::vector<storage::ByteRange> ranges;
    for (const auto& [first, last] : deleted.runs) {
        const auto start = lines.lineStart(first);
        if (!start) continue;
        const uint64_t end = runEnd(last, lines, length);
        if (*start < end) ranges.push_back({*start, end});
    }
    if (ranges.empty()) {
        messages_.showMessage("Nothing to delete");
        return;
    }
    const int64_t count = deleted.lineCount;
    const std::string alertText = "Delete " + grouped(count) + " " +
                                  (keepMatching ? "non-matching" : "matching") + " " +
                                  plural(count, "line") + "?";
    runInPlaceDeletion(std::move(ranges), count, alertText,
                       keepMatching ? "Keep Only Matching Lines" : "Delete Matching Lines",
                       stampGeneration, length, false, {});
}

void WindowLineCommands::streamKeptLines(KeptLinesWrite write, JobOptions options) {
    const fs::path url = text_.document()->url();
    const std::string base =
        text_.document()->isUntitled() ? text_.document()->displayName() : url.stem().string();
    std::string extension = url.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    if (extension.empty()) extension = "txt";
    const std::string fileName = base + " (kept) " + timestampText() + "." + extension;
    const std::string displayName = base + " (kept)";
    messages_.showMessage("Streaming kept lines\u2026", true);
    // The lines of the snapshot are written whatever the document does
    // meanwhile; a Cancel removes the file.
    windowJobs_.jobs().runJob(
        "Stream Kept Lines",
        [write = std::move(write), fileName](const storage::DocumentSnapshot& snapshot,
                                             const platform::CancellationToken& cancel,
                                             JobProgress&) {
            return writeJobFile(
                fileName, [&](int fd) -> std::expected<uint64_t, platform::SystemError> {
                    const auto kept = write(snapshot, cancel, fd);
                    if (!kept) return std::unexpected(platform::SystemError{kept.error(), {}});
                    return *kept;
                });
        },
        [this, displayName](std::expected<WrittenJobFile, platform::SystemError> written) {
            if (!written) {
                text_.statusBar()->clearMessage();
                messages_.showError("Stream failed: " + written.error().description());
                return;
            }
            messages_.showMessage("Streamed " + platform::formatByteCount(written->bytes) +
                                  " to new document");
            shell_.host().openExport(written->file.release(), displayName,
                                     text_.document()->openMode());
        },
        std::move(options));
}

JobOptions WindowLineCommands::lineJobOptions(bool stampedByLines) {
    JobOptions options;
    // Each is a scan of the whole document whose answer the user waits for.
    options.waited = true;
    if (stampedByLines) {
        // Lines a followed file appends after a line break leave the result
        // true for the lines it names.
        options.appendsKeepResult = true;
    } else {
        // The result describes its snapshot, or its apply step checks the
        // document itself.
        options.keepsAfterChanges = true;
    }
    options.dropped = alive_.guard([this] { text_.statusBar()->clearMessage(); });
    return options;
}

// ---- Actions ----

namespace {

struct LineCommand {
    std::string_view name;
    void (WindowLineCommands::*run)();
};

constexpr std::array<LineCommand, 14> kLineCommands = {{
    {WindowLineCommands::kNextChangeAction, &WindowLineCommands::nextChange},
    {WindowLineCommands::kPreviousChangeAction, &WindowLineCommands::previousChange},
    {WindowLineCommands::kRevertSelectedChangeAction, &WindowLineCommands::revertSelectedChange},
    {WindowLineCommands::kSelectAllOccurrencesAction, &WindowLineCommands::selectAllOccurrences},
    {WindowLineCommands::kToggleBookmarkAction, &WindowLineCommands::toggleBookmark},
    {WindowLineCommands::kNextBookmarkAction, &WindowLineCommands::nextBookmark},
    {WindowLineCommands::kPreviousBookmarkAction, &WindowLineCommands::previousBookmark},
    {WindowLineCommands::kBookmarkLinesMatchingAction, &WindowLineCommands::bookmarkLinesMatching},
    {WindowLineCommands::kBookmarkAllFilteredAction, &WindowLineCommands::bookmarkAllFiltered},
    {WindowLineCommands::kClearAllBookmarksAction, &WindowLineCommands::clearAllBookmarks},
    {WindowLineCommands::kExtractBookmarkedLinesAction,
     &WindowLineCommands::extractBookmarkedLines},
    {WindowLineCommands::kDeleteBookmarkedLinesAction, &WindowLineCommands::deleteBookmarkedLines},
    {WindowLineCommands::kDeleteNonBookmarkedLinesAction,
     &WindowLineCommands::deleteNonBookmarkedLines},
    {WindowLineCommands::kDeleteLinesMatchingAction, &WindowLineCommands::deleteLinesMatching},
}};

}  // namespace

const std::vector<std::string>& WindowLineCommands::lineActionNames() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const auto& command : kLineCommands) list.emplace_back(command.name);
        return list;
    }();
    return names;
}

bool WindowLineCommands::performLineAction(std::string_view name) {
    const std::string key = ActionRegistry::normalized(name);
    if (modes_.csvModeActive()) return false;
    const auto command = std::ranges::find(kLineCommands, key, &LineCommand::name);
    if (command == kLineCommands.end()) return false;
    (this->*command->run)();
    return true;
}

platform::ActionSpecs WindowLineCommands::actionSpecs() {
    static constexpr platform::ActionSpec kSpecs[] = {
        {kDeleteLinesMatchingAction, "Delete or Keep Lines Matching\u2026"},
        {kSelectAllOccurrencesAction, "Select All Occurrences", "Alt+F3"},
        {kToggleBookmarkAction, "Toggle Bookmark", "Ctrl+F2"},
        {kNextBookmarkAction, "Next Bookmark", "F2"},
        {kPreviousBookmarkAction, "Previous Bookmark", "Shift+F2"},
        {kBookmarkLinesMatchingAction, "Bookmark Lines Matching\u2026"},
        {kBookmarkAllFilteredAction, "Bookmark All Filtered Lines"},
        {kClearAllBookmarksAction, "Clear All Bookmarks"},
        {kExtractBookmarkedLinesAction, "Extract Bookmarked Lines"},
        {kDeleteBookmarkedLinesAction, "Delete Bookmarked Lines"},
        {kDeleteNonBookmarkedLinesAction, "Delete Non-Bookmarked Lines"},
        {kDeleteLinesMatchingAction, "Delete Lines Matching\u2026", "", 1},
        {kNextChangeAction, "Next Change", "F7"},
        {kPreviousChangeAction, "Previous Change", "Shift+F7"},
        {kRevertSelectedChangeAction, "Revert Selected Change"},
    };
    return kSpecs;
}

void WindowLineCommands::registerActions(ActionRegistry& registry) {
    for (const auto& command : kLineCommands) {
        registry.add(
            command.name, [this](int) { return ActionState{!modes_.csvModeActive()}; },
            [this, run = command.run](int) {
                if (!modes_.csvModeActive()) (this->*run)();
            });
    }
}

}  // namespace tavrin::window
