#pragma once
// The application's answers to the editing commands, which go to whatever
// has the keyboard focus (a focused text field, the CSV grid in CSV mode,
// the active text pane), and to Batch Replace and zoom: installed on the
// command router at launch.

namespace tavrin::app {

class AppWindows;
class CommandRouter;

// `windows`: the documents Batch Replace runs over when it runs over all.
void installEditingResponders(CommandRouter& router, const AppWindows& windows);

}  // namespace tavrin::app
