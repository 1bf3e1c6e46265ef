// Recording of the update loop: every sample pushed becomes one CSV line, across chunk
// hand-overs and at the end; a chart series stays bounded and evenly spread however long
// the watch; the chart has one line per drive in each of its four panels.

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "ctl/recorder.hpp"
#include "support/ctl_process.hpp"

namespace {

using tornelctl::Recorder;
using tornelctl::Sample;

// Fields that change every cycle, now and then, and never.
Sample sample(uint16_t id, uint32_t cycle) {
    Sample s;
    s.timeUs = static_cast<int64_t>(cycle) * 61 + id;
    s.cycle = cycle;
    s.id = id;
    s.position = static_cast<float>(cycle) * 0.25f;
    s.velocity = id == 10 ? -0.5f : static_cast<float>(cycle / 100) * 0.1f;
    s.torque = 0.1f;
    s.temperature = 31;
    s.statusWord = 0x8000;
    return s;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(CtlRecorder, EveryPushedSampleIsOneCsvLine) {
    // Around the chunk size and well past it: hand-overs, the last partial chunk.
    for (const uint32_t cycles : {1u, 4095u, 4096u, 4097u, 12345u}) {
        ctltest::TempDir dir;
        const std::string path = dir.file("w.csv");
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        {
            Recorder recorder(fileno(file), false, {10, 11});
            recorder.start();
            for (uint32_t c = 1; c <= cycles; ++c) {
                recorder.push(sample(10, c));
                recorder.push(sample(11, c));
            }
            ASSERT_TRUE(recorder.finish()) << recorder.writeError();
            EXPECT_EQ(recorder.rows(), 2ull * cycles);
        }
        std::fclose(file);
        const std::vector<std::string> csv = lines(ctltest::readFile(path));
        ASSERT_EQ(csv.size(), 1 + 2ull * cycles) << cycles;
        EXPECT_EQ(csv[0], tornelctl::kCsvHeader);
        // In order, each line as appendCsvLine writes it (the writer reuses the text of
        // unchanged fields): the n-th pair of lines is cycle n of drives 10 and 11.
        for (uint32_t c = 1; c <= cycles; ++c) {
            for (const uint16_t id : {10, 11}) {
                std::string expected;
                tornelctl::appendCsvLine(expected, sample(id, c));
                ASSERT_EQ(csv[2 * c - 1 + (id == 11)] + "\n", expected) << c;
            }
        }
    }
}

TEST(CtlRecorder, CsvLineHoldsEveryStateField) {
    Sample s = sample(12, 3);
    s.timeUs = 2000123;
    s.velocity = -0.5f;
    s.outputPosition = 1.5f;
    s.outputVelocity = -2.0f;
    std::string line;
    tornelctl::appendCsvLine(line, s);
    EXPECT_EQ(
        std::string(tornelctl::kCsvHeader),
        "time_s,id,cycle,position,velocity,torque,output_position,output_velocity,temperature,status_word");
    EXPECT_EQ(line, "2.000123,12,3,0.75,-0.5,0.1,1.5,-2,31,32768\n");
}

TEST(CtlRecorder, ChartSeriesStaysBoundedAndSpread) {
    tornelctl::Series series;
    const uint32_t total = 1000000;
    for (uint32_t c = 0; c < total; ++c) series.add(sample(10, c));
    const auto& points = series.points();
    ASSERT_LT(points.size(), tornelctl::Series::kMaxPoints);
    ASSERT_GE(points.size(), tornelctl::Series::kMaxPoints / 2);
    // Even steps from the first sample to near the last.
    const uint32_t step = points[1].cycle - points[0].cycle;
    EXPECT_EQ(points.front().cycle, 0u);
    for (std::size_t i = 1; i < points.size(); ++i)
        ASSERT_EQ(points[i].cycle - points[i - 1].cycle, step) << i;
    EXPECT_GT(points.back().cycle, total - 2 * step);
}

TEST(CtlRecorder, ChartHasALinePerDriveInEachPanel) {
    std::vector<tornelctl::Series> series(3);
    for (uint32_t c = 0; c < 100; ++c)
        for (uint16_t d = 0; d < 3; ++d) series[d].add(sample(static_cast<uint16_t>(10 + d), c));
    const std::string svg = tornelctl::chartSvg({10, 11, 12}, series);
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    std::size_t polylines = 0;
    for (std::size_t at = svg.find("<polyline"); at != std::string::npos;
         at = svg.find("<polyline", at + 1))
        ++polylines;
    EXPECT_EQ(polylines, 4u * 3u);
    for (const char* title :
         {">position<", ">velocity<", ">torque<", ">temperature (°C)<", ">drive 12<"})
        EXPECT_NE(svg.find(title), std::string::npos) << title;
}

}  // namespace
