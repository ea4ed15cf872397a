#include "support/background.h"

#include "support/logging.h"

#include <pthread.h>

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

ThreadPool::ThreadPool(size_t threads, std::string name) : size_(threads), name_(std::move(name)) {}

ThreadPool::~ThreadPool() {
    shutdown();
}

void ThreadPool::post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    queue_.push_back(std::move(job));
    // Grow lazily up to the configured size when no thread is free for this job.
    if (threads_.size() < size_ && idle_ < queue_.size())
        threads_.emplace_back([this] { worker_loop(); });
    cv_.notify_one();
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
            if (queue_.empty()) return;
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
}

void ThreadPool::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads)
        if (t.joinable()) t.join();
}

void BackgroundTasks::run_batch(std::vector<Task> tasks) {
    if (tasks.empty()) return;
    {
        std::lock_guard lock(g_bg_mutex);
        ++g_bg_running;
    }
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
        std::lock_guard lock(g_bg_mutex);
        --g_bg_running;
        g_bg_cv.notify_all();
    }).detach();
}

void BackgroundTasks::wait_idle() {
    std::unique_lock lock(g_bg_mutex);
    g_bg_cv.wait(lock, [] { return g_bg_running == 0; });
}

} // namespace support
