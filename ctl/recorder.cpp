#include "ctl/recorder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace tornelctl {

const char* const kCsvHeader =
    "time_s,id,cycle,position,velocity,torque,output_position,output_velocity,temperature,status_word";

namespace {

void appendInt(std::string& out, uint64_t value) {
    char buffer[24];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, r.ptr);
}

void appendFloat(std::string& out, float value) {
    char buffer[32];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, r.ptr);
}

}  // namespace

void appendCsvLine(std::string& out, const Sample& s) {
    // Seconds with six decimals from the microseconds, without a float in between.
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

void CsvFormatter::append(std::string& out, const Sample& s) {
    Drive* drive = nullptr;
    for (Drive& d : drives_)
        if (d.id == s.id) drive = &d;
    if (drive == nullptr) {
        drives_.emplace_back();
        drive = &drives_.back();
        drive->id = s.id;
    }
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

Recorder::Recorder(int csvFd, bool chart, const std::vector<uint16_t>& ids, StopCheck stopped)
    : csvFd_(csvFd), chart_(chart), stopped_(std::move(stopped)), ids_(ids), series_(ids.size()) {
    current_.reserve(kChunkSize);
    for (std::size_t i = 0; i < kSpareChunks; ++i) {
        spare_.emplace_back();
        spare_.back().reserve(kChunkSize);
    }
}

Recorder::~Recorder() {
    if (writer_.joinable()) finish();
}

void Recorder::start() {
    if (csvFd_ >= 0) {
        const std::string header = std::string(kCsvHeader) + "\n";
        writeFully(csvFd_, header.data(), header.size(), stopped_, &writeError_);
    }
    writer_ = std::thread(&Recorder::writeLoop, this);
}

void Recorder::push(const Sample& sample) {
    current_.push_back(sample);
    if (current_.size() >= kChunkSize) handOver();
}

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

bool Recorder::finish() {
    if (!writer_.joinable()) return writeError_.empty();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current_.empty()) full_.push_back(std::move(current_));
        current_.clear();
        closing_ = true;
    }
    ready_.notify_one();
    writer_.join();
    return writeError_.empty();
}

void Recorder::writeLoop() {
    std::string text;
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
        chunk.clear();
        std::lock_guard<std::mutex> lock(mutex_);
        spare_.push_back(std::move(chunk));
    }
}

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

// ---- chart -----------------------------------------------------------------------------

namespace {

constexpr const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                    "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

std::string num(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.4g", v);
    return buffer;
}

std::string coordinate(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", v);
    return buffer;
}

struct Panel {
    const char* title;
    float (*value)(const Sample&);
};

}  // namespace

std::string chartSvg(const std::vector<uint16_t>& ids, const std::vector<Series>& series) {
    const Panel panels[] = {
        {"position", [](const Sample& s) { return s.position; }},
        {"velocity", [](const Sample& s) { return s.velocity; }},
        {"torque", [](const Sample& s) { return s.torque; }},
        {"temperature (°C)", [](const Sample& s) { return static_cast<float>(s.temperature); }},
    };
    const double width = 900, left = 80, right = 20, panelHeight = 170, gap = 40, top = 50;
    const double plotWidth = width - left - right;
    const double height = top + 4 * (panelHeight + gap) + 10;

    double tEnd = 0;
    for (const Series& s : series)
        if (!s.points().empty()) tEnd = std::max(tEnd, s.points().back().timeUs / 1e6);
    if (tEnd <= 0) tEnd = 1;

    std::string svg;
    svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + coordinate(width) +
           "\" height=\"" + coordinate(height) +
           "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    // Legend: one colour per drive.
    double x = left;
    for (std::size_t d = 0; d < ids.size(); ++d) {
        const char* colour = kColours[d % std::size(kColours)];
        svg += "<rect x=\"" + coordinate(x) + "\" y=\"15\" width=\"14\" height=\"4\" fill=\"" +
               colour + "\"/>";
        svg += "<text x=\"" + coordinate(x + 18) + "\" y=\"21\">drive " + std::to_string(ids[d]) +
               "</text>\n";
        x += 80;
    }

    for (int p = 0; p < 4; ++p) {
        const Panel& panel = panels[p];
        const double y0 = top + p * (panelHeight + gap);
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        for (const Series& s : series)
            for (const Sample& point : s.points()) {
                const double v = panel.value(point);
                if (!std::isfinite(v)) continue;
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
        if (!(lo <= hi)) lo = 0, hi = 1;
        if (hi - lo < 1e-9) lo -= 0.5, hi += 0.5;
        auto yOf = [&](double v) { return y0 + panelHeight - (v - lo) / (hi - lo) * panelHeight; };

        svg += "<text x=\"" + coordinate(left) + "\" y=\"" + coordinate(y0 - 6) +
               "\" font-weight=\"bold\">" + panel.title + "</text>\n";
        svg += "<rect x=\"" + coordinate(left) + "\" y=\"" + coordinate(y0) + "\" width=\"" +
               coordinate(plotWidth) + "\" height=\"" + coordinate(panelHeight) +
               "\" fill=\"none\" stroke=\"#999\"/>\n";
        svg += "<text x=\"" + coordinate(left - 6) + "\" y=\"" + coordinate(y0 + 10) +
               "\" text-anchor=\"end\">" + num(hi) + "</text>";
        svg += "<text x=\"" + coordinate(left - 6) + "\" y=\"" + coordinate(y0 + panelHeight) +
               "\" text-anchor=\"end\">" + num(lo) + "</text>\n";
        svg += "<text x=\"" + coordinate(left) + "\" y=\"" + coordinate(y0 + panelHeight + 14) +
               "\">0 s</text>";
        svg += "<text x=\"" + coordinate(left + plotWidth) + "\" y=\"" +
               coordinate(y0 + panelHeight + 14) + "\" text-anchor=\"end\">" + num(tEnd) +
               " s</text>\n";
        for (std::size_t d = 0; d < series.size(); ++d) {
            if (series[d].points().empty()) continue;
            svg += "<polyline fill=\"none\" stroke-width=\"1.2\" stroke=\"";
            svg += kColours[d % std::size(kColours)];
            svg += "\" points=\"";
            for (const Sample& point : series[d].points()) {
                const double v = panel.value(point);
                if (!std::isfinite(v)) continue;
                svg += coordinate(left + point.timeUs / 1e6 / tEnd * plotWidth) + "," +
                       coordinate(yOf(v)) + " ";
            }
            svg += "\"/>\n";
        }
    }
    svg += "</svg>\n";
    return svg;
}

}  // namespace tornelctl
