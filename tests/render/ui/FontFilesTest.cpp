#include <QFont>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/ui/FixedPitchFont.h"
#include "render/ui/FontFiles.h"

namespace tavrin::render {
namespace {

// Which files a machine has differs; that each font is matched to one file
// that exists, and each file is named once, does not.
TEST(FontFilesTest, EachFontIsMatchedToAFileNamedOnce) {
    QFont bold = fixedPitchFont();
    bold.setWeight(QFont::DemiBold);
    const std::vector<QFont> fonts{fixedPitchFont(), fixedPitchFont(), bold};
    const auto files = fontFilesFor(fonts);
    ASSERT_FALSE(files.empty());
    EXPECT_LE(files.size(), 2u);
    for (const auto& file : files) {
        EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
        EXPECT_EQ(std::count(files.begin(), files.end(), file), 1) << file;
    }
    EXPECT_TRUE(fontFilesFor({}).empty());
}

}  // namespace
}  // namespace tavrin::render
