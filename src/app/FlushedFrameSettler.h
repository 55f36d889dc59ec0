#pragma once
// Settles, right after each frame, what the X server still reads of the
// windows' last frames, so that the next frame draws at once.

#include <QObject>
#include <QPointer>
#include <QRegion>
#include <QWidget>

#include <vector>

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
class FlushedFrameSettler final : public QObject {
public:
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
};

}  // namespace tavrin::app
