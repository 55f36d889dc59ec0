#pragma once
// How a text ends with respect to its lines. A line break ends the line it
// is on and starts no line of its own: "a\nb\n" has two lines, the count that
// `wc -l` gives. The end of such a text, the position after its final line
// break, is still a caret position: views show it on a row of its own below
// the last line, a row that holds no line, has no number and is not counted.

#include <cstdint>

#include "storage/LineIndexSnapshot.h"
#include "storage/PieceTableSnapshot.h"

namespace tavrin::storage {

// Whether the indexed text ends with a line break, so that its end lies past
// its last line. False while the index is still being built (its last line
// is not known yet) and for an empty text (whose one line is empty).
bool endsAfterLineBreak(const LineIndexSnapshot& lines, const PieceTableSnapshot& pieces);

}  // namespace tavrin::storage
