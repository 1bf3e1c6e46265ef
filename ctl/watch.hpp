#pragma once
// What `watch` draws on a terminal, kept apart from the loop that feeds it.

#include <cstdint>
#include <string>
#include <vector>

#include <qorvex/driver/tornel.hpp>

#include "ctl/console.hpp"

namespace tornelctl {

// One drive's line of the live table.
struct LiveRow {
    uint16_t id = 0;
    qorvex::Tornel::State state;
    std::string mode;
};

// The live table: the loop's line, the column headings (bold with colours), one line per
// drive. It is redrawn in place, so it must neither wrap nor scroll: every line takes at
// most `width` columns, and when `height` is known (rows; 0: unknown) the table takes at
// most height - 1 lines, the drives that do not fit counted on its last line. Columns
// that do not fit are dropped whole, the least needed first: temperature, torque,
// velocity, position. ID, STATUS and MODE stay; a terminal narrower than those three
// cuts the lines at its right edge.
std::vector<std::string> liveTable(int cyclesPerS, double elapsedS, const std::vector<LiveRow>& rows,
                                   int width, int height, const Console& console);

}  // namespace tornelctl
