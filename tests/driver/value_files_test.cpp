// Files of values for other tools, sigrok sessions (.sr) and WAV: Korvane's
// own come back exactly, other programs' files load with the documented
// defaults, damaged files are refused with one line, and the paths past 4 GB
// (ZIP64, RF64) are taken through their seams without writing 4 GB.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "driver/console.h"
#include "files/formats.h"
#include "files/sr_file.h"
#include "files/wav_file.h"
#include "record/record.h"
#include "record_fixtures.h"

#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/throws.h"

namespace fs = std::filesystem;

namespace {

// Low byte first, with bits above 16 dropped: 0x1234 gives 34 12. le32 builds on this by writing
// its low half before its high half.
std::string le16(unsigned v) { return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }
std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// A WAV file as another program writes it: fmt and data, nothing of ours.
std::string wavBytes(unsigned tag, unsigned channels, std::uint32_t rate, unsigned bits, const std::string& data,
                     std::uint32_t claimedData = 0xFFFFFFFF) {
    // Bytes in one sample frame, over all channels: two channels of 32 bits give 8. The byte rate
    // in the fmt chunk is this times the sample rate.
    const unsigned align = channels * bits / 8;
    std::string fmt = le16(tag) + le16(channels) + le32(rate) + le32(rate * align) + le16(align) + le16(bits);
    // The fmt body is always 16 bytes (2 + 2 + 4 + 4 + 2 + 2). A claimedData of 0xFFFFFFFF means
    // "use the real size"; any other value goes into the data chunk's size field alone, which is
    // how a file that claims too much is made.
    std::string body = "WAVE" + std::string("fmt ") + le32(16) + fmt + "data" +
                       le32(claimedData == 0xFFFFFFFF ? static_cast<std::uint32_t>(data.size()) : claimedData) + data;
    // The RIFF size counts from "WAVE" to the end and leaves out the eight bytes of "RIFF" and the
    // size itself. It comes from the real body even when the data chunk's claim is false.
    return "RIFF" + le32(static_cast<std::uint32_t>(body.size())) + body;
}

std::string floats(const std::vector<float>& v) {
    std::string out(v.size() * 4, '\0');
    std::memcpy(out.data(), v.data(), out.size());  // the test hosts are little-endian
    return out;
}

std::string pcm16(const std::vector<std::int16_t>& v) {
    std::string out;
    // The cast keeps the two's complement bits, so -32768 becomes 0x8000 and is written as 00 80.
    for (auto s : v) out += le16(static_cast<std::uint16_t>(s));
    return out;
}

// Where the body of a top-level chunk of a RIFF file starts (its size field 4 bytes before).
std::size_t chunkBody(const std::string& riff, const std::string& id) {
    // The first chunk follows the 12 bytes of "RIFF", the size and "WAVE". The loop needs a whole
    // 8-byte chunk header to go on and returns npos when none is left.
    for (std::size_t pos = 12; pos + 8 <= riff.size();) {
        // The bytes go through unsigned char because a plain char of 0x80 or more could turn
        // negative and spoil the sum. The top byte is widened to 32 unsigned bits so that its
        // shift cannot reach a sign bit.
        const auto size = static_cast<std::uint32_t>(static_cast<unsigned char>(riff[pos + 4]) |
                                                     static_cast<unsigned char>(riff[pos + 5]) << 8 |
                                                     static_cast<unsigned char>(riff[pos + 6]) << 16 |
                                                     static_cast<std::uint32_t>(static_cast<unsigned char>(riff[pos + 7])) << 24);
        if (riff.compare(pos, 4, id) == 0) return pos + 8;
        // A chunk of odd size is followed by one pad byte that its size does not count, so a
        // 5-byte body moves the position by 14.
        pos += 8 + size + (size % 2);
    }
    return std::string::npos;
}

// Every sample of slot s in the channel's unit.
std::vector<float> valuesOf(const Record& r, int s) { return r.convertWaveform(s, 1); }

// Every file saved here carries a model and a resource, which the round-trip test later looks for
// with readSource.
void save(const std::string& path, const Record& r) {
    console::Capture quiet;
    files::write(path, r, {{"VX2204A", "TCPIP0::127.0.0.1::3000::SOCKET"}, {}, {}});
}

}  // namespace

// ------------------------------------------------------------- round trips

namespace {

struct FileKind {
    std::string format;
    int bits, channels;
    std::size_t samples;
    std::string extension;
};

class ValueFileRoundTrip : public ::testing::TestWithParam<FileKind> {};

}  // namespace

// Saves a capture, reads it back and compares it in two ways: field by field, then through the CSV
// that both records write. The byte-for-byte CSV comparison also catches differences in what is
// derived from the fields.
TEST_P(ValueFileRoundTrip, CapturesComeBackExactlyAndSaveTheSameCsv) {
    const auto p = GetParam();
    TempDir dir;
    const std::string path = dir.file("DS0001." + p.extension);
    const Record out = capturedRecord(p.format, p.bits, p.channels, p.samples);
    save(path, out);

    Record in;
    {
        console::Capture cap;
        ASSERT_EQ(in.readRawDataFile(path), p.channels);
        EXPECT_EQ(cap.out(), "Plotting waveform...\n");
    }
    EXPECT_EQ(in.dataType, p.extension);
    expectSameRecord(in, out);
    // These codes all fit 16 bits, so they must come back in the narrow form although the file
    // holds them as values.
    for (int s = 0; s < p.channels; ++s) EXPECT_FALSE(in.iWave[s].isWide());

    console::Capture quiet;
    out.writeCsvFile(dir.file("direct.csv"));
    in.writeCsvFile(dir.file("back.csv"));
    EXPECT_EQ(readAll(dir.file("back.csv")), readAll(dir.file("direct.csv")));
    // The model comes back from a .sr file, while a .wav gives an empty one.
    EXPECT_EQ(files::readSource(path).model, p.extension == "sr" ? "VX2204A" : "");
}

// The sizes include the edges: records of a single sample, an odd count of 3001 and three channels
// as well as one, two and four.
INSTANTIATE_TEST_SUITE_P(Formats, ValueFileRoundTrip,
                         ::testing::Values(FileKind{"3.0A", 8, 1, 1000, "sr"}, FileKind{"3.0A", 10, 2, 3000, "sr"},
                                           FileKind{"3.0A", 15, 4, 1500, "sr"}, FileKind{"2.0E", 8, 1, 2500, "sr"},
                                           FileKind{"2.0MA", 8, 4, 700, "sr"}, FileKind{"2.0EP", 8, 2, 1, "sr"},
                                           FileKind{"3.0A", 8, 1, 1000, "wav"}, FileKind{"3.0A", 10, 2, 3001, "wav"},
                                           FileKind{"3.0A", 15, 4, 1500, "wav"}, FileKind{"2.0MA", 8, 3, 700, "wav"},
                                           FileKind{"2.0EP", 8, 1, 1, "wav"}),
                         [](const auto& info) {
                             const FileKind& k = info.param;
                             std::string name = k.format + "_" + std::to_string(k.bits) + "bit_" +
                                                std::to_string(k.channels) + "ch_" + std::to_string(k.samples) + "_" + k.extension;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so the dot of the format is replaced: "3.0A" at 8 bits gives
                             // 3_0A_8bit_1ch_1000_sr.
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

TEST(ValueFiles, WideCodesDetailModeAndManyChunksComeBack) {
    TempDir dir;
    Record out = capturedRecord("3.0A", 8, 2, 5);
    // Codes beyond 16 bits (an LSF code less its position), as far as float32
    // values tell neighbouring codes apart (2^22).
    out.iWave[0].assign(std::vector<int32_t>{-40000, 70000, -4194304, 4194303, 0});
    // These codes are handed over as 32-bit integers too, but all of them fit 16 bits, so the
    // record has one slot that needs the wide form and one that does not.
    out.iWave[1].assign(std::vector<int32_t>{-3, 2, 1, 0, 32767});
    out.dataMode = "Detail";
    for (const std::string name : {"wide.sr", "wide.wav"}) {
        SCOPED_TRACE(name);
        save(dir.file(name), out);
        const Record in = load(dir.file(name));
        expectSameRecord(in, out);
        EXPECT_TRUE(in.iWave[0].isWide());
    }
    // A record split over many analog-1-N-M members, as sigrok writes long captures.
    const Record big = capturedRecord("3.0A", 10, 3, 10007);
    srfile::Options small;
    // 10007 samples in chunks of 1000 make eleven members per channel, the last with 7 samples.
    // With more than nine members, reading them in alphabetical order would put chunk 10 before
    // chunk 2 and mix up the samples.
    small.chunkSamples = 1000;
    srfile::write(dir.file("chunks.sr"), big, {}, {}, small);
    expectSameRecord(load(dir.file("chunks.sr")), big);
}

TEST(ValueFiles, ARateThatIsNoWholeNumberOfHertzIsRoundedInTheFileWithOneLine) {
    TempDir dir;
    Record r = capturedRecord("2.0E", 8, 1, 100);
    r.dt[0] = 3e-7;  // 3333333.33 Hz
    for (const std::string name : {"r.sr", "r.wav"}) {
        SCOPED_TRACE(name);
        console::Capture cap;
        files::write(dir.file(name), r);
        EXPECT_EQ(cap.out(), "Sample rate 3.33333e+06 Hz rounded to 3333333 Hz in " + dir.file(name) + ".\n");
        // The period must be exactly 3e-7. One worked out from the rounded rate would be 1 /
        // 3333333, which is a different number.
        EXPECT_EQ(load(dir.file(name)).dt[0], 3e-7);  // the description keeps the period
    }
    // The sample rate is at byte 24: 12 bytes of RIFF header, 8 of the fmt chunk's header, then 2
    // each for the tag and the channel count.
    EXPECT_EQ(readAll(dir.file("r.wav")).substr(24, 4), le32(3333333));

    // Rates a WAV cannot give are refused before a file is made.
    r.dt[0] = 1e-10;
    // A period of 1e-10 s is a rate of 10 GHz, beyond 4294967295, the largest the header's 32-bit
    // field can hold.
    EXPECT_TRUE(throwsOneLine([&] { save(dir.file("fast.wav"), r); }, "Failed to save " + dir.file("fast.wav") + ": its sample rate"));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"r.sr", "r.wav"}));
}

// ------------------------------------------------------------- other programs' files

TEST(ValueFiles, AnotherProgramsWavLoadsWithTheDocumentedDefaults) {
    TempDir dir;
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::vector<float>> values;  // per channel
    };
    // Samples of the channels alternate in the file, so the six floats of float.wav are three
    // frames: channel 1 takes the first, third and fifth, channel 2 the others. PCM values are
    // divided by full scale, 32768 for 16 bits and 128 for 8.
    const std::vector<Case> cases = {
        {"float.wav", wavBytes(3, 2, 48000, 32, floats({0.5f, -1.0f, 0.25f, 2.0f, -0.125f, 0.0f})),
         {{0.5f, 0.25f, -0.125f}, {-1.0f, 2.0f, 0.0f}}},
        {"pcm.wav", wavBytes(1, 1, 8000, 16, pcm16({0, 16384, -32768, 32767})), {{0.0f, 0.5f, -1.0f, 32767 / 32768.0f}}},
        // 8-bit PCM is unsigned: 128 is 0 V, 0 is -1 V.
        {"pcm8.wav", wavBytes(1, 2, 8000, 8, std::string("\x80\x00\xc0\xff\x00\x40", 6)),
         {{0.0f, 0.5f, -1.0f}, {-1.0f, 127 / 128.0f, -0.5f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(dir.file(c.name), c.bytes);
        const Record r = load(dir.file(c.name));
        ASSERT_EQ(r.channelCount(), c.values.size());
        // The rate is not part of the case; it follows from the name, so a new case must begin
        // with "pcm" if its file is made at 8000 Hz.
        const double rate = std::string(c.name).rfind("pcm", 0) == 0 ? 8000 : 48000;
        EXPECT_EQ(r.steps_per_vdiv, 3200);  // 15 bits
        for (std::size_t s = 0; s < c.values.size(); ++s) {
            SCOPED_TRACE(s);
            EXPECT_EQ(r.ch_list[s], "CH" + std::to_string(s + 1));
            EXPECT_EQ(r.vunit[s], "V");
            EXPECT_EQ(r.dt[s], 1.0 / rate);
            EXPECT_EQ(r.vpos[s], 0.0);
            // hpos lies half the record after the first sample, so taking half the length away
            // must leave 0. For float.wav that is 3 samples at 48000 Hz, or 31.25 microseconds.
            EXPECT_DOUBLE_EQ(r.hpos[s] - c.values[s].size() * r.dt[s] / 2, 0.0);  // t0 = 0
            float largest = 0;
            for (float v : c.values[s]) largest = std::max(largest, std::fabs(v));
            EXPECT_GE(4 * r.vdiv[s], largest);  // the largest value is on screen
            // With the check above, this pins the scale from both sides: four divisions must hold
            // the largest value with less than 0.1 % to spare. A largest value of 2 V gives
            // between 0.5 and 0.5005 V per division.
            EXPECT_LT(4 * r.vdiv[s], largest * 1.001);
            const auto got = valuesOf(r, static_cast<int>(s));
            ASSERT_EQ(got.size(), c.values[s].size());
            // The values were turned into whole codes, so they may be off by up to one code step,
            // which is the scale divided by 3200.
            for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.values[s][i], r.vdiv[s] / 3200) << i;
            // 27 is the length of a captured header too: 24 entries from the instrument, the mode,
            // the data bits and the closing label.
            EXPECT_EQ(r.info[s].size(), 27u);
            EXPECT_EQ(r.info[s][0], "Format,3.0A");
        }
        // Saved as CSV, the defaults read back as the same record.
        console::Capture quiet;
        r.writeCsvFile(dir.file("back.csv"));
        expectSameRecord(load(dir.file("back.csv")), r);
    }
}

TEST(ValueFiles, ValuesChangedByAnotherProgramAreReadAsItsFile) {
    TempDir dir;
    const Record out = capturedRecord("2.0E", 8, 1, 100);
    save(dir.file("w.wav"), out);
    std::string bytes = readAll(dir.file("w.wav"));
    const std::size_t data = chunkBody(bytes, "data");
    ASSERT_NE(data, std::string::npos);
    const float odd = 0.123456f;
    // The file is mono float32, so sample 10 starts 40 bytes into the data. The size and the
    // header stay as they were; only the value betrays the change.
    std::memcpy(&bytes[data + 40], &odd, 4);  // sample 10, no longer a whole code times the scale
    writeAll(dir.file("w.wav"), bytes);
    Record in;
    console::Capture cap;
    ASSERT_EQ(in.readRawDataFile(dir.file("w.wav")), 1);
    EXPECT_EQ(cap.out(), dir.file("w.wav") + ": its values differ from what Korvane wrote; read as another program's file\n"
                                             "Plotting waveform...\n");
    // 3200 steps per division is the scale given to other programs' files, which shows that the
    // stored description was set aside.
    EXPECT_EQ(in.steps_per_vdiv, 3200);
    EXPECT_NEAR(valuesOf(in, 0)[10], odd, in.vdiv[0] / 3200);
}

// ------------------------------------------------------------- damaged and unknown files

TEST(ValueFiles, DamagedAndUnknownFilesAreOneErrorNamingTheFile) {
    TempDir dir;
    // The record is large so that the first chunk's compressed data reaches well past the 64 bytes
    // overwritten below.
    const Record r = capturedRecord("3.0A", 8, 2, 300000);
    const std::string goodSr = dir.file("good.sr");
    save(goodSr, r);
    const std::string sr = readAll(goodSr);
    struct Case {
        std::string name, bytes, says;
    };
    // The first analog chunk's deflated data, overwritten in its middle.
    std::string garbled = sr;
    // The first place this name occurs is the member's local header; adding its 12 letters leads
    // to what follows the name.
    const std::size_t chunk = sr.find("analog-1-1-1") + 12;
    // The bytes are replaced and none are added, so the archive's directory still fits and the
    // file opens. The damage shows only when this member is unpacked, and the message can name it.
    for (std::size_t i = 0; i < 64; ++i) garbled[chunk + 2000 + i] = static_cast<char>(0xFF - i);
    const std::string pcm = pcm16({1, 2, 3, 4});
    const std::vector<Case> cases = {
        {"text.sr", "CH1,CH2\r\n1,2\r\n", "not a sigrok session file ("},
        {"truncated.sr", sr.substr(0, sr.size() / 2), "not a sigrok session file ("},
        {"garbled.sr", garbled, "analog-1-1-1 is damaged or truncated ("},
        {"text.wav", "CH1,CH2\r\n1,2\r\n", "not a WAV file (no RIFF/WAVE header)"},
        {"lying.wav", wavBytes(1, 1, 8000, 16, pcm, 1000000),
         "the data chunk claims 1000000 bytes, the file holds 8 after its header (truncated or damaged)"},
        {"mp3.wav", wavBytes(0x55, 1, 8000, 16, pcm), "format tag 0x0055 with 16 bits is not read (IEEE float32, 16-bit and 8-bit PCM are)"},
        {"pcm24.wav", wavBytes(1, 1, 8000, 24, "abcdef"), "format tag 0x0001 with 24 bits is not read (IEEE float32, 16-bit and 8-bit PCM are)"},
        {"six.wav", wavBytes(1, 6, 8000, 16, pcm16(std::vector<std::int16_t>(12))), "6 channels, 1 to 4 are read"},
        {"rate0.wav", wavBytes(1, 1, 0, 16, pcm), "its sample rate is 0"},
        {"odd.wav", wavBytes(1, 2, 8000, 16, pcm.substr(0, 6)), "its data is not a whole number of sample frames"},
        {"empty.wav", wavBytes(3, 1, 8000, 32, ""), "it holds no samples"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        writeAll(path, c.bytes);
        Record rec = capturedRecord("2.0E", 8, 1, 3);  // a refused file leaves the record as it was
        // Every message must begin with the path, so a user who loads several files can tell which
        // one was refused.
        EXPECT_TRUE(throwsOneLine([&] { rec.readRawDataFile(path); }, path + ": " + c.says));
        EXPECT_EQ(rec.iWave[0].size(), 3u);
    }
}

// An odd-sized chunk whose writer left out its pad byte: the next chunk is
// found right after it. A chunk id that is not text is shown byte by byte.
TEST(ValueFiles, AWavWithoutThePadByteOfAnOddChunkLoads) {
    TempDir dir;
    const std::string good = wavBytes(1, 1, 8000, 16, pcm16({1, 2, 3, 4}));
    // The fmt body is 16 bytes long, so this is where the next chunk starts and where the odd one
    // can go in.
    const std::size_t fmtEnd = chunkBody(good, "fmt ") + 16;
    const std::string list = std::string("LIST") + le32(5) + "INFOx";  // odd, and no pad byte after it
    std::string unpadded = good.substr(0, fmtEnd) + list + good.substr(fmtEnd);
    std::string padded = good.substr(0, fmtEnd) + list + '\0' + good.substr(fmtEnd);
    // The extra chunk made both files longer, so the RIFF size at byte 4 is written again as the
    // whole length less 8.
    for (auto* riff : {&unpadded, &padded}) riff->replace(4, 4, le32(static_cast<std::uint32_t>(riff->size() - 8)));
    for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"unpadded.wav", unpadded}, {"padded.wav", padded}}) {
        SCOPED_TRACE(name);
        writeAll(dir.file(name), bytes);
        const Record r = load(dir.file(name));
        ASSERT_EQ(r.iWave[0].size(), 4u);
        // The last sample is checked because a reader that was one byte off would still find four
        // samples, but with wrong values.
        EXPECT_NEAR(valuesOf(r, 0)[3], 4.0 / 32768, 1e-6);
    }
    // The id mixes printable characters with byte 0x12, which the message must show as \x12. The
    // claimed 1000 bytes run past the end whether or not a pad byte is assumed, so no chunk can be
    // found after it.
    std::string garbled = good.substr(0, fmtEnd) + std::string("mt \x12") + le32(1000) + good.substr(fmtEnd);
    writeAll(dir.file("garbled.wav"), garbled);
    Record rec;
    EXPECT_TRUE(throwsOneLine([&] { rec.readRawDataFile(dir.file("garbled.wav")); },
                              dir.file("garbled.wav") + ": the mt \\x12 chunk claims 1000 bytes, more than the file holds"));
}

// ------------------------------------------------------------- saving

TEST(ValueFiles, AFailedSaveLeavesTheOlderFileAndNoTemporaryFile) {
    TempDir dir;
    const Record r = capturedRecord("2.0E", 8, 2, 400000);
    for (const std::string name : {"wave.sr", "wave.wav"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        std::ofstream(path) << "older file";
        {
            // The limit ends with this block, so the same save to the same path can succeed below.
            // That shows the failed attempt left nothing that stands in the way of the next one.
            FileSizeLimit limit(64 * 1024);  // a full disk
            EXPECT_TRUE(throwsOneLine([&] { save(path, r); }, "Failed to save " + path + ": "));
        }
        EXPECT_EQ(readAll(path), "older file");
        save(path, r);
        expectSameRecord(load(path), r);
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"wave.sr", "wave.wav"}));

    // Records that cannot be saved are refused before a file is made.
    Record none;
    EXPECT_TRUE(throwsOneLine([&] { save(dir.file("none.sr"), none); }, "Failed to save " + dir.file("none.sr") + ": there is no waveform data"));
    // This record has a channel with its header and scales but no samples, a different case from
    // the one above, which has no channel at all.
    Record empty = capturedRecord("2.0E", 8, 1, 0);
    EXPECT_TRUE(throwsOneLine([&] { save(dir.file("e.wav"), empty); }, "Failed to save " + dir.file("e.wav") + ": the record holds no samples"));
    EXPECT_TRUE(throwsOneLine([&] { save(dir.file("x.txt"), r); }, "Failed to save " + dir.file("x.txt") + ": the name ends in none of"));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"wave.sr", "wave.wav"}));
}

TEST(ValueFiles, PastFourGigabytesWavIsRf64AndSrHasZip64Headers) {
    TempDir dir;
    const Record r = capturedRecord("3.0A", 10, 2, 5000);
    // The RIFF limit lowered: the same record takes the RF64 path a 4 GB one takes.
    wavaudio::Options rf64;
    // Two channels of 5000 float32 samples are 40000 bytes of data, well over the lowered limit of
    // 1000.
    rf64.riffLimit = 1000;
    wavaudio::write(dir.file("big.wav"), r, {}, {}, rf64);
    const std::string wav = readAll(dir.file("big.wav"));
    EXPECT_EQ(wav.substr(0, 4), "RF64");
    // In RF64 a 32-bit size of 0xFFFFFFFF says that the real one is in the ds64 chunk, which must
    // come first, at byte 12. The data chunk's size, in the four bytes before its body, is marked
    // the same way.
    EXPECT_EQ(wav.substr(4, 4), le32(0xFFFFFFFF));
    EXPECT_EQ(wav.substr(12, 4), "ds64");
    EXPECT_EQ(wav.substr(chunkBody(wav, "data") - 4, 4), le32(0xFFFFFFFF));
    expectSameRecord(load(dir.file("big.wav")), r);
    // Under the limit the file is plain RIFF.
    save(dir.file("small.wav"), r);
    EXPECT_EQ(readAll(dir.file("small.wav")).substr(0, 4), "RIFF");

    // Chunks whose size libzip does not know up front get ZIP64 local headers,
    // as members and archives beyond 4 GB do.
    srfile::Options zip64;
    zip64.zip64Headers = true;
    // 5000 samples in chunks of 2000 give three members per channel, so analog-1-2-3 is the last
    // chunk of the second channel and holds 1000 samples.
    zip64.chunkSamples = 2000;
    srfile::write(dir.file("big.sr"), r, {}, {}, zip64);
    const std::string sr = readAll(dir.file("big.sr"));
    // Finds the member's name first and then searches backwards for the signature that opens a
    // local header, so the offsets below count from that member's own header.
    const std::size_t local = sr.rfind(std::string("PK\3\4", 4), sr.find("analog-1-2-3"));
    ASSERT_NE(local, std::string::npos);
    // In a ZIP local header the name's length is at offset 26 and the name starts at offset 30,
    // with the extra fields right after it. The first extra field must have id 1, which stands for
    // ZIP64.
    const std::size_t nameLen = static_cast<unsigned char>(sr[local + 26]) | static_cast<unsigned char>(sr[local + 27]) << 8;
    EXPECT_EQ(sr.substr(local + 30 + nameLen, 2), le16(1)) << "no ZIP64 extra field";
    expectSameRecord(load(dir.file("big.sr")), r);
}
