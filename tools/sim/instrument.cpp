/*
 * Answers each command line with replies on a Link, and tells the caller whether to keep the
 * connection. handle() normalises the line and picks the answer. The two bulk replies, waveform
 * and screen, both pass through sendBlock(), whose BlockGate paces the bytes and cuts the block
 * where a fault asks for it. Displayed channels, status polls and record counts live in the
 * Instrument between commands. newConnection() clears the polls and leaves the other two as they
 * were.
 */
#include "instrument.h"

#include "header.h"
#include "screen.h"
#include "signals.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <limits>
#include <thread>

namespace sim {
namespace {

// sendBlock() asks for at most twice this many bytes at a time, and sendWaveform() generates this
// many two-byte samples at a time. Both must use the same constant, because the waveform's fill
// ignores the size it is asked for.
constexpr std::size_t kChunkSamples = 1 << 20;  // 2 MB of payload per write

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return "";
    std::size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The channel of a command "<prefix><1-4>:<rest>", its rest put in `rest`; 0
// for any other command.
int channelCommand(const std::string& cmd, const std::string& prefix, std::string& rest) {
    const std::size_t n = prefix.size();
    // The length test comes first so that cmd[n] and cmd[n + 1] exist. For ":CHAN2:DISP?" n is 5,
    // cmd[5] is '2', cmd[6] is ':' and the rest is "DISP?".
    if (cmd.size() < n + 2 || cmd.compare(0, n, prefix) != 0 || cmd[n] < '1' || cmd[n] > '4' || cmd[n + 1] != ':')
        return 0;
    rest = cmd.substr(n + 2);
    return cmd[n] - '0';
}

// What follows ":CHANn:" in a display command: "DISP?", or "DISP", one space
// or more and "ON" or "OFF". Gives "?", "ON" or "OFF"; "" for anything else.
std::string displayArgument(const std::string& rest) {
    if (rest == "DISP?") return "?";
    if (rest.compare(0, 5, "DISP ") != 0) return "";
    const std::size_t at = rest.find_first_not_of(' ', 4);
    const std::string arg = at == std::string::npos ? "" : rest.substr(at);
    return arg == "ON" || arg == "OFF" ? arg : "";
}

// Counts the bytes of one block and stops it where a fault says so.
class BlockGate {
public:
    enum class State { Open, Stopped, Gone };

    BlockGate(const Options& opt, Link& link) : link_(link), rate_(opt.rate) {
        // The smaller limit wins and decides how the block ends: closing after 100 and stalling
        // after 50 gives a stall at 50. With equal limits the close is kept. A negative count sets
        // no limit.
        if (opt.closeAfter >= 0) limit_ = uint64_t(opt.closeAfter), closes_ = true;
        if (opt.stallAfter >= 0 && uint64_t(opt.stallAfter) < limit_)
            limit_ = uint64_t(opt.stallAfter), closes_ = false;
    }

    State put(const void* data, std::size_t size) {
        if (state_ != State::Open) return state_;
        std::size_t allowed = size;
        // Only the part up to the limit is sent. With a limit of 10 and a 7-byte head, the first
        // chunk contributes 3 bytes; with a limit of 0 nothing is sent at all.
        if (sent_ + size >= limit_) allowed = std::size_t(limit_ - sent_);
        if (allowed > 0 && !send(static_cast<const char*>(data), allowed)) return state_ = State::Gone;
        sent_ += allowed;
        // Reaching the limit exactly also stops the gate, even when the whole piece went out, so
        // the caller does not prepare another chunk.
        if (allowed < size || sent_ == limit_) state_ = State::Stopped;
        return state_;
    }

    bool closes() const { return closes_; }

private:
    // With a rate, the bytes leave in pieces of about 10 ms, each when the pace allows.
    bool send(const char* p, std::size_t size) {
        if (rate_ <= 0) return link_.send(p, size);
        // The 4096-byte floor makes slow rates coarser: 1000000 bytes per second gives 10000-byte
        // pieces every 10 ms, 9600 gives one piece about every 427 ms.
        const std::size_t piece = std::max<std::size_t>(4096, std::size_t(rate_ / 100));
        while (size > 0) {
            const std::size_t n = std::min(size, piece);
            if (!link_.send(p, n)) return false;
            p += n;
            size -= n;
            paced_ += n;
            // The deadline is counted from the start of the block, not from the last piece, so
            // time spent generating or sending is absorbed instead of adding to the pace.
            std::this_thread::sleep_until(start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(double(paced_) / double(rate_))));
        }
        return true;
    }

    Link& link_;
    long long rate_ = 0;
    uint64_t paced_ = 0;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    uint64_t limit_ = std::numeric_limits<uint64_t>::max();
    uint64_t sent_ = 0;
    bool closes_ = false;
    State state_ = State::Open;
};

}  // namespace

// The options are held by reference and must outlive the instrument. The display state is a copy,
// because commands change it.
Instrument::Instrument(const Options& opt) : opt_(opt), display_(opt.display) {}

void Instrument::newConnection() { polls_ = {{0, 0, 0, 0}}; }

template <typename Fill>
Instrument::Outcome Instrument::sendBlock(Link& link, uint64_t payload, Fill fill) {
    std::string length = std::to_string(payload);
    // A payload of 20000 bytes gives "#520000": five digits follow.
    std::string head = "#" + std::to_string(length.size()) + length;
    if (opt_.badBlockHeader) head = "#9NOTNUMBER";  // same shape, no number in it
    BlockGate gate(opt_, link);
    auto stop = [&](BlockGate::State s) {
        if (s == BlockGate::State::Gone) return Outcome::Close;
        return gate.closes() ? Outcome::Close : Outcome::Continue;
    };
    BlockGate::State s = gate.put(head.data(), head.size());
    for (uint64_t done = 0; s == BlockGate::State::Open && done < payload;) {
        std::size_t bytes = std::size_t(std::min<uint64_t>(payload - done, 2 * kChunkSamples));
        // The pointer from fill must stay valid until put() returns. Once the gate has stopped,
        // fill is not called again.
        s = gate.put(fill(bytes), bytes);
        done += bytes;
    }
    // The closing line feed passes the gate too, so it counts towards the fault limits.
    if (s == BlockGate::State::Open) s = gate.put("\n", 1);
    return s == BlockGate::State::Open ? Outcome::Continue : stop(s);
}

Instrument::Outcome Instrument::sendWaveform(int ch, Link& link) {
    const int bits = effectiveBits(opt_.format, opt_.bits);
    std::vector<std::string> entries = headerEntries(opt_.format, opt_.bits, ch, opt_.points);
    // The whole entry is replaced by position, so these indexes depend on the order
    // headerEntries() gives. The samples are not rescaled to match.
    if (!opt_.samplingPeriod.empty()) entries[19] = "Sampling Period," + opt_.samplingPeriod;
    if (!opt_.verticalScale.empty()) entries[12] = "Vertical Scale," + opt_.verticalScale;
    // The text header bypasses the gate: it is neither paced nor counted by the block faults.
    std::string header = joinHeader(entries) + "\n";
    if (!link.send(header.data(), header.size())) return Outcome::Close;
    SampleSource source(ch, bits, opt_.points, &opt_.bus);
    if (!opt_.faults.empty()) {
        // The number advances for each data query of the channel, even if its block is cut short,
        // and goes on across connections, so a repeated sequence of queries meets the same faults.
        const uint64_t record = records_[ch - 1]++;
        std::vector<FaultSpan> spans = faultSpans(opt_.faults, uint64_t(opt_.seed), ch, bits, opt_.points, record);
        if (opt_.log)
            for (const FaultSpan& f : spans)
                std::printf("fault %s CH%d record %llu sample %llu width %llu\n", faultName(f.kind), ch,
                            (unsigned long long)record + 1, (unsigned long long)f.first, (unsigned long long)f.count);
        if (opt_.log) std::fflush(stdout);
        source.setFaults(std::move(spans));
    }
    // The next chunk is generated while the current one is being sent, so a long
    // record leaves at the pace of the socket rather than of the generator.
    std::array<std::vector<uint16_t>, 2> words;
    std::future<void> ahead;
    uint64_t generated = 0;
    const uint64_t total = uint64_t(opt_.points);
    int current = 0;
    // One task runs at a time, since the source hands out samples in sequence. A record of 2500000
    // points is made in chunks of 1048576, 1048576 and 402848 samples.
    auto start = [&](int buffer) {
        std::size_t n = std::size_t(std::min<uint64_t>(total - generated, kChunkSamples));
        generated += n;
        words[buffer].resize(n);
        ahead = std::async(std::launch::async, [&source, &words, buffer] {
            source.nextWire(words[buffer].data(), words[buffer].size());
        });
    };
    start(current);
    // sendBlock takes the chunks in the order and sizes in which start() makes them.
    Outcome outcome = sendBlock(link, total * 2, [&](std::size_t) -> const void* {
        // Waits for the chunk in `current`, and rethrows here anything its task threw. Only then
        // may the source be used again.
        ahead.get();
        const int ready = current;
        current ^= 1;
        // The other buffer is free to overwrite: its chunk was fully sent before sendBlock() asked
        // for this one.
        if (generated < total) start(current);
        return words[ready].data();
    });
    if (ahead.valid()) ahead.wait();  // a block cut short by a fault
    return outcome;
}

Instrument::Outcome Instrument::sendScreen(Link& link) {
    std::size_t pixels = std::size_t(kScreenWidth) * kScreenHeight;
    // One row is left out before encoding, so the block length still matches the bytes sent and
    // only the decoded picture is short.
    if (opt_.shortScreen) pixels -= kScreenWidth;
    std::vector<uint8_t> stream = runLengthEncode(drawScreen(display_, opt_.channels), pixels);
    std::size_t at = 0;
    return sendBlock(link, stream.size(), [&](std::size_t bytes) -> const void* {
        const uint8_t* chunk = stream.data() + at;
        at += bytes;
        return chunk;
    });
}

Instrument::Outcome Instrument::handle(const std::string& raw, Link& link) {
    const std::string line = trim(raw);
    if (line.empty()) return Outcome::Continue;
    if (opt_.log) {
        std::printf("recv %s\n", line.c_str());
        std::fflush(stdout);
    }
    const std::string cmd = upper(line);
    auto reply = [&](const std::string& text) {
        return link.send(text.data(), text.size()) ? Outcome::Continue : Outcome::Close;
    };
    if (cmd == "*IDN?") {
        if (opt_.noIdn) return Outcome::Continue;
        return reply("KorvaneSim," + opt_.model + ",SIM000001,V1.03.000\n");
    }
    std::string rest;
    // A well-formed channel prefix ends here in every case; an unknown argument or a channel
    // beyond the model's count gets no reply.
    if (const int ch = channelCommand(cmd, ":CHAN", rest); ch) {
        const std::string arg = displayArgument(rest);
        if (arg.empty() || ch > opt_.channels) return Outcome::Continue;
        if (arg == "?") return reply(display_[ch - 1] ? "ON\n" : "OFF\n");
        display_[ch - 1] = arg == "ON";
        return Outcome::Continue;
    }
    if (const int ch = channelCommand(cmd, ":ACQ", rest); ch && (rest == "STAT?" || rest == "MEM?")) {
        if (ch > opt_.channels) return Outcome::Continue;
        if (rest == "MEM?") {
            // Data is served whatever the status polls said; only the count starts again.
            polls_[ch - 1] = 0;  // the next record is a new acquisition
            return sendWaveform(ch, link);
        }
        if (opt_.neverReady[ch - 1]) return reply("0\n");
        // With readyAfter 2 the answers are 0, 0, 1, and stay 1 until the next data query or a new
        // connection.
        if (polls_[ch - 1] >= opt_.readyAfter) return reply("1\n");
        ++polls_[ch - 1];
        return reply("0\n");
    }
    if (cmd == ":DISP:OUTP?") return sendScreen(link);
    // ":HEAD ON", ":USBDelay ON" and anything else: accepted silently, as the
    // instrument does; queries it does not know get no reply.
    return Outcome::Continue;
}

}  // namespace sim
