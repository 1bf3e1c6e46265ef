// Update-loop cycle rate against the simulated adapter on a pty, next to what the same
// kind of pty and the same transport manage with the cheapest possible peer (an echo
// of a frame of the same size), measured in the same run. Prints a table with ratios.
//
// usage: loop_bench [SECONDS_PER_FIGURE [REPEATS]]   (default 1.5 s, 3 repeats)
// Each figure is the median of its repeats; the three figures of a row are measured
// in turn within each repeat, so a change of machine load touches all of them.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/usbDevice.hpp>

#include "bench/patient_usb.hpp"
#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using qbench::PatientUsb;

// The cheapest device: reads `size` bytes from its pty master and writes them back.
class EchoPeer {
public:
    explicit EchoPeer(size_t size) : size_(size) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0)
            throw std::runtime_error("echo peer: no pty");
        slavePath_ = name;
        if (pipe(wake_) != 0) throw std::runtime_error("echo peer: no pipe");
        thread_ = std::thread([this] { run(); });
    }
    ~EchoPeer() {
        const char stop = 1;
        if (write(wake_[1], &stop, 1) < 0) std::perror("echo peer");
        thread_.join();
        close(wake_[0]);
        close(wake_[1]);
        close(master_);
    }
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

    const std::string& slavePath() const { return slavePath_; }

private:
    void run() {
        std::vector<char> buffer(size_);
        size_t have = 0;
        for (;;) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            if (fds[1].revents != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            const ssize_t n = read(master_, buffer.data() + have, size_ - have);
            if (n <= 0) continue;
            have += static_cast<size_t>(n);
            if (have < size_) continue;
            if (write(master_, buffer.data(), size_) != static_cast<ssize_t>(size_)) return;
            have = 0;
        }
    }

    size_t size_;
    int master_ = -1;
    int wake_[2] = {-1, -1};
    std::string slavePath_;
    std::thread thread_;
};

// Request/answer exchanges per second of one thread through `bus`, `size` bytes each way.
double exchangeRate(qorvex::Bus& bus, std::vector<char>& frame, int size, double span) {
    // Warm-up, and a check that the peer answers at all.
    for (int i = 0; i < 20; ++i)
        if (!bus.transmit(frame.data(), size, true, 100, size, false))
            throw std::runtime_error("no answer to a request of " + std::to_string(size) +
                                     " bytes");
    uint64_t count = 0;
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(span);
    Clock::time_point now;
    do {
        if (!bus.transmit(frame.data(), size, true, 100, size, false))
            throw std::runtime_error("exchange failed");
        ++count;
        now = Clock::now();
    } while (now < until);
    return static_cast<double>(count) / seconds(now - start);
}

struct Figures {
    double loop = 0;    // update-loop cycles per second
    double direct = 0;  // one thread, update frames to the same simulator, no loop
    double echo = 0;    // one thread, frames of the same size to an echo peer
};

Figures measure(int drives, double span) {
    const int size = 1 + 36 * drives;
    Figures f;

    ksim::Simulator sim;
    ksim::PtyLink link(sim);
    auto bus = std::make_shared<PatientUsb>(link.slavePath());
    qorvex::Kestrix kestrix(qorvex::BAUD_1M, false, bus);
    for (int i = 0; i < drives; ++i) {
        ksim::DriveConfig config;
        config.canId = static_cast<uint16_t>(10 + i);
        sim.addDrive(config);
        if (!qorvex::addTornelRetrying(kestrix, config.canId, false))
            throw std::runtime_error("drive " + std::to_string(config.canId) + " not listed");
        kestrix.controlTornelMode(config.canId, qorvex::VELOCITY_PID);
        kestrix.controlTornelEnable(config.canId, true);
        kestrix.getTornelFromList(config.canId).setVelocityTarget(1.0f);
    }

    // The loop: cycles counted by the transmitter over a span after a warm-up.
    if (!kestrix.begin()) throw std::runtime_error("begin refused");
    while (kestrix.msgsSent.load() < 200 && !kestrix.shouldStopTransmitter.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint32_t sent0 = kestrix.msgsSent.load();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(span));
    const uint32_t sent1 = kestrix.msgsSent.load();
    const auto stop = Clock::now();
    const bool stopped = kestrix.shouldStopTransmitter.load();
    kestrix.end();
    if (stopped) throw std::runtime_error("the loop stopped on its own");
    f.loop = static_cast<double>(sent1 - sent0) / seconds(stop - start);

    // The same frames, one thread, no semaphores and no pause: the adapter's own cost.
    if (!kestrix.sendBusFrame(qorvex::BUS_FRAME_BEGIN, 250, nullptr, 2, 2))
        throw std::runtime_error("BEGIN not acknowledged");
    std::vector<char> frame(static_cast<size_t>(size) + 4, 0);
    frame[0] = static_cast<char>(qorvex::BUS_FRAME_UPDATE);
    for (int i = 0; i < drives; ++i) {
        kestrix.tornels[static_cast<size_t>(i)].__updateCommandFrame();
        kestrix.tornels[static_cast<size_t>(i)].copyCommandFrame(
            reinterpret_cast<uint8_t*>(frame.data() + 1 + 36 * i));
    }
    f.direct = exchangeRate(*bus, frame, size, span);
    kestrix.sendBusFrame(qorvex::BUS_FRAME_END, 250, nullptr, 2, 2);

    // The pty and the transport alone.
    EchoPeer peer(static_cast<size_t>(size));
    UsbDevice echoBus(peer.slavePath());
    f.echo = exchangeRate(echoBus, frame, size, span);
    return f;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

Figures medianOf(int drives, double span, int repeats) {
    std::vector<double> loop, direct, echo;
    for (int r = 0; r < repeats; ++r) {
        const Figures f = measure(drives, span);
        loop.push_back(f.loop);
        direct.push_back(f.direct);
        echo.push_back(f.echo);
    }
    return Figures{median(loop), median(direct), median(echo)};
}

std::string loadAverage() {
    char text[128] = {};
    FILE* file = std::fopen("/proc/loadavg", "r");
    if (file == nullptr) return "unknown";
    const bool ok = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    if (!ok) return "unknown";
    std::string line(text);
    // The three averages only.
    size_t cut = 0;
    for (int fields = 0; fields < 3 && cut != std::string::npos; ++fields)
        cut = line.find(' ', cut + (fields > 0 ? 1 : 0));
    return line.substr(0, cut);
}

}  // namespace

int main(int argc, char** argv) {
    double span = 1.5;
    long repeats = 3;
    char* end = nullptr;
    if (argc > 1) span = std::strtod(argv[1], &end);
    const bool spanOk =
        argc <= 1 || (end != argv[1] && *end == '\0' && span >= 0.05 && span <= 600);
    if (argc > 2) repeats = std::strtol(argv[2], &end, 10);
    const bool repeatsOk =
        argc <= 2 || (end != argv[2] && *end == '\0' && repeats >= 1 && repeats <= 99);
    if (!spanOk || !repeatsOk || argc > 3) {
        std::fprintf(stderr, "usage: %s [SECONDS_PER_FIGURE (0.05..600) [REPEATS (1..99)]]\n",
                     argv[0]);
        return 2;
    }

    std::printf(
        "Update loop against the simulated adapter (USB framing, pty), %.2f s per "
        "figure, median of %ld, transmit delay %u us, %u CPUs, load average %s\n",
        span, repeats, qorvex::Kestrix::kMinTransmitDelayUs, std::thread::hardware_concurrency(),
        loadAverage().c_str());
    std::printf(
        "loop: cycles/s of the update loop; direct: one thread exchanging the same "
        "update frames with the simulator;\necho: one thread exchanging frames of "
        "the same size with an echo peer on its own pty\n\n");
    std::printf("%6s %6s %10s %10s %10s %10s %12s\n", "drives", "bytes", "loop/s", "direct/s",
                "echo/s", "loop/echo", "loop/direct");
    int status = 0;
    for (int drives : {1, 4, 16}) {
        try {
            const Figures f = medianOf(drives, span, static_cast<int>(repeats));
            std::printf("%6d %6d %10.0f %10.0f %10.0f %10.3f %12.3f\n", drives, 1 + 36 * drives,
                        f.loop, f.direct, f.echo, f.loop / f.echo, f.loop / f.direct);
        } catch (const std::exception& e) {
            std::printf("%6d failed: %s\n", drives, e.what());
            status = 1;
        } catch (const char* e) {
            std::printf("%6d failed: %s\n", drives, e);
            status = 1;
        }
        std::fflush(stdout);
    }
    return status;
}
