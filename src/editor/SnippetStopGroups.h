#pragma once
// The snippet stops still to visit, group by group. They are registered
// with the document, which moves them with every change of its text (also
// edits made elsewhere, undo and redo); an edit that touches a stop, or
// inserts at a non-empty stop's end, drops them all, and so does a reload.

#include <memory>
#include <vector>

#include "platform/ObserverList.h"
#include "storage/Selection.h"

namespace tavrin::document {
class AnchorSet;
class TavrinDocument;
}  // namespace tavrin::document

namespace tavrin::editor {

class SnippetStopGroups {
public:
    using Groups = std::vector<std::vector<storage::Selection>>;

    explicit SnippetStopGroups(document::TavrinDocument& document);
    ~SnippetStopGroups();
    SnippetStopGroups(const SnippetStopGroups&) = delete;
    SnippetStopGroups& operator=(const SnippetStopGroups&) = delete;

    SnippetStopGroups& operator=(Groups groups);
    const Groups& groups() const { return groups_; }
    bool empty() const { return groups_.empty(); }
    size_t size() const { return groups_.size(); }
    Groups::const_iterator begin() const { return groups_.begin(); }
    Groups::const_iterator end() const { return groups_.end(); }
    void clear();
    // Takes the first group out (the next Tab's stops).
    std::vector<storage::Selection> takeFront();
    bool operator==(const Groups& other) const { return groups_ == other; }

private:
    void track();
    void moved();

    document::TavrinDocument& document_;
    Groups groups_;
    std::unique_ptr<document::AnchorSet> anchors_;
    platform::ObserverToken anchorsObserver_;
};

}  // namespace tavrin::editor
