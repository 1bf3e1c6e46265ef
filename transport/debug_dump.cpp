#include "transport/debug_dump.hpp"

#include <qorvex/transport/log_stream.hpp>

#include <cstring>
#include <iostream>
#include <string>

namespace qorvex {

void printDebugDump(const char* buffer, int length) {
    if (length <= 0) return;
    logStream() << "Got " << length << "bytes." << std::endl;
    // A frame need not hold a zero byte: the text stops at the frame's end regardless.
    logStream() << std::string(buffer, strnlen(buffer, static_cast<size_t>(length))) << std::endl;
    for (int i = 0; i < length; ++i)
        logStream() << "0x" << std::hex
                  << static_cast<unsigned>(static_cast<unsigned char>(buffer[i])) << " ";
    logStream() << std::dec << std::endl
              << "#######################################################" << std::endl;
}

}  // namespace qorvex
