#pragma once
// What the text interaction's helpers tell the interaction's listeners
// through it. A helper that changes the selection in place (a click or a
// drag, a column, a composition step, the carets a multi-cursor edit leaves)
// says so here, and only the interaction notifies its observers: it is a
// private base of the interaction, handed to its own helpers alone. No Qt
// here.

namespace tavrin::editor {

class SelectionNotices {
public:
    // The selection changed: onSelectionChanged's observers are told (at
    // the end of a hold, once).
    virtual void tellSelectionChanged() = 0;
    // A further cursor was refused at the cap: onCursorCapReached's
    // observers are told.
    virtual void tellCursorCapReached() = 0;
    // Until the release, selection changes are held back (a motion made of
    // steps tells its listeners once, where it ends).
    virtual void holdSelectionNotices() = 0;
    // Ends the hold; true when a change came meanwhile (the caller tells it).
    virtual bool releaseSelectionNotices() = 0;

protected:
    ~SelectionNotices() = default;
};

}  // namespace tavrin::editor
