// WAV files: a small RIFF writer and reader of our own.
#include "files/wav_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cctype>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "record/channel_header.h"
#include "driver/console.h"
#include "driver/job.h"
#include "files/record_meta.h"
#include "files/wavefile_io.h"
#include "record/memory_budget.h"

namespace wavaudio {

namespace {

// Turns a Record into a float32 WAV file and back. The writer lays the chunk headers out in memory
// first, because their sizes decide between RIFF and RF64, then streams the interleaved samples in
// blocks. The reader walks the chunks of a mapped file up to the data chunk, then takes one
// channel at a time. If the record's description is present and fits, the values are turned back
// into the original sample codes with its scales; otherwise they are treated as another program's
// and get a scale chosen from their largest value. A failed read leaves the caller's record
// untouched.
constexpr std::uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;
constexpr std::uint32_t kUnknown32 = 0xFFFFFFFFu;  // RF64: the size is in ds64
// Frames, not bytes: one block takes 1 MiB with one channel and 4 MiB with four.
constexpr std::size_t kRowsPerWrite = std::size_t(1) << 18;

// Little-endian fields.
void put16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// The casts to unsigned char keep bytes of 0x80 and up from sign-extending into the other half.
// The bytes 34 12 give 0x1234 on a host of either byte order.
std::uint16_t get16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8);
}
std::uint32_t get32(const char* p) { return get16(p) | static_cast<std::uint32_t>(get16(p + 2)) << 16; }
std::uint64_t get64(const char* p) { return get32(p) | static_cast<std::uint64_t>(get32(p + 4)) << 32; }

// The size field counts the body without its pad byte, as RIFF wants: a body of 5 bytes is
// announced as 5 but takes 8 + 5 + 1 = 14 bytes in the file.
void chunk(std::string& out, const char* id, const std::string& body) {
    out.append(id, 4);
    put32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    if (body.size() % 2) out += '\0';
}

float loadFloat(const char* p) {
    const std::uint32_t w = get32(p);
    float v;
    std::memcpy(&v, &w, 4);
    return v;
}

}  // namespace

bool isWavName(const std::string& fileName) { return wavefile::endsWithNoCase(fileName, ".wav"); }

void write(const std::string& path, const Record& r, const Source& source, const std::vector<Attribute>& extra,
           const Options& options) {
    const std::size_t k = recordmeta::checkSavable(path, r);
    auto fail = [&](const std::string& why) { throw std::runtime_error("Failed to save " + path + ": " + why); };
    const std::size_t n = r.iWave[0].size();
    if (n == 0) fail("the record holds no samples");
    const auto rate = recordmeta::roundedRate(r.dt[0]);
    // The rate field of the fmt chunk has 32 bits, so a period of 0.1 ns (10 GHz) is refused here,
    // before the file is opened.
    if (!rate || *rate == 0 || *rate > 0xFFFFFFFFu)
        fail("its sample rate cannot be given in whole hertz from 1 to 4294967295");
    recordmeta::noteRounding(r.dt[0], *rate, path);

    // One frame holds one 4-byte float per channel. The products are 64-bit so that long records
    // do not wrap before the RF64 test below.
    const std::uint64_t frame = 4 * k;
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(n) * frame;
    std::string fmt;
    put16(fmt, kFloat);
    put16(fmt, static_cast<std::uint16_t>(k));
    put32(fmt, static_cast<std::uint32_t>(*rate));
    const std::uint64_t byteRate = *rate * frame;
    // Capped instead of wrapped: four channels at 500 MHz make 8,000,000,000 bytes a second, more
    // than the field holds. The reader here skips this field.
    put32(fmt, byteRate > kUnknown32 ? kUnknown32 : static_cast<std::uint32_t>(byteRate));
    put16(fmt, static_cast<std::uint16_t>(frame));
    put16(fmt, 32);
    put16(fmt, 0);  // no extension
    std::string list = "kvne";
    chunk(list, "json", recordmeta::describe(r, source, extra));

    std::string middle;  // fmt, fact and LIST
    chunk(middle, "fmt ", fmt);
    std::string fact;
    // Decided before the fact chunk, whose content depends on it; middle holds only the fmt chunk
    // at this point, and the 12 stands for the fact chunk still to come. The 36 bytes of a ds64
    // chunk are counted even if none is written, so the switch to RF64 comes a few bytes before
    // the limit is reached. Adding a chunk to the header means adding its size here.
    const bool big = 4 + 36 + middle.size() + 12 + 4 + list.size() + 8 + dataBytes > options.riffLimit;
    // Counts samples per channel, not over all channels. When it is given as unknown, ds64 carries
    // the real number.
    put32(fact, big || n > kUnknown32 ? kUnknown32 : static_cast<std::uint32_t>(n));
    chunk(middle, "fact", fact);
    chunk(middle, "LIST", list);

    std::string head;
    // What follows the first 8 bytes of the file: the "WAVE" tag, the ds64 chunk if there is one,
    // the middle chunks, the data header and the data.
    const std::uint64_t riffSize = 4 + (big ? 36 : 0) + middle.size() + 8 + dataBytes + (dataBytes % 2);
    head.append(big ? "RF64" : "RIFF", 4);
    put32(head, big ? kUnknown32 : static_cast<std::uint32_t>(riffSize));
    head.append("WAVE", 4);
    // ds64 has to be the first chunk after "WAVE". Its 28 bytes plus the 8-byte chunk header are
    // the 36 counted above, and the reader takes the data size from offset 8, the second field.
    if (big) {
        std::string ds64;
        put64(ds64, riffSize);
        put64(ds64, dataBytes);
        put64(ds64, n);
        put32(ds64, 0);  // no table
        chunk(head, "ds64", ds64);
    }
    head += middle;
    head.append("data", 4);
    put32(head, big ? kUnknown32 : static_cast<std::uint32_t>(dataBytes));

    wavefile::ReplacingFile file(path);
    file.write(head.data(), head.size());
    std::array<float, 4> scale{};
    for (std::size_t s = 0; s < k; ++s) scale[s] = recordmeta::valueScale(r, s);
    std::vector<char> rows(kRowsPerWrite * frame);
    for (std::size_t from = 0; from < n; from += kRowsPerWrite) {
        const std::size_t to = std::min(n, from + kRowsPerWrite);
        job::report({job::Progress::Stage::Writing, 0, 0, 0, static_cast<long long>(from), static_cast<long long>(n)});
        char* p = rows.data();
        for (std::size_t i = from; i < to; ++i) {
            for (std::size_t s = 0; s < k; ++s) {
                // The reader passes a scale from the same valueScale to exactCodes to get the
                // codes back, so a change to this product has to be matched there.
                const float v = static_cast<float>(r.iWave[s][i]) * scale[s];
                std::uint32_t w;
                std::memcpy(&w, &v, 4);
                for (int b = 0; b < 4; ++b) *p++ = static_cast<char>((w >> (8 * b)) & 0xFF);
            }
        }
        file.write(rows.data(), static_cast<std::size_t>(p - rows.data()));
    }
    if (dataBytes % 2) file.write("", 1);
    // Reached only after the last block was written; an exception on the way skips it.
    file.commit();
}

namespace {

// A chunk id as a message shows it: its bytes, any that is not printable as \xNN.
std::string shownId(const std::string& id) {
    std::string out;
    // Unsigned, so that byte 0x80 shows as \x80 and not as a sign-extended value.
    for (unsigned char c : id) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// True for four printable ASCII bytes. The caller makes sure that four bytes can be read at p.
bool looksLikeId(const char* p) {
    return std::all_of(p, p + 4, [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The fields of the fmt chunk that the reader uses; align is the size of one frame in bytes.
struct Format {
    std::uint16_t tag = 0, channels = 0, bits = 0, align = 0;
    std::uint32_t rate = 0;
};

// Builds the result in a local record and moves it to out as the last step, so an exception leaves
// out as it was. With useDescription false the file is read as another program's even if it
// carries a description; the function calls itself that way, at most once, when the description
// turns out not to match the values.
int readFile(const std::string& path, Record& out, bool useDescription) {
    auto fail = [&](const std::string& why) -> void { throw std::runtime_error(path + ": " + why); };
    wavefile::MappedFile mf(path);
    const char* b = mf.data();
    const std::uint64_t size = mf.size();
    // The length test comes first, so the comparisons stay inside the mapping. The RIFF size at
    // offset 4 is not used: the real file size bounds the chunks.
    if (size < 12 || (std::memcmp(b, "RIFF", 4) != 0 && std::memcmp(b, "RF64", 4) != 0) || std::memcmp(b + 8, "WAVE", 4) != 0)
        fail("not a WAV file (no RIFF/WAVE header)");
    const bool rf64 = std::memcmp(b, "RF64", 4) == 0;

    std::optional<Format> fmt;
    std::optional<std::string> description;
    std::optional<std::uint64_t> ds64Data;
    std::uint64_t dataAt = 0, dataBytes = 0;
    bool haveData = false;
    // pos + 8 <= size leaves room for a chunk header and keeps size - body below from going
    // negative.
    for (std::uint64_t pos = 12; pos + 8 <= size;) {
        const std::string id(b + pos, 4);
        std::uint64_t len = get32(b + pos + 4);
        const std::uint64_t body = pos + 8;
        if (rf64 && id == "data" && len == kUnknown32) {
            if (!ds64Data) fail("an RF64 file without a ds64 chunk before its data");
            len = *ds64Data;
        }
        // Written as a subtraction because body + len could wrap with a huge 64-bit length from
        // ds64.
        if (len > size - body) {
            if (id == "data")
                fail("the data chunk claims " + std::to_string(len) + " bytes, the file holds " + std::to_string(size - body) +
                     " after its header (truncated or damaged)");
            fail("the " + shownId(id) + " chunk claims " + std::to_string(len) + " bytes, more than the file holds");
        }
        if (id == "ds64" && rf64 && len >= 24) {
            ds64Data = get64(b + body + 8);
        } else if (id == "fmt " && len >= 16) {
            Format f;
            f.tag = get16(b + body);
            f.channels = get16(b + body + 2);
            f.rate = get32(b + body + 4);
            f.align = get16(b + body + 12);
            f.bits = get16(b + body + 14);
            // An extensible header keeps the real format in its subformat, so such a file passes
            // the same tag tests as a plain one.
            if (f.tag == kExtensible && len >= 40) f.tag = get16(b + body + 24);  // the subformat GUID's first field
            fmt = f;
        } else if (id == "LIST" && len >= 12 && std::memcmp(b + body, "kvne", 4) == 0 && std::memcmp(b + body + 4, "json", 4) == 0) {
            const std::uint64_t jsonLen = get32(b + body + 8);
            // The 12 bytes are the list type, the inner id and the inner size. A text that claims
            // more than the LIST holds is left out, and the file is read as if it had none.
            if (jsonLen <= len - 12) description = std::string(b + body + 12, static_cast<std::size_t>(jsonLen));
        } else if (id == "data") {
            dataAt = body;
            dataBytes = len;
            haveData = true;
            // Chunks after the data are not looked at, so the format and the description must come
            // before it, as the writer places them.
            break;
        }
        // A 7-byte body at offset 20 puts the next chunk at 28. Without the pad byte its id starts
        // at 27, which the test below finds.
        pos = body + len + (len % 2);
        // An odd-sized chunk whose writer left out the pad byte: the next
        // chunk starts right after it (as readers of such files take it).
        if (len % 2 && pos + 8 <= size && !looksLikeId(b + pos) && looksLikeId(b + pos - 1)) --pos;
    }
    if (!fmt) fail("no fmt chunk before the data");
    if (!haveData) fail("no data chunk");
    const bool isFloat = fmt->tag == kFloat && fmt->bits == 32;
    const bool isPcm16 = fmt->tag == kPcm && fmt->bits == 16;
    // 8-bit PCM is unsigned, 128 the middle.
    const bool isPcm8 = fmt->tag == kPcm && fmt->bits == 8;
    if (!isFloat && !isPcm16 && !isPcm8) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "0x%04X", fmt->tag);
        fail(std::string("format tag ") + tag + " with " + std::to_string(fmt->bits) +
             " bits is not read (IEEE float32, 16-bit and 8-bit PCM are)");
    }
    const std::size_t k = fmt->channels;
    if (k < 1 || k > 4) fail(std::to_string(k) + " channels, 1 to 4 are read");
    const std::size_t width = isFloat ? 4 : isPcm16 ? 2 : 1;
    // Samples are addressed below as tightly packed frames; 16-bit stereo must have an align of 4,
    // and 4000 bytes of it are 1000 frames.
    if (fmt->align != k * width) fail("its block align " + std::to_string(fmt->align) + " does not fit its channels");
    if (dataBytes % (k * width) != 0) fail("its data is not a whole number of sample frames");
    const std::size_t n = static_cast<std::size_t>(dataBytes / (k * width));
    if (n == 0) fail("it holds no samples");
    double dt = 0;
    try {
        dt = recordmeta::foreignPeriod(fmt->rate, n);
    } catch (const headers::ImpossibleValue& e) {
        fail("its sample rate is " + std::to_string(fmt->rate) + ": " + e.what());
    }

    std::optional<recordmeta::Shape> shape;
    if (description && useDescription) {
        std::string why;
        shape = recordmeta::parse(*description, why);
        // A file another program resampled or remixed is no longer what the description says.
        if (shape && (shape->record.channelCount() != k || recordmeta::roundedRate(shape->record.dt[0]) != fmt->rate)) {
            why = "its Korvane description does not fit its channels or rate";
            shape.reset();
        }
        if (!shape) console::line(path + ": " + why + "; read as another program's file");
    }
    // 16-bit codes for each channel, and the values of one channel at a time.
    memory::require(std::uint64_t(n) * (k * sizeof(std::int16_t) + sizeof(float)), "loading " + path);
    Record loaded;
    if (shape) loaded = std::move(shape->record);
    std::vector<float> values(n);
    const char* data = b + dataAt;
    for (std::size_t s = 0; s < k; ++s) {
        job::throwIfStopped();
        job::report({job::Progress::Stage::Reading, 0, 0, 0, static_cast<long long>(s), static_cast<long long>(k)});
        // Picks every k-th sample, starting at s. PCM is scaled to -1 up to just below 1: 16-bit
        // -32768 gives -1 and 16384 gives 0.5; 8-bit 0 gives -1 and 192 gives 0.5.
        if (isFloat)
            for (std::size_t i = 0; i < n; ++i) values[i] = loadFloat(data + (i * k + s) * 4);
        else if (isPcm16)
            for (std::size_t i = 0; i < n; ++i)
                values[i] = static_cast<float>(static_cast<std::int16_t>(get16(data + (i * k + s) * 2))) / 32768.0f;
        else
            for (std::size_t i = 0; i < n; ++i)
                values[i] = static_cast<float>(static_cast<int>(static_cast<unsigned char>(data[i * k + s])) - 128) / 128.0f;
        // Checked once the channel's values are copied out of the mapping and before they are
        // judged, so a file changed meanwhile is reported as that and not as bad content.
        if (mf.changed()) fail("the file changed while it was read");
        std::vector<std::int16_t> codes = takeSpareCodes(n, n);
        codes.resize(n);
        if (shape) {
            const float scale = recordmeta::valueScale(loaded, s);
            // Tries 16-bit codes first and 32-bit codes only if those do not reproduce the values.
            if (recordmeta::exactCodes(values.data(), n, scale, codes.data())) {
                loaded.iWave[s].assign(std::move(codes));
                continue;
            }
            std::vector<std::int32_t> wide = wavefile::sampleArray(n);
            if (recordmeta::exactCodes(values.data(), n, scale, wide.data())) {
                loaded.iWave[s].assign(std::move(wide));
                continue;
            }
            console::line(path + ": its values differ from what Korvane wrote; read as another program's file");
            // Channels already restored are dropped with loaded: the description holds for the
            // whole file or not at all.
            return readFile(path, out, false);
        }
        // Another program's values have no codes of their own, so the channel's largest magnitude
        // picks the vertical scale they are converted with. Infinities are refused along with NaN,
        // since neither could give a scale or a code.
        float largest = 0;
        for (float v : values) {
            if (!std::isfinite(v)) fail("channel " + std::to_string(s + 1) + " holds a value that is not a number");
            largest = std::max(largest, std::fabs(v));
        }
        const double vdiv = recordmeta::foreignVdiv(largest);
        recordmeta::foreignCodes(values.data(), n, vdiv, codes.data());
        recordmeta::foreignChannel(loaded, s, "CH" + std::to_string(s + 1), vdiv, dt, n);
        loaded.iWave[s].assign(std::move(codes));
    }
    if (!shape) recordmeta::foreignRecord(loaded, n);
    // Set from the data in both cases, so it replaces a count that came with the description.
    loaded.points_num = static_cast<long long>(n);
    out = std::move(loaded);
    return static_cast<int>(k);
}

}  // namespace

int read(const std::string& path, Record& record) { return readFile(path, record, true); }

}  // namespace wavaudio
