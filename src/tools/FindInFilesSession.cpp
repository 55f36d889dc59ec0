#include "tools/FindInFilesSession.h"

#include <unistd.h>

#include <cstdlib>

#include "document/TavrinDocument.h"
#include "platform/ByteCountFormatter.h"
#include "platform/MainLoop.h"
#include "platform/Queues.h"

namespace tavrin::tools {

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
    const fs::path folder(text);
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (!fs::exists(status)) return std::unexpected("Folder not found: " + text);
    if (!fs::is_directory(status)) return std::unexpected("Not a folder: " + text);
    if (::access(folder.c_str(), R_OK | X_OK) != 0)
        return std::unexpected("Folder can't be read: " + text);
    return folder;
}

std::string rowFileText(const FileMatch& match, const std::optional<fs::path>& folder) {
    if (folder) {
        const fs::path relative = match.url.lexically_relative(*folder);
        if (!relative.empty() && *relative.begin() != "..") return relative.string();
    }
    return match.url.filename().string();
}

std::shared_ptr<FindInFilesSession> FindInFilesSession::make(Services services) {
    return std::shared_ptr<FindInFilesSession>(new FindInFilesSession(std::move(services)));
}

void FindInFilesSession::clearRows() {
    matches_.clear();
    ++matchesGeneration_;
    skips_.clear();
    scannedStamps_.clear();
    rowsSearch_.reset();
    rowsFolder_.reset();
    skipsHidden_ = true;
    replaceEnabled_ = false;
}

void FindInFilesSession::showSkipsButton(const std::string& word) {
    skipsHidden_ = skips_.empty();
    skipsTitle_ = word + " (" + std::to_string(skips_.size()) + ")…";
}

void FindInFilesSession::searchClicked(const std::string& folderField,
                                       const std::string& patternField, const std::string& query,
                                       bool caseSensitive, bool regex, bool openDocumentsScope) {
    if (cancellation_) {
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
    if (cancellation_) cancellation_->cancel();
}

void FindInFilesSession::startFolderSearch(const fs::path& folder, const std::string& patternField,
                                           const std::string& query, bool caseSensitive,
                                           bool regex) {
    if (replacing_ || cancellation_) return;
    ++openDocumentsGeneration_;  // an open-documents search still running is superseded
    clearRows();
    status_ = "Searching…";
    searchTitle_ = "Stop";

    ScanQuery scanQuery{query, caseSensitive, nullptr};
    if (regex) {
        auto compiled = compileFindRegex(query, caseSensitive);
        if (!compiled) {
            status_ = "Invalid regex";
            searchTitle_ = "Search";
            notify();
            return;
        }
        scanQuery.regex = *compiled;
    }
    rowsSearch_ = SearchSpec{query, caseSensitive, scanQuery.regex};
    rowsFolder_ = folder;
    const std::vector<std::string> patterns = filePatterns(patternField);
    auto token = std::make_shared<platform::CancellationToken>();
    cancellation_ = token;
    std::shared_ptr<FindJob> job;
    if (services_.beginJob) {
        job = services_.beginJob("Find in Files (" + folder.filename().string() + ")",
                                 [token] { token->cancel(); });
    }
    job_ = job;
    notify();

    std::weak_ptr<FindInFilesSession> weak = weak_from_this();
    platform::globalQueue().async([weak, token, job, folder, patterns, scanQuery] {
        scanFolder(folder, patterns, scanQuery, *token, [&](ScanBatch batch) {
            platform::postToMainLoop(
                [weak, token, job, batch = std::make_shared<ScanBatch>(std::move(batch))] {
                    if (auto self = weak.lock())
                        self->applyScanBatch(std::move(*batch), token, job);
                });
        });
    });
}

void FindInFilesSession::applyScanBatch(ScanBatch batch,
                                        const std::shared_ptr<platform::CancellationToken>& token,
                                        const std::shared_ptr<FindJob>& job) {
    if (token != cancellation_) {
        // A superseded scan: its rows are dropped; its end still ends its job.
        if (batch.done && job && !job->isFinished())
            job->finish(platform::formatGroupedInteger(batch.totalMatches) + " matches");
        return;
    }
    matches_.insert(matches_.end(), std::make_move_iterator(batch.matches.begin()),
                    std::make_move_iterator(batch.matches.end()));
    skips_.insert(skips_.end(), std::make_move_iterator(batch.skips.begin()),
                  std::make_move_iterator(batch.skips.end()));
    for (auto& [path, stamp] : batch.stamps) scannedStamps_[path] = stamp;
    status_ = scanStatus(batch, skips_.size(), batch.done && token->isCancelled());
    if (batch.done) {
        searchTitle_ = "Search";
        cancellation_.reset();
        if (job && !job->isFinished())
            job->finish(platform::formatGroupedInteger(batch.totalMatches) + " matches");
        if (job_ == job) job_.reset();
        showSkipsButton("Skipped");
        replaceEnabled_ = !matches_.empty();
    }
    notify();
}

void FindInFilesSession::present(const std::string& query, bool caseSensitive, bool regex) {
    if (query.empty()) return;
    if (cancellation_) {
        cancellation_->cancel();
        cancellation_.reset();
        searchTitle_ = "Search";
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
    rowsSearch_.reset();
    rowsFolder_.reset();
    replaceEnabled_ = false;
    status_ = "Searching open documents…";
    notify();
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

std::vector<ReplacementTarget> FindInFilesSession::replacementTargets() const {
    if (!rowsSearch_ || !replaceEnabled()) return {};
    return tools::replacementTargets(matches_);
}

bool FindInFilesSession::startReplacement(const std::string& replacement, bool keepBackups) {
    const std::vector<ReplacementTarget> targets = replacementTargets();
    if (targets.empty()) return false;
    ReplacementRun run;
    for (const auto& t : targets) run.files.push_back(t.url);
    if (services_.openDocuments) {
        std::vector<fs::path> open;
        for (const auto& doc : services_.openDocuments->openDocuments()) open.push_back(doc->url());
        run.openFiles = fileIdentities(open);
    }
    run.scannedStamps = scannedStamps_;
    run.regex = rowsSearch_->regex;
    run.query = rowsSearch_->query;
    run.replacement = replacement;
    run.caseSensitive = rowsSearch_->caseSensitive;
    run.keepBackups = keepBackups;
    replacing_ = true;
    status_ = "Replacing…";
    notify();
    std::weak_ptr<FindInFilesSession> weak = weak_from_this();
    platform::globalQueue().async([weak, run = std::move(run)] {
        auto report = std::make_shared<ReplacementReport>(performReplacement(run));
        platform::postToMainLoop([weak, report] {
            if (auto self = weak.lock()) self->finishReplacement(std::move(*report));
        });
    });
    return true;
}

void FindInFilesSession::finishReplacement(ReplacementReport report) {
    replacing_ = false;
    skips_ = std::move(report.notes);
    report.notes = skips_;
    status_ = replacementSummary(report);
    showSkipsButton("Report");
    matches_.clear();
    ++matchesGeneration_;
    rowsSearch_.reset();
    rowsFolder_.reset();
    replaceEnabled_ = false;
    notify();
}

}  // namespace tavrin::tools
