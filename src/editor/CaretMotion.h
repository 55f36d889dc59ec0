#pragma once
// Caret movement of a text interaction: by characters, words, rows and
// pages, to the ends of the line (or wrap row) and of the document, and
// Select All. Targets on lines a projection hides snap to the nearest
// shown line; a run of vertical steps keeps to the x it started from (the
// desired x).

#include <cstdint>
#include <optional>

#include "editor/PaneGeometry.h"

namespace tavrin::editor {

class SelectionNotices;
class TextInteraction;

class CaretMotion {
public:
    CaretMotion(TextInteraction& text, SelectionNotices& notices)
        : text_(text), notices_(notices) {}
    CaretMotion(const CaretMotion&) = delete;
    CaretMotion& operator=(const CaretMotion&) = delete;

    void moveLeft(bool extending);
    void moveRight(bool extending);
    void moveWordLeft(bool extending);
    void moveWordRight(bool extending);
    void moveToLineStart(bool extending);
    void moveToLineEnd(bool extending);
    void moveToDocumentStart(bool extending);
    void moveToDocumentEnd(bool extending);
    void moveVertically(int by, bool extending);
    // Moves the caret a row at a time, as moveVertically does, and tells the
    // selection's listeners once, when it has arrived.
    void moveByPage(int64_t rows, bool extending);
    void selectAll();
    // An offset on a line the pane's projection hides moved to the nearest
    // shown line, in the given direction first.
    uint64_t snapToVisibleLine(uint64_t offset, bool forward) const;
    // Rows a page key moves for a visible height.
    int64_t pageRows(double visibleHeight) const;
    // The x a run of vertical moves keeps to (none: the caret's own).
    std::optional<double> desiredX() const { return desiredX_; }
    // The caret moved otherwise: the next vertical move starts from its x.
    void forgetDesiredX() { desiredX_.reset(); }

private:
    // Sets the selection for a motion: anchor kept when extending.
    void moveHead(uint64_t to, bool extending, bool resetDesiredX);
    // A vertical step from a caret on a line the index has not counted that
    // the pane shows (found from the text's end): within its rows, or onto
    // the next such line (none: the caret stays).
    void moveAmongUncountedLines(PaneGeometry& pane, const UncountedLine& current, int by,
                                 bool extending);

    TextInteraction& text_;
    SelectionNotices& notices_;
    std::optional<double> desiredX_;
    // A page's step to a row it does not stop on (see moveByPage).
    bool passingThrough_ = false;
};

}  // namespace tavrin::editor
