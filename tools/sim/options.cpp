#include "options.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace sim {
namespace {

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
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoll(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

bool channelList(const std::string& text, std::array<bool, 4>& on) {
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

int modelChannels(const std::string& model) {
    for (const char* name : kTwoChannel)
        if (model == name) return 2;
    for (const char* name : kFourChannel)
        if (model == name) return 4;
    return 0;
}

int effectiveBits(const std::string& format, int bits) {
    return (format == "3.0A" || format == "2.0EP") ? bits : 8;
}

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
        "files:\n"
        "  files DIR           write the instrument's own waveform files into DIR:\n"
        "                      <format>-<Fast|Detail>-CH1.csv, -CH1CH2.csv and\n"
        "                      -CH1CH2CH3CH4.csv, and <format>-CH<n>.lsf for n = 1..4,\n"
        "                      for every format; --bits applies to 3.0A and 2.0EP\n"
        "  --help              this text\n"
        "  --version           the program's version\n";
}

ParseResult parseOptions(int argc, char** argv, Options& opt, std::string& error) {
    std::vector<std::string> args(argv + 1, argv + argc);
    bool channelsGiven = false;
    size_t i = 0;
    if (!args.empty() && args[0] == "files") {
        if (args.size() < 2 || args[1].rfind("--", 0) == 0) {
            error = "files: missing DIR";
            return ParseResult::Error;
        }
        opt.filesMode = true;
        opt.filesDir = args[1];
        i = 2;
    }
    auto value = [&](const std::string& name, long long& out, long long lo, long long hi) {
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return false;
        }
        const std::string& text = args[++i];
        if (!toInteger(text, out) || out < lo || out > hi) {
            error = name + ": invalid value \"" + text + "\" (" + std::to_string(lo) + ".." +
                    std::to_string(hi) + ")";
            return false;
        }
        return true;
    };
    auto word = [&](const std::string& name, std::string& out) {
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return false;
        }
        out = args[++i];
        return true;
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        long long n = 0;
        std::string text;
        if (a == "--help" || a == "-h") return ParseResult::Help;
        if (a == "--version") return ParseResult::Version;
        if (a == "--points") {
            if (!value(a, n, 1000, 200000000)) return ParseResult::Error;
            opt.points = n;
        } else if (a == "--bits") {
            if (!value(a, n, 8, 15)) return ParseResult::Error;
            opt.bits = int(n);
        } else if (opt.filesMode) {
            error = "files: unknown option " + a;
            return ParseResult::Error;
        } else if (a == "--port") {
            if (!value(a, n, 0, 65535)) return ParseResult::Error;
            opt.port = int(n);
        } else if (a == "--serial") {
            opt.serial = true;
        } else if (a == "--baud") {
            if (!value(a, n, 1, 4000000)) return ParseResult::Error;
            opt.baud = int(n);
        } else if (a == "--model") {
            if (!word(a, opt.model)) return ParseResult::Error;
        } else if (a == "--channels") {
            if (!value(a, n, 2, 4) || n == 3) {
                if (error.empty()) error = "--channels: 2 or 4";
                return ParseResult::Error;
            }
            opt.channels = int(n);
            channelsGiven = true;
        } else if (a == "--format") {
            if (!word(a, text)) return ParseResult::Error;
            if (text != "3.0A" && text != "2.0EP" && text != "2.0E" && text != "2.0MA") {
                error = "--format: one of 3.0A, 2.0EP, 2.0E, 2.0MA";
                return ParseResult::Error;
            }
            opt.format = text;
        } else if (a == "--display") {
            if (!word(a, text)) return ParseResult::Error;
            if (!channelList(text, opt.display)) {
                error = "--display: channel numbers 1..4 separated by commas, or none";
                return ParseResult::Error;
            }
        } else if (a == "--ready-after") {
            if (!value(a, n, 0, 1000000)) return ParseResult::Error;
            opt.readyAfter = int(n);
        } else if (a == "--never-ready") {
            if (!value(a, n, 1, 4)) return ParseResult::Error;
            opt.neverReady[n - 1] = true;
        } else if (a == "--rate") {
            if (!value(a, n, 1, 1LL << 40)) return ParseResult::Error;
            opt.rate = n;
        } else if (a == "--close-after") {
            if (!value(a, n, 0, 1LL << 40)) return ParseResult::Error;
            opt.closeAfter = n;
        } else if (a == "--stall-after") {
            if (!value(a, n, 0, 1LL << 40)) return ParseResult::Error;
            opt.stallAfter = n;
        } else if (a == "--bad-block-header") {
            opt.badBlockHeader = true;
        } else if (a == "--no-idn") {
            opt.noIdn = true;
        } else if (a == "--short-screen") {
            opt.shortScreen = true;
        } else if (a == "--log") {
            opt.log = true;
        } else {
            error = "unknown option " + a + " (see --help)";
            return ParseResult::Error;
        }
    }
    if (!channelsGiven) {
        int known = modelChannels(opt.model);
        opt.channels = known ? known : 4;
    }
    return ParseResult::Run;
}

}  // namespace sim
