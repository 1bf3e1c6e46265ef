// Lists the drives that answer on the CAN bus, with their state.
//
//   discover_drives PORT [RATE]
//
// PORT is the adapter's serial port (or "auto"); RATE is 1M, 2M, 5M or 8M (default 1M).

#include <cstdio>
#include <exception>
#include <iostream>

#include "open_adapter.hpp"

int main(int argc, char** argv) {
    qorvex::KestrixBaudrate_E rate = qorvex::BAUD_1M;
    if (argc < 2 || argc > 3 || (argc == 3 && !example::parseRate(argv[2], rate))) {
        std::fprintf(stderr, "usage: %s PORT|auto [1M|2M|5M|8M]\n", argv[0]);
        return 2;
    }
    try {
        auto kestrix = example::openAdapter(argv[1], rate);

        // The adapter polls the bus and reports every drive that answered.
        const std::vector<uint16_t> ids = kestrix->ping();
        if (ids.empty()) {
            std::cout << "No drive answered at " << int(rate) << " Mbps." << std::endl;
            return 1;
        }

        // Adding a drive to the list also reads its state once through registers.
        std::size_t added = 0;
        for (uint16_t id : ids) {
            if (!example::addDrive(*kestrix, id)) {
                std::cout << "Drive " << id << ": could not be added" << std::endl;
                continue;
            }
            ++added;
            const qorvex::Tornel::State s = kestrix->getTornelFromList(id).getState();
            std::printf(
                "Drive %4u: position %8.3f  velocity %8.3f  torque %7.3f  "
                "temperature %3u  status 0x%04x\n",
                unsigned(id), s.position, s.velocity, s.torque, unsigned(s.temperature),
                unsigned(s.statusWord));
        }
        // Only drives that made it onto the list count; one that answered the
        // discovery but could not be added is a failure of the run.
        std::printf("%zu drive(s) found, %zu added.\n", ids.size(), added);
        std::fflush(stdout);
        return added == ids.size() ? 0 : 1;
    } catch (const char* message) {
        // The library's fatal errors: no adapter, rate refused, communication lost.
        std::cerr << "discover_drives: " << message << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "discover_drives: " << e.what() << std::endl;
    }
    return 1;
}
