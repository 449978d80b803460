// The decode engine on records that korvane-sim writes with bus signals on
// their channels: thresholds with hysteresis, chunking, the decoders' pitfalls,
// stacking, stopping, and requests naming what the decoders lack.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "decode/engine.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

namespace {

// A 3.0A record of `points` samples written by korvane-sim with `bus`
// (its options, e.g. "--signal 1=uart:115200:Hi"); all four channels.
std::shared_ptr<Record> busRecord(const std::string& bus, long long points = 100000) {
    TempDir dir;
    // EXPECT is used because the ASSERT macros work only in functions that return void. A failure
    // here is recorded, but the calling test goes on with whatever record it gets.
    EXPECT_EQ(makeInstrumentFiles(dir.path.string(), "--format 3.0A --points " + std::to_string(points) + " " + bus), 0);
    auto record = std::make_shared<Record>();
    EXPECT_EQ(record->readRawDataFile(dir.file("3.0A-Fast-CH1CH2CH3CH4.csv")), 4);
    return record;
}

decode::Request request(const std::string& stack, std::vector<std::pair<std::string, int>> channels,
                        std::vector<std::string> classes = {}) {
    decode::Request r;
    r.stack = decode::parseStack(stack);
    r.channels.assign(channels.begin(), channels.end());
    r.classes = std::move(classes);
    return r;
}

// Collects annotations in the order the engine reports them. The stop flag stays false, so the run
// goes on to the end of the requested range. The callback holds a reference to the local list,
// which works because run returns only after its last callback.
std::vector<decode::Annotation> decodeAll(const Record& record, const decode::Request& r) {
    std::vector<decode::Annotation> out;
    std::atomic<bool> stop{false};
    decode::Callbacks cb;
    cb.annotation = [&](const decode::Annotation& a) { out.push_back(a); };
    decode::run(record, r, cb, stop);
    return out;
}

// The first texts of the annotations of class `cls`, joined by `sep`.
std::string texts(const std::vector<decode::Annotation>& all, const std::string& cls, const std::string& sep = "") {
    std::string out;
    bool first = true;
    for (const auto& a : all) {
        if (a.cls != cls) continue;
        // at(0) throws for an annotation without texts, so such a result fails the test instead of
        // reading past the end.
        out += (first ? "" : sep) + a.texts.at(0);
        first = false;
    }
    return out;
}

std::size_t count(const std::vector<decode::Annotation>& all, const std::string& cls) {
    std::size_t n = 0;
    // The comparison is evaluated before += and adds 0 or 1.
    for (const auto& a : all) n += a.cls == cls;
    return n;
}

// Whether `decoded` is what a line repeating `text` gives: the text again and again.
bool repeats(const std::string& decoded, const std::string& text) {
    // The index wraps around the text, so "HiHiH" repeats "Hi", while "HiiH" fails at index 2,
    // where "H" is due. A last piece cut short by the end of the record is accepted, an empty
    // result is not. The text itself must not be empty, since its size is the divisor.
    for (std::size_t i = 0; i < decoded.size(); ++i)
        if (decoded[i] != text[i % text.size()]) return false;
    return !decoded.empty();
}

// ---------------------------------------------------------------- comparator

TEST(LogicPacker, HysteresisKeepsTheLevelBetweenTheBounds) {
    // In the first case the level starts low, because 0 lies below the middle of 50. The codes 45,
    // 55 and 45 stay within 40 to 60 and change nothing, 65 raises it, 55 and 45 keep it high, 35
    // drops it, and 59 is not enough to raise it again: 000011100.
    struct Case {
        decode::Threshold t;
        std::vector<std::int16_t> codes;
        std::string levels;
    } cases[] = {
        // Noise inside the band makes no edge; leaving it does.
        {{40, 60}, {0, 45, 55, 45, 65, 55, 45, 35, 59}, "000011100"},
        // A plain threshold: above it is high, on it or below low.
        {{50, 50}, {0, 45, 55, 45, 65, 50, 51, 35, 59}, "001010101"},
        // The first sample sets the level by the band's middle.
        {{40, 60}, {55, 45, 39, 45}, "1100"},
    };
    for (const auto& c : cases) {
        Record r;
        r.ch_list = {"CH1"};
        // With 25 volts per division and 25 steps per division, the bounds in volts compare
        // directly with the sample codes.
        r.vdiv[0] = 25;
        r.steps_per_vdiv = 25;  // one code is one volt
        r.dt[0] = 1;
        r.iWave[0].assign(std::vector<std::int16_t>(c.codes));
        decode::LogicPacker p;
        p.add(r, 0, c.t);
        std::string got;
        std::vector<std::uint8_t> out(1);
        // One sample per chunk: the level carries over between chunks.
        for (std::size_t i = 0; i < c.codes.size(); ++i) {
            p.pack(i, 1, out.data());
            // A single line was added to the packer, so the byte is 0 or 1 and gives the digit
            // when added to '0'.
            got += char('0' + out[0]);
        }
        EXPECT_EQ(got, c.levels);
    }
}

// ---------------------------------------------------------------- UART

struct UartCase {
    // The rate goes both into the simulated signal and into the decoder's option, so the two agree
    // in all cases.
    int baud;
    double noise;
    std::string text;
};

// The cases of this fixture run under the prefix "Rates/", which keeps them apart from the plain
// tests that share the suite name below. Those plain tests do not use the fixture.
class UartDecode : public ::testing::TestWithParam<UartCase> {};

// Noise of up to 20 % of the swing about slow edges decodes cleanly with the
// default threshold (its hysteresis is 20 % wide).
TEST_P(UartDecode, TextComesBackAtEveryRateAndNoise) {
    const auto& c = GetParam();
    // The single quotes keep a text with a space in it, such as "Hello, bus!", together as one
    // option.
    auto rec = busRecord("--signal '1=uart:" + std::to_string(c.baud) + ":" + c.text + "' --bus-noise " +
                         std::to_string(c.noise) + " --bus-edge 0.3");
    // With format=ascii the data texts are characters, which can be compared with the text that
    // was sent. Without it they are hexadecimal.
    const auto all = decodeAll(*rec, request("uart:baudrate=" + std::to_string(c.baud) + ",format=ascii", {{"rx", 0}}));
    const std::string got = texts(all, "rx-data");
    EXPECT_TRUE(repeats(got, c.text)) << got;
    // A result of just "H" would count as a repetition of "Hello", so at least one full text is
    // required as well.
    EXPECT_GE(got.size(), c.text.size());
    EXPECT_EQ(count(all, "rx-warnings"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rates, UartDecode,
                         ::testing::Values(UartCase{9600, 0.0, "Hi"}, UartCase{115200, 0.1, "Hello"},
                                           UartCase{115200, 0.2, "Hello, bus!"}, UartCase{1000000, 0.2, "0123456789"}));

TEST(UartDecode, ChunkBoundariesChangeNothing) {
    auto rec = busRecord("--signal '1=uart:115200:Hello'");
    // No options are given: the decoder's default rate fits the 115200 baud signal.
    auto r = request("uart", {{"rx", 0}});
    const auto whole = decodeAll(*rec, r);
    ASSERT_FALSE(whole.empty());
    // The two sizes cut the signal at different places, also inside bits and frames. Equal first
    // and last values show that sample numbers count from the start of the record and not from the
    // start of a chunk, and that a frame spread over two chunks is reported once.
    for (std::size_t chunk : {997u, 4096u}) {
        r.chunk = chunk;
        const auto pieces = decodeAll(*rec, r);
        // The sizes must match before the loop indexes both lists with the same i.
        ASSERT_EQ(pieces.size(), whole.size()) << chunk;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(pieces[i].first, whole[i].first);
            EXPECT_EQ(pieces[i].last, whole[i].last);
            EXPECT_EQ(pieces[i].texts, whole[i].texts);
        }
    }
}

// A UART line of 10 samples a bit sending `bytes` (8N1 with one idle bit
// between frames), preceded by `lead` levels: the same line as an analog
// slot (0 / 3.3 V) and as logic channel "rx" (bit 2 of its samples).
Record uartLine(const std::vector<int>& lead, const std::string& bytes) {
    std::vector<int> bits = lead;
    for (unsigned char c : bytes) {
        bits.push_back(0);
        for (int i = 0; i < 8; ++i) bits.push_back((c >> i) & 1);
        bits.push_back(1);
        bits.push_back(1);
    }
    Record r;
    r.setDataWidth(7);
    r.dataMode = "Fast";
    const std::size_t n = bits.size() * 10;
    r.points_num = static_cast<long long>(n);
    r.ch_list = {"CH1"};
    r.vdiv[0] = 1;
    r.dt[0] = 1e-7;
    r.hpos[0] = static_cast<double>(n) * 1e-7 / 2;
    r.vunit[0] = "V";
    std::vector<std::int16_t> codes;
    auto data = std::make_shared<LogicBytes>(n);
    for (std::size_t i = 0; i < n; ++i) {
        codes.push_back(static_cast<std::int16_t>(bits[i / 10] ? 3.3 * 3200 : 0));
        data->bytes[i] = static_cast<std::uint8_t>((bits[i / 10] << 2) | 1);
    }
    r.iWave[0].assign(std::move(codes));
    r.logic.names = {"D0", "rx"};
    r.logic.bits = {0, 2};
    r.logic.unitsize = 1;
    r.logic.samples = n;
    r.logic.dt = 1e-7;
    r.logic.data = std::move(data);
    return r;
}

// Nothing is assumed about the line before the record: where it starts low
// (mid-frame, or on a start bit) no frame is made up there, and decoding
// starts with the first whole frame, from an analog slot as from a logic channel.
TEST(UartDecode, NoIdleLevelIsAssumedBeforeTheFirstSample) {
    const struct {
        const char* what;
        std::vector<int> lead;
        std::string bytes, decoded;
    } cases[] = {
        // Low data bits, then the stop bit: the old idle assumption made a frame at sample 0.
        {"the end of a frame", {0, 0, 1}, "OK!", "4F 4B 21"},
        // A start bit at sample 0 has no falling edge: that frame is not whole in the record.
        {"a start bit at sample 0", {}, "\xffOK", "4F 4B"},
        {"idle", {1, 1}, "OK!", "4F 4B 21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Record r = uartLine(c.lead, c.bytes);
        for (const decode::Line line : {decode::Line(0), decode::Line::logicChannel(1)}) {
            auto q = request("uart:baudrate=1000000", {}, {"rx-data", "rx-start", "rx-warnings"});
            q.channels = {{"rx", line}};
            const auto all = decodeAll(r, q);
            ASSERT_FALSE(all.empty());
            EXPECT_GT(all.front().first, 0u);
            EXPECT_EQ(count(all, "rx-warnings"), 0u);
            const std::string data = texts(all, "rx-data", " ");
            EXPECT_EQ(data, c.decoded) << (line.logic ? "logic" : "analog");
        }
    }
}

TEST(UartDecode, TimesFollowTheRecordAndTheRange) {
    auto rec = busRecord("--signal '1=uart:115200:Hello'");
    auto r = request("uart", {{"rx", 0}}, {"rx-data"});
    const auto all = decodeAll(*rec, r);
    ASSERT_GE(all.size(), 10u);
    // The time base of slot 0 turns sample numbers into seconds, so the check ties an annotation's
    // time to its own sample number.
    const auto tb = analysis::timeBase(*rec, 0);
    for (const auto& a : all) {
        EXPECT_DOUBLE_EQ(a.start, tb.time(static_cast<double>(a.first)));
        // The eight data bits.
        EXPECT_NEAR(a.end - a.start, 8 / 115200.0, 2 * tb.dt);
    }
    // From the stop bit before frame 3 (whose annotation starts after its start bit).
    r.times = {all[3].start - 1.4 / 115200, all[7].end + 1e-6};
    // One bit lasts about 8.7 µs, and the range begins 1.4 bits, or 12.2 µs, before the first data
    // bit of frame 3. That takes in the whole start bit and 0.4 of the stop bit ahead of it, so
    // the line is seen high before it falls. With a later start, the falling edge would lie
    // outside the range.
    const auto part = decodeAll(*rec, r);
    // Frames 3 to 7, both included, make five.
    ASSERT_EQ(part.size(), 5u);
    // The sample number is the same as in the full run, so it counts from the start of the record
    // even when decoding begins in its middle.
    EXPECT_EQ(part.front().first, all[3].first);
    EXPECT_EQ(part.back().texts, all[7].texts);
}

// ---------------------------------------------------------------- I2C and SPI

struct I2cCase {
    // What the simulator sends: the address in hexadecimal, with "r" for a read or "n" for an
    // address that is not acknowledged, then a colon and the data bytes.
    std::string sda;
    std::string address, data;  // "address-write: 50", "data-write: A1 B2"
    // Counted over one transfer, address included. "50:A1B2" has three acknowledges, one for the
    // address and one for each byte. In "50r:C3D4" the last byte read is answered with a nack,
    // which gives two and one. "3Cn:A1" ends after the refused address, so it has a single nack
    // and no data.
    std::size_t acks, nacks;
};

class I2cDecode : public ::testing::TestWithParam<I2cCase> {};

TEST_P(I2cDecode, AddressDirectionDataAndAcknowledges) {
    const auto& c = GetParam();
    auto rec = busRecord("--signal 1=i2c-scl --signal 2=i2c-sda:" + c.sda + " --bus-noise 0.2", 20000);
    const auto all = decodeAll(*rec, request("i2c", {{"scl", 0}, {"sda", 1}}));
    // The first transfer only: the record holds several.
    std::vector<decode::Annotation> first;
    // Everything up to the first stop belongs to the first transfer. Without this cut the later
    // transfers would add to the texts and counts.
    for (const auto& a : all) {
        if (a.cls == "stop") break;
        first.push_back(a);
    }
    // The part before the first colon is the annotation class, and the expected text starts two
    // characters after that colon. Colons further on do no harm, because find returns the first
    // one.
    const auto address = c.address.substr(0, c.address.find(':'));
    // The direction and the address share one class, so both texts are joined: "address-write:
    // Address write: 50" leads to the expected "Write Address write: 50".
    EXPECT_EQ(texts(first, address, " "), std::string(address == "address-read" ? "Read " : "Write ") +
                                               c.address.substr(c.address.find(':') + 2));
    if (!c.data.empty()) {
        const auto data = c.data.substr(0, c.data.find(':'));
        EXPECT_EQ(texts(first, data, " "), c.data.substr(c.data.find(':') + 2));
    }
    EXPECT_EQ(count(first, "ack"), c.acks);
    EXPECT_EQ(count(first, "nack"), c.nacks);
    EXPECT_EQ(count(first, "start"), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Transfers, I2cDecode,
    ::testing::Values(I2cCase{"50:A1B2", "address-write: Address write: 50", "data-write: Data write: A1 Data write: B2", 3, 0},
                      I2cCase{"50r:C3D4", "address-read: Address read: 50", "data-read: Data read: C3 Data read: D4", 2, 1},
                      I2cCase{"3Cn:A1", "address-write: Address write: 3C", "", 0, 1}));

// Noise of 20 % of the swing about the slow edges of the clock: the default
// threshold's hysteresis decodes every byte; one plain threshold at the same
// middle makes phantom clock edges, and the bytes come out wrong.
TEST(I2cDecode, HysteresisKeepsNoisyEdgesFromMakingPhantomBits) {
    auto rec = busRecord("--signal 1=i2c-scl --signal 2=i2c-sda:50:A1B2 --bus-noise 0.2 --bus-edge 0.5", 20000);
    auto r = request("i2c", {{"scl", 0}, {"sda", 1}}, {"data-write"});
    const std::string clean = texts(decodeAll(*rec, r), "data-write", " ");
    // The expected start is 29 characters long: two texts of 14 and a space. This has to be right
    // first, otherwise the comparison at the end would prove nothing.
    ASSERT_EQ(clean.substr(0, 29), "Data write: A1 Data write: B2");
    // The band is measured on the clock line over the whole record. It may be missing, so it is
    // checked before it is dereferenced.
    const auto band = decode::stateThreshold(*rec, 0, {0, rec->iWave[0].size()});
    ASSERT_TRUE(band);
    const double middle = (band->low + band->high) / 2;
    // Equal bounds leave no band in which the level is kept, so noise around the middle of an edge
    // flips the level several times.
    r.threshold = decode::Threshold{middle, middle};
    // Just the difference is checked, because which wrong bytes appear depends on the noise.
    EXPECT_NE(texts(decodeAll(*rec, r), "data-write", " "), clean);
}

struct SpiCase {
    int mode;
};

class SpiDecode : public ::testing::TestWithParam<SpiCase> {};

TEST_P(SpiDecode, BothLinesInTheClocksMode) {
    const int mode = GetParam().mode;
    auto rec = busRecord("--signal 1=spi-clk:" + std::to_string(mode) +
                         " --signal 2=spi-mosi:9F0055 --signal 3=spi-miso:FFEF40 --signal 4=spi-cs --bus-noise 0.1");
    // The simulator takes the mode as one number and the decoder as two options: the upper bit is
    // cpol, the lower one cpha. Mode 3 becomes cpol=1,cpha=1.
    const auto all = decodeAll(*rec, request("spi:cpol=" + std::to_string(mode >> 1) + ",cpha=" + std::to_string(mode & 1),
                                             {{"clk", 0}, {"mosi", 1}, {"miso", 2}, {"cs", 3}}));
    // Eight characters hold the first three bytes with their spaces. The pattern repeats after
    // that.
    EXPECT_EQ(texts(all, "mosi-data", " ").substr(0, 8), "9F 00 55");
    EXPECT_EQ(texts(all, "miso-data", " ").substr(0, 8), "FF EF 40");
}

// Both modes sample on the rising clock edge and differ in the level at which the clock rests.
INSTANTIATE_TEST_SUITE_P(Modes, SpiDecode, ::testing::Values(SpiCase{0}, SpiCase{3}));

TEST(StackedDecode, FlashCommandsOnSpi) {
    auto rec = busRecord("--signal 1=spi-clk --signal 2=spi-mosi:9F000000 --signal 3=spi-miso:FFEF4018 --signal 4=spi-cs");
    const auto all = decodeAll(*rec, request("spi/spiflash", {{"clk", 0}, {"mosi", 1}, {"miso", 2}, {"cs", 3}}));
    bool command = false, manufacturer = false;
    for (const auto& a : all) {
        // A stack reports the annotations of all its decoders in one list, so those of the SPI
        // decoder are skipped here. The flash decoder takes 9F on MOSI as the command. The FF on
        // MISO arrives during that command byte and does not count, and EF after it is the
        // manufacturer.
        if (a.decoder != "spiflash") continue;
        command = command || a.texts.at(0) == "Command: Read identification (RDID)";
        manufacturer = manufacturer || a.texts.at(0) == "Manufacturer ID: 0xef";
    }
    EXPECT_TRUE(command);
    EXPECT_TRUE(manufacturer);
}

// ---------------------------------------------------------------- requests

TEST(DecodeRequest, OptionValuesTakeTheTypeOfTheDefault) {
    // "Hi" comes back as "4869", the hexadecimal codes of its two letters, since no format is
    // given. The stack texts also show that options may be separated by commas or by colons.
    auto rec = busRecord("--signal '1=uart:115200:Hi'", 20000);
    // stop_bits defaults to a real number: a whole number given for it is converted, not refused.
    for (const char* stack : {"uart:stop_bits=1", "uart:stop_bits=1.0,data_bits=8", "uart:baudrate=115200:parity=none"})
        EXPECT_EQ(texts(decodeAll(*rec, request(stack, {{"rx", 0}})), "rx-data").substr(0, 4), "4869") << stack;
}

TEST(DecodeRequest, UnknownNamesAreRefusedNamingWhatIsValid) {
    Record empty;
    struct Case {
        std::string stack;
        std::vector<std::pair<std::string, int>> channels;
        std::vector<std::string> classes;
        std::string message;
    } cases[] = {
        {"uartx", {{"rx", 0}}, {}, "unknown decoder 'uartx'; decoders: ac97, "},
        {"uart:baud=9600", {{"rx", 0}}, {}, "uart has no option 'baud'; its options: baudrate, data_bits,"},
        {"uart:data_bits=8.5", {{"rx", 0}}, {}, "uart option data_bits takes one of 5, 6, 7, 8, 9: 8.5"},
        {"uart:baudrate=fast", {{"rx", 0}}, {}, "uart option baudrate takes a whole number: fast"},
        {"uart:baudrate", {{"rx", 0}}, {}, "options are given as name=value"},
        {"uart:baudrate=0", {{"rx", 0}}, {}, "uart option baudrate takes a whole number above 0: 0"},
        {"uart:baudrate=-1", {{"rx", 0}}, {}, "uart option baudrate takes a whole number above 0: -1"},
        {"can:nominal_bitrate=0", {{"can_rx", 0}}, {}, "can option nominal_bitrate takes a whole number above 0: 0"},
        {"uart", {{"sda", 0}}, {}, "uart has no channel 'sda'; its channels: rx, tx"},
        {"i2c", {{"scl", 0}}, {}, "i2c needs channel sda (its channels: scl, sda)"},
        {"uart", {{"rx", 0}}, {"data"}, "no decoder of the stack has annotation class 'data'; classes: rx-data,"},
        {"spiflash", {{"clk", 0}}, {}, "spiflash decodes the output of another decoder"},
        {"uart/spiflash", {{"rx", 0}}, {}, "spiflash cannot stack on uart"},
        {"uart", {{"rx", 2}}, {}, "the record has no channel slot 3"},
    };
    for (const auto& c : cases) {
        try {
            decode::Request r;
            r.stack = decode::parseStack(c.stack);
            r.channels.assign(c.channels.begin(), c.channels.end());
            r.classes = c.classes;
            decode::check(empty, r);
            ADD_FAILURE() << c.stack << " was accepted";
        } catch (const decode::InvalidRequest& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// Roles outnumbering the record's four slots (several roles on one channel)
// decode; slots the record lacks and more roles than can be packed are refused
// before any slot is read.
TEST(DecodeRequest, RolesMapOntoTheRecordsSlotsOnly) {
    auto four = busRecord("--signal 1=i2c-scl --signal 2=i2c-sda:50:A1", 20000);
    Record two = *four;
    two.ch_list.resize(2);
    two.iWave[2].clear();
    two.iWave[3].clear();
    const char* roles[] = {"clk", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7"};
    struct Case {
        const Record* record;
        std::vector<int> slots;  // of parallel's roles in order
        std::string message;     // empty: decodes
    } cases[] = {
        {four.get(), {0}, ""},
        {four.get(), {0, 1, 2, 3, 0}, ""},
        {four.get(), {0, 1, 0, 1, 0, 1}, ""},
        {four.get(), {0, 1, 2, 3, 0, 1, 2, 3}, ""},
        {&two, {0, 1, 0, 1, 0, 1, 0, 1}, ""},
        {four.get(), {0, 1, 2, 3, 0, 1, 2, 3, 0}, "at most 8 channels can be decoded together"},
        {four.get(), {0, 4}, "the record has no channel slot 5; its channels: CH1, CH2, CH3, CH4"},
        {four.get(), {0, 1, 2, 3, 100}, "the record has no channel slot 101"},
        {four.get(), {-1}, "the record has no channel"},
        {four.get(), {0, std::numeric_limits<int>::max()}, "the record has no channel slot 2147483648"},
        {&two, {0, 1, 2}, "the record has no channel slot 3; its channels: CH1, CH2"},
        {&two, {1, 0, 1, 0, 1, 0, 3}, "the record has no channel slot 4; its channels: CH1, CH2"},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, int>> channels;
        for (std::size_t k = 0; k < c.slots.size(); ++k) channels.emplace_back(roles[k], c.slots[k]);
        auto r = request("parallel", channels);
        r.threshold = decode::Threshold{1, 1};
        const std::string name = std::to_string(c.slots.size()) + " roles, slot " + std::to_string(c.slots.back());
        try {
            std::atomic<bool> stop{false};
            const auto s = decode::run(*c.record, r, {}, stop);
            EXPECT_EQ(c.message, "") << name << " was accepted";
            EXPECT_EQ(s.samples, c.record->iWave[0].size()) << name;
            EXPECT_EQ(s.thresholds.size(), c.slots.size()) << name;
        } catch (const decode::InvalidRequest& e) {
            EXPECT_NE(c.message, "") << name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << name << ": " << e.what();
        }
    }
    // The decoder with the most channels, every one of them given: refused
    // whole, before the roles meet the record.
    const decode::DecoderInfo* most = nullptr;
    for (const auto& d : decode::catalogue())
        if (d.takesLogic() && (!most || d.channels.size() > most->channels.size())) most = &d;
    ASSERT_TRUE(most);
    ASSERT_GT(most->channels.size(), 8u);
    std::vector<std::pair<std::string, int>> all;
    for (std::size_t k = 0; k < most->channels.size(); ++k)
        all.emplace_back(most->channels[k].id, static_cast<int>(k % 4));
    EXPECT_THROW(decode::checkRoles(request(most->id, all)), decode::InvalidRequest);
    EXPECT_THROW(decode::check(*four, request(most->id, all)), decode::InvalidRequest);
}

// A stacked decoder that raises (rtc8564 has no handler for register 0xDE):
// one line naming the exception, and the annotations given before it stand,
// whichever chunk it comes in.
TEST(DecodeRun, ADecoderThatRaisesKeepsWhatCameBeforeItInOneLine) {
    auto rec = busRecord("--signal 1=i2c-scl --signal 2=i2c-sda:50:DEADBEEF", 200000);
    std::vector<std::vector<decode::Annotation>> runs;
    for (std::size_t chunk : {std::size_t(1) << 20, std::size_t(3000)}) {
        auto r = request("i2c/rtc8564", {{"scl", 0}, {"sda", 1}});
        r.chunk = chunk;
        std::vector<decode::Annotation> got;
        decode::Callbacks cb;
        cb.annotation = [&](const decode::Annotation& a) { got.push_back(a); };
        std::atomic<bool> stop{false};
        try {
            decode::run(*rec, r, cb, stop);
            ADD_FAILURE() << "rtc8564 did not raise";
        } catch (const decode::Error& e) {
            const std::string what = e.what();
            EXPECT_EQ(what, "decoding failed: AttributeError: Calling rtc8564-1 decode() failed: 'Decoder' object has no "
                            "attribute 'handle_reg_0xde'");
        }
        runs.push_back(got);
    }
    ASSERT_FALSE(runs[0].empty());
    EXPECT_EQ(texts(runs[0], "reg-write"), "Write register DE: AD");
    // The failure is where the decoders stopped: nothing after it.
    EXPECT_EQ(runs[0].back().cls, "reg-write");
    ASSERT_EQ(runs[1].size(), runs[0].size());
    for (std::size_t i = 0; i < runs[0].size(); ++i) EXPECT_EQ(runs[1][i].first, runs[0][i].first) << i;
}

// A fast bus gives many annotations a chunk: the chunks shrink so that what
// is held until a chunk is done stays bounded, and the annotations are those
// of one long chunk.
TEST(DecodeRun, ChunksShrinkWhereAnnotationsComeThick) {
    auto rec = busRecord("--signal '1=uart:2000000:The quick brown fox jumps over the lazy dog'", 1000000);
    auto r = request("uart:baudrate=2000000", {{"rx", 0}});
    const auto whole = decodeAll(*rec, r);
    r.chunk = 250000;
    std::vector<std::size_t> perChunk{0};
    std::vector<std::uint64_t> steps;
    std::vector<decode::Annotation> got;
    decode::Callbacks cb;
    cb.annotation = [&](const decode::Annotation& a) {
        got.push_back(a);
        ++perChunk.back();
    };
    cb.progress = [&](std::uint64_t done, std::uint64_t) {
        steps.push_back(done);
        perChunk.push_back(0);
    };
    std::atomic<bool> stop{false};
    decode::run(*rec, r, cb, stop);
    ASSERT_GT(whole.size(), 20000u);
    ASSERT_EQ(got.size(), whole.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i].first, whole[i].first) << i;
    ASSERT_GT(steps.size(), 6u);
    EXPECT_LT(steps[3] - steps[2], 250000u);
    for (std::size_t k = 3; k < perChunk.size(); ++k) EXPECT_LE(perChunk[k], 3 * 4096u) << k;
}

// ---------------------------------------------------------------- stop and job

TEST(DecodeRun, StopsBetweenChunks) {
    auto rec = busRecord("--signal '1=uart:115200:Hello'");
    auto r = request("uart", {{"rx", 0}});
    // A tenth of the record's 100000 samples, so there are seven more chunks to go when the flag
    // is set.
    r.chunk = 10000;
    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> progress;
    decode::Callbacks cb;
    cb.progress = [&](std::uint64_t done, std::uint64_t total) {
        progress.push_back(done);
        EXPECT_EQ(total, rec->iWave[0].size());
        // The flag is set from within the progress callback. The chunk just reported counts as
        // done, and the run ends before the next one: the summary and the last progress value both
        // say 30000.
        if (done >= 30000) stop = true;
    };
    const auto s = decode::run(*rec, r, cb, stop);
    EXPECT_TRUE(s.stopped);
    EXPECT_EQ(s.samples, 30000u);
    EXPECT_EQ(progress, (std::vector<std::uint64_t>{10000, 20000, 30000}));
}

TEST(DecodeJob, RunsOnItsOwnThreadAndEndsOnce) {
    auto rec = busRecord("--signal '1=uart:115200:Hello'");
    std::mutex m;
    std::condition_variable cv;
    int ends = 0;
    std::string failure;
    std::size_t annotations = 0;
    decode::Callbacks cb;
    // The counter has no lock. It is written on the job's thread and compared there with the
    // summary, and the test reads it only after the job has been destroyed.
    cb.annotation = [&](const decode::Annotation&) { ++annotations; };
    {
        decode::Job job(rec, request("uart", {{"rx", 0}}, {"rx-data"}), cb,
                        [&](const decode::Summary* s, const std::string* why) {
                            std::lock_guard<std::mutex> hold(m);
                            ++ends;
                            // Success passes a summary and no message, a failure passes a message.
                            // An empty string after the first job therefore means that it
                            // succeeded.
                            if (why) failure = *why;
                            if (s) {
                EXPECT_EQ(s->annotations, annotations);
            }
                            cv.notify_all();
                        });
        // Declared after the job, so it is destroyed first and gives up the mutex before the job's
        // destructor runs. In the opposite order the destructor could wait for a thread that
        // itself waits for this mutex in the end callback.
        std::unique_lock<std::mutex> hold(m);
        // The condition is tested before waiting, so an end that was signalled earlier is not
        // missed. The time limit keeps a job that does not end from blocking the test at this
        // point.
        cv.wait_for(hold, std::chrono::seconds(60), [&] { return ends > 0; });
    }
    EXPECT_EQ(ends, 1);
    EXPECT_EQ(failure, "");
    EXPECT_GE(annotations, 10u);
    // A failing job reports its failure once, as the message.
    ends = 0;
    {
        // A copy, so the samples of the first record stay as they are. With all codes at 0 there
        // are no two levels to place a threshold between.
        auto flat = std::make_shared<Record>(*rec);
        flat->iWave[0].assign(std::vector<std::int16_t>(flat->iWave[0].size(), 0));
        // There is no lock and no wait here: the checks below rely on the job's destructor
        // returning only after the end callback has run.
        decode::Job job(flat, request("uart", {{"rx", 0}}), {}, [&](const decode::Summary*, const std::string* why) {
            ++ends;
            if (why) failure = *why;
        });
    }
    EXPECT_EQ(ends, 1);
    EXPECT_NE(failure.find("CH1 has no two levels"), std::string::npos) << failure;
}

}  // namespace
