#pragma once

namespace tavrin::gencorpus {

// Generates small corpora of every kind in memory and checks exact sizes, that the
// bytes do not depend on the thread count, and the basic shape of each format.
// Prints one line per failure; returns true when everything holds.
bool runSelfCheck();

}  // namespace tavrin::gencorpus
