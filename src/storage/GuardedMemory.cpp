#include "storage/GuardedMemory.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

namespace tavrin::storage {

namespace {

// Bytes copied between progress updates: a fault loses at most this much of
// what could have been copied, and the bookkeeping stays negligible.
constexpr size_t kGuardedCopyStep = 4096;

// initial-exec keeps the access in the handler a plain thread-pointer load;
// volatile keeps the compiler from dropping the store around the memcpy.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf* volatile tlsJumpBuffer =
    nullptr;
// The thread's signal mask when the fault came, put back after the jump. Our
// handler defers nothing (SA_NODEFER, an empty mask), but a runtime that
// stands between the kernel and the handlers (a sanitizer's) may block every
// signal while it runs one, and a jump out of the handler does not unblock
// them: the next fault would then end the process.
__attribute__((tls_model("initial-exec"))) thread_local sigset_t tlsMaskAtFault;
__attribute__((tls_model("initial-exec"))) thread_local bool tlsHaveMaskAtFault = false;

struct sigaction previousAction;
std::once_flag installOnce;
std::atomic<size_t> caughtCount{0};

void busErrorHandler(int signal, siginfo_t* info, void* context) {
    sigjmp_buf* jump = tlsJumpBuffer;
    if (jump != nullptr) {
        tlsJumpBuffer = nullptr;
        caughtCount.fetch_add(1, std::memory_order_relaxed);
        const auto* interrupted = static_cast<const ucontext_t*>(context);
        tlsHaveMaskAtFault = interrupted != nullptr;
        if (interrupted) tlsMaskAtFault = interrupted->uc_sigmask;
        siglongjmp(*jump, 1);
    }
    // Not ours: hand it to the handler that was there before.
    if (previousAction.sa_flags & SA_SIGINFO) {
        if (previousAction.sa_sigaction != nullptr) {
            previousAction.sa_sigaction(signal, info, context);
            return;
        }
    } else if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN) {
        previousAction.sa_handler(signal);
        return;
    }
    // Default action: restore it and return; the faulting access repeats and
    // the process ends as it would have without us.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGBUS, &dfl, nullptr);
}

}  // namespace

void installBusErrorHandler() {
    std::call_once(installOnce, [] {
        struct sigaction action {};
        action.sa_sigaction = busErrorHandler;
        sigemptyset(&action.sa_mask);
        // SA_NODEFER: SIGBUS stays unblocked after we jump out of the handler,
        // so the jump buffer need not save and restore the signal mask.
        action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
        sigaction(SIGBUS, &action, &previousAction);
    });
}

size_t caughtBusErrorCount() {
    return caughtCount.load(std::memory_order_relaxed);
}

namespace {
// Kept apart so that nothing but volatile locals lives across sigsetjmp.
size_t copyWithJump(unsigned char* destination, const unsigned char* source, size_t count) {
    unsigned char* volatile dst = destination;
    const unsigned char* volatile src = source;
    volatile size_t total = count;
    volatile size_t done = 0;
    sigjmp_buf jump;
    if (sigsetjmp(jump, 0) != 0) {
        // The handler cleared tlsJumpBuffer before jumping here.
        if (tlsHaveMaskAtFault) pthread_sigmask(SIG_SETMASK, &tlsMaskAtFault, nullptr);
        return done;
    }
    tlsJumpBuffer = &jump;
    while (done < total) {
        size_t step = std::min(kGuardedCopyStep, total - done);
        std::memcpy(dst + done, src + done, step);
        done = done + step;
    }
    tlsJumpBuffer = nullptr;
    return total;
}
}  // namespace

size_t guardedCopy(void* destination, const void* source, size_t count) {
    if (count == 0) return 0;
    installBusErrorHandler();
    return copyWithJump(static_cast<unsigned char*>(destination),
                        static_cast<const unsigned char*>(source), count);
}

}  // namespace tavrin::storage
