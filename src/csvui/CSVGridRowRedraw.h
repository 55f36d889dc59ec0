#pragma once
// While the selected cell moves by itself (the arrow keys), only its old and
// new rows change on screen: the grid's redraws in that span paint those
// display rows instead of the whole view. Main thread only.

#include "csvui/CSVGridView.h"

namespace tavrin::csvui {

struct CSVGridRowRedraw {
    const CSVGridView* grid = nullptr;
    ClosedRange rows;
};

// The span in force; `grid` is null outside one.
CSVGridRowRedraw& csvGridRowRedraw();

}  // namespace tavrin::csvui
