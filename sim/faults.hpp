#pragma once
// The fault language: which requests a fault applies to, what it does to them, and the
// text form the kestrix-sim program takes on its command line.

#include <cstdint>
#include <optional>
#include <string>

#include "sim/protocol.hpp"

namespace ksim {

// Which requests a fault applies to.
struct Match {
    enum class Kind { AnyRequest, Command, BootStep, GenericIndex, RequestIndex };
    Kind kind = Kind::AnyRequest;
    uint8_t command = 0;              // Kind::Command
    BootStep step = BootStep::Other;  // Kind::BootStep
    int page = -1;                    // BootStep Data/Write: page index, -1 any
    int frame = -1;                   // BootStep Data: frame 0..31 in the page, -1 any
    uint64_t index = 0;               // GenericIndex/RequestIndex: n-th, from 1
    int canId = -1;                   // generic frames only: target id, -1 any

    static Match any();
    static Match onCommand(uint8_t command);
    static Match onBootStep(BootStep step, int page = -1, int frame = -1);
    static Match onGeneric(uint64_t n);  // the n-th generic frame received
    static Match onRequest(uint64_t n);  // the n-th request of any kind
    Match& to(uint16_t id) {
        canId = id;
        return *this;
    }
};

enum class FaultKind {
    NoAnswer,      // the adapter sends nothing
    DriveSilent,   // generic frames: the drive does not answer (MissingDrive applies)
    Delay,         // answer held back by `value` ms
    Late,          // answer leaves `value` ms after the host stopped waiting for it: the
                   // host's timeout as the wait byte gives it (wait + 3 ms) for generic
                   // frames, the command's timeout for the others; counted from the
                   // request's arrival, link latency included
    At,            // answer leaves `value` ms after the request's arrival, link latency
                   // included: past any deadline the host may have, for hosts whose wait
                   // the request does not tell (a 500 ms timeout sends a wait byte of 241)
    Corrupt,       // byte `value` of the answer on the wire is inverted
    Truncate,      // only the first `value` bytes of the answer on the wire are sent
    Extra,         // `value` extra bytes follow the answer
    Garbage,       // `value` bytes of garbage precede the answer
    AdapterReset,  // the adapter restarts instead of answering (forgets rate, list, loop)
    Disconnect,    // the device disappears: the link closes its end, the host sees EIO
    PowerCycle,    // the target drive (or the `canId` of the match) is power-cycled
                   // before the request is handled: it starts in its bootloader
};

struct Fault {
    Match match;
    FaultKind kind = FaultKind::NoAnswer;
    uint32_t value = 0;
    int times = 1;      // matches acted upon; negative: every match
    unsigned skip = 0;  // matches passed over before the first one acted upon
};

// Text form used by the kestrix-sim program, MATCH/ACTION[/COUNT...]:
//   MATCH:  any | cmd:N | cmd:NAME (ping rate add generic begin end update reset)
//           | step:reset|init|pageprog|boot | step:data[:PAGE[:FRAME]] | step:write[:PAGE]
//           | generic:N | request:N, optionally followed by @CANID
//   ACTION: noanswer | drive-silent | delay:MS | late[:MS] | at:MS | corrupt:INDEX | truncate:N
//           | extra:N | garbage:N | adapter-reset | disconnect | power-cycle
//   COUNT:  once (default) | always | N (times) | skip:N, several may follow
// e.g. "step:data:7:17/noanswer", "step:init@11/power-cycle/skip:5", "cmd:update/noanswer/always".
std::optional<Fault> parseFault(const std::string& text, std::string* error = nullptr);

}  // namespace ksim
