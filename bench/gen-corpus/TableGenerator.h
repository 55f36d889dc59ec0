#pragma once

#include <cstdint>
#include <string>

#include "OutputBlock.h"

namespace tavrin::gencorpus {

// Order-table corpus written as CSV (text columns always quoted) or TSV (fields
// quoted only when they hold a tab, a quote or a line break).
struct TableShape {
    static constexpr uint32_t kRowsPerBlock = 32'768;
    static constexpr uint32_t kColumns = 13;

    // Free-text comment column, parts per million of rows (independent choices).
    static constexpr uint32_t kEmptyCommentPpm = 80'000;
    static constexpr uint32_t kCommaPpm = 200'000;     // embedded ", "
    static constexpr uint32_t kQuotePpm = 60'000;      // embedded "..." (doubled in CSV)
    static constexpr uint32_t kLineBreakPpm = 30'000;  // embedded line break
    static constexpr uint32_t kTabPpm = 5'000;         // embedded tab

    // Malformed rows, parts per million (exclusive).
    static constexpr uint32_t kShortRowPpm = 300;        // last field missing
    static constexpr uint32_t kLongRowPpm = 300;         // one extra field
    static constexpr uint32_t kTextAfterQuotePpm = 200;  // "Smith" Jr
    static constexpr uint32_t kBareQuotePpm = 200;       // 12" in an unquoted number
};

class TableGenerator final : public BlockGenerator {
public:
    TableGenerator(uint64_t seed, char delimiter, bool crlf)
        : seed_(seed), delimiter_(delimiter), crlf_(crlf) {}
    void generate(uint64_t index, OutputBlock& out) const override;
    bool pad(int64_t tag, size_t length, ByteBuffer& out) const override;
    size_t minimumBlockBytes() const override;

    static std::string describe();

private:
    uint64_t seed_;
    char delimiter_;
    bool crlf_;
};

}  // namespace tavrin::gencorpus
