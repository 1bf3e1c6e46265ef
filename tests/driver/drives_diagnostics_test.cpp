// Extended diagnostics against a simulated drive: the twelve read frames and their
// register order, where each value lands in the register mirror, and the stop at
// the first failed step with its suffix.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "support/capture.hpp"
#include "support/sim_adapter.hpp"

using qorvex::Tornel;
using qtest::DrivesSim;
using qtest::plainLine;
using qtest::StdoutCapture;

namespace {

// Runs setupTornelDiagnosticExtended against a simulated drive and checks the 56 register reads,
// sent in 12 frames. The steps table gives each frame's registers in order, plus the suffix
// printed when that frame fails. field maps each register to the bytes that hold it in
// Tornel::RegisterMirror. fillRegisters seeds every register with pattern values for a given salt,
// and expectMirror compares a range of steps against that salt, or against zeros when the salt is
// 0. The tests cover a full run, a failure at each step, update mode, an unlisted drive and a
// short answer.
constexpr uint16_t kId = 12;

// One diagnostic frame. suffix is appended to "Extended diagnostic failed at ID: 12" when this
// frame fails; an empty suffix leaves the bare line.
struct Step {
    std::vector<uint16_t> regs;  // in frame order
    const char* suffix;
};

// The counts are 6+12+10+7+7+1+1+1+2+4+4+1 = 56 registers. Steps 1 to 5 and step 12 have no
// suffix, so their failures print the bare line.
const std::vector<Step>& steps() {
    static const std::vector<Step> table = {
        {{0x010, 0x800, 0x801, 0x802, 0x01B, 0x01C}, ""},
        {{0x016, 0x011, 0x012, 0x017, 0x804, 0x003, 0x018, 0x002, 0x805, 0x806, 0x01D, 0x803}, ""},
        {{0x01A, 0x019, 0x020, 0x021, 0x022, 0x807, 0x808, 0x004, 0x024, 0x023}, ""},
        {{0x025, 0x100, 0x101, 0x102, 0x103, 0x104, 0x105}, ""},
        {{0x809, 0x80A, 0x80B, 0x80C, 0x80D, 0x80E, 0x810}, ""},
        {{0x026}, " while reading outputEncoderCalibrationMode register"},
        {{0x01E}, " while reading motorCalibrationMode register"},
        {{0x700}, " while reading shuntResistance register"},
        {{0x111, 0x110}, " while reading position limits registers"},
        {{0x114, 0x115, 0x112, 0x113}, " while reading motion limit registers"},
        {{0x121, 0x122, 0x123, 0x120}, " while reading acceleration control data registers"},
        {{0x160}, ""},
    };
    return table;
}

// Returns the address and size of the field's storage, for a byte-wise memcmp. For an array
// member, sizeof covers the whole array.
template <class T>
std::pair<const uint8_t*, std::size_t> bytesOf(const T& field) {
    return {reinterpret_cast<const uint8_t*>(&field), sizeof field};
}

// Where the mirror keeps each register.
std::pair<const uint8_t*, std::size_t> field(const Tornel::RegisterMirror& m, uint16_t reg) {
    switch (reg) {
        case 0x002: return bytesOf(m.canBaudrate);
        case 0x003: return bytesOf(m.canWatchdog);
        case 0x004: return bytesOf(m.canTermination);
        case 0x010: return bytesOf(m.reg0010);
        case 0x011: return bytesOf(m.reg0011);
        case 0x012: return bytesOf(m.reg0012);
        case 0x016: return bytesOf(m.currentLimit);
        case 0x017: return bytesOf(m.reg0017);
        case 0x018: return bytesOf(m.torqueBandwidth);
        case 0x019: return bytesOf(m.reg0019);
        case 0x01A: return bytesOf(m.reg001A);
        case 0x01B: return bytesOf(m.reg001B);
        case 0x01C: return bytesOf(m.reg001C);
        case 0x01D: return bytesOf(m.reg001D);
        case 0x01E: return bytesOf(m.motorCalibrationMode);
        case 0x020: return bytesOf(m.reg0020);
        case 0x021: return bytesOf(m.reg0021);
        case 0x022: return bytesOf(m.reg0022);
        case 0x023: return bytesOf(m.reg0023);
        case 0x024: return bytesOf(m.reg0024);
        case 0x025: return bytesOf(m.reg0025);
        case 0x026: return bytesOf(m.outputEncoderCalibrationMode);
        case 0x100: return bytesOf(m.reg0100);
        case 0x101: return bytesOf(m.reg0101);
        case 0x102: return bytesOf(m.reg0102);
        case 0x103: return bytesOf(m.reg0103);
        case 0x104: return bytesOf(m.reg0104);
        case 0x105: return bytesOf(m.reg0105);
        case 0x110: return bytesOf(m.positionLimit0);
        case 0x111: return bytesOf(m.positionLimit1);
        case 0x112: return bytesOf(m.motionLimit0);
        case 0x113: return bytesOf(m.motionLimit1);
        case 0x114: return bytesOf(m.motionLimit2);
        case 0x115: return bytesOf(m.motionLimit3);
        case 0x120: return bytesOf(m.accelerationControl0);
        case 0x121: return bytesOf(m.accelerationControl1);
        case 0x122: return bytesOf(m.accelerationControl2);
        case 0x123: return bytesOf(m.accelerationControl3);
        case 0x160: return bytesOf(m.reg0160);
        case 0x700: return bytesOf(m.shuntResistance);
        case 0x800: return bytesOf(m.reg0800);
        case 0x801: return bytesOf(m.reg0801);
        case 0x802: return bytesOf(m.firmwareVersion);
        case 0x803: return bytesOf(m.reg0803);
        case 0x804: return bytesOf(m.reg0804);
        case 0x805: return bytesOf(m.statusWord);
        case 0x806: return bytesOf(m.reg0806);
        case 0x807: return bytesOf(m.temperature);
        case 0x808: return bytesOf(m.reg0808);
        case 0x809: return bytesOf(m.reg0809);
        case 0x80A: return bytesOf(m.reg080A);
        case 0x80B: return bytesOf(m.reg080B);
        case 0x80C: return bytesOf(m.reg080C);
        case 0x80D: return bytesOf(m.reg080D);
        case 0x80E: return bytesOf(m.reg080E);
        case 0x810: return bytesOf(m.reg0810);
    }
    // A register with no mapping records a failure and returns null, which expectMirror then
    // asserts against.
    ADD_FAILURE() << "no mirror field for register " << reg;
    return {nullptr, 0};
}

// A value per register and salt that no other register shares.
ksim::Bytes pattern(uint16_t reg, uint8_t salt) {
    // The length comes from the simulator's size for the register, so it matches what the mirror
    // field must hold.
    ksim::Bytes b(ksim::registerSize(reg));
    // For example, register 0x010 with salt 0x5A gives byte 0 = (496 + 0 + 90) mod 256 = 74 and
    // byte 1 = 81.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(reg * 31 + i * 7 + salt);
    return b;
}

// Seeds every register in the table on drive kId. Values for other registers are left as they
// were.
void fillRegisters(DrivesSim& s, uint8_t salt) {
    for (const Step& step : steps())
        for (uint16_t reg : step.regs) s.sim.setRegisterBytes(kId, reg, pattern(reg, salt));
}

// Checks every register of steps [from, to) against the salt's values.
void expectMirror(const Tornel::RegisterMirror& m, std::size_t from, std::size_t to, uint8_t salt,
                  const char* what) {
    // A salt of 0 expects all-zero bytes. A failed ASSERT here ends only this helper, not the
    // whole test.
    for (std::size_t s = from; s < to; ++s) {
        for (uint16_t reg : steps()[s].regs) {
            auto f = field(m, reg);
            ASSERT_NE(f.first, nullptr);
            ksim::Bytes expected = salt == 0 ? ksim::Bytes(f.second, 0) : pattern(reg, salt);
            ASSERT_EQ(expected.size(), f.second) << "register " << std::hex << reg;
            EXPECT_EQ(0, std::memcmp(f.first, expected.data(), f.second))
                << what << ": step " << s + 1 << ", register 0x" << std::hex << reg;
        }
    }
}

// A full run reads every register in table order, uses exactly 12 generic frames, prints nothing,
// and stores each value in the mirror.
TEST(DiagnosticExtended, ReadsFiftySixRegistersInTwelveFramesAndStoresEach) {
    DrivesSim s;
    s.listDrive(kId);
    fillRegisters(s, 0x5A);
    // Listing the drive already read some registers, so the checks are offset by this count.
    const auto readsBefore = s.sim.registerReads(kId).size();
    s.takeGenericCount();

    StdoutCapture out;
    EXPECT_TRUE(s.kestrix->setupTornelDiagnosticExtended(kId));
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(s.takeGenericCount(), 12u);

    std::vector<uint16_t> expectedOrder;
    for (const Step& step : steps())
        expectedOrder.insert(expectedOrder.end(), step.regs.begin(), step.regs.end());
    ASSERT_EQ(expectedOrder.size(), 56u);
    auto reads = s.sim.registerReads(kId);
    ASSERT_EQ(reads.size(), readsBefore + 56);
    for (std::size_t i = 0; i < 56; ++i)
        EXPECT_EQ(reads[readsBefore + i].reg, expectedOrder[i]) << "read " << i;

    expectMirror(s.kestrix->getTornelFromList(kId).getRegisterMirror(), 0, 12, 0x5A, "stored");
}

// This runs for every step and for both verbosities. Steps before the failing one store the new
// 0x22 values. The failing step and all later steps keep the 0x11 values from the first run, so a
// failed frame stores nothing. For failing = 5, five frames are answered, the sixth is sent and
// goes unanswered, 6 frames are counted, and the outputEncoderCalibrationMode suffix is printed.
TEST(DiagnosticExtended, StopsAtTheFirstFailedStepWithItsSuffix) {
    for (std::size_t failing = 0; failing < steps().size(); ++failing) {
        for (bool verbose : {true, false}) {
            SCOPED_TRACE("step " + std::to_string(failing + 1) + (verbose ? " verbose" : " quiet"));
            DrivesSim s(verbose);
            s.listDrive(kId);
            // A first full run leaves known values; the second run uses new ones.
            fillRegisters(s, 0x11);
            {
                StdoutCapture quiet;
                ASSERT_TRUE(s.kestrix->setupTornelDiagnosticExtended(kId));
            }
            fillRegisters(s, 0x22);
            // The drive answers the frames before the failing step, then stays silent.
            ksim::Fault silent{ksim::Match::onCommand(ksim::CMD_GENERIC),
                               ksim::FaultKind::DriveSilent, 0, -1, static_cast<unsigned>(failing)};
            s.sim.addFault(silent);
            s.takeGenericCount();

            StdoutCapture out;
            EXPECT_FALSE(s.kestrix->setupTornelDiagnosticExtended(kId));
            EXPECT_EQ(out.finish(),
                      verbose ? plainLine(std::string("Extended diagnostic failed at ID: 12") +
                                          steps()[failing].suffix)
                              : "");
            EXPECT_EQ(s.takeGenericCount(), failing + 1);
            const Tornel::RegisterMirror m = s.kestrix->getTornelFromList(kId).getRegisterMirror();
            expectMirror(m, 0, failing, 0x22, "new value");
            expectMirror(m, failing, steps().size(), 0x11, "earlier value");
        }
    }
}

// In update mode the call prints the bare line with no suffix and sends no request.
TEST(DiagnosticExtended, RefusedInUpdateModeWithTheBareLine) {
    DrivesSim s;
    s.listDrive(kId);
    s.forceUpdateMode(true);
    const auto before = s.sim.requestCount();
    StdoutCapture out;
    EXPECT_FALSE(s.kestrix->setupTornelDiagnosticExtended(kId));
    EXPECT_EQ(out.finish(), plainLine("Extended diagnostic failed at ID: 12"));
    EXPECT_EQ(s.sim.requestCount(), before);
}

// With update mode either off or on, an unlisted id throws before anything is printed or sent.
TEST(DiagnosticExtended, UnlistedDriveThrowsFirst) {
    for (bool updateMode : {false, true}) {
        SCOPED_TRACE(updateMode);
        DrivesSim s;
        s.addDrive(kId);
        s.forceUpdateMode(updateMode);
        const auto before = s.sim.requestCount();
        StdoutCapture out;
        std::string thrown;
        try {
            s.kestrix->setupTornelDiagnosticExtended(kId);
        } catch (const char* text) {
            thrown = text;
        }
        EXPECT_EQ(thrown, "getTornelFromList(id): Id not found on the list!");
        EXPECT_EQ(out.finish(), "");
        EXPECT_EQ(s.sim.requestCount(), before);
    }
}

// A short answer still counts as success. The bytes that did not arrive are stored as zeros: the
// last 8 of reg0010 and all of firmwareVersion, which shares the first frame. Steps 2 to 12 then
// run and store normally.
TEST(DiagnosticExtended, ShortAnswerStoresZerosAndCountsAsSuccess) {
    DrivesSim s;
    s.listDrive(kId);
    fillRegisters(s, 0x33);
    // Only 22 bytes of the first answer arrive: the adapter's two, the frame's two
    // header bytes, the id of register 0x010 and 16 of its 24 value bytes.
    s.sim.addFault(
        ksim::Fault{ksim::Match::onCommand(ksim::CMD_GENERIC), ksim::FaultKind::Truncate, 2 + 20});
    StdoutCapture out;
    EXPECT_TRUE(s.kestrix->setupTornelDiagnosticExtended(kId));
    EXPECT_EQ(out.finish(), "");
    const Tornel::RegisterMirror m = s.kestrix->getTornelFromList(kId).getRegisterMirror();
    const ksim::Bytes full = pattern(0x010, 0x33);
    EXPECT_EQ(0, std::memcmp(m.reg0010, full.data(), 16));
    for (int i = 16; i < 24; ++i) EXPECT_EQ(m.reg0010[i], 0) << i;
    EXPECT_EQ(m.firmwareVersion, 0u);
    expectMirror(m, 1, 12, 0x33, "later steps");
}

}  // namespace
