#pragma once
// Threads that run work off the server's event loop: a fixed pool for blocking request
// handlers, and a runner for the background tasks a request queues for after its response.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace support {

class ThreadPool {
  public:
    // Threads start on the first post(), so an idle process does not pay for them. At most
    // `max_queued` jobs wait for a thread; 0 means no bound.
    ThreadPool(size_t threads, std::string name, size_t max_queued = 0);
    ~ThreadPool(); // drops queued work, waits for running jobs, joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // False (and the job is not kept) when the queue is full or the pool is stopping.
    bool post(std::function<void()> job);
    // Stops taking work and drops the jobs that have not started. Does not wait.
    void stop();
    // stop(), then waits until the running jobs have finished or `deadline` passes; true when
    // every thread has ended (they are joined then).
    bool stop_and_wait(std::chrono::steady_clock::time_point deadline);
    // stop(), then waits for the running jobs however long they take.
    void shutdown();
    size_t queued() const;

  private:
    void worker_loop();
    size_t size_;
    std::string name_;
    size_t max_queued_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    size_t live_ = 0; // threads that have not left worker_loop
    bool stopping_ = false;
};

// Runs each batch of background tasks (the tasks of one request, in order) on a thread of
// its own, because a task may run for minutes (a backlog sweep). Exceptions are logged.
class BackgroundTasks {
  public:
    using Task = std::function<void()>;
    static void run_batch(std::vector<Task> tasks);
    // Counts the batch as running from now on and returns the function that starts it, so
    // that whoever waits for the background work also waits for a batch whose start is still
    // pending (a request's tasks start only after its response is sent). A batch whose
    // starter is destroyed without being called stops counting then, and never runs.
    static std::function<void()> defer_batch(std::vector<Task> tasks);
    // Waits until every batch started or deferred so far has finished. Tests only.
    static void wait_idle();
    // True while a batch is still running.
    static bool busy();
};

// Work on a thread that nobody joins (a scheduled job's run, the start-up catch-up): counted
// from the construction of this object to its destruction, so that the process can tell at exit
// whether anything may still use its process-wide objects. Create it before the thread starts
// and hand it to the thread.
class DetachedWork {
  public:
    DetachedWork();
    ~DetachedWork();
    DetachedWork(const DetachedWork&) = delete;
    DetachedWork& operator=(const DetachedWork&) = delete;
    static bool busy();
};

// Names the calling thread (visible in debuggers and /proc).
void set_thread_name(const std::string& name);

} // namespace support
