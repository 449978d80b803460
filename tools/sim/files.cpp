#include "files.h"

#include "header.h"
#include "options.h"
#include "signals.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sim {
namespace {

const char* const kFormats[] = {"3.0A", "2.0EP", "2.0E", "2.0MA"};

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

// Returns a null File after reporting the error, which the writers test for. Binary mode keeps the
// "\r\n" endings and the sample bytes exactly as written.
File create(const std::string& path) {
    File f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f) std::fprintf(stderr, "korvane-sim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return f;
}

// Takes over the file and closes it itself, because buffered data may fail to reach the disk as
// late as fclose. release() keeps the deleter from closing it again, and fclose stands left of &&
// so that it runs even after an earlier error. The writers check no single write and rely on this.
bool finish(File f, const std::string& path) {
    bool ok = std::ferror(f.get()) == 0;
    ok = std::fclose(f.release()) == 0 && ok;
    if (!ok) std::fprintf(stderr, "korvane-sim: error writing %s\n", path.c_str());
    else std::printf("%s\n", path.c_str());
    return ok;
}

// What printf's "%.6E" writes: to_chars gives the same digits and exponent (at
// least two digits), in lower case.
void appendE(std::string& out, double v) {
    char text[32];
    char* const end = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific, 6).ptr;
    for (char* p = text; p != end; ++p)
        if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
    out.append(text, end);
}

void appendInt(std::string& out, int v) {
    char text[16];
    out.append(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// A file's data is formatted into `out` and written a stretch at a time:
// neither a copy of the whole record nor a write per number.
void spill(FILE* f, std::string& out, std::size_t above = 1 << 16) {
    if (out.size() < above) return;
    std::fwrite(out.data(), 1, out.size(), f);
    out.clear();
}

// The codes of the four channels at one converter width, each made once for
// all the files that hold it: a channel's source first builds a table of up
// to a million samples, which for the small files the tests make took most of
// the time. Only one width is kept, as much as a four-channel file needs.
class Records {
public:
    Records(long long points, const BusSignals& bus) : points_(points), bus_(bus) {}

    const std::vector<int16_t>& of(int ch, int bits) {
        if (bits != bits_) {
            codes_ = {};
            bits_ = bits;
        }
        std::vector<int16_t>& codes = codes_[std::size_t(ch - 1)];
        if (codes.empty()) {
            codes.resize(static_cast<std::size_t>(points_));
            SampleSource(ch, bits, points_, &bus_).next(codes.data(), codes.size());
        }
        return codes;
    }

private:
    long long points_;
    const BusSignals& bus_;
    int bits_ = -1;
    std::array<std::vector<int16_t>, 4> codes_;
};

// CSV as the instrument saves it: every line ends ",\r\n"; with several channels
// the header entries stand side by side, and each channel has two data fields:
// the code and nothing (Fast), or the time and the value in the unit (Detail).
bool writeCsv(const std::string& path, const std::string& format, int bits, bool detail,
              const std::vector<int>& channels, long long points, Records& records) {
    File f = create(path);
    if (!f) return false;
    const int width = effectiveBits(format, bits);
    const bool several = channels.size() > 1;
    std::vector<std::vector<std::string>> headers;
    std::vector<const std::vector<int16_t>*> codes;
    for (int ch : channels) {
        std::vector<std::string> e = headerEntries(format, bits, ch, points);
        e.insert(e.begin() + 24, detail ? "Mode,Detail" : "Mode,Fast");
        headers.push_back(e);
        codes.push_back(&records.of(ch, width));
    }
    const std::size_t lines = headers[0].size();
    for (std::size_t l = 0; l < lines; ++l) {
        const bool closing = l + 1 == lines;
        std::string text;
        for (std::size_t c = 0; c < headers.size(); ++c) {
            if (c > 0) text += ",";
            text += headers[c][l];
            if (several && closing) text += ",";  // the label stands in a name's place
        }
        std::fprintf(f.get(), "%s,\r\n", text.c_str());
    }
    const double dt = samplingPeriod(points);
    std::vector<double> steps;
    for (int ch : channels) steps.push_back(channelSetup(ch).vdiv / stepsPerDiv(width));
    // Formatted by hand: fprintf's number formatting took most of the time of
    // the files the tests make.
    std::string out;
    for (long long i = 0; i < points; ++i) {
        const double t = double(i - points / 2) * dt;
        for (std::size_t c = 0; c < channels.size(); ++c) {
            const int code = (*codes[c])[std::size_t(i)];
            if (detail) {
                appendE(out, t);
                out += ',';
                appendE(out, code * steps[c]);
            } else {
                appendInt(out, code);
                if (several) out += ',';
            }
            out += c + 1 < channels.size() ? "," : ",\r\n";
        }
        spill(f.get(), out);
    }
    spill(f.get(), out, 0);
    return finish(std::move(f), path);
}

// LSF: the header line, then "#", N, an N-digit length, and the little-endian
// codes measured from the bottom of the converter (position code included),
// with no closing byte.
bool writeLsf(const std::string& path, const std::string& format, int bits, int ch, long long points,
              Records& records) {
    File f = create(path);
    if (!f) return false;
    const int width = effectiveBits(format, bits);
    std::string text = joinHeader(headerEntries(format, bits, ch, points)) + "\n";
    std::string length = std::to_string(points * 2);
    text += "#" + std::to_string(length.size()) + length;
    std::fwrite(text.data(), 1, text.size(), f.get());
    const int offset = positionSteps(ch, width) + adcCenter(width);
    std::string bytes;
    for (int16_t code : records.of(ch, width)) {
        const int v = std::clamp(code + offset, -32768, 32767);
        bytes += char(v & 0xff);
        bytes += char((v >> 8) & 0xff);
        spill(f.get(), bytes);
    }
    spill(f.get(), bytes, 0);
    return finish(std::move(f), path);
}

}  // namespace

int writeInstrumentFiles(const std::string& dir, const Options& opt) {
    const long long points = opt.points;
    const int bits = opt.bits;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "korvane-sim: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    const std::vector<std::vector<int>> sets = {{1}, {1, 2}, {1, 2, 3, 4}};
    bool ok = true;
    Records records(points, opt.bus);
    for (const std::string format : kFormats) {
        if (opt.formatGiven && format != opt.format) continue;
        for (const bool detail : {false, true}) {
            for (const auto& set : sets) {
                std::string name = format + (detail ? "-Detail-" : "-Fast-");
                for (int ch : set) name += "CH" + std::to_string(ch);
                ok = writeCsv(dir + "/" + name + ".csv", format, bits, detail, set, points, records) && ok;
            }
        }
        for (int ch = 1; ch <= 4; ++ch)
            ok = writeLsf(dir + "/" + format + "-CH" + std::to_string(ch) + ".lsf", format, bits, ch,
                          points, records) && ok;
    }
    std::fflush(stdout);
    return ok ? 0 : 1;
}

}  // namespace sim
