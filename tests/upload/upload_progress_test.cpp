// The progress bar: exact text, redrawn in place, line ended only at the end.

#include <gtest/gtest.h>

#include <string>

#include <qorvex/upload/uploader.hpp>

#include "support/capture.hpp"

namespace {

// Returns exactly what one printProgress call writes to standard output.
std::string progressOf(double fraction) {
    qtest::StdoutCapture capture;
    qorvex::printProgress(fraction);
    return capture.finish();
}

// The expected line, spelled out from the numbers of a row.
std::string expectedLine(const char* percentField, int bars, bool endsLine) {
    // Each line starts with '\r' so that the next call overwrites it in place. The bar is always
    // 60 columns of '|' then spaces. Only the finishing line adds "\r\n".
    return "\r[KESTRIX] " + std::string(percentField) + "% [" + std::string(bars, '|') +
           std::string(60 - bars, ' ') + "] Downloading... " + (endsLine ? "\r\n" : "");
}

TEST(PrintProgress, ExactLineForEachFraction) {
    struct Row {
        const char* name;
        double fraction;
        const char* percentField;  // right-aligned in three columns
        int bars;
        bool endsLine;
    };
    // Both the percent and the bar truncate rather than round. For 21/43 ≈ 0.488 the percent is 48
    // and the bar is 0.488 × 60 = 29.3, so 29 bars. For 0.29 the product falls just under 29,
    // giving 28 percent and 17 bars. The line end depends only on being within 0.00001 of 1, so
    // 0.999995 ends the line while still showing 99 and 59 bars.
    const Row rows[] = {
        {"zero", 0.0, "  0", 0, false},
        {"0.29 is just below 29 percent", 0.29, " 28", 17, false},
        {"first of 43 pages", 1.0 / 43, "  2", 1, false},
        {"21st of 43 pages", 21.0 / 43, " 48", 29, false},
        {"42nd of 43 pages", 42.0 / 43, " 97", 58, false},
        {"0.99 is not done", 0.99, " 99", 59, false},
        {"0.999995 is within 0.00001 of done", 0.999995, " 99", 59, true},
        {"done", 1.0, "100", 60, true},
        {"43 of 43 pages", 43.0 / 43, "100", 60, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(progressOf(row.fraction), expectedLine(row.percentField, row.bars, row.endsLine))
            << row.name;
    }
}

TEST(PrintProgress, DoneLineSpelledOut) {
    EXPECT_EQ(progressOf(1.0),
              "\r[KESTRIX] 100% [||||||||||||||||||||||||||||||||||||||||||||||||||||||||||||] "
              "Downloading... \r\n");
}

TEST(PrintProgress, BarStaysSixtyColumnsForOutOfRangeFractions) {
    // Fractions outside 0..1 are clamped. Below zero draws an empty bar at 0 percent; above one
    // draws a full bar at 100 with the finishing line end.
    EXPECT_EQ(progressOf(-0.5), expectedLine("  0", 0, false));
    EXPECT_EQ(progressOf(1.5), expectedLine("100", 60, true));
}

TEST(PrintProgress, KeepsOrderWithStreamOutput) {
    qtest::StdoutCapture capture;
    // std::endl flushes before printProgress writes. The captured text must keep the three pieces
    // in call order with nothing interleaved.
    std::cout << "[KESTRIX] Bootloader detected!" << std::endl;
    qorvex::printProgress(0.5);
    std::cout << "after";
    EXPECT_EQ(capture.finish(),
              "[KESTRIX] Bootloader detected!\n" + expectedLine(" 50", 30, false) + "after");
}

}  // namespace
