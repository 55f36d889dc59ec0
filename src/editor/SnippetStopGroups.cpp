/*
 * Keeps the snippet stops still to be visited in step with a changing document. Assigning groups
 * or taking the front one calls track(), which registers the remaining stops as one flat list of
 * anchors. A change notice then runs moved(), which writes the new ranges back, or clears
 * everything once the set is empty. Position in the list is the only link between an anchor and
 * its stop, so groups_ must not be reordered without tracking again.
 */
#include "editor/SnippetStopGroups.h"

#include <algorithm>

#include "document/TavrinDocument.h"

namespace tavrin::editor {

SnippetStopGroups::SnippetStopGroups(document::TavrinDocument& document) : document_(document) {}

// Defined here because the header only forward-declares AnchorSet, and unique_ptr needs the
// complete type to delete it.
SnippetStopGroups::~SnippetStopGroups() = default;

SnippetStopGroups& SnippetStopGroups::operator=(Groups groups) {
    groups_ = std::move(groups);
    track();
    return *this;
}

void SnippetStopGroups::clear() {
    groups_.clear();
    anchors_.reset();
}

std::vector<storage::Selection> SnippetStopGroups::takeFront() {
    if (groups_.empty()) return {};
    std::vector<storage::Selection> front = std::move(groups_.front());
    groups_.erase(groups_.begin());
    track();
    return front;
}

void SnippetStopGroups::track() {
    anchors_.reset();
    if (groups_.empty()) return;
    // The stops in group order; ids count them in that order.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto& group : groups_) {
        for (const storage::Selection& stop : group)
            ranges.emplace_back(std::min(stop.anchor, stop.head), std::max(stop.anchor, stop.head));
    }
    anchors_ =
        document_.anchors().trackRanges(ranges, {.range = document::RangeRule::dropSetWhenTouched,
                                                 .manySites = document::ManySiteRule::move,
                                                 .wholeText = document::WholeTextRule::drop});
    anchorsObserver_ = anchors_->onChanged.add([this] { moved(); });
}

void SnippetStopGroups::moved() {
    if (!anchors_ || anchors_->empty()) {
        clear();
        return;
    }
    // A set that follows its edits keeps every stop, in order.
    const auto& anchors = anchors_->anchors();
    size_t next = 0;
    for (auto& group : groups_) {
        for (storage::Selection& stop : group) {
            if (next >= anchors.size()) return;
            const document::Anchor& a = anchors[next++];
            // Anchors hold only lower and upper, so a backward stop gets its head put back at the
            // lower end.
            if (stop.anchor <= stop.head) {
                stop = {a.lower, a.upper};
            } else {
                stop = {a.upper, a.lower};
            }
        }
    }
}

}  // namespace tavrin::editor
