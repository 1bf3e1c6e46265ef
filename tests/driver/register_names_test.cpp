// Register names: every id of the register table has exactly one name, spelled as its
// enumerator, and no id outside the table has one.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include <qorvex/driver/register.hpp>

namespace {

using qorvex::Register;
using qorvex::TornelReg_E;

// Sweeps every 16-bit id. A getType of 0 marks an id outside the table, and such an id must have
// no name. Every typed id needs a name that no other id uses, which the map checks by using the
// name as its key.
TEST(RegisterNames, NamedExactlyWhenTyped) {
    std::map<std::string, uint32_t> seen;
    for (uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
        const auto id = static_cast<TornelReg_E>(raw);
        const char* name = Register::getName(id);
        if (Register::getType(id) == 0) {
            EXPECT_EQ(name, nullptr) << std::hex << raw;
            continue;
        }
        ASSERT_NE(name, nullptr) << std::hex << raw;
        const auto [it, fresh] = seen.emplace(name, raw);
        EXPECT_TRUE(fresh) << name << " names both 0x" << std::hex << it->second << " and 0x"
                           << raw;
    }
    // Pins the table at 99 typed ids, so adding or removing a register means changing this count.
    EXPECT_EQ(seen.size(), 99u);
}

TEST(RegisterNames, SpelledAsTheEnumerators) {
    const std::map<TornelReg_E, std::string> cases = {
        {TornelReg_E::canId, "canId"},
        {TornelReg_E::currentLimit, "currentLimit"},
        {TornelReg_E::statusWord, "statusWord"},
        {TornelReg_E::temperature, "temperature"},
        {TornelReg_E::reg0803, "reg0803"},
        {TornelReg_E::regEF01, "regEF01"},
        {TornelReg_E::canWatchdog, "canWatchdog"},
    };
    // Compares text rather than pointers, because the expected side is a std::string.
    for (const auto& [id, name] : cases) EXPECT_EQ(Register::getName(id), name);
}

}  // namespace
