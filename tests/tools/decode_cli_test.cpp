// korvane-cli decode end to end: a file korvane-sim wrote with a bus on its
// channels, the lines and JSON objects printed, the decoder list, and the
// one-line refusals of names the decoders do not have.
#include <gtest/gtest.h>


#include "support/cli_run.h"
#include "support/pattern.h"

namespace {

// Every test gets a folder "f" of files whose signals are known: CH1 carries a UART line sending
// "Hi!", CH2 and CH3 an I2C clock and data line, and CH4 is given no signal. The expectations
// below rest on that layout, so changing the --signal options changes what the tests must expect.
class DecodeCli : public CliTest {
protected:
    void SetUp() override {
        ASSERT_EQ(makeInstrumentFiles(path("f"), "--format 3.0A --points 100000 --signal '1=uart:115200:Hi!' "
                                                 "--signal 2=i2c-scl --signal 3=i2c-sda:50:A1"),
                  0);
    }
    // The name is relative because the commands run in the test's folder, while SetUp passes a
    // full path to the generator.
    std::string file(const std::string& name = "3.0A-Fast-CH1CH2CH3CH4.csv") { return "f/" + name; }
};

TEST_F(DecodeCli, OneLinePerAnnotationOnTheRecordsTimeAxis) {
    const CliRun r = cli("decode " + file("3.0A-CH1.lsf") + " --protocol uart:format=ascii --channel rx=CH1 --annotations rx-data");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> data;
    // The groups are start, end and text. A line that is neither a progress line nor of this form
    // fails the assertion in the loop, so stray output is caught too.
    const std::string line = R"((-?[0-9.e-]+) (-?[0-9.e-]+) uart rx-data (.+))";
    std::istringstream out(r.out);
    std::string l;
    while (std::getline(out, l)) {
        if (l == "Reading file..." || l == "Plotting waveform...") continue;
        const auto m = pattern::whole(l, line);
        ASSERT_TRUE(m) << l;
        const double start = std::stod((*m)[1]), end = std::stod((*m)[2]);
        // The record spans -5 ms to 5 ms; a byte's data bits take 8 / 115200 s.
        EXPECT_GE(start, -0.005);
        // 8 / 115200 s is about 69.4 us. With 100000 points over 10 ms a sample lasts 0.1 us, so
        // the tolerance allows two samples of error at the edges.
        EXPECT_NEAR(end - start, 8 / 115200.0, 2e-7);
        data.push_back((*m)[3]);
    }
    // This must be an ASSERT, since the next line reads the first three entries.
    ASSERT_GE(data.size(), 3u);
    EXPECT_EQ(data[0] + data[1] + data[2], "Hi!");
}

TEST_F(DecodeCli, JsonHoldsOnlyTheObjects) {
    const CliRun r = cli("decode " + file() + " --protocol i2c --channel scl=CH2,sda=CH3 --annotations address-write --json");
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream out(r.out);
    std::string first;
    std::getline(out, first);
    // Matching the very first line proves that no progress line precedes the objects, and that
    // "text" is the longest of the "texts".
    EXPECT_TRUE(pattern::whole(first, R"(\{"start": -?[0-9.e-]+, "end": -?[0-9.e-]+, "decoder": "i2c", )"
                                      R"("class": "address-write", "text": "Write", "texts": \["Write", "Wr", "W"\]\})"))
        << first;
    // The pattern saw one line; this search covers the rest of the output.
    EXPECT_EQ(r.out.find("Reading"), std::string::npos);
}

TEST_F(DecodeCli, ListNamesChannelsAndOptions) {
    const CliRun r = cli("decode --list");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("uart  UART: Universal Asynchronous Receiver/Transmitter\n  channels: rx (optional), tx (optional)\n"
                         "  options: baudrate=115200, data_bits=8 (5|6|7|8|9)"),
              std::string::npos);
    EXPECT_NE(r.out.find("spiflash  SPI flash/EEPROM: SPI flash/EEPROM chips\n  stacks on: spi\n"), std::string::npos);
}

// Names the decoders lack: exit 2 and one line naming what is valid, before the file is read.
TEST_F(DecodeCli, UnknownNamesGiveOneLineNamingTheValidOnes) {
    struct Case {
        std::string args, line;
    } cases[] = {
        {"--protocol uartx --channel rx=CH1", "korvane-cli: unknown decoder 'uartx'; decoders: ac97, "},
        {"--protocol uart:baud=9600 --channel rx=CH1", "korvane-cli: uart has no option 'baud'; its options: baudrate, "},
        {"--protocol uart:parity=odds --channel rx=CH1", "korvane-cli: uart option parity takes one of none, odd, even,"},
        {"--protocol uart --channel sda=CH1", "korvane-cli: uart has no channel 'sda'; its channels: rx, tx"},
        {"--protocol uart --channel rx=CH1 --annotations bytes", "korvane-cli: no decoder of the stack has annotation class 'bytes'"},
    };
    // No test creates missing.csv, so a command that opened its input before checking the names
    // would complain about the file and fail here.
    for (const auto& c : cases) {
        const CliRun r = cli("decode missing.csv " + c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        // rfind with position 0 is a prefix test: the list of valid names may go on after the
        // expected part.
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// More roles than the file has channels, several on one channel: decoded; more
// than can be decoded together: one line, before the file is read.
TEST_F(DecodeCli, RolesOutnumberingTheChannels) {
    const CliRun r = cli("decode " + file() + " --protocol parallel --channel clk=CH2,d0=CH3,d1=CH2,d2=CH3,d3=CH2,d4=CH3");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(" parallel items "), std::string::npos) << r.out.substr(0, 500);
    const CliRun many = cli("decode missing.csv --protocol parallel "
                            "--channel clk=CH1,d0=CH2,d1=CH3,d2=CH4,d3=CH1,d4=CH2,d5=CH3,d6=CH4,d7=CH1");
    EXPECT_EQ(many.status, 2);
    EXPECT_EQ(many.err, "korvane-cli: at most 8 channels can be decoded together\n");
}

// A decoder that raises: the annotations before it, then one line; options a
// decoder cannot take are refused before the file is read.
TEST_F(DecodeCli, ADecoderFailureIsOneLineAfterTheAnnotationsBeforeIt) {
    ASSERT_EQ(makeInstrumentFiles(path("r"), "--format 3.0A --points 200000 --signal 1=i2c-scl --signal 2=i2c-sda:50:DEADBEEF"), 0);
    const CliRun r = cli("decode r/3.0A-Fast-CH1CH2CH3CH4.csv --protocol i2c/rtc8564 --channel scl=CH1,sda=CH2");
    EXPECT_TRUE(failedWithOneLine(r, "decoding failed: AttributeError: Calling rtc8564-1 decode() failed: "));
    EXPECT_NE(r.out.find(" rtc8564 reg-write Write register DE: AD\n"), std::string::npos) << r.out;
    for (const char* value : {"0", "-1"}) {
        const CliRun bad = cli(std::string("decode missing.csv --protocol uart:baudrate=") + value + " --channel rx=CH1");
        EXPECT_EQ(bad.status, 2) << value;
        EXPECT_EQ(bad.err, std::string("korvane-cli: uart option baudrate takes a whole number above 0: ") + value + "\n");
    }
}

TEST_F(DecodeCli, FailuresAndUsageErrors) {
    EXPECT_TRUE(failedWithOneLine(cli("decode " + file("3.0A-CH1.lsf") + " --protocol uart --channel rx=CH2"),
                                  "the file holds no CH2; its channels are CH1"));
    // Any name may be a channel's: one the file lacks is refused naming those it has.
    EXPECT_TRUE(failedWithOneLine(cli("decode " + file() + " --protocol uart --channel rx=CH9"),
                                  "the file holds no CH9; its channels are CH1, CH2, CH3, CH4"));
    // A flat channel has no levels to take a threshold from.
    EXPECT_TRUE(failedWithOneLine(cli("decode " + file() + " --protocol uart --channel rx=CH4"), "give one (--threshold)"));
    for (const char* args : {"--protocol uart", "--channel rx=CH1", "--protocol uart --channel rx=",
                             "--protocol uart --channel rx=CH1 --threshold 2:1", "--protocol uart --channel rx=CH1 --threshold x"}) {
        const CliRun r = cli("decode " + file() + " " + args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << args;
    }
}

}  // namespace
