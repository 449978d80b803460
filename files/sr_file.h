// sigrok session files (.sr): the zip container that sigrok-cli and PulseView
// open, one analog channel per record channel as float32 values in the
// channel's unit, plus a member with the record's own description so that a
// file Korvane wrote loads back exactly. The layout: docs/sr-layout.md.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "files/hdf5file.h"
#include "record/record.h"

namespace srfile {

using Source = hdf5file::Source;
using Attribute = hdf5file::Attribute;

// True for names ending in ".sr" (any case).
bool isSrName(const std::string& fileName);

struct Options {
    std::size_t chunkSamples = std::size_t(1) << 20;  // samples per analog-1-N-M member
    int level = 1;                                   // deflate level of the chunks
    // Test seam: write each chunk's local header with ZIP64 sizes, as a chunk
    // or archive beyond 4 GB needs, without writing 4 GB.
    bool zip64Headers = false;
};

// Writes the record under path, replace-on-complete. A sample period that is
// not a whole number of hertz is rounded (sigrok's rates are whole hertz) and
// one console line says so; the exact period stays in the description.
// Throws std::runtime_error("Failed to save <path>: <reason>").
void write(const std::string& path, const Record& record, const Source& source = {},
           const std::vector<Attribute>& extra = {}, const Options& options = {});

// Reads a session file: Korvane's own exactly, another program's analog
// channels with the documented defaults. Returns the channel count; throws
// std::runtime_error("<path>: <reason>"), the record then as it was.
int read(const std::string& path, Record& record);

// The model and resource a Korvane session file names (empty otherwise).
Source readSource(const std::string& path);

}  // namespace srfile
