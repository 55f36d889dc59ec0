#pragma once
// Reads that came back short during one whole-document scan (the file was
// truncated on disk under the snapshot): the lowest offset that could not be
// read, noted by any worker, and the reason a result then gives.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

namespace tavrin::search {

class ReadShortfall {
public:
    // A read that should have reached past `offset` stopped there.
    void note(uint64_t offset);
    std::optional<uint64_t> firstUnreadable() const;
    // The reason a result of a scan over `total` bytes is incomplete;
    // none when every byte was read.
    std::optional<std::string> reason(uint64_t total) const;

private:
    std::atomic<uint64_t> first_{UINT64_MAX};
};

// "The file was truncated on disk: only the first 1 MB of 2.1 MB could be
// read." (the readable byte count, then the document's length).
std::string truncatedOnDiskReason(uint64_t readable, uint64_t total);

}  // namespace tavrin::search
