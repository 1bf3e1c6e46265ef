// The simulator's pseudo-terminal: one thread, one poll loop.

#include "sim/pty_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <system_error>

namespace ksim {

namespace {
using Clock = std::chrono::steady_clock;

// The adapter drops unparseable input until the line has been quiet this long, and an
// incomplete request after this long without further bytes.
constexpr auto kResyncIdle = std::chrono::milliseconds(5);
constexpr auto kPartialTimeout = std::chrono::milliseconds(500);
// An update frame with fewer records than the adapter's list (the host's list can lag
// behind it, e.g. after a drive add whose version read failed) is taken as it stands
// once the line has been quiet this long.
constexpr auto kShortUpdateIdle = std::chrono::milliseconds(2);
constexpr uint8_t kUartGreeting = 0x55;
// Timed waits end tens of microseconds late (more on a virtual machine), which would add
// to every held-back answer. The link sleeps until this long before an answer is due and
// waits out the rest on the clock, so that answers leave on time.
constexpr auto kOnTimeMargin = std::chrono::microseconds(150);

[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
}  // namespace

PtyLink::PtyLink(Simulator& sim, Framing framing) : sim_(sim), framing_(framing) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) throwErrno("posix_openpt");
    char name[128];
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0) {
        int e = errno;
        closeFd(master_);
        throw std::system_error(e, std::generic_category(), "pty set-up");
    }
    slavePath_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios tio{};
    // Raw from the start: the host may read before it applies its own settings.
    if (slave_ < 0 || ::tcgetattr(slave_, &tio) != 0) {
        int e = errno;
        closeFd(slave_);
        closeFd(master_);
        throw std::system_error(e, std::generic_category(), "pty slave");
    }
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        int e = errno;
        closeFd(slave_);
        closeFd(master_);
        throw std::system_error(e, std::generic_category(), "pipe");
    }
    wakeRead_ = pipeFds[0];
    wakeWrite_ = pipeFds[1];
    thread_ = std::thread([this] { run(); });
}

PtyLink::~PtyLink() {
    stop_ = true;
    wake();
    if (thread_.joinable()) thread_.join();
    closeFd(master_);
    closeFd(slave_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
}

void PtyLink::wake() {
    const uint8_t b = 1;
    ssize_t w = ::write(wakeWrite_, &b, 1);
    (void)w;  // a full pipe already wakes the thread
}

void PtyLink::disconnect() {
    disconnectRequested_ = true;
    wake();
    std::unique_lock<std::mutex> lock(closedMutex_);
    closedCv_.wait_for(lock, std::chrono::seconds(5), [this] { return !connected_.load(); });
}

void PtyLink::run() {
    // The default timer slack (50 us) would make every held-back answer late by about
    // that much; this thread's timed waits should end when they are due.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    struct Pending {
        Clock::time_point due;
        Bytes bytes;
        bool disconnect;
    };
    Bytes in;
    // When the bytes in `in` arrived: per read, the running count of bytes received up to
    // its end and its time. A request arrived when its last byte did.
    std::deque<std::pair<uint64_t, Clock::time_point>> arrivals;
    uint64_t received = 0;  // bytes read since the start
    uint64_t taken = 0;     // bytes removed from the front of `in` since the start
    // The adapter serves one request at a time: it takes the next only once the answer to
    // the one before has left (been written whole), so an answer that is late holds back
    // every request behind it.
    std::optional<Pending> pending;
    Bytes out;
    bool resyncing = false;
    Clock::time_point lastRx = Clock::now();
    Clock::time_point idleSince = lastRx;  // when the adapter last finished an answer

    auto take = [&in, &arrivals, &taken](size_t n) {
        in.erase(in.begin(), in.begin() + long(n));
        taken += n;
        while (!arrivals.empty() && arrivals.front().first <= taken) arrivals.pop_front();
    };
    auto arrivalOf = [&arrivals, &taken, &lastRx](size_t length) {
        for (const auto& a : arrivals)
            if (a.first >= taken + length) return a.second;
        return lastRx;
    };
    auto closeLink = [this, &in, &out, &pending, &arrivals] {
        {
            std::lock_guard<std::mutex> lock(closedMutex_);
            closeFd(master_);
            closeFd(slave_);
            connected_ = false;
        }
        closedCv_.notify_all();
        in.clear();
        arrivals.clear();
        out.clear();
        pending.reset();
        sim_.notify();
    };
    auto drop = [this, &take](size_t n) {
        dropped_ += n;
        take(n);
        sim_.notify();  // tests may wait for the drop
    };

    while (!stop_) {
        const auto now = Clock::now();
        const bool busy = pending || !out.empty();
        // Work out how long poll may sleep.
        auto nextEvent = Clock::time_point::max();
        if (pending) nextEvent = std::min(nextEvent, pending->due - kOnTimeMargin);
        if (resyncing) nextEvent = std::min(nextEvent, lastRx + kResyncIdle);
        if (!in.empty() && !busy)
            nextEvent = std::min(nextEvent, std::max(lastRx, idleSince) + kPartialTimeout);
        if (!in.empty() && !busy && in[0] == CMD_UPDATE)
            nextEvent = std::min(nextEvent, lastRx + kShortUpdateIdle);
        // To the nanosecond: an answer held back by a modelled bus time of a few hundred
        // microseconds must not be rounded up to whole milliseconds.
        timespec wait{};
        timespec* timeout = nullptr;
        if (nextEvent != Clock::time_point::max()) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(nextEvent - now).count();
            if (ns < 0) ns = 0;
            wait.tv_sec = time_t(ns / 1000000000);
            wait.tv_nsec = long(ns % 1000000000);
            timeout = &wait;
        }

        pollfd fds[2] = {{wakeRead_, POLLIN, 0},
                         {master_, short(POLLIN | (out.empty() ? 0 : POLLOUT)), 0}};
        int nfds = master_ >= 0 ? 2 : 1;
        int rc = ::ppoll(fds, nfds_t(nfds), timeout, nullptr);
        if (rc < 0 && errno != EINTR) break;

        if (fds[0].revents & POLLIN) {
            uint8_t sink[64];
            while (::read(wakeRead_, sink, sizeof sink) > 0) {
            }
        }
        if (stop_) break;
        if (disconnectRequested_.exchange(false) && master_ >= 0) closeLink();
        if (master_ < 0) continue;

        if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            uint8_t buf[4096];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n > 0) {
                lastRx = Clock::now();
                if (resyncing) {
                    dropped_ += uint64_t(n);
                    sim_.notify();
                } else {
                    in.insert(in.end(), buf, buf + n);
                    received += uint64_t(n);
                    arrivals.emplace_back(received, lastRx);
                }
            }
        }

        const auto t = Clock::now();
        if (resyncing && t - lastRx >= kResyncIdle) resyncing = false;
        // A request left incomplete is forgotten; bytes waiting for a busy adapter are not.
        if (!in.empty() && !pending && out.empty() &&
            t - std::max(lastRx, idleSince) >= kPartialTimeout)
            drop(in.size());

        // Serve: take the next complete request off the front of the input if the adapter
        // is free, send its answer when due, and go on while that frees the adapter again.
        for (bool freed = true; freed;) {
            freed = false;
            while (!pending && out.empty() && !resyncing && !in.empty()) {
                if (in[0] == kUartGreeting) {  // never a command id; the UART host's greeting
                    drop(1);
                    continue;
                }
                FrameSize fs = sim_.frameSize(in.data(), in.size());
                const size_t trailer = framing_ == Framing::Crc ? 4 : 0;
                if (fs.status == FrameSize::Status::NeedMore && in[0] == CMD_UPDATE &&
                    t - lastRx >= kShortUpdateIdle && in.size() >= 1 + trailer &&
                    (in.size() - trailer - 1) % 36 == 0) {
                    fs.status = FrameSize::Status::Complete;
                    fs.length = in.size() - trailer;
                }
                if (fs.status == FrameSize::Status::NeedMore) break;
                if (fs.status == FrameSize::Status::Invalid) {
                    drop(in.size());
                    resyncing = true;
                    break;
                }
                const size_t total = fs.length + trailer;
                if (in.size() < total) break;
                if (framing_ == Framing::Crc) {
                    uint32_t want = crc32Mpeg2(in.data(), fs.length);
                    const uint8_t* tr = in.data() + fs.length;
                    uint32_t got = uint32_t(tr[0]) | uint32_t(tr[1]) << 8 | uint32_t(tr[2]) << 16 |
                                   uint32_t(tr[3]) << 24;
                    if (got != want) {
                        drop(in.size());
                        resyncing = true;
                        break;
                    }
                }
                const Clock::time_point arrived = arrivalOf(total);
                const Clock::time_point takenAt = Clock::now();
                Reply reply = sim_.handle(in.data(), fs.length, arrived);
                take(total);
                Bytes wire = toWire(reply, framing_);
                if (wire.empty() && !reply.disconnect) {
                    // Nothing to send: the adapter is free for the next request at once.
                    sim_.answerLeft(takenAt);
                    idleSince = takenAt;
                    continue;
                }
                pending = Pending{std::max(takenAt + reply.delay, arrived + reply.notBefore),
                                  std::move(wire), reply.disconnect};
            }

            // Release the answer when its time has come.
            if (pending && pending->due - Clock::now() <= kOnTimeMargin) {
                while (Clock::now() < pending->due) {
                }
            }
            if (pending && pending->due <= Clock::now()) {
                if (pending->disconnect) {
                    closeLink();
                    break;
                }
                out = std::move(pending->bytes);
                pending.reset();
            }
            if (!out.empty()) {
                // Taken before the write: the host cannot have the answer any earlier.
                const Clock::time_point writeStart = Clock::now();
                ssize_t w = ::write(master_, out.data(), out.size());
                if (w > 0) out.erase(out.begin(), out.begin() + w);
                if (out.empty()) {
                    idleSince = Clock::now();
                    sim_.answerLeft(writeStart);
                    freed = !in.empty();
                }
            }
        }
    }
}

}  // namespace ksim
