#pragma once
// The restore of unsaved edits at launch. Recovery journals left by a crash
// are offered one by one (target unchanged, changed, or moved); the accepted
// ones become restore requests that the application opens and replays into
// the fresh document. Nothing is written to the target file.
//
// The decisions and the replay bookkeeping are plain functions; questions and
// alerts go through the interfaces below, answered by dialogs in the
// application and by scripts in tests.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "persistence/PatchJournalRecovery.h"
#include "persistence/RecoveryJournal.h"
#include "storage/UndoStore.h"

namespace tavrin::persistence::AutoSaveRecovery {

namespace fs = std::filesystem;
using PatchJournalRecovery::AlertText;

// Journals older than this are removed without asking.
inline constexpr double kMaximumJournalAgeSeconds = 604'800.0;

struct RestoreRequest {
    fs::path url;  // the file to open and replay into
    std::vector<storage::UndoEntry> edits;
    fs::path journalURL;
    // The file on disk is not known to be the one the edits were made on:
    // it changed since, or the user picked it with "Locate…".
    bool targetChanged = false;
    bool located = false;
};

struct MissingTargetChoice {
    enum class Kind { locate, discard, keep };
    Kind kind = Kind::keep;
    fs::path url;  // locate only
};

class OfferPrompts {
public:
    virtual ~OfferPrompts() = default;
    // True when the user chose to restore.
    virtual bool confirmRestore(const RecoveryJournal::ParsedJournal& journal,
                                bool targetChanged) = 0;
    virtual MissingTargetChoice promptForMissingTarget(
        const RecoveryJournal::ParsedJournal& journal) = 0;
};

// The journal's edits as undo entries (no batches, no bookmark lists).
std::vector<storage::UndoEntry> undoEntries(const RecoveryJournal::ParsedJournal& journal);

// Whether the target differs from the identity the journal recorded (inode,
// size, modification time; not the device). An all-zero identity or a target
// that cannot be stat'ed counts as changed.
bool targetChanged(const RecoveryJournal::ParsedJournal& journal);

// Goes through the recovery folder, asks about each journal and returns the
// restores to perform, in listing order. Never fails. `ended` answers
// whether the launch is ending (a timed quit came while a question was up):
// the answer just given is no answer, the journals not yet decided stay for
// the next launch, and nothing more is asked.
std::vector<RestoreRequest> offerRestore(OfferPrompts& prompts,
                                         const std::function<bool()>& ended = {});

// Texts. `date` is the journal's time as the user's locale writes it.
AlertText restorePrompt(const RecoveryJournal::ParsedJournal& journal, bool targetChanged,
                        const std::string& date);
AlertText missingTargetPrompt(const RecoveryJournal::ParsedJournal& journal);
std::string locatePanelMessage(const RecoveryJournal::ParsedJournal& journal);

// ---- Replaying a request into the opened document ----

// What the document did with the edits.
struct ReplayCounts {
    int64_t applied = 0;
    int64_t skipped = 0;
    bool refused = false;  // read-only or saving: nothing applied
};

// The opened document, as the replay needs it.
class ReplayTarget {
public:
    virtual ~ReplayTarget() = default;
    virtual ReplayCounts replayRecoveredEdits(const std::vector<storage::UndoEntry>& edits) = 0;
    // Writes the document's own recovery journal now; its path when a file
    // exists there afterwards, none without a journal writer or on failure.
    virtual std::optional<fs::path> journalNow() = 0;
};

class AlertSink {
public:
    virtual ~AlertSink() = default;
    virtual void showAlert(const AlertText& alert) = 0;
};

// Replays the request, reports the outcome and disposes of the old journal:
// removed once every edit is either rejected or covered by the document's
// own journal, kept otherwise. A replay into a changed or located file always
// ends with an alert asking to review before saving; a located file into
// which nothing applied keeps the journal.
void applyRecoveryRequest(const RestoreRequest& request, ReplayTarget& document, AlertSink& alerts);

// The open of the request's file was abandoned before a document existed.
AlertText postponedAlert(const RestoreRequest& request);

}  // namespace tavrin::persistence::AutoSaveRecovery
