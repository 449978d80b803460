// Colour table and run-length screen decoding.
#include <gtest/gtest.h>

#include "driver/console.h"
#include "driver/dso.h"
#include "driver/screen.h"
#include "driver/test_fixtures.h"

namespace {

using Rgb = std::array<std::uint8_t, 3>;
constexpr int kW = 800, kH = 480;
constexpr std::size_t kPixels = std::size_t(kW) * kH;

struct Pair {
    std::uint32_t run;
    std::uint16_t value;
};

// Appends the low 16 bits of w, low byte first; higher bits are dropped. A run of 65536 would
// therefore be written as 0, so callers must keep runs at 65535 or less.
void word(std::string& s, std::uint32_t w) {
    s += static_cast<char>(w & 0xFF);
    s += static_cast<char>((w >> 8) & 0xFF);
}

// Each pair becomes four bytes, the run before the value: {800, 0xF800} gives 20 03 00 F8. The
// total is not checked here, so the same helper can build streams that are too short or too long.
std::string stream(const std::vector<Pair>& pairs) {
    std::string s;
    for (const Pair& p : pairs) {
        word(s, p.run);
        word(s, p.value);
    }
    return s;
}

// Pairs of at most 65535 pixels that fill `count` pixels with one value.
std::vector<Pair> fill(std::size_t count, std::uint16_t value) {
    std::vector<Pair> pairs;
    for (; count > 0;) {
        // A whole screen is 384000 pixels and so takes six pairs: five runs of 65535 and a last
        // one of 56325. A count of 0 gives no pairs.
        std::uint32_t run = static_cast<std::uint32_t>(std::min<std::size_t>(count, 65535));
        pairs.push_back({run, value});
        count -= run;
    }
    return pairs;
}

// Steps three bytes per pixel, so the image must be Format_RGB888 and x and y must lie inside it.
// Going through constScanLine keeps any padding at the end of a row out of the arithmetic.
Rgb pixel(const QImage& im, int x, int y) {
    const uchar* p = im.constScanLine(y) + 3 * x;
    return {p[0], p[1], p[2]};
}

// Puts a screen block in inBuffer through a transfer, as an image capture does.
void transfer(Dso& dso, ScriptedSession& s, const std::string& payload) {
    s.serveBytes(fixtures::block(payload));
    console::Capture quiet;
    dso.getBlockData();
}

}  // namespace

// Each colour field moves to the top of its byte with zeros below it: full red 31 becomes 248,
// full green 63 becomes 252. 0x0821 has a one in each field and so gives {8, 4, 8}.
TEST(ColourTable, MapsRgb565WithoutBitReplication) {
    const Dso dso(nullptr, fixtures::unixHost());
    struct Case {
        std::uint16_t v;
        Rgb rgb;
    } cases[] = {
        {0x0000, {0, 0, 0}},       {0xF800, {248, 0, 0}},     {0x07E0, {0, 252, 0}},
        {0x001F, {0, 0, 248}},     {0xFFFF, {248, 252, 248}}, {0x0821, {8, 4, 8}},
    };
    for (const auto& c : cases) EXPECT_EQ(dso.lu_table_array[c.v], c.rgb) << std::hex << c.v;
}

TEST(ScreenDecode, RunsExpandRowByRow) {
    const Dso dso(nullptr, fixtures::unixHost());
    struct Case {
        const char* what;
        std::string payload;
        Rgb topLeft, secondRow, bottomRight;
    };
    // First row red, one pixel green at the start of row 2, the rest blue.
    std::vector<Pair> rows = {{800, 0xF800}, {0, 0x07E0}, {1, 0x07E0}};
    // The runs must add up to the screen exactly: 800 + 0 + 1 leaves 383199 pixels for blue. If
    // the zero run painted even one pixel, the total would be one too many.
    for (const Pair& p : fill(kPixels - 801, 0x001F)) rows.push_back(p);
    const std::vector<Case> cases = {
        {"several pairs of one value: uniform", stream(fill(kPixels, 0xFFFF)), {248, 252, 248}, {248, 252, 248},
         {248, 252, 248}},
        {"zero run adds nothing; rows in order", stream(rows), {248, 0, 0}, {0, 252, 0}, {0, 0, 248}},
        {"a trailing odd word is ignored",
         [] {
             std::string s = stream(fill(kPixels, 0x0000));
             // The screen is already full here, so this word is a run length with no value after
             // it.
             word(s, 7);
             return s;
         }(),
         {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QImage im = decodeRunLengthImage(reinterpret_cast<const unsigned char*>(c.payload.data()), c.payload.size(),
                                         dso.lu_table_array);
        ASSERT_EQ(im.width(), kW);
        ASSERT_EQ(im.height(), kH);
        EXPECT_EQ(im.format(), QImage::Format_RGB888);
        EXPECT_EQ(pixel(im, 0, 0), c.topLeft);
        EXPECT_EQ(pixel(im, 799, 0), c.topLeft);
        EXPECT_EQ(pixel(im, 0, 1), c.secondRow);
        EXPECT_EQ(pixel(im, 799, 479), c.bottomRight);
    }
}

TEST(ScreenDecode, BadStreamsThrowAndKeepThePreviousImage) {
    struct Case {
        const char* what;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"odd number of bytes", stream(fill(kPixels, 1)) + "x"},
        {"fewer than two words", "\x05\x00"},
        {"empty", ""},
        {"one pixel short", stream(fill(kPixels - 1, 1))},
        {"one pixel too many", stream(fill(kPixels + 1, 1))},
        // Far past the screen: must stop before writing outside the image.
        {"runs far past the screen", stream(fill(kPixels * 40, 1))},
    };
    fixtures::Connected k;
    // The earlier image differs from a decoded screen in size as well as colour, so a decode that
    // replaced it before throwing would show up in the comparison.
    QImage previous(2, 2, QImage::Format_RGB888);
    previous.fill(Qt::red);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        k.dso->im = previous;
        transfer(*k.dso, *k.s, c.payload);
        EXPECT_THROW(k.dso->ImageDecode(), std::runtime_error);
        ASSERT_TRUE(k.dso->im);
        EXPECT_EQ(*k.dso->im, previous);
    }
}

TEST(ScreenDecode, FirstRowAtTheBottomOnlyOnPi) {
    std::vector<Pair> pairs = {{800, 0xF800}};
    for (const Pair& p : fill(kPixels - 800, 0x0000)) pairs.push_back(p);
    const std::string payload = stream(pairs);
    struct Case {
        HostFacts host;
        int redRow;
    } cases[] = {{{true, "raspberrypi", "6.1"}, 479}, {{true, "lab", "6.1"}, 0}, {{false, "pc", "10"}, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host.nodeName);
        fixtures::Connected k(c.host, "TCPIP0::h::3000::SOCKET");
        transfer(*k.dso, *k.s, payload);
        k.dso->ImageDecode();
        ASSERT_TRUE(k.dso->im);
        EXPECT_EQ(k.dso->im->size(), QSize(kW, kH));
        EXPECT_EQ(pixel(*k.dso->im, 400, c.redRow), (Rgb{248, 0, 0}));
        // The opposite edge must be black, which tells a flipped image from one with red at both
        // edges.
        EXPECT_EQ(pixel(*k.dso->im, 400, 479 - c.redRow), (Rgb{0, 0, 0}));
    }
}

TEST(ScreenDecode, NothingTransferredIsAnError) {
    Dso dso(nullptr, fixtures::unixHost());
    EXPECT_THROW(dso.ImageDecode(), std::runtime_error);
    EXPECT_FALSE(dso.im);
}
