// Waveform capture: status polling, the header reply and the raw sample block.
#include "driver/dso.h"

#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "driver/console.h"
#include "driver/errors.h"
#include "driver/job.h"
#include "record/channel_header.h"
#include "record/huge_pages.h"

namespace {

constexpr int kTriesPerWarning = 50;
constexpr int kWarnings = 5;
constexpr double kPollWait = 0.1;

std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = text.find(sep, start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The value field of a "name,value[,...]" entry: between the first and second comma.
std::string valueField(const std::string& entry) {
    std::size_t first = entry.find(',');
    if (first == std::string::npos) throw ProtocolError("Header entry \"" + entry + "\" has no value");
    std::size_t second = entry.find(',', first + 1);
    return entry.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

std::string trimmed(const std::string& s) {
    const char* ws = " \t\r\n\f\v";
    std::size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

double toDouble(const std::string& entry) {
    std::string text = trimmed(valueField(entry));
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size())
        throw ProtocolError("Header entry \"" + entry + "\" is not a number");
    return v;
}

long toInteger(const std::string& entry) {
    std::string text = trimmed(valueField(entry));
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || end != text.c_str() + text.size() || errno == ERANGE)
        throw ProtocolError("Header entry \"" + entry + "\" is not a whole number");
    return v;
}

const std::string& entryNamed(const std::vector<std::string>& list, const char* name) {
    for (const std::string& entry : list)
        if (entry.find(name) != std::string::npos) return entry;
    throw ProtocolError(std::string("Header has no \"") + name + "\" entry");
}

// The entries of a header reply (the text before the block's "#"). The piece
// after the last ";" is no entry: it becomes a copy of the closing entry, and
// "Mode,Fast" is placed where the files of the header's format carry it.
std::vector<std::string> capturedEntries(const std::string& reply, std::size_t hash) {
    std::vector<std::string> list = split(hash == std::string::npos ? reply : reply.substr(0, hash), ';');
    const std::size_t n = list.size();
    if (n < 3) throw ProtocolError("Header reply holds no entries: \"" + reply.substr(0, 80) + "\"");
    list[n - 1] = list[n - 2];
    const auto version = headers::findVersion(list[0]);
    if (version == headers::Version::V30A || version == headers::Version::V20EP) {
        // Before the data-bit entry, as in the files of these formats.
        list[n - 2] = list[n - 3];
        list[n - 3] = "Mode,Fast";
    } else {
        list[n - 2] = "Mode,Fast";
    }
    return list;
}

// A captured header is searched by name: the first entry containing it.
ChannelHeader capturedHeader(std::vector<std::string> entries) {
    ChannelHeader h;
    h.readScales([&](const HeaderEntry& e) { return valueField(entryNamed(entries, e.name)); },
                 [&](const HeaderEntry& e) { return toDouble(entryNamed(entries, e.name)); });
    h.entries = std::move(entries);
    return h;
}

// Codes from..to of a block held in `p` (its header of hl bytes first) from
// big-endian to native order, code i moved from bytes hl + 2i to 2i. In place,
// front to back: a code is written only over bytes already read (hl > 0).
void unpackCodes(unsigned char* p, std::size_t hl, std::size_t from, std::size_t to) {
    const unsigned char* in = p + hl;
    std::size_t i = from;
    auto one = [&](std::size_t k) {
        const std::uint16_t v = static_cast<std::uint16_t>((in[2 * k] << 8) | in[2 * k + 1]);
        std::memcpy(p + 2 * k, &v, 2);
    };
#if defined(__SSE2__)
    // Eight codes a step; each step's load ends before the next step's store begins.
    for (; i + 8 <= to; i += 8) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 2 * i), _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8)));
    }
#endif
    for (; i < to; ++i) one(i);
}

}  // namespace

int Dso::checkAcqState(int ch) {
    const std::string command = console::format(":ACQ%d:STAT?", ch);
    int tries = 0;
    int warnings = 0;
    for (long long polls = 1;; ++polls) {
        job::throwIfStopped();  // between polls: no reply is outstanding
        std::string reply = query(command);
        console::line("state=" + reply);
        if (reply.empty()) throw ProtocolError("Empty reply to " + command);
        if (reply[0] == '1') return 0;
        job::report({job::Progress::Stage::Waiting, ch, 0, 0, polls, 0});
        if (sleep) sleep(kPollWait);
        if (++tries == kTriesPerWarning) {
            console::line("Please check input signal!");
            tries = 0;
            if (++warnings == kWarnings) return -1;
        }
    }
}

// Format 3.0A: all channels of one capture share the data width of the first;
// every other format is 8-bit. Nothing when the first channel's is unusable.
std::optional<int> Dso::dataWidth(const std::vector<std::string>& entries, std::size_t slot) const {
    if (headers::findVersion(entries[0]) != headers::Version::V30A) return 0;
    const std::vector<std::string>& first = slot == 0 ? entries : record.info[0];
    const std::size_t bits = entries.size() - 2;
    if (first.size() <= bits) throw ProtocolError("Header of the first channel has no data-bit entry");
    // Checked before the subtraction: a value near the limit of long must not wrap.
    const long value = toInteger(first[bits]);
    if (value < 8 || value >= 8 + static_cast<long>(iStepPerDiv.size())) return std::nullopt;
    return static_cast<int>(value - 8);
}

std::optional<int> Dso::getRawData(int ch) {
    console::line(console::format("Waiting CH%d data... ", ch));
    write(":HEAD ON");
    if (checkAcqState(ch) == -1) return std::nullopt;
    write(console::format(":ACQ%d:MEM?", ch));

    const std::size_t slot = record.ch_list.size();
    if (slot >= record.info.size()) throw std::runtime_error("The record already holds four channels");
    if (slot == 0)
        for (auto& list : record.info) list.clear();

    // The reply may run on into the sample block; only the text before its "#"
    // is header, so binary bytes that happen to be ";" cannot shift the entries.
    const std::string reply = read();
    const std::size_t hash = reply.find('#');
    // The slot's header list is kept even when its data width is refused.
    record.info[slot] = capturedEntries(reply, hash);
    const std::optional<int> width = dataWidth(record.info[slot], slot);
    if (!width) {
        console::line("Data bit error!");
        // The channel's block is on its way all the same: read past it, so the
        // next channel's status poll does not take sample bytes for its reply.
        skipBlock(hash == std::string::npos ? std::nullopt
                                            : std::optional<std::string_view>(std::string_view(reply).substr(hash)));
        return -1;
    }
    record.setDataWidth(*width);
    ChannelHeader header;
    try {
        header = capturedHeader(record.info[slot]);
    } catch (const headers::ImpossibleValue&) {
        // Refused before the channel is listed; its block is read past so the
        // session stays in step for the next capture.
        skipBlock(hash == std::string::npos ? std::nullopt
                                            : std::optional<std::string_view>(std::string_view(reply).substr(hash)));
        throw;
    }
    // The channel is listed before its block arrives.
    record.setChannel(slot, std::move(header));

    // The block is received into 16-bit words whose payload becomes the slot's
    // codes where it landed: each code is turned to native order and moved
    // down by the header's length while the rest is still arriving, in the
    // cache. The driver's next transfer takes a fresh buffer.
    record.iWave[slot].clear();
    std::vector<std::int16_t> words;
    std::size_t decoded = 0;  // codes decoded so far
    blockProgress_ = [&](std::size_t have, std::size_t total) {
        const std::size_t hl = static_cast<std::size_t>(*headerlen);
        const std::size_t payload = total - hl - 1;
        if (payload % 2 != 0) return;  // refused once the transfer is complete
        const std::size_t ready = (std::min(have, total - 1) > hl ? std::min(have, total - 1) - hl : 0) / 2;
        if (ready <= decoded) return;
        unpackCodes(reinterpret_cast<unsigned char*>(words.data()), hl, decoded, ready);
        decoded = ready;
    };
    struct Reset {
        std::function<void(std::size_t, std::size_t)>& f;
        ~Reset() { f = nullptr; }
    } reset{blockProgress_};
    auto room = [&](std::size_t n, std::size_t total) {
        const std::size_t all = (total + 1) / 2;
        if (words.capacity() < all) words = takeSpareRoom(all);
        growOnHugePages(words, (n + 1) / 2, all);
        return reinterpret_cast<char*>(words.data());
    };
    // The block's first bytes, when the reply already holds them, from the "#" on.
    const std::size_t total = receiveBlock(
        hash == std::string::npos ? std::nullopt : std::optional<std::string_view>(std::string_view(reply).substr(hash)),
        room);

    const std::size_t payload = total - static_cast<std::size_t>(*headerlen) - 1;
    record.points_num = static_cast<long long>(payload / 2);
    if (payload % 2 != 0)
        throw ProtocolError(console::format("Waveform block of CH%d has an odd length of %zu bytes", ch, payload));
    if (decoded != payload / 2) throw std::logic_error("waveform block not fully decoded");
    words.resize(payload / 2);
    record.iWave[slot].assign(std::move(words));
    return static_cast<int>(slot);
}
