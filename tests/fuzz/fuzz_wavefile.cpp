// The waveform file readers on arbitrary bytes. The first byte chooses the
// kind (even: CSV, odd: LSF); the rest is the file, held in a buffer of its
// exact size so that any read past the end is caught by the sanitizers.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "driver/console.h"
#include "record/record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const char* name = data[0] % 2 == 0 ? "fuzz.csv" : "fuzz.lsf";
    const std::size_t n = size - 1;
    std::unique_ptr<char[]> exact(new char[n ? n : 1]);
    if (n) std::memcpy(exact.get(), data + 1, n);
    console::Capture quiet;
    Record record;
    try {
        record.readRawDataBytes(name, std::string_view(exact.get(), n));
    } catch (const std::runtime_error&) {
        // A rejected file is a result, not a finding.
    }
    return 0;
}
