// The fatal-error rule of the transport base: counting runs of failed exchanges.
#include <gtest/gtest.h>

#include <vector>

#include <qorvex/transport/bus.hpp>

namespace {

// A transport whose exchanges succeed or fail as the test scripts them.
class ScriptedBus : public qorvex::Bus {
public:
    bool next = true;
    bool transmit(char*, int, bool, int, int, bool) override { return manageMsgErrors(next); }
    uint64_t getId() override { return 0; }
    std::string getDeviceName() override { return "scripted"; }
};

bool throwsFatal(ScriptedBus& bus) {
    try {
        bus.transmit(nullptr, 0, false, 0, 0, false);
        return false;
    } catch (const char* text) {
        EXPECT_STREQ(text, "Fatal communication error!");
        return true;
    }
}

// Runs `outcomes` (true = success) and returns the 1-based indexes of calls that threw.
std::vector<int> fatalCalls(const std::vector<bool>& outcomes) {
    ScriptedBus bus;
    std::vector<int> thrown;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        bus.next = outcomes[i];
        if (throwsFatal(bus)) thrown.push_back(static_cast<int>(i) + 1);
    }
    return thrown;
}

TEST(BusErrorCounting, SixthConsecutiveFailureThrowsAndEveryFurtherOne) {
    EXPECT_EQ(fatalCalls({false, false, false, false, false}), std::vector<int>{});
    EXPECT_EQ(fatalCalls({false, false, false, false, false, false, false, true, false}),
              (std::vector<int>{6, 7}));
}

TEST(BusErrorCounting, SuccessBreaksTheRun) {
    EXPECT_EQ(fatalCalls({false, false, false, false, true, false, false, false, false}),
              std::vector<int>{});
}

TEST(BusErrorCounting, MessageWindowResetClearsARunThatStraddlesIt) {
    std::vector<bool> outcomes(1006, true);
    for (int call = 997; call <= 1006; ++call) outcomes[call - 1] = false;
    EXPECT_EQ(fatalCalls(outcomes), std::vector<int>{});
    outcomes.push_back(false);  // call 1007: the sixth failure after the reset at 1001
    EXPECT_EQ(fatalCalls(outcomes), std::vector<int>{1007});
}

TEST(BusBase, DefaultTransferAndReceiveFailWithoutCounting) {
    ScriptedBus bus;
    char frame[8] = {};
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(bus.transfer(frame, 2, 2));
        EXPECT_FALSE(bus.receive(2, 10, false, false));
    }
    bus.next = true;
    EXPECT_TRUE(bus.transmit(frame, 2, false, 0, 0, false));
}

}  // namespace
