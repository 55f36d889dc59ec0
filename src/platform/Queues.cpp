#include "platform/Queues.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/ThreadPriority.h"

namespace tavrin::platform {

namespace {
thread_local const void* currentQueue = nullptr;

// The kernel's scheduling attributes (sched_setattr(2)); the C library
// declares neither the call nor the structure.
struct SchedulingAttributes {
    std::uint32_t size = sizeof(SchedulingAttributes);
    std::uint32_t policy = 0;
    std::uint64_t flags = 0;
    std::int32_t nice = 0;
    std::uint32_t priority = 0;
    // For the ordinary and batch classes: the time slice asked for, in
    // nanoseconds (0: the scheduler's default).
    std::uint64_t runtime = 0;
    std::uint64_t deadline = 0;
    std::uint64_t period = 0;
};

// The shortest slice the kernel takes.
constexpr std::uint64_t kQuickWakeupSliceNs = 100'000;

// Sets the calling thread's requested time slice, keeping its class and
// nice value. Errors (an older kernel) leave the thread as it was.
void setCallingThreadSlice(std::uint64_t sliceNs) {
    SchedulingAttributes attributes;
    if (::syscall(SYS_sched_getattr, 0, &attributes, sizeof attributes, 0) != 0) return;
    if (attributes.policy != SCHED_OTHER && attributes.policy != SCHED_BATCH) return;
    if (attributes.runtime == sliceNs) return;
    attributes.size = sizeof attributes;
    attributes.flags = 0;
    attributes.runtime = sliceNs;
    ::syscall(SYS_sched_setattr, 0, &attributes, 0);
}
}  // namespace

void requestQuickWakeups() {
    setCallingThreadSlice(kQuickWakeupSliceNs);
}

void useDefaultTimeSlice() {
    setCallingThreadSlice(0);
}

void lowerCallingThreadPriority(int niceness) {
    // On Linux the nice value and the scheduling policy belong to the thread
    // (`0` names the calling one). The batch class keeps the nice value.
    useDefaultTimeSlice();
    errno = 0;
    const int inherited = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0) ::setpriority(PRIO_PROCESS, 0, std::min(inherited + niceness, 19));
    if (::sched_getscheduler(0) == SCHED_OTHER) {
        const sched_param none{};
        ::sched_setscheduler(0, SCHED_BATCH, &none);
    }
}

// The queue's thread starts with its first task: a queue made with each
// document (and many never given a task) costs no thread until then.
SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
}

void SerialQueue::async(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SerialQueue::sync(const Task& task) {
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    async([&] {
        task();
        std::lock_guard lock(doneMutex);
        done = true;
        doneCv.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const {
    return currentQueue == this;
}

void SerialQueue::run() {
    currentQueue = this;
    useDefaultTimeSlice();
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

ThreadPool::ThreadPool(size_t threadCount, WorkerPriority priority) {
    if (::sem_init(&ready_, 0, 0) != 0) std::abort();
    threads_.reserve(threadCount);
    running_ = threadCount;
    for (size_t i = 0; i < threadCount; ++i)
        threads_.emplace_back([this, priority] { run(priority); });
}

ThreadPool::~ThreadPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    for (size_t i = 0; i < threads_.size(); ++i) ::sem_post(&ready_);
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    ::sem_destroy(&ready_);
}

void ThreadPool::async(Task task) {
    {
        std::lock_guard lock(mutex_);
        if (retired_) return;
        tasks_.push_back(std::move(task));
    }
    ::sem_post(&ready_);
}

bool ThreadPool::retire(double timeoutSeconds) {
    std::deque<Task> dropped;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        first = !retired_;
        retired_ = true;
        stopping_ = true;
        dropped.swap(tasks_);
    }
    // What the dropped tasks hold goes here, before the workers are woken.
    dropped.clear();
    if (first) {
        for (size_t i = 0; i < threads_.size(); ++i) ::sem_post(&ready_);
    }
    std::unique_lock lock(mutex_);
    const bool ended =
        ended_.wait_for(lock, std::chrono::duration<double>(std::max(timeoutSeconds, 0.0)),
                        [this] { return running_ == 0; });
    lock.unlock();
    if (!ended) return false;
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
    return true;
}

bool ThreadPool::isWorkerThread() const {
    return currentQueue == this;
}

void ThreadPool::run(WorkerPriority priority) {
    currentQueue = this;
    // Background work yields to the main thread; work the user waits for
    // only never preempts it.
    lowerCallingThreadPriority(priority == WorkerPriority::background ? kBackgroundNiceness : 0);
    for (;;) {
        while (::sem_wait(&ready_) != 0) {
            // Interrupted by a signal: wait again.
        }
        Task task;
        {
            std::lock_guard lock(mutex_);
            // A count that finds a task runs it, whichever count it was; only
            // one that finds the queue empty once stopping ends the worker,
            // so the tasks still queued all run before the pool stops.
            if (tasks_.empty()) {
                if (stopping_) {
                    --running_;
                    ended_.notify_all();
                    return;
                }
                continue;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

ThreadPool& globalQueue() {
    // Never destroyed: background tasks may still run while statics go away.
    static ThreadPool* pool = new ThreadPool(std::max(2u, activeProcessorCount()));
    return *pool;
}

namespace {
std::atomic<ThreadPool*> scanPool{nullptr};
}  // namespace

ThreadPool& scanQueue() {
    // Never destroyed, like the global pool.
    static ThreadPool* pool = [] {
        auto* made = new ThreadPool(std::max(2u, activeProcessorCount()), WorkerPriority::waited);
        scanPool.store(made);
        return made;
    }();
    return *pool;
}

bool retireQueues(double timeoutSeconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(std::max(timeoutSeconds, 0.0));
    bool ended = globalQueue().retire(timeoutSeconds);
    if (ThreadPool* scans = scanPool.load()) {
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        ended = scans->retire(left) && ended;
    }
    return ended;
}

unsigned activeProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    unsigned hw = std::thread::hardware_concurrency();
    return hw == 0 ? 1 : hw;
}

void concurrentPerform(size_t iterations, const std::function<void(size_t)>& fn) {
    // A loop started by a scan the user waits for stays at its weight.
    ThreadPool* scans = scanPool.load();
    ThreadPool& pool = scans && scans->isWorkerThread() ? *scans : globalQueue();
    concurrentPerform(iterations, fn, pool, pool.threadCount());
}

void concurrentPerform(size_t iterations, const std::function<void(size_t)>& fn, ThreadPool& pool,
                       size_t helpers) {
    if (iterations == 0) return;
    if (iterations == 1 || helpers == 0) {
        for (size_t i = 0; i < iterations; ++i) fn(i);
        return;
    }
    struct Shared {
        std::atomic<size_t> next{0};
        size_t total = 0;
        const std::function<void(size_t)>* fn = nullptr;
        std::mutex mutex;
        std::condition_variable cv;
        size_t finished = 0;
    };
    auto shared = std::make_shared<Shared>();
    shared->total = iterations;
    shared->fn = &fn;

    // Claims and runs iterations until none is left. A worker that claims an
    // index past the end never touches fn, which may be gone by then.
    auto work = [](const std::shared_ptr<Shared>& s) {
        size_t done = 0;
        for (;;) {
            size_t i = s->next.fetch_add(1);
            if (i >= s->total) break;
            (*s->fn)(i);
            ++done;
        }
        if (done > 0) {
            std::lock_guard lock(s->mutex);
            s->finished += done;
            if (s->finished == s->total) s->cv.notify_all();
        }
    };

    helpers = std::min(iterations - 1, helpers);
    for (size_t h = 0; h < helpers; ++h) pool.async([shared, work] { work(shared); });
    work(shared);
    std::unique_lock lock(shared->mutex);
    shared->cv.wait(lock, [&] { return shared->finished == shared->total; });
}

}  // namespace tavrin::platform
