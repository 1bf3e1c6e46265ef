/*
 * Records the samples of a watch to a CSV file and keeps thinned per-drive series for an SVG
 * chart. A caller pushes Samples into the current chunk. Full chunks pass through a mutex-guarded
 * queue to a writer thread, which formats them with CsvFormatter, writes them and feeds each
 * drive's Series, then returns the emptied chunks to a spare pool. start must run before any push,
 * and finish flushes the rest, joins the thread and reports whether every write succeeded.
 * chartSvg draws position, velocity, torque and temperature against time from such series, with
 * niceTicks for the axes; chartPathProblem checks a --plot path's extension.
 */
#include "ctl/recorder.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <utility>

namespace tornelctl {

// The column order matches the fields appended by appendCsvLine and CsvFormatter::append; start
// writes this line before any row.
const char* const kCsvHeader =
    "time_s,id,cycle,position,velocity,torque,output_position,output_velocity,temperature,status_word";

namespace {

// 24 characters hold the 20 digits of the largest uint64_t.
void appendInt(std::string& out, uint64_t value) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, r.ptr);
}

// to_chars without a precision writes the shortest text that reads back as the same float.
void appendFloat(std::string& out, float value) {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, r.ptr);
}

}  // namespace

// Example: timeUs 1234567 gives "1.234567," and timeUs 5000 gives "0.005000,". A negative time is
// written as 0.
void appendCsvLine(std::string& out, const Sample& s) {
    // Seconds with six decimals from the microseconds, without a float in between.
    const uint64_t us = s.timeUs < 0 ? 0 : static_cast<uint64_t>(s.timeUs);
    appendInt(out, us / 1000000);
    // Slot 0 is the point, slots 1 to 6 are the digits and slot 7 is the comma; the array has no
    // terminating NUL and is appended by its size.
    char fraction[8] = {'.', '0', '0', '0', '0', '0', '0', ','};
    // Digits are written from slot 6 leftwards, least significant first; slots never reached keep
    // their '0', which gives the leading zeros.
    for (uint64_t rest = us % 1000000, i = 6; i > 0; rest /= 10, --i)
        fraction[i] = static_cast<char>('0' + rest % 10);
    out.append(fraction, sizeof fraction);
    appendInt(out, s.id);
    out += ',';
    appendInt(out, s.cycle);
    out += ',';
    appendFloat(out, s.position);
    out += ',';
    appendFloat(out, s.velocity);
    out += ',';
    appendFloat(out, s.torque);
    out += ',';
    appendFloat(out, s.outputPosition);
    out += ',';
    appendFloat(out, s.outputVelocity);
    out += ',';
    appendInt(out, s.temperature);
    out += ',';
    appendInt(out, s.statusWord);
    out += '\n';
}

// field keeps the last value's bit pattern and text, and formats again only when the bits change.
// Comparing bits makes 0.0 and -0.0 differ. Because to_chars always writes at least one character,
// length 0 can only mean the field was never filled.
void CsvFormatter::appendField(std::string& out, Field& field, float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    if (field.length == 0 || field.bits != bits) {
        const auto r = std::to_chars(field.text, field.text + sizeof field.text, value);
        field.length = static_cast<uint8_t>(r.ptr - field.text);
        field.bits = bits;
    }
    out.append(field.text, field.length);
    out += ',';
}

// Writes the same row as appendCsvLine, but caches each drive's float texts, so a value that
// repeats from that drive's previous sample is copied rather than formatted again.
void CsvFormatter::append(std::string& out, const Sample& s) {
    Drive* drive = nullptr;
    for (Drive& d : drives_)
        if (d.id == s.id) drive = &d;
    if (drive == nullptr) {
        drives_.emplace_back();
        // A new id gets an entry whose fields start with length 0, so its first row is fully
        // formatted. The pointer is used only within this call, before drives_ can grow again.
        drive = &drives_.back();
        drive->id = s.id;
    }
    // Uses the same whole-seconds-and-six-decimals form as appendCsvLine.
    const uint64_t us = s.timeUs < 0 ? 0 : static_cast<uint64_t>(s.timeUs);
    appendInt(out, us / 1000000);
    char fraction[8] = {'.', '0', '0', '0', '0', '0', '0', ','};
    for (uint64_t rest = us % 1000000, i = 6; i > 0; rest /= 10, --i)
        fraction[i] = static_cast<char>('0' + rest % 10);
    out.append(fraction, sizeof fraction);
    appendInt(out, s.id);
    out += ',';
    appendInt(out, s.cycle);
    out += ',';
    appendField(out, drive->fields[0], s.position);
    appendField(out, drive->fields[1], s.velocity);
    appendField(out, drive->fields[2], s.torque);
    appendField(out, drive->fields[3], s.outputPosition);
    appendField(out, drive->fields[4], s.outputVelocity);
    appendInt(out, s.temperature);
    out += ',';
    appendInt(out, s.statusWord);
    out += '\n';
}

// Every call counts in seen_, and sample n is kept only when n is a multiple of stride_. When the
// list reaches kMaxPoints it is halved and stride_ doubled. Example: with stride 1, samples 0, 1,
// 2 and onward are kept; after halving, 0, 2, 4 and onward remain, and from then on only
// even-numbered samples are added.
void Series::add(const Sample& sample) {
    const uint64_t n = seen_++;
    if (n % stride_ != 0) return;
    points_.push_back(sample);
    if (points_.size() < kMaxPoints) return;
    // Keep every second point: the kept ones sit on multiples of the doubled stride.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points_.size(); i += 2) points_[kept++] = points_[i];
    points_.resize(kept);
    stride_ *= 2;
}

// A negative csvFd means no CSV is written, and chart false means no series are filled. series_
// has one entry per id, at the same index as in ids_. Reserving current_ and kSpareChunks spares
// means push does not allocate while the pool lasts.
Recorder::Recorder(int csvFd, bool chart, const std::vector<uint16_t>& ids, StopCheck stopped)
    : csvFd_(csvFd), chart_(chart), stopped_(std::move(stopped)), ids_(ids), series_(ids.size()) {
    current_.reserve(kChunkSize);
    for (std::size_t i = 0; i < kSpareChunks; ++i) {
        spare_.emplace_back();
        spare_.back().reserve(kChunkSize);
    }
}

// The writer is joinable only between start and finish, so destroying a started Recorder still
// drains the queue and joins the thread.
Recorder::~Recorder() {
    if (writer_.joinable()) finish();
}

// The header is written on the calling thread before the writer exists, so it precedes every row.
// If that write fails, writeError_ makes consume skip every row.
void Recorder::start() {
    if (csvFd_ >= 0) {
        const std::string header = std::string(kCsvHeader) + "\n";
        writeFully(csvFd_, header.data(), header.size(), stopped_, &writeError_);
    }
    // The thread uses this object, so the Recorder must reach finish or its destructor before it
    // goes away.
    writer_ = std::thread(&Recorder::writeLoop, this);
}

// current_ is touched without the lock, so push must come from a single thread and never run at
// the same time as finish.
void Recorder::push(const Sample& sample) {
    current_.push_back(sample);
    if (current_.size() >= kChunkSize) handOver();
}

// Under the lock, the full chunk is queued and a spare, if any, is taken. The notify comes after
// the lock is released. full_ has no bound: a writer that falls behind lets the queue grow.
void Recorder::handOver() {
    Chunk next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        full_.push_back(std::move(current_));
        if (!spare_.empty()) {
            next = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    ready_.notify_one();
    current_ = std::move(next);
    // Only until the writer hands chunks back: then they come with their room.
    if (current_.capacity() < kChunkSize) current_.reserve(kChunkSize);
}

// Returns true when no write failed. A second call finds the thread already joined and only
// repeats that result.
bool Recorder::finish() {
    if (!writer_.joinable()) return writeError_.empty();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current_.empty()) full_.push_back(std::move(current_));
        // A moved-from vector is in an unspecified state; clear leaves it surely empty.
        current_.clear();
        // Set under the same lock as the last queued chunk, so the writer sees both together.
        closing_ = true;
    }
    ready_.notify_one();
    writer_.join();
    return writeError_.empty();
}

// Waits for a chunk or for closing, and returns only when the queue is empty, so every chunk
// queued before finish is consumed. Formatting and writing happen outside the lock, so push is not
// held up by them.
void Recorder::writeLoop() {
    std::string text;
    // Room for about 96 characters per row of a full chunk.
    text.reserve(kChunkSize * 96);
    for (;;) {
        Chunk chunk;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return !full_.empty() || closing_; });
            if (full_.empty()) return;
            chunk = std::move(full_.front());
            full_.pop_front();
        }
        consume(chunk, text);
        // The cleared chunk keeps its capacity and goes back to spare_ for handOver to reuse.
        chunk.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(chunk));
    }
}

// Runs only on the writer thread, so series_, formatter_ and rows_ need no lock while it runs. A
// sample whose id is not in ids_ goes into no series but is still written to the CSV.
void Recorder::consume(const Chunk& chunk, std::string& text) {
    if (chart_) {
        for (const Sample& s : chunk) {
            const auto it = std::find(ids_.begin(), ids_.end(), s.id);
            if (it != ids_.end()) series_[static_cast<std::size_t>(it - ids_.begin())].add(s);
        }
    }
    if (csvFd_ < 0) return;
    text.clear();
    for (const Sample& s : chunk) formatter_.append(text, s);
    rows_ += chunk.size();
    // After a failed write the rows are still counted as taken, but not as written.
    if (!writeError_.empty()) return;
    writeFully(csvFd_, text.data(), text.size(), stopped_, &writeError_);
}

// ---- chart ----------------------------------------------------------------------------

std::string unitOf(qorvex::TornelReg_E reg) {
    // A register missing from the catalogue, or one with no unit, gives "", which chartSvg treats
    // as unitless.
    const qorvex::RegisterInfo* info = qorvex::findRegisterInfo(reg);
    return info != nullptr ? info->unit : "";
}

namespace {

// 10^n, exact for the powers a double holds exactly.
double powerOfTen(int n) { return std::pow(10.0, n); }

// m × 10^k, dividing for negative k so that 0.2 is the double nearest 0.2.
double scaled(double m, int k) { return k >= 0 ? m * powerOfTen(k) : m / powerOfTen(-k); }

// The precision is passed through the '*' in format; the result is cut at 64 characters.
std::string printed(const char* format, int precision, double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, precision, v);
    return buffer;
}

}  // namespace

// Picks a step of 1, 2 or 5 times a power of ten giving at most maxIntervals intervals over [lo,
// hi], with ticks at whole multiples of the step. Example: 0 to 7 with 10 intervals gives step 1
// and ticks 0 to 7, labelled without decimals.
AxisTicks niceTicks(double lo, double hi, int maxIntervals) {
    // Two at least: ends on either side of zero take two intervals however long the step.
    maxIntervals = std::max(2, std::min(maxIntervals, 100));
    // A panel with no data arrives as +inf and -inf and becomes 0 to 1. With one finite end, both
    // ends take that value and are widened below.
    if (!std::isfinite(lo) && !std::isfinite(hi))
        lo = 0, hi = 1;
    else if (!std::isfinite(lo))
        lo = hi;
    else if (!std::isfinite(hi))
        hi = lo;
    if (lo > hi) std::swap(lo, hi);
    // Beyond any float a drive reports; keeps hi - lo finite.
    lo = std::max(lo, -1e300);
    hi = std::min(hi, 1e300);
    // Ends a double cannot tell apart in a dozen digits are one value: steps that fine
    // would be lost in the rounding of the ticks.
    if (hi - lo <= std::max(std::fabs(lo), std::fabs(hi)) * 1e-12) {
        const double middle = lo / 2 + hi / 2;
        double half = std::fabs(middle) * 0.1;
        if (!(half > 1e-300)) half = 1;
        lo = middle - half;
        hi = middle + half;
    }

    // Tried from finer than needed upwards: m × 10^k for m in 1, 2, 5.
    const double epsilon = 1e-9;  // 0.6 / 0.2 is 2.9999999999999996 in doubles
    // The search starts one power of ten below range / maxIntervals. For 0 to 7 with 10 intervals,
    // 0.7 gives k = -2, and the steps tried run 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, then 1, the first
    // that needs no more than 10 intervals.
    int k = static_cast<int>(std::floor(std::log10((hi - lo) / maxIntervals))) - 1;
    double first = 0, last = 0, mantissa = 1;
    for (bool found = false; !found; ++k) {
        for (const double m : {1.0, 2.0, 5.0}) {
            const double step = scaled(m, k);
            // epsilon absorbs the rounding in the division, so an end lying on a multiple of step
            // is not pushed one step outward.
            first = std::floor(lo / step + epsilon);
            last = std::ceil(hi / step - epsilon);
            if (last - first <= maxIntervals) {
                mantissa = m;
                found = true;
                break;
            }
        }
        // Breaking here skips the loop's ++k, so k stays the exponent of the step that was found.
        if (found) break;
    }

    AxisTicks axis;
    axis.step = scaled(mantissa, k);
    // Each tick is an integer index times the mantissa, scaled once, rather than a running sum of
    // steps, so no rounding builds up along the axis.
    for (double i = first; i <= last; ++i) {
        double value = scaled(i * mantissa, k);
        if (value == 0) value = 0;  // never "-0"
        axis.values.push_back(value);
    }
    // The axis ends are the outer ticks, at or beyond the data, so every value maps inside the
    // panel.
    axis.lo = axis.values.front();
    axis.hi = axis.values.back();
    const double largest = std::max(std::fabs(axis.lo), std::fabs(axis.hi));
    // Magnitudes of 1e7 and more, or below 1e-4, are labelled in exponent form.
    const bool exponent = largest >= 1e7 || largest < 1e-4;
    for (const double v : axis.values) {
        if (exponent) {
            // Example: largest 2e7 with step 5e6 (k = 6) gives 7 - 6 = 1 decimal, so 2e7 prints as
            // "2.0e+07". The count is kept between 0 and 16.
            const int digits = static_cast<int>(std::floor(std::log10(largest))) - k;
            axis.labels.push_back(v == 0 ? "0" : printed("%.*e", std::max(0, std::min(digits, 16)), v));
        } else {
            // -k decimals show the step exactly: step 0.2 (k = -1) gives "0.4", and step 5 (k = 0)
            // gives "5".
            axis.labels.push_back(printed("%.*f", std::max(0, -k), v));
        }
    }
    return axis;
}

// Returns "" for an acceptable path, otherwise the message to show. Only the last path component
// is looked at, so a dot in a directory name counts for nothing.
std::string chartPathProblem(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // No extension: a FIFO, a device, /dev/stdout. A leading dot names a hidden file.
    if (dot == std::string::npos || dot == 0) return "";
    std::string extension = name.substr(dot);
    // The comparison ignores case, so "out.SVG" passes; "run.png" is refused, with its extension
    // quoted as typed.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".svg") return "";
    return "--plot " + path + ": cannot write a \"" + name.substr(dot) +
           "\" chart: charts are SVG, the supported extension is .svg";
}

namespace {

// Per drive: a colour, a dash pattern and a marker shape, cycled with different periods
// (10, 6 and 5), so that any two of the 16 drives a loop takes differ in at least two.
constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                    "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};
constexpr const char* kDashes[] = {"", "7 3", "2 2", "9 3 2 3", "4 4", "1 3"};
enum class Marker { Circle, Square, TriangleUp, Diamond, TriangleDown };
constexpr Marker kMarkers[] = {Marker::Circle, Marker::Square, Marker::TriangleUp,
                               Marker::Diamond, Marker::TriangleDown};

struct LineStyle {
    const char* colour;
    const char* dashes;  // "" for a solid line
    Marker marker;
};

// Takes the drive's position in the list, not its CAN id, so styles follow the order the ids were
// given.
LineStyle styleOf(std::size_t drive) {
    return {kColours[drive % std::size(kColours)], kDashes[drive % std::size(kDashes)],
            kMarkers[drive % std::size(kMarkers)]};
}

// One decimal place is used for every coordinate and length written into the SVG.
std::string coordinate(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", v);
    return buffer;
}

// Escapes &, <, > and the double quote, which covers text content and the double-quoted attributes
// this file writes.
std::string xmlText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string strokeAttributes(const LineStyle& style) {
    std::string a = "fill=\"none\" stroke-width=\"1.5\" stroke=\"" + std::string(style.colour) + "\"";
    // An empty pattern leaves out stroke-dasharray, so the line is drawn solid.
    if (style.dashes[0] != '\0') a += " stroke-dasharray=\"" + std::string(style.dashes) + "\"";
    return a;
}

// A marker of `style` centred on (x, y); it sits on a drawn point and moves no value.
std::string markerSvg(const LineStyle& style, double x, double y) {
    // Corners are unit offsets scaled by r around the translated origin, and Z closes each shape.
    const double r = 4;
    const std::string common = "class=\"marker\" transform=\"translate(" + coordinate(x) + " " +
                               coordinate(y) + ")\" fill=\"" + style.colour +
                               "\" stroke=\"white\" stroke-width=\"0.8\"";
    auto path = [&](std::initializer_list<std::pair<double, double>> corners) {
        std::string d;
        for (const auto& c : corners)
            d += (d.empty() ? "M" : " L") + coordinate(c.first * r) + " " + coordinate(c.second * r);
        return "<path " + common + " d=\"" + d + " Z\"/>";
    };
    switch (style.marker) {
        case Marker::Circle: return "<circle " + common + " r=\"" + coordinate(r * 0.9) + "\"/>";
        case Marker::Square: return path({{-0.8, -0.8}, {0.8, -0.8}, {0.8, 0.8}, {-0.8, 0.8}});
        case Marker::TriangleUp: return path({{0, -1}, {1, 0.8}, {-1, 0.8}});
        case Marker::Diamond: return path({{0, -1.1}, {1, 0}, {0, 1.1}, {-1, 0}});
        case Marker::TriangleDown: return path({{0, 1}, {1, -0.8}, {-1, -0.8}});
    }
    // Reached only for a value that is none of the enumerators.
    return "";
}

struct Panel {
    const char* name;
    qorvex::TornelReg_E reg;  // where its unit comes from
    // The captureless lambdas in chartSvg convert to this function pointer.
    float (*value)(const Sample&);
};

}  // namespace

// Lays out a legend, an optional note for unitless quantities and four stacked panels sharing one
// time axis. Each drive gets a polyline and five markers in every panel.
std::string chartSvg(const std::vector<uint16_t>& ids, const std::vector<Series>& series) {
    const Panel panels[] = {
        {"position", qorvex::TornelReg_E::position, [](const Sample& s) { return s.position; }},
        {"velocity", qorvex::TornelReg_E::velocity, [](const Sample& s) { return s.velocity; }},
        {"torque", qorvex::TornelReg_E::torque, [](const Sample& s) { return s.torque; }},
        {"temperature", qorvex::TornelReg_E::temperature,
         [](const Sample& s) { return static_cast<float>(s.temperature); }},
    };
    const double width = 900, left = 90, right = 20, panelHeight = 170, gap = 62;
    const double plotWidth = width - left - right;
    // Taking the smaller size keeps ids[d] and series[d] in range even when the two lists differ
    // in length.
    const std::size_t drives = std::min(ids.size(), series.size());

    // The legend's rows, then a line naming the quantities the catalogue gives no unit.
    const std::size_t perRow = std::max<std::size_t>(1, static_cast<std::size_t>(plotWidth / 100));
    const std::size_t legendRows = std::max<std::size_t>(1, (drives + perRow - 1) / perRow);
    std::string unitless;
    std::size_t unitlessCount = 0;
    for (const Panel& panel : panels) {
        if (!unitOf(panel.reg).empty()) continue;
        unitless += (unitless.empty() ? "" : ", ") + std::string(panel.name);
        ++unitlessCount;
    }
    // Example: 2 legend rows and no note give a top of 24 + 40 + 0 + 20 = 84.
    const double top = 24 + legendRows * 20.0 + (unitless.empty() ? 0 : 20) + 20;
    const double height = top + 4 * panelHeight + 3 * gap + 50;

    // Uses each series' last point as its latest time, which relies on points being added in time
    // order.
    double tEnd = 0;
    for (std::size_t d = 0; d < drives; ++d)
        if (!series[d].points().empty())
            tEnd = std::max(tEnd, series[d].points().back().timeUs / 1e6);
    // With no points, tEnd stays 0 and the time axis runs 0 to 1. A start of 0 makes time.lo 0.
    const AxisTicks time = niceTicks(0, tEnd > 0 ? tEnd : 1, 10);
    // Maps time.lo to the left edge and time.hi to the right. niceTicks never returns equal ends,
    // so there is no division by zero.
    auto xOf = [&](double t) { return left + (t - time.lo) / (time.hi - time.lo) * plotWidth; };

    std::string svg;
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + coordinate(width) +
           "\" height=\"" + coordinate(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";

    svg += "<g class=\"legend\">\n";
    for (std::size_t d = 0; d < drives; ++d) {
        const LineStyle style = styleOf(d);
        const double x = left + static_cast<double>(d % perRow) * 100;
        const double y = 20 + static_cast<double>(d / perRow) * 20;
        svg += "<g class=\"entry\" data-drive=\"" + std::to_string(ids[d]) + "\">";
        svg += "<line x1=\"" + coordinate(x) + "\" y1=\"" + coordinate(y) + "\" x2=\"" +
               coordinate(x + 32) + "\" y2=\"" + coordinate(y) + "\" " + strokeAttributes(style) + "/>";
        svg += markerSvg(style, x + 16, y);
        svg += "<text x=\"" + coordinate(x + 38) + "\" y=\"" + coordinate(y + 4) + "\">drive " +
               std::to_string(ids[d]) + "</text></g>\n";
    }
    svg += "</g>\n";
    // The verb and pronoun follow the count: "torque is ... for it" versus "torque, temperature
    // are ... for them".
    if (!unitless.empty())
        svg += "<text class=\"note\" x=\"" + coordinate(left) + "\" y=\"" +
               coordinate(24 + legendRows * 20.0 + 6) + "\" fill=\"#555\">" + xmlText(unitless) +
               (unitlessCount == 1 ? " is" : " are") +
               " shown as the drives report them: no unit is given for " +
               (unitlessCount == 1 ? "it" : "them") + "</text>\n";

    for (int p = 0; p < 4; ++p) {
        const Panel& panel = panels[p];
        const double y0 = top + p * (panelHeight + gap);
        // A panel with no finite value keeps +inf and -inf, which niceTicks turns into 0 to 1.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (std::size_t d = 0; d < drives; ++d)
            for (const Sample& point : series[d].points()) {
                const double v = panel.value(point);
                if (!std::isfinite(v)) continue;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        const AxisTicks axis = niceTicks(lo, hi, 6);
        // SVG y grows downwards, so axis.lo lands on the panel's bottom edge and axis.hi on its
        // top.
        auto yOf = [&](double v) {
            return y0 + panelHeight - (v - axis.lo) / (axis.hi - axis.lo) * panelHeight;
        };
        const std::string unit = unitOf(panel.reg);
        // The unit is shown in parentheses when the catalogue gives one; xmlText escapes the whole
        // title when it is written.
        const std::string title = unit.empty() ? panel.name : std::string(panel.name) + " (" + unit + ")";

        svg += "<g class=\"panel\" data-quantity=\"" + std::string(panel.name) + "\">\n";
        // Gridlines first, so that the lines are drawn over them.
        for (const double v : axis.values)
            svg += "<line class=\"grid grid-y\" x1=\"" + coordinate(left) + "\" y1=\"" + coordinate(yOf(v)) +
                   "\" x2=\"" + coordinate(left + plotWidth) + "\" y2=\"" + coordinate(yOf(v)) +
                   "\" stroke=\"#e3e3e3\"/>\n";
        for (const double t : time.values)
            svg += "<line class=\"grid grid-x\" x1=\"" + coordinate(xOf(t)) + "\" y1=\"" + coordinate(y0) +
                   "\" x2=\"" + coordinate(xOf(t)) + "\" y2=\"" + coordinate(y0 + panelHeight) +
                   "\" stroke=\"#e3e3e3\"/>\n";
        svg += "<rect x=\"" + coordinate(left) + "\" y=\"" + coordinate(y0) + "\" width=\"" +
               coordinate(plotWidth) + "\" height=\"" + coordinate(panelHeight) +
               "\" fill=\"none\" stroke=\"#999\"/>\n";
        for (std::size_t i = 0; i < axis.values.size(); ++i)
            svg += "<text class=\"tick tick-y\" x=\"" + coordinate(left - 6) + "\" y=\"" +
                   coordinate(yOf(axis.values[i]) + 4) + "\" text-anchor=\"end\">" + axis.labels[i] +
                   "</text>\n";
        for (std::size_t i = 0; i < time.values.size(); ++i)
            svg += "<text class=\"tick tick-x\" x=\"" + coordinate(xOf(time.values[i])) + "\" y=\"" +
                   coordinate(y0 + panelHeight + 15) + "\" text-anchor=\"middle\">" +
                   time.labels[i] + "</text>\n";
        svg += "<text class=\"axis-title axis-title-y\" transform=\"translate(" + coordinate(18) + "," +
               coordinate(y0 + panelHeight / 2) + ") rotate(-90)\" text-anchor=\"middle\" font-weight=\"bold\">" +
               xmlText(title) + "</text>\n";
        svg += "<text class=\"axis-title axis-title-x\" x=\"" + coordinate(left + plotWidth / 2) + "\" y=\"" +
               coordinate(y0 + panelHeight + 32) + "\" text-anchor=\"middle\">time (s)</text>\n";

        for (std::size_t d = 0; d < drives; ++d) {
            const std::vector<Sample>& points = series[d].points();
            if (points.empty()) continue;
            const LineStyle style = styleOf(d);
            svg += "<polyline class=\"drive\" data-drive=\"" + std::to_string(ids[d]) + "\" " +
                   strokeAttributes(style) + " points=\"";
            for (const Sample& point : points) {
                const double v = panel.value(point);
                // Non-finite values are left out, so the polyline joins the neighbouring points
                // across the gap.
                if (!std::isfinite(v)) continue;
                svg += coordinate(xOf(point.timeUs / 1e6)) + "," + coordinate(yOf(v)) + " ";
            }
            svg += "\"/>\n";
            // A few markers on the drive's own points, at times that differ from drive to
            // drive: where lines lie on each other, every drive's markers still show.
            constexpr int kMarkersPerLine = 5;
            const double span = static_cast<double>(points.back().timeUs - points.front().timeUs);
            for (int j = 0; j < kMarkersPerLine; ++j) {
                // Example with 2 drives: drive 0 places its markers at 0.05, 0.25 and so on of its
                // time span, and drive 1 at 0.15, 0.35 and so on. The fraction is always below 1.
                const double fraction =
                    (j + (static_cast<double>(d) + 0.5) / static_cast<double>(drives)) / kMarkersPerLine;
                const double wanted = static_cast<double>(points.front().timeUs) + fraction * span;
                // Needs points in time order; it finds the first point at or after the wanted
                // time.
                auto at = std::lower_bound(points.begin(), points.end(), wanted,
                                           [](const Sample& s, double t) {
                                               return static_cast<double>(s.timeUs) < t;
                                           });
                // Falls back to the last point, so *at is always a real point.
                if (at == points.end()) --at;
                const double v = panel.value(*at);
                if (std::isfinite(v)) svg += markerSvg(style, xOf(at->timeUs / 1e6), yOf(v)) + "\n";
            }
        }
        svg += "</g>\n";
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace tornelctl
