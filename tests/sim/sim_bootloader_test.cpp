// The simulated drive's bootloader: the upload sequence, its refusals and the image it
// assembles.

#include <gtest/gtest.h>

#include "sim/simulator.hpp"
#include "upload/tornel_bin.hpp"

using ksim::Bytes;

namespace {

// Compared with the three answer bytes that Upload::send returns.
const Bytes kOk = {'O', 'K', 0};

// Builds bootloader frames for one drive id and sends them through the simulator it refers to,
// which must outlive it.
class Upload {
public:
    Upload(ksim::Simulator& sim, uint16_t id) : sim_(sim), id_(id) {}

    // The drive's answer data (first 3 bytes) or {} when the adapter reported no answer.
    Bytes send(const Bytes& data) {
        // Frame layout: generic command, data length, the byte 97, the id low byte then high byte,
        // then the data; id 10 gives 10, 0.
        Bytes f = {ksim::CMD_GENERIC, uint8_t(data.size()), 97, uint8_t(id_), uint8_t(id_ >> 8)};
        f.insert(f.end(), data.begin(), data.end());
        Bytes a = sim_.handle(f).bytes;
        // Only a 66-byte answer starting with 4, 1 counts as the drive's; anything else, an empty
        // reply included, becomes {}.
        if (a.size() != 66 || a[0] != 4 || a[1] != 1) return {};
        return Bytes(a.begin() + 2, a.begin() + 5);
    }
    Bytes init(uint32_t address = 0x08005000) {
        // The address goes out low byte first: the default 0x08005000 becomes 0xA1, 0x00, 0x50,
        // 0x00, 0x08.
        return send({0xA1, uint8_t(address), uint8_t(address >> 8), uint8_t(address >> 16),
                     uint8_t(address >> 24)});
    }
    Bytes pageProg() { return send({0xA2, 0, 0, 0, 0}); }
    Bytes boot() { return send({0xA3, 0, 0, 0, 0}); }
    Bytes write(uint32_t crc) {
        return send(
            {0xA4, uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)});
    }
    // Sends one page as 32 frames and its write command; true when all said OK.
    bool page(const Bytes& page, uint32_t crc) {
        // A page must hold at least 2048 bytes, sent as 32 slices of 64; the loop stops at the
        // first frame not answered OK, so no write follows a refused frame.
        for (size_t k = 0; k < 32; ++k)
            if (send(Bytes(page.begin() + long(64 * k), page.begin() + long(64 * (k + 1)))) != kOk)
                return false;
        return write(crc) == kOk;
    }

private:
    ksim::Simulator& sim_;
    uint16_t id_;
};

// Copies page p out of the image and zero-fills what lies past its end; for a 5000-byte image,
// page 2 holds bytes 4096 to 4999 and then 1144 zeros.
Bytes pageOf(const Bytes& image, size_t p) {
    Bytes page(2048, 0);
    for (size_t i = 0; i < 2048 && 2048 * p + i < image.size(); ++i) page[i] = image[2048 * p + i];
    return page;
}

uint32_t crcOf(const Bytes& b) { return ksim::crc32Mpeg2(b.data(), b.size()); }

ksim::DriveConfig drive(uint16_t id, int rate) {
    ksim::DriveConfig d;
    d.canId = id;
    d.rateMbps = rate;
    return d;
}

}  // namespace

TEST(SimBootloader, BuiltInImageArrivesByteForByte) {
    ksim::Simulator sim;
    ksim::DriveConfig d = drive(10, 8);
    d.versionAfterUpdate = ksim::makeVersion(2, 4, 7);
    sim.addDrive(d);
    Upload up(sim, 10);

    // Sets the adapter's rate to 8, the drive's own rate, so the firmware hears the reset request.
    sim.handle(Bytes{2, 8});
    EXPECT_EQ(up.send({0x13, 0x00}), (Bytes{0x13, 0, 0}))
        << "the firmware answers the reset request";
    EXPECT_EQ(sim.driveMode(10), ksim::DriveMode::Bootloader);
    // The drive now waits at another rate, so the init goes unanswered until the rate is set to 1.
    EXPECT_EQ(up.init(), Bytes{}) << "the bootloader does not listen at 8M";
    sim.handle(Bytes{2, 1});
    ASSERT_EQ(up.init(), kOk);
    ASSERT_EQ(up.pageProg(), kOk);

    const Bytes image(tornel_bin, tornel_bin + tornel_bin_len);
    // Rounds up to whole pages: a 4097-byte image needs 3.
    const size_t pages = (image.size() + 2047) / 2048;
    for (size_t p = 0; p < pages; ++p) {
        Bytes page = pageOf(image, p);
        ASSERT_TRUE(up.page(page, crcOf(page))) << "page " << p;
    }
    EXPECT_FALSE(sim.imageVerified(10)) << "not before the boot command";
    ASSERT_EQ(up.boot(), kOk);

    Bytes expected = image;
    expected.resize(pages * 2048, 0);  // the last page is zero-filled
    EXPECT_EQ(sim.image(10), expected);
    ksim::DriveInfo info = sim.driveInfo(10);
    EXPECT_TRUE(info.imageVerified);
    EXPECT_EQ(info.pagesWritten, pages);
    EXPECT_EQ(info.mode, ksim::DriveMode::Application);
    // After boot the drive reports the version set in versionAfterUpdate rather than its old one.
    EXPECT_EQ(sim.registerValue<uint32_t>(10, ksim::reg::firmwareVersion),
              ksim::makeVersion(2, 4, 7).value());
    // The new firmware runs at the drive's own rate again.
    sim.handle(Bytes{2, 8});
    Bytes ping = sim.handle(Bytes{1, 0}).bytes;
    // The byte at index 1 of the discovery answer is 10, so the drive is listed again once it runs
    // its application.
    EXPECT_EQ(ping[1], 10);
}

TEST(SimBootloader, RefusesWrongCrcAndOutOfOrderSteps) {
    Bytes page(2048);
    // i * 7 wraps at 256, giving a page whose CRC depends on every byte's position.
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 7);
    const Bytes refused = {'E', 'R', 0};

    struct Row {
        const char* name;
        std::function<Bytes(Upload&)> step;
    };
    // Each row is one misstep that must earn E R 0; every row runs on a fresh simulator, so one
    // row's state cannot leak into the next.
    const std::vector<Row> rows = {
        {"write with a CRC off by one",
         [&](Upload& u) {
             u.init();
             u.pageProg();
             for (size_t k = 0; k < 32; ++k)
                 u.send(Bytes(page.begin() + long(64 * k), page.begin() + long(64 * k + 64)));
             return u.write(crcOf(page) + 1);
         }},
        {"write after 31 frames",
         [&](Upload& u) {
             u.init();
             u.pageProg();
             for (size_t k = 0; k < 31; ++k)
                 u.send(Bytes(page.begin() + long(64 * k), page.begin() + long(64 * k + 64)));
             return u.write(crcOf(page));
         }},
        {"data before page program",
         [&](Upload& u) {
             u.init();
             return u.send(Bytes(64, 1));
         }},
        {"page program before init", [&](Upload& u) { return u.pageProg(); }},
        {"init at a wrong address", [&](Upload& u) { return u.init(0x08000000); }},
        {"thirty-third data frame",
         [&](Upload& u) {
             u.init();
             u.pageProg();
             // Thirty-two frames fill the 2048-byte page exactly, so the next frame has no room.
             for (size_t k = 0; k < 32; ++k) u.send(Bytes(64, 2));
             return u.send(Bytes(64, 2));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ksim::Simulator sim;
        ksim::DriveConfig d = drive(20, 1);
        d.startInBootloader = true;
        sim.addDrive(d);
        Upload up(sim, 20);
        EXPECT_EQ(row.step(up), refused);
        // A boot sent after the refusal must still leave the image unverified.
        up.boot();
        EXPECT_FALSE(sim.imageVerified(20));
    }
}

TEST(SimBootloader, RefusedPageLeavesTheImageUnverifiedEvenIfLaterPagesPass) {
    ksim::Simulator sim;
    ksim::DriveConfig d = drive(20, 1);
    d.startInBootloader = true;
    sim.addDrive(d);
    Upload up(sim, 20);
    Bytes page(2048, 0x33);
    ASSERT_EQ(up.init(), kOk);
    ASSERT_EQ(up.pageProg(), kOk);
    // XOR with 1 flips the lowest bit, so the CRC is off by one bit and the page is refused.
    EXPECT_FALSE(up.page(page, crcOf(page) ^ 1));
    EXPECT_TRUE(up.page(page, crcOf(page)));
    EXPECT_EQ(up.boot(), kOk);
    EXPECT_FALSE(sim.imageVerified(20));
    // The later good page does not undo the refusal: the drive keeps count of refused pages.
    EXPECT_EQ(sim.driveInfo(20).pagesRefused, 1u);
    // A fresh upload starts a fresh image.
    sim.powerCycle(20);
    ASSERT_EQ(up.init(), kOk);
    ASSERT_EQ(up.pageProg(), kOk);
    ASSERT_TRUE(up.page(page, crcOf(page)));
    ASSERT_EQ(up.boot(), kOk);
    EXPECT_TRUE(sim.imageVerified(20));
    // The new image is this one page only, so the pages of the upload before the power cycle are
    // gone.
    EXPECT_EQ(sim.image(20), page);
}

TEST(SimBootloader, EntryByResetRequestsAndPowerCycle) {
    ksim::Simulator sim;
    ksim::DriveConfig stubborn = drive(30, 1);
    // With 2, the second reset request sends the drive into its bootloader; with 0, as for drive
    // 31, reset requests never do.
    stubborn.bootloaderAfterResets = 2;
    sim.addDrive(stubborn);
    ksim::DriveConfig never = drive(31, 1);
    never.bootloaderAfterResets = 0;
    sim.addDrive(never);
    Upload a(sim, 30), b(sim, 31);

    EXPECT_EQ(a.send({0x13, 0}), (Bytes{0x13, 0, 0}));
    EXPECT_EQ(a.init(), Bytes{}) << "the running firmware ignores bootloader frames";
    EXPECT_EQ(a.send({0x13, 0}), (Bytes{0x13, 0, 0}));
    EXPECT_EQ(a.init(), kOk) << "the second reset request restarted it";
    // In its bootloader the drive does not answer, so send returns {}.
    EXPECT_EQ(a.send({0x13, 0}), Bytes{}) << "the bootloader ignores reset requests";

    for (int i = 0; i < 3; ++i) b.send({0x13, 0});
    EXPECT_EQ(sim.driveMode(31), ksim::DriveMode::Application);
    // All three requests are counted even though none changed the mode.
    EXPECT_EQ(sim.driveInfo(31).resetRequests, 3u);
    sim.powerCycle(31);
    EXPECT_EQ(b.init(), kOk) << "a freshly powered drive is caught in its bootloader";

    // Discovery lists only running firmware.
    Bytes ping = sim.handle(Bytes{1, 0}).bytes;
    // Both drives sit in their bootloaders, so the byte where the found id goes stays 0.
    EXPECT_EQ(ping[1], 0);
    EXPECT_EQ(b.boot(), kOk);
    ping = sim.handle(Bytes{1, 0}).bytes;
    EXPECT_EQ(ping[1], 31);
    EXPECT_EQ(ping[3], 0);
}
