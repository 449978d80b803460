/*
 * Paints a simulated oscilloscope picture into memory and packs it for transfer. drawScreen lays
 * down the bars, menu boxes and graticule first and the displayed traces last, so a higher channel
 * covers a lower one where they cross. All drawing ends in Canvas::set, which drops pixels outside
 * the screen. runLengthEncode then works on finished pixels and keeps no state between calls.
 */
#include "screen.h"

#include "signals.h"

#include <algorithm>
#include <cmath>

namespace sim {
namespace {

// Keeps the top 5, 6 and 5 bits of components in 0 to 255: (255, 255, 0) gives 0xf800 | 0x07e0 =
// 0xffe0.
constexpr uint16_t rgb565(int r, int g, int b) {
    return uint16_t(((r & 0xf8) << 8) | ((g & 0xfc) << 3) | (b >> 3));
}

constexpr uint16_t kTraceColour[4] = {rgb565(255, 255, 0), rgb565(0, 255, 255),
                                      rgb565(255, 0, 255), rgb565(0, 255, 0)};
constexpr uint16_t kBar = rgb565(40, 40, 48);
constexpr uint16_t kMenu = rgb565(72, 72, 88);
constexpr uint16_t kGrid = rgb565(96, 96, 96);
constexpr uint16_t kAxis = rgb565(160, 160, 160);

// Graticule: ten divisions of 70 px across, eight of 50 px down.
constexpr int kLeft = 0, kTop = 30, kDivW = 70, kDivH = 50;
// 700 by 400 pixels, which leaves 100 columns at the right for the menu and 50 rows below for the
// channel boxes.
constexpr int kGridW = 10 * kDivW, kGridH = 8 * kDivH;

struct Canvas {
    std::vector<uint16_t> px = std::vector<uint16_t>(kScreenWidth * kScreenHeight, 0);
    void set(int x, int y, uint16_t c) {
        if (x >= 0 && x < kScreenWidth && y >= 0 && y < kScreenHeight) px[y * kScreenWidth + x] = c;
    }
    void fill(int x0, int y0, int w, int h, uint16_t c) {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) set(x, y, c);
    }
    void frame(int x0, int y0, int w, int h, uint16_t c) {
        fill(x0, y0, w, 1, c);
        fill(x0, y0 + h - 1, w, 1, c);
        fill(x0, y0, 1, h, c);
        fill(x0 + w - 1, y0, 1, h, c);
    }
};

void drawGraticule(Canvas& c) {
    for (int d = 1; d < 10; ++d)
        for (int y = kTop; y < kTop + kGridH; y += 5) c.set(kLeft + d * kDivW, y, kGrid);
    for (int d = 1; d < 8; ++d)
        for (int x = kLeft; x < kLeft + kGridW; x += 5) c.set(x, kTop + d * kDivH, kGrid);
    const int cx = kLeft + kGridW / 2, cy = kTop + kGridH / 2;
    for (int x = kLeft; x < kLeft + kGridW; x += kDivW / 5) c.fill(x, cy - 2, 1, 5, kAxis);
    for (int y = kTop; y < kTop + kGridH; y += kDivH / 5) c.fill(cx - 2, y, 5, 1, kAxis);
    c.frame(kLeft, kTop, kGridW, kGridH, kAxis);
}

void drawTrace(Canvas& c, int ch) {
    // Indexed without the wrapping that channelSetup does, so ch has to be 1 to 4.
    const uint16_t colour = kTraceColour[ch - 1];
    const double pos = channelSetup(ch).posDiv;
    const int cy = kTop + kGridH / 2;
    // The seed depends on the channel alone, so each redraw starts the noise from the same state.
    uint64_t noise = 0x2545f4914f6cdd1dULL * uint64_t(ch);
    int previous = -1;
    for (int x = 1; x < kGridW - 1; ++x) {
        double div = valueDiv(ch, double(x) / kGridW, noise) + pos;
        // Rows grow downwards, hence the minus: channel 1 peaks at 2 + 1 = 3 divisions, row 230 -
        // 150 = 80. The clamp keeps the trace inside the frame, on rows 31 to 428.
        int y = std::clamp(int(std::lround(cy - div * kDivH)), kTop + 1, kTop + kGridH - 2);
        int from = previous < 0 ? y : previous;
        // Joins the previous row to this one, so the steep edges of a square wave stay connected.
        // The first column has no predecessor and gets a single pixel.
        for (int yy = std::min(from, y); yy <= std::max(from, y); ++yy) c.set(kLeft + x, yy, colour);
        previous = y;
    }
    // Ground marker at the left edge, a small arrow.
    int gy = int(std::lround(cy - pos * kDivH));
    // The columns shrink from 11 pixels to 1, so the tip points right at row gy.
    for (int i = 0; i < 6; ++i) c.fill(kLeft + 1 + i, gy - (5 - i), 1, 2 * (5 - i) + 1, colour);
}

}  // namespace

std::vector<uint16_t> drawScreen(const std::array<bool, 4>& display, int channels) {
    Canvas c;
    c.fill(0, 0, kScreenWidth, kTop, kBar);
    c.fill(0, kTop + kGridH, kScreenWidth, kScreenHeight - kTop - kGridH, kBar);
    for (int i = 0; i < 5; ++i) c.fill(kGridW + 8, kTop + 6 + i * 80, kScreenWidth - kGridW - 16, 68, kMenu);
    drawGraticule(c);
    for (int ch = 1; ch <= channels; ++ch) {
        // Channel boxes in the bottom bar: filled when the trace is on.
        int x = 20 + (ch - 1) * 150, y = kTop + kGridH + 12;
        if (display[ch - 1])
            c.fill(x, y, 120, 26, kTraceColour[ch - 1]);
        else
            c.frame(x, y, 120, 26, kTraceColour[ch - 1]);
    }
    for (int ch = 1; ch <= channels; ++ch)
        if (display[ch - 1]) drawTrace(c, ch);
    // px is a member of the local canvas, so without the move the whole picture would be copied.
    return std::move(c.px);
}

std::vector<uint8_t> runLengthEncode(const std::vector<uint16_t>& screen, std::size_t pixels) {
    std::vector<uint8_t> out;
    pixels = std::min(pixels, screen.size());
    auto word = [&out](unsigned w) {
        out.push_back(uint8_t(w & 0xff));
        out.push_back(uint8_t(w >> 8));
    };
    // A run stops at 0xffff to fit its 16-bit word; 70000 equal pixels become runs of 65535 and
    // 4465. No pixels give an empty result.
    for (std::size_t i = 0; i < pixels;) {
        std::size_t run = 1;
        while (i + run < pixels && run < 0xffff && screen[i + run] == screen[i]) ++run;
        word(unsigned(run));
        word(screen[i]);
        i += run;
    }
    return out;
}

}  // namespace sim
