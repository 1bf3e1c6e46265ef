#include "support/ctl_sim.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>

namespace ctltest {

SimAdapter::SimAdapter(const std::vector<uint16_t>& ids,
                       const std::function<void(ksim::DriveConfig&)>& tweak,
                       ksim::Framing framing) {
    for (const uint16_t id : ids) {
        ksim::DriveConfig drive;
        drive.canId = id;
        if (tweak) tweak(drive);
        sim.addDrive(drive);
    }
    // The simulator stands in for a device with a processor of its own, which answers in
    // microseconds however busy the host is (the library waits only 10 ms for a register
    // answer). Its thread, started here, takes this thread's priority: raised above the
    // compilers a shared test machine runs, where that is allowed, and put back after.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    const bool raised = errno == 0 && setpriority(PRIO_PROCESS, 0, -10) == 0;
    link_ = std::make_unique<ksim::PtyLink>(sim, framing);
    if (raised) setpriority(PRIO_PROCESS, 0, nice);
}

Result SimAdapter::run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--port", port()};
    all.insert(all.end(), args.begin(), args.end());
    return runTool(all);
}

Result SimAdapter::runOnTerminal(const std::vector<std::string>& args, int columns) {
    std::vector<std::string> all = {"--port", port()};
    all.insert(all.end(), args.begin(), args.end());
    return runToolOnTerminal(all, columns);
}

std::unique_ptr<Process> SimAdapter::start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {toolPath(), "--port", port()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv);
}

nlohmann::json document(const Result& result) {
    try {
        return nlohmann::json::parse(result.out);
    } catch (const nlohmann::json::exception& error) {
        ADD_FAILURE() << "standard output is not one JSON document (" << error.what() << "):\n"
                      << result.out << "\nstderr:\n"
                      << result.err;
        return nullptr;
    }
}

std::vector<ksim::RegisterAccess> writes(const ksim::Simulator& sim, uint16_t canId) {
    return sim.registerWrites(canId);
}

std::size_t allWrites(const ksim::Simulator& sim) {
    std::size_t n = 0;
    for (const uint16_t id : sim.driveIds()) n += sim.registerWrites(id).size();
    return n;
}

}  // namespace ctltest
