/*
 * Turns the text of the --signal options into repeating logic waveforms of UART, I2C and SPI lines
 * and draws them as noisy sample codes with sloped edges. A text is split at its colons, and a
 * generator builds the timed level changes of a whole bus, from which the asked channel's line is
 * picked. checkBusSignals runs the same generators just to turn their exceptions into a message,
 * so it belongs before the building of a BusWave, whose constructor lets them through. Each
 * BusWave rebuilds its bus from the specs, so lines on different channels agree in time without
 * sharing state.
 */
#include "bus.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace sim {
namespace {

// Splits at every colon and keeps empty pieces, so the result has at least one element even for an
// empty text and callers may read [0] unchecked. "uart:9600:Hi" gives three fields; a UART text
// can therefore hold no colon itself.
std::vector<std::string> fields(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = text.find(':', pos);
        out.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) return out;
        pos = at + 1;
    }
}

double positive(const std::string& text, const char* what) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Written as !(v > 0) so that NaN is refused along with zero and negatives. The end pointer
    // must have reached the end of the text, which refuses "9600x". Callers divide by the result.
    if (text.empty() || *end || !(v > 0) || !std::isfinite(v)) throw std::invalid_argument(std::string(what) + ": " + text);
    return v;
}

std::vector<uint8_t> hexBytes(const std::string& text, const char* what) {
    std::vector<uint8_t> out;
    // Two digits make a byte, so an odd length is refused: "9F01" gives 0x9F, 0x01. The result is
    // thus never empty, which i2c and spi count on.
    if (text.empty() || text.size() % 2) throw std::invalid_argument(std::string(what) + " takes hex bytes, e.g. 9F0102: " + text);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(i, 2);
        const long v = std::strtol(pair.c_str(), &end, 16);
        if (*end) throw std::invalid_argument(std::string(what) + " takes hex bytes, e.g. 9F0102: " + text);
        out.push_back(uint8_t(v));
    }
    return out;
}

// The fields of the channel whose bus kind is `kind`, and that channel; -1 if none.
int find(const BusSignals& s, const std::string& kind, std::vector<std::string>* out = nullptr) {
    for (int ch = 1; ch <= 4; ++ch) {
        auto f = fields(s.given[ch - 1]);
        if (!f[0].empty() && f[0] == kind) {
            if (out) *out = f;
            return ch;
        }
    }
    return -1;
}

struct Pattern {
    std::vector<std::pair<double, bool>> edges;  // time, level after
    // Both in seconds: the length of one repeat, and the bit time that BusWave scales its edges
    // by.
    double period = 0, bit = 0;
    // High suits the idle level of the UART and I2C lines and of SPI chip select; spi sets it anew
    // for the clock.
    bool initial = true;
};

// 8N1 frames of the text back to back from `delay` bits on, then two frames
// of idle, repeated.
Pattern uart(const std::vector<std::string>& f) {
    if (f.size() < 3 || f.size() > 4) throw std::invalid_argument("uart:BAUD:TEXT[:DELAY_BITS]");
    Pattern p;
    p.bit = 1 / positive(f[1], "uart baud rate");
    const std::string& text = f[2];
    if (text.empty()) throw std::invalid_argument("uart needs a TEXT");
    double delay = 10;
    if (f.size() == 4) {
        char* end = nullptr;
        delay = std::strtod(f[3].c_str(), &end);
        if (f[3].empty() || *end || !std::isfinite(delay)) throw std::invalid_argument("uart DELAY_BITS: " + f[3]);
    }
    // A negative delay is allowed and puts the first edges before time 0, where the BusWave
    // constructor skips them.
    double t = delay * p.bit;
    for (unsigned char c : text) {
        p.edges.emplace_back(t, false);  // start bit
        // Data goes out least significant bit first: 'A' (0x41) gives 1,0,0,0,0,0,1,0. An edge is
        // stored for every bit even if the level stays the same, which does no harm since an edge
        // just sets the level.
        for (int b = 0; b < 8; ++b) p.edges.emplace_back(t + (1 + b) * p.bit, (c >> b) & 1);
        p.edges.emplace_back(t + 9 * p.bit, true);  // stop bit
        t += 10 * p.bit;
    }
    // The delay is taken out again, as it shifts the pattern without lengthening it: two
    // characters give 20 + 20 = 40 bits at any delay.
    p.period = t + 20 * p.bit - delay * p.bit;
    return p;
}

// One I2C transaction: START, address and direction, acknowledge bits, the
// bytes (acknowledged; the last byte of a read is not, as the master ends),
// STOP; then ten bits of idle, repeated. ADDR is 7-bit hex with 'r' for a
// read, and 'n' for an address nobody acknowledges.
std::pair<Pattern, Pattern> i2c(const std::vector<std::string>& scl, const std::vector<std::string>& sda) {
    if (scl.size() > 2) throw std::invalid_argument("i2c-scl[:HZ]");
    if (sda.size() != 3) throw std::invalid_argument("i2c-sda:ADDR[r][n]:BYTES");
    const double T = 1 / (scl.size() == 2 ? positive(scl[1], "i2c-scl rate") : 100e3);
    std::string a = sda[1];
    bool read = false, absent = false;
    // Neither letter is a hex digit, so they can be peeled off the end in either order: "50r" is a
    // read from 0x50, "50rn" one that nobody acknowledges.
    while (!a.empty() && (a.back() == 'r' || a.back() == 'n')) {
        (a.back() == 'r' ? read : absent) = true;
        a.pop_back();
    }
    char* end = nullptr;
    const long addr = std::strtol(a.c_str(), &end, 16);
    if (a.empty() || *end || addr < 0 || addr > 127) throw std::invalid_argument("i2c-sda ADDR is 7-bit hex: " + sda[1]);
    const auto data = hexBytes(sda[2], "i2c-sda BYTES");
    std::vector<bool> bits;
    // Adds nine bits: the value, most significant first, then the acknowledge bit, which is low
    // when acknowledged.
    auto byte = [&](int v, bool ack) {
        for (int b = 7; b >= 0; --b) bits.push_back((v >> b) & 1);
        bits.push_back(!ack);
    };
    // The address takes the upper seven bits and the direction the lowest: 0x50 becomes 0xA0 for a
    // write and 0xA1 for a read. Without an acknowledge the data bytes are left out and STOP
    // follows at once.
    byte(int(addr << 1 | read), !absent);
    if (!absent)
        for (std::size_t i = 0; i < data.size(); ++i) byte(data[i], !read || i + 1 < data.size());
    Pattern c, d;
    c.bit = d.bit = T;
    const double t0 = 2 * T;
    d.edges.emplace_back(t0, false);  // START: SDA falls while SCL is high
    double fall = t0 + T / 2;
    c.edges.emplace_back(fall, false);
    for (bool b : bits) {
        // SDA moves a quarter bit after SCL falls and a quarter before it rises, so it is steady
        // while SCL is high. A change during the high phase would read as a START or STOP.
        d.edges.emplace_back(fall + T / 4, b);
        c.edges.emplace_back(fall + T / 2, true);
        c.edges.emplace_back(fall + T, false);
        fall += T;
    }
    d.edges.emplace_back(fall + T / 4, false);  // STOP: SDA rises while SCL is high
    c.edges.emplace_back(fall + T / 2, true);
    d.edges.emplace_back(fall + T, true);
    // Both lines get the same period, which keeps them in step over the repeats although each is
    // drawn by its own BusWave.
    c.period = d.period = fall + 10 * T;
    return {c, d};
}

// An SPI transfer: CS low, the bytes of MOSI and MISO (the shorter padded with
// FF) most significant bit first in the clock's mode, CS high; then eight bits
// of idle, repeated.
std::array<Pattern, 4> spi(const std::vector<std::string>& clk, const std::vector<std::string>& mosi,
                           const std::vector<std::string>& miso) {
    if (clk.size() > 3) throw std::invalid_argument("spi-clk[:MODE[:HZ]]");
    int mode = 0;
    if (clk.size() >= 2) {
        if (clk[1].size() != 1 || clk[1][0] < '0' || clk[1][0] > '3') throw std::invalid_argument("spi-clk MODE is 0 to 3: " + clk[1]);
        mode = clk[1][0] - '0';
    }
    const double T = 1 / (clk.size() == 3 ? positive(clk[2], "spi-clk rate") : 1e6);
    std::vector<uint8_t> out = mosi.size() >= 2 ? hexBytes(mosi[1], "spi-mosi BYTES") : std::vector<uint8_t>{};
    std::vector<uint8_t> in = miso.size() >= 2 ? hexBytes(miso[1], "spi-miso BYTES") : std::vector<uint8_t>{};
    if (out.empty() && in.empty()) throw std::invalid_argument("spi needs spi-mosi:BYTES or spi-miso:BYTES");
    const std::size_t n = std::max(out.size(), in.size());
    out.resize(n, 0xFF);
    in.resize(n, 0xFF);
    // The mode's upper bit is the clock's idle level and its lower bit the phase: mode 2 idles
    // high and samples on the leading edge.
    const bool cpol = mode >> 1, cpha = mode & 1;
    std::array<Pattern, 4> p;  // clk, mosi, miso, cs
    for (auto& x : p) x.bit = T;
    p[0].initial = cpol;
    const double t0 = 2 * T;
    p[3].edges.emplace_back(t0, false);
    for (std::size_t i = 0; i < n * 8; ++i) {
        const double s = t0 + T / 2 + double(i) * T, lead = s + T / 2, trail = s + T;
        const bool o = (out[i / 8] >> (7 - i % 8)) & 1, m = (in[i / 8] >> (7 - i % 8)) & 1;
        // With phase 0 the data is set half a bit before the leading edge that samples it; with
        // phase 1 it changes a quarter bit after the leading edge, a quarter before the sampling
        // trailing one.
        const double change = cpha ? lead + T / 4 : s;
        p[1].edges.emplace_back(change, o);
        p[2].edges.emplace_back(change, m);
        p[0].edges.emplace_back(lead, !cpol);
        p[0].edges.emplace_back(trail, cpol);
    }
    // Chip select rises half a bit after the last clock edge: one byte runs from 2T to 11T, and
    // the period is 19T.
    const double end = t0 + T / 2 + double(n * 8) * T + T / 2;
    p[3].edges.emplace_back(end, true);
    for (auto& x : p) x.period = end + 8 * T;
    return p;
}

Pattern patternOf(const BusSignals& s, int ch) {
    const auto f = fields(s.given[ch - 1]);
    const std::string& kind = f[0];
    if (kind == "uart") return uart(f);
    if (kind == "i2c-scl" || kind == "i2c-sda") {
        std::vector<std::string> scl, sda;
        if (find(s, "i2c-scl", &scl) < 0 || find(s, "i2c-sda", &sda) < 0)
            throw std::invalid_argument("an I2C bus needs both i2c-scl and i2c-sda");
        auto [c, d] = i2c(scl, sda);
        return kind == "i2c-scl" ? c : d;
    }
    // The order must match the array that spi returns, since k indexes both.
    static const char* const kSpi[] = {"spi-clk", "spi-mosi", "spi-miso", "spi-cs"};
    for (int k = 0; k < 4; ++k) {
        if (kind != kSpi[k]) continue;
        std::vector<std::string> clk, mosi, miso;
        if (find(s, "spi-clk", &clk) < 0) throw std::invalid_argument("an SPI bus needs spi-clk");
        find(s, "spi-mosi", &mosi);
        find(s, "spi-miso", &miso);
        // These counts are checked here because spi treats a data line without its BYTES field as
        // absent and would not complain.
        if (kind == "spi-mosi" && f.size() != 2) throw std::invalid_argument("spi-mosi:BYTES");
        if (kind == "spi-miso" && f.size() != 2) throw std::invalid_argument("spi-miso:BYTES");
        if (kind == "spi-cs" && f.size() != 1) throw std::invalid_argument("spi-cs takes nothing more");
        return spi(clk, mosi, miso)[static_cast<std::size_t>(k)];
    }
    throw std::invalid_argument("unknown bus line '" + kind + "' (uart, i2c-scl, i2c-sda, spi-clk, spi-mosi, spi-miso, spi-cs)");
}

}  // namespace

std::string checkBusSignals(const BusSignals& wanted) {
    for (int ch = 1; ch <= 4; ++ch) {
        if (!wanted.on(ch)) continue;
        const std::string kind = fields(wanted.given[ch - 1])[0];
        // find returns just the first channel of a kind, so a second one would be ignored. UART
        // lines are exempt: each is built from its own fields alone.
        for (int other = ch + 1; other <= 4; ++other)
            if (wanted.on(other) && kind != "uart" && fields(wanted.given[other - 1])[0] == kind)
                return "--signal: " + kind + " is on two channels";
        try {
            patternOf(wanted, ch);
        } catch (const std::exception& e) {
            return "--signal " + std::to_string(ch) + "=" + wanted.given[ch - 1] + ": " + e.what();
        }
    }
    // Zero must be refused because BusWave divides by it; the negated form refuses NaN too.
    if (!(wanted.edge > 0 && wanted.edge <= 1)) return "--bus-edge: a fraction of a bit, above 0 and at most 1";
    if (!(wanted.noise >= 0 && wanted.noise <= 1)) return "--bus-noise: a fraction of the swing, 0 to 1";
    return "";
}

std::string busHelp() {
    return "  --signal CH=SPEC    put a serial bus line on channel CH instead of its usual shape\n"
           "                      (repeatable; lines of one bus go together):\n"
           "                        uart:BAUD:TEXT[:DELAY]  8N1 frames of TEXT from DELAY bit times\n"
           "                                                after the record's start (default 10;\n"
           "                                                negative: the record starts mid-frame)\n"
           "                        i2c-scl[:HZ]            the clock of an I2C bus (default 100000)\n"
           "                        i2c-sda:ADDR:BYTES      a write of hex BYTES to 7-bit hex ADDR;\n"
           "                                                ADDR ending in r: a read, n: not acknowledged\n"
           "                        spi-clk[:MODE[:HZ]]     the clock of an SPI bus (mode 0-3, 1 MHz)\n"
           "                        spi-mosi:BYTES spi-miso:BYTES spi-cs\n"
           "                      each transfer repeats after a pause to the record's end\n"
           "  --bus-edge F        a bus line's full swing takes F of a bit (default 0.15)\n"
           "  --bus-noise F       peak-to-peak noise on bus lines, F of the swing (default 0.1)\n";
}

BusWave::BusWave(const BusSignals& wanted, int ch, double dt, double swing)
    : dt_(dt), swing_(swing), noise_(wanted.noise), random_(0x2545F4914F6CDD1DULL * uint64_t(ch)) {
    const Pattern p = patternOf(wanted, ch);
    for (const auto& [t, level] : p.edges) edges_.push_back({t, level});
    // Stable, so that edges at the same instant keep the order they were generated in and the
    // later one decides the level.
    std::stable_sort(edges_.begin(), edges_.end(), [](const Edge& a, const Edge& b) { return a.t < b.t; });
    period_ = p.period;
    initial_ = p.initial;
    // The share of the full swing covered per sample: with a 10 us bit, edge 0.15 and dt 0.1 us
    // the swing takes 1.5 us, so 1/15 per sample. A value above 1 completes the swing in one
    // sample.
    slew_ = dt / (wanted.edge * p.bit);
    level_ = initial_;
    // A pattern that starts before the record (a negative delay) is entered part way.
    while (next_ < edges_.size() && edges_[next_].t < 0) level_ = edges_[next_++].level;
    y_ = level_ ? 1 : 0;
}

// The position, level, slope and noise state all carry over between calls, so the chunk sizes do
// not affect the waveform.
void BusWave::next(int16_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++sample_) {
        const double t = double(sample_) * dt_;
        // Takes every edge due by time t, so with coarse sampling several may pass and the last
        // one counts. At the end of the list the base moves on by one period and the level stays
        // as the last edge left it.
        for (;;) {
            if (edges_.empty()) break;
            if (next_ == edges_.size()) {
                base_ += period_;
                next_ = 0;
                continue;
            }
            if (base_ + edges_[next_].t > t) break;
            level_ = edges_[next_++].level;
        }
        y_ = level_ ? std::min(1.0, y_ + slew_) : std::max(0.0, y_ - slew_);
        const uint64_t r = xorshift(random_);
        const double n = (double(r & 0xffffffffu) + double(r >> 32)) / 4294967296.0 - 1.0;  // -1..1, peaking at 0
        // Centres the line on zero: with swing 200 and noise 0.1 a settled high lies at 100 codes,
        // give or take 10.
        out[i] = int16_t(std::lround((y_ - 0.5 + n * noise_ / 2) * swing_));
    }
}

}  // namespace sim
