// The run-length screen decoder on arbitrary payloads. The first byte picks
// the image size: the instrument's 800 x 480, or a small one so that runs
// reach the edges quickly.
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "driver/dso.h"
#include "driver/screen.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const Dso dso(nullptr, HostFacts{});  // its colour table
    const bool full = data[0] & 0x80;
    const int width = full ? 800 : 1 + (data[0] & 0x07);
    const int height = full ? 480 : 1 + ((data[0] >> 3) & 0x0F);
    const std::size_t n = size - 1;
    std::unique_ptr<unsigned char[]> exact(new unsigned char[n ? n : 1]);
    if (n) std::memcpy(exact.get(), data + 1, n);
    try {
        decodeRunLengthImage(exact.get(), n, dso.lu_table_array, width, height);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
