#pragma once
// Runs the real tornelctl (or any program) as a user would: its own process, standard
// output and standard error captured apart, its exit status, a bound on its run. A run
// may be signalled while it goes, once the test has seen what it waits for.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ctltest {

std::string toolPath();       // the tornelctl just built
std::string simulatorPath();  // the kestrix-sim just built
std::string sourceDir();

struct Result {
    std::string out;
    std::string err;
    int status = -1;  // exit status; 128 + N when killed by signal N; -1 unknown
    bool timedOut = false;
};

class Process {
public:
    // Starts `argv` (argv[0] is the program's path) with NAME=VALUE entries of `env`
    // added to the environment, standard input from /dev/null.
    // With `terminalColumns` > 0 its standard output is a terminal (a pty) that wide.
    Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
            int terminalColumns = 0);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signalNumber);
    // What it wrote so far on standard output.
    std::string outSoFar();
    // Waits until its standard output holds `text`, at most `bound`. False when it did not
    // come (or the process ended without it).
    bool waitForOutput(const std::string& text, std::chrono::seconds bound);
    // Waits until it has a handler of its own for `signalNumber`, at most `bound`: from
    // then on the signal reaches the program's code instead of ending it by default.
    bool waitUntilCatching(int signalNumber, std::chrono::seconds bound);
    // Waits for the end, at most `bound` (then the process is killed and timedOut set).
    Result finish(std::chrono::seconds bound = std::chrono::seconds(120));

private:
    void drain();

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    // Guards closed_, out_ and err_, which the reader thread writes; drained_ is notified
    // after each piece of output and at the end.
    std::mutex mutex_;
    std::condition_variable drained_;
    bool closed_ = false;  // both pipes ended: the process (and what it started) is done
    std::string out_, err_;
    std::thread reader_;
    bool finished_ = false;
    Result result_;
};

// tornelctl with these arguments, to its end.
Result runTool(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               std::chrono::seconds bound = std::chrono::seconds(120));
// The same with its standard output on a terminal `columns` wide.
Result runToolOnTerminal(const std::vector<std::string>& args, int columns);

// Text of a file, empty when it cannot be read.
std::string readFile(const std::string& path);
// A fresh temporary directory, removed with its files by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Whether `text` contains `part`.
inline bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Checks a run's status, showing what it printed when the status is not the one expected.
#define EXPECT_RUN(result, status_)                                    \
    EXPECT_EQ((result).status, status_) << "stdout:\n"                 \
                                        << (result).out << "stderr:\n" \
                                        << (result).err

// Whether private mount namespaces can be had here (scripts/sim-run needs them).
bool namespacesAvailable();

}  // namespace ctltest
