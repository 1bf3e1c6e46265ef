// Adds three drives, puts them in position mode with PID gains and runs the update
// loop for a few seconds, moving each drive along a sine and printing its state.
//
//   position_loop PORT [SECONDS [ID ID ID]]
//
// PORT is the adapter's serial port (or "auto"); the drives default to ids 10, 11, 12
// on a 1 Mbps bus. Ctrl-C ends the run early; the drives are disabled either way
// (stopping the loop disables them).

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>
#include <vector>

#include "open_adapter.hpp"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSigint(int) { stopRequested = 1; }

constexpr double kPi = 3.14159265358979323846;

// Runs the update loop for `seconds`. Only the drive records are touched while it
// runs: their setters and getters lock the record, so this thread and the loop's
// threads may use them at the same time. Register commands are refused meanwhile.
bool runLoop(qorvex::Kestrix& kestrix, const std::vector<uint16_t>& ids, double seconds) {
    if (!kestrix.begin()) return false;
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto nextPrint = start;
    bool ok = true;
    for (;;) {
        const double t = std::chrono::duration<double>(clock::now() - start).count();
        if (t >= seconds || stopRequested) break;
        // The loop stops by itself when the adapter stops answering.
        if (!kestrix.loopRunning()) {
            std::cerr << "position_loop: the update loop stopped: adapter not answering"
                      << std::endl;
            ok = false;
            break;
        }
        for (std::size_t i = 0; i < ids.size(); ++i) {
            const float target = 0.5f * float(std::sin(2.0 * kPi * 0.5 * t + double(i)));
            kestrix.getTornelFromList(ids[i]).setPositionTarget(target);
        }
        if (clock::now() >= nextPrint) {
            nextPrint += std::chrono::milliseconds(500);
            std::printf("t=%5.2f s  %d frames/s\n", t, kestrix.getActualCommunicationFrequency());
            for (uint16_t id : ids) {
                const qorvex::Tornel& tornel = kestrix.getTornelFromList(id);
                const qorvex::Tornel::State s = tornel.getState();
                std::printf(
                    "  drive %4u: target %7.3f  position %7.3f  velocity %7.3f  "
                    "torque %6.3f  %3u C  status 0x%04x\n",
                    unsigned(id), tornel.getPositionTarget(), s.position, s.velocity, s.torque,
                    unsigned(s.temperature), unsigned(s.statusWord));
            }
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Stops and joins the loop threads and takes the adapter out of update mode.
    if (!kestrix.end()) ok = false;
    return ok;
}
}  // namespace

int main(int argc, char** argv) {
    double seconds = 3.0;
    std::vector<uint16_t> ids = {10, 11, 12};
    if (argc != 2 && argc != 3 && argc != 6) {
        std::fprintf(stderr, "usage: %s PORT|auto [SECONDS [ID ID ID]]\n", argv[0]);
        return 2;
    }
    if (argc >= 3) seconds = std::atof(argv[2]);
    if (argc == 6) {
        for (int i = 0; i < 3; ++i) ids[i] = static_cast<uint16_t>(std::atoi(argv[3 + i]));
    }
    std::signal(SIGINT, onSigint);
    try {
        auto kestrix = example::openAdapter(argv[1], qorvex::BAUD_1M);

        // The drive list is fixed before the loop starts.
        for (uint16_t id : ids) {
            if (!example::addDrive(*kestrix, id)) {
                std::cerr << "position_loop: drive " << id << " not added" << std::endl;
                return 1;
            }
        }
        // Gains are kept in the record and sent by the loop; the mode and the enable
        // are register writes, so they happen now, before begin().
        for (uint16_t id : ids) {
            kestrix->getTornelFromList(id).setPositionControllerParams(20.0f, 0.5f, 0.1f, 1.0f);
            kestrix->getTornelFromList(id).setMaxTorque(1.5f);
            if (!kestrix->controlTornelMode(id, qorvex::POSITION_PID) ||
                !kestrix->controlTornelEnable(id, true)) {
                return 1;
            }
        }

        const bool ok = runLoop(*kestrix, ids, seconds);

        // end() disables every listed drive; when the loop did not start they are
        // still enabled.
        if (!ok && !kestrix->inUpdateMode()) {
            for (uint16_t id : ids) kestrix->controlTornelEnable(id, false);
        }
        return stopRequested ? 130 : (ok ? 0 : 1);
    } catch (const char* message) {
        std::cerr << "position_loop: " << message << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "position_loop: " << e.what() << std::endl;
    }
    return 1;
}
