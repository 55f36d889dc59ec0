#pragma once
// A UTF-8 working copy of a file in another encoding, made by the caller
// before it opens the document on it.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "storage/EncodingDetector.h"
#include "storage/FileIdentity.h"

namespace tavrin::document {

struct PretranscodedWorkingCopy {
    storage::EncodingDetectionResult detection;
    std::filesystem::path scratchURL;
    std::optional<uint64_t> sourceBytesConsumed;
    // Source sequences the copy could not decode (replacement characters).
    uint64_t replacementCount = 0;
    // The source file as the copy read it.
    std::optional<storage::FileIdentity> sourceIdentity;
    // The source started with its encoding's byte-order mark.
    bool sourceHadByteOrderMark = false;
};

}  // namespace tavrin::document
