/*
 * Turns the recovery journals left on disk into edits replayed in an open document. offerRestore
 * sifts the recovery folder, asks the user about the journals that can still be used and returns a
 * request for each restore that was accepted. applyRecoveryRequest later takes one such request,
 * replays its edits and reports what happened. The journal file links the two stages: accepting a
 * restore leaves it on disk, and it goes only when nothing is left to recover from it or the
 * document has a journal of its own. The remaining functions build the wording of the prompts and
 * alerts.
 */
#include "persistence/AutoSaveRecovery.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "persistence/DurableFile.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "storage/FileIdentity.h"

namespace tavrin::persistence::AutoSaveRecovery {

namespace {

std::string quoted(const std::string& name) {
    return "\u201C" + name + "\u201D";
}

std::string editCount(size_t count) {
    return fmt::format("{} unsaved {}", count, count == 1 ? "edit" : "edits");
}

std::string targetName(const RecoveryJournal::ParsedJournal& journal) {
    return platform::displayPath(fs::path(journal.targetPath).filename());
}

// Modification time of a path in seconds since 1970, or none.
std::optional<double> modificationTime(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

// The reverse of AutoSaveCoordinator::journalEdit. The order must stay as recorded, because an
// edit's offset refers to the document as the edits before it left it. Sites of a compact batch
// were journalled one by one and so come back as separate entries.
std::vector<storage::UndoEntry> undoEntries(const RecoveryJournal::ParsedJournal& journal) {
    std::vector<storage::UndoEntry> entries;
    entries.reserve(journal.edits.size());
    for (const auto& edit : journal.edits) {
        storage::UndoEntry entry;
        entry.docOffsetAtEdit = edit.docOffsetAtEdit;
        entry.originalBytes = edit.originalBytes;
        entry.insertedBytes = edit.insertedBytes;
        entry.cursorBefore = {edit.cursorBefore.anchor, edit.cursorBefore.head};
        entry.cursorAfter = {edit.cursorAfter.anchor, edit.cursorAfter.head};
        entry.description = edit.description;
        entry.isBatch = edit.isBatch;
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool targetChanged(const RecoveryJournal::ParsedJournal& journal) {
    const auto& recorded = journal.identityAtSync;
    // An all-zero identity means there is nothing to compare with: the coordinator passes an empty
    // one when the user authorized overwriting or the target could not be examined. It counts as
    // changed, so the user gets the more cautious prompt.
    if (recorded.inode == 0 && recorded.size == 0 && recorded.mtimeSec == 0) return true;
    auto now = storage::FileIdentity::ofPath(journal.targetPath);
    if (!now) return true;
    // One differing field is enough. A file rewritten in place at the same size within the same
    // second still shows up through the nanoseconds.
    return now->inode != recorded.inode || now->size != recorded.size ||
           now->mtimeSec != recorded.mtimeSec || now->mtimeNsec != recorded.mtimeNsec;
}

std::vector<RestoreRequest> offerRestore(OfferPrompts& prompts,
                                         const std::function<bool()>& ended) {
    // Calling an empty std::function throws, so an absent callback is tested first and means the
    // launch has not ended.
    const auto launchEnded = [&ended] { return ended && ended(); };
    std::vector<RestoreRequest> requests;
    auto folder = RecoveryJournal::directoryURL();
    if (!folder) return requests;
    std::error_code ec;
    std::vector<fs::path> journals;
    // The paths are gathered before any is handled, since the loop below deletes files from this
    // same folder. A listing error returns no requests and deletes nothing.
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.filename().string().starts_with(".")) continue;
        if (path.extension() == ".recoveryjournal") journals.push_back(path);
    }
    if (ec) return requests;
    const double cutoff = platform::wallSeconds() - kMaximumJournalAgeSeconds;
    for (const auto& path : journals) {
        if (launchEnded()) break;
        // A journal whose time cannot be read is not treated as old; it goes on to be parsed.
        if (auto modified = modificationTime(path); modified && *modified < cutoff) {
            removeFileAndSyncParent(path);
            continue;
        }
        auto journal = RecoveryJournal::read(path);
        if (!journal) {
            removeFileAndSyncParent(path);
            continue;
        }
        const fs::path target(journal->targetPath);
        if (fs::exists(target, ec)) {
            bool changed = targetChanged(*journal);
            const bool restore = prompts.confirmRestore(*journal, changed);
            // The launch may end while the prompt is up. The answer is then ignored, so the
            // journal is neither queued nor deleted, and the requests accepted before it are still
            // returned.
            if (launchEnded()) break;
            if (restore) {
                requests.push_back({target, undoEntries(*journal), path, changed, false});
            } else {
                removeFileAndSyncParent(path);
            }
            continue;
        }
        fs::path parent = target.parent_path();
        // The journal keeps its modification time while it waits, so the age limit above still
        // applies to it at later launches.
        if (parent.empty() || !fs::exists(parent, ec))
            continue;  // not mounted: ask at a later launch
        auto choice = prompts.promptForMissingTarget(*journal);
        if (launchEnded()) break;
        switch (choice.kind) {
            case MissingTargetChoice::Kind::locate:
                // The recorded identity belongs to the old path, so the located file counts as
                // changed without a comparison.
                requests.push_back({choice.url, undoEntries(*journal), path, true, true});
                break;
            case MissingTargetChoice::Kind::discard:
                removeFileAndSyncParent(path);
                break;
            case MissingTargetChoice::Kind::keep:
                break;
        }
    }
    return requests;
}

// The button order depends on `changed`: "Restore" comes first for an unchanged file, "Discard"
// for a changed one. Code that maps a button's position to an answer has to take that into
// account.
AlertText restorePrompt(const RecoveryJournal::ParsedJournal& journal, bool changed,
                        const std::string& date) {
    const std::string lead = "Tavrin has " + editCount(journal.edits.size()) + " for " +
                             quoted(targetName(journal)) + " from " + date;
    if (!changed) {
        return {AlertText::Style::warning,
                "Restore unsaved changes?",
                lead + ". Open the file and replay them?",
                {"Restore", "Discard"}};
    }
    return {
        AlertText::Style::warning,
        "Restore unsaved changes to a file that has changed?",
        lead +
            ", but the file on disk has changed since they were recorded (it may have been saved, "
            "edited externally, or rotated). Replaying them could apply the edits to the wrong "
            "content \u2014 any edit whose surrounding bytes no longer match will be skipped.",
        {"Discard", "Restore Anyway"}};
}

AlertText missingTargetPrompt(const RecoveryJournal::ParsedJournal& journal) {
    return {AlertText::Style::warning,
            "Unsaved changes for a file that has moved",
            "Tavrin has " + editCount(journal.edits.size()) + " for " +
                quoted(targetName(journal)) + ", but the file is no longer at " +
                platform::displayPath(journal.targetPath) +
                ". If you moved or renamed it, locate it and the edits will be replayed there; any "
                "edit "
                "whose surrounding bytes no longer match will be skipped.",
            {"Locate\u2026", "Discard", "Decide Later"}};
}

std::string locatePanelMessage(const RecoveryJournal::ParsedJournal& journal) {
    return "Choose the current location of " + quoted(targetName(journal));
}

// Builds the text only. It promises that the edits are kept, so whoever shows it must leave the
// request's journal in place.
AlertText postponedAlert(const RestoreRequest& request) {
    return {AlertText::Style::warning,
            "Recovery postponed",
            "The unsaved edits for " + quoted(platform::displayPath(request.url.filename())) +
                " are kept. Tavrin will offer to restore them the next time it launches.",
            {"OK"}};
}

void applyRecoveryRequest(const RestoreRequest& request, ReplayTarget& document,
                          AlertSink& alerts) {
    const size_t total = request.edits.size();
    const std::string file = platform::displayPath(request.url.filename());
    const std::string keptNote =
        " The recovery data is kept \u2014 Tavrin will offer to restore it again the next time it "
        "launches.";
    // A journal without edits has nothing to replay, so it is removed without an alert.
    if (total == 0) {
        removeFileAndSyncParent(request.journalURL);
        return;
    }
    ReplayCounts counts = document.replayRecoveredEdits(request.edits);
    // A refused replay returns before any removal below, which keeps the promise made in the
    // alert.
    if (counts.refused) {
        alerts.showAlert(
            {AlertText::Style::warning,
             "Recovered edits were not applied",
             fmt::format("{} opened read-only, so its {} recovered {} couldn't be replayed. The "
                         "recovery data is kept \u2014 Tavrin will offer to restore it again the "
                         "next time it launches. Reopen the file writable to restore now.",
                         quoted(file), total, total == 1 ? "edit" : "edits"),
             {"OK"}});
        return;
    }
    // Into a file the user picked, nothing applied means the edits may
    // belong elsewhere: the journal stays for another try.
    const bool keepUnapplied = request.located && counts.applied == 0;
    // With 5 edits, 3 applied and 2 skipped, the text reads "3 of 5" and "remaining 2". When
    // nothing was skipped, an alert appears only for a changed or located file; a clean replay
    // into the unchanged target stays silent.
    if (counts.skipped > 0) {
        std::string text = fmt::format(
            "{} of {} recovered edits were replayed. The file's content no longer matches where "
            "the "
            "remaining {} would apply \u2014 they were skipped to avoid corrupting the file. "
            "Nothing has been "
            "written to disk; review the document before saving.",
            counts.applied, total, counts.skipped);
        if (keepUnapplied) text += keptNote;
        alerts.showAlert(
            {AlertText::Style::warning, "Some recovered edits couldn't be restored", text, {"OK"}});
    } else if (request.targetChanged || request.located) {
        alerts.showAlert(
            {AlertText::Style::warning,
             "Review recovered edits before saving",
             fmt::format(
                 "{} recovered {} replayed into {}, {}. Nothing has been written to disk; review "
                 "the document before saving.",
                 counts.applied, counts.applied == 1 ? "edit was" : "edits were", quoted(file),
                 request.located ? "the file you located in place of the one they were recorded for"
                                 : "which has changed on disk since they were recorded"),
             {"OK"}});
    }
    if (counts.applied == 0) {
        if (!keepUnapplied) removeFileAndSyncParent(request.journalURL);
        return;
    }
    // The replayed edits are in memory only, so the old journal goes only once the document's own
    // one is really on disk. If both are the same path, removing it would delete the journal now
    // in use. If no new journal exists, the old one stays and can be offered again.
    auto own = document.journalNow();
    std::error_code ec;
    if (own && *own != request.journalURL && fs::exists(*own, ec))
        removeFileAndSyncParent(request.journalURL);
}

}  // namespace tavrin::persistence::AutoSaveRecovery
