// Recording of the update loop: every sample pushed becomes one CSV line, across chunk
// hand-overs and at the end; a chart series stays bounded and evenly spread however long
// the watch; the chart is well-formed SVG with one line per drive in each of its four
// panels, round ticks and gridlines on both axes, the units the catalogue gives, a
// legend, and a style of its own per drive, so that equal lines stay apart.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/recorder.hpp"
#include "support/ctl_process.hpp"
#include "support/xml_tree.hpp"

namespace {

using tornelctl::Recorder;
using tornelctl::Sample;

// Fields that change every cycle, now and then, and never.
Sample sample(uint16_t id, uint32_t cycle) {
    // The fields below give known numbers for the CSV test: sample(12, 3) has position 0.75,
    // torque 0.1, temperature 31 and status word 32768, the values the expected line in
    // CsvLineHoldsEveryStateField shows.
    Sample s;
    // Time grows with the cycle and differs by drive within a cycle; cycle 3 of drive 11 gives 3 *
    // 61 + 11 = 194 µs.
    s.timeUs = static_cast<int64_t>(cycle) * 61 + id;
    s.cycle = cycle;
    s.id = id;
    s.position = static_cast<float>(cycle) * 0.25f;
    // Integer division keeps velocity steady for 100 cycles; cycle 250 gives 2 * 0.1 = 0.2. Drive
    // 10 is held at -0.5 throughout.
    s.velocity = id == 10 ? -0.5f : static_cast<float>(cycle / 100) * 0.1f;
    s.torque = 0.1f;
    s.temperature = 31;
    s.statusWord = 0x8000;
    return s;
}

// std::getline drops each '\n', and a final newline adds no empty last element, so the count is
// exactly the number of written lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(CtlRecorder, EveryPushedSampleIsOneCsvLine) {
    // Around the chunk size and well past it: hand-overs, the last partial chunk.
    for (const uint32_t cycles : {1u, 4095u, 4096u, 4097u, 12345u}) {
        // A fresh directory per case keeps each run's file apart from the previous one.
        ctltest::TempDir dir;
        const std::string path = dir.file("w.csv");
        // The recorder writes through the descriptor from fileno, so the FILE must stay open until
        // the recorder's scope below has ended.
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        {
            // The list names drives 10 and 11, the two ids pushed in the loop.
            Recorder recorder(fileno(file), false, {10, 11});
            // start comes before any push; the pushes alternate drives within each cycle.
            recorder.start();
            for (uint32_t c = 1; c <= cycles; ++c) {
                recorder.push(sample(10, c));
                recorder.push(sample(11, c));
            }
            // finish must succeed for the count and file checks to mean anything; on failure,
            // writeError is shown.
            ASSERT_TRUE(recorder.finish()) << recorder.writeError();
            // rows counts every pushed sample, two per cycle: 4097 cycles give 8194.
            EXPECT_EQ(recorder.rows(), 2ull * cycles);
        }
        // Closed only after the recorder is gone, so everything it wrote is in the file before it
        // is read back.
        std::fclose(file);
        const std::vector<std::string> csv = lines(ctltest::readFile(path));
        // One header line plus one line per sample: 4097 cycles give 1 + 8194 = 8195 lines.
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
    // Microseconds are written as seconds with six decimals: 2000123 µs becomes "2.000123".
    s.timeUs = 2000123;
    s.velocity = -0.5f;
    s.outputPosition = 1.5f;
    // Whole values are written without decimals: -2.0f appears as "-2" in the line below.
    s.outputVelocity = -2.0f;
    std::string line;
    tornelctl::appendCsvLine(line, s);
    EXPECT_EQ(
        std::string(tornelctl::kCsvHeader),
        "time_s,id,cycle,position,velocity,torque,output_position,output_velocity,temperature,status_word");
    // The fields follow the header's order, and status word 0x8000 is written in decimal as 32768.
    EXPECT_EQ(line, "2.000123,12,3,0.75,-0.5,0.1,1.5,-2,31,32768\n");
}

TEST(CtlRecorder, ChartSeriesStaysBoundedAndSpread) {
    tornelctl::Series series;
    const uint32_t total = 1000000;
    // A million samples is far more than the series may hold, so it must drop points as it goes.
    for (uint32_t c = 0; c < total; ++c) series.add(sample(10, c));
    const auto& points = series.points();
    // Whatever the number pushed, the series keeps at least half of kMaxPoints and fewer than
    // kMaxPoints.
    ASSERT_LT(points.size(), tornelctl::Series::kMaxPoints);
    ASSERT_GE(points.size(), tornelctl::Series::kMaxPoints / 2);
    // Even steps from the first sample to near the last.
    const uint32_t step = points[1].cycle - points[0].cycle;
    EXPECT_EQ(points.front().cycle, 0u);
    for (std::size_t i = 1; i < points.size(); ++i)
        ASSERT_EQ(points[i].cycle - points[i - 1].cycle, step) << i;
    // The newest kept point lies within two steps of the last cycle pushed, so the series still
    // reaches close to the end.
    EXPECT_GT(points.back().cycle, total - 2 * step);
}

TEST(CtlRecorder, ChartHasALinePerDriveInEachPanel) {
    // Three drives over 100 cycles each; the series are given to chartSvg in the same order as
    // their ids.
    std::vector<tornelctl::Series> series(3);
    for (uint32_t c = 0; c < 100; ++c)
        for (uint16_t d = 0; d < 3; ++d) series[d].add(sample(static_cast<uint16_t>(10 + d), c));
    const std::string svg = tornelctl::chartSvg({10, 11, 12}, series);
    // rfind with start 0 only matches at the beginning, so this checks that the text starts with
    // "<svg ".
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u);
    EXPECT_NE(svg.find("</svg>"), std::string::npos);
    std::size_t polylines = 0;
    // Each search starts one past the previous match, so every "<polyline" is counted once.
    for (std::size_t at = svg.find("<polyline"); at != std::string::npos;
         at = svg.find("<polyline", at + 1))
        ++polylines;
    // Four panels, each with one line per drive.
    EXPECT_EQ(polylines, 4u * 3u);
    // The angle brackets make each title match a whole text node rather than part of a longer one.
    // "drive 12" comes from the legend.
    for (const char* title :
         {">position<", ">velocity<", ">torque<", ">temperature (°C)<", ">drive 12<"})
        EXPECT_NE(svg.find(title), std::string::npos) << title;
}

TEST(CtlChart, NiceTicksForEveryKindOfRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        double lo, hi;
        int maxIntervals;
        std::vector<std::string> labels;
    };
    // Worked cases: 0..1 with at most 6 intervals gives step 0.2 from 0.0 to 1.0; -3.7..12.2
    // widens to -5..15 in steps of 5; equal ends 31 spread to 26..36; NaN or infinite ends with no
    // finite data fall back to 0..1.
    const std::vector<Row> rows = {
        {"0..1", 0, 1, 6, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
        {"across zero", -3.7, 12.2, 6, {"-5", "0", "5", "10", "15"}},
        {"ends given the wrong way round", 10, -10, 6, {"-10", "-5", "0", "5", "10"}},
        {"a time axis", 0, 12.34, 10, {"0", "2", "4", "6", "8", "10", "12", "14"}},
        {"equal ends", 31, 31, 6, {"26", "28", "30", "32", "34", "36"}},
        {"both zero", 0, 0, 6, {"-1.0", "-0.5", "0.0", "0.5", "1.0"}},
        {"tiny", 1e-9, 3e-9, 6, {"1.0e-09", "1.5e-09", "2.0e-09", "2.5e-09", "3.0e-09"}},
        {"huge", 1e30, 3e30, 6, {"1.0e+30", "1.5e+30", "2.0e+30", "2.5e+30", "3.0e+30"}},
        {"tens of millions", 0, 2.5e7, 6, {"0", "5.0e+06", "1.0e+07", "1.5e+07", "2.0e+07", "2.5e+07"}},
        {"floats a few steps apart",
         1.0000001f,
         1.0000003f,
         6,
         {"1.00000010", "1.00000015", "1.00000020", "1.00000025", "1.00000030", "1.00000035",
          "1.00000040"}},
        {"no data", nan, nan, 6, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
        {"infinite ends", -inf, inf, 6, {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
        {"one end NaN", nan, 5, 6, {"4.4", "4.6", "4.8", "5.0", "5.2", "5.4", "5.6"}},
    };
    for (const Row& row : rows) {
        // niceTicks takes the data's ends and the largest number of intervals wanted, and returns
        // values, labels, step and the outer ends lo and hi.
        const tornelctl::AxisTicks axis = tornelctl::niceTicks(row.lo, row.hi, row.maxIntervals);
        EXPECT_EQ(axis.labels, row.labels) << row.name;
        // Whatever the labels: finite, evenly spaced, covering the finite data, no more
        // intervals than asked for, every label its own.
        ASSERT_EQ(axis.values.size(), axis.labels.size()) << row.name;
        ASSERT_GE(axis.values.size(), 2u) << row.name;
        EXPECT_LE(axis.values.size(), static_cast<std::size_t>(row.maxIntervals) + 1) << row.name;
        EXPECT_TRUE(std::isfinite(axis.step) && axis.step > 0) << row.name;
        // lo and hi are the outer ticks themselves, not the raw ends of the data.
        EXPECT_EQ(axis.lo, axis.values.front()) << row.name;
        EXPECT_EQ(axis.hi, axis.values.back()) << row.name;
        for (std::size_t i = 1; i < axis.values.size(); ++i)
            EXPECT_NEAR(axis.values[i] - axis.values[i - 1], axis.step, axis.step * 1e-6)
                << row.name << " " << i;
        // Only finite ends must be covered, so the NaN and infinite rows skip this check for those
        // ends.
        for (const double end : {row.lo, row.hi})
            if (std::isfinite(end)) {
                EXPECT_LE(axis.lo, end) << row.name;
                EXPECT_GE(axis.hi, end) << row.name;
            }
        EXPECT_EQ(std::set<std::string>(axis.labels.begin(), axis.labels.end()).size(),
                  axis.labels.size())
            << row.name;
        for (const std::string& label : axis.labels) {
            EXPECT_EQ(label.find("nan"), std::string::npos) << row.name;
            EXPECT_EQ(label.find("inf"), std::string::npos) << row.name;
            // A label counts as negative zero when it starts with "-0" and holds only '-', '0' and
            // '.', for example "-0" or "-0.0".
            const bool negativeZero =
                label.rfind("-0", 0) == 0 && label.find_first_not_of("-0.") == std::string::npos;
            EXPECT_FALSE(negativeZero) << row.name << ": " << label;
        }
    }
}

using ctltest::XmlElement;

// Returns the elements found by findAll under root that have tag name and carry class cls.
std::vector<const XmlElement*> byClass(const XmlElement& root, const std::string& name,
                                       const std::string& cls) {
    return ctltest::findAll(root, [&](const XmlElement& e) {
        return e.name == name && e.hasClass(cls);
    });
}

// Collects the text of each element, in the order given.
std::vector<std::string> texts(const std::vector<const XmlElement*>& elements) {
    std::vector<std::string> out;
    for (const XmlElement* e : elements) out.push_back(e->text);
    return out;
}

// Finds the panel group by its data-quantity attribute. It throws rather than returning, so a
// missing panel fails the test at the call.
const XmlElement& panel(const XmlElement& svg, const std::string& quantity) {
    for (const XmlElement* p : byClass(svg, "g", "panel"))
        if (p->attribute("data-quantity") == quantity) return *p;
    throw std::runtime_error("no panel " + quantity);
}

// Three drives over 12.34 s: positions 0..1 apart, velocities -3.7..12.2, torque and
// temperature equal for all three, so that their lines lie on each other.
std::vector<tornelctl::Series> threeDrivesSeries() {
    // Each drive gets 1235 samples, c = 0..1234; at 10000 µs apart, the last one falls at 12.34 s.
    std::vector<tornelctl::Series> series(3);
    for (uint32_t c = 0; c <= 1234; ++c)
        for (uint16_t d = 0; d < 3; ++d) {
            Sample s;
            s.timeUs = static_cast<int64_t>(c) * 10000;
            // Cycles start at 1, so they are one ahead of c.
            s.cycle = c + 1;
            s.id = static_cast<uint16_t>(10 + d);
            // Drive d reaches (d + 1) / 3 at the end: 1/3, 2/3 and 1.0, so the position axis runs
            // 0..1.
            s.position = static_cast<float>(c) / 1234.0f * (d + 1) / 3.0f;
            // Constant velocities make the velocity panel's data range -3.7..12.2, the same as
            // niceTicks' "across zero" row.
            s.velocity = d == 0 ? -3.7f : d == 1 ? 12.2f : 0.0f;
            s.torque = 0.5f;
            s.temperature = 31;
            series[d].add(s);
        }
    return series;
}

TEST(CtlChart, HasNiceTicksGridlinesUnitsALegendAndAStylePerDrive) {
    // The series vector is passed as a temporary.
    const std::string text = tornelctl::chartSvg({10, 11, 12}, threeDrivesSeries());
    XmlElement svg;
    // If parseXml throws, the SVG is not well-formed XML; the whole text is printed on failure.
    ASSERT_NO_THROW(svg = ctltest::parseXml(text)) << text;
    ASSERT_EQ(svg.name, "svg");

    struct Expected {
        const char* quantity;
        std::string title;  // the y axis title, with its unit when the catalogue gives one
        std::vector<std::string> ticks;
    };
    // Each panel's ticks match niceTicks on its data. Torque at 0.5 on all drives has equal ends
    // and spreads to 0.44..0.56 in steps of 0.02; temperature at 31 gives 26..36.
    const std::vector<Expected> panels = {
        {"position", "position", {"0.0", "0.2", "0.4", "0.6", "0.8", "1.0"}},
        {"velocity", "velocity", {"-5", "0", "5", "10", "15"}},
        {"torque", "torque", {"0.44", "0.46", "0.48", "0.50", "0.52", "0.54", "0.56"}},
        {"temperature", "temperature (\xC2\xB0" "C)", {"26", "28", "30", "32", "34", "36"}},
    };
    // The time axis 0..12.34 with up to 10 intervals rounds out to 0..14 in steps of 2.
    const std::vector<std::string> seconds = {"0", "2", "4", "6", "8", "10", "12", "14"};
    for (const Expected& e : panels) {
        const XmlElement& p = panel(svg, e.quantity);
        EXPECT_EQ(texts(byClass(p, "text", "tick-y")), e.ticks) << e.quantity;
        const auto titles = byClass(p, "text", "axis-title");
        // Each panel has two axis titles, the y title first and the time title second.
        ASSERT_EQ(titles.size(), 2u) << e.quantity;
        EXPECT_EQ(titles[0]->text, e.title);
        EXPECT_EQ(titles[1]->text, "time (s)");
        EXPECT_EQ(texts(byClass(p, "text", "tick-x")), seconds) << e.quantity;
        // Every gridline carries class "grid", so their count is the y ticks plus the x ticks: 6 +
        // 8 = 14 for position.
        EXPECT_EQ(byClass(p, "line", "grid").size(), e.ticks.size() + seconds.size())
            << e.quantity;
        // A horizontal gridline at the height of each y tick label.
        const auto grid = byClass(p, "line", "grid-y");
        const auto labels = byClass(p, "text", "tick-y");
        ASSERT_EQ(grid.size(), labels.size()) << e.quantity;
        for (std::size_t i = 0; i < grid.size(); ++i)
            EXPECT_NEAR(std::stod(grid[i]->attribute("y1")) + 4, std::stod(labels[i]->attribute("y")), 0.2);
    }
    // The quantities without a unit are named as such.
    const auto notes = byClass(svg, "text", "note");
    // One note covers all three quantities that have no unit.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0]->text,
              "position, velocity, torque are shown as the drives report them: no unit is given for them");

    // A legend entry per drive, drawn as the drive's lines are.
    const auto entries = byClass(svg, "g", "entry");
    ASSERT_EQ(entries.size(), 3u);
    std::set<std::string> styles;
    for (std::size_t d = 0; d < entries.size(); ++d) {
        // Legend entries appear in drive order, 10, 11, 12.
        const std::string id = std::to_string(10 + d);
        EXPECT_EQ(entries[d]->attribute("data-drive"), id);
        const auto sample = ctltest::findAll(*entries[d], [](const XmlElement& e) { return e.name == "line"; });
        ASSERT_EQ(sample.size(), 1u);
        // A drive's style is its stroke colour and dash pattern joined by '/'.
        const std::string style = sample[0]->attribute("stroke") + "/" + sample[0]->attribute("stroke-dasharray");
        styles.insert(style);
        const auto label = ctltest::findAll(*entries[d], [](const XmlElement& e) { return e.name == "text"; });
        ASSERT_EQ(label.size(), 1u);
        EXPECT_EQ(label[0]->text, "drive " + id);
        // Every drive line in every panel must be drawn in the same style as that drive's legend
        // sample.
        for (const XmlElement* line : byClass(svg, "polyline", "drive")) {
            if (line->attribute("data-drive") != id) continue;
            EXPECT_EQ(line->attribute("stroke") + "/" + line->attribute("stroke-dasharray"), style);
        }
    }
    EXPECT_EQ(styles.size(), 3u) << "a colour and dash pattern of its own per drive";

    // Equal values are drawn where they are (the three torque lines are the same points),
    // and each drive's markers sit at times of their own, so all three show.
    const XmlElement& torque = panel(svg, "torque");
    const auto lines = byClass(torque, "polyline", "drive");
    ASSERT_EQ(lines.size(), 3u);
    // All drives have torque 0.5 at the same times, so the three point lists are identical text.
    EXPECT_EQ(lines[0]->attribute("points"), lines[1]->attribute("points"));
    EXPECT_EQ(lines[0]->attribute("points"), lines[2]->attribute("points"));
    // Marker places (x of their translate) per drive colour.
    std::map<std::string, std::set<std::string>> places;
    std::size_t markers = 0;
    for (const XmlElement* m :
         ctltest::findAll(torque, [](const XmlElement& e) { return e.hasClass("marker"); })) {
        ++markers;
        const std::string at = m->attribute("transform");
        // Markers are grouped by fill colour, one group per drive, and keyed by the part of the
        // transform before the first space.
        places[m->attribute("fill")].insert(at.substr(0, at.find(' ')));
    }
    // Five markers per drive in this panel.
    EXPECT_EQ(markers, 3u * 5u);
    ASSERT_EQ(places.size(), 3u);
    std::set<std::string> all;
    for (const auto& drive : places) all.insert(drive.second.begin(), drive.second.end());
    // The union of all places has as many entries as there are markers, so no two markers share a
    // place, even across drives.
    EXPECT_EQ(all.size(), markers) << "no two markers at the same time";
}

TEST(CtlChart, StaysWellFormedWithoutDataWithNaNHugeValuesAndSixteenDrives) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* name;
        std::size_t drives;
        uint32_t samples;
        float position;  // every sample's, or NaN every other sample
        bool someNaN;
    };
    const std::vector<Row> rows = {
        {"no samples", 2, 0, 0, false},
        {"one sample", 2, 1, 1.5f, false},
        {"NaN among the values", 2, 50, 2.0f, true},
        {"only NaN", 1, 10, nan, false},
        {"huge values", 2, 50, 3e38f, false},
        {"sixteen drives", 16, 20, 1.0f, false},
    };
    for (const Row& row : rows) {
        std::vector<uint16_t> ids;
        std::vector<tornelctl::Series> series(row.drives);
        for (std::size_t d = 0; d < row.drives; ++d) {
            ids.push_back(static_cast<uint16_t>(10 + d));
            for (uint32_t c = 0; c < row.samples; ++c) {
                Sample s = sample(ids.back(), c);
                // Odd cycles get NaN when someNaN is set; "only NaN" has a NaN position, so every
                // product is NaN. For "huge values", 3e38 * 2 is past the largest float, so every
                // cycle from 2 on is infinite.
                s.position = row.someNaN && c % 2 ? nan : row.position * static_cast<float>(c);
                // Velocity copies position so that two panels see the same awkward data. Zero
                // torque gives that panel equal ends.
                s.velocity = s.position;
                s.torque = 0;
                series[d].add(s);
            }
        }
        const std::string text = tornelctl::chartSvg(ids, series);
        XmlElement svg;
        ASSERT_NO_THROW(svg = ctltest::parseXml(text)) << row.name << "\n" << text;
        // Any number printed as NaN or infinity would appear as "nan" or "inf" in lower case.
        EXPECT_EQ(text.find("nan"), std::string::npos) << row.name;
        EXPECT_EQ(text.find("inf"), std::string::npos) << row.name;
        for (const char* quantity : {"position", "velocity", "torque", "temperature"})
            EXPECT_GE(byClass(panel(svg, quantity), "text", "tick-y").size(), 2u) << row.name;
        EXPECT_EQ(byClass(svg, "g", "entry").size(), row.drives) << row.name;
        std::set<std::string> styles;
        for (const XmlElement* entry : byClass(svg, "g", "entry")) {
            const auto line = ctltest::findAll(*entry, [](const XmlElement& e) { return e.name == "line"; });
            ASSERT_EQ(line.size(), 1u);
            styles.insert(line[0]->attribute("stroke") + "/" + line[0]->attribute("stroke-dasharray"));
        }
        // Up to sixteen drives, every legend entry has a colour and dash pair that differs from
        // all the others.
        EXPECT_EQ(styles.size(), row.drives) << row.name << ": a style of its own per drive";
    }
}

// chartPathProblem returns an empty string for an accepted path; otherwise it returns a message
// naming the path and ".svg".
TEST(CtlChart, OnlySvgFileNamesAreTakenForTheChart) {
    struct Row {
        const char* path;
        bool taken;
    };
    // Accepted are ".svg" in any case, or no extension at all: a dot in a directory name or a
    // leading dot does not count. Refused are any other extension and a trailing dot.
    const std::vector<Row> rows = {
        {"run.svg", true},      {"RUN.SVG", true},       {"out.d/run", true},
        {"/dev/stdout", true},  {"fifo", true},          {".hidden", true},
        {"run.png", false},     {"run.svg.png", false},  {"a.b/run.pdf", false},
        {"run.svgz", false},    {"run.", false},
    };
    for (const Row& row : rows) {
        const std::string problem = tornelctl::chartPathProblem(row.path);
        EXPECT_EQ(problem.empty(), row.taken) << row.path << ": " << problem;
        if (!row.taken) {
            EXPECT_NE(problem.find(row.path), std::string::npos) << problem;
            EXPECT_NE(problem.find(".svg"), std::string::npos) << problem;
        }
    }
}

}  // namespace
