#pragma once
// The line commands of an editor window: jumping to a line, moving between
// and reverting changes, selecting every occurrence, bookmarks (toggle,
// move, by pattern, the filter's or the find bar's lines), extracting
// bookmarked lines and deleting lines by bookmark or pattern, in place as
// one undo step or by streaming the kept lines to a new file. Owned by the
// window controller; main thread only.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document/ChangeRegion.h"
#include "lognav/BookmarkSidecar.h"
#include "lognav/GoToTargets.h"
#include "lognav/LogTimeNavigator.h"
#include "platform/ObserverList.h"
#include "platform/OwnerToken.h"
#include "storage/ByteRange.h"
#include "window/ActionRegistry.h"
#include "window/FeaturePorts.h"
#include "window/WindowPorts.h"

namespace tavrin::findui {
class FindController;
}

namespace tavrin::platform {
class CancellationToken;
}

namespace tavrin::search {
class FilterProjection;
struct SearchResult;
}  // namespace tavrin::search

namespace tavrin::storage {
class DocumentSnapshot;
class LineVisibilityBitset;
struct LineIndexSnapshot;
}  // namespace tavrin::storage

namespace tavrin::document {
struct JobOptions;
}

namespace tavrin::window {

using document::JobOptions;

class WindowLineCommands final : public WindowLineJumps {
public:
    // A jump to a line the filter hides suspends `filter`.
    WindowLineCommands(WindowText& text, WindowMessages& messages, WindowJobs& jobs,
                       WindowShell& shell, WindowViewModes& modes, WindowLineFilter& filter);
    ~WindowLineCommands();
    WindowLineCommands(const WindowLineCommands&) = delete;
    WindowLineCommands& operator=(const WindowLineCommands&) = delete;

    // Registers the document observers (bookmark changes redraw the panes
    // and are saved a moment later).
    void install();

    // Benchmarks: the in-place deletions by bookmark run without asking.
    bool benchSkipsDestructiveConfirmations = false;

    // Selects a 0-based line without its line break in the active pane and
    // scrolls it into view with 3 lines of context; a line past the end
    // goes to the last line, a folded or filtered-out line is revealed.
    // While the line index is built, a line past the lines indexed so far
    // is jumped to once the index reaches it (until then it is pending).
    void jumpToLine(int64_t line) override;
    std::optional<int64_t> pendingJumpLine() const { return pendingJumpLine_; }
    // Forgets a jump waiting for the index (another jump replaced it).
    void dropPendingJump() override { pendingJumpLine_.reset(); }
    // Opens the fold that hides a line (set by the folding commands).
    std::function<void(int64_t line)> onRevealLineInsideFold;
    // A bookmarks-panel row: the line's time and level (log documents) and
    // its first 200 bytes, trimmed.
    struct BookmarkInfoRow {
        std::optional<std::string> time;
        std::optional<std::string> level;
        std::string preview;
        bool operator==(const BookmarkInfoRow&) const = default;
    };
    BookmarkInfoRow bookmarkInfo(int64_t line);
    // The first line stamped at or after a time (the log's time search);
    // none without timestamp settings or lines.
    std::optional<lognav::LogTimeNavigator::Result> firstLine(lognav::LogInstant atOrAfter) const;
    static constexpr uint64_t kBookmarkPreviewBytes = 200;

    void nextChange();
    void previousChange();
    void revertSelectedChange();
    // The first change that touches the line holding an offset.
    std::optional<document::ChangeRegion> changeRegion(uint64_t forLineAt) const;

    void selectAllOccurrences();
    static constexpr uint64_t kOccurrenceSelectionLimit = 1'024;
    static constexpr int64_t kOccurrenceCursorCap = 1'000;

    void toggleBookmark();
    void nextBookmark();
    void previousBookmark();
    void bookmarkLinesMatching();
    void bookmarkAllFiltered();
    // Bookmarks the lines of the find's matches.
    void bookmarkAllMatches(const findui::FindController& finder) override;
    void clearAllBookmarks();
    // Adds the set lines of a bitset to the bookmarks (at most 10,000, and
    // only lines the document still has): lines processed, stopped early.
    std::pair<int64_t, bool> bookmarkLines(const storage::LineVisibilityBitset& bits);
    static constexpr int64_t kBulkBookmarkCap = 10'000;
    // The bookmarked lines below the snapshot's line count, ascending.
    std::vector<int64_t> bookmarkedLinesInDocument(const storage::LineIndexSnapshot& lines) const;
    void reportBookmarksRestored(const std::optional<lognav::BookmarkRestoreSummary>& summary);
    void reportBookmarksReanchored(const std::optional<lognav::BookmarkRestoreSummary>& summary);

    void extractBookmarkedLines();
    void deleteBookmarkedLines();
    void deleteNonBookmarkedLines();
    void deleteLinesMatching();
    static constexpr size_t kInPlaceRangeLimit = 1'000;
    // Whether the document moved on since a stamp (edit generation and
    // length) in a way that makes line ranges taken then wrong: any local
    // edit, or growth that did not start after a line break.
    bool endsWithoutLineBreak(uint64_t generation, uint64_t length) const;

    // The commands' names.
    static constexpr std::string_view kNextChangeAction = "nextChange:";
    static constexpr std::string_view kPreviousChangeAction = "previousChange:";
    static constexpr std::string_view kRevertSelectedChangeAction = "revertSelectedChange:";
    static constexpr std::string_view kSelectAllOccurrencesAction = "selectAllOccurrences:";
    static constexpr std::string_view kToggleBookmarkAction = "toggleBookmark:";
    static constexpr std::string_view kNextBookmarkAction = "nextBookmark:";
    static constexpr std::string_view kPreviousBookmarkAction = "previousBookmark:";
    static constexpr std::string_view kBookmarkLinesMatchingAction = "bookmarkLinesMatching:";
    static constexpr std::string_view kBookmarkAllFilteredAction = "bookmarkAllFiltered:";
    static constexpr std::string_view kClearAllBookmarksAction = "clearAllBookmarks:";
    static constexpr std::string_view kExtractBookmarkedLinesAction = "extractBookmarkedLines:";
    static constexpr std::string_view kDeleteBookmarkedLinesAction = "deleteBookmarkedLines:";
    static constexpr std::string_view kDeleteNonBookmarkedLinesAction = "deleteNonBookmarkedLines:";
    static constexpr std::string_view kDeleteLinesMatchingAction = "deleteLinesMatching:";

    // The line, change, bookmark, extract and delete commands by action name
    // (trailing ':' ignored): false when the name is none of them.
    bool performLineAction(std::string_view name);
    static const std::vector<std::string>& lineActionNames();
    // Registers those commands: each acts on the text panes, so is off
    // while the window shows the CSV grid.
    // The titles and default keys of the commands registerActions() registers.
    static platform::ActionSpecs actionSpecs();
    void registerActions(ActionRegistry& registry);

private:
    // Next Bookmark (forward) or Previous Bookmark, from the caret's line.
    void stepToBookmark(bool forward);
    void redrawPanes();
    void moveCaretToByte(uint64_t offset);
    void goToChange(bool forward);
    void finishSelectAllOccurrences(const search::SearchResult& result, const std::string& needle,
                                    uint64_t lo, uint64_t generation, uint64_t length);
    void deleteBookmarkLines(bool nonBookmarked);
    void runInPlaceDeletion(std::vector<storage::ByteRange> ranges, int64_t count,
                            const std::string& alertText, const std::string& description,
                            uint64_t generation, uint64_t length, bool skipConfirmation,
                            std::function<void(bool recordOnUndo)> bookmarkUpdate);
    void offerStream(size_t rangeCount, uint64_t generation, uint64_t length,
                     std::function<void()> stream);
    void finishDeleteLinesMatching(const search::FilterProjection& projection, bool keepMatching,
                                   uint64_t generation);
    // Runs the "Stream Kept Lines" job: `write` puts the kept lines of the
    // job's snapshot in a new file (a Cancel removes it) and answers the
    // bytes written or an error number; the file then opens as a new
    // document named after this one.
    using KeptLinesWrite = std::function<std::expected<uint64_t, int>(
        const storage::DocumentSnapshot&, const platform::CancellationToken&, int fd)>;
    void streamKeptLines(KeptLinesWrite write, JobOptions options);
    // The job options of a line command: a result stamped by lines (kept
    // while a followed file only grows after a line break), or one that
    // applies whatever the document did (it describes its snapshot, or its
    // apply step checks). A dropped result clears the command's message.
    JobOptions lineJobOptions(bool stampedByLines);
    bool refuseWhileIndexing(const storage::LineIndexSnapshot& lines);

    WindowText& text_;
    WindowMessages& messages_;
    WindowJobs& windowJobs_;
    WindowShell& shell_;
    WindowViewModes& modes_;
    WindowLineFilter& filter_;
    // The bookmark rows' time formatters, one per zone.
    lognav::LogTimeFormatterCache formatters_;
    platform::ObserverTokens observers_;
    std::optional<int64_t> pendingJumpLine_;
    // The alerts', jobs' and document's callbacks reach the commands only
    // while they exist.
    platform::OwnerToken alive_;
};

}  // namespace tavrin::window
