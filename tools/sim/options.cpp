/*
 * Turns the command line into an Options, or into an error text for the caller to print.
 * parseOptions() walks the arguments once and offers each to the number table, the bus options,
 * the flags and the word options in turn. The helpers return false after storing the error through
 * Arguments, so a failure ends the parse at once. Checks that depend on several options wait until
 * the walk is over, which makes the order of options on the command line irrelevant to them. The
 * files subcommand must come first, and narrows what is accepted after it.
 */
#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

namespace sim {
namespace {

// Names are compared exactly, including case. The list a name stands in decides the default
// channel count; a name in neither list is still accepted as a model.
const char* const kTwoChannel[] = {
    "VX1052E", "VX1072E", "VX1102E", "VX1152E",
    "VX2052", "VX2052B", "VX2072", "VX2072B", "VX2102", "VX2102B", "VX2152", "VX2152B",
    "VX2202", "VX2202B", "VX2252", "VX2252B", "VX2352", "VX2352B", "VX2502", "VX2502B",
    "VX21002", "VX21002B", "VX21502", "VX21502B", "VX3052", "VX3052B", "VX3072", "VX3072B",
    "VX3102", "VX3102B", "VX3152", "VX3152B", "VX3202", "VX3202B", "VX3252", "VX3252B",
    "VX3352", "VX3352B", "VX3502", "VX3502B", "VX31002", "VX31002B", "VX31502", "VX31502B",
    "VX5052", "VX5052B", "VX5072", "VX5072B", "VX5102", "VX5102B", "VX5152", "VX5152B",
    "VX5202", "VX5202B", "VX5252", "VX5252B", "VX5352", "VX5352B", "VX5502", "VX5502B",
    "VX51002", "VX51002B", "VX51502", "VX51502B", "VX6052", "VX6052B", "VX6072", "VX6072B",
    "VX6102", "VX6102B", "VX6152"};

const char* const kFourChannel[] = {
    "VX1054E", "VX1074E", "VX1104E", "VX1154E", "VX1204E", "VX1254E",
    "VX2054A", "VX2054S", "VX2074A", "VX2074S", "VX2104A", "VX2104S", "VX2154A", "VX2154S",
    "VX2204A", "VX2204S", "VX2254A", "VX2254S", "VX2354A", "VX2354S", "VX2504A", "VX2504S",
    "VX21004A", "VX21004S", "VX21504A", "VX21504S", "VX3054A", "VX3054S", "VX3074A", "VX3074S",
    "VX3104A", "VX3104S", "VX3154A", "VX3154S", "VX3204A", "VX3204S", "VX3254A", "VX3254S",
    "VX3354A", "VX3354S", "VX3504A", "VX3504S", "VX31004A", "VX31004S", "VX31504A", "VX31504S",
    "VX5054A", "VX5054S", "VX5074A", "VX5074S", "VX5104A", "VX5104S", "VX5154A", "VX5154S",
    "VX5204A", "VX5204S", "VX5254A", "VX5254S", "VX5354A", "VX5354S", "VX5504A", "VX5504S",
    "VX51004A", "VX51004S", "VX51504A", "VX51504S"};

bool toInteger(const std::string& text, long long& value) {
    // Without this test an empty text would pass as 0, because strtoll stops at once on the
    // terminating zero.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so an older
    // error would otherwise be taken for this number's.
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    // The number must reach the end of the text: "12" passes, "12x" does not. The value may have
    // been written even when false is returned.
    return errno == 0 && *end == '\0';
}

bool channelList(const std::string& text, std::array<bool, 4>& on) {
    // The list replaces the default instead of adding to it: "1,3" leaves channels 2 and 4 off.
    // Naming a channel twice changes nothing.
    on = {{false, false, false, false}};
    if (text == "none") return true;
    std::stringstream parts(text);
    std::string item;
    while (std::getline(parts, item, ',')) {
        long long ch = 0;
        if (!toInteger(item, ch) || ch < 1 || ch > 4) return false;
        on[ch - 1] = true;
    }
    return true;
}

}  // namespace

// Gives 0 for an unknown name, which parseOptions() turns into four channels.
int modelChannels(const std::string& model) {
    for (const char* name : kTwoChannel)
        if (model == name) return 2;
    for (const char* name : kFourChannel)
        if (model == name) return 4;
    return 0;
}

std::vector<std::string> knownModels() {
    std::vector<std::string> names(std::begin(kTwoChannel), std::end(kTwoChannel));
    names.insert(names.end(), std::begin(kFourChannel), std::end(kFourChannel));
    return names;
}

// The width the samples really have. Asking for 12 bits gives 12 with "3.0A" but 8 with "2.0E",
// where the requested width is ignored.
int effectiveBits(const std::string& format, int bits) {
    return (format == "3.0A" || format == "2.0EP") ? bits : 8;
}

// Defaults and ranges are written out in this text, not taken from the option tables, so a change
// in either place has to be repeated in the other.
std::string helpText() {
    return
        "usage: korvane-sim [options]\n"
        "       korvane-sim files DIR [--points N] [--bits N]\n"
        "\n"
        "Plays one oscilloscope of the family on a loopback TCP socket or a serial\n"
        "pseudo-terminal. On start it prints \"port <N>\" or \"pty <path>\".\n"
        "\n"
        "transport:\n"
        "  --port N            TCP port on 127.0.0.1, 0 picks a free one (default 0)\n"
        "  --serial            serve on a pseudo-terminal instead of TCP\n"
        "  --baud N            line speed the serial instrument answers at (default 9600);\n"
        "                      at any other speed, or without 8 data bits and no parity,\n"
        "                      it stays silent\n"
        "instrument:\n"
        "  --model NAME        model in the identification reply (default VX2204A)\n"
        "  --channels 2|4      channel count (default: from the model, 4 if unknown)\n"
        "  --format F          header format 3.0A, 2.0EP, 2.0E or 2.0MA (default 3.0A)\n"
        "  --bits N            data bits 8..15 for 3.0A and 2.0EP (default 8)\n"
        "  --points N          record length, 1000..200000000 (default 10000)\n"
        "  --display LIST      channels displayed at start, e.g. 1,3 or none (default 1,2)\n"
        "  --ready-after N     answer \"0\" to N status queries of a channel before \"1\",\n"
        "                      counted again after each data query (default 0)\n"
        "  --rate BYTES_PER_S  send blocks at this pace, as a USB instrument does\n"
        "                      (default: as fast as the link takes them)\n"
        "  --log               print every command received as \"recv <command>\"\n"
        "                      (serial: \"ignored <command>\" at the wrong line settings)\n"
        "faults (the block ones apply to waveform and screen blocks alike,\n"
        "counting bytes from the block's \"#\"):\n"
        "  --close-after N     close the connection after N bytes of a block\n"
        "                      (on the serial line: stop sending, as --stall-after)\n"
        "  --stall-after N     send only N bytes of a block, keep the connection open\n"
        "  --bad-block-header  send block lengths that are not a number\n"
        "  --no-idn            do not answer \"*IDN?\"\n"
        "  --never-ready CH    channel CH never finishes its acquisition (repeatable)\n"
        "  --short-screen      screen image stream one row short of 800 x 480\n"
        "  --sampling-period T send T as every channel's \"Sampling Period\" value\n"
        "  --vertical-scale V  send V as every channel's \"Vertical Scale\" value\n"
        "                      (any text: inf, nan, 0, -1e-6 ...; the samples stay as they were)\n"
        "files:\n"
        "  files DIR           write the instrument's own waveform files into DIR:\n"
        "                      <format>-<Fast|Detail>-CH1.csv, -CH1CH2.csv and\n"
        "                      -CH1CH2CH3CH4.csv, and <format>-CH<n>.lsf for n = 1..4,\n"
        "                      for every format; --bits applies to 3.0A and 2.0EP\n"
        "                      (--format F: only the files of format F; --signal, --bus-edge\n"
        "                      and --bus-noise apply as well)\n"
        "rare faults in the records (not in the files):\n" + faultHelp() +
        "bus signals:\n" + busHelp() +
        "  --help              this text\n"
        "  --version           the program's version\n";
}

namespace {

// Options that take a whole number in a range, and where it goes; `files`:
// also taken by the files subcommand.
struct NumberOption {
    const char* name;
    // Both ends belong to the range.
    long long lo, hi;
    bool files;
    // A plain function pointer, so the lambdas in the table cannot capture anything. It is called
    // only with a value already checked against lo and hi.
    void (*store)(Options&, long long);
};

// A new row is enough for parseOptions() to accept a number option. Its range must also protect
// what store does: the upper ends keep the casts to int lossless, and 1..4 keeps the --never-ready
// index within 0..3. Repeating an option overwrites the earlier value, except for --never-ready,
// which collects channels.
const NumberOption kNumberOptions[] = {
    {"--points", 1000, 200000000, true, [](Options& o, long long n) { o.points = n; }},
    {"--bits", 8, 15, true, [](Options& o, long long n) { o.bits = int(n); }},
    {"--port", 0, 65535, false, [](Options& o, long long n) { o.port = int(n); }},
    {"--baud", 1, 4000000, false, [](Options& o, long long n) { o.baud = int(n); }},
    {"--ready-after", 0, 1000000, false, [](Options& o, long long n) { o.readyAfter = int(n); }},
    {"--never-ready", 1, 4, false, [](Options& o, long long n) { o.neverReady[n - 1] = true; }},
    {"--rate", 1, 1LL << 40, false, [](Options& o, long long n) { o.rate = n; }},
    {"--close-after", 0, 1LL << 40, false, [](Options& o, long long n) { o.closeAfter = n; }},
    {"--stall-after", 0, 1LL << 40, false, [](Options& o, long long n) { o.stallAfter = n; }},
    {"--seed", 0, 1LL << 62, false, [](Options& o, long long n) { o.seed = n; }},
};

// A flag can only be switched on; its off state is whatever Options starts with.
const std::pair<const char*, bool Options::*> kFlags[] = {
    {"--serial", &Options::serial},           {"--bad-block-header", &Options::badBlockHeader},
    {"--no-idn", &Options::noIdn},            {"--short-screen", &Options::shortScreen},
    {"--log", &Options::log},
};

// The arguments in order; an option's value is the argument after it.
class Arguments {
public:
    // The program name is skipped. The error text belongs to the caller, who sees whatever fail()
    // stores.
    Arguments(int argc, char** argv, std::string& error) : args_(argv + 1, argv + argc), error_(error) {}
    bool more() const { return i_ < args_.size(); }
    // Does not check for the end: call it only after more() or a non-null peek() has shown that an
    // argument is left.
    const std::string& next() { return args_[i_++]; }
    // Gives null past the end. The pointer stays valid after next(), which moves the index and
    // leaves the arguments in place.
    const std::string* peek(std::size_t ahead = 0) const {
        return i_ + ahead < args_.size() ? &args_[i_ + ahead] : nullptr;
    }

    // The next argument is taken as it stands, even when it begins with a dash, so that a value
    // such as "-1e-6" can be given.
    bool word(const std::string& name, std::string& out) {
        if (!more()) return fail(name + " needs a value");
        out = next();
        return true;
    }
    bool number(const std::string& name, long long& out, long long lo, long long hi) {
        std::string text;
        if (!word(name, text)) return false;
        // `out` may already hold a refused number here, so callers must not use it after false. A
        // value of 20 for --bits gives: --bits: invalid value "20" (8..15).
        if (!toInteger(text, out) || out < lo || out > hi)
            return fail(name + ": invalid value \"" + text + "\" (" + std::to_string(lo) + ".." + std::to_string(hi) + ")");
        return true;
    }
    // Returns false so that a caller can store the reason and leave in one statement.
    bool fail(const std::string& why) {
        error_ = why;
        return false;
    }
    bool failed() const { return !error_.empty(); }

private:
    std::vector<std::string> args_;
    std::size_t i_ = 0;
    std::string& error_;
};

// "files DIR" before any option: the files subcommand.
bool takeFilesCommand(Arguments& args, Options& opt) {
    const std::string* first = args.peek();
    if (!first || *first != "files") return true;
    const std::string* dir = args.peek(1);
    // rfind from position 0 tests only the start of the text. A directory beginning with two
    // dashes is taken for an option, and DIR for missing.
    if (!dir || dir->rfind("--", 0) == 0) return args.fail("files: missing DIR");
    args.next();
    opt.filesMode = true;
    opt.filesDir = args.next();
    return true;
}

// Bus signals: also taken by the files subcommand.
bool takeBusOption(Arguments& args, const std::string& a, Options& opt, bool& taken) {
    std::string text;
    taken = a == "--signal" || a == "--bus-edge" || a == "--bus-noise";
    if (!taken) return true;
    if (!args.word(a, text)) return false;
    if (a == "--signal") {
        const auto eq = text.find('=');
        // The '=' must be the second character, which also rules out a text without one (npos). As
        // that is tested first, text[0] exists when it is read. The last test refuses an empty
        // SPEC.
        if (eq != 1 || text[0] < '1' || text[0] > '4' || eq + 1 >= text.size())
            return args.fail("--signal: CH=SPEC with CH 1..4, e.g. 1=uart:115200:Hello");
        // "1=uart:115200:Hello" puts "uart:115200:Hello" at index 0. Later '=' signs stay in the
        // SPEC, whose contents are left to checkBusSignals(). A second --signal for the same
        // channel replaces the first.
        opt.bus.given[std::size_t(text[0] - '1')] = text.substr(eq + 1);
        return true;
    }
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // Any text left after the number is an error. No range is tested here.
    if (text.empty() || *end) return args.fail(a + ": a number: " + text);
    (a == "--bus-edge" ? opt.bus.edge : opt.bus.noise) = v;
    return true;
}

// Kept apart from takeWordOption() because the files subcommand accepts --format but not the other
// word options.
bool takeFormat(Arguments& args, Options& opt) {
    std::string text;
    if (!args.word("--format", text)) return false;
    if (text != "3.0A" && text != "2.0EP" && text != "2.0E" && text != "2.0MA")
        return args.fail("--format: one of 3.0A, 2.0EP, 2.0E, 2.0MA");
    opt.format = text;
    // Lets writeInstrumentFiles() tell a format asked for from the default: without this it writes
    // the files of every format.
    opt.formatGiven = true;
    return true;
}

// The options that take a word: the model, the format and the displayed channels.
bool takeWordOption(Arguments& args, const std::string& a, Options& opt) {
    std::string text;
    if (a == "--model") return args.word(a, opt.model);
    if (a == "--format") return takeFormat(args, opt);
    if (a == "--display") {
        if (!args.word(a, text)) return false;
        if (!channelList(text, opt.display))
            return args.fail("--display: channel numbers 1..4 separated by commas, or none");
        return true;
    }
    if (a == "--glitch" || a == "--runt" || a == "--dropout") {
        if (!args.word(a, text)) return false;
        Fault fault;
        const std::string why = parseFault(a, text, fault);
        // An empty text from parseFault() means `fault` was filled.
        if (!why.empty()) return args.fail(why);
        // Faults add up, so an option may be repeated. Whether the channel exists is tested after
        // the walk, when the channel count is settled.
        opt.faults.push_back(fault);
        return true;
    }
    // Header values sent as given, for readers of impossible ones.
    const std::pair<const char*, std::string Options::*> kHeaderValues[] = {
        {"--sampling-period", &Options::samplingPeriod},
        {"--vertical-scale", &Options::verticalScale},
    };
    for (const auto& [name, field] : kHeaderValues) {
        if (a != name) continue;
        if (!args.word(a, text)) return false;
        // These characters separate header entries, names and values, or mark where the header
        // ends and the block begins, so one of them inside a value would break the framing. An
        // empty value is refused because sendWaveform() reads it as "not given".
        if (text.empty() || text.find_first_of(";#,\n") != std::string::npos)
            return args.fail(a + ": a value without \";\", \"#\", \",\" or a line feed");
        opt.*field = text;
        return true;
    }
    return args.fail("unknown option " + a + " (see --help)");
}

}  // namespace

ParseResult parseOptions(int argc, char** argv, Options& opt, std::string& error) {
    Arguments args(argc, argv, error);
    // Has to run before the loop: opt.filesMode decides below which options are known.
    if (!takeFilesCommand(args, opt)) return ParseResult::Error;
    bool channelsGiven = false;
    while (args.more()) {
        const std::string a = args.next();
        // Help and version end the parse at once, so arguments after them are not looked at, while
        // a mistake before them is still reported.
        if (a == "--help" || a == "-h") return ParseResult::Help;
        if (a == "--version") return ParseResult::Version;
        const NumberOption* number = nullptr;
        // Under the files subcommand a row without the `files` mark is not matched, and its option
        // ends at the unknown option error below.
        for (const auto& o : kNumberOptions)
            if (a == o.name && (o.files || !opt.filesMode)) number = &o;
        if (number) {
            long long n = 0;
            if (!args.number(a, n, number->lo, number->hi)) return ParseResult::Error;
            number->store(opt, n);
            continue;
        }
        bool bus = false;
        if (!takeBusOption(args, a, opt, bus)) return ParseResult::Error;
        if (bus) continue;
        if (opt.filesMode && a == "--format") {
            if (!takeFormat(args, opt)) return ParseResult::Error;
            continue;
        }
        // Everything tried after this point belongs to the servers only.
        if (opt.filesMode) {
            error = "files: unknown option " + a;
            return ParseResult::Error;
        }
        bool flag = false;
        for (const auto& [name, field] : kFlags)
            if (a == name) flag = opt.*field = true;
        if (flag) continue;
        if (a == "--channels") {
            long long n = 0;
            // The range alone would let 3 through. In that case number() has stored no error, so
            // the text is set here; for 5 its own message is kept.
            if (!args.number(a, n, 2, 4) || n == 3) {
                if (!args.failed()) error = "--channels: 2 or 4";
                return ParseResult::Error;
            }
            opt.channels = int(n);
            // Remembers an explicit count so that the model does not override it, even if --model
            // comes later.
            channelsGiven = true;
        } else if (!takeWordOption(args, a, opt)) {
            return ParseResult::Error;
        }
    }
    // Checked once all bus options are in, since signals, edge and noise may come in any order. On
    // success this leaves the error text empty.
    error = checkBusSignals(opt.bus);
    if (!error.empty()) return ParseResult::Error;
    if (!channelsGiven) {
        // VX2052 gives 2 channels, VX2204A gives 4.
        int known = modelChannels(opt.model);
        opt.channels = known ? known : 4;
    }
    // With model VX2052 a fault on channel 3 is refused here, wherever --model stood on the
    // command line.
    for (const Fault& f : opt.faults)
        if (f.channel > opt.channels) {
            error = std::string("--") + faultName(f.kind) + ": the instrument has no channel " + std::to_string(f.channel);
            return ParseResult::Error;
        }
    // Also the result for the files subcommand; main() looks at opt.filesMode to choose between
    // writing files and serving.
    return ParseResult::Run;
}

}  // namespace sim
