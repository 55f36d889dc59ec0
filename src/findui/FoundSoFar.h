#pragma once
// What a running search has found so far: the stretches of the document it
// has finished, each with its matches (SearchPartial). Next and Previous use
// them before the run ends: the match after or before an offset is known
// once every stretch between the offset and that match is in, and "no
// match" once every stretch of the range asked about is. No Qt.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "search/SearchOptions.h"

namespace tavrin::findui {

class FoundSoFar {
public:
    enum class Answer {
        found,    // `match` is the answer
        none,     // every byte of the range has been searched: no match there
        unknown,  // part of the range has not been searched yet
    };
    struct Lookup {
        Answer answer = Answer::unknown;
        search::SearchMatch match;
    };

    // Takes a finished stretch. Stretches of one run never overlap.
    void add(search::SearchPartial partial);
    void clear() {
        stretches_.clear();
        matchCount_ = 0;
    }
    size_t matchCount() const { return matchCount_; }

    // The first match that starts in [from, to).
    Lookup firstIn(uint64_t from, uint64_t to) const;
    // The last match that starts in [from, to).
    Lookup lastIn(uint64_t from, uint64_t to) const;

private:
    struct Stretch {
        uint64_t end = 0;
        std::vector<search::SearchMatch> matches;
    };
    // The stretch holding `offset`, if it has come in.
    const std::pair<const uint64_t, Stretch>* stretchAt(uint64_t offset) const;

    std::map<uint64_t, Stretch> stretches_;  // by first byte
    size_t matchCount_ = 0;
};

}  // namespace tavrin::findui
