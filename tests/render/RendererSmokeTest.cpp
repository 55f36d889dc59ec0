/*
 * Opens a pane on a generated log and checks that grabbing it yields an image.
 */
#include "UiTestSupport.h"

namespace tavrin::test {
namespace {

using RendererSmokeTest = PaneTest;

TEST_F(RendererSmokeTest, PaintsAGeneratedLog) {
    auto& pane = openPane(generatedLog(100));
    QImage image = grab(pane);
    EXPECT_FALSE(image.isNull());
}

}  // namespace
}  // namespace tavrin::test
