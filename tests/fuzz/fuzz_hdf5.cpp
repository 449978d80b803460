// The HDF5 waveform file and session file readers on arbitrary bytes. libhdf5 reads files by
// name, so the bytes go to a scratch file first; what this target checks is
// our code around the library: every malformed file is one error, never a
// crash, a hang or a record taken half-read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "driver/console.h"
#include "files/session.h"
#include "record/record.h"
#include "scratch.h"

// What this target judges is our code. libhdf5 is not built with the
// sanitizer, so its own reads and writes go unchecked; only its calls into
// the C library were, and those are left unchecked too: libhdf5 1.10 reads a
// few bytes past an attribute message whose lengths disagree, which we can
// neither check first nor mend, and a run that stops there finds nothing of
// ours. (What such a file then hands our reader is still checked: a stray
// text reference is refused by the heap check.) Asked for an absurd size (a
// header's length field), libhdf5 gets no memory from the C library and
// reports the file as damaged; the sanitizer's allocator would end the run
// instead. On some of those error paths libhdf5 loses a small block, which the
// suite's leak suppressions (tests/lsan.supp) already name.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __asan_default_suppressions() { return "interceptor_via_lib:libhdf5_serial.so\n"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:libhdf5_serial.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Scratch scratch(".h5");
    std::FILE* f = std::fopen(scratch.path.c_str(), "wb");
    if (!f) return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written) return 0;
    console::Capture quiet;
    Record record;
    try {
        record.readRawDataFile(scratch.path);
    } catch (const std::runtime_error&) {
        // A rejected file is a result, not a finding.
    }
    // A session holds records of the same layout in groups of its own.
    try {
        files::openSession(scratch.path);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
