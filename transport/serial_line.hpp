#pragma once
// The terminal-line calls shared by the USB and UART transports: the raw-mode edit of
// the settings and the event-driven read of an answer. Kept in one place so both
// links behave alike and the seam is tested once against a real pty.

#include <termios.h>

#include "transport/clock.hpp"

namespace qorvex {

// Raw 8N1 without echo, signals or byte translation; read() returns at once when
// nothing is waiting (VMIN = VTIME = 0). Hardware flow control is left as found.
void makeRawSettings(termios& settings);

// Reads into `buffer` until `wanted` bytes have come, the deadline has passed, or the
// line has gone away (hang-up, error, end of file). Blocks in ppoll between pieces,
// so it costs nothing while the peer is silent. Bytes that are already waiting when
// the deadline passes are still taken, as long as they keep coming without a pause.
// A stop request (stop_request.hpp) that comes while more than kStopGraceMs remain
// ends the wait at once; one already there when the wait begins cuts it to
// kStopGraceMs. Returns the number of bytes stored (0 to `wanted`). With `firstPiece`
// it returns as soon as one read has brought anything, for a caller that reads a stream
// rather than an answer of known length.
int readWithin(int fd, char* buffer, int wanted, const Deadline& deadline,
               bool firstPiece = false);

}  // namespace qorvex
