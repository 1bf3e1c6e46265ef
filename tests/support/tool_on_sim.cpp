/*
 * Runs the built tool under a bash script from the build tree that starts the simulator with an
 * image directory and a report path, and captures the tool's output through a pipe. Afterwards it
 * collects the report and any drive-N.bin images, then removes the temporary directory.
 * runCapturing does the process work: the child leads its own group, the output is watched for a
 * trigger text that sends a signal, and a deadline is enforced by SIGKILL on the group.
 * simRunUnavailable returns an empty string when everything needed is present, otherwise the
 * reason.
 */
#include "support/tool_on_sim.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/exec_args.hpp"

namespace qtest {
namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A missing file yields an empty string.
    text << in.rdbuf();
    return text.str();
}

bool executable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Parent pid of every process, read from /proc.
std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> result;
    DIR* proc = opendir("/proc");
    if (!proc) return result;
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        // Names that are not numbers, such as "self", give 0 from atoi and are skipped.
        if (pid <= 0) continue;
        const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        // The command name in parentheses may hold spaces or ')', so the last ')' is used. For "42
        // (a b) S 1 ..." the rest reads "S 1 ...", giving state 'S' and ppid 1.
        const size_t close = stat.rfind(')');
        // A process gone between readdir and the read gives an empty stat and is skipped.
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        result[pid] = ppid;
    }
    closedir(proc);
    return result;
}

// The tool's process among the descendants of `root`.
pid_t findTool(pid_t root) {
    const auto tree = parents();
    for (const auto& [pid, ppid] : tree) {
        (void)ppid;
        // comm holds the process name followed by a newline.
        if (readFile("/proc/" + std::to_string(pid) + "/comm") != "tolvane\n") continue;
        // Walks up the parent chain until `root`, pid 1 or an unknown pid is reached; the first
        // match in pid order wins.
        for (pid_t p = pid; p > 1;) {
            const auto it = tree.find(p);
            if (it == tree.end()) break;
            if (it->second == root) return pid;
            p = it->second;
        }
    }
    return -1;
}

// Runs `argv` with stdout on a pipe; optionally signals the tool once `signalAfter`
// appeared. Returns the output and the exit status (128 + N when killed by N).
struct Trigger {
    std::string after;   // text on the output that sets it off; empty: never
    int signal = 0;      // 0: none
    bool group = false;  // to the whole process group rather than the tool
    // Stops reading right after the trigger, so the run's end is waited for on the process rather
    // than on end of output.
    bool closeOutput = false;
};

ToolResult runCapturing(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const Trigger& trigger, bool notesOnOutput, int boundSeconds) {
    // The argument and environment arrays are prepared before fork, so the child needs no
    // allocation before exec.
    const ExecArgs exec(argv, env);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // As leader of its own group, the child and everything it starts are reached by
        // kill(-child) without touching the test process.
        setpgid(0, 0);
        dup2(out[1], STDOUT_FILENO);
        // Descriptor 3 is the same pipe, matching QORVEX_FAKE_NOTES=/dev/fd/3 set by
        // runToolOnSimulator.
        if (notesOnOutput) dup2(out[1], 3);
        const int devNull = open("/dev/null", O_RDONLY);
        // Input comes from /dev/null, so the tool never waits on the test's input.
        if (devNull >= 0) dup2(devNull, STDIN_FILENO);
        execve(exec.argv()[0], exec.argv(), exec.envp());
        _exit(127);
    }
    // Once the parent drops the write end, end of output arrives when every process holding the
    // pipe has exited or closed it.
    close(out[1]);

    using Clock = std::chrono::steady_clock;
    ToolResult result;
    bool triggered = trigger.after.empty();
    bool outputOpen = true;
    Clock::time_point signalledAt{};
    Clock::time_point lastOutputAt{};
    const auto deadline = Clock::now() + std::chrono::seconds(boundSeconds);
    char buffer[4096];
    while (outputOpen) {
        if (Clock::now() > deadline) {
            // The whole group is killed, including the simulator and the tool.
            kill(-child, SIGKILL);
            result.output += "\n<test bound of " + std::to_string(boundSeconds) + " s reached>";
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) < 0 && errno != EINTR) break;
        if (p.revents == 0) continue;
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
        lastOutputAt = Clock::now();
        // The whole accumulated output is searched, so a trigger text split across two reads is
        // still found.
        if (!triggered && result.output.find(trigger.after) != std::string::npos) {
            triggered = true;
            if (trigger.signal != 0) {
                if (trigger.group) {
                    kill(-child, trigger.signal);
                } else {
                    // The tool may still be starting up inside the namespace; it is
                    // there by the time it printed, so one look suffices.
                    const pid_t tool = findTool(child);
                    // If no such process is found, no signal is sent, but the signal time is still
                    // recorded.
                    if (tool > 0) kill(tool, trigger.signal);
                }
                signalledAt = Clock::now();
            }
            if (trigger.closeOutput) outputOpen = false;
        }
    }
    close(out[0]);
    int status = 0;
    // With the output closed early, the end of the run is waited for on a process
    // descriptor, so that the bound still holds.
    const int pidFd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidFd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{pidFd, POLLIN, 0};
        // The poll is retried on EINTR; a deadline already past is clamped to 0 and polls without
        // waiting.
        while (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) < 0 &&
               errno == EINTR) {
        }
        // revents 0 means the child did not end in time. If pidfd_open failed, waitpid below waits
        // without a bound.
        if (p.revents == 0) kill(-child, SIGKILL);
        close(pidFd);
    }
    waitpid(child, &status, 0);
    if (signalledAt != Clock::time_point{}) {
        // Only when a signal was sent: signalled at 1000 ms with last output at 1250 ms gives 250.
        // Output that ended before the signal gives a negative value.
        result.msFromSignalToLastOutput =
            std::chrono::duration_cast<std::chrono::milliseconds>(lastOutputAt - signalledAt)
                .count();
    }
    result.status = WIFEXITED(status)     ? WEXITSTATUS(status)
                    : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                          : -1;
    return result;
}

}  // namespace

std::string simRunUnavailable(const BuildTree& build) {
    if (!executable(build.tool())) return build.tool() + " is not built";
    if (!executable(build.simulator())) return build.simulator() + " is not built";
    // As root only a mount namespace is tried; otherwise a user namespace mapping the caller to
    // root is needed as well.
    const char* probe = geteuid() == 0 ? "unshare --mount --propagation private true 2>/dev/null"
                                       : "unshare --map-root-user --mount true 2>/dev/null";
    if (std::system(probe) != 0) {
        return "private mount namespaces are not allowed here (unshare failed), so the "
               "simulator cannot stand in for /dev/ttyACM0";
    }
    return {};
}

ToolResult runToolOnSimulator(const BuildTree& build, const ToolRun& run) {
    char dirTemplate[] = "/tmp/qorvex-flash-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so `dir` points into dirTemplate.
    const char* dir = mkdtemp(dirTemplate);
    if (!dir) throw std::runtime_error("mkdtemp failed");
    const std::string images = std::string(dir) + "/images";
    const std::string report = std::string(dir) + "/report";
    mkdir(images.c_str(), 0700);

    std::vector<std::string> argv = {"/bin/bash", build.simRun(),
                                     "--sim-bin", build.simulator(),
                                     "--timeout", std::to_string(run.timeoutSeconds),
                                     "--sim-arg", "--image-dir",
                                     "--sim-arg", images,
                                     "--sim-arg", "--report",
                                     "--sim-arg", report};
    // Each simulator argument is preceded by its own --sim-arg; after "--" come the launcher, the
    // tool and its arguments.
    for (const std::string& a : run.simArgs) {
        argv.push_back("--sim-arg");
        argv.push_back(a);
    }
    argv.push_back("--");
    argv.insert(argv.end(), run.launcher.begin(), run.launcher.end());
    argv.push_back(build.tool());
    for (const std::string& a : run.toolArgs) argv.push_back(a);

    std::vector<std::string> env = run.env;
    if (run.notesOnOutput) env.push_back("QORVEX_FAKE_NOTES=/dev/fd/3");
    const Trigger trigger{run.signalAfter, run.signal, run.signalGroup, run.closeOutput};
    // The capture bound is 60 s past the script's --timeout, so it acts only when the script's own
    // limit did not end the run.
    ToolResult result =
        runCapturing(argv, env, trigger, run.notesOnOutput, run.timeoutSeconds + 60);
    result.report = readFile(report);
    if (DIR* d = opendir(images.c_str())) {
        while (dirent* entry = readdir(d)) {
            int id = 0;
            // Only the "drive-%d" part decides the match: "drive-12.bin" gives id 12.
            if (std::sscanf(entry->d_name, "drive-%d.bin", &id) == 1) {
                result.images[id] = readFile(images + "/" + entry->d_name);
            }
            // Every entry except dot entries is removed, so the directories can be removed
            // afterwards.
            if (entry->d_name[0] != '.') unlink((images + "/" + entry->d_name).c_str());
        }
        closedir(d);
    }
    unlink(report.c_str());
    rmdir(images.c_str());
    rmdir(dir);
    return result;
}

ToolResult runToolAlone(const BuildTree& build, const std::vector<std::string>& toolArgs,
                        const std::vector<std::string>& env) {
    std::vector<std::string> argv = {build.tool()};
    argv.insert(argv.end(), toolArgs.begin(), toolArgs.end());
    // A lone run has no trigger and a 120 s bound.
    return runCapturing(argv, env, Trigger{}, false, 120);
}

}  // namespace qtest
