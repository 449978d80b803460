// The colour lookup table and the run-length screen decoder.
#include "driver/screen.h"

#include <cstring>
#include <stdexcept>

#include "driver/console.h"
#include "driver/errors.h"
#include "driver/dso.h"

// Turns a received run-length block into a displayable QImage. generate_lut() fills the table that
// maps each 16-bit pixel value to three colour bytes, and must run before ImageDecode(), which
// cuts the payload out of inBuffer and decodes it through that table. The decoder throws on a
// malformed payload, so im is replaced only after a complete decode.
void Dso::generate_lut() {
    // No low-bit replication: the all-ones pixel is 248, 252, 248.
    for (std::uint32_t v = 0; v < 65536; ++v) {
        // The masks keep 5, 6 and 5 bits: 0x07E0 gives 0, 252, 0.
        lu_table_array[v] = {static_cast<std::uint8_t>((v >> 8) & 248), static_cast<std::uint8_t>((v >> 3) & 252),
                             static_cast<std::uint8_t>((v << 3) & 248)};
    }
}

namespace {

// Writes `count` copies of one 3-byte pixel: one pixel, then doubling copies.
void fillPixels(std::uint8_t* dst, std::size_t count, const std::array<std::uint8_t, 3>& rgb) {
    if (count == 0) return;
    std::memcpy(dst, rgb.data(), 3);
    std::size_t done = 1;
    // For five pixels the copies are 1, 2, then 1. n never exceeds done, so source and destination
    // cannot overlap, as memcpy requires.
    while (done < count) {
        std::size_t n = std::min(done, count - done);
        std::memcpy(dst + 3 * done, dst, 3 * n);
        done += n;
    }
}

}  // namespace

QImage decodeRunLengthImage(const unsigned char* payload, std::size_t bytes, const ColourTable& lu_table_array,
                            int width, int height) {
    if (bytes % 2 != 0)
        throw ProtocolError(console::format("Screen image has an odd length of %zu bytes", bytes));
    const std::size_t words = bytes / 2;
    if (words < 2) throw ProtocolError("Screen image holds no run-length pair");
    const std::size_t pairs = words / 2;  // a trailing odd word is ignored

    QImage image(width, height, QImage::Format_RGB888);
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t total = w * static_cast<std::size_t>(height);
    std::size_t pos = 0;  // pixels written so far
    for (std::size_t k = 0; k < pairs; ++k) {
        const unsigned char* p = payload + 4 * k;
        // Joined bytewise, so host byte order and alignment do not matter: 20 03 00 F8 is 800
        // pixels of 0xF800.
        std::size_t run = static_cast<std::size_t>(p[0] | (p[1] << 8));
        const std::uint16_t value = static_cast<std::uint16_t>(p[2] | (p[3] << 8));
        // pos never exceeds total, so the subtraction cannot wrap.
        if (run > total - pos)
            throw ProtocolError(
                console::format("Screen image runs past %d x %d pixels (pair %zu)", width, height, k));
        const std::array<std::uint8_t, 3>& rgb = lu_table_array[value];
        // Rows may be padded, so a run is filled row piece by row piece.
        while (run > 0) {
            const std::size_t row = pos / w, col = pos % w;
            // At width 800, a run of 25 from pos 790 splits into 10 and 15.
            const std::size_t n = std::min(run, w - col);
            fillPixels(image.scanLine(static_cast<int>(row)) + 3 * col, n, rgb);
            pos += n;
            run -= n;
        }
    }
    // A new QImage is uninitialised, so a short stream would leave arbitrary pixels.
    if (pos != total)
        throw ProtocolError(console::format("Screen image holds %zu pixels instead of %d x %d", pos, width,
                                                 height));
    return image;
}

QImage hostOrientation(const QImage& image, const std::string& osname) {
    // Flips top to bottom only; left and right stay.
    return osname == "pi" ? image.mirrored(false, true) : image;
}

void Dso::ImageDecode() {
    if (!headerlen || inBuffer.size() < static_cast<std::size_t>(*headerlen) + 1)
        throw std::runtime_error("No screen image block has been transferred");
    const auto* payload = reinterpret_cast<const unsigned char*>(inBuffer.data()) + *headerlen;
    // Leaves out the block's last byte: 19 bytes with a 10-byte header give 8, two pairs. The size
    // check above keeps this from wrapping.
    const std::size_t bytes = inBuffer.size() - static_cast<std::size_t>(*headerlen) - 1;
    QImage image =
        decodeRunLengthImage(payload, bytes, lu_table_array, screen_width.value_or(800), screen_height.value_or(480));
    im = hostOrientation(image, osname);
}
