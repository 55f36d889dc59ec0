#pragma once
// The rollback of interrupted in-place saves at launch. Every patch journal
// left in the scratch folder is compared, region by region, with the file it
// names: a file that holds all old or all new bytes is consistent and the
// journal goes; a file left in between, or changed by someone else since, is
// offered for rollback to the old bytes.
//
// The decisions are plain functions; the questions go through Prompts, which
// the application answers with alerts and tests answer from a script.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "persistence/PatchJournal.h"

namespace tavrin::persistence::PatchJournalRecovery {

namespace fs = std::filesystem;

struct RegionState {
    bool matchesPreImage = false;
    // Absent when the journal holds no post-image for the region.
    std::optional<bool> matchesPostImage;
    // Neither image whole, but every byte is the pre-image's or the
    // post-image's byte at its place: the region's write was cut part way
    // (a crash or power loss inside one write leaves new bytes up to some
    // point, or new pages among old ones). False without a post-image.
    bool tornBetweenImages = false;
    bool operator==(const RegionState&) const = default;
};

// One alert's wording; buttons in order, the first is the default.
struct AlertText {
    enum class Style { warning, critical };
    Style style = Style::warning;
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
};
AlertText changedSinceAlert(const std::string& name);
AlertText partlyWrittenAlert(const std::string& name, size_t regionCount);
AlertText rollbackFailedAlert(const std::string& name);

// The questions of the scan.
class Prompts {
public:
    virtual ~Prompts() = default;
    // True for "Restore Anyway".
    virtual bool confirmRestoreOverExternalChange(const fs::path& target) = 0;
    // True for "Restore".
    virtual bool confirmRestorePartialSave(const fs::path& target, size_t regionCount) = 0;
    virtual void reportRestoreFailed(const fs::path& target) = 0;
};

// The bytes at each region: nothing when the target cannot be opened.
std::optional<std::vector<RegionState>> regionStates(const fs::path& target,
                                                     std::span<const PatchJournal::Entry> entries);

// Writes every pre-image back and syncs; false when any write failed.
bool rollBack(const fs::path& target, std::span<const PatchJournal::Entry> entries);

// Whether the target was changed by someone after its patch stopped: it is
// another file (new inode), its size is not the size the journal recorded
// (a patch keeps the size), or it was modified after the journal's activity
// mark (see InPlacePatch::markJournalActivity).
bool targetChangedSince(const PatchJournal::ParsedJournal& journal, const fs::path& target);

enum class Finding {
    removeJournal,     // consistent, deleted or unreadable: no question
    keepJournal,       // the target cannot be looked at now: ask at a later launch
    askChangedSince,   // someone else changed the file: default keeps it as it is
    askPartlyWritten,  // only the patch changed it, part way: default rolls back
};
// Partly written: every region holds its pre-image, its post-image or a
// torn mix of the two, and nothing the journal can check (inode, size,
// modification time) says someone else changed the file since. Anything
// else that is not consistent was changed since.
// The decision for one journal whose target exists, from its region states.
Finding assess(const PatchJournal::ParsedJournal& journal,
               const std::optional<std::vector<RegionState>>& states, bool changedSince);

// Answers whether the launch is ending (a timed quit came while a question
// was up): the answer just given is no answer, the journal stays for the
// next launch, and nothing more is asked.
using LaunchEnded = std::function<bool()>;

// One journal: decides, asks and rolls back as needed.
void recover(const fs::path& journalURL, Prompts& prompts, const LaunchEnded& ended = {});

// Every journal in the scratch folder, one after the other.
void scanAtLaunch(Prompts& prompts, const LaunchEnded& ended = {});

}  // namespace tavrin::persistence::PatchJournalRecovery
