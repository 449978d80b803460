// The sigrok session and WAV readers on arbitrary bytes, read as both kinds
// (both open files by name, so the bytes go to scratch files first): every
// malformed file is one error, never a crash, a hang or a record half-read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "driver/console.h"
#include "record/record.h"
#include "scratch.h"

namespace {

void readAs(const Scratch& scratch, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(scratch.path.c_str(), "wb");
    if (!f) return;
    const bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written) return;
    console::Capture quiet;
    Record record;
    try {
        record.readRawDataFile(scratch.path);
    } catch (const std::runtime_error&) {
        // A rejected file is a result, not a finding.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scratch sr(".sr"), wav(".wav");
    readAs(sr, data, size);
    readAs(wav, data, size);
    return 0;
}
