// perf_bench: one run that measures the host's exchange path against the simulated
// adapter over a pty and prints every figure as a ratio to what the pty itself can do.
//
// Everything is measured twice: with the product's event-driven UsbDevice, and with the
// byte-by-byte, usleep(1) polling wait of PollingUsbBus (bench-only baseline). The
// simulator and the echo peer run as child processes, so getrusage(RUSAGE_SELF) counts
// the host's own CPU time and context switches.
//
// Usage: perf_bench [--quick] [--default-idle]
//   --quick         fewer samples, for a smoke run
//   --default-idle  leave the CPUs' idle behaviour as it is. Otherwise, when it may
//                   (root), the run holds the PM QoS CPU latency request at 0 so that
//                   idle CPUs poll instead of halting: on a virtual machine a halted CPU
//                   takes tens of microseconds to wake, which would swamp the figures
//                   being measured (the floor itself becomes bimodal).

#include <fcntl.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/usbDevice.hpp>
#include <qorvex/upload/uploader.hpp>

#include "bench/bench_peers.hpp"
#include "bench/polling_bus.hpp"
#include "upload/tornel_bin.hpp"

namespace {

using qbench::Clock;
using qbench::micros;

constexpr uint16_t kDrive = 10;
constexpr int kGenericRequest = 69;  // 5-byte header and 64 data bytes
constexpr int kFloorAnswer = 5;
constexpr int kSimAnswer = 66;  // the simulator pads every drive answer to 4, 1, 64 bytes
constexpr int kPlannedExchanges = 1419;

enum class Wait { Event, Polling };

const char* waitName(Wait w) { return w == Wait::Event ? "event-driven" : "1 us polling"; }

struct Settings {
    size_t floorSamples = 20000;
    size_t exchangeSamples = 10000;
    int zeroDelayFlashes = 11;  // against the zero-delay simulator
    int busTimeFlashes = 5;     // against the bus-time model (about 1 s each)
    double loopSeconds = 1.5;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t k = size_t(std::ceil(p * double(v.size())));
    k = k == 0 ? 0 : k - 1;
    return v[std::min(k, v.size() - 1)];
}
double median(const std::vector<double>& v) { return percentile(v, 0.5); }
double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? NAN : s / double(v.size());
}

struct Usage {
    double cpuUs = 0;
    double voluntary = 0;    // context switches while waiting: wake-ups
    double involuntary = 0;  // preemptions
};

Usage fromRusage(const rusage& ru) {
    Usage u;
    u.cpuUs = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
              double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    u.voluntary = double(ru.ru_nvcsw);
    u.involuntary = double(ru.ru_nivcsw);
    return u;
}
Usage usageNow() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return fromRusage(ru);
}
Usage operator-(const Usage& a, const Usage& b) {
    return {a.cpuUs - b.cpuUs, a.voluntary - b.voluntary, a.involuntary - b.involuntary};
}

std::shared_ptr<qorvex::Bus> makeBus(Wait wait, const std::string& path) {
    if (wait == Wait::Event) return std::make_shared<UsbDevice>(path);
    return std::make_shared<qbench::PollingUsbBus>(path);
}

// Standard output goes to /dev/null while the uploader prints its messages and bar.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::close(null);
    }
    ~QuietStdout() {
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

private:
    int saved_ = -1;
};

// Runs one measurement; a thrown failure (the library throws const char*) is reported
// and leaves that figure out instead of ending the run.
template <class Result, class F>
Result guarded(F measure) {
    try {
        return measure();
    } catch (const char* text) {
        std::printf("  (failed: %s)\n", text);
    } catch (const std::exception& e) {
        std::printf("  (failed: %s)\n", e.what());
    }
    return Result{};
}

// ---- raw floor ------------------------------------------------------------------------

struct Floor {
    double median = 0, p99 = 0, mean = 0;
    double hostCpuUs = 0, peerCpuUs = 0;  // per round trip
};
using HostWait = qbench::EchoPeer::HostWait;

Floor measureFloor(size_t request, size_t answer, size_t samples, long delayUs = 0,
                   HostWait wait = HostWait::BlockingRead) {
    qbench::EchoPeer peer(request, answer, delayUs);
    const size_t warmUp = samples / 10 + 100;
    peer.roundTrips(warmUp, wait);
    const Usage u0 = usageNow();
    const std::vector<double> t = peer.roundTrips(samples, wait);
    const Usage host = usageNow() - u0;
    const Usage child = fromRusage(peer.stop());
    return {median(t), percentile(t, 0.99), mean(t), host.cpuUs / double(samples),
            child.cpuUs / double(samples + warmUp)};
}

// ---- one generic-frame exchange ------------------------------------------------------

struct Exchange {
    bool ok = false;
    double median = 0, p99 = 0;
};

// Drives the bootloader protocol by hand so that every timed exchange is a 64-byte data
// frame (a 69-byte request) answered with "OK": init, page program, then pages of 32
// timed data frames each closed by an untimed write command.
Exchange measureExchange(Wait wait, size_t samples) {
    qbench::SimProcess sim({"--drives", std::to_string(kDrive), "--bootloader", "all"});
    qorvex::Kestrix k(qorvex::BAUD_1M, false, makeBus(wait, sim.ptyPath()));
    uint8_t answer[64];
    auto ok = [&] { return answer[0] == 'O' && answer[1] == 'K' && answer[2] == 0; };
    const uint8_t init[] = {0xA1, 0x00, 0x50, 0x00, 0x08};
    const uint8_t program[] = {0xA2, 0, 0, 0, 0};
    if (!k.sendGenericFDCanFrame(kDrive, 5, init, answer, 50) || !ok()) return {};
    if (!k.sendGenericFDCanFrame(kDrive, 5, program, answer, 500) || !ok()) return {};

    uint8_t page[2048];
    for (size_t i = 0; i < sizeof page; ++i) page[i] = uint8_t(i * 7 + 3);
    const uint32_t crc = qorvex::CalcCRC(page, sizeof page);
    const uint8_t write[] = {0xA4, uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16),
                             uint8_t(crc >> 24)};

    std::vector<double> times;
    times.reserve(samples);
    const size_t warmUp = 64;
    size_t done = 0;
    while (times.size() < samples) {
        for (int f = 0; f < 32; ++f) {
            const auto t0 = Clock::now();
            const bool sent = k.sendGenericFDCanFrame(kDrive, 64, page + 64 * f, answer, 500);
            const double us = micros(Clock::now() - t0);
            if (!sent || !ok()) return {};
            if (++done > warmUp && times.size() < samples) times.push_back(us);
        }
        if (!k.sendGenericFDCanFrame(kDrive, 5, write, answer, 500) || !ok()) return {};
    }
    return {true, median(times), percentile(times, 0.99)};
}

// ---- whole flash -------------------------------------------------------------------------

struct Flash {
    bool ok = false;
    int flashes = 0;
    double exchanges = 0;   // per flash
    double wallUs = 0;      // median flash
    double meanWallUs = 0;  // CPU fractions are taken against this
    double modelledUs = 0;  // per flash, bus-time model only
    Usage usage;            // per flash
    Usage simulator;        // per exchange, the simulator process over its whole life
    // One more flash through TimingBus: where its wall time went.
    double inExchangesUs = 0, exchangeMedianUs = 0, exchangeMeanUs = 0, outsideUs = 0;
};

// Forwards to the transport under test and times every transmit; used for one extra,
// separately reported flash so that the timed flashes run on the bare transport.
class TimingBus : public qorvex::Bus {
public:
    explicit TimingBus(std::shared_ptr<qorvex::Bus> inner)
        : qorvex::Bus(inner->getType()), inner_(std::move(inner)) {
        times_.reserve(4096);
    }
    bool transmit(char* frame, int length, bool wait, int timeoutMs, int responseLength,
                  bool verbose) override {
        const auto t0 = Clock::now();
        const bool ok = inner_->transmit(frame, length, wait, timeoutMs, responseLength, verbose);
        times_.push_back(micros(Clock::now() - t0));
        bytesReceived = inner_->getBytesReceived();
        std::memcpy(rxBuffer, inner_->getRxBuffer(0), kRxClearSize);
        return ok;
    }
    bool receive(int length, int timeoutMs, bool crc, bool verbose) override {
        const bool ok = inner_->receive(length, timeoutMs, crc, verbose);
        bytesReceived = inner_->getBytesReceived();
        std::memcpy(rxBuffer, inner_->getRxBuffer(0), kRxClearSize);
        return ok;
    }
    uint64_t getId() override { return inner_->getId(); }
    std::string getDeviceName() override { return inner_->getDeviceName(); }
    void flushReceiveBuffer() override { inner_->flushReceiveBuffer(); }
    std::vector<double>& times() { return times_; }

private:
    std::shared_ptr<qorvex::Bus> inner_;
    std::vector<double> times_;
};

Flash measureFlash(Wait wait, bool busTime, int flashes) {
    std::vector<std::string> args{"--drives", std::to_string(kDrive)};
    if (busTime) args.push_back("--bus-time");
    qbench::SimProcess sim(args);
    Flash r;
    {
        qorvex::Kestrix k(qorvex::BAUD_1M, false, makeBus(wait, sim.ptyPath()));
        qorvex::Uploader uploader(&k, tornel_bin, tornel_bin_len);
        bool ok = true;
        {
            QuietStdout quiet;
            ok = uploader.perform(kDrive, false);  // warm-up, not timed
        }
        std::vector<double> walls;
        Usage used;
        for (int i = 0; i < flashes && ok; ++i) {
            QuietStdout quiet;
            const Usage u0 = usageNow();
            const auto t0 = Clock::now();
            ok = uploader.perform(kDrive, false);
            const auto t1 = Clock::now();
            const Usage u = usageNow() - u0;
            walls.push_back(micros(t1 - t0));
            used.cpuUs += u.cpuUs;
            used.voluntary += u.voluntary;
            used.involuntary += u.involuntary;
        }
        if (!ok) return r;
        // The median flash is the wall figure; CPU and switches are averaged over all.
        r.wallUs = median(walls);
        r.meanWallUs = mean(walls);
        r.usage = {used.cpuUs / flashes, used.voluntary / flashes, used.involuntary / flashes};
    }
    {
        // A separate adapter object on the same simulator, its transport wrapped.
        auto timing = std::make_shared<TimingBus>(makeBus(wait, sim.ptyPath()));
        qorvex::Kestrix k(qorvex::BAUD_1M, false, timing);
        qorvex::Uploader uploader(&k, tornel_bin, tornel_bin_len);
        timing->times().clear();
        QuietStdout quiet;
        const auto t0 = Clock::now();
        const bool ok = uploader.perform(kDrive, false);
        const double wall = micros(Clock::now() - t0);
        if (!ok) return r;
        const std::vector<double>& t = timing->times();
        for (double x : t) r.inExchangesUs += x;
        r.exchangeMedianUs = median(t);
        r.exchangeMeanUs = mean(t);
        r.outsideUs = wall - r.inExchangesUs;
    }
    // Every flash sends the same frames, the warm-up and the timed one included.
    const auto report = sim.stop();
    const double total = flashes + 2;
    r.exchanges = std::stod(report.at("generic")) / total;
    r.modelledUs = report.count("bus_us") ? std::stod(report.at("bus_us")) / total : 0;
    r.flashes = flashes;
    const Usage simUsage = fromRusage(sim.usage());
    const double allExchanges = std::stod(report.at("requests"));
    r.simulator = {simUsage.cpuUs / allExchanges, simUsage.voluntary / allExchanges,
                   simUsage.involuntary / allExchanges};
    r.ok = true;
    return r;
}

// ---- update loop -----------------------------------------------------------------------

struct Loop {
    bool ok = false;
    double cyclesPerSecond = 0;
    double libraryFrequency = 0;
    double cpuUsPerCycle = 0;
    double wakeupsPerCycle = 0;
    double cpuFraction = 0;
};

Loop measureLoop(Wait wait, int drives, double seconds) {
    std::string ids;
    for (int i = 0; i < drives; ++i) ids += (i ? "," : "") + std::to_string(kDrive + i);
    qbench::SimProcess sim({"--drives", ids});
    qorvex::Kestrix k(qorvex::BAUD_1M, false, makeBus(wait, sim.ptyPath()));
    for (int i = 0; i < drives; ++i)
        if (!qorvex::addTornelRetrying(k, uint16_t(kDrive + i), false)) return {};
    if (!k.begin()) return {};
    const Usage u0 = usageNow();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto t1 = Clock::now();
    const Usage u = usageNow() - u0;
    const double frequency = k.getActualCommunicationFrequency();
    // The loop stops by itself when an answer is missed.
    const bool stillRunning = k.loopRunning();
    k.end();
    Loop r;
    const double cycles = k.msgsSent;
    const double wallUs = micros(t1 - t0);
    r.ok = stillRunning && cycles > 0;
    r.cyclesPerSecond = cycles / (wallUs / 1e6);
    r.libraryFrequency = frequency;
    r.cpuUsPerCycle = u.cpuUs / cycles;
    r.wakeupsPerCycle = double(u.voluntary) / cycles;
    r.cpuFraction = u.cpuUs / wallUs;
    return r;
}

// ---- where the time of an update cycle goes ----------------------------------------------

// Median length of `pause` in a thread with timer slack `slackNs` (0: the default).
double pauseMedian(const std::function<void()>& pause, unsigned long slackNs, size_t samples) {
    double result = 0;
    std::thread([&] {
        if (slackNs != 0) ::prctl(PR_SET_TIMERSLACK, slackNs, 0UL, 0UL, 0UL);
        std::vector<double> t;
        t.reserve(samples);
        for (size_t i = 0; i < samples; ++i) {
            const auto t0 = Clock::now();
            pause();
            t.push_back(micros(Clock::now() - t0));
        }
        result = median(t);
    }).join();
    return result;
}

// Median time from sem_post in one thread to the return of sem_wait in another: half
// of a ping-pong round trip, as between the update loop's two threads.
double handOverMedian(size_t samples) {
    sem_t ping, pong;
    sem_init(&ping, 0, 0);
    sem_init(&pong, 0, 0);
    std::thread peer([&] {
        for (size_t i = 0; i < samples; ++i) {
            sem_wait(&ping);
            sem_post(&pong);
        }
    });
    std::vector<double> t;
    t.reserve(samples);
    for (size_t i = 0; i < samples; ++i) {
        const auto t0 = Clock::now();
        sem_post(&ping);
        sem_wait(&pong);
        t.push_back(micros(Clock::now() - t0) / 2);
    }
    peer.join();
    sem_destroy(&ping);
    sem_destroy(&pong);
    return median(t);
}

// ---- report ------------------------------------------------------------------------------

void heading(const char* text) { std::printf("\n%s\n", text); }

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void printBreakdown(const Flash& f) {
    std::printf(
        "  %-13s one more flash, timed per exchange: %.1f ms in exchanges (median %.2f us, mean "
        "%.2f us), %.1f ms between them (the uploader's pauses and output)\n",
        "", f.inExchangesUs / 1000, f.exchangeMedianUs, f.exchangeMeanUs, f.outsideUs / 1000);
    std::printf("  %-13s the simulator process: %.1f us CPU, %.2f wake-ups per request\n", "",
                f.simulator.cpuUs, f.simulator.voluntary);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

void printMachine() {
    utsname u{};
    ::uname(&u);
    std::printf("Machine: %s %s, %ld cores online; load average %s\n", u.sysname, u.release,
                ::sysconf(_SC_NPROCESSORS_ONLN), loadAverage().c_str());
}

// Holds the PM QoS CPU latency request at 0 while it lives (released on close).
class CpuLatencyHold {
public:
    CpuLatencyHold() {
        fd_ = ::open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
        const int32_t zero = 0;
        if (fd_ >= 0 && ::write(fd_, &zero, sizeof zero) != ssize_t(sizeof zero)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~CpuLatencyHold() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    bool defaultIdle = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            s.floorSamples = 2000;
            s.exchangeSamples = 1000;
            s.zeroDelayFlashes = 3;
            s.busTimeFlashes = 1;
            s.loopSeconds = 0.3;
        } else if (std::strcmp(argv[i], "--default-idle") == 0) {
            defaultIdle = true;
        } else {
            std::fprintf(stderr, "usage: perf_bench [--quick] [--default-idle]\n");
            return 2;
        }
    }
    std::unique_ptr<CpuLatencyHold> hold;
    if (!defaultIdle) hold = std::make_unique<CpuLatencyHold>();
    std::printf("Host exchange path against the simulated adapter (kestrix-sim) over a pty\n");
    printMachine();
    std::printf("Idle CPUs: %s\n", hold && hold->held()
                                       ? "polling (PM QoS CPU latency held at 0 for this run)"
                                       : "the platform's default idle behaviour");

    heading("Raw pty floor (echo peer in its own process, blocking reads)");
    const Floor floor = measureFloor(kGenericRequest, kFloorAnswer, s.floorSamples);
    const Floor floor66 = measureFloor(kGenericRequest, kSimAnswer, s.floorSamples);
    for (const Floor* f : {&floor, &floor66})
        std::printf(
            "  69-byte request, %2d-byte answer: median %6.2f us   p99 %7.2f us   mean %6.2f us;"
            " CPU per round trip: host %.1f us, peer %.1f us\n",
            f == &floor ? kFloorAnswer : kSimAnswer, f->median, f->p99, f->mean, f->hostCpuUs,
            f->peerCpuUs);

    // The same echo peer, the host waiting as the transports do: what the wait itself
    // and the drop of stale input before each request add to a round trip.
    const Floor polled =
        measureFloor(kGenericRequest, kSimAnswer, s.floorSamples / 2, 0, HostWait::PollThenRead);
    const Floor flushed =
        measureFloor(kGenericRequest, kSimAnswer, s.floorSamples / 2, 0, HostWait::FlushPollRead);
    std::printf("  66-byte answer, host in ppoll then read:          median %6.2f us (+%.2f us)\n",
                polled.median, polled.median - floor66.median);
    std::printf("  66-byte answer, tcflush, then ppoll and read:     median %6.2f us (+%.2f us)\n",
                flushed.median, flushed.median - floor66.median);

    const Wait waits[] = {Wait::Event, Wait::Polling};

    heading(
        "One generic-frame exchange through qorvex::Kestrix (64-byte data frame, answer \"OK\")");
    for (Wait w : waits) {
        const Exchange e = guarded<Exchange>([&] { return measureExchange(w, s.exchangeSamples); });
        if (!e.ok) {
            std::printf("  %-13s exchange failed\n", waitName(w));
            continue;
        }
        std::printf("  %-13s median %7.2f us = %5.2f x floor   p99 %7.2f us = %5.2f x floor",
                    waitName(w), e.median, e.median / floor.median, e.p99, e.p99 / floor.median);
        if (w == Wait::Event)
            std::printf("   [target median <= 1.3 x: %s]", verdict(e.median <= 1.3 * floor.median));
        std::printf("\n");
    }

    heading("Whole flash of the built-in image, zero-delay simulator");
    std::printf("  image %u bytes\n", unsigned(tornel_bin_len));
    for (Wait w : waits) {
        const Flash f = guarded<Flash>([&] { return measureFlash(w, false, s.zeroDelayFlashes); });
        if (!f.ok) {
            std::printf("  %-13s flash failed\n", waitName(w));
            continue;
        }
        const double planned = kPlannedExchanges * floor.median;
        std::printf(
            "  %-13s %6.1f ms median flash (%d flashes, %.0f exchanges each) = %5.2f x (%d x floor)"
            ", %5.2f x (exchanges x floor)",
            waitName(w), f.wallUs / 1000, f.flashes, f.exchanges, f.wallUs / planned,
            kPlannedExchanges, f.wallUs / (f.exchanges * floor.median));
        if (w == Wait::Event)
            std::printf("   [target <= 1.3 x: %s]", verdict(f.wallUs <= 1.3 * planned));
        std::printf("\n");
        std::printf(
            "  %-13s CPU %5.1f %% of wall (%.1f us per exchange), %.2f wake-ups (voluntary switches) "
            "and %.2f involuntary switches per exchange\n",
            "", 100 * f.usage.cpuUs / f.meanWallUs, f.usage.cpuUs / f.exchanges,
            f.usage.voluntary / f.exchanges, f.usage.involuntary / f.exchanges);
        printBreakdown(f);
    }

    heading("Whole flash, simulator modelling CAN-FD bus time at 1 Mbit/s");
    for (Wait w : waits) {
        const Flash f = guarded<Flash>([&] { return measureFlash(w, true, s.busTimeFlashes); });
        if (!f.ok || f.modelledUs <= 0) {
            std::printf("  %-13s flash failed\n", waitName(w));
            continue;
        }
        const double ratio = f.wallUs / f.modelledUs;
        const double cpu = f.usage.cpuUs / f.meanWallUs;
        const double wakeups = f.usage.voluntary / f.exchanges;
        std::printf(
            "  %-13s %7.1f ms median flash, modelled %7.1f ms: wall = %6.4f x modelled "
            "(%.1f us over per exchange)\n",
            waitName(w), f.wallUs / 1000, f.modelledUs / 1000, ratio,
            (f.wallUs - f.modelledUs) / f.exchanges);
        std::printf(
            "  %-13s CPU %5.2f %% of wall (%.1f us per exchange), %.2f wake-ups and %.2f "
            "involuntary switches per exchange\n",
            "", 100 * cpu, f.usage.cpuUs / f.exchanges, wakeups, f.usage.involuntary / f.exchanges);
        printBreakdown(f);
        if (w == Wait::Event) {
            std::printf(
                "  %-13s [targets: wall <= 1.02 x: %s; CPU <= 5 %%: %s; <= 2 wake-ups: %s]\n", "",
                verdict(ratio <= 1.02), verdict(cpu <= 0.05), verdict(wakeups <= 2));
            // What the platform alone adds to an exchange whose answer comes after a wait
            // as long as a modelled data frame: the echo peer holding its answer back.
            const long hold = std::lround(f.modelledUs / f.exchanges);
            const Floor held = measureFloor(kGenericRequest, kSimAnswer, s.floorSamples / 10, hold);
            std::printf(
                "  %-13s echo peer holding each answer back %ld us: median round trip %.2f us, "
                "%.2f us over the hold (%.4f x)\n",
                "", hold, held.median, held.median - double(hold), held.median / double(hold));
        }
    }

    heading(
        "Update loop: cycles per second against the raw round-trip rate for the same frame size");
    for (int drives : {1, 4, 16}) {
        const size_t bytes = 1 + 36 * size_t(drives);
        const Floor raw = measureFloor(bytes, bytes, s.floorSamples / 2);
        const double rawRate = 1e6 / raw.mean;
        std::printf("  %2d drive(s), %3zu-byte frames: raw round trip %6.2f us mean = %7.0f /s\n",
                    drives, bytes, raw.mean, rawRate);
        for (Wait w : waits) {
            const Loop l = guarded<Loop>([&] { return measureLoop(w, drives, s.loopSeconds); });
            if (!l.ok) {
                std::printf("  %-13s update loop did not run, or stopped on a missed answer\n",
                            waitName(w));
                continue;
            }
            std::printf(
                "  %-13s %7.0f cycles/s = %5.3f x raw (%.1f us per cycle; library's own figure "
                "%.0f /s); CPU %5.1f %% of a core, %.1f us and %.2f wake-ups per cycle",
                waitName(w), l.cyclesPerSecond, l.cyclesPerSecond / rawRate,
                1e6 / l.cyclesPerSecond, l.libraryFrequency, 100 * l.cpuFraction, l.cpuUsPerCycle,
                l.wakeupsPerCycle);
            if (w == Wait::Event)
                std::printf("   [target >= 0.9 x: %s]",
                            verdict(l.cyclesPerSecond >= 0.9 * rawRate));
            std::printf("\n");
        }
    }

    heading("Pauses and hand-overs on this machine (medians)");
    const double handOver = handOverMedian(s.floorSamples / 2);
    const size_t pauses = s.floorSamples / 10;
    const auto loopPause = [] { std::this_thread::sleep_for(std::chrono::microseconds(20)); };
    const auto pollPause = [] { ::usleep(1); };
    std::printf("  semaphore hand-over between two threads:           %7.2f us (two per cycle)\n",
                handOver);
    std::printf("  the loop's 20 us pause, default timer slack:       %7.2f us\n",
                pauseMedian(loopPause, 0, pauses));
    std::printf("  the loop's 20 us pause, timer slack 1 ns:          %7.2f us\n",
                pauseMedian(loopPause, 1, pauses));
    std::printf("  usleep(1) of the polling wait, default timer slack: %6.2f us\n",
                pauseMedian(pollPause, 0, pauses));
    const auto pagePause = [] { ::usleep(50); };
    const double page = pauseMedian(pagePause, 0, pauses);
    std::printf(
        "  usleep(50) after each page's write command:        %7.2f us (x 43 = %.2f ms per flash)\n",
        page, 43 * page / 1000);
    std::printf("\nLoad average at the end: %s\n", loadAverage().c_str());
    return 0;
}
