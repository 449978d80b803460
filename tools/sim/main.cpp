// korvane-sim: a simulated oscilloscope of the family, for trying, testing and
// benchmarking Korvane without an instrument.
#include "files.h"
#include "korvane_version.h"
#include "options.h"
#include "servers.h"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
    sim::Options opt;
    std::string error;
    switch (sim::parseOptions(argc, argv, opt, error)) {
    case sim::ParseResult::Help:
        std::fputs(sim::helpText().c_str(), stdout);
        return 0;
    case sim::ParseResult::Version:
        std::printf("korvane-sim %s\n", KORVANE_VERSION);
        return 0;
    case sim::ParseResult::Error:
        std::fprintf(stderr, "korvane-sim: %s\n", error.c_str());
        return 2;
    case sim::ParseResult::Run:
        break;
    }
    if (opt.filesMode) return sim::writeInstrumentFiles(opt.filesDir, opt);
    std::signal(SIGPIPE, SIG_IGN);  // a client that goes away is handled where we write
    return opt.serial ? sim::runPtyServer(opt) : sim::runTcpServer(opt);
}
