// Run-length RGB565 screen decoding, usable on any payload (the driver's
// ImageDecode, the simulator, benchmarks).
#pragma once

#include <QImage>

#include <array>
#include <cstddef>
#include <cstdint>

// RGB565 -> RGB888 lookup, one entry of three components per pixel value.
using ColourTable = std::array<std::array<std::uint8_t, 3>, 65536>;

// Expands a payload of little-endian 16-bit (run, value) word pairs into a
// width x height RGB888 image through the colour table (Dso::lu_table_array). Throws std::runtime_error
// on an odd byte count, fewer than two words, or a stream that does not fill
// the image exactly; a run that would pass the end stops the decoding before
// anything is written outside the image. A trailing odd word is ignored.
QImage decodeRunLengthImage(const unsigned char* payload, std::size_t bytes, const ColourTable& lu_table_array,
                            int width = 800, int height = 480);

#include <string>

// The Pi's display path shows the frame upside down: the decoded image is
// flipped on a "pi" host and flipped back for files. The flip is its own inverse,
// so this one function serves both directions.
QImage hostOrientation(const QImage& image, const std::string& osname);
