// A user thread works the drive records while the update loop runs against the
// simulator for thousands of cycles, through an end and a new begin. Built with
// -DQORVEX_SANITIZE=thread this is the data-race check of the loop's sharing rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <qorvex/driver/kestrix.hpp>

#include "support/capture.hpp"
#include "support/loop_sim.hpp"

namespace {

using qorvex::Tornel;
using qtest::LoopSim;

TEST(LoopRace, UserThreadWorksTheRecordsWhileTheLoopRuns) {
    LoopSim s;
    const std::vector<uint16_t> ids = {10, 11, 12};
    for (uint16_t id : ids) s.listDrive(id);
    s.prepare(10, qorvex::POSITION_PID);
    s.prepare(11, qorvex::VELOCITY_PID);
    s.prepare(12, qorvex::IMPEDANCE);
    std::vector<Tornel*> drives;
    for (uint16_t id : ids) drives.push_back(&s.drive(id));

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> rounds{0};
    std::thread user([&] {
        float sink = 0.0f;
        for (uint32_t n = 0; !stop.load(); ++n) {
            const float x = static_cast<float>(n % 100) * 0.01f;
            for (Tornel* d : drives) {
                d->setPositionTarget(x);
                d->setVelocityTarget(x * 2.0f);
                d->setTorqueSet(x * 0.5f);
                if (n % 7 == 0) {
                    d->setPositionControllerParams(x, 0.1f, 0.01f, 1.0f);
                    d->setVelocityControllerParams(x, 0.2f, 0.02f, 2.0f);
                    d->setImpedanceControllerParams(x, 0.3f);
                    d->setMaxTorque(1.0f + x);
                }
                const Tornel::State state = d->getState();
                sink += state.position + state.velocity + d->getPositionTarget();
                sink += d->isPositionTargetReached() ? 1.0f : 0.0f;
            }
            // The loop's own shared values, as a monitoring thread would read them.
            sink += static_cast<float>(s.kestrix->getActualCommunicationFrequency());
            sink += s.kestrix->inUpdateMode() ? 1.0f : 0.0f;
            sink += static_cast<float>(s.kestrix->msgsSent.load() % 2);
            s.kestrix->setTransmitDelayUs(20 + n % 3);
            ++rounds;
            std::this_thread::yield();
        }
        // Keeps the reads from being optimised away.
        if (sink < -1.0f) ADD_FAILURE() << sink;
    });

    {
        qtest::StdoutCapture quiet;
        ASSERT_TRUE(s.kestrix->begin());
    }
    EXPECT_TRUE(s.waitForUpdates(3000, 0, std::chrono::seconds(240)));
    EXPECT_TRUE(s.endQuietly());
    const uint64_t firstLoop = s.sim.updateCount();
    // end() disabled the drives; switching modes is register traffic, allowed now.
    s.prepare(10, qorvex::POSITION_PROFILE);
    s.prepare(11, qorvex::VELOCITY_PID);
    s.prepare(12, qorvex::IMPEDANCE);
    {
        qtest::StdoutCapture quiet;
        ASSERT_TRUE(s.kestrix->begin());
    }
    EXPECT_TRUE(s.waitForUpdates(1000, firstLoop, std::chrono::seconds(120)));

    stop = true;
    user.join();
    EXPECT_GT(rounds.load(), 0u);

    // The loop still carries the records as a whole: the last targets arrive and the
    // drives' state comes back.
    for (Tornel* d : drives) {
        d->setPositionControllerParams(10.0f, 0.0f, 0.0f, 0.0f);
        d->setPositionTarget(0.5f);
        d->setVelocityTarget(1.0f);
    }
    EXPECT_TRUE(qtest::eventually([&] {
        return drives[0]->getState().position == 0.5f && drives[0]->isPositionTargetReached() &&
               drives[1]->getState().velocity == 1.0f && drives[1]->isVelocityTargetReached() &&
               drives[2]->getState().position == 0.5f;
    }));
    EXPECT_TRUE(s.endQuietly());
    EXPECT_EQ(s.sim.registerValue<float>(10, ksim::reg::position), 0.5f);
    EXPECT_EQ(s.sim.registerValue<float>(11, ksim::reg::velocity), 1.0f);
}

}  // namespace
