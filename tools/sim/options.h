#pragma once

#include <array>
#include <string>
#include <vector>

#include "bus.h"
#include "faults.h"

namespace sim {

// Everything the simulated instrument can be told on its command line.
struct Options {
    // Transport.
    bool serial = false;        // pseudo-terminal instead of TCP
    int port = 0;               // TCP port on 127.0.0.1, 0 = any free port
    int baud = 9600;            // the only line speed the serial instrument answers at

    // Identity and acquisition.
    std::string model = "VX2204A";
    int channels = 4;           // 2 or 4, from the model unless --channels is given
    std::string format = "3.0A";
    int bits = 8;               // data width of "3.0A" and "2.0EP"; the others are 8-bit
    long long points = 10000;   // record length
    std::array<bool, 4> display{{true, true, false, false}};
    int readyAfter = 0;         // status queries answered "0" before "1"
    std::array<bool, 4> neverReady{{false, false, false, false}};
    long long rate = 0;         // block bytes per second, 0 = as fast as the link takes them

    // Faults.
    long long closeAfter = -1;  // close the connection after N bytes of a block
    long long stallAfter = -1;  // stop sending after N bytes of a block
    bool badBlockHeader = false;
    bool noIdn = false;
    bool shortScreen = false;
    std::string samplingPeriod;  // sent in place of the real value when not empty
    std::string verticalScale;

    BusSignals bus;             // serial bus lines in place of channels' shapes
    std::vector<Fault> faults;  // rare faults in the records served
    long long seed = 1;         // of the faults' places

    bool log = false;           // print every command received

    // The files subcommand.
    bool filesMode = false;
    std::string filesDir;
    bool formatGiven = false;   // files: only that format's files
};

enum class ParseResult { Run, Help, Version, Error };

ParseResult parseOptions(int argc, char** argv, Options& opt, std::string& error);
std::string helpText();

// Channels of a model of the family, 0 when the name is not one of them.
int modelChannels(const std::string& model);
// Every model name the simulator plays: its own copy of the family, kept on
// purpose since it stands on the instrument's side; a test holds it to the driver's.
std::vector<std::string> knownModels();

// The data width that the codes of a format use.
int effectiveBits(const std::string& format, int bits);

}  // namespace sim
