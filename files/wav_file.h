// WAV files (.wav): RIFF/WAVE, IEEE float32, one interleaved channel per
// record channel, values in the channel's unit; every audio and analysis tool
// opens them. The record's own description rides in a LIST chunk that other
// readers skip, so a file Korvane wrote loads back exactly. Past the 4 GB
// RIFF limit the file is RF64. The layout: docs/wav-layout.md.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "files/hdf5file.h"
#include "record/record.h"

namespace wavaudio {

using Source = hdf5file::Source;
using Attribute = hdf5file::Attribute;

// True for names ending in ".wav" (any case).
bool isWavName(const std::string& fileName);

struct Options {
    // Test seam: the RIFF size past which the file is written as RF64 (4 GB
    // less one byte: RIFF sizes are 32-bit).
    std::uint64_t riffLimit = 0xFFFFFFFFu;
};

// Writes the record under path, replace-on-complete. The sample rate is the
// whole number of hertz nearest 1/dt; one console line says when that rounds.
// Throws std::runtime_error("Failed to save <path>: <reason>").
void write(const std::string& path, const Record& record, const Source& source = {},
           const std::vector<Attribute>& extra = {}, const Options& options = {});

// Reads float32 and 16-bit PCM files (RIFF or RF64): Korvane's own exactly,
// others with the documented defaults. Returns the channel count; throws
// std::runtime_error("<path>: <reason>"), the record then as it was.
int read(const std::string& path, Record& record);

}  // namespace wavaudio
