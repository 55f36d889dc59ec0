#pragma once
// The state of the Find in Files window without its widgets: the result
// rows and skip notes, the running folder search (its token and job), the
// texts and enabled states of the controls, and the three kinds of work it
// starts: the folder scan, the search of the open documents and the on-disk
// replacement. The window shows this state and forwards its actions here;
// `changed` tells it to refresh. Main thread only; background work holds the
// session weakly and reaches it through the main loop.
//
// Only the latest search writes rows: batches of a superseded folder scan
// and results of a superseded open-documents search are dropped, and a
// stale scan's end finishes only its own job. While a replacement runs,
// Search and Replace… are disabled, and the replacement uses the query and
// options of the search that produced the rows.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CancellationToken.h"
#include "platform/Jobs.h"
#include "text/Regex.h"
#include "tools/FindInFilesReplace.h"
#include "tools/FindInFilesScan.h"
#include "tools/FindInFilesTypes.h"
#include "tools/OpenDocumentsSearch.h"

namespace tavrin::tools {

// A job shown in the application's job list.
// The folder a typed Folder field names: "~" and "~/…" start at `home`;
// anything else must be a full path. It must name a folder this user can
// read; otherwise the error is the message the status line shows.
std::expected<fs::path, std::string> folderFromField(std::string_view typed, const fs::path& home);

// The File column's text of a row: the file's path relative to the folder
// the rows were found in ("sub0/app-012.log"), so that rows from subfolders
// read in the order the walk lists them; the file name when there is no
// such folder (rows of open documents) or the file lies outside it.
std::string rowFileText(const FileMatch& match, const std::optional<fs::path>& folder);

// Registers jobs: a title and the action the job list's Cancel runs.
class FindInFilesSession : public std::enable_shared_from_this<FindInFilesSession> {
public:
    struct Services {
        std::shared_ptr<const OpenDocumentList> openDocuments;  // may be absent
        // Where the folder scans are listed; absent: the application's list.
        platform::JobRunner::BeginJob beginJob;
    };
    static std::shared_ptr<FindInFilesSession> make(Services services);

    // ---- State the window shows ----
    const std::vector<FileMatch>& matches() const { return matches_; }
    // Changes whenever the matches are cleared or replaced, never when rows
    // are only appended to them: the same generation with more rows means
    // the rows shown so far are unchanged.
    uint64_t matchesGeneration() const { return matchesGeneration_; }
    // The folder the rows were found in; none for rows of open documents.
    const std::optional<fs::path>& rowsFolder() const { return rowsFolder_; }
    const std::vector<SkipNote>& skips() const { return skips_; }
    const std::map<fs::path, FileStamp>& scannedStamps() const { return scannedStamps_; }
    const std::string& status() const { return status_; }
    const std::string& searchTitle() const { return searchTitle_; }  // "Search" or "Stop"
    bool searchEnabled() const { return !replacing_; }
    bool replaceEnabled() const { return replaceEnabled_ && !replacing_; }
    bool skipsHidden() const { return skipsHidden_; }
    const std::string& skipsTitle() const { return skipsTitle_; }
    bool folderSearchRunning() const { return scanning_; }
    bool replacing() const { return replacing_; }
    // Called after every change of the state above.
    std::function<void()> changed;

    // ---- Searching ----
    // The Search button: Stop while a folder search runs; otherwise a
    // search of the open documents, or of the folder the Folder field names
    // (when it names none, the status line says why, the rows of the
    // previous search go, and nothing starts).
    void searchClicked(const std::string& folderField, const std::string& patternField,
                       const std::string& query, bool caseSensitive, bool regex,
                       bool openDocumentsScope);
    void startFolderSearch(const fs::path& folder, const std::string& patternField,
                           const std::string& query, bool caseSensitive, bool regex);
    // Cancels the running folder search; it reports its end later.
    void stop();
    // The entry from the find bar, after the window filled its controls:
    // cancels a running folder search (its later batches are dropped) and
    // searches the open documents.
    void present(const std::string& query, bool caseSensitive, bool regex);
    void searchOpenDocuments(const std::string& query, bool caseSensitive, bool regex);

    // ---- Replacing ----
    // The files the confirmation lists, in run order; empty when Replace…
    // has nothing to do.
    std::vector<ReplacementTarget> replacementTargets() const;
    // Starts the run over the listed files with the query and options of
    // the search that produced the rows. False when nothing was started.
    bool startReplacement(const std::string& replacement, bool keepBackups);

private:
    explicit FindInFilesSession(Services services)
        : services_(std::move(services)), jobs_(services_.beginJob) {}
    // A batch of the folder scan `generation`; dropped when a later search
    // took its place. `stopped`: the scan ended at a Stop.
    void applyScanBatch(ScanBatch batch, uint64_t generation, bool stopped);
    void finishReplacement(ReplacementReport report);
    void notify() {
        if (changed) changed();
    }
    void showSkipsButton(const std::string& word);
    // Empties the rows, their skip notes and stamps; Replace… goes with them.
    void clearRows();

    struct SearchSpec {
        std::string query;
        bool caseSensitive = false;
        std::shared_ptr<const text::Regex> regex;
    };

    Services services_;
    std::vector<FileMatch> matches_;
    uint64_t matchesGeneration_ = 0;
    std::vector<SkipNote> skips_;
    std::map<fs::path, FileStamp> scannedStamps_;
    // The folder scan whose rows come in, and whether it still runs.
    uint64_t scanGeneration_ = 0;
    bool scanning_ = false;
    std::optional<SearchSpec> rowsSearch_;  // the folder search whose rows are shown
    std::optional<fs::path> rowsFolder_;    // and the folder it searched
    uint64_t openDocumentsGeneration_ = 0;
    std::string status_;
    std::string searchTitle_ = "Search";
    std::string skipsTitle_ = "Skipped…";
    bool skipsHidden_ = true;
    bool replaceEnabled_ = false;
    bool replacing_ = false;
    // Declared last: the scans and replacements end before the rest goes.
    platform::JobRunner jobs_;
};

}  // namespace tavrin::tools
