// Feeds arbitrary bytes to the patch journal reader. It must never crash or
// allocate beyond what the input can hold, and whatever it accepts must
// survive a write and a second read unchanged.

#include <cstdint>
#include <cstdlib>

#include "persistence/PatchJournal.h"

using namespace tavrin::persistence;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path url = "/fuzz/0-patchjournal";
    auto parsed = PatchJournal::parse({data, size}, url);
    if (!parsed) {
        if (parsed.error().description().empty()) std::abort();
        return 0;
    }
    auto encoded = PatchJournal::encode(parsed->targetPath, parsed->identity, parsed->entries);
    auto again = PatchJournal::parse(encoded, url);
    if (!again || *again != *parsed) std::abort();
    return 0;
}
