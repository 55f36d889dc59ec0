#pragma once
// Expand and contract selection and Select Next Occurrence of a text
// interaction: each reads a bounded window of bytes around the selection.

#include <cstdint>
#include <vector>

#include "storage/Selection.h"

namespace tavrin::editor {

class TextInteraction;

class SmartSelector {
public:
    // Results of addNextOccurrence().
    enum NextOccurrenceResult : int {
        kSelectedWord = 0,
        kAddedOccurrence = 1,
        kNothingToAdd = 2,
        kBudgetExhausted = 3,
    };

    static constexpr uint64_t kSmartSelectionWindow = 1'048'576;
    static constexpr uint64_t kNextOccurrenceNeedleLimit = 4'096;
    static constexpr uint64_t kNextOccurrenceChunk = 4'194'304;
    static constexpr uint64_t kNextOccurrenceBudget = 67'108'864;
    static constexpr const char* kNoFurtherOccurrencesMessage = "No further occurrences";

    explicit SmartSelector(TextInteraction& text) : text_(text) {}
    SmartSelector(const SmartSelector&) = delete;
    SmartSelector& operator=(const SmartSelector&) = delete;

    void expandSelection();
    // Pops the stack; false when it was empty.
    bool contractSelection();
    int addNextOccurrence();
    // The selections expandSelection left, newest last (contractSelection
    // goes back through them).
    const std::vector<storage::Selection>& expansions() const { return expansions_; }
    // The text changed: the expansions no longer fit it.
    void forgetExpansions() { expansions_.clear(); }
    // The selection moved: the expansions go unless an expansion or a
    // contraction moved it.
    void selectionMoved() {
        if (!adjusting_) expansions_.clear();
    }

private:
    TextInteraction& text_;
    std::vector<storage::Selection> expansions_;
    bool adjusting_ = false;
};

}  // namespace tavrin::editor
