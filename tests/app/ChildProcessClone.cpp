// Child processes of a test process built with ThreadSanitizer.
//
// QProcess starts a child with clone(CLONE_VM | CLONE_VFORK): the child runs
// in the parent's memory until it executes the program. The sanitizer's
// clone interceptor then does its after-fork bookkeeping in the child, and
// with shared memory that lands in the parent: the thread that launched the
// child ignores every access and every synchronisation it makes from then
// on, and starting a thread counts as starting one after a fork. Later
// hand-overs from the main thread look like races (a worker reading a file
// that the main thread opened and handed over under a mutex), and the rest
// of the run checks the main thread no more.
//
// This definition of clone() comes before the sanitizer's: it drops
// CLONE_VM from a process clone (not a thread's), so the child gets a copy
// of the memory as with fork() and its bookkeeping stays its own. The
// parent still waits for the child to execute (CLONE_VFORK), and the child
// changes nothing the parent reads. Other builds leave clone() alone.

#if defined(__SANITIZE_THREAD__)

#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) noexcept {
    va_list rest;
    va_start(rest, arg);
    auto* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    auto* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    using Clone = int (*)(int (*)(void*), void*, int, void*, ...);
    static const auto next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    if ((flags & CLONE_VM) != 0 && (flags & CLONE_THREAD) == 0) flags &= ~CLONE_VM;
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}

#endif
