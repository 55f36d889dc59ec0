#pragma once
// Settles, right after each frame, what the X server still reads of the
// windows' last frames, so that the next frame draws at once.

#include <QObject>
#include <QPointer>
#include <QRegion>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "platform/Clock.h"
#include "platform/MainLoop.h"
#include "platform/OwnerToken.h"

namespace tavrin::app {

// A window's frame reaches the X server through an image it shares with the
// server. Before a frame draws into that image where the last one was sent,
// the toolkit waits for the server to have read it: a round trip to the
// server at the start of the frame, which a key's frame paid while the
// process and the server took turns for a busy processor. The settler makes
// that round trip at the end of each frame instead, once its pixels are
// sent; the key's frame then starts drawing at once. Installed on the X
// platform only (elsewhere nothing is shared with a server).
//
// Only the parts the frame drew are settled. The X store moves scrolled
// pixels (a pane's rows moved up for a followed log's new lines, a list
// scrolled by the wheel) on the server's side only, and keeps the image it
// draws into as it was there until those parts are drawn again: preparing
// any other part for drawing would take that image's old pixels for the
// window's own, and the next frame would send them (the rows above a
// followed log's new lines stayed where they were drawn first).
//
// The server's copy of a window, which the X store moves scrolled pixels in,
// is brought up to date by the store only when something scrolls: it then
// sends the server everything drawn since the last scroll, and the first
// time the server also takes the memory of that copy, page by page. The key
// that first moved a pane's text sideways waited 15 to 25 ms for that. Once
// a window has drawn nothing for a moment (kServerCopyDelaySeconds), the
// settler brings that copy up to date with what was drawn since: a scroll
// by nothing of those parts, which moves no pixel; a later scroll then
// sends only what changed after it.
class FlushedFrameSettler final : public QObject {
public:
    // How long a window draws nothing before its server copy is brought up
    // to date: under the caret's blink, so that a focused window still gets
    // there.
    static constexpr double kServerCopyDelaySeconds = 0.3;

    FlushedFrameSettler();
    ~FlushedFrameSettler() override;

    FlushedFrameSettler(const FlushedFrameSettler&) = delete;
    FlushedFrameSettler& operator=(const FlushedFrameSettler&) = delete;

    // Whether a window's last frame can be settled now: an opaque window,
    // shown, exposed, whose store holds an image (it has painted).
    static bool canSettle(const QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A frame being painted: its window and what its widgets drew so far,
    // in the window's coordinates.
    struct Frame {
        QPointer<QWidget> window;
        QRegion drawn;
    };
    // Paints and sends the frame an update request asks of `window`, then
    // settles what it drew.
    void paintAndSettle(QWidget* window, QEvent* updateRequest);

    // The frames under way, the innermost last (a widget repainted at once
    // inside another window's frame starts a frame of its own).
    std::vector<Frame> frames_;

    // A window's server copy: the store's size it was last brought up to
    // date at (a new size makes a new copy), what was drawn since and when
    // last, and the update waiting for the window to be still.
    struct ServerCopy {
        QPointer<QWidget> window;
        QSize size;
        QRegion stale;
        uint64_t lastDrawnNanos = 0;
        platform::Timer update;
    };
    std::vector<ServerCopy> serverCopies_;
    // Notes what a settled frame drew; the update waits for the window to
    // be still.
    void noteDrawn(QWidget* window, const QRegion& drawn);
    void scheduleServerCopyUpdate(ServerCopy& copy, double delaySeconds);
    void updateServerCopy(QWidget* window);
    platform::OwnerToken alive_;
};

}  // namespace tavrin::app
