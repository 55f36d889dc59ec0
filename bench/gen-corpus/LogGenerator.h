#pragma once

#include <cstdint>
#include <string>

#include "OutputBlock.h"

namespace tavrin::gencorpus {

// Application-log corpus: one record per line, some ERROR/FATAL records followed by an
// indented stack trace. The shares below are exact probabilities per record; every
// keyword appears only where stated, so `grep -c -F WORD` counts are predictable.
struct LogShape {
    static constexpr uint32_t kRecordsPerBlock = 32'768;

    // Severity mix, parts per million of records (sums to 1,000,000).
    static constexpr uint32_t kTracePpm = 5'000;
    static constexpr uint32_t kDebugPpm = 300'000;
    static constexpr uint32_t kInfoPpm = 584'500;
    static constexpr uint32_t kWarnPpm = 80'000;
    static constexpr uint32_t kErrorPpm = 30'000;
    static constexpr uint32_t kFatalPpm = 500;
    // Within INFO: health-check records (the only lines containing "health") and
    // logins with non-ASCII names.
    static constexpr uint32_t kHealthPpm = 20'000;
    static constexpr uint32_t kNonAsciiPpm = 15'000;

    // ERROR records with a stack trace (every FATAL has one); continuation lines
    // start with a tab.
    static constexpr uint32_t kStackTraceOnErrorPpm = 400'000;
    static constexpr uint32_t kStackLinesMin = 4;
    static constexpr uint32_t kStackLinesMax = 12;

    // Rare oddities.
    static constexpr uint32_t kInvalidUtf8Ppm = 20;       // a stray 0xFF or 0xC3 byte
    static constexpr uint32_t kPayloadPpm = 200;          // DEBUG line of 1-16 KiB
    static constexpr uint32_t kLongLineBlockPeriod = 64;  // one ~1 MiB line per 64 blocks
    static constexpr uint32_t kLongLineBlockPhase = 16;   // ... first in block 16 (~75 MB in)
    static constexpr uint32_t kLongLineMinBytes = 1'000'000;
    static constexpr uint32_t kLongLineMaxBytes = 1'048'576;

    // Time: 2026-01-01T00:00:00Z, each record 1-479 ms after the previous one.
    static constexpr int64_t kStartEpochMs = 1'767'225'600'000;
    static constexpr uint32_t kMaxStepMs = 479;
    static constexpr int64_t kBlockSpanMs = 8'388'608;  // > records * mean step, with margin

    static double meanStackLines() { return (kStackLinesMin + kStackLinesMax) / 2.0; }
    static double linesPerRecord() {
        return 1.0 +
               (kErrorPpm * (kStackTraceOnErrorPpm / 1e6) + kFatalPpm) / 1e6 * meanStackLines();
    }
    // Expected share of lines (not records) for a share of records.
    static double lineShare(uint32_t recordPpm) { return recordPpm / 1e6 / linesPerRecord(); }
};

class LogGenerator final : public BlockGenerator {
public:
    explicit LogGenerator(uint64_t seed) : seed_(seed) {}
    void generate(uint64_t index, OutputBlock& out) const override;
    bool pad(int64_t tag, size_t length, ByteBuffer& out) const override;
    size_t minimumBlockBytes() const override;

    static std::string describe();

private:
    uint64_t seed_;
};

}  // namespace tavrin::gencorpus
