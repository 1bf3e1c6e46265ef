#pragma once
// Every wait and pause of the library, in one place: a deadline on the monotonic clock
// (a change of the wall clock can neither stretch nor cut a timeout), the budget of a
// poll loop, pauses that a signal cannot cut short, and the timer-slack guard of the
// places where a pause of tens of microseconds must not last a hundred.

#include <sys/prctl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>

namespace qorvex {

inline int64_t monotonicNowUs() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit Deadline(int64_t budgetUs)
        : end_(Clock::now() + std::chrono::microseconds(budgetUs)) {}

    // Microseconds still left; zero or negative once the budget is spent.
    int64_t remainingUs() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(end_ - Clock::now()).count();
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

// Sleeps `microseconds` unless `stopped()` is true before or turns true during the
// pause. A signal that cuts the sleep short does not end it: the rest is slept after
// `stopped` has been asked again. Nothing at all for zero or less.
template <typename Stopped>
void pauseUsUnless(int64_t microseconds, Stopped stopped) {
    if (microseconds <= 0) return;
    timespec left{static_cast<time_t>(microseconds / 1000000),
                  static_cast<long>(microseconds % 1000000) * 1000};
    while (!stopped() && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Sleeps the whole of `microseconds`, signals or not.
inline void pauseUs(int64_t microseconds) {
    pauseUsUnless(microseconds, [] { return false; });
}

// A wait counted in polls rather than on the clock: each empty poll pauses `pauseUs`
// and is charged `chargeUs` of the budget, so that a timeout allows a fixed number of
// polls however long each poll itself takes.
class PollBudget {
public:
    PollBudget(int timeoutMs, int64_t pauseUs, int64_t chargeUs)
        : leftUs_(budgetFromMs(timeoutMs)), pauseUs_(pauseUs), chargeUs_(chargeUs) {}

    bool spent() const { return leftUs_ <= 0; }
    void pauseAfterEmptyPoll() {
        pauseUs(pauseUs_);
        leftUs_ -= chargeUs_;
    }

private:
    int64_t leftUs_;
    const int64_t pauseUs_;
    const int64_t chargeUs_;
};

// Lets the calling thread's timers expire when due while it lives (a timer slack of
// 1 ns instead of the default 50 us, which would stretch every short pause), then puts
// the thread's own slack back.
class TimerSlackGuard {
public:
    TimerSlackGuard() : saved_(prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL)) {
        if (saved_ > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
    ~TimerSlackGuard() {
        if (saved_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_), 0UL, 0UL, 0UL);
    }
    TimerSlackGuard(const TimerSlackGuard&) = delete;
    TimerSlackGuard& operator=(const TimerSlackGuard&) = delete;

private:
    const int saved_;
};

}  // namespace qorvex
