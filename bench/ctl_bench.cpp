// tornelctl against its targets, each figure beside its reference in the same run:
//
// - watch: update-loop cycles per second of `tornelctl watch --csv` next to the library's
//   own loop without the tool (a child process running only begin/end on the same
//   simulated adapter), with 1 and 16 drives; the CSV's rows checked against the cycles;
//   and the tool's own CPU (display, recording), two ways: the CPU per cycle of the whole
//   tool above the library loop's, at the tool's loop rate (end to end, but the difference
//   of two noisy figures), and the thread CPU time of the recording itself (the response
//   callback's copy and the CSV writer) per row, at the rows per second of that rate.
// - flash --all-adapters: 4 simulated adapters of 3 drives each against 1 adapter of 3
//   drives, through scripts/sim-run, with the simulator modelling CAN-FD bus time (as
//   real drives take it) and without (every exchange as fast as the host goes).
//
// usage: ctl_bench [WATCH_SECONDS [REPEATS [watch|flash]]]   (default 3 s, 5 repeats, both;
//        each figure the median of its repeats)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <qorvex/driver/kestrix.hpp>
#include <qorvex/driver/tornel.hpp>
#include <qorvex/transport/usbDevice.hpp>

#include "bench/patient_usb.hpp"
#include "ctl/recorder.hpp"

#ifndef TORNELCTL_PATH
#error "ctl_bench runs tornelctl: configure with QORVEX_BUILD_TORNELCTL=ON"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Runs repeated because a set-up exchange was lost; said at the end.
int retried = 0;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds(const rusage& usage) {
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// A number that follows `"key":` in a JSON text; NaN when absent.
double jsonNumber(const std::string& json, const std::string& key) {
    const std::size_t at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return std::nan("");
    return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

struct Child {
    std::string out;
    std::string err;  // its last line
    int status = -1;
    rusage usage{};
};

// Runs `argv` with standard output captured and standard error to /dev/null.
Child run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    FILE* err = std::tmpfile();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(fileno(err), 2);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    Child child;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
        child.out.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    std::rewind(err);
    while (std::fgets(buffer, sizeof buffer, err)) child.err = buffer;
    std::fclose(err);
    int status = 0;
    wait4(pid, &status, 0, &child.usage);
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return child;
}

// kestrix-sim as its own process, stopped (end of its input) when this goes.
class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& options) {
        std::vector<std::string> argv = {KESTRIX_SIM_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        input_ = in[1];
        FILE* lines = fdopen(out[0], "r");
        char line[256];
        while (std::fgets(line, sizeof line, lines)) {
            if (std::strncmp(line, "PTY ", 4) == 0)
                pty_ = std::string(line + 4, std::strcspn(line + 4, "\n"));
            if (std::strncmp(line, "SERIAL ", 7) == 0) break;
        }
        std::fclose(lines);
        if (pty_.empty()) throw std::runtime_error("kestrix-sim did not start");
    }
    ~SimProcess() {
        close(input_);
        int status = 0;
        rusage usage{};
        wait4(pid_, &status, 0, &usage);
    }
    const std::string& pty() const { return pty_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    std::string pty_;
};

// The library's loop alone: a child process that lists the drives, runs the loop for
// `span` and ends it. Its CPU comes from wait4; the rate from its own clock.
struct LoopFigures {
    double rate = 0;         // cycles per second
    double cpuPerCycle = 0;  // seconds of CPU of the whole process, per cycle
    double rows = 0;         // CSV rows (tool only)
    double cycles = 0;
};

using qbench::PatientUsb;

LoopFigures libraryLoopOnce(const std::string& pty, int drives, double span) {
    int result[2];
    if (pipe(result) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        close(result[0]);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        double figures[2] = {0, 0};
        try {
            qorvex::Kestrix k(qorvex::BAUD_1M, false, std::make_shared<PatientUsb>(pty));
            for (int i = 0; i < drives; ++i)
                if (!qorvex::addTornelRetrying(k, static_cast<uint16_t>(10 + i), false)) _exit(3);
            const auto start = Clock::now();
            if (!k.begin()) _exit(4);
            std::this_thread::sleep_for(std::chrono::duration<double>(span));
            const uint32_t sent = k.msgsSent.load();
            const auto stop = Clock::now();
            k.end();
            figures[0] = sent;
            figures[1] = seconds(stop - start);
        } catch (...) {
            _exit(5);
        }
        if (write(result[1], figures, sizeof figures) != sizeof figures) _exit(6);
        _exit(0);
    }
    close(result[1]);
    double figures[2] = {0, 0};
    const ssize_t got = read(result[0], figures, sizeof figures);
    close(result[0]);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (got != sizeof figures || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the library loop failed (status " +
                                 std::to_string(WEXITSTATUS(status)) + ")");
    LoopFigures f;
    f.cycles = figures[0];
    f.rate = figures[0] / figures[1];
    f.cpuPerCycle = cpuSeconds(usage) / figures[0];
    return f;
}

LoopFigures libraryLoop(const std::string& pty, int drives, double span) {
    for (int attempt = 0;; ++attempt) {
        try {
            return libraryLoopOnce(pty, drives, span);
        } catch (const std::exception&) {
            if (attempt == 4) throw;
            ++retried;
        }
    }
}

std::size_t countLines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::size_t lines = 0;
    char buffer[1 << 16];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        lines += static_cast<std::size_t>(std::count(buffer, buffer + in.gcount(), '\n'));
    return lines;
}

LoopFigures toolWatch(const std::string& pty, int drives, double span, const std::string& csv) {
    std::vector<std::string> argv = {TORNELCTL_PATH, "--port", pty, "--json", "watch"};
    for (int i = 0; i < drives; ++i) argv.push_back(std::to_string(10 + i));
    argv.push_back("--duration");
    argv.push_back(std::to_string(span));
    if (!csv.empty()) {
        argv.push_back("--csv");
        argv.push_back(csv);
    }
    // A run that lost an answer to a busy machine (the library waits 10 ms for some)
    // is run again; what is measured is the loop, not the set-up.
    Child child;
    for (int attempt = 0; attempt < 5; ++attempt) {
        child = run(argv);
        if (child.status == 0) break;
        ++retried;
    }
    if (child.status != 0)
        throw std::runtime_error("tornelctl watch failed (status " + std::to_string(child.status) +
                                 "): " + child.err);
    LoopFigures f;
    f.cycles = jsonNumber(child.out, "cycles");
    f.rate = f.cycles / jsonNumber(child.out, "duration_s");
    f.cpuPerCycle = cpuSeconds(child.usage) / f.cycles;
    if (!csv.empty()) {
        f.rows = static_cast<double>(countLines(csv) - 1);
        std::remove(csv.c_str());
    }
    return f;
}

double threadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// CPU seconds per CSV row of the recording: on the decoding thread (the state copied out
// of the drive record, as the response callback does, and pushed) and on the writer.
struct RowCost {
    double callback = 0;
    double writer = 0;
};

RowCost recordingCost(int drives) {
    const std::string path = "/tmp/ctl_bench_rows_" + std::to_string(getpid()) + ".csv";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<uint16_t> ids;
    std::vector<qorvex::Tornel> records;
    for (int i = 0; i < drives; ++i) {
        ids.push_back(static_cast<uint16_t>(10 + i));
        records.emplace_back(static_cast<uint16_t>(10 + i));
    }
    const uint32_t cycles = 2000000 / static_cast<uint32_t>(drives);
    tornelctl::Recorder recorder(fd, false, ids);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const double pushStart = threadCpu();
    recorder.start();
    for (uint32_t c = 1; c <= cycles; ++c) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        for (int i = 0; i < drives; ++i) {
            const qorvex::Tornel::State state = records[static_cast<std::size_t>(i)].getState();
            tornelctl::Sample sample;
            sample.timeUs = now.tv_sec * 1000000LL + now.tv_nsec / 1000;
            sample.cycle = c;
            sample.id = ids[static_cast<std::size_t>(i)];
            sample.position = state.position + static_cast<float>(c) * 0.001f;
            sample.velocity = state.velocity - static_cast<float>(c) * 0.0007f;
            sample.torque = 0.125f;
            sample.temperature = 31;
            recorder.push(sample);
        }
    }
    const double pushed = threadCpu() - pushStart;
    recorder.finish();
    getrusage(RUSAGE_SELF, &after);
    close(fd);
    std::remove(path.c_str());
    const double rows = static_cast<double>(cycles) * drives;
    RowCost cost;
    cost.callback = pushed / rows;
    cost.writer = (cpuSeconds(after) - cpuSeconds(before) - pushed) / rows;
    return cost;
}

void watchFigures(double span, int repeats) {
    std::printf(
        "watch: cycles per second with --csv against the library's own loop, side by side\n");
    for (const int drives : {1, 16}) {
        std::vector<std::string> options = {"--drives"};
        std::string ids;
        for (int i = 0; i < drives; ++i) ids += (i ? "," : "") + std::to_string(10 + i);
        options.push_back(ids);
        SimProcess sim(options);
        const std::string csv = "/tmp/ctl_bench_" + std::to_string(getpid()) + ".csv";
        std::vector<double> libRate, libCpu, toolRate, toolCpu, plainRate, plainCpu, ratio;
        bool rowsOk = true;
        double rows = 0, cycles = 0;
        for (int r = 0; r < repeats; ++r) {
            // Turn about, so that a change of the machine's load falls on both.
            LoopFigures lib, tool, plain;
            if (r % 2 == 0) {
                lib = libraryLoop(sim.pty(), drives, span);
                tool = toolWatch(sim.pty(), drives, span, csv);
                plain = toolWatch(sim.pty(), drives, span, "");
            } else {
                plain = toolWatch(sim.pty(), drives, span, "");
                tool = toolWatch(sim.pty(), drives, span, csv);
                lib = libraryLoop(sim.pty(), drives, span);
            }
            libRate.push_back(lib.rate);
            libCpu.push_back(lib.cpuPerCycle);
            toolRate.push_back(tool.rate);
            toolCpu.push_back(tool.cpuPerCycle);
            plainRate.push_back(plain.rate);
            plainCpu.push_back(plain.cpuPerCycle);
            ratio.push_back(tool.rate / lib.rate);
            rowsOk = rowsOk && tool.rows == tool.cycles * drives;
            rows += tool.rows;
            cycles += tool.cycles;
        }
        const double own = (median(toolCpu) - median(libCpu)) * median(toolRate) * 100;
        const double ownPlain = (median(plainCpu) - median(libCpu)) * median(plainRate) * 100;
        std::printf("  %2d drive(s): library loop %7.0f cycles/s (CPU %5.1f us/cycle)\n", drives,
                    median(libRate), median(libCpu) * 1e6);
        std::printf(
            "               watch --csv  %7.0f cycles/s (CPU %5.1f us/cycle) = %.3f x library (median of ratios)  [target >= 0.95: %s]\n",
            median(toolRate), median(toolCpu) * 1e6, median(ratio),
            median(ratio) >= 0.95 ? "met" : "MISSED");
        std::printf(
            "               watch        %7.0f cycles/s (CPU %5.1f us/cycle) without recording\n",
            median(plainRate), median(plainCpu) * 1e6);
        std::printf("               CSV rows %.0f = cycles %.0f x %d drive(s) in every run: %s\n",
                    rows, cycles, drives, rowsOk ? "yes" : "NO");
        const RowCost cost = recordingCost(drives);
        const double recording = (cost.callback + cost.writer) * median(toolRate) * drives * 100;
        std::printf(
            "               tool's own CPU at its loop rate, whole tool above the library loop: %.1f %% of one core with --csv, %.1f %% without\n",
            own, ownPlain);
        std::printf(
            "               recording alone: %.0f ns per row on the loop thread + %.0f ns on the writer = %.1f %% of one core at %.0f rows/s  [target <= 10 %%: %s]\n",
            cost.callback * 1e9, cost.writer * 1e9, recording, median(toolRate) * drives,
            std::max(own, recording) <= 10 ? "met" : "MISSED");
    }
}

// elapsed_s of `tornelctl --json flash --all --all-adapters` on `adapters` simulated adapters.
double flashSeconds(int adapters, bool busTime) {
    std::vector<std::string> argv = {"/bin/bash",  QORVEX_SOURCE_DIR "/scripts/sim-run",
                                     "--sim-bin",  KESTRIX_SIM_PATH,
                                     "--adapters", std::to_string(adapters),
                                     "--sim",      "--drives 10,11,12"};
    if (busTime) {
        argv.push_back("--sim-arg");
        argv.push_back("--bus-time");
    }
    for (const char* a : {"--", TORNELCTL_PATH, "--json", "flash", "--all", "--all-adapters"})
        argv.push_back(a);
    Child child;
    for (int attempt = 0; attempt < 5; ++attempt) {
        child = run(argv);
        if (child.status == 0) break;
        ++retried;
    }
    if (child.status != 0 || child.out.find("\"ok\":true") == std::string::npos)
        throw std::runtime_error("flash on " + std::to_string(adapters) +
                                 " adapters failed (status " + std::to_string(child.status) +
                                 "): " + child.err);
    return jsonNumber(child.out, "elapsed_s");
}

void flashFigures(int repeats) {
    std::printf(
        "flash --all --all-adapters: 4 adapters of 3 drives against 1 adapter of 3 drives\n");
    for (const bool busTime : {true, false}) {
        std::vector<double> one, four, ratio;
        for (int r = 0; r < repeats; ++r) {
            double a = 0, b = 0;
            if (r % 2 == 0) {
                a = flashSeconds(1, busTime);
                b = flashSeconds(4, busTime);
            } else {
                b = flashSeconds(4, busTime);
                a = flashSeconds(1, busTime);
            }
            one.push_back(a);
            four.push_back(b);
            ratio.push_back(b / a);
        }
        std::printf(
            "  %s: 1 adapter %6.2f s, 4 adapters %6.2f s = %.3f x  %s\n",
            busTime ? "CAN-FD bus time modelled" : "no bus time (host-bound) ", median(one),
            median(four), median(ratio),
            busTime ? (median(ratio) <= 1.3 ? "[target <= 1.3: met]" : "[target <= 1.3: MISSED]")
                    : "");
    }
}

// Idle CPUs poll instead of halting while this lives, when allowed (root), as in
// perf_bench: on a virtual machine waking a halted CPU takes tens of microseconds.
class CpuLatencyHold {
public:
    CpuLatencyHold() {
        fd_ = open("/dev/cpu_dma_latency", O_WRONLY | O_CLOEXEC);
        const int32_t zero = 0;
        if (fd_ >= 0 && write(fd_, &zero, sizeof zero) != static_cast<ssize_t>(sizeof zero)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~CpuLatencyHold() {
        if (fd_ >= 0) close(fd_);
    }
    CpuLatencyHold(const CpuLatencyHold&) = delete;
    CpuLatencyHold& operator=(const CpuLatencyHold&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
    const double span = argc > 1 ? std::atof(argv[1]) : 3.0;
    const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    std::signal(SIGPIPE, SIG_IGN);
    // Each line as soon as it is measured, also into a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const CpuLatencyHold idle;
    std::printf(
        "tornelctl against its targets; %d core(s) online; load average %s; idle CPUs %s\n\n",
        static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), loadAverage().c_str(),
        idle.held() ? "polling" : "left alone");
    const std::string only = argc > 3 ? argv[3] : "";
    try {
        if (only != "flash") watchFigures(span, repeats);
        if (only.empty()) std::printf("\n");
        if (only != "watch") flashFigures(repeats);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ctl_bench: %s\n", e.what());
        return 1;
    }
    std::printf("\nload average at the end: %s; runs repeated after a lost set-up answer: %d\n",
                loadAverage().c_str(), retried);
    return 0;
}
