#pragma once
// A process-wide stop request for the library's waits that no exchange bounds: the
// search for a USB adapter, the programs it runs (udevadm, setserial), and an answer
// wait long enough to outlast a prompt stop (the drive search's 2 s).
//
// An application that stops on a signal points the library at the flag its handler
// sets. Once the flag is non-zero:
// - a running udevadm or setserial is killed at once and counts as a failed query;
// - the USB transport's constructor stops between queries and throws
//   "[USB] Adapter search stopped" (const char*), without printing, having closed and
//   restored any port it had opened;
// - an answer wait that still has more than kStopGraceMs to go ends at once and counts
//   as no answer (shorter ones run out, so an exchange in flight ends in order).
// Waits that begin after the flag was set run for at most kStopGraceMs, so an orderly
// shutdown (the update loop's end request, say) still gets its answers, and a stop that
// came just before a long wait (the drive search's 2 s) is not held up by it.

#include <atomic>
#include <csignal>

namespace qorvex {

// How long, at most, an answer wait goes on after a stop request.
constexpr int kStopGraceMs = 500;

// `flag` non-zero means stop; it must stay valid while the library may read it. Null
// (the default) means nothing stops these waits early. Safe to call at any time from
// one thread; the waits read the pointer anew each time.
void setStopRequestFlag(const volatile std::sig_atomic_t* flag);
const volatile std::sig_atomic_t* stopRequestFlag();

// The same for a program whose stop comes from another thread rather than from a signal
// handler: `token` true means stop. It must stay valid while the library may read it;
// null (the default) clears it. A stop is requested while the flag or the token says so.
void setStopRequestToken(const std::atomic<bool>* token);

// True while the flag set above is non-zero or the token is true.
bool stopRequested();

}  // namespace qorvex
