/*
 * Checks that an upper-case file extension, "LOG", still finds a syntax language.
 */
#include <gtest/gtest.h>

#include "render/core/SyntaxLanguage.h"

namespace tavrin::render {
namespace {

TEST(SyntaxLanguageTest, Placeholder) {
    EXPECT_TRUE(SyntaxLanguage::forFileExtension("LOG").has_value());
}

}  // namespace
}  // namespace tavrin::render
