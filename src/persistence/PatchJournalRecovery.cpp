/*
 * Decides at launch what becomes of each patch journal and, when the user agrees, writes the old
 * bytes back into the file it names. scanAtLaunch gathers the journals and hands them one by one
 * to recover, which compares the target through regionStates, lets assess turn the result into a
 * Finding, and asks through Prompts where the bytes alone cannot settle it. Nothing is remembered
 * between journals except the files themselves: one left on disk is tried again at the next
 * launch, one deleted is closed. An accepted restore therefore has to succeed in rollBack before
 * its journal goes.
 */
#include "persistence/PatchJournalRecovery.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "persistence/DurableFile.h"
#include "storage/FileIdentity.h"
#include "storage/FileOpen.h"
#include "storage/ScratchDirectory.h"

namespace tavrin::persistence::PatchJournalRecovery {

namespace {

std::string quotedName(const std::string& name) {
    return "\u201C" + name + "\u201D";
}

// Either test is enough: the last extension is exactly ".patchjournal", or the whole file name
// ends with the suffix. Both comparisons are case-sensitive.
bool isJournalName(const fs::path& path) {
    return path.extension() == ".patchjournal" ||
           path.filename().string().ends_with(PatchJournal::kNameSuffix);
}

// Every byte is the pre-image's or the post-image's at its place.
bool isTornBetween(std::span<const uint8_t> bytes, const PatchJournal::Entry& entry) {
    // The loop indexes all three buffers with one counter, so unequal lengths must be refused
    // first. This also rules out a region without a post-image.
    if (entry.insertedBytes.size() != bytes.size() || entry.originalBytes.size() != bytes.size())
        return false;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // With old bytes AABB and new bytes CCDD, a region reading CCBB passes, while CCXB fails
        // at its third byte because X comes from neither image.
        if (bytes[i] != entry.originalBytes[i] && bytes[i] != entry.insertedBytes[i]) return false;
    }
    return true;
}

}  // namespace

// The first button is the default, so here the default leaves the newer content alone; in
// partlyWrittenAlert the default restores.
AlertText changedSinceAlert(const std::string& name) {
    return {
        AlertText::Style::warning,
        "Previous save may have been interrupted",
        "Tavrin was interrupted while saving " + quotedName(name) +
            ", but the file's content no longer matches what the rollback journal recorded \u2014 "
            "it "
            "may have been modified externally since. Restoring would overwrite those changes with "
            "the older content.",
        {"Skip Restore", "Restore Anyway"}};
}

AlertText partlyWrittenAlert(const std::string& name, size_t regionCount) {
    return {AlertText::Style::warning,
            "A save of " + quotedName(name) + " was interrupted",
            fmt::format(
                "The file was left partially written ({} {} affected) \u2014 its content currently "
                "matches neither the previous save nor the interrupted one. Restore rolls it back "
                "to the last fully saved content.",
                regionCount, regionCount == 1 ? "region" : "regions"),
            {"Restore", "Keep As-Is"}};
}

AlertText rollbackFailedAlert(const std::string& name) {
    return {AlertText::Style::critical,
            "Couldn't restore " + quotedName(name),
            "The rollback could not be written (the file may be read-only or on a failing disk). "
            "Nothing "
            "was deleted \u2014 the recovery data is kept, and Tavrin will offer to restore again "
            "on the "
            "next launch. The file remains partially written until then.",
            {"OK"}};
}

// Gives one state per entry, in entry order, by reading the target at each recorded offset. An
// empty optional means the file could not be opened, which assess answers by keeping the journal;
// an unreadable region is instead reported as a state of its own.
std::optional<std::vector<RegionState>> regionStates(const fs::path& target,
                                                     std::span<const PatchJournal::Entry> entries) {
    int fd = storage::openPath(target.string(), O_RDONLY, 0);
    if (fd < 0) return std::nullopt;
    std::vector<RegionState> states;
    states.reserve(entries.size());
    std::vector<uint8_t> bytes;
    for (const auto& entry : entries) {
        if (entry.originalBytes.empty()) {
            // An empty pre-image leaves no bytes to compare, so the region counts as both old and
            // new and cannot tip either all_of test in assess.
            states.push_back({true, true});
            continue;
        }
        bytes.resize(entry.originalBytes.size());
        ssize_t n;
        do {
            n = ::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(entry.offset));
        } while (n < 0 && errno == EINTR);
        // An error and a short read, such as a region running past the end of the file, both count
        // as matching neither image. Without this check the comparison would use bytes left in the
        // buffer from an earlier region.
        if (n != static_cast<ssize_t>(bytes.size())) {
            states.push_back({false, false});
            continue;
        }
        RegionState state;
        state.matchesPreImage = bytes == entry.originalBytes;
        if (!entry.insertedBytes.empty()) state.matchesPostImage = bytes == entry.insertedBytes;
        // An absent matchesPostImage is not equal to false, so a region without a recorded
        // post-image never reaches the torn test.
        state.tornBetweenImages = !state.matchesPreImage && state.matchesPostImage == false &&
                                  isTornBetween(bytes, entry);
        states.push_back(state);
    }
    ::close(fd);
    return states;
}

// Writes the pre-images at their offsets without truncating, so bytes outside the regions stay as
// they are. Stopping half way is recoverable: the same bytes go to the same places on a second
// run, provided the caller keeps the journal.
bool rollBack(const fs::path& target, std::span<const PatchJournal::Entry> entries) {
    auto opened = storage::openRegularFile(target.string(), O_WRONLY);
    if (!opened) return false;
    const int fd = *opened;
    for (const auto& entry : entries) {
        size_t done = 0;
        while (done < entry.originalBytes.size()) {
            ssize_t n =
                ::pwrite(fd, entry.originalBytes.data() + done, entry.originalBytes.size() - done,
                         static_cast<off_t>(entry.offset + done));
            // A signal before any byte was written is no failure; the same remainder is tried
            // again.
            if (n < 0 && errno == EINTR) continue;
            // Zero is treated as a failure too, since a write that makes no progress would repeat
            // forever.
            if (n <= 0) {
                ::close(fd);
                return false;
            }
            // pwrite may take fewer bytes than asked. If 4096 of 10000 are written, the next round
            // starts 4096 further on in both the buffer and the file.
            done += static_cast<size_t>(n);
        }
    }
    (void)fullSync(fd);
    ::close(fd);
    return true;
}

bool targetChangedSince(const PatchJournal::ParsedJournal& journal, const fs::path& target) {
    auto now = storage::FileIdentity::ofPath(target.string());
    if (!now) return false;
    // A recorded inode of 0 switches this test off and leaves the decision to size and time.
    if (journal.identity.inode != 0 && now->inode != journal.identity.inode) return true;
    if (now->size != journal.identity.size) return true;
    auto mark = storage::FileIdentity::ofPath(journal.url.string());
    if (!mark) return false;
    // The pairs compare seconds first and nanoseconds only on a tie. A file at 100 s 5 ns against
    // a journal at 100 s 7 ns is unchanged, one at 101 s 0 ns is changed, and equal times count as
    // unchanged.
    return std::pair(now->mtimeSec, now->mtimeNsec) > std::pair(mark->mtimeSec, mark->mtimeNsec);
}

// The order of the tests matters: a target that could not be read comes first, so its journal
// survives, and the consistent cases come before the question of who wrote last. A file holding
// all old or all new bytes needs no rollback even if changedSince is true.
Finding assess(const PatchJournal::ParsedJournal& journal,
               const std::optional<std::vector<RegionState>>& states, bool changedSince) {
    if (!states) return Finding::keepJournal;
    if (journal.entries.empty()) return Finding::removeJournal;
    // An unknown post-image counts as no match, so a file is taken as fully patched only when each
    // region proves it.
    auto isPost = [](const RegionState& s) { return s.matchesPostImage.value_or(false); };
    if (std::ranges::all_of(*states, &RegionState::matchesPreImage)) return Finding::removeJournal;
    if (std::ranges::all_of(*states, isPost)) return Finding::removeJournal;
    // A region cut part way is the patch's own doing too: only bytes that
    // match neither image at their place say someone else wrote there.
    bool onlyOurs = std::ranges::all_of(*states, [&](const RegionState& s) {
        return s.matchesPreImage || isPost(s) || s.tornBetweenImages;
    });
    // Pre-images of a file that was saved or edited since would overwrite
    // that newer content: never the default.
    if (onlyOurs && !changedSince) return Finding::askPartlyWritten;
    return Finding::askChangedSince;
}

void recover(const fs::path& journalURL, Prompts& prompts, const LaunchEnded& ended) {
    auto journal = PatchJournal::read(journalURL);
    if (!journal) {
        removeFileAndSyncParent(journalURL);
        return;
    }
    const fs::path target(journal->targetPath);
    std::error_code ec;
    if (!fs::exists(target, ec)) {
        fs::path folder = target.parent_path();
        // A missing file in an existing folder was deleted, so there is nothing to roll back. If
        // the folder is missing too, its volume may just not be mounted, and the journal stays.
        if (!folder.empty() && fs::exists(folder, ec)) removeFileAndSyncParent(journalURL);
        return;
    }
    auto states = regionStates(target, journal->entries);
    // The change check runs only when the regions could be read; otherwise assess returns
    // keepJournal whatever it is told.
    Finding finding = assess(*journal, states, states && targetChangedSince(*journal, target));
    bool restore = false;
    switch (finding) {
        case Finding::keepJournal:
            return;
        case Finding::removeJournal:
            removeFileAndSyncParent(journalURL);
            return;
        case Finding::askPartlyWritten:
            restore = prompts.confirmRestorePartialSave(target, journal->entries.size());
            break;
        case Finding::askChangedSince:
            restore = prompts.confirmRestoreOverExternalChange(target);
            break;
    }
    // This has to come before both the rollback and the removal below, because an answer given
    // while the launch ends must touch neither the target nor the journal.
    if (ended && ended()) return;
    if (restore && !rollBack(target, journal->entries)) {
        prompts.reportRestoreFailed(target);
        return;
    }
    // Reached after a successful rollback and also when the user declined, so a declined restore
    // is not offered again.
    removeFileAndSyncParent(journalURL);
}

void scanAtLaunch(Prompts& prompts, const LaunchEnded& ended) {
    auto scratch = storage::ScratchDirectory::url();
    if (!scratch) return;
    std::error_code ec;
    // The paths are collected before any is handled, because recover deletes files from the very
    // folder being listed.
    std::vector<fs::path> journals;
    for (fs::directory_iterator it(*scratch, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (path.filename().string().starts_with(".")) continue;
        if (isJournalName(path)) journals.push_back(path);
    }
    // A listing that broke off part way is dropped whole; the journals stay for the next launch.
    if (ec) return;
    for (const auto& journal : journals) {
        if (ended && ended()) return;
        recover(journal, prompts, ended);
    }
}

}  // namespace tavrin::persistence::PatchJournalRecovery
