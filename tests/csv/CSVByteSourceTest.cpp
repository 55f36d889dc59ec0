#include <gtest/gtest.h>

#include <string>

#include "TestSupport.h"
#include "csv/ByteSource.h"

namespace tavrin::csv {
namespace {

// The pread source of the command-line tools refuses what is not a regular
// file with what it is: a folder used to read as an empty table, a pipe
// waited for a writer and a device never ended.
TEST(CSVByteSourceTest, OnlyRegularFilesOpenAndOthersAreNamedForWhatTheyAre) {
    tavrin::test::TempDir dir;
    const auto cases = tavrin::test::makeFileKindTable(dir.path());
    const auto before = tavrin::test::folderState(dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        auto source = FileByteSource::open(c.path.string(), &error);
        if (c.refusal.empty()) {
            ASSERT_TRUE(source) << error;
            std::string bytes(source->totalLength(), '\0');
            EXPECT_EQ(
                source->read(0, std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size())),
                bytes.size());
            EXPECT_EQ(bytes, c.contents);
        } else if (c.refusal == "Permission denied") {
            EXPECT_FALSE(source);
            EXPECT_EQ(error, "Permission denied");
        } else {
            EXPECT_FALSE(source);
            EXPECT_EQ(error, c.path.string() + " " + c.refusal);
        }
    }
    EXPECT_EQ(tavrin::test::folderState(dir.path()), before);
}

}  // namespace
}  // namespace tavrin::csv
