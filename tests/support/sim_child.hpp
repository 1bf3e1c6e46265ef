#pragma once
// The simulated adapter in a child process of its own, for tests that account for what
// the host does (its allocations, its threads): nothing the simulator does, on any of
// its threads, happens in the test process. Construct it while the test process has a
// single thread, since the child goes on running ordinary code after fork().

#include <sys/types.h>

#include <functional>
#include <string>

#include "sim/simulator.hpp"

namespace qtest {

class SimChild {
public:
    // Forks; the child builds a Simulator, lets `setUp` add drives and faults, serves it
    // on a PtyLink with `framing` and reports the slave path. Throws std::runtime_error
    // when the child cannot be started or reports no path within 10 s.
    explicit SimChild(const std::function<void(ksim::Simulator&)>& setUp,
                      ksim::Framing framing = ksim::Framing::Bare);
    // Stops the child if stop() was not called.
    ~SimChild();
    SimChild(const SimChild&) = delete;
    SimChild& operator=(const SimChild&) = delete;

    const std::string& slavePath() const { return slavePath_; }
    // Ends the child and returns the simulator's final report (Simulator::report()),
    // or "" when the child gave none within 10 s.
    std::string stop();

private:
    pid_t pid_ = -1;
    int control_ = -1;  // closing it tells the child to stop
    int replies_ = -1;  // the child's path line, then its report
    std::string slavePath_;
};

}  // namespace qtest
