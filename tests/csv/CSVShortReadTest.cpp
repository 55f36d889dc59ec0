/*
 * Runs the index scan, sort, row writer and transformer over a source that reports its full length
 * but stops giving bytes halfway, and checks that none of them presents the remaining half as a
 * complete result. The index used for sorting, writing and transforming comes from the intact
 * document, so its row offsets reach past the point where reads end. Failure shows as a false
 * return, a failure text with an empty order, or a set flag, depending on the call.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "csv/CSVAnalysis.h"
#include "csv/CSVTestTable.h"
#include "csv/CSVTransformer.h"

using namespace tavrin;
using namespace tavrin::csv;
using csv::test::Table;

namespace {

// A snapshot whose file lost its tail after the snapshot was taken: reads
// past `cut` come back short.
class ShrunkSource final : public storage::SnapshotReader {
public:
    ShrunkSource(std::string bytes, int64_t cut) : bytes_(std::move(bytes)), cut_(cut) {}
    uint64_t totalLength() const override { return bytes_.size(); }
    size_t read(uint64_t offset, std::span<uint8_t> out) const override {
        const int64_t start = static_cast<int64_t>(offset);
        // A read across the cut returns a partial count and one beyond it returns 0: with a cut at
        // 100, 32 bytes asked for at 90 give 10. The total length stays the full size, so only the
        // count reveals the loss.
        const int64_t available =
            std::clamp<int64_t>(cut_ - start, 0, static_cast<int64_t>(out.size()));
        std::memcpy(out.data(), bytes_.data() + start, static_cast<size_t>(available));
        return static_cast<size_t>(available);
    }
    using SnapshotReader::read;

private:
    std::string bytes_;
    int64_t cut_;
};

std::string table(int rows) {
    std::string doc = "k,v\n";
    for (int r = 0; r < rows; ++r)
        doc += std::to_string(rows - r) + ",value" + std::to_string(r) + "\n";
    return doc;
}

}  // namespace

TEST(CSVShortReads, NothingIncompleteIsPassedOffAsTheDocument) {
    const std::string doc = table(2000);
    Table full(doc);  // the index as built before the file shrank
    const ShrunkSource shrunk(doc, static_cast<int64_t>(doc.size()) / 2);

    auto index = std::make_shared<CSVRecordIndex>(CSVDelimiter::comma());
    EXPECT_FALSE(index->scan(shrunk, {}));
    EXPECT_FALSE(index->isComplete());

    auto sorted = CSVAnalysis::sort(*full.index, shrunk, {{0, CSVColumnSortType::numeric, true}},
                                    true, CSVAnalysis::kSortCommandBudget);
    EXPECT_TRUE(sorted.order.empty());
    EXPECT_FALSE(sorted.failure.empty());

    std::vector<int64_t> order;
    for (int64_t r = 0; r < full.index->rowCount(); ++r) order.push_back(r);
    std::vector<uint8_t> out;
    EXPECT_FALSE(CSVAnalysis::writeRows(order, *full.index, shrunk, storage::LineEnding::lf, out));
    // The same order and index succeed on the intact source, so the failure above comes from the
    // short reads.
    EXPECT_TRUE(
        CSVAnalysis::writeRows(order, *full.index, full.source, storage::LineEnding::lf, out));
    const int fd = ::open("/dev/null", O_WRONLY);
    bool failed = false;
    CSVAnalysis::writeRows(order, *full.index, shrunk, storage::LineEnding::lf, fd, failed);
    ::close(fd);
    EXPECT_TRUE(failed);

    std::vector<uint8_t> rewritten;
    auto outcome = CSVTransformer::transform(
        *full.index, shrunk, {},
        [](int64_t, std::vector<std::string>& f) { return std::optional(f); }, rewritten);
    EXPECT_TRUE(outcome.readFailed);
}
