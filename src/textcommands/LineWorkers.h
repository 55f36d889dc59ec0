#pragma once
// The line commands that act at once on the lines under the caret
// (Duplicate, Delete, Copy, Move Up/Down, Join Lines) and the selection and
// view commands that change no text (Select Next Occurrence, Narrow,
// Widen). Each reads the few bytes it needs from a snapshot on the main
// thread and makes one edit through the document's edit entry; the moves
// carry the bookmarks of the moved lines and let undo restore them.

#include <cstdint>
#include <string_view>

#include "storage/ByteRange.h"
#include "textcommands/TextCommandFrame.h"

namespace tavrin::textcommands::LineWorkers {

inline constexpr const char* kDuplicateLine = "Duplicate Line";
inline constexpr const char* kDeleteLine = "Delete Line";
inline constexpr const char* kCopyLine = "Copy Line";
inline constexpr const char* kMoveLineUp = "Move Line Up";
inline constexpr const char* kMoveLineDown = "Move Line Down";
inline constexpr const char* kJoinLines = "Join Lines";
// Bytes Join Lines at a caret looks past the line break for the next line's
// leading blanks.
inline constexpr uint64_t kJoinLookAhead = 4'096;

// How far Select Next Occurrence looks ahead (the interaction's budget),
// named in "No match within the next <size> — use Find for a whole-file pass".
inline constexpr uint64_t kNextOccurrenceLookAhead = 67'108'864;

// True when the range is within the frame's size limit; else shows
// "<title> is limited to <limit>" (268.4 MB for the window's frame).
bool checkLineCommandSize(TextCommandFrame& frame, storage::ByteRange range,
                          std::string_view title);

void duplicateLine(TextCommandFrame& frame);
void deleteLine(TextCommandFrame& frame);
void copyLine(TextCommandFrame& frame);
void moveLineUp(TextCommandFrame& frame);
void moveLineDown(TextCommandFrame& frame);
// With a selection: the line driver joins the selected lines; at a caret:
// the caret's line and the next one.
void joinLines(TextCommandFrame& frame);

void selectNextOccurrence(TextCommandFrame& frame);
void narrow(TextCommandFrame& frame);
void widen(TextCommandFrame& frame);

}  // namespace tavrin::textcommands::LineWorkers
