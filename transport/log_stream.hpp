#pragma once
// Where the library writes its lines: the adapter log (when verbose), the uploader's
// messages and progress bar, and the transports' "[USB] ", "[UART] " and "[SPI] " lines.
// Standard output unless the caller says otherwise, so a program that sets nothing
// prints exactly what it always printed; a program that keeps standard output for its
// own output (a JSON document, a table) points the library at standard error, a log
// file or a stream that discards, without touching the process's descriptors.

#include <ostream>

namespace qorvex {

// `stream` receives every line from now on and must outlive its use; null puts
// standard output back. Set it before the library is used from several threads: the
// pointer is swapped atomically, but a line being written keeps the stream it began on.
void setLogStream(std::ostream* stream);

// The stream set above, or std::cout.
std::ostream& logStream();

}  // namespace qorvex
