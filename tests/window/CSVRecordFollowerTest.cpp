// The record follower moves a complete index through the one edit it was
// armed for, as the anchor registry reports it; any other edit or change of
// the text leaves the index as it was and reports no patch.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "csv/ByteSource.h"
#include "csv/CSVRecordIndex.h"
#include "document/Anchors.h"
#include "window/csv/CSVRecordFollower.h"

namespace tavrin::window {
namespace {

using document::AnchorEdit;
using document::AnchorRegistry;

// Builds a comma index that has read the text to its end. The total is set before the scan, and a
// failed scan is reported here but still returns the index, so later checks in the caller run too.
std::shared_ptr<csv::CSVRecordIndex> completeIndexOf(const std::string& text) {
    auto index = std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
    index->setTotalBytes(static_cast<int64_t>(text.size()));
    EXPECT_TRUE(index->scan(csv::MemoryByteSource(text), {}));
    return index;
}

TEST(CSVRecordFollowerTest, OnlyTheArmedEditOfACompleteIndexMovesItsRows) {
    // Rows start at 0, 4 and 8; 12 bytes.
    const std::string text = "a,b\nc,d\ne,f\n";
    // Replaces 1 byte at offset 1 with 3, a growth of 2. The start at 0 lies before the edit and
    // stays, 4 and 8 become 6 and 10, and the 12 bytes become 14.
    const AnchorEdit inFirstRow{1, 1, 3};
    const CSVRecordFollower::Plan cellPlan{.edit = inFirstRow, .row = 0};
    // Inserts 4 bytes at offset 12, the end of the text: the three known starts stay, a fourth row
    // starts at 12 and the total becomes 16.
    const CSVRecordFollower::Plan appendPlan{
        .edit = {12, 0, 4}, .row = 2, .append = CSVRecordFollower::Append{2, 0}};
    struct Case {
        const char* name;
        bool complete;
        std::optional<CSVRecordFollower::Plan> plan;
        std::function<void(AnchorRegistry&)> change;
        std::vector<uint64_t> starts;
        int64_t bytes;
        bool patched;
    };
    const Case cases[] = {
        {"the armed edit",
         true,
         cellPlan,
         [&](AnchorRegistry& r) { r.edit(inFirstRow, 0); },
         {0, 6, 10},
         14,
         true},
        {"the armed append",
         true,
         appendPlan,
         [](AnchorRegistry& r) {
             r.edit({12, 0, 4}, 1);
         },
         {0, 4, 8, 12},
         16,
         true},
        {"another edit",
         true,
         cellPlan,
         [](AnchorRegistry& r) {
             // Same sizes as the armed edit but at offset 5, inside the second row. Had the
             // follower looked at the growth alone, the last start would have moved from 8 to 10.
             r.edit({5, 1, 3}, 0);
         },
         {0, 4, 8},
         12,
         false},
        {"an edit without a plan",
         true,
         std::nullopt,
         [&](AnchorRegistry& r) { r.edit(inFirstRow, 0); },
         {0, 4, 8},
         12,
         false},
        {"many sites, then the armed edit",
         true,
         cellPlan,
         [&](AnchorRegistry& r) {
             // The armed edit that follows matches the plan exactly, so unchanged rows show that
             // the earlier report had already dropped the plan.
             r.manySiteEdit({});
             r.edit(inFirstRow, 0);
         },
         {0, 4, 8},
         12,
         false},
        {"the whole text replaced, then the armed edit",
         true,
         cellPlan,
         [&](AnchorRegistry& r) {
             // The new length equals the old 12 bytes, so the plan has to fall because of the
             // replacement itself, not because of a changed size.
             r.wholeTextReplaced(12);
             r.edit(inFirstRow, 0);
         },
         {0, 4, 8},
         12,
         false},
        // The mode would call the index current after an edit it did not
        // verify.
        {"an edit after the armed one",
         true,
         cellPlan,
         [&](AnchorRegistry& r) {
             r.edit(inFirstRow, 0);
             // The first edit's shift stays in the rows (0, 6, 10 and 14 bytes). This insertion is
             // not followed, which would have given 11 and 15, but it takes back the patched
             // report.
             r.edit({7, 0, 1}, 0);
         },
         {0, 6, 10},
         14,
         false},
        // A running scan owns the table.
        {"an index still scanning",
         false,
         cellPlan,
         [&](AnchorRegistry& r) { r.edit(inFirstRow, 0); },
         {},
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto registry = std::make_shared<AnchorRegistry>();
        // The follower holds on to the registry it is given, so it is declared after it and
        // destroyed before it.
        CSVRecordFollower follower(*registry);
        const auto index = c.complete
                               ? completeIndexOf(text)
                               : std::make_shared<csv::CSVRecordIndex>(csv::CSVDelimiter::comma());
        if (c.plan) follower.arm(index, *c.plan);
        c.change(*registry);
        EXPECT_EQ(index->copyRows().rowStarts, c.starts);
        EXPECT_EQ(index->bytesScanned(), c.bytes);
        EXPECT_EQ(follower.patched(), c.patched);
    }
}

}  // namespace
}  // namespace tavrin::window
