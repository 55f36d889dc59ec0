/*
 * Builds the application's command catalogue on the first call and returns that same object
 * afterwards.
 */
#include "app/AppActions.h"

#include "window/EditorWindowController.h"

namespace tavrin::app {

const platform::ActionCatalogue& actionCatalogue() {
    static const platform::ActionCatalogue catalogue = [] {
        platform::ActionCatalogue all{
            applicationActionSpecs(),        editingActionSpecs(),
            toolWindowActionSpecs(),         closedTabActionSpecs(),
            reopenWithEncodingActionSpecs(), windowRoutingActionSpecs(),
        };
        // Each window spec is added as a run of length one, because specs() yields pointers rather
        // than one contiguous table.
        for (const platform::ActionSpec* spec :
             window::EditorWindowController::actionCatalogue().specs())
            all.add({spec, 1});
        return all;
    }();
    return catalogue;
}

}  // namespace tavrin::app
