#pragma once
// What the first editor window of a process would otherwise load on the main
// thread, on its way to its first frame, loaded ahead on a background thread
// while the application launches: the worker threads of the global queue and
// of Qt's painting, the font database, the image-format plugins (the
// toolbar's icons), the time-zone and calendar data of log timestamps, the digest
// library (the marker sidecar's name), the memory the encoding detection
// reads the file's head into and the pages of the main thread's heap that
// the window's construction and image will take; last, once the first
// window has drawn its first frame, the fallback fonts of other scripts
// (their lookup and their files).
// Each is loaded once per process and shared by every thread, so the main
// thread then finds it ready; nothing of a window or a document is built.
// What the warm-up has started and where it stands belong to one object
// (FirstWindowWarmUp), the application's; the rest are helpers without
// state of their own.

#include <QObject>
#include <QPointer>

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <vector>

class QFont;
class QWidget;

namespace tavrin::window {

// The launch's warm-ups, of one application: what they have started, where
// the fallback fonts' part stands and the main thread's idle warm-up under
// way. The application makes one at launch and keeps it while it runs; a
// test makes its own, so that no test meets the warm-up of another.
// Main thread only, but for the two questions about the fallback fonts.
class FirstWindowWarmUp {
public:
    FirstWindowWarmUp();
    // Ends the warm-up (finish) and its main-thread steps left.
    ~FirstWindowWarmUp();
    FirstWindowWarmUp(const FirstWindowWarmUp&) = delete;
    FirstWindowWarmUp& operator=(const FirstWindowWarmUp&) = delete;

    // Starts loading the system's font configuration on a thread of its own
    // (later calls do nothing). Needs no application object: called first
    // thing at launch, it runs while the application object is made, and
    // the warm-up's font database then finds it loaded.
    void startFontConfigurationLoad();
    // Starts the warm-up thread (later calls do nothing). Needs the
    // application object.
    void start();
    // Waits until the warm-up thread has ended (its fallback fonts are left
    // out when it has not reached them yet). Call it before the application
    // object goes (the font database belongs to it).
    void finish();
    // Tells the warm-up that the first window has drawn its first frame: the
    // fallback fonts of other scripts, its last part, wait for it (or for
    // two seconds at most), so that the first frame's own fonts never wait
    // for them.
    void firstWindowFramePainted();
    // Tells the warm-up that a window is on its way to its first frame while
    // a main-thread warm-up (warmUpMainThreadWhileIdle) had let the fallback
    // fonts be read: those not read yet wait again for that window's first
    // frame (firstWindowFramePainted), or for two seconds at most.
    void holdFallbackFontsUntilFirstFrame();
    // Whether the warm-up thread may read the fallback fonts now.
    bool fallbackFontsMayLoad() const;
    // Whether it may read the next script's fonts now: they may be read and
    // the main thread's event loop is waiting for events (each script holds
    // the font database while it loads, and a frame's text waits for it).
    // Watched from the first frame on.
    bool fallbackSampleMayLoad() const;

    // What only the main thread can ready for the first window, readied
    // while it has nothing else to do (a modal panel waiting for its answer,
    // such as the large-file chooser): the font engines and glyph caches of
    // the window's fonts (they belong to the thread that draws), the memory
    // its heap grows into on the way to the first frame (the window's image
    // included; reserved by a step, its pages filled on a worker by
    // readyHeapInBackground), and the first use of the classes the window
    // builds. One step per idle moment of the event loop, each a few
    // milliseconds, so that the panel stays responsive; steps left when the
    // window opens run at its idle moments after. The first step also lets
    // the warm-up thread read the fallback fonts once the panel has waited a
    // moment (a window answered for sooner, or after
    // holdFallbackFontsUntilFirstFrame, draws its first frame first), and
    // the steps after it wait until that thread has ended, so that they
    // neither wait for the font database it locks nor read again what it
    // reads for the whole process. Each call readies the heap again (a
    // closed window's memory may have been handed back or taken since); the
    // rest is done once (mainThreadWarmUpSteps). A call while a warm-up is
    // under way does nothing.
    void warmUpMainThreadWhileIdle();
    // Whether a warm-up started by warmUpMainThreadWhileIdle has steps left.
    bool mainThreadWarmUpUnderWay() const;

private:
    // What the warm-up thread shares with the main thread.
    struct Shared;
    std::shared_ptr<Shared> shared_;
    bool fontConfigurationLoadStarted_ = false;
    // The main thread's warm-up under way, if any (it goes when its last
    // step has run), and whether the steps done once were given to one.
    QPointer<QObject> mainThreadRun_;
    bool mainThreadStepsGiven_ = false;
};

// The steps of warmUpMainThreadWhileIdle done once per warm-up, in order.
std::vector<std::function<void()>> mainThreadWarmUpSteps();

// Draws a sample of text (ASCII, accented Latin, Greek, Cyrillic, CJK and Hangul) in
// `font` into an image as a window's frame would: the font's engine, those of
// its fallbacks for the characters it lacks, their shaping tables and glyphs
// are then ready on the calling thread. For a step of the main thread's
// warm-up.
void drawFontSample(const QFont& font);

// Steps that make the main thread's heap hold `bytes` of touched memory for
// what it allocates next (a window's image first of all): a block that size
// is allocated from the heap rather than mapped on its own, its pages touched
// a slice per step, then freed. glibc maps a large block by itself and frees
// it back to the system; freeing a mapped block raises that threshold to its
// size (as glibc does by itself), so the block, and a window's image of up to
// that size after it, comes from the heap and stays there. Nothing is done
// for more than glibc's largest threshold.
std::vector<std::function<void()>> heapReadySteps(size_t bytes);
// The same without the main thread's time: `bytes` of the calling thread's
// heap are reserved here (no page touched) and readied on a thread of their
// own, a slice at a time, each slice handed back to that heap once touched;
// what the calling thread allocates next (a window's image and
// construction, also while the later slices are still being touched) finds
// its pages touched instead of faulting them in during its first frame. The
// future is ready once every slice is back in the heap.
std::future<void> readyHeapInBackground(size_t bytes);
// The bytes heapReadySteps readies for a window filling the primary screen.
size_t firstWindowHeapBytes();

// Runs `steps` in order on the main thread, one per idle moment, while
// `owner` lives.
void runWhenIdle(QObject* owner, std::vector<std::function<void()>> steps);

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
