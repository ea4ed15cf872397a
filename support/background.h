#pragma once
// Threads that run work off the server's event loop: a fixed pool for blocking request
// handlers, and a runner for the background tasks a request queues for after its response.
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
    // Threads start on the first post(), so an idle process does not pay for them.
    ThreadPool(size_t threads, std::string name);
    ~ThreadPool(); // finishes queued work, then joins
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    void post(std::function<void()> job);
    // Stops taking work, runs what is queued and joins the threads.
    void shutdown();

  private:
    void worker_loop();
    size_t size_;
    std::string name_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
};

// Runs each batch of background tasks (the tasks of one request, in order) on a thread of
// its own, because a task may run for minutes (a backlog sweep). Exceptions are logged.
class BackgroundTasks {
  public:
    using Task = std::function<void()>;
    static void run_batch(std::vector<Task> tasks);
    // Waits until every batch started so far has finished. Tests only.
    static void wait_idle();
};

// Names the calling thread (visible in debuggers and /proc).
void set_thread_name(const std::string& name);

} // namespace support
