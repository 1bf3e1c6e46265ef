/*
 * Starts a program under forkpty with a hand-built cooked termios and collects everything it
 * writes until the terminal's other side closes or the bound passes. It then reaps the program and
 * reads the settings again. sameUserSettings compares only the flags and fields a user would
 * notice.
 */
#include "support/terminal_run.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace qtest {

TerminalRun runOnTerminal(const std::vector<std::string>& argv, int boundSeconds) {
    std::vector<char*> args;
    // The pointers stay valid while argv lives; execv needs the list ended by nullptr.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // A fresh terminal as a shell leaves it: canonical input, echo, signals, output
    // processing.
    termios cooked{};
    cooked.c_iflag = ICRNL | IXON;
    cooked.c_oflag = OPOST | ONLCR;
    cooked.c_cflag = CS8 | CREAD;
    cooked.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN;
    // 3 and 4 are Ctrl-C and Ctrl-D.
    cooked.c_cc[VINTR] = 3;
    cooked.c_cc[VEOF] = 4;
    cooked.c_cc[VMIN] = 1;
    cfsetispeed(&cooked, B38400);
    cfsetospeed(&cooked, B38400);

    int master = -1;
    // forkpty makes the new slave the child's controlling terminal and its three standard streams,
    // with `cooked` applied.
    const pid_t child = forkpty(&master, nullptr, &cooked, nullptr);
    if (child < 0) throw std::runtime_error("forkpty failed");
    if (child == 0) {
        // execv searches no PATH, so argv[0] must be a path; 127 reports a failed exec.
        execv(args[0], args.data());
        _exit(127);
    }

    TerminalRun run;
    tcgetattr(master, &run.before);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(boundSeconds);
    char buffer[4096];
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            run.boundReached = true;
            kill(child, SIGKILL);
            break;
        }
        pollfd p{master, POLLIN, 0};
        // The 200 ms poll lets the deadline be checked about five times a second, even when
        // nothing is written.
        if (poll(&p, 1, 200) < 0 && errno != EINTR) break;
        if (p.revents == 0) continue;
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO: every descriptor on the terminal's side is closed
        run.output.append(buffer, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The settings are read after the program ended but before the master is closed.
    tcgetattr(master, &run.after);
    close(master);
    // A program killed by SIGKILL (9) gives 137.
    run.status = WIFEXITED(status)     ? WEXITSTATUS(status)
                 : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                       : -1;
    return run;
}

bool sameUserSettings(const termios& a, const termios& b) {
    // Of c_cflag only character size, parity and stop bits count, so differences such as receiver
    // enable are ignored.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
           (a.c_cflag & (CSIZE | PARENB | CSTOPB)) == (b.c_cflag & (CSIZE | PARENB | CSTOPB)) &&
           a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

}  // namespace qtest
