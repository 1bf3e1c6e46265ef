// Writes a firmware file into several drives of one adapter and checks that each runs
// the new version afterwards, with a progress line per page.
//
//   update_drives ADAPTER IMAGE ID... [--force]
//
// ADAPTER is the USB serial number of the adapter (as `tornelctl list` shows it), or the
// path of its serial port when it starts with '/'. IMAGE is a raw binary, Intel HEX or
// ELF file. The drives run their firmware at 1 Mbps. --force writes an image whose
// vector table does not look like the drive's firmware. Ctrl-C stops at the end of the
// page being written. Exit status: 0 when every drive was updated and verified, 1 when
// not, 2 for a usage error, 3 when the adapter could not be opened, 130 on Ctrl-C.

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <qorvex/driver/adapter_open.hpp>
#include <qorvex/driver/kestrix.hpp>
#include <qorvex/transport/log_stream.hpp>
#include <qorvex/upload/firmware_image.hpp>
#include <qorvex/upload/flash_job.hpp>

namespace {

volatile std::sig_atomic_t stopRequested = 0;
void onSigint(int) { stopRequested = 1; }

int usage(const char* program) {
    std::fprintf(stderr, "usage: %s SERIAL|/dev/PORT IMAGE ID... [--force]\n", program);
    return 2;
}

std::string versionText(const std::optional<qorvex::version_ut>& version) {
    return version ? qorvex::getVersionString(*version) : "?";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage(argv[0]);
    std::vector<uint16_t> ids;
    bool force = false;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--force") == 0) {
            force = true;
            continue;
        }
        char* end = nullptr;
        const long id = std::strtol(argv[i], &end, 10);
        if (*end != '\0' || end == argv[i] || !qorvex::isDriveId(id)) return usage(argv[0]);
        ids.push_back(static_cast<uint16_t>(id));
    }
    if (ids.empty()) return usage(argv[0]);

    // The image is read and checked before the adapter is opened: a bad file sends nothing.
    qorvex::FirmwareImage image;
    try {
        image = qorvex::readFirmwareImageFile(argv[2]);
    } catch (const qorvex::ImageError& e) {
        std::fprintf(stderr, "update_drives: %s\n", e.what());
        return 1;
    }
    if (!image.fits()) {
        std::fprintf(stderr, "update_drives: %s is larger than a drive's %u bytes of firmware\n",
                     argv[2], unsigned(qorvex::Uploader::kApplicationRegionBytes));
        return 1;
    }
    const qorvex::VectorCheck check = qorvex::checkVectorTable(image);
    if (!check.ok && !force) {
        std::fprintf(stderr, "update_drives: %s does not look like the drive's firmware: %s "
                     "(--force writes it anyway)\n", argv[2], check.problem.c_str());
        return 1;
    }

    // Opening tells why it failed as a value: permission denied (with the group and the
    // udev rule to fix it), in use, no adapter with that serial number, no answer, ...
    qorvex::AdapterTarget target;
    if (argv[1][0] == '/') {
        target.port = argv[1];
    } else {
        target.serial = argv[1];
    }
    qorvex::OpenResult adapter = qorvex::openAdapter(target);
    if (!adapter) {
        std::fprintf(stderr, "update_drives: %s\n", adapter.message.c_str());
        return 3;
    }
    std::printf("Adapter %s%s%s\n", adapter.port.c_str(), adapter.serial.empty() ? "" : " ",
                adapter.serial.c_str());

    std::signal(SIGINT, onSigint);
    // The library's own lines ("[KESTRIX] Entering bootloader mode...") go to standard
    // error, so that standard output holds the progress and results alone.
    qorvex::setLogStream(&std::cerr);
    qorvex::FlashOptions options;
    options.ids = ids;
    qorvex::FlashJob job({adapter.kestrix.get()}, image.bytes.data(),
                         static_cast<uint32_t>(image.bytes.size()), options);
    job.setStopFlag(&stopRequested);
    job.setProgressCallback([](const qorvex::FlashProgress& p) {
        std::printf("\r%u: page %d of %d", unsigned(p.id), int(p.pagesWritten), int(p.pageCount));
        std::fflush(stdout);
    });
    job.setDriveDoneCallback([](std::size_t, const qorvex::DriveFlashResult& d) {
        std::printf("\r%u: %s -> %s, %s\n", unsigned(d.id), versionText(d.before).c_str(),
                    versionText(d.after).c_str(),
                    d.verified ? "verified"
                    : d.updated ? "written but not found running again"
                                : "update failed");
    });
    try {
        // Every drive must answer before anything is written.
        const qorvex::FlashPlan& plan = job.prepare();
        if (!plan.missing.empty()) {
            std::fprintf(stderr, "update_drives: drive %u did not answer: nothing was written\n",
                         unsigned(plan.missing.front()));
            return 1;
        }
        const qorvex::AdapterFlashResult result = job.run().at(0);
        if (!result.error.empty()) std::fprintf(stderr, "update_drives: %s\n", result.error.c_str());
        for (const uint16_t id : result.leftInBootloader())
            std::fprintf(stderr,
                         "update_drives: drive %u waits in its bootloader; 'tornelctl flash %u "
                         "--wait --image FILE' finishes it\n",
                         unsigned(id), unsigned(id));
        if (result.interrupted) {
            std::printf("Stopped by the user.\n");
            return 130;
        }
        const std::vector<uint16_t> failed = result.failedIds();
        std::printf("%zu of %zu drives updated and verified.\n",
                    result.drives.size() - failed.size(), result.drives.size());
        return failed.empty() ? 0 : 1;
    } catch (const char* message) {
        std::fprintf(stderr, "update_drives: %s\n", message);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "update_drives: %s\n", e.what());
    }
    return 1;
}
