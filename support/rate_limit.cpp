#include "support/rate_limit.h"

#include <algorithm>
#include <thread>

namespace support {

TokenBucket::TokenBucket(double units_per_second, double capacity)
    : rate_(units_per_second), capacity_(capacity), tokens_(capacity),
      last_(std::chrono::steady_clock::now()) {}

void TokenBucket::refill(std::chrono::steady_clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(capacity_, tokens_ + elapsed * rate_);
    last_ = now;
}

void TokenBucket::hold_off(std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    refill(std::chrono::steady_clock::now());
    tokens_ = std::min(tokens_, 0.0) - std::chrono::duration<double>(pause).count() * rate_;
}

void TokenBucket::acquire(double units) {
    std::chrono::microseconds wait{0};
    {
        std::lock_guard lock(mutex_);
        refill(std::chrono::steady_clock::now());
        tokens_ -= units;
        if (tokens_ < 0)
            wait = std::chrono::microseconds(static_cast<long long>(-tokens_ / rate_ * 1e6));
    }
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

} // namespace support
