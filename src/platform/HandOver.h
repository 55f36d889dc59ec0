#pragma once
// Tells a thread checker about a hand-over it cannot see: memory written on
// one thread and read on another after passing through a library built
// without the checker (Qt hands posted events and pool tasks over under its
// own locks). The giving thread calls handOverRelease(tag) once everything
// it hands over is written; the taking thread calls handOverAcquire(tag)
// before it reads any of it. `tag` is any address both know. Nothing in
// builds without ThreadSanitizer.

namespace tavrin::platform {

void handOverRelease(const void* tag);
void handOverAcquire(const void* tag);

}  // namespace tavrin::platform
