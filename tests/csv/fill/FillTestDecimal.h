#pragma once
// A decimal written as text, for the expected values of the fill tests.

#include "platform/Decimal.h"

namespace tavrin::csv::filltest {

// The tests write only well-formed numbers, so the parse always succeeds.
inline platform::Decimal D(const char* text) {
    return platform::Decimal::parse(text).value();
}

}  // namespace tavrin::csv::filltest
