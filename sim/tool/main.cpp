// kestrix-sim: serves a simulated adapter with its drives on a pseudo-terminal until
// standard input ends or a termination signal arrives, then writes its report.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "sim/options.hpp"
#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"

namespace {

int gSignalPipe = -1;

// What the signal pipe carries: a request to end, or word that the process was continued
// (a shell's `fg` or `bg`), after which it may have moved into or out of the foreground.
constexpr char kEnd = 'E';
constexpr char kContinued = 'C';

void onEndSignal(int) {
    const char b = kEnd;
    ssize_t w = ::write(gSignalPipe, &b, 1);
    (void)w;
}

void onContinue(int) {
    const char b = kContinued;
    ssize_t w = ::write(gSignalPipe, &b, 1);
    (void)w;
}

// Whether standard input may be read now. A pipe or a file always (that is how sim-run
// and the tests end the simulator). A terminal only while this process is in its
// foreground group: a background job that reads its controlling terminal is stopped by
// the kernel, and a stopped simulator answers nothing and ignores SIGTERM until
// continued. A terminal that is not ours to control (tcgetpgrp fails) stops no one.
bool mayReadInput() {
    if (!::isatty(0)) return true;
    const pid_t foreground = ::tcgetpgrp(0);
    return foreground < 0 || foreground == ::getpgrp();
}

bool writeImages(const ksim::Simulator& sim, const std::string& dir) {
    bool ok = true;
    for (uint16_t id : sim.driveIds()) {
        std::ofstream f(dir + "/drive-" + std::to_string(id) + ".bin", std::ios::binary);
        ksim::Bytes image = sim.image(id);
        f.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        ok = ok && bool(f);
    }
    return ok;
}

int run(const std::vector<std::string>& args) {
    ksim::SimOptions options;
    std::string error;
    if (!ksim::parseOptions(args, options, error)) {
        std::cerr << "kestrix-sim: " << error << "\n"
                  << "Try 'kestrix-sim --help'.\n";
        return 2;
    }
    if (options.help) {
        std::cout << ksim::usageText();
        return 0;
    }

    ksim::Simulator sim(options.adapter);
    for (auto& d : options.drives) sim.addDrive(d);
    for (auto& f : options.faults) sim.addFault(f);

    int sigPipe[2];
    if (::pipe2(sigPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::cerr << "kestrix-sim: pipe: " << std::strerror(errno) << "\n";
        return 1;
    }
    gSignalPipe = sigPipe[1];
    struct sigaction sa {};
    sa.sa_handler = onEndSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
    sa.sa_handler = onContinue;
    ::sigaction(SIGCONT, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Terminal I/O must never stop the simulator: in the background a read of the
    // terminal then fails with EIO (and is not taken as the end of input), and its lines
    // reach a terminal set to `stty tostop` all the same.
    ::signal(SIGTTIN, SIG_IGN);
    ::signal(SIGTTOU, SIG_IGN);

    int status = 0;
    {
        ksim::PtyLink link(sim, options.framing);
        std::cout << "PTY " << link.slavePath() << "\n"
                  << "SERIAL " << sim.serial() << std::endl;

        // Re-read after each SIGCONT: only then can the process have changed groups.
        bool readInput = options.watchStdin && mayReadInput();
        for (bool done = false; !done;) {
            pollfd fds[2] = {{sigPipe[0], POLLIN, 0}, {readInput ? 0 : -1, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents & POLLIN) {
                char signals[64];
                const ssize_t n = ::read(sigPipe[0], signals, sizeof signals);
                for (ssize_t i = 0; i < n; ++i) done = done || signals[i] == kEnd;
                readInput = options.watchStdin && mayReadInput();
            }
            if (!done && readInput && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[256];
                const ssize_t n = ::read(0, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EIO && !mayReadInput()) {
                    // Sent to the background between poll and read: wait for SIGCONT.
                    readInput = false;
                } else if (n <= 0) {
                    done = true;  // end of input (or a dead descriptor)
                }
            }
        }
    }

    if (!options.reportPath.empty()) {
        std::ofstream f(options.reportPath);
        f << sim.report();
        if (!f) {
            std::cerr << "kestrix-sim: cannot write report " << options.reportPath << "\n";
            status = 1;
        }
    }
    if (!options.imageDir.empty() && !writeImages(sim, options.imageDir)) {
        std::cerr << "kestrix-sim: cannot write images to " << options.imageDir << "\n";
        status = 1;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // A descriptor 0-2 closed at start would be taken by the pty or the signal pipe, and
    // the simulator's own output would then go there.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ::open("/dev/null", O_RDWR) != fd) {
            return 1;
        }
    }
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "kestrix-sim: " << e.what() << "\n";
        return 1;
    }
}
