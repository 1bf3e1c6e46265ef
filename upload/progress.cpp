#include <cmath>
#include <cstdio>
#include <ostream>

#include <qorvex/transport/log_stream.hpp>
#include <qorvex/upload/uploader.hpp>

namespace qorvex {

void printProgress(double fraction) {
    constexpr int kWidth = 60;
    static const char kBar[] = "||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||";
    static_assert(sizeof kBar - 1 == kWidth, "one '|' per column");

    // Out-of-range values would make the bar overflow its brackets.
    if (!(fraction >= 0.0)) fraction = 0.0;
    if (fraction > 1.0) fraction = 1.0;

    const int percent = static_cast<int>(fraction * 100);
    const int bars = static_cast<int>(fraction * kWidth);
    const int blanks = kWidth - bars;
    // Formatted into a buffer, then written where the library's lines go.
    char line[128];
    const int length = std::snprintf(line, sizeof line, "\r[KESTRIX] %3d%% [%.*s%*s] Downloading... ",
                                     percent, bars, kBar, blanks, "");
    std::ostream& out = logStream();
    out.write(line, length);
    if (std::fabs(fraction - 1.0) < 0.00001) out << "\r\n";
    out.flush();
}

}  // namespace qorvex
