// Session files made by other people's instruments (tests/captures) and
// crafted ones as users meet them: every one loads, its channels are chosen
// by number and by name, and it lists and decodes as sigrok-cli does (those
// comparisons skip where sigrok-cli is missing).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/cli_run.h"

namespace {

// Without KORVANE_SOURCE_DIR the path starts at "..", relative to the folder the test program runs
// in.
std::string source(const std::string& relative) {
    const char* dir = std::getenv("KORVANE_SOURCE_DIR");
    return std::string(dir ? dir : "..") + "/" + relative;
}

// The single quotes are part of the result: it goes straight into a shell command and would not
// open as a file name in C++.
std::string capture(const std::string& name) { return "'" + source("tests/captures/" + name) + "'"; }

// A test that uses uart.sr, mixed.sr or another crafted file calls craft() itself first. The files
// are named without a folder, so the commands and the Python scripts have to run in the same one.
class Captures : public CliTest {
protected:
    bool hasSigrokCli() { return shell("sigrok-cli --version >/dev/null 2>&1").status == 0; }
    // sigrok_compare.py's verdict on korvane-cli and sigrok-cli for one file.
    CliRun compare(const std::string& args) {
        return shell("/usr/bin/python3 '" + source("tests/tools/sigrok_compare.py") + "' " + args);
    }
    std::string korvane() { return "'" + buildPath("tools/cli/korvane-cli") + "'"; }

    // Session files written with Python's zipfile as other programs write them.
    void craft() {
        // uart.sr holds 3 leading bits and 4 frames of 11 (start, 8 data bits lowest first, 2 stop
        // bits): 47 bits, 470 samples, 940 bytes. Its first chunk ends at byte 300, sample 150,
        // right after the start bit of the second frame, so that frame can be read only when the
        // chunks are joined. Probes count from 1, hence probe11 for bit 10. In mixed.sr the analog
        // channel is number 13 because 12 probes come before it, and it carries the UART line as 0
        // and 3.3 V. The files from gap.sr on each have one defect.
        CliRun py = python(R"(
import struct, zipfile
def session(name, chunks, device):
    with zipfile.ZipFile(name, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("version", "2")
        z.writestr("metadata", "[global]\nsigrok version=0.5.2\n\n[device 1]\n" + device)
        for member, data in chunks.items():
            z.writestr(member, data)
f = lambda values: struct.pack("<%df" % len(values), *values)
# A UART at 1 Mbaud, 10 samples a bit, on bit 10 of two-byte samples; the record starts
# on the stop bit of a frame and the line low (its data bits), as a capture cut mid-frame.
bits = [0, 0, 1]
for byte in b"OK\x00\x55":
    bits += [0] + [(byte >> i) & 1 for i in range(8)] + [1, 1]
levels = [b for b in bits for _ in range(10)]
words = b"".join(struct.pack("<H", (l << 10) | (0x3 if i % 7 else 0)) for i, l in enumerate(levels))
logic = "capturefile=logic-1\ntotal probes=12\nsamplerate=10 MHz\ntotal analog=0\nunitsize=2\n"
session("uart.sr", {"logic-1-1": words[:300], "logic-1-2": words[300:]},
        logic + "probe1=D0\nprobe2=clock line\nprobe11=uart tx\n")
# Mixed: an analog channel with a blank in its name beside the logic ones, numbered after them.
session("mixed.sr", {"logic-1-1": words, "analog-1-13-1": f([l * 3.3 for l in levels])},
        logic.replace("total analog=0", "total analog=1") + "probe1=D0\nprobe11=uart tx\nanalog13=tx analog\n")
# Nine analog channels: the first four are read.
session("nine.sr", {"analog-1-%d-1" % n: f([n * 0.1] * 20) for n in range(1, 10)},
        "samplerate=1 MHz\ntotal analog=9\n" + "".join("analog%d=A%d\n" % (n, n) for n in range(1, 10)))
session("gap.sr", {"logic-1-1": words[:300], "logic-1-3": words[300:]}, logic + "probe1=D0\n")
session("odd.sr", {"logic-1-1": words[:301]}, logic + "probe1=D0\n")
session("nodata.sr", {}, logic + "probe1=D0\n")
session("badunit.sr", {"logic-1-1": words}, logic.replace("unitsize=2", "unitsize=0") + "probe1=D0\n")
session("empty.sr", {}, "samplerate=1 MHz\n")
)");
        // A failed ASSERT_EQ leaves craft() alone: the calling test still goes on, and is reported
        // as failed.
        ASSERT_EQ(py.status, 0) << py.err;
    }
};

}  // namespace

TEST_F(Captures, ListAsSigrokCliListsThem) {
    if (!hasSigrokCli()) GTEST_SKIP() << "sigrok-cli is not installed";
    craft();
    for (const std::string& file : std::vector<std::string>{capture("RTC.sr"), capture("hantek_6022be_powerup.sr"), capture("mtk3339_8n1_9600.sr"),
                                   capture("sainsmart_dds120_powerup_scl_analog.sr"), std::string("uart.sr"),
                                   std::string("mixed.sr")}) {
        SCOPED_TRACE(file);
        const CliRun r = compare("show " + korvane() + " " + file);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

TEST_F(Captures, DecodeAsSigrokCliDecodesThem) {
    if (!hasSigrokCli()) GTEST_SKIP() << "sigrok-cli is not installed";
    craft();
    // protocol and channels are in korvane-cli's notation, sigrok is the matching decoder setting
    // for sigrok-cli. In the last case the channels differ on purpose: one side decodes the analog
    // copy of the line, the other the logic channel, and the results must still agree. uart.sr can
    // be decoded with and without stop_bits=2 because its frames end in two high bits.
    const struct {
        std::string file, protocol, channels, sigrok;
    } cases[] = {
        {capture("hantek_6022be_powerup.sr"), "i2c", "scl=SCL,sda=SDA", "i2c:scl=SCL:sda=SDA"},
        {capture("sainsmart_dds120_powerup_scl_analog.sr"), "i2c", "scl=SCL,sda=SDA", "i2c:scl=SCL:sda=SDA"},
        // The old session version; the record starts mid-sentence.
        {capture("mtk3339_8n1_9600.sr"), "uart:baudrate=9600", "rx=TX", "uart:baudrate=9600:rx=TX"},
        // Starting on a frame's stop bit: no frame is made up from the low line before it.
        {"uart.sr", "uart:baudrate=1000000", "rx=uart tx", "uart:baudrate=1000000:rx=uart tx"},
        {"uart.sr", "uart:baudrate=1000000:stop_bits=2", "rx=uart tx", "uart:baudrate=1000000:stop_bits=2:rx=uart tx"},
        {"mixed.sr", "uart:baudrate=1000000", "rx=tx analog", "uart:baudrate=1000000:rx=uart tx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.protocol);
        // The crafted names need no quotes and capture() adds its own; the other three are quoted
        // because channel names such as "uart tx" hold a blank.
        const CliRun r = compare("decode " + korvane() + " " + c.file + " '" + c.protocol + "' '" + c.channels + "' '" + c.sigrok + "'");
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
}

TEST_F(Captures, ChannelsAreChosenByNumberOrByName) {
    craft();
    // RTC.sr names its two analog channels SDA and SCL: 2 is SCL, so are "SCL" and "scl".
    for (const std::string& channels : std::vector<std::string>{"2", "SCL", "scl"}) {
        SCOPED_TRACE(channels);
        const CliRun r = cli("measure " + capture("RTC.sr") + " --channels " + channels + " --json");
        EXPECT_EQ(r.status, 0) << r.err;
        // rfind with position 0 tests the start of the text. The key is the file's own spelling,
        // so "2" and "scl" both have to come out as "SCL".
        EXPECT_EQ(r.out.rfind("{\"SCL\": {", 0), 0u) << r.out;
    }
    const CliRun spectrum = cli("spectrum " + capture("RTC.sr") + " s.csv --channel SDA");
    EXPECT_EQ(spectrum.status, 0) << spectrum.err;
    const CliRun i2c = cli("decode " + capture("RTC.sr") + " --protocol i2c --channel scl=2,sda=SDA --annotations address-write");
    EXPECT_EQ(i2c.status, 0) << i2c.err;
    EXPECT_NE(i2c.out.find("i2c address-write Address write: 68"), std::string::npos) << i2c.out;
    const CliRun math = cli("math " + capture("RTC.sr") + " 'SCL - \"SDA\"' m.csv");
    EXPECT_EQ(math.status, 0) << math.err;
    // A name with a blank needs double quotes inside the expression; the single quotes around it
    // are for the shell.
    const CliRun spaced = cli("math mixed.sr '\"tx analog\" * 2' m2.csv");
    EXPECT_EQ(spaced.status, 0) << spaced.err;

    // Positions in the math messages count from 1: in SCL - SDB the unknown name starts at 7, and
    // "uart tx" starts at 1, its opening quote included. A number past the last analog channel is
    // refused like an unknown name, while a file with logic channels only gets a message of its
    // own.
    const struct {
        std::string args, says;
    } refused[] = {
        {"measure " + capture("RTC.sr") + " --channels 3", "the file holds no 3; its channels are SDA, SCL"},
        {"measure " + capture("RTC.sr") + " --channels SCK", "the file holds no SCK; its channels are SDA, SCL"},
        {"decode " + capture("hantek_6022be_powerup.sr") + " --protocol i2c --channel scl=SCL,sda=SDB",
         "the file holds no SDB; its channels are SCL, SDA, D2, D3, D4, D5, D6, D7"},
        // Numbers count analog channels, and these files hold logic channels only.
        {"measure " + capture("mtk3339_8n1_9600.sr") + " --channels 1", "the file holds no analog channel 1; its channels are TX"},
        {"decode " + capture("hantek_6022be_powerup.sr") + " --protocol i2c --channel scl=1,sda=2",
         "the file holds no analog channel 1; its channels are SCL, SDA, D2, D3, D4, D5, D6, D7"},
        {"math " + capture("RTC.sr") + " 'SCL - SDB' m.csv", "unknown channel SDB (the record holds SDA, SCL) at 7"},
        {"math mixed.sr '\"uart tx\" * 2' m.csv", "uart tx is a logic channel: math takes analog channels at 1"},
        {"spectrum mixed.sr s.csv --channel 'uart tx'", "mixed.sr: uart tx is a logic channel; a spectrum needs an analog one"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args);
        EXPECT_TRUE(failedWithOneLine(cli(c.args), c.says));
    }
}

// The same clock as an analog and as a logic channel of one capture: the same edges and frequency.
TEST_F(Captures, LogicChannelsAreMeasuredAsTheirAnalogTwinIs) {
    // Both channels are measured over the same range, so their edge counts can be compared
    // exactly.
    CliRun r = cli("measure " + capture("sainsmart_dds120_powerup_scl_analog.sr") +
                   " --channels 'SCL analog,SCL' --range 0.1785:0.1795 --json");
    ASSERT_EQ(r.status, 0) << r.err;
    std::ofstream(path("m.json")) << r.out;
    // The chained comparison asks for equal counts and for more than 50, so two channels without
    // edges cannot pass. The frequencies may differ by less than one part in a thousand. A logic
    // channel has no voltage, so its max is null in the JSON and None in Python.
    const CliRun py = python("import json\nm = json.load(open('m.json'))\n"
                             "a, l = m['SCL analog'], m['SCL']\n"
                             "assert a['edges'] == l['edges'] > 50, (a, l)\n"
                             "assert abs(a['frequency'] - l['frequency']) < 1e-3 * a['frequency'], (a, l)\n"
                             "assert l['max'] is None and 0.4 < l['duty'] < 0.6, l\n");
    EXPECT_EQ(py.status, 0) << py.err << r.out;
}

// Each file goes through two conversions in a row, to back.sr and from there to back.h5, so the
// second reads what the first wrote and a loss in either shows. For CSV the command has to succeed
// and name the channels it drops.
TEST_F(Captures, LogicChannelsSurviveSessionAndHdf5FilesAndCsvSaysItLeavesThemOut) {
    craft();
    for (const std::string& file : std::vector<std::string>{capture("sainsmart_dds120_powerup_scl_analog.sr"), std::string("uart.sr")}) {
        SCOPED_TRACE(file);
        const CliRun before = cli("convert " + file + " --show");
        ASSERT_EQ(before.status, 0) << before.err;
        ASSERT_EQ(cli("convert " + file + " back.sr").status, 0);
        ASSERT_EQ(cli("convert back.sr back.h5").status, 0);
        for (const char* back : {"back.sr", "back.h5"}) {
            const CliRun after = cli(std::string("convert ") + back + " --show");
            // The listing is compared whole, so --show must print nothing that depends on the
            // file's name or format.
            EXPECT_EQ(after.out, before.out) << back;
        }
        // The packed samples themselves, as Python reads both files.
        CliRun py = python(R"(
import zipfile, h5py, numpy as np
z = zipfile.ZipFile("back.sr")
sr = b"".join(z.read("logic-1-%d" % m) for m in range(1, 1 + sum(n.startswith("logic-1-") for n in z.namelist())))
h5 = h5py.File("back.h5")["logic"][...]
assert h5.tobytes() == sr, (h5.shape, len(sr))
)");
        // The script joins the chunks by counting from 1, since sorting by name would put
        // logic-1-10 before logic-1-2. Comparing bytes also catches samples that changed while the
        // listing stayed the same.
        EXPECT_EQ(py.status, 0) << py.err;
    }
    const CliRun csv = cli("convert " + capture("sainsmart_dds120_powerup_scl_analog.sr") + " m.csv");
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_NE(csv.out.find("Logic channels SCL, SDA, D2, D3, D4, D5, D6, D7 left out of m.csv: a CSV file holds analog channels only.\n"),
              std::string::npos)
        << csv.out;
    // The CSV files of named analog channels load back with those names.
    const CliRun rtc = cli("convert " + capture("RTC.sr") + " rtc.csv");
    EXPECT_EQ(rtc.status, 0) << rtc.err;
    // These are the two files written just above. The count is checked along with the names: m.csv
    // keeps only the one analog channel, rtc.csv both of its own, in order.
    for (const auto& [file, names] : std::vector<std::pair<std::string, std::string>>{
             {"m.csv", "Channels: 1\n- SCL analog: analog (V)\n"},
             {"rtc.csv", "Channels: 2\n- SDA: analog (V)\n- SCL: analog (V)\n"}}) {
        const CliRun back = cli("convert " + file + " --show");
        EXPECT_EQ(back.status, 0) << file << ": " << back.err;
        EXPECT_NE(back.out.find(names), std::string::npos) << back.out;
    }
}

TEST_F(Captures, ManyAnalogChannelsAndDamagedLogicDataAreOneLine) {
    craft();
    // A4 listed and A5 absent together place the cut right after the fourth channel.
    const CliRun nine = cli("convert nine.sr --show");
    EXPECT_EQ(nine.status, 0) << nine.err;
    EXPECT_NE(nine.out.find("- A4: analog"), std::string::npos) << nine.out;
    EXPECT_EQ(nine.out.find("- A5: analog"), std::string::npos) << nine.out;
    const CliRun said = cli("convert nine.sr nine.csv");
    EXPECT_NE(said.out.find("nine.sr: 9 analog channels, the first four read; left out: A5, A6, A7, A8, A9\n"), std::string::npos)
        << said.out;
    // The message has to name the defect itself: gap.sr has chunks 1 and 3 but no 2, odd.sr holds
    // 301 bytes, which is 150 samples and one byte over, and badunit.sr gives a unitsize of 0.
    const struct {
        const char *file, *says;
    } cases[] = {
        {"gap.sr", "gap.sr: logic-1-2 is missing"},
        {"odd.sr", "odd.sr: its logic data holds 301 bytes, not whole samples of 2"},
        {"nodata.sr", "nodata.sr: its logic data (logic-1) is missing"},
        {"badunit.sr", "badunit.sr: its metadata gives no usable unitsize for its logic channels"},
        {"empty.sr", "empty.sr: it holds neither analog nor logic channels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        EXPECT_TRUE(failedWithOneLine(cli(std::string("convert ") + c.file + " out.h5"), std::string("korvane-cli: ") + c.says, true));
    }
}
