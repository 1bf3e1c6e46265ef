// Writes a drive firmware image file into one drive.
//
//   flash_drive PORT ID IMAGE [RATE]
//
// PORT is the adapter's serial port (or "auto"), ID the drive's CAN id, IMAGE the
// firmware file, RATE the data rate its running firmware uses (1M, 2M, 5M or 8M;
// default 1M). Ctrl-C stops the upload between two frames.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include <qorvex/upload/uploader.hpp>

#include "open_adapter.hpp"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSigint(int) { stopRequested = 1; }

// The whole file; empty when it cannot be read.
std::vector<unsigned char> readImage(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>());
}
}  // namespace

int main(int argc, char** argv) {
    qorvex::KestrixBaudrate_E rate = qorvex::BAUD_1M;
    char* end = nullptr;
    const long id = argc >= 3 ? std::strtol(argv[2], &end, 10) : -1;
    if (argc < 4 || argc > 5 || *end != '\0' || id < qorvex::kLowestDriveId ||
        id > qorvex::kHighestCanId || (argc == 5 && !example::parseRate(argv[4], rate))) {
        std::fprintf(stderr, "usage: %s PORT|auto ID IMAGE [1M|2M|5M|8M]\n", argv[0]);
        return 2;
    }
    const std::vector<unsigned char> image = readImage(argv[3]);
    if (image.empty()) {
        std::fprintf(stderr, "flash_drive: cannot read the image %s (missing or empty)\n", argv[3]);
        return 1;
    }
    std::signal(SIGINT, onSigint);
    try {
        auto kestrix = example::openAdapter(argv[1], rate);

        // The uploader borrows the adapter object and the image, which must outlive
        // it. It restarts the drive into its bootloader at `rate`, then talks to it at
        // 1 Mbps.
        qorvex::Uploader uploader(kestrix.get(), image.data(), static_cast<uint32_t>(image.size()));
        uploader.setStopFlag(&stopRequested);
        const bool ok = uploader.perform(static_cast<int32_t>(id), false);
        if (stopRequested) {
            std::cout << "Stopped by the user." << std::endl;
            return 130;
        }
        std::cout << (ok ? "Drive updated." : "Update failed.") << std::endl;
        return ok ? 0 : 1;
    } catch (const char* message) {
        std::cerr << "flash_drive: " << message << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "flash_drive: " << e.what() << std::endl;
    }
    return 1;
}
