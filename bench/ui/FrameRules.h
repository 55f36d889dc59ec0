#pragma once
// When a frame shows what a user waits for, decided on pixels alone (no Qt,
// no X): the interface benchmarks stop their clocks by these rules.
//
//  - A frame shows a result when its pixels in a region match the region in
//    a reference frame taken once the window has settled (the first line of
//    a file at launch, the last lines after Ctrl+End), apart from a few
//    pixels (a caret that blinks). The clock stops at the first frame from
//    which every later frame matches too: a frame that showed the result
//    and then lost it again does not count.
//  - A key's full response, seen from outside the application: the time by
//    which a given share (90 %) of the pixels the key changed for good (they
//    differ between the window before the key and once it settled) had been
//    drawn for the last time, as the X server's damage reports say.
//  - A launch's text, seen from outside: the first frame (the screen as
//    grabbed after each of the X server's damage reports) whose text area
//    shows the settled window's text, from which on every frame does. The
//    text area is the editor pane's page: the part of the window with the
//    paper the text is drawn on (its most common colour), cut at the
//    columns and rows that have none (scroll bars, the gutter's rule, the
//    bars around the pane) to its widest and tallest stretch. Repaints of
//    the same text after it and a minimap filling in beside it (its strip
//    lies past the scroll bar) do not move the clock.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace tavrin::bench {

// A rectangle of 32-bit pixels in memory: `stride` pixels from one row to
// the next.
struct PixelView {
    const uint32_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;

    uint32_t at(int x, int y) const {
        return pixels[static_cast<size_t>(y) * static_cast<size_t>(stride) +
                      static_cast<size_t>(x)];
    }
    // The part at (x, y) of the given size, clipped to this view.
    PixelView part(int x, int y, int partWidth, int partHeight) const {
        x = std::clamp(x, 0, width);
        y = std::clamp(y, 0, height);
        partWidth = std::clamp(partWidth, 0, width - x);
        partHeight = std::clamp(partHeight, 0, height - y);
        return {
            pixels + static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x),
            partWidth, partHeight, stride};
    }
};

// Pixels that differ between two views; views of different sizes differ
// in every pixel of the larger.
inline int64_t differingPixels(const PixelView& a, const PixelView& b) {
    if (a.width != b.width || a.height != b.height)
        return std::max(int64_t{a.width} * a.height, int64_t{b.width} * b.height);
    int64_t count = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            if (a.at(x, y) != b.at(x, y)) ++count;
    return count;
}

// Pixels that differ from the view's most common colour: the ink drawn on
// its background.
inline int64_t inkPixels(const PixelView& view) {
    std::map<uint32_t, int64_t> counts;
    for (int y = 0; y < view.height; ++y)
        for (int x = 0; x < view.width; ++x) ++counts[view.at(x, y)];
    int64_t background = 0;
    for (const auto& [colour, count] : counts) background = std::max(background, count);
    return static_cast<int64_t>(view.width) * view.height - background;
}

// A frame shows what its reference shows in the same region when they
// differ in at most `tolerance` pixels: a caret blinks between any two
// frames, so the callers allow the pixels of one (a few pixels across a
// line's height).
inline bool showsReference(const PixelView& frame, const PixelView& reference, int64_t tolerance) {
    return differingPixels(frame, reference) <= tolerance;
}

// Whether a reference region shows anything at all: more ink than a caret's
// `tolerance`. A settled window that draws nothing there (an empty first
// line, a pane that never drew its text) has nothing to wait for.
inline bool referenceHasText(const PixelView& reference, int64_t tolerance) {
    return inkPixels(reference) > tolerance;
}

// The first of the frames (in the order they were flushed) from which on
// every frame shows the reference; none when the last one does not.
inline std::optional<size_t> firstFrameShowingForGood(std::span<const PixelView> frames,
                                                      const PixelView& reference,
                                                      int64_t tolerance) {
    std::optional<size_t> first;
    for (size_t i = frames.size(); i-- > 0;) {
        if (!showsReference(frames[i], reference, tolerance)) break;
        first = i;
    }
    return first;
}

// A damage report of the X server: a rectangle of the window drawn `ms`
// after the key.
struct DamageRect {
    double ms = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A rectangle of pixels.
struct PixelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const PixelRect&) const = default;
    int64_t area() const { return int64_t{width} * height; }
};

// The smallest rectangle holding every one of `rects` (empty when none).
inline PixelRect boundsOf(const std::vector<DamageRect>& rects) {
    if (rects.empty()) return {};
    int x0 = rects.front().x, y0 = rects.front().y;
    int x1 = x0 + rects.front().width, y1 = y0 + rects.front().height;
    for (const DamageRect& r : rects) {
        x0 = std::min(x0, r.x);
        y0 = std::min(y0, r.y);
        x1 = std::max(x1, r.x + r.width);
        y1 = std::max(y1, r.y + r.height);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

struct SettledPixels {
    // Pixels that differ between the window before the key and after it
    // settled.
    int64_t changed = 0;
    // Of them, pixels no damage report covered (drawn before the key, or
    // reported to nobody): they count as never drawn.
    int64_t undamaged = 0;
    // The time by which the share of the changed pixels had been drawn for
    // the last time; none when nothing changed or the share includes pixels
    // no damage covered.
    std::optional<double> ms;
};

// When each pixel of a `width` x `height` window was last drawn, by
// painting the damage reports in order; kNeverDrawn where none covered it.
inline constexpr double kNeverDrawn = -1;
inline std::vector<double> lastDamageTimes(int width, int height,
                                           std::span<const DamageRect> damage) {
    std::vector<double> last(static_cast<size_t>(width) * static_cast<size_t>(height), kNeverDrawn);
    for (const DamageRect& rect : damage) {
        const int x0 = std::max(rect.x, 0), x1 = std::min(rect.x + rect.width, width);
        const int y0 = std::max(rect.y, 0), y1 = std::min(rect.y + rect.height, height);
        for (int y = y0; y < y1; ++y)
            std::fill(last.begin() + static_cast<ptrdiff_t>(y) * width + x0,
                      last.begin() + static_cast<ptrdiff_t>(y) * width + x1, rect.ms);
    }
    return last;
}

// The time by which `share` (0..1] of the pixels that differ between
// `before` and `after` (one window size) were drawn for the last time,
// taking each pixel's last damage rectangle as the moment it was drawn
// (a later report that draws it again counts: the clock errs late, never
// early). Pixels in `own` (parts the window repaints on its own, such as
// a status bar counting lines while the index builds) are not the key's.
inline SettledPixels settledPixelsTime(const PixelView& before, const PixelView& after,
                                       std::span<const DamageRect> damage, double share,
                                       std::span<const PixelRect> own = {}) {
    SettledPixels result;
    const int width = std::min(before.width, after.width);
    const int height = std::min(before.height, after.height);
    if (width <= 0 || height <= 0) return result;
    const std::vector<double> last = lastDamageTimes(width, height, damage);
    std::vector<double> drawn;
    const auto isOwn = [&](int x, int y) {
        return std::any_of(own.begin(), own.end(), [&](const PixelRect& r) {
            return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
        });
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (before.at(x, y) == after.at(x, y) || isOwn(x, y)) continue;
            ++result.changed;
            const double at =
                last[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
            if (at == kNeverDrawn)
                ++result.undamaged;
            else
                drawn.push_back(at);
        }
    }
    if (result.changed == 0) return result;
    // The rank of the share among all changed pixels, the undamaged ones
    // last (never drawn).
    const auto rank =
        static_cast<int64_t>(std::max(1.0, std::ceil(share * static_cast<double>(result.changed))));
    if (rank > static_cast<int64_t>(drawn.size())) return result;
    std::nth_element(drawn.begin(), drawn.begin() + (rank - 1), drawn.end());
    result.ms = drawn[static_cast<size_t>(rank - 1)];
    return result;
}

// A launch draws a window where there was none. Of the pixels it drew (the
// damage covered them and they are not the screen's as it was, or they
// are but were drawn: text in the colour of the screen behind it), those
// of the colour most of them took (the window's own background) are no
// answer: a blank window shows no text. Returns a "before" of after's size
// (stride = width) in which every other drawn pixel differs from `after`
// and the rest equal it, so that settledPixelsTime on it counts only the
// window's text, rules and bars.
inline std::vector<uint32_t> launchBefore(const PixelView& before, const PixelView& after,
                                          std::span<const DamageRect> damage) {
    const int width = std::min(before.width, after.width);
    const int height = std::min(before.height, after.height);
    const std::vector<double> last = lastDamageTimes(width, height, damage);
    const auto isDrawn = [&](int x, int y) {
        return before.at(x, y) != after.at(x, y) ||
               last[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] !=
                   kNeverDrawn;
    };
    std::map<uint32_t, int64_t> counts;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (isDrawn(x, y)) ++counts[after.at(x, y)];
    std::optional<uint32_t> background;
    int64_t most = 0;
    for (const auto& [colour, count] : counts) {
        if (count > most) {
            most = count;
            background = colour;
        }
    }
    std::vector<uint32_t> out;
    out.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t now = after.at(x, y);
            out.push_back(isDrawn(x, y) && now != background ? ~now : now);
        }
    }
    return out;
}

// The text area of a settled window within `window` (the part of the view
// the window covers): its most common colour is the paper the text is
// drawn on, and the text area is the part of the window with paper in it,
// cut at stretches of at least kBarColumns columns without any (a scroll
// bar; not a rule a pixel wide beside the gutter) to its widest stretch of
// columns and, in those, at rows without any (the bars above and below the
// pane) to its tallest stretch of rows, until neither changes. The gaps
// between lines give every column of a page some paper, and the gutter
// every row, whatever tint a line is drawn on; the minimap's strip, paper
// of its own, is the narrower stretch past the scroll bar. A terminal's
// text area is the whole of it. None for an empty window.
inline constexpr int kBarColumns = 4;
inline std::optional<PixelRect> textAreaOf(const PixelView& view, PixelRect window) {
    int x0 = std::clamp(window.x, 0, view.width);
    int y0 = std::clamp(window.y, 0, view.height);
    int x1 = std::clamp(window.x + window.width, x0, view.width);
    int y1 = std::clamp(window.y + window.height, y0, view.height);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    std::map<uint32_t, int64_t> counts;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) ++counts[view.at(x, y)];
    uint32_t paper = 0;
    int64_t most = 0;
    for (const auto& [colour, count] : counts) {
        if (count > most) {
            most = count;
            paper = colour;
        }
    }
    // The longest stretch of indexes in [from, to) that starts and ends with
    // one for which `hasPaper` holds and has no `gap` indexes in a row for
    // which it does not.
    const auto longestRun = [](int from, int to, int gap, const auto& hasPaper) {
        std::pair<int, int> best{from, from};
        for (int i = from; i < to;) {
            if (!hasPaper(i)) {
                ++i;
                continue;
            }
            int end = i + 1;  // past the last index with paper so far
            for (int k = end, without = 0; k < to && without < gap; ++k) {
                if (hasPaper(k)) {
                    end = k + 1;
                    without = 0;
                } else {
                    ++without;
                }
            }
            if (end - i > best.second - best.first) best = {i, end};
            i = end;
        }
        return best;
    };
    for (;;) {
        const auto columns = longestRun(x0, x1, kBarColumns, [&](int x) {
            for (int y = y0; y < y1; ++y)
                if (view.at(x, y) == paper) return true;
            return false;
        });
        const auto rows = longestRun(y0, y1, 1, [&](int y) {
            for (int x = columns.first; x < columns.second; ++x)
                if (view.at(x, y) == paper) return true;
            return false;
        });
        if (columns == std::pair{x0, x1} && rows == std::pair{y0, y1}) break;
        std::tie(x0, x1) = columns;
        std::tie(y0, y1) = rows;
        if (x1 <= x0 || y1 <= y0) return std::nullopt;
    }
    return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

// What the screen showed at one moment of a launch: the pixels of `rect`
// (row by row) grabbed `ms` after the spawn, once the X server had reported
// drawing there; the rest of the screen as the frame before it.
struct ScreenPatch {
    double ms = 0;
    PixelRect rect;
    std::vector<uint32_t> pixels;
};

// The time of the first frame (each patch laid over the frame before it,
// from `before`) from which on every frame shows `settled` in `area`,
// apart from `tolerance` pixels (a blinking caret); none when the last
// frame does not. A later repaint of the same pixels does not move it, and
// neither does drawing outside the area.
inline std::optional<double> firstSettledAreaTime(const PixelView& before,
                                                  std::span<const ScreenPatch> patches,
                                                  const PixelView& settled, PixelRect area,
                                                  int64_t tolerance) {
    const PixelView wanted = settled.part(area.x, area.y, area.width, area.height);
    const PixelView start = before.part(area.x, area.y, area.width, area.height);
    if (wanted.width != start.width || wanted.height != start.height || wanted.width <= 0 ||
        wanted.height <= 0)
        return std::nullopt;
    // The frame's pixels in the area, and how many differ from `wanted`.
    std::vector<uint32_t> frame;
    frame.reserve(static_cast<size_t>(wanted.width) * static_cast<size_t>(wanted.height));
    int64_t differing = 0;
    for (int y = 0; y < wanted.height; ++y) {
        for (int x = 0; x < wanted.width; ++x) {
            frame.push_back(start.at(x, y));
            if (start.at(x, y) != wanted.at(x, y)) ++differing;
        }
    }
    // A frame counts once a patch made it: an area that showed the settled
    // pixels before the launch drew anything has no answer in it.
    std::optional<double> since;
    for (const ScreenPatch& patch : patches) {
        const int px0 = std::max(patch.rect.x, area.x);
        const int py0 = std::max(patch.rect.y, area.y);
        const int px1 = std::min(patch.rect.x + patch.rect.width, area.x + wanted.width);
        const int py1 = std::min(patch.rect.y + patch.rect.height, area.y + wanted.height);
        for (int y = py0; y < py1; ++y) {
            for (int x = px0; x < px1; ++x) {
                const uint32_t now = patch.pixels[static_cast<size_t>(y - patch.rect.y) *
                                                      static_cast<size_t>(patch.rect.width) +
                                                  static_cast<size_t>(x - patch.rect.x)];
                uint32_t& held =
                    frame[static_cast<size_t>(y - area.y) * static_cast<size_t>(wanted.width) +
                          static_cast<size_t>(x - area.x)];
                const uint32_t goal = wanted.at(x - area.x, y - area.y);
                differing += (now != goal) - (held != goal);
                held = now;
            }
        }
        if (differing > tolerance)
            since.reset();
        else if (!since)
            since = patch.ms;
    }
    return since;
}

}  // namespace tavrin::bench
