#pragma once
// Batch Replace… of an editor window: the window's batch replace panel
// (made on first use, kept for the window's life) and the run it asks for:
// the engine over this window's document or every open window's, one after
// another, as one job with progress and cancel, reported in the panel, the
// job list and the window's status bar. Main thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "findui/BatchReplacePanel.h"
#include "storage/Selection.h"
#include "tools/BatchReplace.h"

namespace tavrin::document {
class TavrinDocument;
}
namespace tavrin::window {
class EditorWindowController;
}

namespace tavrin::app {

class AppWindows;
class JobRegistry;

// One document of a run, captured when the run is asked for.
struct BatchReplaceTarget {
    std::string name;  // the file name, for titles and notes
    std::shared_ptr<document::TavrinDocument> document;
    storage::Selection selection;
};

// What a run gathers over its documents.
struct BatchReplaceTally {
    int64_t completed = 0;  // documents whose run ended without a message
    int64_t total = 0;
    bool tooLargeToUndo = false;
    // Documents whose in-order run was undone pair by pair, and those whose
    // run was one undo step (a streamed pass).
    int64_t pairwiseRuns = 0;
    int64_t oneStepRuns = 0;
    std::vector<std::string> notes;
    std::map<int64_t, search::BatchReplaceEngine::ReplacePairOutcome> perPair;

    // Adds one document's result.
    void add(const std::string& name, const search::BatchReplaceEngine::RunResult& result);
    // One outcome per pair of the list (skipped with zeros where no document ran it).
    std::vector<search::BatchReplaceEngine::ReplacePairOutcome> outcomes(size_t pairCount) const;
    // Whether some pair that ran was skipped (over the match cap, …).
    bool skippedPairs() const;
    // The summary of the panel, the job list and the status bar; it names
    // the pairs skipped and why ("1 pair skipped: over the match cap").
    std::string summary(size_t targetCount, search::BatchReplaceEngine::Mode mode) const;
};

class BatchReplaceCommand {
public:
    // The window's panel, none before the first Batch Replace….
    static std::shared_ptr<findui::BatchReplacePanel> panelOf(
        const window::EditorWindowController& controller);
    // Batch Replace…: makes the panel when there is none, renews its run
    // hook (holding the window weakly) and shows it. Over all documents it
    // runs over those of `windows`.
    static void open(window::EditorWindowController& controller, const AppWindows& windows);
    // Collects the targets (the controller's document, or those of every
    // open window), begins the job and starts the run on the main loop;
    // returns at once.
    static void run(window::EditorWindowController& controller, const AppWindows& windows,
                    std::vector<search::ReplacePair> pairs, search::BatchReplaceEngine::Mode mode,
                    bool allDocuments);
    // The registry runs go to (the application's unless replaced).
    static std::shared_ptr<JobRegistry>& registry();
};

}  // namespace tavrin::app
