/*
 * Records the creating process's pid and later compares it with getpid().
 */
#include <qorvex/transport/owner_process.hpp>

#include <unistd.h>

namespace qorvex {

OwnerProcess::OwnerProcess() : pid_(getpid()) {}

bool OwnerProcess::inherited() const { return getpid() != pid_; }

}  // namespace qorvex
