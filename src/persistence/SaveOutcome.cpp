/*
 * Turns the results of a save into text: a strategy to and from its raw name, and a rejection or
 * an error into one sentence. Both descriptions work alike: they switch on kind and read the
 * fields that belong to that kind, so whoever builds the value must fill those fields first. A
 * field left at its default still formats, as a zero or an empty piece of text. Nothing here keeps
 * state, so the functions can be called in any order.
 */
#include "persistence/SaveOutcome.h"

#include <fmt/format.h>

#include "platform/Paths.h"
#include "platform/SystemError.h"

namespace tavrin::persistence {

// These names are what saveStrategyFromRaw matches against, so the two functions must change
// together or a name written by one is no longer read by the other.
std::string_view toRaw(SaveStrategy strategy) {
    return strategy == SaveStrategy::inPlacePatch ? "inPlacePatch" : "atomicRewrite";
}

// The match is exact and case-sensitive: "InPlacePatch" or an empty string gives nullopt, which
// leaves the choice of a fallback to the caller.
std::optional<SaveStrategy> saveStrategyFromRaw(std::string_view raw) {
    if (raw == "inPlacePatch") return SaveStrategy::inPlacePatch;
    if (raw == "atomicRewrite") return SaveStrategy::atomicRewrite;
    return std::nullopt;
}

// The switch has no default case, so a compiler that checks enum switches can point out a kind
// added without its sentence.
std::string InPlaceRejection::description() const {
    using platform::errorText;
    switch (kind) {
        case Kind::tooManyRegions:
            // With count 40 and limit 32 this reads "too many edited regions (40 ≥ 32)"; the sign
            // tells the reader that reaching the limit is already too many.
            return fmt::format("too many edited regions ({} \u2265 {})", count, limit);
        case Kind::regionTooLarge:
            return fmt::format("edit #{} is {}B \u2014 over the in-place region cap", index, bytes);
        case Kind::lengthChangingEdit:
            // Both lengths are given because the patch overwrites bytes where they lie: original
            // 5B and inserted 7B would shift everything after the edit.
            return fmt::format("edit #{} is not length-preserving (original {}B, inserted {}B)",
                               index, originalLen, insertedLen);
        case Kind::openRdwrFailed:
            return "open(O_RDWR) failed: " + errorText(errorNumber);
        case Kind::fstatFailed:
            return "fstat failed: " + errorText(errorNumber);
        case Kind::identityMismatch:
            // The reason arrives already worded in text; errorNumber is not read for this kind.
            return "file identity changed since open: " + text;
        case Kind::flockFailed:
            return "flock failed: " + errorText(errorNumber);
        case Kind::preReadFailed:
            // An actual of -1 stands for a read that failed outright, so "-1 of 512" is an error
            // while "100 of 512" is a short read.
            return fmt::format("pre-read at offset {} returned {} of {} bytes", offset, actual,
                               expected);
        case Kind::preImageMismatch:
            return fmt::format("on-disk bytes at offset {} don't match the edit's pre-image",
                               offset);
        case Kind::journalWriteFailed:
            return "patch journal write failed: " + text;
        case Kind::partialPwrite:
            // Read like the pre-read message: -1 marks a failed write, any other number the bytes
            // that did get written.
            return fmt::format("partial pwrite at offset {}: {} of {} bytes", offset, actual,
                               expected);
        case Kind::fsyncFailed:
            return "fsync failed: " + errorText(errorNumber);
        case Kind::prefDisabled:
            return "in-place patch disabled in preferences";
        case Kind::noUnsavedEdits:
            return "no unsaved edits";
        case Kind::savePointUnreachable:
            return "the undo history holds no edits from the saved file to this text (undone past "
                   "the last save, or dropped)";
        case Kind::nonLocalVolume:
            return "file is not on a local volume";
        case Kind::transcodedDocument:
            return "document is a transcoded working copy (non-UTF-8 source)";
    }
    // Reached only when kind matches no case above; the caller then gets an empty string.
    return {};
}

std::string SaveError::description() const {
    using platform::errorText;
    switch (kind) {
        case Kind::insufficientSpace:
            return fmt::format("not enough disk space: need {} bytes, {} available", needed,
                               available);
        case Kind::openFailed:
            // The one error here that names a file, so path has to be set along with errorNumber;
            // withErrno fills only the number.
            return fmt::format("open({}) failed for save: {}", platform::displayPath(path),
                               errorText(errorNumber));
        case Kind::writeFailed:
            return "write failed during save: " + errorText(errorNumber);
        case Kind::fsyncFailed:
            return "fsync failed during save: " + errorText(errorNumber);
        case Kind::renameFailed:
            return "rename failed during save: " + errorText(errorNumber);
        case Kind::encodingIncompatible:
            return fmt::format("content contains characters that {} cannot represent", text);
        case Kind::underlying:
            return "save failed: " + text;
        case Kind::readOnly:
            return "document is read-only \u2014 cannot save";
        case Kind::saveInProgress:
            return "a save is already in progress \u2014 try again when it finishes";
        case Kind::externallyModified:
            return "the file changed on disk since it was opened \u2014 resolve the external "
                   "change "
                   "(Reload or Keep Mine), then save again";
        case Kind::liveFileGrew:
            return "the file has grown since it was opened in tail mode \u2014 use Save As to keep "
                   "your "
                   "edits in a new file";
        case Kind::sourceTruncated:
            return "the file on disk was truncated since it was opened: the part of it this "
                   "document still reads from is gone, so the document can't be written whole "
                   "(Save As\u2026 can't either) \u2014 Reload reads the file as it is now and "
                   "discards your unsaved edits";
        case Kind::replacementCharacters:
            // Only a count of exactly 1 takes the singular: 1 gives "1 character", 3 gives "3
            // characters".
            return fmt::format(
                "{} {} of the original file could not be read and would be saved as replacement "
                "characters (\uFFFD)",
                replacementCount, replacementCount == 1 ? "character" : "characters");
    }
    return {};
}

}  // namespace tavrin::persistence
