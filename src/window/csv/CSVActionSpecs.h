#pragma once
// The titles and default keys of the CSV menu's commands, which the CSV
// features (CSVWindowMode, CSVTableCommands, CSVGridEdits, CSVColumnEdits,
// CSVRewrites and the grid's own) register by name.

#include "platform/ActionSpec.h"

namespace tavrin::window {

platform::ActionSpecs csvActionSpecs();

}  // namespace tavrin::window
