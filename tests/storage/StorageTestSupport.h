/*
 * Turns literal bytes into storage objects: they are written to a file and mapped, the mapping
 * backs an original buffer, and a piece table starts over it with a fresh append buffer.
 */
#pragma once
// Small fixtures shared by the storage tests: a file on disk opened as a
// mapping, an original buffer and a piece table.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "storage/AppendBuffer.h"
#include "storage/MMapWrapper.h"
#include "storage/OriginalBuffer.h"
#include "storage/PieceTable.h"
#include "support/TestSupport.h"

namespace tavrin::storage::testing {

inline std::shared_ptr<MMapWrapper> mapFile(const test::TempDir& dir, std::string_view bytes,
                                            const std::string& name = "file.txt") {
    auto path = dir / name;
    test::writeFile(path, bytes);
    auto mapped = MMapWrapper::open(path);
    // EXPECT only records a failed open, because gtest's ASSERT macros cannot leave a function
    // that returns a value; the caller then gets null.
    EXPECT_TRUE(mapped.has_value());
    return mapped ? *mapped : nullptr;
}

inline std::shared_ptr<PieceTable> tableOver(
    const test::TempDir& dir, std::string_view bytes,
    std::optional<DetectedEncoding> encoding = std::nullopt, const std::string& name = "file.txt") {
    auto original = std::make_shared<OriginalBuffer>(mapFile(dir, bytes, name), encoding);
    return std::make_shared<PieceTable>(original, std::make_shared<AppendBuffer>());
}

// Reads from 0 to totalLength, so original and inserted bytes come out joined in document order.
inline std::string text(const PieceTableSnapshot& s) {
    auto b = s.bytes({0, s.totalLength});
    return std::string(b.begin(), b.end());
}

inline std::string text(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

inline std::vector<uint8_t> data(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace tavrin::storage::testing
