// The rules by which the interface benchmarks stop their clocks
// (FrameRules.h), on small synthetic frames.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FrameRules.h"

namespace tavrin::bench {
namespace {

constexpr uint32_t kPaper = 0xfff8f7f2;
constexpr uint32_t kInk = 0xff202020;
constexpr uint32_t kGutterInk = 0xff9a9a9a;
constexpr uint32_t kCaret = 0xff000000;
constexpr uint32_t kChrome = 0xffefebe2;
constexpr uint32_t kScrollBar = 0xffe6e6e6;
constexpr uint32_t kTint = 0xfffaf1df;
constexpr uint32_t kMinimapInk = 0xffc0bebd;

// A frame of text rows drawn as characters: ' ' paper, '#' ink, '|' a caret,
// '1' the gutter's grey, 'M' the menus' and status bar's colour, 'S' a
// scroll bar, 'W' a warning line's tint, 'g' the minimap's grey.
struct Frame {
    std::vector<uint32_t> pixels;
    int width = 0;
    int height = 0;

    explicit Frame(const std::vector<std::string>& rows)
        : width(static_cast<int>(rows.front().size())), height(static_cast<int>(rows.size())) {
        for (const std::string& row : rows) {
            for (char c : row) {
                pixels.push_back(c == '#'   ? kInk
                                 : c == '|' ? kCaret
                                 : c == '1' ? kGutterInk
                                 : c == 'M' ? kChrome
                                 : c == 'S' ? kScrollBar
                                 : c == 'W' ? kTint
                                 : c == 'g' ? kMinimapInk
                                            : kPaper);
            }
        }
    }
    PixelView view() const { return {pixels.data(), width, height, width}; }
};

// The first row of a pane, 4 pixels high: a two-pixel gutter, then text.
const Frame kReference({"1  ## ### ## ####", "1  ## ### ## ####", "11 ## ### ## ####",
                        "1  ## ### ## ####"});

TEST(FrameRules, FirstLineDrawnOnlyWhenTheFrameShowsTheSettledRow) {
    const int64_t tolerance = 3 * kReference.height;
    const PixelView textArea = kReference.view().part(2, 0, kReference.width - 2, 4);
    struct Case {
        const char* what;
        Frame frame;
        bool drawn;
    };
    const std::vector<Case> cases{
        {"the settled row itself", kReference, true},
        {"the row with its caret shown",
         Frame(
             {"1 |## ### ## ####", "1 |## ### ## ####", "11|## ### ## ####", "1 |## ### ## ####"}),
         true},
        {"an empty pane",
         Frame(
             {"                 ", "                 ", "                 ", "                 "}),
         false},
        // More than two colours (paper, gutter, caret), yet no text: the
        // frames the old rule took for the first line.
        {"the gutter and a caret over an empty text area",
         Frame(
             {"1 |              ", "1 |              ", "11|              ", "1 |              "}),
         false},
        {"text that is not the first line's",
         Frame(
             {"1  #### ## ### ##", "1  #### ## ### ##", "11 #### ## ### ##", "1  #### ## ### ##"}),
         false},
        {"the first line cut short",
         Frame(
             {"1  ## ###        ", "1  ## ###        ", "11 ## ###        ", "1  ## ###        "}),
         false},
    };
    for (const Case& c : cases) {
        const PixelView part = c.frame.view().part(2, 0, c.frame.width - 2, 4);
        EXPECT_EQ(showsReference(part, textArea, tolerance), c.drawn) << c.what;
    }
}

TEST(FrameRules, AReferenceWithoutTextHasNothingToWaitFor) {
    const int64_t tolerance = 3 * 4;
    const Frame emptyLine(
        {"1 |              ", "1 |              ", "11|              ", "1 |              "});
    EXPECT_FALSE(referenceHasText(emptyLine.view().part(2, 0, 15, 4), tolerance));
    EXPECT_TRUE(referenceHasText(kReference.view().part(2, 0, 15, 4), tolerance));
}

TEST(FrameRules, TheClockStopsAtTheFirstFrameThatShowsTheReferenceForGood) {
    const Frame blank(
        {"                 ", "                 ", "                 ", "                 "});
    const Frame caret(
        {"1  ## ### ## ####", "1 |## ### ## ####", "11|## ### ## ####", "1 |## ### ## ####"});
    const int64_t tolerance = 3 * 4;
    const PixelView reference = kReference.view();
    struct Case {
        const char* what;
        std::vector<const Frame*> frames;
        std::optional<size_t> first;
    };
    const std::vector<Case> cases{
        {"blank frames, then the row", {&blank, &blank, &kReference, &caret}, 2},
        {"the row at once", {&kReference, &caret}, 0},
        {"the row, lost, then back", {&kReference, &blank, &kReference}, 2},
        {"never the row", {&blank, &blank}, std::nullopt},
        {"no frames", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<PixelView> views;
        for (const Frame* frame : c.frames) views.push_back(frame->view());
        EXPECT_EQ(firstFrameShowingForGood(views, reference, tolerance), c.first) << c.what;
    }
}

// A window of 10 x 10 pixels whose rows 0..k-1 differ after a key.
std::pair<Frame, Frame> pageChange(int changedRows) {
    std::vector<std::string> before(10, std::string(10, ' '));
    std::vector<std::string> after = before;
    for (int y = 0; y < changedRows; ++y) after[static_cast<size_t>(y)] = std::string(10, '#');
    return {Frame(before), Frame(after)};
}

TEST(FrameRules, DamageBoundsHoldEveryRectangle) {
    EXPECT_EQ(boundsOf({}), (PixelRect{}));
    EXPECT_EQ(boundsOf({{1.0, 5, 6, 10, 4}}), (PixelRect{5, 6, 10, 4}));
    EXPECT_EQ(boundsOf({{1.0, 5, 6, 10, 4}, {2.0, 0, 20, 3, 3}, {3.0, 30, 8, 2, 1}}),
              (PixelRect{0, 6, 32, 17}));
}

TEST(FrameRules, AKeyIsAnsweredWhenNinetyPercentOfWhatItChangedIsDrawnForGood) {
    const auto [before, after] = pageChange(10);
    struct Case {
        const char* what;
        std::vector<DamageRect> damage;
        std::optional<double> ms;
    };
    std::vector<DamageRect> lineByLine;
    for (int y = 0; y < 10; ++y) lineByLine.push_back({1.0 + y, 0, y, 10, 1});
    const std::vector<Case> cases{
        {"the whole page at once", {{6.0, 0, 0, 10, 10}}, 6.0},
        // A terminal drawing a page line by line: the first line is no
        // answer; the ninth of ten is.
        {"line by line", lineByLine, 9.0},
        {"the page, then a caret-sized repaint", {{6.0, 0, 0, 10, 10}, {30.0, 0, 0, 1, 2}}, 6.0},
        // Drawn twice: the last drawing counts (the clock errs late).
        {"the page drawn twice", {{6.0, 0, 0, 10, 10}, {12.0, 0, 0, 10, 10}}, 12.0},
        {"rectangles reaching past the window", {{4.0, -5, -5, 30, 30}}, 4.0},
        {"a fifth of the page never reported", {{6.0, 0, 0, 10, 8}}, std::nullopt},
        {"nothing reported", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        const SettledPixels settled = settledPixelsTime(before.view(), after.view(), c.damage, 0.9);
        EXPECT_EQ(settled.changed, 100) << c.what;
        EXPECT_EQ(settled.ms, c.ms) << c.what;
    }
}

TEST(FrameRules, OnlyPixelsChangedForGoodCount) {
    // Rows 0..4 change; the damage also covers rows 5..9, drawn later with
    // what they held before (a status bar redrawn the same).
    const auto [before, after] = pageChange(5);
    const std::vector<DamageRect> damage{{3.0, 0, 0, 10, 5}, {50.0, 0, 5, 10, 5}};
    const SettledPixels settled = settledPixelsTime(before.view(), after.view(), damage, 0.9);
    EXPECT_EQ(settled.changed, 50);
    EXPECT_EQ(settled.undamaged, 0);
    EXPECT_EQ(settled.ms, 3.0);

    // The status bar (rows 5..9 here) counts lines on its own while the
    // index builds: what it drew is not the key's.
    const auto [page, pageAndStatus] = pageChange(10);
    const std::vector<DamageRect> withStatus{{3.0, 0, 0, 10, 5}, {80.0, 0, 5, 10, 5}};
    const std::vector<PixelRect> own{{0, 5, 10, 5}};
    const SettledPixels keyOnly =
        settledPixelsTime(page.view(), pageAndStatus.view(), withStatus, 0.9, own);
    EXPECT_EQ(keyOnly.changed, 50);
    EXPECT_EQ(keyOnly.ms, 3.0);
    EXPECT_EQ(settledPixelsTime(page.view(), pageAndStatus.view(), withStatus, 0.9).ms, 80.0);

    const auto [same, alsoSame] = pageChange(0);
    const SettledPixels nothing = settledPixelsTime(same.view(), alsoSame.view(), damage, 0.9);
    EXPECT_EQ(nothing.changed, 0);
    EXPECT_FALSE(nothing.ms.has_value());
}

TEST(FrameRules, ALaunchIsAnsweredByTheWindowsTextNotItsBackground) {
    // A black screen ('|'); the window brings paper, a gutter and two lines,
    // the second in the screen's own colour.
    const Frame screen(std::vector<std::string>(6, std::string(10, '|')));
    const Frame window(
        {"          ", "1 ####### ", "1 |||||   ", "          ", "          ", "||||||||||"});
    struct Case {
        const char* what;
        std::vector<DamageRect> damage;
        std::optional<double> ms;
    };
    const std::vector<Case> cases{
        {"the window drawn whole", {{40.0, 0, 0, 10, 5}}, 40.0},
        // A blank window first is no answer; its text is.
        {"a blank window, then its text", {{40.0, 0, 0, 10, 5}, {90.0, 0, 1, 10, 2}}, 90.0},
        {"the text never reported", {{40.0, 0, 0, 10, 1}, {40.0, 0, 3, 10, 2}}, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::vector<uint32_t> from = launchBefore(screen.view(), window.view(), c.damage);
        const SettledPixels settled =
            settledPixelsTime({from.data(), 10, 6, 10}, window.view(), c.damage, 0.9);
        // The gutter and the text (2 + 7 + 5 pixels); the screen's last row,
        // which the window does not cover, is not the launch's.
        EXPECT_EQ(settled.changed, c.ms ? 14 : 9) << c.what;
        EXPECT_EQ(settled.ms, c.ms) << c.what;
    }
}

// An editor window of 24 x 11 pixels: a menu strip, the pane (a gutter of
// two columns, lines of text with a pixel of paper between them, warning
// lines tinted from the gutter on, a scroll bar and a minimap strip of paper
// of its own) and a status bar. Its text area: columns 0..15, rows 1..9.
const std::vector<std::string> kEditor{
    "MMMMMMMMMMMMMMMMMMMMMMMM",  //
    "1 ## ### ## #   SSSS g  ",  //
    "                SSSS    ",  //
    "1 WW#W###WWWW#WWSSSS gg ",  //
    "                SSSS    ",  //
    "1 ### ## ####   SSSS g  ",  //
    "                SSSS    ",  //
    "1 WWW#W#WWW##WWWSSSS g  ",  //
    "                SSSS    ",  //
    "1 ## ### ##     SSSS gg ",  //
    "MMMMM##MMMMMMM#MMMMMMMMM",  //
};

TEST(FrameRules, TheTextAreaIsThePanesPageWithoutTheMinimapOrTheBars) {
    const Frame editor(kEditor);
    EXPECT_EQ(textAreaOf(editor.view(), {0, 0, 24, 11}), (PixelRect{0, 1, 16, 9}));
    // A rule a pixel wide between the gutter and the text does not cut the
    // page (the gutter's paper joins the rows of tinted lines).
    std::vector<std::string> ruled = kEditor;
    for (size_t y = 1; y < 10; ++y) ruled[y][2] = 'S';
    EXPECT_EQ(textAreaOf(Frame(ruled).view(), {0, 0, 24, 11}), (PixelRect{0, 1, 16, 9}));
    // A terminal: its text area is the whole of it.
    const Frame terminal({"## ### ", "       ", "### #  ", "       "});
    EXPECT_EQ(textAreaOf(terminal.view(), {0, 0, 7, 4}), (PixelRect{0, 0, 7, 4}));
    // Only the window counts, not the screen around it.
    std::vector<std::string> screen(13, std::string(28, '|'));
    for (size_t y = 0; y < 11; ++y) screen[y + 1].replace(2, 24, kEditor[y]);
    EXPECT_EQ(textAreaOf(Frame(screen).view(), {2, 1, 24, 11}), (PixelRect{2, 2, 16, 9}));
    EXPECT_EQ(textAreaOf(editor.view(), {0, 0, 0, 0}), std::nullopt);
}

// A patch of the whole of `frame`, or of its part at (x, y) of w x h.
ScreenPatch patchOf(double ms, const Frame& frame, PixelRect rect = {0, 0, 24, 11}) {
    ScreenPatch patch{ms, rect, {}};
    for (int y = rect.y; y < rect.y + rect.height; ++y)
        for (int x = rect.x; x < rect.x + rect.width; ++x)
            patch.pixels.push_back(frame.view().at(x, y));
    return patch;
}

TEST(FrameRules, ALaunchStopsAtTheFirstFrameWithTheSettledTextNotAtALaterRepaint) {
    const Frame screen(std::vector<std::string>(11, std::string(24, '|')));
    const Frame settled(kEditor);
    // The window before its minimap filled in, with blank status and menus.
    std::vector<std::string> rows = kEditor;
    for (auto& row : rows) row.replace(20, 4, "    ");
    rows[10] = std::string(24, 'M');
    const Frame noMinimap(rows);
    rows[1].replace(2, 2, "||");  // a caret's worth over the first line
    const Frame caretShown(rows);
    rows = kEditor;
    rows[5].replace(2, 12, "            ");  // a line not drawn yet
    const Frame lineMissing(rows);
    const Frame blank(std::vector<std::string>(11, std::string(24, ' ')));
    const PixelRect area{0, 1, 16, 9};
    const PixelRect minimap{20, 1, 4, 9};
    const PixelRect statusBar{0, 10, 24, 1};
    struct Case {
        const char* what;
        std::vector<ScreenPatch> patches;
        std::optional<double> ms;
    };
    const std::vector<Case> cases{
        {"a blank window, its text, the same text again, then the minimap",
         {patchOf(40, blank), patchOf(90, noMinimap), patchOf(150, noMinimap),
          patchOf(230, noMinimap), patchOf(260, settled, minimap)},
         90},
        {"the status bar written after the text",
         {patchOf(90, noMinimap), patchOf(300, settled, statusBar), patchOf(310, settled, minimap)},
         90},
        {"the text with its caret shown", {patchOf(70, caretShown), patchOf(400, settled)}, 70},
        {"a line missing, then all of them",
         {patchOf(70, lineMissing), patchOf(110, settled, {0, 5, 24, 1})},
         110},
        {"the text, lost, then back",
         {patchOf(70, settled), patchOf(100, blank), patchOf(160, settled)},
         160},
        {"never the text", {patchOf(40, blank), patchOf(260, lineMissing)}, std::nullopt},
        {"no frames", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(firstSettledAreaTime(screen.view(), c.patches, settled.view(), area, 4), c.ms)
            << c.what;
    }
}

}  // namespace
}  // namespace tavrin::bench
