/*
 * Keeps the rows, status text and button state of a find-in-files view, and runs the folder scan,
 * the open-documents search and the replacement that change them. A folder scan runs as a job
 * whose batches are appended to the rows as they come, while an open-documents search delivers its
 * result in one piece. Each kind of search has its own generation counter, and results carrying an
 * outdated number are dropped. Replacement works from what a folder scan leaves behind: the
 * matches, the search that found them and the file stamps. State changes are followed by notify().
 */
#include "tools/FindInFilesSession.h"

#include <unistd.h>

#include <cstdlib>

#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "platform/Paths.h"

namespace tavrin::tools {

// Turns the typed text into an absolute path to an existing, readable directory, or into the
// message to show. Only "~" alone and a leading "~/" are expanded, so "~bob/logs" fails the test
// for a leading slash. With home "/home/u", "~/logs//" becomes "/home/u/logs".
std::expected<fs::path, std::string> folderFromField(std::string_view typed, const fs::path& home) {
    std::string text(typed);
    if (text.empty()) return std::unexpected("Type or choose a folder to search");
    if (text == "~") {
        text = home.string();
    } else if (text.starts_with("~/")) {
        text = (home / text.substr(2)).string();
    }
    if (text.front() != '/')
        return std::unexpected("Type the folder's full path (starting with / or ~)");
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // Without its trailing slashes the path has a last component, which startFolderSearch puts in
    // the job's title; for "/" alone filename() is empty.
    const fs::path folder(text);
    std::error_code ec;
    // The error_code overload reports a failure through the returned status instead of throwing.
    const auto status = fs::status(folder, ec);
    if (!fs::exists(status)) return std::unexpected("Folder not found: " + text);
    if (!fs::is_directory(status)) return std::unexpected("Not a folder: " + text);
    // Listing a directory takes read permission and reaching its entries takes execute permission,
    // so both are asked for.
    if (::access(folder.c_str(), R_OK | X_OK) != 0)
        return std::unexpected("Folder can't be read: " + text);
    return folder;
}

// Shows a match relative to the searched folder, or by file name alone when it lies outside or no
// folder is given. For folder "/a/b", "/a/b/c/d.txt" gives "c/d.txt", while "/a/x.txt" gives
// "../x.txt" and falls back to "x.txt". The comparison is purely lexical: symbolic links aren't
// resolved.
std::string rowFileText(const FileMatch& match, const std::optional<fs::path>& folder) {
    if (folder) {
        const fs::path relative = match.url.lexically_relative(*folder);
        if (!relative.empty() && *relative.begin() != "..") return platform::displayPath(relative);
    }
    return platform::displayPath(match.url.filename());
}

// The session has to be owned by a shared_ptr, because searchOpenDocuments takes weak_from_this();
// without an owner that pointer would be empty and its results would be dropped.
std::shared_ptr<FindInFilesSession> FindInFilesSession::make(Services services) {
    return std::shared_ptr<FindInFilesSession>(new FindInFilesSession(std::move(services)));
}

void FindInFilesSession::clearRows() {
    matches_.clear();
    // Goes up when the list is emptied or replaced, but not when a scan batch is appended, since
    // appending leaves the positions of earlier rows unchanged.
    ++matchesGeneration_;
    skips_.clear();
    scannedStamps_.clear();
    rowsSearch_.reset();
    rowsFolder_.reset();
    skipsHidden_ = true;
    replaceEnabled_ = false;
}

// Call this after skips_ has its final contents, as both the visibility and the count come from
// it: three entries and "Skipped" give "Skipped (3)…".
void FindInFilesSession::showSkipsButton(const std::string& word) {
    skipsHidden_ = skips_.empty();
    skipsTitle_ = word + " (" + std::to_string(skips_.size()) + ")…";
}

void FindInFilesSession::searchClicked(const std::string& folderField,
                                       const std::string& patternField, const std::string& query,
                                       bool caseSensitive, bool regex, bool openDocumentsScope) {
    // One button both starts and stops a scan. This test comes before the one for an empty query,
    // so a scan can still be stopped after the query field is cleared.
    if (scanning_) {
        stop();
        return;
    }
    if (replacing_ || query.empty()) return;
    if (openDocumentsScope) {
        searchOpenDocuments(query, caseSensitive, regex);
        return;
    }
    const char* home = std::getenv("HOME");
    const auto folder = folderFromField(folderField, home ? fs::path(home) : fs::path("/"));
    if (!folder) {
        // The rows of the previous search would read as this one's under
        // the message: they go, and so does an open-documents search still
        // running, whose rows would come in under it.
        ++openDocumentsGeneration_;
        clearRows();
        status_ = folder.error();
        notify();
        return;
    }
    startFolderSearch(*folder, patternField, query, caseSensitive, regex);
}

void FindInFilesSession::stop() {
    // This only asks for cancellation. scanning_ stays true until the final batch reaches
    // applyScanBatch, which puts the button back.
    if (scanning_) jobs_.cancelAll();
}

void FindInFilesSession::startFolderSearch(const fs::path& folder, const std::string& patternField,
                                           const std::string& query, bool caseSensitive,
                                           bool regex) {
    if (replacing_ || scanning_) return;
    ++openDocumentsGeneration_;  // an open-documents search still running is superseded
    clearRows();
    status_ = "Searching…";
    searchTitle_ = "Stop";

    ScanQuery scanQuery{query, caseSensitive, nullptr};
    if (regex) {
        auto compiled = compileFindRegex(query, caseSensitive);
        // Returns before rowsSearch_ and scanning_ are set, so a bad pattern leaves no rows,
        // nothing to replace and no scan to wait for.
        if (!compiled) {
            status_ = "Invalid regex";
            searchTitle_ = "Search";
            notify();
            return;
        }
        scanQuery.regex = *compiled;
    }
    // Remembered so that a replacement uses the same query, case setting and compiled regex that
    // found the rows.
    rowsSearch_ = SearchSpec{query, caseSensitive, scanQuery.regex};
    rowsFolder_ = folder;
    const std::vector<std::string> patterns = filePatterns(patternField);
    scanning_ = true;
    // The new number is taken before the job starts, so every batch it posts can be matched
    // against it.
    const uint64_t generation = ++scanGeneration_;
    notify();

    // A stopped scan keeps the rows it found; its status says it stopped.
    platform::JobRunOptions options;
    options.appliesWhenCancelled = true;
    jobs_.run(
        "Find in Files (" + folder.filename().string() + ")",
        [this, generation, folder, patterns, scanQuery](
            const std::shared_ptr<platform::CancellationToken>& token,
            platform::JobProgress& progress) {
            // The done batch is held back and returned with the token, so the completion handler
            // can apply it knowing whether the scan was cancelled.
            ScanBatch last;
            scanFolder(folder, patterns, scanQuery, *token, [&](ScanBatch batch) {
                if (batch.done) {
                    last = std::move(batch);
                    return;
                }
                // The captures of a non-mutable lambda are const; going through a shared_ptr still
                // lets the batch be moved out instead of copied.
                progress.partial(
                    [this, generation, batch = std::make_shared<ScanBatch>(std::move(batch))] {
                        applyScanBatch(std::move(*batch), generation, false);
                    });
            });
            return std::pair(std::move(last), token);
        },
        [this, generation](std::pair<ScanBatch, std::shared_ptr<platform::CancellationToken>> end) {
            std::string summary =
                platform::formatGroupedInteger(end.first.totalMatches) + " matches";
            // Stopped when the Stop came before the result was shown, even
            // if the scan had just read its last file.
            applyScanBatch(std::move(end.first), generation, end.second->isCancelled());
            return summary;
        },
        std::move(options));
}

// Takes both the partial batches and the final one. Rows, skips and stamps accumulate across
// calls, and only a batch with done set ends the scanning state.
void FindInFilesSession::applyScanBatch(ScanBatch batch, uint64_t generation, bool stopped) {
    // A superseded scan: its rows are dropped.
    if (generation != scanGeneration_) return;
    matches_.insert(matches_.end(), std::make_move_iterator(batch.matches.begin()),
                    std::make_move_iterator(batch.matches.end()));
    skips_.insert(skips_.end(), std::make_move_iterator(batch.skips.begin()),
                  std::make_move_iterator(batch.skips.end()));
    for (auto& [path, stamp] : batch.stamps) scannedStamps_[path] = stamp;
    // Has to follow the insertion into skips_, so that the count includes this batch: three
    // earlier skips and two new ones show as five.
    status_ = scanStatus(batch, skips_.size(), batch.done && stopped);
    if (batch.done) {
        searchTitle_ = "Search";
        scanning_ = false;
        showSkipsButton("Skipped");
        // A stopped scan that found something also enables replacement, limited to the rows it had
        // gathered.
        replaceEnabled_ = !matches_.empty();
    }
    notify();
}

// Unlike searchClicked, this doesn't wait for a running scan to end. Since the raised generation
// also makes applyScanBatch drop the final batch, scanning_ and the button title must be reset
// here.
void FindInFilesSession::present(const std::string& query, bool caseSensitive, bool regex) {
    if (query.empty()) return;
    if (scanning_) {
        // The running scan is superseded: its later batches are dropped.
        ++scanGeneration_;
        scanning_ = false;
        searchTitle_ = "Search";
        jobs_.cancelAll();
    }
    searchOpenDocuments(query, caseSensitive, regex);
}

void FindInFilesSession::searchOpenDocuments(const std::string& query, bool caseSensitive,
                                             bool regex) {
    if (replacing_) return;
    std::vector<std::shared_ptr<document::TavrinDocument>> documents;
    if (services_.openDocuments) documents = services_.openDocuments->openDocuments();
    if (documents.empty()) {
        status_ = "No open documents";
        notify();
        return;
    }
    const uint64_t generation = ++openDocumentsGeneration_;
    matches_.clear();
    ++matchesGeneration_;
    skips_.clear();
    // With rowsSearch_ empty, replacementTargets returns nothing, so rows from open documents
    // can't start a replacement.
    rowsSearch_.reset();
    rowsFolder_.reset();
    replaceEnabled_ = false;
    status_ = "Searching open documents…";
    notify();
    // A weak pointer keeps a pending search from prolonging the session's life; if the session is
    // gone when the result arrives, the callback does nothing.
    std::weak_ptr<FindInFilesSession> weak = weak_from_this();
    tools::searchOpenDocuments(std::move(documents), query, caseSensitive, regex,
                               [weak, generation](OpenDocumentsResult result) {
                                   auto self = weak.lock();
                                   if (!self || generation != self->openDocumentsGeneration_)
                                       return;
                                   self->status_ = openDocumentsStatus(result);
                                   self->matches_ = std::move(result.matches);
                                   ++self->matchesGeneration_;
                                   self->skips_ = std::move(result.skips);
                                   self->showSkipsButton("Skipped");
                                   self->replaceEnabled_ = false;
                                   self->notify();
                               });
}

// A non-empty result implies that rowsSearch_ is set, which startReplacement relies on when it
// dereferences it.
std::vector<ReplacementTarget> FindInFilesSession::replacementTargets() const {
    if (!rowsSearch_ || !replaceEnabled()) return {};
    return tools::replacementTargets(matches_);
}

// Returns false, with no state changed, when there is nothing to replace; true means the job was
// started, not that it succeeded.
bool FindInFilesSession::startReplacement(const std::string& replacement, bool keepBackups) {
    const std::vector<ReplacementTarget> targets = replacementTargets();
    if (targets.empty()) return false;
    // The run carries its own copies of everything it needs, so the background work doesn't read
    // session members.
    ReplacementRun run;
    for (const auto& t : targets) run.files.push_back(t.url);
    if (services_.openDocuments) {
        std::vector<fs::path> open;
        // The list is taken at the start, so a document opened while the job runs isn't in it.
        for (const auto& doc : services_.openDocuments->openDocuments()) open.push_back(doc->url());
        run.openFiles = fileIdentities(open);
    }
    run.scannedStamps = scannedStamps_;
    run.regex = rowsSearch_->regex;
    run.query = rowsSearch_->query;
    run.replacement = replacement;
    run.caseSensitive = rowsSearch_->caseSensitive;
    run.keepBackups = keepBackups;
    // Blocks new searches until finishReplacement clears it, so the rows aren't exchanged under a
    // running replacement.
    replacing_ = true;
    status_ = "Replacing…";
    notify();
    platform::JobRunOptions options;
    options.unlisted = true;
    jobs_.run(
        "Replacing",
        [run = std::move(run)](const platform::CancellationToken&, platform::JobProgress&) {
            return performReplacement(run);
        },
        [this](ReplacementReport report) { finishReplacement(std::move(report)); },
        std::move(options));
    return true;
}

void FindInFilesSession::finishReplacement(ReplacementReport report) {
    replacing_ = false;
    // The notes move into skips_ for the report button and are then copied back, because
    // replacementSummary is given the whole report.
    skips_ = std::move(report.notes);
    report.notes = skips_;
    status_ = replacementSummary(report);
    showSkipsButton("Report");
    // The matches describe the text as it was before the replacement, so they are dropped;
    // replacing again takes a new folder search.
    matches_.clear();
    ++matchesGeneration_;
    rowsSearch_.reset();
    rowsFolder_.reset();
    replaceEnabled_ = false;
    notify();
}

}  // namespace tavrin::tools
