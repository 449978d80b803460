// Writes benchmark data files: Fast CSV (one, two or four channels), Detail CSV and LSF.
//
//   bench_files_gen fast1|fast2|fast4|detail|lsf FILE SAMPLES
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Builds the metadata lines the text formats share, one "key,value" string each, without
// separators or line ends, which main adds per format. An empty mode leaves out the Mode line, as
// the LSF branch needs. "Waveform Data" must stay last, since the multi-channel branch treats the
// final entry differently.
std::vector<std::string> header(const std::string& version, const std::string& source, const std::string& mode) {
    std::vector<std::string> h = {
        "Format," + version, "Memory Length,10000000", "IntpDistance,0", "Trigger Address,5000000",
        "Trigger Level,0.000E+00", "Source," + source, "Vertical Units,V", "Vertical Units Div,0",
        "Vertical Units Extend Div,16", "Label,", "Probe Type,0", "Probe Ratio,1.000E+01",
        "Vertical Scale,2.000E-01", "Vertical Position,-4.000E-01", "Horizontal Units,S",
        "Horizontal Scale,1.000E-03", "Horizontal Position,0.000E+00", "Horizontal Mode,Main",
        "SincET Mode,Real Time", "Sampling Period,1.000E-09", "Horizontal Old Scale,1.000E-03",
        "Horizontal Old Position,0.000E+00", "Firmware,V1.23", "Time,10:00:00"};
    if (!mode.empty()) h.push_back("Mode," + mode);
    h.push_back("Data Bit,10");
    h.push_back("Waveform Data");
    return h;
}

// A noisy sine of 10-bit codes around 0, repeatable.
int16_t code(std::size_t i, int channel) {
    // One noise state serves all channels and advances on every call, so a value depends on how
    // many calls came before it. The fixed seed makes each run with the same arguments produce the
    // same codes.
    static uint32_t state = 12345;
    state = state * 1664525u + 1013904223u;
    double s = 300.0 * std::sin(static_cast<double>(i) * 0.001 + channel);
    // The top five bits give 0 to 31, so the noise is -16 to 15 and the result stays within -316
    // to 315, inside the signed 10-bit range.
    return static_cast<int16_t>(s + static_cast<int>(state >> 27) - 16);
}

// Collects output in memory and writes it in large pieces. Nothing is flushed or closed on
// destruction, so main must call flush() before fclose.
struct Out {
    std::FILE* f;
    std::string buf;
    void flush() {
        std::fwrite(buf.data(), 1, buf.size(), f);
        buf.clear();
    }
    void put(const std::string& s) {
        buf += s;
        if (buf.size() > (1u << 22)) flush();
    }
    // Unlike put, this never flushes; loops that use it or append to buf directly check the size
    // themselves, once per sample.
    template <class T>
    void num(T v) {
        char tmp[32];
        buf.append(tmp, std::to_chars(tmp, tmp + sizeof tmp, v).ptr);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_files_gen fast1|fast2|fast4|detail|lsf FILE SAMPLES\n");
        return 2;
    }
    const std::string kind = argv[1];
    const std::size_t n = std::strtoull(argv[3], nullptr, 10);
    Out out{std::fopen(argv[2], "wb"), {}};
    if (!out.f) {
        std::perror(argv[2]);
        return 1;
    }
    if (kind == "lsf") {
        auto h = header("3.0A", "CH1", "");
        for (const auto& e : h) out.put(e + ";");
        std::string len = std::to_string(2 * n);
        // The block prefix is "#", the number of length digits, then the byte count: 1000 samples
        // take 2000 bytes and give "#42000".
        out.put("\n#" + std::to_string(len.size()) + len);
        for (std::size_t i = 0; i < n; ++i) {
            auto u = static_cast<uint16_t>(code(i, 0));
            // Low byte first: code -2 becomes 0xFFFE and is stored as FE FF.
            out.buf += static_cast<char>(u & 0xFF);
            out.buf += static_cast<char>(u >> 8);
            if (out.buf.size() > (1u << 22)) out.flush();
        }
    } else if (kind == "fast1" || kind == "detail") {
        const bool detail = kind == "detail";
        for (const auto& e : header("3.0A", "CH1", detail ? "Detail" : "Fast")) out.put(e + ",\r\n");
        for (std::size_t i = 0; i < n; ++i) {
            int16_t c = code(i, 0);
            if (detail) {
                char tmp[32];
                // Time is centred on the middle of the record at 1 ns per sample: with 1000
                // samples the first row is at -5.000000e-07.
                double t = (static_cast<double>(i) - n / 2.0) * 1e-9;
                out.buf.append(tmp, std::to_chars(tmp, tmp + 32, t, std::chars_format::scientific, 6).ptr);
                out.buf += ',';
                out.buf.append(tmp, std::to_chars(tmp, tmp + 32, c * 0.002, std::chars_format::fixed, 3).ptr);
                out.buf += ",\r\n";
            } else {
                out.num(c);
                out.buf += ",\r\n";
            }
            if (out.buf.size() > (1u << 22)) out.flush();
        }
    } else if (kind == "fast2" || kind == "fast4") {
        const int k = kind == "fast2" ? 2 : 4;
        std::vector<std::vector<std::string>> h;
        for (int c = 0; c < k; ++c) h.push_back(header("3.0A", "CH" + std::to_string(c + 1), "Fast"));
        out.put(h[0][0] + ",\r\n");
        for (std::size_t i = 1; i < h[0].size(); ++i) {
            std::string line;
            // Each channel fills two columns on every line. "Waveform Data" has no value, so a
            // second comma keeps the columns aligned with the "code, ," pairs below.
            for (int c = 0; c < k; ++c) line += h[c][i] + (i + 1 < h[0].size() ? "," : ",,");
            out.put(line + "\r\n");
        }
        for (std::size_t i = 0; i < n; ++i) {
            for (int c = 0; c < k; ++c) {
                out.num(code(i, c));
                out.buf += ", ,";
            }
            out.buf += "\r\n";
            if (out.buf.size() > (1u << 22)) out.flush();
        }
    } else {
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
    }
    out.flush();
    return std::fclose(out.f) == 0 ? 0 : 1;
}
