#pragma once
// The one way every transport wait measures its remaining budget: a deadline on the
// monotonic clock, so that a change of the wall clock cannot stretch or cut a timeout.

#include <chrono>
#include <cstdint>
#include <ctime>

namespace qorvex {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(int64_t budgetUs)
        : end_(Clock::now() + std::chrono::microseconds(budgetUs)) {}

    // Microseconds still left; zero or negative once the budget is spent.
    int64_t remainingUs() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(end_ - Clock::now())
            .count();
    }
    bool expired() const { return remainingUs() <= 0; }

    // What is left as a ppoll/nanosleep argument, never negative.
    timespec remaining() const {
        auto left = end_ - Clock::now();
        if (left < Clock::duration::zero()) left = Clock::duration::zero();
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        return ts;
    }

private:
    Clock::time_point end_;
};

// Timeouts arrive in milliseconds; computed in 64 bits so a long timeout cannot wrap
// into a negative budget.
inline int64_t budgetFromMs(int timeoutMs) { return static_cast<int64_t>(timeoutMs) * 1000; }

}  // namespace qorvex
