#include "support/background.h"

#include "support/logging.h"

#include <pthread.h>

#include <atomic>

namespace support {
namespace {

Logger log_("backend.background");

std::mutex g_bg_mutex;
std::condition_variable g_bg_cv;
int g_bg_running = 0;

} // namespace

void set_thread_name(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

ThreadPool::ThreadPool(size_t threads, std::string name, size_t max_queued)
    : size_(threads), name_(std::move(name)), max_queued_(max_queued) {}

ThreadPool::~ThreadPool() {
    shutdown();
}

bool ThreadPool::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    // Jobs a free thread takes at once do not count against the bound.
    if (max_queued_ > 0 && queue_.size() >= max_queued_ + idle_) return false;
    queue_.push_back(std::move(job));
    // Grow lazily up to the configured size when no thread is free for this job.
    if (threads_.size() < size_ && idle_ < queue_.size()) {
        ++live_;
        threads_.emplace_back([this] { worker_loop(); });
    }
    cv_.notify_one();
    return true;
}

size_t ThreadPool::queued() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void ThreadPool::worker_loop() {
    set_thread_name(name_);
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            ++idle_;
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            --idle_;
            if (stopping_ || queue_.empty()) break;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            log_.error("worker job failed: {}", e.what());
        } catch (...) {
            log_.error("worker job failed with an unknown exception");
        }
    }
    std::lock_guard lock(mutex_);
    --live_;
    ended_.notify_all();
}

void ThreadPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    cv_.notify_all();
    // Destroyed outside the lock: a job's captures may do real work when they go away.
    dropped.clear();
}

bool ThreadPool::stop_and_wait(std::chrono::steady_clock::time_point deadline) {
    stop();
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        if (!ended_.wait_until(lock, deadline, [this] { return live_ == 0; })) return false;
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
    return true;
}

void ThreadPool::shutdown() {
    stop();
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        ended_.wait(lock, [this] { return live_ == 0; });
        threads.swap(threads_);
    }
    for (auto& t : threads)
        t.join();
}

namespace {

void release_batch() {
    std::lock_guard lock(g_bg_mutex);
    --g_bg_running;
    g_bg_cv.notify_all();
}

// Starts a batch already counted in g_bg_running; the thread releases the count at its end.
void start_counted_batch(std::vector<BackgroundTasks::Task> tasks) {
    std::thread([tasks = std::move(tasks)] {
        set_thread_name("background");
        for (const auto& task : tasks) {
            try {
                task();
            } catch (const std::exception& e) {
                log_.error("background task failed: {}", e.what());
            } catch (...) {
                log_.error("background task failed with an unknown exception");
            }
        }
        release_batch();
    }).detach();
}

// A counted batch waiting for its start; releases the count if it is never started.
struct PendingBatch {
    std::vector<BackgroundTasks::Task> tasks;
    bool started = false;
    ~PendingBatch() {
        if (!started) release_batch();
    }
};

} // namespace

void BackgroundTasks::run_batch(std::vector<Task> tasks) {
    if (tasks.empty()) return;
    defer_batch(std::move(tasks))();
}

std::function<void()> BackgroundTasks::defer_batch(std::vector<Task> tasks) {
    if (tasks.empty()) return [] {};
    {
        std::lock_guard lock(g_bg_mutex);
        ++g_bg_running;
    }
    auto pending = std::make_shared<PendingBatch>();
    pending->tasks = std::move(tasks);
    return [pending] {
        if (pending->started) return;
        pending->started = true;
        start_counted_batch(std::move(pending->tasks));
    };
}

bool BackgroundTasks::busy() {
    std::lock_guard lock(g_bg_mutex);
    return g_bg_running > 0;
}

void BackgroundTasks::wait_idle() {
    std::unique_lock lock(g_bg_mutex);
    g_bg_cv.wait(lock, [] { return g_bg_running == 0; });
}

namespace {
std::atomic<int> g_detached_running{0};
} // namespace

DetachedWork::DetachedWork() {
    ++g_detached_running;
}

DetachedWork::~DetachedWork() {
    --g_detached_running;
}

bool DetachedWork::busy() {
    return g_detached_running.load() > 0;
}

} // namespace support
