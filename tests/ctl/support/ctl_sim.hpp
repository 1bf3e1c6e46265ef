#pragma once
// A simulated adapter and its drives, served on a pty in the test's own process, for the
// real tornelctl to open with --port. What reached each drive (register values, writes,
// images, update records) is read from the simulator after the run.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/pty_link.hpp"
#include "sim/simulator.hpp"
#include "support/ctl_process.hpp"

namespace ctltest {

class SimAdapter {
public:
    // Drives with these ids at 1 Mbps, each set up further by `tweak` when given.
    // `framing` Crc: the UART link, frames with CRC trailers (tornelctl --uart PORT).
    explicit SimAdapter(const std::vector<uint16_t>& ids = {10, 11, 12},
                        const std::function<void(ksim::DriveConfig&)>& tweak = {},
                        ksim::Framing framing = ksim::Framing::Bare);

    const std::string& port() const { return link_->slavePath(); }
    // tornelctl --port PORT ARGS...
    Result run(const std::vector<std::string>& args);
    // The same with standard output on a terminal `columns` wide.
    Result runOnTerminal(const std::vector<std::string>& args, int columns = 100);
    // The same, started and left running.
    std::unique_ptr<Process> start(const std::vector<std::string>& args);

    ksim::Simulator sim;

private:
    std::unique_ptr<ksim::PtyLink> link_;
};

// The JSON document of a run's standard output; fails the test when it is not one.
nlohmann::json document(const Result& result);

// Every register write that reached `canId`, as (register, value bytes), in order.
std::vector<ksim::RegisterAccess> writes(const ksim::Simulator& sim, uint16_t canId);
// How many register writes reached any drive of the simulator.
std::size_t allWrites(const ksim::Simulator& sim);

}  // namespace ctltest
