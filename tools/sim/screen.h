#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sim {

constexpr int kScreenWidth = 800;
constexpr int kScreenHeight = 480;

// The instrument's screen as RGB565 pixels, rows top first: graticule, menu
// boxes and the traces of the displayed channels.
std::vector<uint16_t> drawScreen(const std::array<bool, 4>& display, int channels);

// Run-length form sent for a screen copy: little-endian (run, pixel) word pairs.
// With `pixels` below the screen size only that many pixels are coded.
std::vector<uint8_t> runLengthEncode(const std::vector<uint16_t>& screen, std::size_t pixels);

}  // namespace sim
