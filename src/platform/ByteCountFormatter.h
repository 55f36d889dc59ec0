#pragma once
// The one formatter for byte counts shown to users: decimal units
// (1 KB = 1,000 bytes) with adaptive decimals: "999 bytes", "1 KB",
// "67.1 MB", "1.07 GB", "2 GB".

#include <cstdint>
#include <string>

namespace tavrin::platform {

enum ByteUnit : unsigned {
    kUnitBytes = 1u << 0,
    kUnitKB = 1u << 1,
    kUnitMB = 1u << 2,
    kUnitGB = 1u << 3,
    kUnitTB = 1u << 4,
    kUnitsAll = kUnitBytes | kUnitKB | kUnitMB | kUnitGB | kUnitTB,
    kUnitsKBtoGB = kUnitKB | kUnitMB | kUnitGB,
    kUnitsKBtoTB = kUnitKB | kUnitMB | kUnitGB | kUnitTB,
    kUnitsMBtoGB = kUnitMB | kUnitGB,
    kUnitsMBtoTB = kUnitMB | kUnitGB | kUnitTB,
};

// Formats `bytes` (clamped to the largest signed 64-bit value) in the largest
// allowed unit whose value is at least 1 (else the smallest allowed unit).
// Decimals: none for bytes and KB, one for MB, two for GB and TB; trailing
// zeros are dropped; integer parts are grouped with ",".
std::string formatByteCount(uint64_t bytes, unsigned allowedUnits = kUnitsAll);

// Groups the digits of a count with "," (12345 → "12,345").
std::string formatGroupedInteger(int64_t value);

}  // namespace tavrin::platform
