#pragma once
// Settles, in an idle turn of the main loop, what the X server still reads of
// the windows' last frames, so that the next frame draws at once.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vector>

namespace tavrin::app {

// A window's frame reaches the X server through an image it shares with the
// server. Before a frame draws into that image where the last one was sent,
// the toolkit waits for the server to have read it: a round trip to the
// server at the start of the frame, which a key's frame paid while the
// process and the server took turns for a busy processor. The settler makes
// that round trip in the turn of the loop after each frame instead, while
// nothing waits; the key's frame then starts drawing at once. Installed on
// the X platform only (elsewhere nothing is shared with a server).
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
    void settle();

    // The windows painted since the last settling (one is due while any).
    std::vector<QPointer<QWidget>> painted_;
};

}  // namespace tavrin::app
