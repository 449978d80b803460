// HDF5 waveform files: a record as self-describing datasets that analysis
// tools open directly and that load back exactly. The layout is a contract
// with users: docs/hdf5-layout.md. Both directions are plain functions of a
// path and a record, safe to call from any thread.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "record/record.h"
#include "record/value_channel.h"

namespace hdf5file {

// The instrument a record came from; empty texts when unknown.
struct Source {
    std::string model, resource;
};

// A root attribute beyond the layout's own (a recorder adds "captured" and "sequence").
struct Attribute {
    std::string name;
    std::variant<std::string, long long, double> value;
};

// True for names ending in ".h5" (any case).
bool isHdf5Name(const std::string& fileName);

// Writes the record under path: beside it under a temporary name, renamed
// over it when complete, so a failed save leaves an older file as it was.
// Throws std::runtime_error("Failed to save <path>: <reason>").
// Math channels (`math`) are saved beside the instrument's channels as
// single-precision datasets named as they are ("M1" ...), with their
// expression, unit, t0 and dt; the root attribute "math" lists them.
void write(const std::string& path, const Record& record, const Source& source = {},
           const std::vector<Attribute>& extra = {}, const std::vector<const ValueChannel*>& math = {});

// Reads a file of this layout into record: its slots, scales, header lists,
// channel names, record length, data width and mode (dataType is left to the
// caller). Returns the channel count. Throws std::runtime_error("<path>: <reason>")
// for anything else, the record then as it was.
int read(const std::string& path, Record& record);
// The same checks and fields without the samples: every slot is left empty
// and points_num holds the length of the datasets. For describing many files
// (a recorded folder) before reading any of them.
int readLayout(const std::string& path, Record& record);

// The math channels a file holds (none for a file without the "math"
// attribute). Throws std::runtime_error("<path>: <reason>") as read() does.
std::vector<ValueChannel> readMath(const std::string& path);

// The model and resource a file names (empty when it names none).
Source readSource(const std::string& path);

}  // namespace hdf5file
