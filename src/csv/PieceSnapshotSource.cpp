#include "csv/PieceSnapshotSource.h"

#include <algorithm>

namespace tavrin::csv {

bool PieceSnapshotSource::read(int64_t start, int64_t end, std::vector<uint8_t>& out) const {
    const int64_t n = totalLength();
    start = std::clamp<int64_t>(start, 0, n);
    end = std::clamp<int64_t>(end, 0, n);
    if (end <= start) {
        out.clear();
        return true;
    }
    const size_t want = static_cast<size_t>(end - start);
    out.resize(want);
    const size_t got = snapshot_.copyBytes({static_cast<uint64_t>(start), static_cast<uint64_t>(end)}, out.data());
    out.resize(got);
    return got == want;
}

}  // namespace tavrin::csv
