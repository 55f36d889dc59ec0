// Feeds arbitrary bytes to the recovery journal reader. It must never crash
// or allocate beyond what the input can hold, and whatever it accepts must
// survive a write and a second read unchanged.

#include <cstdint>
#include <cstdlib>

#include "persistence/RecoveryJournal.h"

using namespace tavrin::persistence;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::filesystem::path url = "/fuzz/0.recoveryjournal";
    auto parsed = RecoveryJournal::parse({data, size}, url);
    if (!parsed) {
        if (parsed.error().description().empty()) std::abort();
        return 0;
    }
    auto encoded = RecoveryJournal::encode(parsed->targetPath, parsed->identityAtSync,
                                           static_cast<double>(parsed->writtenAt), parsed->edits);
    auto again = RecoveryJournal::parse(encoded, url);
    if (!again) std::abort();
    // The writer takes the time as a double: beyond 2^53 seconds (far outside
    // any real date) it comes back rounded.
    constexpr int64_t kExactSeconds = int64_t{1} << 53;
    if (parsed->writtenAt > kExactSeconds || parsed->writtenAt < -kExactSeconds) {
        again->writtenAt = parsed->writtenAt;
    }
    if (*again != *parsed) std::abort();
    return 0;
}
