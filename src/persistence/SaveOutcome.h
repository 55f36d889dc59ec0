#pragma once
// Results of the save road: which strategy wrote the file, why the in-place
// patch gave way, and the errors a save reports to its window.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::persistence {

enum class SaveStrategy { inPlacePatch, atomicRewrite };
std::string_view toRaw(SaveStrategy strategy);
std::optional<SaveStrategy> saveStrategyFromRaw(std::string_view raw);

// Why the in-place patch was refused (or not tried). Every rejection sends
// the save to the atomic rewrite.
struct InPlaceRejection {
    enum class Kind {
        tooManyRegions,
        regionTooLarge,
        lengthChangingEdit,
        openRdwrFailed,
        fstatFailed,
        identityMismatch,
        flockFailed,
        preReadFailed,
        preImageMismatch,
        journalWriteFailed,
        partialPwrite,
        fsyncFailed,
        prefDisabled,
        noUnsavedEdits,
        // The undo history holds no edits from the saved text to this one:
        // an undo went past the last save, or the history was dropped.
        savePointUnreachable,
        nonLocalVolume,
        transcodedDocument,
    };
    Kind kind = Kind::noUnsavedEdits;
    int64_t count = 0;        // tooManyRegions
    int64_t limit = 0;        // tooManyRegions
    int64_t index = 0;        // regionTooLarge, lengthChangingEdit
    int64_t bytes = 0;        // regionTooLarge
    int64_t originalLen = 0;  // lengthChangingEdit
    int64_t insertedLen = 0;  // lengthChangingEdit
    int32_t errorNumber = 0;  // open, fstat, flock, fsync failures
    std::string text;         // identityMismatch reason, journalWriteFailed error
    uint64_t offset = 0;      // preRead, preImageMismatch, partialPwrite
    int64_t expected = 0;     // preReadFailed, partialPwrite
    int64_t actual = 0;       // preReadFailed, partialPwrite (-1 for an error)

    static InPlaceRejection make(Kind kind) {
        InPlaceRejection r;
        r.kind = kind;
        return r;
    }
    std::string description() const;
    bool operator==(const InPlaceRejection&) const = default;
};

struct SaveError {
    enum class Kind {
        insufficientSpace,
        openFailed,
        writeFailed,
        fsyncFailed,
        renameFailed,
        encodingIncompatible,
        underlying,
        readOnly,
        saveInProgress,
        externallyModified,
        liveFileGrew,
        // The re-encoded file would carry replacement characters where the
        // working copy could not decode the original bytes; the window asks
        // before such a save goes ahead.
        replacementCharacters,
        // The file was cut short on disk after it was opened: bytes the
        // document still reads from it are gone, and a short document is
        // never written.
        sourceTruncated,
    };
    Kind kind = Kind::underlying;
    uint64_t needed = 0;            // insufficientSpace
    uint64_t available = 0;         // insufficientSpace
    int32_t errorNumber = 0;        // openFailed, writeFailed, fsyncFailed, renameFailed
    std::string path;               // openFailed
    std::string text;               // encodingIncompatible: encoding name; underlying: error text
    uint64_t replacementCount = 0;  // replacementCharacters

    static SaveError make(Kind kind) {
        SaveError e;
        e.kind = kind;
        return e;
    }
    static SaveError underlyingError(std::string text) {
        SaveError e;
        e.kind = Kind::underlying;
        e.text = std::move(text);
        return e;
    }
    static SaveError withErrno(Kind kind, int32_t errorNumber) {
        SaveError e;
        e.kind = kind;
        e.errorNumber = errorNumber;
        return e;
    }
    std::string description() const;
    bool operator==(const SaveError&) const = default;
};

struct SaveOutcome {
    enum class Kind { wrote, noChanges, coalescedIntoInFlightSave };
    Kind kind = Kind::noChanges;
    SaveStrategy strategy = SaveStrategy::atomicRewrite;  // wrote only
    uint64_t bytesWritten = 0;                            // wrote only
    std::optional<InPlaceRejection> inPlaceRejection;     // after an atomic rewrite

    static SaveOutcome wrote(SaveStrategy strategy, uint64_t bytes,
                             std::optional<InPlaceRejection> rejection = std::nullopt) {
        return {Kind::wrote, strategy, bytes, std::move(rejection)};
    }
    static SaveOutcome noChanges() { return {Kind::noChanges, SaveStrategy::atomicRewrite, 0, {}}; }
    static SaveOutcome coalesced() {
        return {Kind::coalescedIntoInFlightSave, SaveStrategy::atomicRewrite, 0, {}};
    }
    bool operator==(const SaveOutcome&) const = default;
};

}  // namespace tavrin::persistence
