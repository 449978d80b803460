// Waveform files: the reader for the instrument's CSV (Fast and Detail) and LSF
// files, and the Fast CSV writer. Files reach hundreds of megabytes, so the
// reader parses a memory map in place (a counting pass sizes the sample
// arrays, then big data is parsed in parts) and the writer formats into a
// large buffer.
#include "files/wavefile.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "driver/console.h"
#include "driver/errors.h"
#include "driver/job.h"
#include "files/wavefile_io.h"
#include "record/channel_header.h"
#include "record/memory_budget.h"
#include "record/record.h"

using namespace wavefile;

namespace {

using headers::findVersion;
using headers::hasDataBitEntry;
using headers::Version;

std::size_t countOf(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// At most `limit` pieces, the last holding the rest: header lines are read
// only up to the fields we take, so a line of millions of separators costs
// no more than its own bytes.
std::vector<std::string_view> split(std::string_view text, char sep, std::size_t limit) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = parts.size() + 1 < limit ? text.find(sep, start) : std::string_view::npos;
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// Errors name the file and the place: "line N" (counted from 1 as an editor
// shows it) for CSV files, "header entry N" (from 0) for the LSF header.
class Reader {
public:
    explicit Reader(const std::string& file) : file_(file) {}
    const std::string& file() const { return file_; }

    [[noreturn]] void fail(const std::string& where, const std::string& what) const {
        throw FormatError(file_, where, what);
    }

    std::string_view field(const std::vector<std::string_view>& fields, std::size_t index,
                           const std::string& where) const {
        if (index >= fields.size()) fail(where, "field " + std::to_string(index + 1) + " is missing");
        return fields[index];
    }

    // The field after the first comma of an entry.
    std::string_view value(std::string_view entry, const std::string& where) const {
        const auto first = entry.find(',');
        if (first == std::string_view::npos) fail(where, "field 2 is missing");
        const auto rest = entry.substr(first + 1);
        return rest.substr(0, rest.find(','));
    }

    double real(std::string_view text, const std::string& where) const {
        double v = 0;
        Parse r = parseField(text, v);
        if (r == Parse::NotANumber) fail(where, "\"" + std::string(text) + "\" is not a number");
        if (r == Parse::OutOfRange) fail(where, "\"" + std::string(text) + "\" is out of range");
        return v;
    }

    // Data-width index (data bits - 8); nothing when outside 0..7.
    std::optional<int> dataWidth(std::string_view text, const std::string& where) const {
        long long bits = 0;
        Parse r = parseField(text, bits);
        if (r == Parse::NotANumber) fail(where, "\"" + std::string(text) + "\" is not a whole number");
        if (r == Parse::OutOfRange || bits < 8 || bits > 15) return std::nullopt;
        return static_cast<int>(bits - 8);
    }

private:
    const std::string& file_;
};

std::string lineNo(std::size_t index) { return "line " + std::to_string(index + 1); }
std::string entryNo(std::size_t index) { return "header entry " + std::to_string(index); }

// A channel's name, unit and scales from its header entries, read by position;
// where(i) names entry i in messages.
template <class Entries>
void readScales(ChannelHeader& h, const Entries& entries, const Reader& rd, std::string (*where)(std::size_t)) {
    auto text = [&](const HeaderEntry& e) {
        return std::string(rd.value(entries[e.position], where(e.position)));
    };
    auto number = [&](const HeaderEntry& e) { return rd.real(text(e), where(e.position)); };
    try {
        h.readScales(text, number);
    } catch (const headers::ImpossibleValue& e) {
        rd.fail(where(e.entry.position), e.what());
    }
}

// Where each channel's number stands in a data line, and how it becomes a sample.
struct DataLayout {
    int channels = 0;
    bool detail = false;          // value in the channel's unit (field 2c+1), else a code (field 2c)
    std::array<double, 4> step{};  // Detail: unit per sample step, per channel
};

// Pages of a big file kept resident at most while it is read.
constexpr std::size_t kReleaseEvery = std::size_t(16) << 20;

// The number of data lines in [from, to), counted piece by piece so that the
// pages read can be let go; `to` is the end of the file or a line start.
std::size_t countDataLines(MappedFile& mf, std::size_t from, std::size_t to) {
    const std::string_view text = mf.view();
    std::size_t ends = 0;
    for (std::size_t pos = from; pos < to;) {
        std::size_t stop = std::min(to, pos + kReleaseEvery);
        if (stop < to && text[stop - 1] == '\r' && text[stop] == '\n') ++stop;  // keep CR LF together
        ends += countLineEnds(text.substr(pos, stop - pos));
        mf.release(pos, stop);
        pos = stop;
    }
    const bool unterminated = to > from && text[to - 1] != '\n' && text[to - 1] != '\r';
    return ends + (unterminated ? 1 : 0);
}

std::string fieldText(const char* p, const char* end) {
    const char* q = p;
    while (q < end && *q != ',' && *q != '\r' && *q != '\n') ++q;
    return std::string(p, q);
}

// Reads data lines into one array per channel. Lines are parsed one at a
// time from a cursor; firstLine is the file index of data line 0, for messages.
template <bool Detail>
class DataParser {
public:
    struct Cursor {
        const char* p;
        std::size_t line, stop;  // next data line, one past the last
        std::size_t released;    // file offset up to which pages were let go
    };

    DataParser(MappedFile& mf, const DataLayout& layout, std::array<std::int32_t*, 4> dst, std::size_t firstLine,
               const Reader& rd)
        : mf_(mf), base_(mf.data()), end_(mf.data() + mf.size()), k_(layout.channels), layout_(layout), dst_(dst),
          firstLine_(firstLine), rd_(rd) {}

    // Parses the cursor's next line.
    KORVANE_HOT_INLINE void step(Cursor& cur) const {
        if (static_cast<std::size_t>(end_ - cur.p) >= quickRoom()) {
            if constexpr (Detail) {
                if (quickDetailLine(cur)) return;
            } else {
                if (quickLine(cur)) return;
            }
        }
        generalLine(cur);
    }

private:
    static bool isEol(char c) { return c == '\r' || c == '\n'; }

    // x truncated toward zero, when that is a 32-bit code (not for NaN or
    // infinities). A quotient that misses a whole code only by rounding error
    // (0.12 / 0.04 = 2.9999999999999996) is that code: truncating it would
    // shift a few percent of the samples of every Detail file one code down.
    static bool toCode(double x, std::int32_t& code) {
        if (!(x > -2147483649.0 && x < 2147483648.0)) return false;
        std::int64_t whole = static_cast<std::int64_t>(x);  // toward zero
        const double frac = x - static_cast<double>(whole);  // same sign as x
        const double tolerance = 1e-9 * std::max(1.0, std::fabs(x));
        if (frac > 1.0 - tolerance)
            ++whole;
        else if (frac < tolerance - 1.0)
            --whole;
        if (whole < INT32_MIN || whole > INT32_MAX) return false;
        code = static_cast<std::int32_t>(whole);
        return true;
    }
    std::size_t quickRoom() const { return static_cast<std::size_t>(k_) * 64 + 8; }

    // The layout the writer uses, "code," with one channel and "code, ," per
    // channel with several, then CR LF (or LF).
    KORVANE_HOT_INLINE bool quickLine(Cursor& cur) const {
        const char* q = cur.p;
        std::array<std::int32_t, 4> v{};
        for (int c = 0; c < k_; ++c) {
            if (!quickCode(q, v[c]) || q[0] != ',') return false;
            if (k_ == 1) {
                ++q;
            } else {
                if (q[1] != ' ' || q[2] != ',') return false;
                q += 3;
            }
        }
        return endQuickLine(cur, q, v);
    }

    // The line end after a quick line's fields; stores its codes and moves on.
    KORVANE_HOT_INLINE bool endQuickLine(Cursor& cur, const char* q, const std::array<std::int32_t, 4>& v) const {
        if (q[0] == '\r' && q[1] == '\n')
            q += 2;
        else if (q[0] == '\n')
            q += 1;
        else
            return false;
        for (int c = 0; c < k_; ++c) dst_[c][cur.line] = v[c];
        cur.p = q;
        if ((++cur.line & 0xFFFF) == 0) releaseBehind(cur);
        return true;
    }

    // Detail lines whose fields are short and whose values are plain decimals.
    KORVANE_HOT_INLINE bool quickDetailLine(Cursor& cur) const {
        const char* q = cur.p;
        std::array<std::int32_t, 4> v{};
        for (int c = 0; c < k_; ++c) {
            if (c > 0) {
                if (*q != ',') return false;
                ++q;
            }
            const char* comma = quickFieldEnd(q);  // the end of field 2c
            if (!comma || *comma != ',') return false;
            double value = 0;
            if (!quickDecimal(comma + 1, end_, value, q)) return false;
            if (!toCode(value / layout_.step[c], v[c])) return false;
        }
        if (q[0] == ',') ++q;
        return endQuickLine(cur, q, v);
    }

    void releaseBehind(Cursor& cur) const {
        const auto at = static_cast<std::size_t>(cur.p - base_);
        if (at >= cur.released + kReleaseEvery) {
            mf_.release(cur.released, at);
            cur.released = at;
        }
    }

    [[noreturn]] void bad(const Cursor& cur, const char* field, const char* what) const {
        rd_.fail(lineNo(firstLine_ + cur.line), "\"" + fieldText(field, end_) + "\" " + what);
    }

    void generalLine(Cursor& cur) const {
        const char* p = cur.p;
        int field = 0;
        for (int c = 0; c < k_; ++c) {
            const int target = 2 * c + (Detail ? 1 : 0);
            while (field < target) {
                // Digits, signs, points and letters all sort above ',' (and CR, LF).
                for (;;) {
                    while (p < end_ && static_cast<unsigned char>(*p) > ',') ++p;
                    if (p == end_ || *p == ',' || isEol(*p)) break;
                    ++p;
                }
                if (p == end_ || *p != ',')
                    rd_.fail(lineNo(firstLine_ + cur.line), "field " + std::to_string(target + 1) + " is missing");
                ++p;
                ++field;
            }
            const char* next = p;
            if constexpr (Detail) {
                double v = 0;
                Parse r = quickDecimal(p, end_, v, next) ? Parse::Ok : parseNumberAt(p, end_, v, next);
                if (r != Parse::Ok || (next < end_ && *next != ',' && !isEol(*next))) bad(cur, p, "is not a number");
                if (!toCode(v / layout_.step[c], dst_[c][cur.line])) bad(cur, p, "gives no sample code");
            } else {
                std::int32_t v = 0;
                Parse r = parseNumberAt(p, end_, v, next);
                if (r == Parse::NotANumber || (next < end_ && *next != ',' && !isEol(*next)))
                    bad(cur, p, "is not a whole number");
                if (r == Parse::OutOfRange) bad(cur, p, "is out of range");
                dst_[c][cur.line] = v;
            }
            p = next;
        }
        for (;;) {
            while (p < end_ && static_cast<unsigned char>(*p) > '\r') ++p;
            if (p == end_ || isEol(*p)) break;
            ++p;
        }
        if (p < end_) p += (*p == '\r' && p + 1 < end_ && p[1] == '\n') ? 2 : 1;
        cur.p = p;
        ++cur.line;
        releaseBehind(cur);
    }

    MappedFile& mf_;
    const char* const base_;
    const char* const end_;
    const int k_;
    const DataLayout& layout_;
    const std::array<std::int32_t*, 4> dst_;
    const std::size_t firstLine_;
    const Reader& rd_;
};

// Big data is parsed in parts, each from a line start (its offset) and
// knowing how many data lines come before it. Two threads take two parts
// each, and each thread advances its two cursors in turn: a line's parse
// waits on the line before it, so two independent chains keep a core busy.
struct Part {
    std::size_t offset = 0, lines = 0;
};
constexpr std::size_t kParts = 4;

// Splits [offset, end) into parts at line starts; one part for small data.
std::vector<Part> partsOf(std::string_view text, std::size_t offset) {
    std::vector<Part> parts{{offset, 0}};
    const std::size_t size = text.size() - offset;
    if (size < (std::size_t(1) << 20)) return parts;
    for (std::size_t i = 1; i < kParts; ++i) {
        std::size_t at = std::max(offset + size / kParts * i, parts.back().offset);
        while (at < text.size() && text[at] != '\r' && text[at] != '\n') ++at;
        if (at >= text.size()) break;
        at += (text[at] == '\r' && at + 1 < text.size() && text[at + 1] == '\n') ? 2 : 1;
        if (at >= text.size()) break;
        parts.push_back({at, 0});
    }
    return parts;
}

// Counts the lines of each part (filling in where each starts) and returns the total.
std::size_t countParts(MappedFile& mf, std::vector<Part>& parts) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        parts[i].lines = total;
        total += countDataLines(mf, parts[i].offset, i + 1 < parts.size() ? parts[i + 1].offset : mf.size());
    }
    return total;
}

// Parses parts [first, last) of the data, two cursors in turn; returns the
// error of the first part that has one, in file order.
template <class Parser>
std::exception_ptr parseParts(Parser& parser, MappedFile& mf, const std::vector<Part>& parts, std::size_t points,
                              std::size_t first, std::size_t last) {
    using Cursor = typename Parser::Cursor;
    std::array<Cursor, 2> cur{};
    std::array<std::exception_ptr, 2> error{};
    const std::size_t n = last - first;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = first + i;
        cur[i] = Cursor{mf.data() + parts[at].offset, parts[at].lines,
                        at + 1 < parts.size() ? parts[at + 1].lines : points, parts[at].offset};
    }
    auto active = [&](std::size_t i) { return cur[i].line < cur[i].stop; };
    if (n == 2) {
        try {  // the try block stays out of the loop
            while (active(0) && active(1)) {
                parser.step(cur[0]);
                parser.step(cur[1]);
            }
        } catch (...) {
            // The failing line is parsed again below, where its error is kept.
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        try {
            while (active(i)) parser.step(cur[i]);
        } catch (...) {  // nothing may leave a helper thread
            error[i] = std::current_exception();
        }
    }
    return error[0] ? error[0] : error[1];
}

// Parses `points` data lines into one array per channel. Of several bad
// lines, the error names the first in the file.
void parseData(MappedFile& mf, std::size_t points, const std::vector<Part>& parts, const DataLayout& layout,
               std::array<std::vector<std::int32_t>, 4>& out, std::size_t firstLine, const Reader& rd) {
    std::array<std::int32_t*, 4> dst{};
    for (int c = 0; c < layout.channels; ++c) {
        out[c] = sampleArray(points);
        dst[c] = out[c].data();
    }
    auto run = [&](auto& parser) {
        std::exception_ptr early, late;
        const std::size_t half = (parts.size() + 1) / 2;
        std::thread helper;
        if (parts.size() > 2) {
            try {
                helper = std::thread([&] { late = parseParts(parser, mf, parts, points, half, parts.size()); });
            } catch (const std::system_error&) {
                // No thread to be had: this one parses everything.
            }
        }
        const std::size_t mine = helper.joinable() ? half : std::min<std::size_t>(2, parts.size());
        early = parseParts(parser, mf, parts, points, 0, mine);
        if (helper.joinable())
            helper.join();
        else if (parts.size() > 2)
            late = parseParts(parser, mf, parts, points, 2, parts.size());
        if (early) std::rethrow_exception(early);
        if (late) std::rethrow_exception(late);
    };
    if (layout.detail) {
        const DataParser<true> parser(mf, layout, dst, firstLine, rd);
        run(parser);
    } else {
        const DataParser<false> parser(mf, layout, dst, firstLine, rd);
        run(parser);
    }
}

// --------------------------------------------------------------------- CSV

// The header of a CSV file: its lines (without their ",\r\n" endings) and where the data starts.
struct CsvHeader {
    std::vector<std::string> lines;
    Version version{};
    std::size_t dataStart = 0;
};

// A header line runs up to and including its line feed; its ",\r\n" ending is
// not content, and a line without one is kept whole.
std::string headerLine(std::string_view text, std::size_t& pos, std::size_t index, std::size_t total,
                       const Reader& rd) {
    if (pos >= text.size()) {
        if (index == 0) return {};
        rd.fail(lineNo(index), "the file ends inside the header (" + std::to_string(total) + " lines expected)");
    }
    std::size_t nl = text.find('\n', pos);
    std::size_t stop = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, stop - pos);
    pos = stop;
    if (!isValidUtf8(line)) rd.fail(lineNo(index), "not valid UTF-8");
    const std::string_view ending = ",\r\n";
    if (line.size() >= ending.size() && line.substr(line.size() - ending.size()) == ending)
        line.remove_suffix(ending.size());
    return std::string(line);
}

CsvHeader readCsvHeader(std::string_view text, const Reader& rd) {
    CsvHeader h;
    std::size_t pos = 0;
    h.lines.push_back(headerLine(text, pos, 0, 0, rd));
    const auto version = findVersion(h.lines[0]);
    if (!version) throw RejectedFile("Not supported format!");
    h.version = *version;
    const std::size_t total = hasDataBitEntry(h.version) ? 27 : 26;
    for (std::size_t i = 1; i < total; ++i) h.lines.push_back(headerLine(text, pos, i, total, rd));
    h.dataStart = pos;
    return h;
}

// One channel: every header line is its entry.
ChannelHeader csvSingleChannel(const CsvHeader& file, const Reader& rd) {
    ChannelHeader h;
    readScales(h, file.lines, rd, lineNo);
    h.entries = file.lines;
    return h;
}

// Several channels: a line holds the channels' entries side by side; channel c's
// entry is fields 2c and 2c+1, its closing label field 2c of the last line.
std::vector<ChannelHeader> csvChannels(const CsvHeader& file, std::size_t count, const Reader& rd) {
    const std::size_t lines = file.lines.size();
    std::vector<std::vector<std::string_view>> fields;
    // Field 2c + 1 of the last channel is the last one taken; the rest of a line stays unsplit.
    for (const auto& line : file.lines) fields.push_back(split(line, ',', 2 * count + 1));
    std::vector<ChannelHeader> channels(count);
    for (std::size_t c = 0; c < count; ++c) {
        // Every field this channel's header list and scales take, checked up front.
        for (std::size_t i = 1; i + 1 < lines; ++i) rd.field(fields[i], 2 * c + 1, lineNo(i));
        rd.field(fields[lines - 1], 2 * c, lineNo(lines - 1));
        ChannelHeader& h = channels[c];
        h.entries.push_back(file.lines[0]);
        for (std::size_t i = 1; i + 1 < lines; ++i)
            h.entries.push_back(std::string(fields[i][2 * c]) + "," + std::string(fields[i][2 * c + 1]));
        h.entries.push_back(std::string(fields[lines - 1][2 * c]));
        readScales(h, h.entries, rd, lineNo);
    }
    return channels;
}

// The data width: read from the header for format 3.0A, with several channels
// also 2.0EP (channel 0's value, which holds for every channel); 8 bits otherwise.
std::optional<int> csvDataWidth(const CsvHeader& file, std::size_t count, const Reader& rd) {
    const bool inHeader = file.version == Version::V30A || (count != 1 && file.version == Version::V20EP);
    if (!inHeader) return 0;
    const std::size_t at = headers::kDataBitPosition;
    return rd.dataWidth(rd.value(file.lines[at], lineNo(at)), lineNo(at));
}

// The codes of every channel, from data lines in the file's mode.
std::array<std::vector<std::int32_t>, 4> readCsvData(MappedFile& mf, const CsvHeader& file,
                                                      const std::vector<ChannelHeader>& channels,
                                                      const std::vector<Part>& parts, std::size_t points,
                                                      const Reader& rd) {
    DataLayout layout;
    layout.channels = static_cast<int>(channels.size());
    layout.detail = channels[0].mode == "Detail";
    for (std::size_t c = 0; c < channels.size(); ++c) {
        layout.step[c] = channels[c].vdiv / iStepPerDiv[static_cast<std::size_t>(*channels[c].width)];
        if (layout.detail && layout.step[c] == 0)
            rd.fail(lineNo(headers::kVerticalScale.position), "a vertical scale of 0 cannot convert Detail values");
    }
    std::array<std::vector<std::int32_t>, 4> samples;
    parseData(mf, points, parts, layout, samples, file.lines.size(), rd);
    return samples;
}

// A file cut short (a copy that stopped, a full card) still loads as far as
// it goes, as it always has, but is said to be short: fewer data lines than
// the channel's memory length.
void noteShortData(const ChannelHeader& h, std::size_t points, const Reader& rd) {
    const std::size_t at = headers::kMemoryLength.position;
    if (at >= h.entries.size()) return;
    const std::string& entry = h.entries[at];
    const std::string name = std::string(headers::kMemoryLength.name) + ",";
    if (entry.compare(0, name.size(), name) != 0) return;
    std::uint64_t length = 0;
    const char* first = entry.data() + name.size();
    const char* last = entry.data() + entry.size();
    const auto r = std::from_chars(first, last, length);
    if (r.ec != std::errc() || r.ptr != last || first == last || length <= points) return;
    console::line(rd.file() + ": the file ends after " + std::to_string(points) + " of the " + std::to_string(length) +
                  " samples its Memory Length gives");
}

// The number of channels a CSV file's Source line (line 5) names: the times
// "CH" occurs in it, as the instrument names its channels. A line without "CH"
// names channels of other names (SDA, "SCL analog", as a session file gives
// them) when it is made of "Source" entries side by side, each with a name;
// else it names none.
std::size_t csvChannelCount(std::string_view line) {
    if (const std::size_t ch = countOf(line, "CH")) return ch;
    const std::string_view source = headers::kSource.name;
    std::size_t count = 0;
    for (std::size_t pos = 0;;) {
        const std::size_t comma = line.find(',', pos);
        if (comma == std::string_view::npos || line.substr(pos, comma - pos) != source) return 0;
        const std::size_t end = line.find(',', comma + 1);
        const std::string_view name = line.substr(comma + 1, end == std::string_view::npos ? end : end - comma - 1);
        if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos) return 0;
        ++count;
        if (end == std::string_view::npos) return count;
        pos = end + 1;
    }
}

int readCsv(Record& rec, MappedFile& mf, const Reader& rd) {
    const CsvHeader file = readCsvHeader(mf.view(), rd);
    const std::size_t count = csvChannelCount(file.lines[headers::kSource.position]);
    if (count > 4)
        rd.fail(lineNo(headers::kSource.position), "names " + std::to_string(count) + " channels, at most 4 are read");

    mf.expectReleases(2 * (mf.view().size() - file.dataStart));  // counted once, then parsed
    auto parts = partsOf(mf.view(), file.dataStart);
    const std::size_t points = countParts(mf, parts);
    rec.points_num = static_cast<long long>(points);
    const std::size_t mode = headers::kModePosition;
    rec.dataMode = rd.value(file.lines[mode], lineNo(mode)) == "Fast" ? "Fast" : "Detail";

    std::vector<ChannelHeader> channels;
    if (count == 1) channels.push_back(csvSingleChannel(file, rd));
    if (count != 1) channels = csvChannels(file, count, rd);
    const std::optional<int> width = csvDataWidth(file, count, rd);
    for (ChannelHeader& h : channels) {
        h.points = static_cast<long long>(points);
        h.mode = *rec.dataMode;
        h.width = width;
    }
    std::array<std::vector<std::int32_t>, 4> samples;
    if (width && count > 0) {
        memory::require(std::uint64_t(points) * count * sizeof(std::int32_t), "loading " + rd.file());
        samples = readCsvData(mf, file, channels, parts, points, rd);
    }

    console::line("Plotting waveform...");
    if (!width) throw RejectedFile("Format error!");
    if (count > 0) noteShortData(channels[0], points, rd);
    for (std::size_t c = 0; c < count; ++c) {
        rec.setChannel(c, std::move(channels[c]));
        rec.iWave[c].assign(std::move(samples[c]));
    }
    rec.setDataWidth(*width);
    return static_cast<int>(count);
}

// --------------------------------------------------------------------- LSF

// n 16-bit little-endian codes less the position code. The pointers do not
// overlap, which lets the compiler vectorize the loop.
void lsfCodes(const unsigned char* __restrict src, std::int32_t* __restrict dst, std::size_t n, std::int32_t position) {
    for (std::size_t i = 0; i < n; ++i) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        std::int16_t code16;
        std::memcpy(&code16, src + 2 * i, sizeof code16);
#else
        auto code16 = static_cast<std::int16_t>(static_cast<std::uint16_t>(src[2 * i] | (src[2 * i + 1] << 8)));
#endif
        dst[i] = static_cast<std::int32_t>(code16) - position;
    }
}

// The samples of an LSF block: 16-bit little-endian codes less the position code.
std::vector<std::int32_t> readLsfSamples(MappedFile& mf, std::size_t pos, std::size_t points,
                                         const ChannelHeader& h, const Reader& rd) {
    const auto idx = static_cast<std::size_t>(*h.width);
    const double step = h.vdiv / iStepPerDiv[idx];
    if (step == 0) rd.fail(entryNo(headers::kVerticalScale.position), "a vertical scale of 0 gives no position code");
    const double code = std::trunc(h.vpos / step) + iAdcCenter[idx];
    // Every 16-bit code less the position code must stay within 32 bits.
    const double limit = double(std::numeric_limits<std::int32_t>::max()) - 32768.0;
    if (!(code >= -limit && code <= limit))
        rd.fail(entryNo(headers::kVerticalPosition.position), "the position code is out of range");
    const auto position = static_cast<std::int32_t>(code);

    std::vector<std::int32_t> samples = sampleArray(points);
    mf.expectReleases(2 * points);
    std::int32_t* dst = samples.data();
    constexpr std::size_t kChunk = std::size_t(4) << 20;  // samples per chunk, pages released after each
    const std::size_t chunks = (points + kChunk - 1) / kChunk;
    // Two threads take chunks in turn: the conversion is bound by page faults
    // on the mapping and the new array, which the cores take in parallel.
    std::atomic<std::size_t> next{0};
    auto convert = [&]() -> std::exception_ptr {
        try {
            // The bytes come through a buffer that stays in the cache (read
            // from the file, not faulted in through the mapping).
            constexpr std::size_t kPiece = std::size_t(1) << 17;  // samples
            std::vector<unsigned char> buffer(2 * kPiece);
            for (std::size_t c; (c = next.fetch_add(1)) < chunks;) {
                const std::size_t done = c * kChunk, stop = std::min(points, done + kChunk);
                for (std::size_t i = done; i < stop; i += kPiece) {
                    const std::size_t n = std::min(kPiece, stop - i);
                    mf.copy(pos + 2 * i, 2 * n, buffer.data());
                    lsfCodes(buffer.data(), dst + i, n, position);
                }
                mf.release(pos + 2 * done, pos + 2 * stop);
            }
        } catch (...) {  // nothing may leave a helper thread
            next = chunks;
            return std::current_exception();
        }
        return nullptr;
    };
    std::exception_ptr helperError;
    std::thread helper;
    if (chunks > 1) {
        try {
            helper = std::thread([&] { helperError = convert(); });
        } catch (const std::system_error&) {
            // No thread to be had: this one converts everything.
        }
    }
    const std::exception_ptr mine = convert();
    if (helper.joinable()) helper.join();
    if (mine) std::rethrow_exception(mine);
    if (helperError) std::rethrow_exception(helperError);
    return samples;
}

// Where the sample bytes start after the header line: a definite-length block
// header, "#", a digit N, N digits.
std::size_t lsfBlockStart(std::string_view text, std::size_t pos, const Reader& rd) {
    if (pos >= text.size() || text[pos] != '#') throw RejectedFile("Format error 2!");
    ++pos;
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') rd.fail("block header", "a digit must follow \"#\"");
    const std::size_t lengthDigits = static_cast<std::size_t>(text[pos] - '0');
    ++pos;
    if (text.size() - pos < lengthDigits) rd.fail("block header", "the file ends inside the length field");
    const std::string_view lengthField = text.substr(pos, lengthDigits);
    pos += lengthDigits;
    // A file cut short (a copy that stopped, a full card) must not load as a shorter record.
    const std::size_t bytes = text.size() - pos;
    std::uint64_t announced = 0;
    if (!lengthField.empty() &&
        std::from_chars(lengthField.data(), lengthField.data() + lengthField.size(), announced).ptr ==
            lengthField.data() + lengthField.size() &&
        announced > bytes)
        rd.fail("sample data", "the file ends after " + std::to_string(bytes) + " of the " +
                                   std::string(lengthField) + " bytes its block header gives");
    return pos;
}

int readLsf(Record& rec, MappedFile& mf, const Reader& rd) {
    const std::string_view text = mf.view();
    std::size_t nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
    if (!isValidUtf8(line)) rd.fail("header line", "not valid UTF-8");
    // Entries up to the last closing position (25); what follows is not read.
    const auto entries = split(line, ';', 27);
    const auto version = findVersion(entries[0]);
    if (!version) throw RejectedFile("Format error 1!");

    const std::size_t pos = lsfBlockStart(text, line.size(), rd);
    const std::size_t bytes = text.size() - pos;
    if (bytes % 2 != 0) rd.fail("sample data", "odd length (" + std::to_string(bytes) + " bytes)");
    const std::size_t points = bytes / 2;

    const std::size_t closing = hasDataBitEntry(*version) ? 25 : 24;
    if (entries.size() <= closing)
        rd.fail("header line", std::to_string(entries.size()) + " entries, at least " + std::to_string(closing + 1) +
                                   " expected");
    rec.points_num = static_cast<long long>(points);
    rec.dataMode = "Fast";

    // The data-bit entry stands where a CSV file has its mode entry.
    ChannelHeader h;
    readScales(h, entries, rd, entryNo);
    const std::size_t bits = headers::kModePosition;
    h.width = *version == Version::V30A ? rd.dataWidth(rd.value(entries[bits], entryNo(bits)), entryNo(bits))
                                        : std::optional<int>(0);
    h.points = static_cast<long long>(points);
    std::vector<std::int32_t> samples;
    if (h.width) {
        memory::require(std::uint64_t(points) * sizeof(std::int32_t), "loading " + rd.file());
        samples = readLsfSamples(mf, pos, points, h, rd);
    }

    console::line("Plotting waveform...");
    if (!h.width) throw RejectedFile("Format error!");
    const int width = *h.width;
    for (std::size_t i = 0; i < headers::kModePosition; ++i) h.entries.emplace_back(entries[i]);
    h.entries.emplace_back("Mode,Fast");
    // Stored as 8 bits whatever the file says: a CSV saved from this record
    // carries the entry and loads back with the 8-bit scaling.
    if (hasDataBitEntry(*version)) h.entries.emplace_back("Data Bit,8");
    h.entries.emplace_back(entries[closing]);
    rec.setChannel(0, std::move(h));
    rec.iWave[0].assign(std::move(samples));
    rec.setDataWidth(width);
    return 1;
}

// ------------------------------------------------------------ CSV writing

// Data lines with the progress "%3d %% Saved\r" after every tenth of them.
void writeDataLines(OutBuffer& out, const std::array<const Samples*, 4>& columns, std::size_t k, std::size_t n) {
    const char* const sep = k == 1 ? "," : ", ,";
    const std::size_t sepLen = k == 1 ? 1 : 3;
    auto writeRows = [&](std::size_t from, std::size_t to) {
        if (k == 1 && !columns[0]->isWide()) {  // the common capture: one channel of 16-bit codes
            const std::int16_t* codes = columns[0]->narrow().data();
            for (std::size_t i = from; i < to; ++i) {
                out.reserve(16);
                out.putInt(codes[i]);
                out.putRaw(",\r\n", 3);
            }
            return;
        }
        for (std::size_t i = from; i < to; ++i) {
            out.reserve(k * 14 + 2);
            for (std::size_t s = 0; s < k; ++s) {
                out.putInt((*columns[s])[i]);
                out.putRaw(sep, sepLen);
            }
            out.putRaw("\r\n", 2);
        }
    };
    const std::size_t tenth = n / 10;
    std::size_t done = 0;
    if (tenth > 0) {
        for (int j = 1; j <= 10; ++j) {
            writeRows(done, static_cast<std::size_t>(j) * tenth);
            done = static_cast<std::size_t>(j) * tenth;
            console::progress(console::format("%3d %% Saved\r", 10 * j));
            job::report({job::Progress::Stage::Writing, 0, 0, 0, 10 * j, 100});
        }
    }
    writeRows(done, n);
}

// Reads a CSV or LSF file into a record of its own and moves it into `rec`
// once accepted: a rejected file leaves `rec` as it was. `check` runs after
// the reader, whatever its outcome, and may void what it made.
template <class Check>
int readText(Record& rec, const std::string& kind, MappedFile& file, const Reader& reader, Check&& check) {
    Record loaded;
    loaded.dataType = kind;
    int count = 0;
    try {
        count = kind == "csv" ? readCsv(loaded, file, reader) : readLsf(loaded, file, reader);
    } catch (const RejectedFile& e) {
        check();
        console::line(e.what());
        return -1;
    } catch (const std::exception&) {
        check();
        throw;
    }
    check();
    rec = std::move(loaded);
    return count;
}

// Reads a text file of this kind (in memory or mapped from its path) the way
// every text format is read.
int readTextFile(const std::string& kind, const std::string& fileName, Record& rec) {
    MappedFile file(fileName);
    Reader reader(fileName);
    // A file cut short while it was read gives zeros past its new end: whatever
    // the reader made of them (a result or an error about the content) is void.
    return readText(rec, kind, file, reader, [&] {
        if (file.changed()) reader.fail("", "the file changed while it was read");
    });
}

int readTextBytes(const std::string& kind, const std::string& fileName, std::string_view bytes, Record& rec) {
    MappedFile file(bytes.data(), bytes.size());
    Reader reader(fileName);
    return readText(rec, kind, file, reader, [] {});
}

}  // namespace

namespace wavefile {

int readCsvFile(const std::string& path, Record& record) { return readTextFile("csv", path, record); }
int readLsfFile(const std::string& path, Record& record) { return readTextFile("lsf", path, record); }
int readCsvBytes(const std::string& name, std::string_view bytes, Record& record) {
    return readTextBytes("csv", name, bytes, record);
}
int readLsfBytes(const std::string& name, std::string_view bytes, Record& record) {
    return readTextBytes("lsf", name, bytes, record);
}

}  // namespace wavefile

void Record::writeCsvFile(const std::string& fileName) const {
    const std::size_t k = ch_list.size();
    auto refuse = [&](const std::string& why) { throw std::runtime_error("Failed to save " + fileName + ": " + why); };
    if (k == 0 && !logic.empty()) refuse("a CSV file holds analog channels only, and the record holds logic channels only");
    if (k == 0) refuse("there is no waveform data");
    if (k > iWave.size()) refuse(std::to_string(k) + " channels listed, at most 4 can be saved");
    const std::size_t m = info[0].size();
    const std::size_t n = iWave[0].size();
    if (m == 0) refuse("slot 0 (" + ch_list[0] + ") has no header entries");
    // Every line takes each slot's entry or sample at the same position, so a
    // short slot would break the file half-way: check them all before writing.
    for (std::size_t s = 1; s < k; ++s) {
        const std::string slot = "slot " + std::to_string(s) + " (" + ch_list[s] + ")";
        if (info[s].size() != m)
            refuse(slot + " has " + std::to_string(info[s].size()) + " header entries, slot 0 has " + std::to_string(m));
        if (iWave[s].size() != n)
            refuse(slot + " has " + std::to_string(iWave[s].size()) + " samples, slot 0 has " + std::to_string(n));
    }

    // The file must read back with the record's channels: the reader counts
    // them in the Source line as written (each slot's entry and a comma).
    auto written = [](const std::string& entry) -> std::string {
        return entry.compare(0, 4, "Mode") == 0 ? "Mode,Fast" : entry;  // the record holds codes, also after a Detail load
    };
    const std::size_t source = headers::kSource.position;
    if (source + 1 < m) {
        std::string line;
        for (std::size_t s = 0; s < k; ++s) line += (s == 0 ? "" : ",") + written(info[s][source]);
        const std::size_t reads = csvChannelCount(line);
        if (reads != k) {
            std::string names;
            for (const auto& n : ch_list) names += (names.empty() ? "" : ", ") + n;
            refuse("its Source line (" + line + ") would read back as " + std::to_string(reads) + " channel" +
                   (reads == 1 ? "" : "s") + ", not as " + names);
        }
    }

    if (!logic.empty()) {
        std::string names;
        for (const auto& n : logic.names) names += (names.empty() ? "" : ", ") + n;
        console::line("Logic channels " + names + " left out of " + fileName + ": a CSV file holds analog channels only.");
    }
    const std::string line0 = info[0][0] + ",\r\n";
    console::line(line0);

    ReplacingFile file(fileName);
    OutBuffer out(file);
    out.put(line0);
    for (std::size_t i = 1; i + 1 < m; ++i) {
        for (std::size_t s = 0; s < k; ++s) {
            out.put(written(info[s][i]));
            out.put(",");
        }
        out.put("\r\n");
    }
    for (std::size_t s = 0; s < k; ++s) {
        out.put(info[s][m - 1]);
        out.put(k == 1 ? "," : ",,");
    }
    out.put("\r\n");

    std::array<const Samples*, 4> columns{};
    for (std::size_t s = 0; s < k; ++s) columns[s] = &iWave[s];
    writeDataLines(out, columns, k, n);
    out.flush();
    file.commit();
}
