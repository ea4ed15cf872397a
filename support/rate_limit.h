#pragma once
// A token bucket: `rate` units a second flow in up to `capacity`; acquire() takes units,
// waiting until they are there. Callers are served in the order they arrive: each one's units
// are reserved at once (the bucket may go below zero) and it waits for its share of the refill.
#include <chrono>
#include <mutex>

namespace support {

class TokenBucket {
  public:
    TokenBucket(double units_per_second, double capacity);
    // Waits (on the steady clock, outside the lock) until `units` are the caller's.
    void acquire(double units);
    // The server said to slow down: nobody is served for `pause` from now (callers already
    // waiting keep their turn, after it).
    void hold_off(std::chrono::milliseconds pause);

  private:
    void refill(std::chrono::steady_clock::time_point now);
    const double rate_, capacity_;
    std::mutex mutex_;
    double tokens_;
    std::chrono::steady_clock::time_point last_;
};

} // namespace support
