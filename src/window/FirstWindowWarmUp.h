#pragma once
// What the first editor window of a process would otherwise load on the main
// thread, on its way to its first frame, loaded ahead on a background thread
// while the application launches: the worker threads of the global queue and
// of Qt's painting, the font database, the image-format plugins (the
// toolbar's icons), the time-zone data of log timestamps, the digest
// library (the marker sidecar's name) and the memory the encoding detection
// reads the file's head into.
// Each is loaded once per process and shared by every thread, so the main
// thread then finds it ready; nothing of a window or a document is built.

#include <functional>

class QObject;
class QWidget;

namespace tavrin::window {

// Starts the warm-up once per process (later calls do nothing). Needs the
// application object.
void startFirstWindowWarmUp();
// Waits until the warm-up has ended. Call it before the application object
// goes (the font database belongs to it).
void finishFirstWindowWarmUp();

// Runs `task` once on the main thread at the first idle moment after
// `window` painted its first frame: when the event loop, having drawn it,
// runs out of work and is about to wait. Nothing runs when the window goes
// first. For work that would otherwise be done on the spot by a first use.
void whenIdleAfterFirstFrame(QWidget* window, std::function<void()> task);
// Runs `task` once on the main thread at the next idle moment, when the
// event loop runs out of work and is about to wait. Nothing runs when
// `owner` goes first. For work done in steps, one per idle moment.
void whenIdle(QObject* owner, std::function<void()> task);

}  // namespace tavrin::window
