#pragma once

#include <string>

namespace sim {

// Writes the waveform files the instrument saves to its own storage into `dir`
// (created when missing), for every header format: Fast and Detail CSV of
// channels 1, 1-2 and 1-4, and one LSF file per channel. Returns an exit status.
int writeInstrumentFiles(const std::string& dir, long long points, int bits);

}  // namespace sim
