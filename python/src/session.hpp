#pragma once
// One open adapter as Python sees it: the qorvex::Kestrix, the lock that keeps Python
// threads from using it at the same time, and the rules for the GIL.
//
// Locking rules (every function of the module keeps to them):
// - A call that waits on the line releases the GIL first, then takes opMutex_, so a
//   thread never waits for opMutex_ while it holds the GIL. Holding opMutex_ and then
//   taking the GIL back (a flash calling its progress callable) is therefore safe.
// - The drive records are read and written with the GIL held and without opMutex_:
//   each record locks itself against the loop threads, and the drive list never moves
//   (its room for every drive is reserved when the adapter opens). That keeps a state
//   read cheap and lets it run while another thread waits on the line.
// - closed_ is written and read with the GIL held; the adapter object is destroyed only
//   after closed_ is set, so a drive access that saw it open finishes first.
// - Opening and every run() are interruptible (interrupt.hpp): Ctrl-C ends the library's
//   waits and the call raises KeyboardInterrupt; the stop request is cleared again once
//   the call is back, so the next call runs in full.

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <qorvex/driver/adapter_open.hpp>
#include <qorvex/driver/kestrix.hpp>

#include "interrupt.hpp"

namespace qorvex_py {

namespace py = pybind11;

// The module's own failures (adapter closed, refused while the loop runs, ...);
// translated to qorvex.Error like the library's texts.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Opening failed, for the reason the library's openAdapter found; raised as the
// subclass of qorvex.Error for that reason, with the library's message.
class OpenFailure : public Error {
public:
    OpenFailure(qorvex::OpenError kind, const std::string& message)
        : Error(message), kind_(kind) {}
    qorvex::OpenError kind() const { return kind_; }

private:
    qorvex::OpenError kind_;
};

// Told after every exchange on an adapter's transport, on the thread that made it.
class ExchangeObserver {
public:
    virtual void afterExchange() = 0;

protected:
    ~ExchangeObserver() = default;
};

struct ObserverSlot {
    std::atomic<ExchangeObserver*> observer{nullptr};
    // The least time any answer is waited for, in ms: minimumAnswerWaitMs() when the
    // adapter was opened.
    std::atomic<int> minTimeoutMs{0};
};

// The least time every adapter opened from now on waits for each answer, in ms (the
// time limits the requests carry stay the library's). 0, the library's own times, in
// the shipped module: only the tests' build of it (python/tests/hooks.cpp) raises it,
// for a loaded machine, as the library's own tests do.
std::atomic<int>& minimumAnswerWaitMs();

enum class Link { Usb, Uart, Spi };

class Session {
public:
    // Opens the adapter (GIL held on entry; released while the line is used). `port` is
    // a device path or empty for the default; `serial` picks a USB adapter by its serial
    // number. Throws OpenFailure when it cannot be opened.
    Session(Link link, const std::string& port, const std::string& serial,
            qorvex::KestrixBaudrate_E rate, bool verbose);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs f(kestrix) without the GIL, alone on this adapter. GIL held on entry. A
    // Ctrl-C meanwhile ends the library's waits, and the call raises KeyboardInterrupt
    // in place of f's result or failure.
    template <typename F>
    auto run(F&& f) -> decltype(f(std::declval<qorvex::Kestrix&>())) {
        using Result = decltype(f(std::declval<qorvex::Kestrix&>()));
        checkCallable();
        const InterruptScope interrupt;
        raisePendingSignals();  // a Ctrl-C that came before our handler was in
        try {
            if constexpr (std::is_void_v<Result>) {
                runAlone(f);
                raisePendingSignals();
            } else {
                Result result = runAlone(f);
                raisePendingSignals();
                return result;
            }
        } catch (const py::error_already_set&) {
            throw;
        } catch (...) {
            raisePendingSignals();
            throw;
        }
    }

    // The adapter object for the calls that may run beside the loop and other threads
    // (drive records, loop counters). GIL held; throws Error when closed.
    qorvex::Kestrix& shared() {
        if (closed_) throw Error(kClosedText);
        return *kestrix_;
    }
    // Drive record `index` (below driveCount()). GIL held.
    qorvex::Tornel& record(std::size_t index) { return shared().tornels[index]; }
    std::size_t driveCount() const { return driveCount_.load(std::memory_order_acquire); }
    // Index of the listed drive `canId`; throws the library's lookup text when unlisted.
    std::size_t indexOf(uint16_t canId);
    // Called (with opMutex_ held) after an operation that may have added a drive.
    void publishDrives(const qorvex::Kestrix& kestrix);

    // Stops the loop if it runs and closes the port; later calls raise Error. GIL held.
    void close();
    bool closed() const { return closed_; }

    Link link() const { return link_; }
    ObserverSlot& observerSlot() { return *slot_; }

    static constexpr const char* kClosedText = "the adapter is closed";

private:
    // Marks the thread that holds opMutex_, so that a call from inside one of this
    // adapter's own operations (a flash's progress callable) fails instead of waiting
    // for itself.
    class OwnerMark {
    public:
        explicit OwnerMark(std::atomic<std::thread::id>& owner) : owner_(owner) {
            owner_.store(std::this_thread::get_id());
        }
        ~OwnerMark() { owner_.store(std::thread::id()); }
        OwnerMark(const OwnerMark&) = delete;
        OwnerMark& operator=(const OwnerMark&) = delete;

    private:
        std::atomic<std::thread::id>& owner_;
    };

    void checkCallable() const;

    template <typename F>
    auto runAlone(F& f) -> decltype(f(std::declval<qorvex::Kestrix&>())) {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(opMutex_);
        if (!kestrix_) throw Error(kClosedText);
        const OwnerMark mark(owner_);
        return f(*kestrix_);
    }
    // Opens the transport and the adapter object (GIL held on entry, released inside).
    void open(Link link, const std::string& port, const std::string& serial,
              qorvex::KestrixBaudrate_E rate, bool verbose);
    // Destroys the adapter object (loop stopped, port closed). GIL held on entry.
    void destroyAdapter();

    Link link_;
    std::shared_ptr<ObserverSlot> slot_;
    std::mutex opMutex_;
    std::unique_ptr<qorvex::Kestrix> kestrix_;
    bool closed_ = false;
    std::atomic<std::size_t> driveCount_{0};
    std::atomic<std::thread::id> owner_{};
};

// A listed drive as Python holds it: its adapter and its place in the drive list, which
// never changes (drives are only ever appended).
struct Drive {
    std::shared_ptr<Session> session;
    std::size_t index;
    uint16_t canId;

    qorvex::Tornel& record() const { return session->record(index); }
};

// Issues a DeprecationWarning with `text` at the caller's line (an exception when the
// warnings filter makes it one).
void warnDeprecated(const char* text);

// Refuses operations that use the register path while the update loop runs: the
// library itself does not check them, and they would share the line with the loop.
void requireConfigMode(qorvex::Kestrix& kestrix, const char* what);

// An int (bool excluded) into `out`, saturated; false for anything else.
bool toInteger(py::handle value, long long& out);
// A drive given as its CAN id (an int, 0..65535, else ValueError) or as a Drive.
uint16_t toCanId(py::handle value);
// 1, 2, 5 or 8 (Mbps) as a rate (ValueError otherwise).
qorvex::KestrixBaudrate_E toRate(py::handle value);

// A number (int, float, anything with __float__) as a double for `what`: an int too
// large for a double is ValueError with the library's "out of a float's range"; anything
// that is not a number is TypeError.
double toDouble(py::handle value, const std::string& what);

// The bytes of any buffer (bytes, bytearray, memoryview, array), in logical order: a
// strided or reversed view is copied element by element, never read as if it were
// contiguous. TypeError for an object without the buffer protocol.
std::vector<uint8_t> bufferBytes(py::handle value, const char* what);

}  // namespace qorvex_py
