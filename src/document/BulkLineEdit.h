#pragma once
// The change to line numbering that one site of a many-site edit makes, as
// the document reports it to what keeps lines (bookmarks, folds, filters).

#include "lognav/LineEdit.h"

namespace tavrin::document {

using BulkLineEdit = lognav::BulkLineEdit;

}  // namespace tavrin::document
