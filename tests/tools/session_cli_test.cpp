// korvane-cli on session files: convert --show lists their records, and every
// command reads the record on show, or a pinned one as FILE.korvane:N, exactly
// as it reads the file the record came from.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "driver/console.h"
#include "files/formats.h"
#include "files/session.h"
#include "korvane_version.h"
#include "support/cli_run.h"

namespace {

// Resolves a path in the source tree against KORVANE_SOURCE_DIR, or against the parent of the
// working directory when the variable is unset: "tests/captures/x.sr" then becomes
// "../tests/captures/x.sr".
std::string sessionSource(const std::string& relative) {
    const char* dir = std::getenv("KORVANE_SOURCE_DIR");
    return std::string(dir ? dir : "..") + "/" + relative;
}

// Loads a file into a record that the session can share but not change. A failed load is a
// non-fatal EXPECT, so the pointer is still returned, never null, and the test goes on to its own
// checks.
std::shared_ptr<const Record> sessionMember(const std::string& path) {
    auto r = std::make_shared<Record>();
    console::Capture quiet;
    EXPECT_GE(files::load(path, *r), 0) << path;
    return r;
}

// Each test gets a session saved from files that stay on disk, so a command's result on a session
// record can be held against its result on the source file.
class SessionCli : public CliTest {
protected:
    void SetUp() override {
        // A fatal failure here ends SetUp, and GoogleTest then skips the test body.
        ASSERT_EQ(::makeInstrumentFiles(path("files"), "--points 3000"), 0);
        four = path("files/3.0A-Fast-CH1CH2CH3CH4.csv");
        uart = sessionSource("tests/captures/mtk3339_8n1_9600.sr");
        i2c = sessionSource("tests/captures/hantek_6022be_powerup.sr");
        files::Session s;
        // The last two values are the sequence number and the arrival time in milliseconds since
        // the Unix epoch: 1798985324123 is listed as 2027-01-03T14:08:44.123Z.
        s.shown = files::SessionRecord{sessionMember(four), {"VX2204A", "TCPIP0::10.0.0.5::3000::SOCKET"},
                                       "VX2204A at TCPIP0::10.0.0.5::3000::SOCKET", "live", 120, 1798985324123};
        s.pinned.push_back({sessionMember(uart), {}, uart, "GPS at 9600 baud", 37, 1798985000007});
        // Sequence and arrival time are both 0, which the listing must leave out. The quotes and
        // the line break in the label check that it is escaped and stays on one line.
        s.pinned.push_back({sessionMember(i2c), {}, i2c, "power-up: \"SDA low\"\nsecond line", 0, 0});
        // The stored path differs from the one loaded, so the listing has to repeat what the
        // session holds.
        s.references.push_back({"golden.lsf", "/moved/golden.lsf", sessionMember(path("files/3.0A-CH1.lsf"))});
        files::saveSession(path("bench.korvane"), s);
    }
    std::string four, uart, i2c;
};

}  // namespace

TEST_F(SessionCli, ConvertShowListsEveryRecordOfASession) {
    const CliRun r = cli("convert bench.korvane --show");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The whole text is compared, so any change to wording, order or number format in the listing
    // has to be made here too.
    const std::string expected =
        std::string("Session saved by Korvane ") + KORVANE_VERSION + "\n" +
        "On show: CH1, CH2, CH3, CH4; 3000 samples at 300000.03 Sa/s; sequence 120; arrived 2027-01-03T14:08:44.123Z; "
        "from VX2204A at TCPIP0::10.0.0.5::3000::SOCKET; label \"live\"\n"
        "Pinned records: 2\n"
        "- 1: TX (logic); 845282 samples at 200000 Sa/s; sequence 37; arrived 2027-01-03T14:03:20.007Z; from " +
        uart + "; label \"GPS at 9600 baud\"\n" +
        "- 2: SCL, SDA, D2, D3, D4, D5, D6, D7 (logic); 752000 samples at 8000000 Sa/s; from " + i2c +
        "; label \"power-up: \\\"SDA low\\\"\\u000asecond line\"\n" +
        "References: 1\n"
        "- 1: \"golden.lsf\"; CH1; 3000 samples at 300000.03 Sa/s; from /moved/golden.lsf\n"
        "Pinned record N is read as bench.korvane:N\n";
    EXPECT_EQ(r.out, expected);
}

TEST_F(SessionCli, EveryCommandReadsTheRecordOnShowOrAPinnedOneAsItsOwnFile) {
    struct Case {
        std::string args;  // % is the input
        std::string input, file;
    };
    // Pinned numbers count from 1 in the order SetUp adds them: ":1" is the UART capture, ":2" the
    // I2C one. A bare name means the record on show.
    const std::vector<Case> cases = {
        {"measure % --json", "bench.korvane", four},
        {"measure %", "bench.korvane", four},
        {"convert % out.csv", "bench.korvane", four},
        {"render % out.png", "bench.korvane", four},
        {"measure % --channels TX --json", "bench.korvane:1", uart},
        {"decode % --protocol uart:baudrate=9600 --channel rx=TX --annotations rx-data", "bench.korvane:1", uart},
        {"decode % --protocol i2c --channel scl=SCL,sda=SDA", "bench.korvane:2", i2c},
        {"convert % out.h5", "bench.korvane:2", i2c},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args + " on " + c.input);
        // Runs the command with the quoted input in place of the first %. An output name must come
        // last, as it is cut from "out." to the end: "convert % out.csv" gives "out.csv". Its
        // bytes are read at once because the next run writes to the same name; rows without an
        // output file give an empty string.
        auto with = [&](const std::string& input) {
            std::string args = c.args;
            args.replace(args.find('%'), 1, "'" + input + "'");
            const CliRun r = cli(args);
            const std::string out = c.args.find("out.") == std::string::npos ? "" : c.args.substr(c.args.find("out."));
            return std::make_pair(r, out.empty() ? std::string() : readAll(path(out)));
        };
        const auto [fromSession, sessionBytes] = with(c.input);
        const auto [fromFile, fileBytes] = with(c.file);
        // Both runs must succeed, or two identical failures would pass as a match.
        ASSERT_EQ(fromSession.status, 0) << fromSession.err;
        ASSERT_EQ(fromFile.status, 0) << fromFile.err;
        EXPECT_EQ(fromSession.out, fromFile.out);
        // The HDF5 row still has its exit status and printed text compared.
        if (c.args.find("out.h5") == std::string::npos) EXPECT_EQ(sessionBytes, fileBytes);  // an HDF5 file says when it was saved
    }
    // The HDF5 file of a pinned record names the instrument it names.
    console::Capture quiet;
    Record back;
    ASSERT_EQ(files::load(path("out.h5"), back), 0);
    EXPECT_EQ(back.logic.names.size(), 8u);
}

TEST_F(SessionCli, RecordsASessionDoesNotHoldAreRefusedInOneLine) {
    // A session with nothing on show and nothing pinned, so the bare name and ":1" each meet their
    // own refusal.
    files::saveSession(path("empty.korvane"), {});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"measure bench.korvane:3", "bench.korvane: the session holds 2 pinned records, not a record 3"},
        {"measure bench.korvane:0", "bench.korvane: pinned records are numbered from 1"},
        {"render empty.korvane:1 r.png", "empty.korvane: the session holds 0 pinned records, not a record 1"},
        {"measure empty.korvane", "empty.korvane: the session has no record on show"},
        {"measure missing.korvane:1", "missing.korvane: file not found"},
        {"convert missing.korvane --show", "missing.korvane: file not found"},
        {"convert files/3.0A-Fast-CH1.csv out.korvane", "convert writes a .csv, .h5, .sr or .wav file: out.korvane"},
    };
    for (const auto& [args, says] : cases) {
        SCOPED_TRACE(args);
        const CliRun r = cli(args);
        // A prefix test that picks out only the row with an unsupported output extension: it is a
        // usage error with status 2, while the other rows must fail with a single line.
        if (args.rfind("convert files", 0) == 0) {
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
        } else {
            EXPECT_TRUE(failedWithOneLine(r, says)) << r.err;
        }
    }
}
