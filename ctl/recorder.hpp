#pragma once
// Recording of the update loop: every decoded answer of every drive, taken on the loop's
// own thread at the cost of a copy, and written out as CSV (and gathered for a chart) on
// a thread of its own, so that recording does not slow the loop down.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <qorvex/driver/register_catalogue.hpp>

#include "ctl/files.hpp"

namespace tornelctl {

// One drive's state as one cycle of the loop decoded it.
struct Sample {
    int64_t timeUs = 0;  // since the watch began
    uint32_t cycle = 0;  // the drive's decoded answers so far, from 1
    uint16_t id = 0;
    uint16_t statusWord = 0;
    float position = 0, velocity = 0, torque = 0, outputPosition = 0, outputVelocity = 0;
    uint8_t temperature = 0;
};

// The CSV header line, without its line break.
extern const char* const kCsvHeader;
// Appends the CSV line of `sample` (with its line break) to `out`.
void appendCsvLine(std::string& out, const Sample& sample);

// Writes CSV lines as appendCsvLine does, but keeps the text of each drive's last float
// fields and reuses it when a field has not changed: formatting a float is most of the
// cost of a line, and a drive's temperature, torque or resting position seldom change.
class CsvFormatter {
public:
    void append(std::string& out, const Sample& sample);

private:
    struct Field {
        uint32_t bits = 0;
        uint8_t length = 0;  // 0: nothing kept yet
        char text[23] = {};
    };
    struct Drive {
        uint16_t id = 0;
        Field fields[5];
    };
    void appendField(std::string& out, Field& field, float value);
    std::vector<Drive> drives_;
};

// A drive's samples thinned to a bounded number of points for a chart: every sample
// until the bound, then every second one of those and every second sample from then on,
// and so on, so that a long watch keeps an even spread over its whole length.
class Series {
public:
    static constexpr std::size_t kMaxPoints = 4096;
    void add(const Sample& sample);
    const std::vector<Sample>& points() const { return points_; }

private:
    std::vector<Sample> points_;
    uint64_t stride_ = 1;
    uint64_t seen_ = 0;
};

class Recorder {
public:
    // Writes CSV to `csvFd` (-1: none; the descriptor is the caller's) and keeps a chart
    // series per drive when `chart` is set. `ids` are the drives in loop order. The
    // descriptor may be a FIFO's, non-blocking: a wait for its reader to take the rows
    // ends when `stopped` says so, and the rows left count as not written.
    Recorder(int csvFd, bool chart, const std::vector<uint16_t>& ids, StopCheck stopped = {});
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Starts the writing thread.
    void start();
    // Takes one sample. Called by one thread at a time (the loop's decoding thread).
    void push(const Sample& sample);
    // After the loop has stopped (its threads joined): writes what is left and stops the
    // writing thread. False when a CSV write failed (the error is in writeError()).
    bool finish();

    uint64_t rows() const { return rows_; }
    const std::string& writeError() const { return writeError_; }
    // Per drive, in the order of `ids`; valid after finish().
    const std::vector<Series>& series() const { return series_; }

private:
    using Chunk = std::vector<Sample>;
    static constexpr std::size_t kChunkSize = 4096;

    void handOver();
    void writeLoop();
    void consume(const Chunk& chunk, std::string& text);

    // Chunks made ready before the loop starts, so that the loop's thread does not
    // allocate while the writer keeps up.
    static constexpr std::size_t kSpareChunks = 8;

    const int csvFd_;
    const bool chart_;
    const StopCheck stopped_;
    std::vector<uint16_t> ids_;

    // Filled by the pushing thread only.
    Chunk current_;
    // Hand-over between the pushing thread and the writer, under mutex_.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Chunk> full_;
    std::vector<Chunk> spare_;
    bool closing_ = false;
    // The writer's own; read by others after it is joined.
    uint64_t rows_ = 0;
    std::vector<Series> series_;
    CsvFormatter formatter_;
    std::string writeError_;
    std::thread writer_;
};

// The unit the library's register catalogue gives the drive register `reg` ("°C"), or
// "" when it gives none: the chart and the live table show no unit they were not given.
std::string unitOf(qorvex::TornelReg_E reg);

// Round ("nice") ticks for an axis over the values lo..hi: the step is 1, 2 or 5 times a
// power of ten, the smallest that needs at most `maxIntervals` intervals, and the axis
// runs from the last tick at or below lo to the first at or above hi. Equal ends are
// widened around their value (0..0 becomes -1..1); NaN or infinite ends are left out
// (neither finite: 0..1). Labels are as many digits as the step needs, in exponent form
// below 1e-4 and from 1e7 on.
struct AxisTicks {
    double lo = 0, hi = 1, step = 1;
    std::vector<double> values;       // lo, lo + step, ... hi
    std::vector<std::string> labels;  // one per value
};
AxisTicks niceTicks(double lo, double hi, int maxIntervals);

// The SVG chart of position, velocity, torque and temperature against time, one line per
// drive, from the recorder's series: ticks and gridlines on both axes, units in the axis
// titles where the catalogue gives them, a legend, and for every drive its own colour,
// dash pattern and marker shape, so that drives with equal values stay apart.
std::string chartSvg(const std::vector<uint16_t>& ids, const std::vector<Series>& series);

// Why `--plot PATH` cannot be written as the chart ("" when it can): the chart is SVG, so
// a file name with another extension (run.png) is refused; a name without one (a FIFO,
// /dev/stdout) is taken.
std::string chartPathProblem(const std::string& path);

}  // namespace tornelctl
