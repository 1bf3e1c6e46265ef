// The adapter model: command handling, fault injection, recording.

#include "sim/simulator.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <qorvex/driver/kestrix_types.hpp>

#include "sim/drive.hpp"

namespace ksim {

namespace {
// Cap on the request log: once it holds more records than this, the oldest is dropped, so
// requests() shows only the latest ones, while requestCount() keeps counting every request.
constexpr size_t kMaxRecorded = 100000;
// Sixteen entries at most, wherever the adapter lists drives: the update list that CMD_ADD builds,
// the ids in a ping answer (1 + 16 × 2 = 33 bytes), and the records one update frame may carry.
constexpr size_t kMaxListed = 16;

// Little-endian 16-bit read, as ids travel on the wire: bytes 0x34 0x12 give 0x1234.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// How long the host waits for the answer to a request: for a generic frame what its
// wait byte says (the host sends its timeout less 3 ms), for the other commands their
// fixed timeouts.
std::chrono::milliseconds hostTimeout(const uint8_t* f, size_t n) {
    using std::chrono::milliseconds;
    // Only the Late fault uses this. For a generic frame with wait byte 10, the host gives up
    // after 10 + 3 = 13 ms. A frame shorter than 3 bytes counts as wait 0, so 3 ms.
    switch (f[0]) {
        case CMD_PING: return milliseconds(2000);
        case CMD_RATE: return milliseconds(50);
        case CMD_ADD: return milliseconds(2);
        case CMD_GENERIC: return milliseconds((n >= 3 ? f[2] : 0) + 3);
        case CMD_BEGIN: return milliseconds(10);
        default: return milliseconds(100);
    }
}

}  // namespace

// Everything the simulator knows. Each public Simulator method locks `mutex`, works on this state
// and, if it changed anything, calls notify() only after releasing the lock.
struct Simulator::Impl {
    // `seen` counts the requests that matched, and `skip` is compared with it; `acted` counts how
    // often the fault took effect, and `times` is compared with that.
    struct FaultState {
        Fault fault;
        uint64_t seen = 0;
        uint64_t acted = 0;
    };
    // Where the host's upload to one drive stands, as seen in its frames, so that faults
    // can name "data frame k of page p" whatever the drive makes of them.
    struct Progress {
        // Page number and the data frame's number within that page. Both go back to zero on Init
        // or PageProg, a Write moves to the next page, and each Data frame moves to the next
        // frame.
        int page = 0;
        int frame = 0;
    };
    // What one request looks like to the fault matchers.
    struct Context {
        // The -1 defaults stay for requests that are not generic frames, so a Match with canId >=
        // 0 never matches them.
        uint8_t command = 0;
        uint64_t requestIndex = 0;
        uint64_t genericIndex = 0;
        int target = -1;
        BootStep step = BootStep::Other;
        int page = -1;
        int frame = -1;
    };

    // The rate starts at the configured one. The latency generator is seeded from the config, so a
    // given seed gives the same sequence of latencies.
    explicit Impl(AdapterConfig c)
        : config(std::move(c)), rate(config.rateMbps), latencyDraw(config.latencySeed) {}

    // All below guarded by `mutex`.
    mutable std::mutex mutex;
    AdapterConfig config;
    int rate;
    // Ids in the order CMD_ADD took them; frameSize uses its length to size update frames.
    std::vector<uint16_t> list;
    // True between CMD_BEGIN and CMD_END. Update frames are only sized and answered while it
    // holds.
    bool loop = false;
    // While set, requests are still recorded, counted and tracked for upload progress, but faults
    // are not evaluated and no answer is produced.
    bool silent = false;
    std::vector<detail::Drive> drives;
    std::vector<FaultState> faults;
    std::map<uint16_t, Progress> progress;
    std::deque<RequestRecord> recorded;
    // Counts requests that were not ignored during a restart; `generics` counts the generic frames
    // among them.
    uint64_t requests = 0;
    uint64_t generics = 0;
    uint64_t updates = 0;
    double modelledMicros = 0;  // bus-time model: total held back
    std::mt19937 latencyDraw;
    // A restart waits for its acknowledgement to leave; requests that arrive before
    // restartUntil are ignored.
    bool restartPending = false;
    // Set by answerLeft once the restart acknowledgement has left, to that moment plus
    // kRestartTime.
    std::optional<std::chrono::steady_clock::time_point> restartUntil;

    // Waiters: guarded by `eventMutex`, never held together with `mutex`.
    std::mutex eventMutex;
    // Woken by notify(); waitUntil compares `events` with the count it saw before checking its
    // predicate.
    std::condition_variable eventCv;
    uint64_t events = 0;

    // Returns null for an unknown id; get() throws std::out_of_range instead.
    detail::Drive* find(uint16_t id) {
        for (auto& d : drives)
            if (d.canId() == id) return &d;
        return nullptr;
    }
    const detail::Drive& get(uint16_t id) const {
        for (auto& d : drives)
            if (d.canId() == id) return d;
        throw std::out_of_range("no simulated drive with CAN id " + std::to_string(id));
    }
    detail::Drive& get(uint16_t id) {
        // Shares the const lookup, so both overloads throw the same way.
        return const_cast<detail::Drive&>(std::as_const(*this).get(id));
    }

    // Puts the adapter's own state back: the configured rate, an empty update list, and no loop.
    // The drives keep their state. The pause that ignores requests starts only when the next
    // answer leaves (answerLeft).
    void restartAdapter() {
        rate = config.rateMbps;
        list.clear();
        loop = false;
        restartPending = true;
    }

    // Draws uniformly from [min, max], both included, with max raised to at least min. For
    // example, min 100 µs and max 50 µs always give 100 µs. If the raised max is 0 or less, there
    // is no latency.
    std::chrono::microseconds latency() {
        const auto low = config.latencyMin.count();
        const auto high = std::max(low, config.latencyMax.count());
        if (high <= 0) return std::chrono::microseconds(0);
        return std::chrono::microseconds(
            std::uniform_int_distribution<long long>(low, high)(latencyDraw));
    }

    // The CAN id filter comes first. A BootStep match also needs a generic frame, plus the page
    // and frame when those are 0 or more.
    bool matches(const Match& m, const Context& c) const {
        if (m.canId >= 0 && m.canId != c.target) return false;
        switch (m.kind) {
            case Match::Kind::AnyRequest: return true;
            case Match::Kind::Command: return c.command == m.command;
            case Match::Kind::GenericIndex: return c.genericIndex == m.index;
            case Match::Kind::RequestIndex: return c.requestIndex == m.index;
            case Match::Kind::BootStep:
                if (c.command != CMD_GENERIC || c.step != m.step) return false;
                if (m.page >= 0 && m.page != c.page) return false;
                if (m.frame >= 0 && m.frame != c.frame) return false;
                return true;
        }
        // Reached only for a kind the switch does not list.
        return false;
    }

    Reply handle(const uint8_t* f, size_t n, std::chrono::steady_clock::time_point arrivedAt);
    Reply generic(const uint8_t* f, size_t n, bool driveSilent);
    Bytes update(const uint8_t* f, size_t n);
};

Simulator::Simulator(AdapterConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {}
Simulator::~Simulator() = default;

// Throws std::invalid_argument for a duplicate CAN id, with no drive added. notify() runs outside
// the lock because `eventMutex` and `mutex` are never held together.
void Simulator::addDrive(const DriveConfig& config) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->find(config.canId))
            throw std::invalid_argument("CAN id " + std::to_string(config.canId) +
                                        " already in use");
        impl_->drives.emplace_back(config);
    }
    notify();
}

// An unknown id throws out of get(), so notify() is skipped.
void Simulator::setDrivePresent(uint16_t canId, bool present) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->get(canId).setPresent(present);
    }
    notify();
}

void Simulator::powerCycle(uint16_t canId) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->get(canId).powerCycle();
    }
    notify();
}

bool Simulator::hasDrive(uint16_t canId) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // find() is non-const and does not modify anything; the cast lets this const method use it.
    return const_cast<Impl&>(*impl_).find(canId) != nullptr;
}

std::vector<uint16_t> Simulator::driveIds() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<uint16_t> ids;
    for (auto& d : impl_->drives) ids.push_back(d.canId());
    return ids;
}

DriveInfo Simulator::driveInfo(uint16_t canId) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->get(canId).info();
}

DriveMode Simulator::driveMode(uint16_t canId) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->get(canId).mode();
}

// Both take a full driveInfo snapshot under the lock and return one field of it.
Bytes Simulator::image(uint16_t canId) const { return driveInfo(canId).image; }
bool Simulator::imageVerified(uint16_t canId) const { return driveInfo(canId).imageVerified; }

Bytes Simulator::registerBytes(uint16_t canId, uint16_t reg) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->get(canId).registerBytes(reg);
}

void Simulator::setRegisterBytes(uint16_t canId, uint16_t reg, const Bytes& value) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->get(canId).setRegisterBytes(reg, value);
    }
    notify();
}

std::vector<RegisterAccess> Simulator::registerWrites(uint16_t canId) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->get(canId).writes();
}

std::vector<RegisterAccess> Simulator::registerReads(uint16_t canId) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->get(canId).reads();
}

int Simulator::rateMbps() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->rate;
}

std::vector<uint16_t> Simulator::updateList() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->list;
}

bool Simulator::inUpdateLoop() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->loop;
}

Version Simulator::firmwareVersion() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->config.firmwareVersion;
}

std::string Simulator::serial() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->config.serial;
}

uint64_t Simulator::updateCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->updates;
}

double Simulator::modelledBusMicros() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->modelledMicros;
}

void Simulator::setBusTimeModel(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->config.busTimeModel = on;
}

void Simulator::setMissingDrive(MissingDrive policy) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->config.missingDrive = policy;
}

void Simulator::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->silent = silent;
}

void Simulator::addFault(const Fault& fault) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.push_back({fault, 0, 0});
}

void Simulator::clearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->faults.clear();
}

// Tells the link how long the request at the front of `data` is. Fixed sizes are 2 bytes, or 3 for
// CMD_ADD. A generic frame is 5 header bytes plus its length byte, so length 64 gives 69, and
// above 64 it is Invalid. An update frame is 1 + 36 per listed drive, so three drives give 109.
// Unknown first bytes are Invalid.
FrameSize Simulator::frameSize(const uint8_t* data, size_t available) const {
    FrameSize fs;
    if (available == 0) return fs;
    size_t length = 0;
    switch (data[0]) {
        case CMD_PING:
        case CMD_RATE:
        case CMD_BEGIN:
        case CMD_END:
        case CMD_RESET: length = 2; break;
        case CMD_ADD: length = 3; break;
        case CMD_GENERIC:
            if (available < 2) return fs;
            if (data[1] > 64) {
                fs.status = FrameSize::Status::Invalid;
                return fs;
            }
            length = 5 + size_t(data[1]);
            break;
        case CMD_UPDATE: {
            // Only the update size depends on shared state, so only this case takes the lock.
            std::lock_guard<std::mutex> lock(impl_->mutex);
            // Outside its loop the adapter does not expect update frames and cannot size them.
            if (!impl_->loop) {
                fs.status = FrameSize::Status::Invalid;
                return fs;
            }
            length = 1 + 36 * impl_->list.size();
            break;
        }
        default: fs.status = FrameSize::Status::Invalid; return fs;
    }
    // Short input keeps the default-constructed status and length, which the link treats as a wait
    // for more bytes.
    if (available >= length) {
        fs.status = FrameSize::Status::Complete;
        fs.length = length;
    }
    return fs;
}

// Stamps the arrival as now, for callers that do not go through the link.
Reply Simulator::handle(const uint8_t* frame, size_t length) {
    return handle(frame, length, std::chrono::steady_clock::now());
}

// Runs the model under the lock, then wakes waiters once it is released.
Reply Simulator::handle(const uint8_t* frame, size_t length,
                        std::chrono::steady_clock::time_point arrivedAt) {
    Reply r;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        r = impl_->handle(frame, length, arrivedAt);
    }
    notify();
    return r;
}

// Called by the link when an answer has been written whole, or when a request produced nothing to
// send. It stamps the latest record's answer time if it has none yet. If a restart is waiting for
// its acknowledgement, it starts the pause, during which handle() marks requests as ignored.
void Simulator::answerLeft(std::chrono::steady_clock::time_point at) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->recorded.empty() && !impl_->recorded.back().answeredAt)
            impl_->recorded.back().answeredAt = at;
        if (impl_->restartPending) {
            impl_->restartPending = false;
            impl_->restartUntil = at + kRestartTime;
        }
    }
    notify();
}

// Steps in order: record the request, drop it if a restart is under way, count it and track boot
// progress, stop if silent, apply matching faults, build the command's answer, then merge answer
// and fault effects into one Reply.
Reply Simulator::Impl::handle(const uint8_t* f, size_t n,
                              std::chrono::steady_clock::time_point arrivedAt) {
    // An empty request leaves no record and changes nothing.
    if (n == 0) return {};
    RequestRecord record{Bytes(f, f + n), arrivedAt, std::nullopt, false};
    // Still restarting: the request is lost, as it would be on the device.
    record.ignored = restartUntil && arrivedAt < *restartUntil;
    recorded.push_back(std::move(record));
    if (recorded.size() > kMaxRecorded) recorded.pop_front();
    if (recorded.back().ignored) return {};

    Context c;
    c.command = f[0];
    c.requestIndex = ++requests;
    // Frames shorter than the 5-byte header count as requests but not as generic frames. The data
    // length is clamped to the bytes present: a length byte of 64 with n = 40 gives 35.
    if (f[0] == CMD_GENERIC && n >= 5) {
        c.genericIndex = ++generics;
        c.target = le16(f + 3);
        size_t dataLength = std::min<size_t>(f[1], n - 5);
        c.step = classifyBootStep(f + 5, dataLength);
        // Example for one target: after Init, three Data frames get (page 0, frame 0, 1, 2). The
        // next Write gets page 0 and then moves to page 1 with the frame back at 0.
        Progress& p = progress[uint16_t(c.target)];
        switch (c.step) {
            case BootStep::Init:
            case BootStep::PageProg: p = Progress{}; break;
            case BootStep::Data:
                c.page = p.page;
                c.frame = p.frame++;
                break;
            case BootStep::Write:
                c.page = p.page++;
                p.frame = 0;
                break;
            default: break;
        }
    }
    if (silent) return {};

    Reply wire;  // wire faults and delay gathered here, the answer comes later
    bool noAnswer = false, driveSilent = false;
    // Every matching fault is applied, in the order it was added. With skip 2 and times 1, the
    // first two matches pass untouched, the third is acted on, and later ones are not. Negative
    // times means no limit.
    for (auto& fs : faults) {
        if (!matches(fs.fault.match, c)) continue;
        ++fs.seen;
        if (fs.seen <= fs.fault.skip) continue;
        if (fs.fault.times >= 0 && fs.acted >= uint64_t(fs.fault.times)) continue;
        ++fs.acted;
        const uint32_t v = fs.fault.value;
        switch (fs.fault.kind) {
            case FaultKind::NoAnswer: noAnswer = true; break;
            case FaultKind::DriveSilent: driveSilent = true; break;
            // Delays add up and count from when the adapter takes the request. notBefore counts
            // from arrival, and the largest value wins. For a generic frame with wait byte 10,
            // Late with value 2 holds the answer until 15 ms after arrival.
            case FaultKind::Delay: wire.delay += std::chrono::milliseconds(v); break;
            case FaultKind::Late:
                wire.notBefore = std::max(
                    wire.notBefore,
                    std::chrono::microseconds(hostTimeout(f, n) + std::chrono::milliseconds(v)));
                break;
            case FaultKind::At:
                wire.notBefore = std::max(wire.notBefore,
                                          std::chrono::microseconds(std::chrono::milliseconds(v)));
                break;
            case FaultKind::Corrupt: wire.corruptAt = v; break;
            case FaultKind::Truncate: wire.truncateTo = v; break;
            case FaultKind::Extra: wire.extraBytes += v; break;
            case FaultKind::Garbage: wire.garbageBytes += v; break;
            // Both end the request at once: faults after this one are not evaluated and no command
            // is carried out.
            case FaultKind::AdapterReset: restartAdapter(); return {};
            case FaultKind::Disconnect: {
                Reply d;
                d.disconnect = true;
                return d;
            }
            case FaultKind::PowerCycle: {
                // Uses the fault's own id, or else the request's target. A non-generic request
                // under a fault without an id power-cycles no drive.
                int id = fs.fault.match.canId >= 0 ? fs.fault.match.canId : c.target;
                if (id >= 0)
                    if (detail::Drive* d = find(uint16_t(id))) d->powerCycle();
                break;
            }
        }
    }

    Reply answer;
    switch (f[0]) {
        // Lists at most 16 drives that answer discovery at the current rate, each as a
        // little-endian id. Unused slots stay zero.
        case CMD_PING:
            answer.bytes.assign(33, 0);
            answer.bytes[0] = CMD_PING;
            {
                size_t k = 0;
                for (auto& d : drives) {
                    if (k == kMaxListed || !d.answersDiscovery(rate)) continue;
                    answer.bytes[1 + 2 * k] = uint8_t(d.canId());
                    answer.bytes[2 + 2 * k] = uint8_t(d.canId() >> 8);
                    ++k;
                }
            }
            break;
        case CMD_RATE: {
            // A rate that baudrateFromMbps does not know is refused with 0 and the rate stays.
            // Either way the answer carries the adapter firmware version, byte by byte as Version
            // travels.
            uint8_t want = n >= 2 ? f[1] : 0;
            bool ok = qorvex::baudrateFromMbps(want).has_value();
            if (ok) rate = want;
            const Version& v = config.firmwareVersion;
            answer.bytes = {CMD_RATE, uint8_t(ok ? 1 : 0), v.tag, v.revision, v.minor, v.major};
            break;
        }
        case CMD_ADD: {
            // Adding an id already listed succeeds without a second entry. A 17th distinct id is
            // refused with 0.
            uint16_t id = n >= 3 ? le16(f + 1) : 0;
            bool listed = std::find(list.begin(), list.end(), id) != list.end();
            bool ok = listed || list.size() < kMaxListed;
            if (ok && !listed) list.push_back(id);
            answer.bytes = {CMD_ADD, uint8_t(ok ? 1 : 0)};
            break;
        }
        case CMD_GENERIC: answer = generic(f, n, driveSilent); break;
        case CMD_BEGIN:
            loop = true;
            answer.bytes = {CMD_BEGIN, 1};
            break;
        case CMD_END:
            loop = false;
            answer.bytes = {CMD_END, 1};
            break;
        case CMD_UPDATE: answer.bytes = update(f, n); break;
        // The acknowledgement is sent; the ignore period begins only after it has left.
        case CMD_RESET:
            restartAdapter();
            answer.bytes = {CMD_RESET, 1};
            break;
        default: break;
    }
    // The command has already taken effect, for example a new rate or list entry; only its answer
    // is withheld.
    if (noAnswer) return {};
    wire.bytes = std::move(answer.bytes);
    wire.delay += answer.delay;
    // Latency is added only when there is something to send.
    if (!wire.bytes.empty()) wire.delay += latency();
    return wire;
}

// A generic frame is: command, data length, wait in ms, target id (2 bytes, little-endian), then
// data. The drive sees the frame only if it exists, is not silenced by a fault and answers at the
// adapter rate. With the bus model on, the request's and answer's CAN-FD times must fit the wait
// plus 1 ms, so wait 0 allows 1000 µs. Otherwise, even though the drive handled the frame, the
// answer is treated as missing.
Reply Simulator::Impl::generic(const uint8_t* f, size_t n, bool driveSilent) {
    Reply r;
    if (n < 5) return r;
    const uint8_t waitMs = f[2];
    const uint16_t target = le16(f + 3);
    const uint8_t* data = f + 5;
    const size_t length = std::min<size_t>(f[1], n - 5);
    detail::Drive* d = find(target);
    std::optional<Bytes> answer;
    if (d && !driveSilent && d->answersAt(rate)) answer = d->onFrame(data, length);
    double busMicros = 0;
    if (config.busTimeModel) {
        busMicros = canFdFrameMicros(target, data, length, rate);
        if (answer)
            busMicros += canFdFrameMicros(target, answer->data(),
                                          std::min<size_t>(answer->size(), 64), rate);
    }
    // Success: 1, then up to 64 answer bytes, zero-padded to 66 in all. The delay is the bus time
    // cut to whole microseconds, and that is what modelledMicros adds up.
    if (answer && busMicros <= waitMs * 1000.0 + 1000.0) {
        r.bytes = {CMD_GENERIC, 1};
        r.bytes.insert(r.bytes.end(), answer->begin(),
                       answer->begin() + long(std::min<size_t>(answer->size(), 64)));
        r.bytes.resize(66, 0);
        r.delay = std::chrono::microseconds(long(busMicros));
        modelledMicros += double(r.delay.count());
        return r;
    }
    // With Silent, the reply is empty and so nothing is sent.
    switch (config.missingDrive) {
        case MissingDrive::FailAfterWait:
            r.bytes = {CMD_GENERIC, 0};
            r.delay = std::chrono::milliseconds(waitMs);
            break;
        case MissingDrive::FailNow: r.bytes = {CMD_GENERIC, 0}; break;
        case MissingDrive::Silent: break;
    }
    return r;
}

Bytes Simulator::Impl::update(const uint8_t* f, size_t n) {
    // Rejected outside the loop, when the length is not 1 plus whole 36-byte records, or when
    // there are more than 16 records. An empty reply is sent as nothing. For example, n = 73 gives
    // 2 records, and n = 1 gives a bare CMD_UPDATE answer that still counts.
    if (!loop || n == 0 || (n - 1) % 36 != 0 || (n - 1) / 36 > kMaxListed) return {};
    // Each record goes to the drive named in it; the answers keep the records' order.
    const size_t records = (n - 1) / 36;
    Bytes out(1 + 36 * records, 0);
    out[0] = CMD_UPDATE;
    for (size_t i = 0; i < records; ++i) {
        const uint8_t* rec = f + 1 + 36 * i;
        detail::Drive* d = find(le16(rec));
        // A drive that does not answer leaves its record zero.
        if (!d || !d->answersAt(rate) || d->mode() != DriveMode::Application) continue;
        Bytes r = d->onUpdate(rec);
        std::copy(r.begin(), r.end(), out.begin() + long(1 + 36 * i));
    }
    // Counts every accepted update frame, even one whose records all stayed zero.
    ++updates;
    return out;
}

// Includes ignored requests, each with its ignored flag set.
std::vector<RequestRecord> Simulator::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return {impl_->recorded.begin(), impl_->recorded.end()};
}

// Leaves out requests ignored during a restart.
std::vector<Bytes> Simulator::requestsWithCommand(uint8_t command) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::vector<Bytes> out;
    for (auto& r : impl_->recorded)
        if (!r.ignored && !r.bytes.empty() && r.bytes[0] == command) out.push_back(r.bytes);
    return out;
}

// Requests answered while silent count here too.
uint64_t Simulator::requestCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->requests;
}

uint64_t Simulator::genericCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->generics;
}

// True from the reset until its acknowledgement leaves, and then for kRestartTime after that.
bool Simulator::restarting() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->restartPending ||
           (impl_->restartUntil && std::chrono::steady_clock::now() < *impl_->restartUntil);
}

// The event count is read before the predicate is checked, so an event that lands between the
// check and the wait still ends the wait. It also wakes when a restart pause ends, since that
// changes nothing in the events. After the deadline it returns one last check of the predicate.
// `mutex` is released before `eventMutex` is taken.
bool Simulator::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> lock(impl_->eventMutex);
            seen = impl_->events;
        }
        if (pred()) return true;
        // The end of a restart's pause changes what the adapter does without any event.
        auto wakeAt = deadline;
        {
            std::lock_guard<std::mutex> lock(impl_->mutex);
            const auto now = std::chrono::steady_clock::now();
            if (impl_->restartUntil && *impl_->restartUntil > now)
                wakeAt = std::min(wakeAt, *impl_->restartUntil);
        }
        std::unique_lock<std::mutex> lock(impl_->eventMutex);
        if (!impl_->eventCv.wait_until(lock, wakeAt, [&] { return impl_->events != seen; }) &&
            std::chrono::steady_clock::now() >= deadline)
            return pred();
    }
}

// The counter is raised under `eventMutex`, so a waiter cannot miss it; waiters are woken after
// the lock is released.
void Simulator::notify() {
    {
        std::lock_guard<std::mutex> lock(impl_->eventMutex);
        ++impl_->events;
    }
    impl_->eventCv.notify_all();
}

// One line for the adapter, then one line per drive, as key=value pairs. The image CRC uses the
// same CRC-32/MPEG-2 as the bootloader.
std::string Simulator::report() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    std::ostringstream out;
    const Impl& s = *impl_;
    out << "adapter rate=" << s.rate << " firmware=" << s.config.firmwareVersion.text()
        << " serial=" << s.config.serial << " update_list=";
    for (size_t i = 0; i < s.list.size(); ++i) out << (i ? "," : "") << s.list[i];
    out << " loop=" << (s.loop ? 1 : 0) << " requests=" << s.requests << " generic=" << s.generics
        << " updates=" << s.updates << " bus_us=" << std::llround(s.modelledMicros) << "\n";
    for (auto& d : s.drives) {
        DriveInfo i = d.info();
        char crc[16];
        std::snprintf(crc, sizeof crc, "0x%08x",
                      unsigned(crc32Mpeg2(i.image.data(), i.image.size())));
        Version v;
        // The register bytes are read in Version's wire order: tag, revision, minor, major.
        Bytes fw = d.registerBytes(reg::firmwareVersion);
        v.tag = fw[0];
        v.revision = fw[1];
        v.minor = fw[2];
        v.major = fw[3];
        out << "drive id=" << i.canId << " configured_id=" << i.config.canId
            << " rate=" << i.rateMbps
            << " mode=" << (i.mode == DriveMode::Bootloader ? "bootloader" : "application")
            << " present=" << (i.present ? 1 : 0) << " firmware=" << v.text()
            << " resets=" << i.resetRequests << " bootloader_entries=" << i.bootloaderEntries
            << " inits=" << i.initsAnswered << " pages=" << i.pagesWritten
            << " refused=" << i.pagesRefused << " boots=" << i.boots
            << " verified=" << (i.imageVerified ? 1 : 0) << " image_bytes=" << i.image.size()
            << " image_crc=" << crc << " writes=" << d.writes().size()
            << " reads=" << d.reads().size() << " updates=" << i.updatesAnswered << "\n";
    }
    return out.str();
}

}  // namespace ksim
