#pragma once
// What a status message tells the user, which decides its colour: neutral
// news (a result, progress, a reload) in the bar's text colour, a warning
// (a refusal, a limit reached, a state that needs attention) in orange, an
// error (an operation that failed) in red. Whether a message stays until it
// is replaced is a matter of its own: a persistent message may be progress.

namespace tavrin::platform {

enum class MessageSeverity { neutral, warning, error };

}  // namespace tavrin::platform
