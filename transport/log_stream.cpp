/*
 * Keeps one process-wide atomic stream pointer, and logStream falls back to std::cout whenever
 * that pointer is null.
 */
#include <qorvex/transport/log_stream.hpp>

#include <atomic>
#include <iostream>

namespace qorvex {
namespace {

std::atomic<std::ostream*> gLogStream{nullptr};

}  // namespace

void setLogStream(std::ostream* stream) { gLogStream.store(stream); }

std::ostream& logStream() {
    std::ostream* stream = gLogStream.load();
    return stream != nullptr ? *stream : std::cout;
}

}  // namespace qorvex
