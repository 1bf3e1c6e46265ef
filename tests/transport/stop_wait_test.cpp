// Answer waits and the process-wide stop request: a request that comes during a long wait
// ends it at once, one that was there before a long wait cuts it to the grace, and the
// short waits of an orderly shutdown still get the answers that come.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <qorvex/transport/stop_request.hpp>

#include "transport/clock.hpp"
#include "transport/serial_line.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

volatile std::sig_atomic_t gStop = 0;

// A silent line (a pipe nobody writes yet) and the library's stop request pointed at gStop.
class StopWait : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
        gStop = 0;
        qorvex::setStopRequestFlag(&gStop);
    }
    void TearDown() override {
        qorvex::setStopRequestFlag(nullptr);
        gStop = 0;
        if (writer_.joinable()) writer_.join();
        close(fds_[0]);
        close(fds_[1]);
    }

    // Reads up to `wanted` bytes within `timeoutMs`; returns the bytes and the time taken.
    std::pair<int, milliseconds> wait(int wanted, int timeoutMs) {
        char buffer[16] = {};
        const auto start = Clock::now();
        const int got = qorvex::readWithin(fds_[0], buffer, wanted,
                                           qorvex::Deadline(qorvex::budgetFromMs(timeoutMs)));
        return {got, std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
    }

    // After `delay`, writes `text` (when given) and then sets the stop request (when asked).
    void later(milliseconds delay, const char* text, bool stop) {
        writer_ = std::thread([=] {
            std::this_thread::sleep_for(delay);
            if (text != nullptr) {
                EXPECT_GT(write(fds_[1], text, 2), 0);
            }
            if (stop) gStop = SIGINT;
        });
    }

    int fds_[2] = {-1, -1};
    std::thread writer_;
};

TEST_F(StopWait, AStopDuringALongWaitEndsItAtOnce) {
    later(milliseconds(100), nullptr, true);
    const auto [got, took] = wait(2, 5000);
    EXPECT_EQ(got, 0);
    EXPECT_LT(took, milliseconds(2000));  // far from the 5 s it would have lasted
}

TEST_F(StopWait, AStopThatCameBeforeALongWaitCutsItToTheGrace) {
    gStop = SIGTERM;
    const auto [got, took] = wait(2, 10000);
    EXPECT_EQ(got, 0);
    EXPECT_GE(took, milliseconds(qorvex::kStopGraceMs - 50));
    EXPECT_LT(took, milliseconds(5000));
}

TEST_F(StopWait, WaitsAfterAStopStillTakeTheAnswersThatCome) {
    gStop = SIGINT;
    for (const int timeoutMs : {300, 10000}) {  // a short wait, and a long one cut to the grace
        later(milliseconds(50), "ok", false);
        const int got = wait(2, timeoutMs).first;
        writer_.join();
        EXPECT_EQ(got, 2) << timeoutMs;
    }
}

}  // namespace
