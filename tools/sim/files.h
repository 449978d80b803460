#pragma once

#include <string>

#include "options.h"

namespace sim {

// Writes the waveform files the instrument saves to its own storage into `dir`
// (created when missing), for every header format (or only opt.format when it
// was given): Fast and Detail CSV of channels 1, 1-2 and 1-4, and one LSF file
// per channel, with opt's bus signals on their channels. Returns an exit status.
int writeInstrumentFiles(const std::string& dir, const Options& opt);

}  // namespace sim
