/*
 * Turns SIGTERM into an ordinary callback on the Qt event loop. The handler writes one byte to a
 * pipe, the socket notifier sees it readable, and drain() empties the pipe and calls the callback.
 */
#include "app/TerminationSignal.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tavrin::app {

namespace {

int signalPipe[2] = {-1, -1};

void handleTermination(int) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a pending request.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignal::TerminationSignal(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), onSignal_(std::move(onSignal)) {
    // The pipe outlives the object, so a later instance reuses it. On failure notifier_ stays null
    // and isInstalled() returns false.
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = handleTermination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, nullptr) != 0) return;
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
}

TerminationSignal::~TerminationSignal() {
    if (notifier_) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGTERM, &action, nullptr);
    }
}

// Signals that queue up are merged: three waiting bytes give one onSignal_() call.
void TerminationSignal::drain() {
    char buffer[64];
    bool received = false;
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) received = true;
    if (received && onSignal_) onSignal_();
}

}  // namespace tavrin::app
