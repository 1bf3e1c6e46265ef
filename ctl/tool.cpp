#include "ctl/tool.hpp"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <exception>

#include <qorvex/transport/stop_request.hpp>

#include "ctl/commands.hpp"
#include "ctl/console.hpp"
#include "ctl/options.hpp"
#include "ctl/status.hpp"

namespace tornelctl {
namespace {

// 0 until SIGINT, SIGTERM or SIGHUP arrives, then its number. Written by the handler only, on
// whichever thread the signal reaches; read by any thread. A lock-free atomic, so both
// the handler and the other threads may touch it.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set in a signal handler");
// The same request in the form the library's waits read (adapter search, device-manager
// queries, long answer waits), so Ctrl-C does not sit out a USB search.
volatile std::sig_atomic_t libraryStop = 0;

extern "C" void recordStop(int signalNumber) {
    // The handler may interrupt a call whose errno the interrupted code reads next.
    const int savedErrno = errno;
    stopSignal.store(signalNumber);
    libraryStop = signalNumber;
    errno = savedErrno;
}

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = recordStop;
    sigemptyset(&action.sa_mask);
    // Restarted where the system allows, so that a device-manager query is not cut
    // short; timed waits still end at once and look at the flag.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal or ssh session: ended in the same order as SIGTERM (the page
    // being written is finished, the loop ended, the drives disabled), status 129.
    sigaction(SIGHUP, &action, nullptr);
    qorvex::setStopRequestFlag(&libraryStop);
}

void writeAll(int fd, const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n <= 0) return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

int runTool(int argc, const char* const argv[]) {
    // A closed output pipe shows as EPIPE instead of killing the tool mid-command, which
    // would leave a watch's drives enabled; the console turns it into a stop.
    signal(SIGPIPE, SIG_IGN);
    const Parsed parsed = parseCommandLine(argc, argv);
    if (!parsed.run) {
        writeAll(STDOUT_FILENO, parsed.out);
        writeAll(STDERR_FILENO, parsed.err);
        return parsed.status;
    }
    const Options& options = parsed.options;
    try {
        pointLibraryLog(options.global.verbose);
        Console::Settings settings;
        settings.json = options.global.json;
        settings.quiet = options.global.quiet;
        settings.color = colorWanted(STDOUT_FILENO, options.global.noColor);
        Console console(STDOUT_FILENO, STDERR_FILENO, settings);
        installStopHandlers();
        return runCommand(options, console, &stopSignal);
    } catch (const Failure& failure) {
        writeAll(STDERR_FILENO, std::string("tornelctl: ") + failure.what() + "\n");
        return failure.status();
    }
}

}  // namespace tornelctl
