/*
 * Answers next and previous queries by walking finished stretches outwards from the offset asked
 * about. add fills a map keyed by first byte; firstIn then steps to each stretch's end and lastIn
 * to its start, both finding the next stretch through stretchAt. A gap met before a match ends the
 * walk with the default unknown answer.
 */
#include "findui/FoundSoFar.h"

#include <algorithm>

namespace tavrin::findui {

using search::SearchMatch;

void FoundSoFar::add(search::SearchPartial partial) {
    // An empty stretch holds no offset, so it could never answer a query.
    if (partial.byteEnd <= partial.byteStart) return;
    matchCount_ += partial.matches.size();
    stretches_[partial.byteStart] = Stretch{partial.byteEnd, std::move(partial.matches)};
}

const std::pair<const uint64_t, FoundSoFar::Stretch>* FoundSoFar::stretchAt(uint64_t offset) const {
    auto it = stretches_.upper_bound(offset);
    if (it == stretches_.begin()) return nullptr;
    --it;
    // With stretches 0 to 100 and 200 to 300, offset 150 steps back to the first, whose end of 100
    // rules it out.
    return offset < it->second.end ? &*it : nullptr;
}

FoundSoFar::Lookup FoundSoFar::firstIn(uint64_t from, uint64_t to) const {
    for (uint64_t at = from; at < to;) {
        const auto* stretch = stretchAt(at);
        if (!stretch) return {};
        const auto& matches = stretch->second.matches;
        // The search needs matches sorted by matchByteStart.
        const auto it = std::partition_point(matches.begin(), matches.end(),
                                             [at](const auto& m) { return m.matchByteStart < at; });
        if (it != matches.end()) {
            if (it->matchByteStart < to) return {Answer::found, *it};
            return {Answer::none, {}};
        }
        at = stretch->second.end;
    }
    return {Answer::none, {}};
}

FoundSoFar::Lookup FoundSoFar::lastIn(uint64_t from, uint64_t to) const {
    for (uint64_t at = to; at > from;) {
        // The stretch holding the byte before `at`.
        const auto* stretch = stretchAt(at - 1);
        if (!stretch) return {};
        const auto& matches = stretch->second.matches;
        const auto it = std::partition_point(matches.begin(), matches.end(),
                                             [at](const auto& m) { return m.matchByteStart < at; });
        if (it != matches.begin()) {
            const SearchMatch& m = *std::prev(it);
            if (m.matchByteStart >= from) return {Answer::found, m};
            return {Answer::none, {}};
        }
        at = stretch->first;
    }
    return {Answer::none, {}};
}

}  // namespace tavrin::findui
