#pragma once
// Background execution: serial queues, the global thread pool, the pool of
// the scans a user waits for, and a parallel for-loop in which the calling
// thread takes part.

#include <semaphore.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::platform {

using Task = std::function<void()>;

// Runs tasks one at a time, in order, on one thread of its own.
// The destructor runs the tasks already queued, then joins.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task);
    // Runs the task on the queue and waits for it. Called on the queue's own
    // thread it runs the task at once.
    void sync(const Task& task);
    bool isCurrent() const;
    const std::string& label() const { return label_; }

private:
    void run();
    std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// How a pool's workers share the processors with the rest of the machine.
// Both kinds run in the batch class, so a worker woken in the middle of a
// frame never preempts the main thread (see ThreadPriority.h).
enum class WorkerPriority {
    // Nicer than the thread that made the pool: work that must leave the
    // processors to the main thread's frames.
    background,
    // The weight of the thread that made the pool: work the user sits and
    // waits for. On a busy machine nicer workers get a tenth of the share of
    // any other process's threads, and a scan that takes a second on a quiet
    // machine took several.
    waited,
};

// A fixed pool of worker threads (one per active processor, at least two).
class ThreadPool {
public:
    explicit ThreadPool(size_t threadCount, WorkerPriority priority = WorkerPriority::background);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void async(Task task);
    size_t threadCount() const { return threads_.size(); }
    // True on one of this pool's worker threads.
    bool isWorkerThread() const;
    // For the end of the process: drops the queued tasks and ends the
    // workers, each once its running task returns, waiting at most
    // `timeoutSeconds` for them all. Returns whether they all ended. A task
    // given afterwards is dropped. The process's exit then tears its memory
    // down on the calling thread: left to the last worker to go, whose
    // priority is lowered, that took seconds on a busy machine.
    bool retire(double timeoutSeconds);

private:
    void run(WorkerPriority priority);
    std::mutex mutex_;
    std::condition_variable ended_;
    size_t running_ = 0;  // workers not yet ended
    bool retired_ = false;
    // One count per queued task, and one per worker when the pool stops.
    // A semaphore, not a condition variable: posting one never waits,
    // whereas signalling a condition variable can wait for workers woken
    // earlier to be scheduled, and they run at a lower priority than the
    // thread that posts (the main thread, between two frames).
    sem_t ready_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The process-wide pool used for background work.
ThreadPool& globalQueue();
// The process-wide pool of the whole-file scans a user waits for to end (the
// line index's build, which the exact line count, Ctrl+End and Go To wait
// for; a filter's run, a find's search and the filter's scan of the whole
// file, whose counts the user waits for): its workers keep the process's
// weight (WorkerPriority::waited), so another busy program on the machine
// does not slow them to a tenth as it does background work. Made
// at its first use; its workers start at the weight of the thread that makes
// it (a thread cannot take back a weight it gave up): the line index asks
// for it on the thread that hands its build to the background, the main
// thread in the application.
ThreadPool& scanQueue();
// For the end of the process: retire() of both pools (the scan pool only
// when it was made), within `timeoutSeconds` in all. Returns whether every
// worker ended.
bool retireQueues(double timeoutSeconds);

// Calls fn(0) … fn(n-1) in parallel and returns when all have finished. The
// calling thread runs iterations too, so calling it from a pool thread (even
// when every other worker is busy) cannot deadlock. Called on a worker of
// the scan pool, the iterations run on that pool (at the process's weight);
// called anywhere else, on the global pool.
void concurrentPerform(size_t iterations, const std::function<void(size_t)>& fn);
// The same with at most `helpers` tasks of `pool` joining the calling thread.
void concurrentPerform(size_t iterations, const std::function<void(size_t)>& fn, ThreadPool& pool,
                       size_t helpers);

// Processors this thread may run on (its CPU affinity), at least 1.
unsigned activeProcessorCount();

}  // namespace tavrin::platform
