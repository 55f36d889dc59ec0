#pragma once
// The application's commands as menus and keys know them: each part that
// answers commands (CommandRouter::setResponder) lists their titles and
// default keys in its table of specs, defined beside its responders, and
// the catalogue joins them with the editor window's (every feature's
// table). The menu model and the router look commands up there by name.

#include "platform/ActionSpec.h"

namespace tavrin::app {

// New, Open, Quit, the panels, settings and Help (AppDelegate.cpp).
platform::ActionSpecs applicationActionSpecs();
// The editing commands, Batch Replace and zoom (EditingResponders.cpp).
platform::ActionSpecs editingActionSpecs();
// The tool windows' commands (ToolWindows.cpp).
platform::ActionSpecs toolWindowActionSpecs();
// Reopen Closed Tab (ClosedTabs.cpp).
platform::ActionSpecs closedTabActionSpecs();
// Reopen with Encoding, one spec per encoding (ReopenWithEncoding.cpp).
platform::ActionSpecs reopenWithEncodingActionSpecs();
// The tab commands (WindowRouting.cpp).
platform::ActionSpecs windowRoutingActionSpecs();

// Every command's specs: the application's and the editor window's.
const platform::ActionCatalogue& actionCatalogue();

}  // namespace tavrin::app
