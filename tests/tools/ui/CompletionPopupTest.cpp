/*
 * Checks the arithmetic that places the completion popup, passing plain rectangles so that no
 * window is needed.
 */
#include <gtest/gtest.h>

#include "tools/ui/CompletionPopup.h"

namespace tavrin::tools::ui {
namespace {

TEST(CompletionPopupPlacement, BelowTheCaretLineOrTheWindowCentreKeptOnTheScreen) {
    const QSize size(360, 220);
    const QRect screen(0, 0, 1920, 1080);
    struct Case {
        const char* name;
        std::optional<QRect> caret;
        std::optional<QRect> window;
        std::optional<QRect> screen;
        QPoint expected;
    };
    // Below the line is x = 500 - 14 = 486 and y = 300 + 18 + 4 = 322. Without a caret the popup's
    // top middle sits at the window's centre: 600 - 180 = 420, 500. An 8 px margin is kept at the
    // edges: 1920 - 360 - 8 = 1552 and 1080 - 220 - 8 = 852.
    const Case cases[] = {
        {"below the line", QRect(500, 300, 2, 18), QRect(0, 0, 1000, 800), screen, {486, 322}},
        {"no caret: window centre", std::nullopt, QRect(100, 100, 1000, 800), screen, {420, 500}},
        {"nothing at all", std::nullopt, std::nullopt, std::nullopt, {0, 0}},
        {"right edge", QRect(1900, 300, 2, 18), std::nullopt, screen, {1552, 322}},
        {"left edge", QRect(4, 300, 2, 18), std::nullopt, screen, {8, 322}},
        {"bottom edge: kept above it", QRect(500, 1000, 2, 18), std::nullopt, screen, {486, 852}},
        {"second screen",
         QRect(2000, 300, 2, 18),
         std::nullopt,
         QRect(1920, 0, 1280, 1024),
         {1986, 322}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CompletionPopupController::position(c.caret, c.window, size, c.screen),
                  c.expected);
    }
}

}  // namespace
}  // namespace tavrin::tools::ui
