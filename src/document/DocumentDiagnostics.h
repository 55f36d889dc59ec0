#pragma once
// The document's figures as the debug overlay and the status bar's badges
// show them (TavrinDocument::makeDiagnostics).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/ByteRange.h"

namespace tavrin::document {

// A detected encoding below this confidence is shown with its percentage.
inline constexpr double kConfidentEncoding = 0.9;

struct DocumentDiagnostics {
    std::filesystem::path url;
    uint64_t fileSize = 0;
    std::string encoding;
    std::string lineEnding;
    int64_t indexedLines = 0;
    int64_t estimatedLines = 0;
    bool indexComplete = false;
    double indexProgressFraction = 0;
    double indexBuildSeconds = 0;
    int64_t indexChunks = 0;
    std::string indexTierName;
    int64_t deltaCount = 0;
    int64_t deltaMemoryBytes = 0;
    int64_t pieceCount = 0;
    uint64_t appendBufferBytes = 0;
    uint64_t documentLength = 0;
    int64_t undoDepth = 0;
    int64_t redoDepth = 0;
    int64_t undoMemoryBytes = 0;
    std::string undoCapSummary;
    bool isReadOnly = false;
    std::string openModeLabel;
    bool isDegraded = false;
    bool minimapSuppressed = false;
    bool isTailFollowing = false;
    uint64_t tailBytesAppendedSinceOpen = 0;
    uint64_t tailLagBytes = 0;
    std::optional<storage::ByteRange> tailLastSkip;
    double secondsSinceOpen = 0;
    int64_t compactionRuns = 0;
    int64_t compactionPiecesMerged = 0;
    bool compactionRunning = false;
};

}  // namespace tavrin::document
