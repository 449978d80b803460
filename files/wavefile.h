// The instrument's own files: CSV (Fast and Detail) and LSF. The Fast CSV
// writer is Record::writeCsvFile.
#pragma once

#include <string>
#include <string_view>

#include "record/record.h"

namespace wavefile {

// Reads the file into the record: the channel count, or -1 when it is
// rejected with one of the fixed console lines. A rejected file leaves the
// record as it was.
int readCsvFile(const std::string& path, Record& record);
int readLsfFile(const std::string& path, Record& record);
// The same readers on a file's bytes already in memory; the name appears in
// messages. Nothing outside `bytes` is read.
int readCsvBytes(const std::string& name, std::string_view bytes, Record& record);
int readLsfBytes(const std::string& name, std::string_view bytes, Record& record);

}  // namespace wavefile
