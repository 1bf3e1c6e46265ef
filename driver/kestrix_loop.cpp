#include "driver/kestrix.hpp"

namespace qorvex {

// Leaving the update loop. Outside update mode there is nothing to stop and
// nothing is sent.
bool Kestrix::end() {
    if (mode.load() == CONFIG) return false;
    // Stopping the loop threads belongs with begin(); until then UPDATE is never
    // entered.
    return false;
}

}  // namespace qorvex
