// kestrix-sim: serves a simulated adapter with its drives on a pseudo-terminal until
// standard input ends or a termination signal arrives, then writes its report.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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

void onSignal(int) {
    const char b = 1;
    ssize_t w = ::write(gSignalPipe, &b, 1);
    (void)w;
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
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int status = 0;
    {
        ksim::PtyLink link(sim, options.framing);
        std::cout << "PTY " << link.slavePath() << "\n"
                  << "SERIAL " << sim.serial() << std::endl;

        for (bool done = false; !done;) {
            pollfd fds[2] = {{sigPipe[0], POLLIN, 0}, {options.watchStdin ? 0 : -1, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[0].revents & POLLIN) done = true;
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                char buf[256];
                ssize_t n = ::read(0, buf, sizeof buf);
                if (n <= 0) done = true;  // end of input (or a dead descriptor)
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
