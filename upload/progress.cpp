#include <cmath>
#include <cstdio>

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
    std::printf("\r[KESTRIX] %3d%% [%.*s%*s] Downloading... ", percent, bars, kBar, blanks, "");
    if (std::fabs(fraction - 1.0) < 0.00001) std::printf("\r\n");
    std::fflush(stdout);
}

}  // namespace qorvex
