#include <unistd.h>

#include "TestSupport.h"
#include "storage/PieceTable.h"

namespace tavrin::storage {
namespace {

// An edited document whose file shrinks on disk: reads come back as a
// correct prefix, never with later bytes moved into the lost part's place.
TEST(SnapshotShrinkTest, ShortPieceEndsTheRead) {
    for (size_t size : {size_t{12'288}, size_t{300'000}}) {  // mapped copy and pread paths
        test::TempDir dir;
        std::string contents(size, 'a');
        for (size_t i = 0; i < size; ++i) contents[i] = static_cast<char>('a' + i % 26);
        test::writeFile(dir / "f", contents);
        auto mapped = MMapWrapper::open(dir / "f");
        ASSERT_TRUE(mapped);
        PieceTable table(std::make_shared<OriginalBuffer>(*mapped, std::nullopt),
                         std::make_shared<AppendBuffer>());
        uint64_t middle = size / 2;
        table.insert("XYZ", middle);  // original [0, middle), "XYZ", original [middle, size)
        ASSERT_EQ(::truncate((dir / "f").c_str(), static_cast<off_t>(middle / 2)), 0);

        auto snapshot = table.snapshot();
        auto bytes = snapshot.bytes({0, snapshot.totalLength});
        ASSERT_LE(bytes.size(), middle) << size;
        // Within the last page the lost bytes may read as zeros; what is kept
        // on disk must be exact, and nothing after the cut may move in.
        size_t kept = std::min(bytes.size(), static_cast<size_t>(middle / 2));
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<long>(kept)),
                  contents.substr(0, kept))
            << size;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find("XYZ"), std::string::npos) << size;
        auto text = snapshot.string({0, snapshot.totalLength});
        EXPECT_EQ(text.find("XYZ"), std::string::npos) << size;
    }
}

}  // namespace
}  // namespace tavrin::storage
