// Host classification, model table, identification, display state, record
// conversion and the offline state.
#include <gtest/gtest.h>

#include <set>

#include "driver/console.h"
#include "driver/dso.h"
#include "driver/test_fixtures.h"
#include "support/throws.h"

using fixtures::Probe;
using fixtures::ProbedSession;

// On a POSIX host the node name decides and the release is ignored: exactly "raspberrypi" gives
// "pi", and other spellings such as "RaspberryPi" give "unix". On other hosts the node name is
// ignored and the release decides. "XP" and 7 give "win", 8 and 10 give "win10". "XP" is matched
// with its case, so "xp" counts as an unknown release and falls to "win10". "6.1" is judged as 6
// and "8.1" as 8.
TEST(HostClass, ClassifiesEveryHostKind) {
    struct Case {
        HostFacts facts;
        const char* expected;
    } cases[] = {
        {{true, "raspberrypi", "6.1.21-v8+"}, "pi"},
        {{true, "raspberrypi2", "6.1"}, "unix"},
        {{true, "RaspberryPi", "6.1"}, "unix"},
        {{true, "lab-pc", "XP"}, "unix"},
        {{false, "raspberrypi", "XP"}, "win"},
        {{false, "pc", "7"}, "win"},
        {{false, "pc", "8"}, "win10"},
        {{false, "pc", "10"}, "win10"},
        // Not a whole number: judged by the whole number it starts with, else a current Windows.
        {{false, "pc", "6.1"}, "win"},
        {{false, "pc", "8.1"}, "win10"},
        {{false, "pc", "10.0.19045"}, "win10"},
        {{false, "pc", "Vista"}, "win10"},
        {{false, "pc", "xp"}, "win10"},
        {{false, "pc", ""}, "win10"},
        {{false, "pc", "99999999999999999999999"}, "win10"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(classifyHost(c.facts), c.expected) << c.facts.nodeName << " / " << c.facts.release;
}

// Reads the machine the test runs on, so it holds on POSIX systems and would fail on another host.
// The name and release are checked just for not being empty, as their values differ between
// machines.
TEST(HostClass, CurrentHostIsPosixWithANodeName) {
    HostFacts facts = currentHostFacts();
    EXPECT_TRUE(facts.posix);
    EXPECT_FALSE(facts.nodeName.empty());
    EXPECT_FALSE(facts.release.empty());
}

// The group sizes add up to 4 + 6 + 67 + 60 = 137. The set drops duplicates, so it reaches 137
// only if no name is repeated within a group or between two groups. Adding a model means changing
// its group's count and this total together.
TEST(ModelTable, HoldsFourGroupsOfDistinctNames) {
    EXPECT_EQ(sModelList[0].size(), 4u);
    EXPECT_EQ(sModelList[1].size(), 6u);
    EXPECT_EQ(sModelList[2].size(), 67u);
    EXPECT_EQ(sModelList[3].size(), 60u);
    std::set<std::string> all;
    for (const auto& group : sModelList) all.insert(group.begin(), group.end());
    EXPECT_EQ(all.size(), 137u);
}

// Entry i serves data of 8 + i bits. The steps per division double with each further bit, from 25
// at i = 0 to 25 << 7 = 3200 at i = 7. The centre is half of the code range, from 128 for 8 bits
// to 1 << 14 = 16384 for 15 bits.
TEST(DataWidthTables, FollowThePowersOfTwo) {
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(iStepPerDiv[i], 25 << i);
        EXPECT_EQ(iAdcCenter[i], 1 << (i + 7));
    }
}

// A null session skips identification, so the constructor does not throw and the fields keep their
// defaults. Calls that need the instrument throw visa::Error instead of using the missing session.
TEST(Offline, DriverWithoutSession) {
    Dso dso(nullptr, fixtures::unixHost());
    EXPECT_EQ(dso.osname, "unix");
    // Four channels is the value held until a supported model sets its own count. The unsupported
    // replies in the identification table below end with 4 as well.
    EXPECT_EQ(dso.chnum, 4);
    EXPECT_EQ(dso.connection_status, 0);
    EXPECT_EQ(dso.ver, "1.03");
    EXPECT_FALSE(dso.hasSession());
    EXPECT_FALSE(dso.resource_name);
    EXPECT_FALSE(dso.screen_width);
    EXPECT_TRUE(dso.record.ch_list.empty());
    for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(dso.record.iWave[k].empty());
        EXPECT_TRUE(dso.record.info[k].empty());
    }
    EXPECT_THROW(dso.write("*IDN?"), visa::Error);
    EXPECT_THROW(dso.read(), visa::Error);
    EXPECT_THROW(dso.isChannelOn(1), visa::Error);
    dso.connect(nullptr);  // nothing to bind
    EXPECT_FALSE(dso.hasSession());
}

// The expected triple is what a split of 0xFFFF into 5, 6 and 5 bits gives when each part is
// shifted up to 8 bits: 31 << 3 = 248, 63 << 2 = 252, 31 << 3 = 248. The low bits stay zero, so
// white is not 255.
TEST(Offline, ConstructionBuildsTheColourTable) {
    Dso dso(nullptr, fixtures::unixHost());
    EXPECT_EQ(dso.lu_table_array[0xFFFF], (std::array<std::uint8_t, 3>{248, 252, 248}));
    // Spoils the entry first, so that the next check passes only if generate_lut() writes the
    // table again and does not rely on the constructor's work.
    dso.lu_table_array[0xFFFF] = {1, 2, 3};
    dso.generate_lut();
    EXPECT_EQ(dso.lu_table_array[0xFFFF], (std::array<std::uint8_t, 3>{248, 252, 248}));
}

// One connection attempt. host, resource and reply go in, the rest is what must come out: clears
// counts the clears of the session, written is the complete list of commands sent in order, and
// out is the complete console text.
struct IdCase {
    const char* what;
    HostFacts host;
    const char* resource;
    const char* reply;
    int chnum, status;
    int clears;
    std::vector<std::string> written;
    const char* out;
};

// The model is the second comma-separated field of the reply. With two fields it is the whole
// rest, so a trailing newline becomes part of the name and the model is not found. Groups 1 and 3
// give 2 channels, groups 2 and 4 give 4. In these rows the session is cleared once for USB on win
// and win10 and for GPIB on pi, and not at all on unix or for socket and serial resources.
TEST(Identification, RepliesHostsAndResourceKinds) {
    const HostFacts unix_{true, "lab", "6.1"}, pi{true, "raspberrypi", "6.1"}, win{false, "pc", "7"},
        win10{false, "pc", "10"};
    const char* usb = "USB0::0x4B56::0x0101::SN1::INSTR";
    const std::vector<IdCase> cases = {
        {"four fields, group 1", win, usb, "Maker,VX1052E,SN1,V1.2.3", 2, 1, 1, {"*IDN?"},
         "VX1052E connected to USB0::0x4B56::0x0101::SN1::INSTR successfully!\n"},
        {"group 2", unix_, usb, "Maker,VX1254E,SN1,V1", 4, 1, 0, {"*IDN?"},
         "VX1254E connected to USB0::0x4B56::0x0101::SN1::INSTR successfully!\n"},
        {"group 3 on pi over GPIB", pi, "GPIB0::7::INSTR", "Maker,VX6152,SN1,V1", 2, 1, 1, {"*IDN?"},
         "VX6152 connected to GPIB0::7::INSTR successfully!\n"},
        {"group 4 on win10 over USB", win10, usb, "Maker,VX51504S,SN1,V1", 4, 1, 1, {"*IDN?"},
         "VX51504S connected to USB0::0x4B56::0x0101::SN1::INSTR successfully!\n"},
        {"two fields: the rest of the reply", unix_, "TCPIP0::h::3000::SOCKET", "Maker,VX2052B", 2, 1, 0, {"*IDN?"},
         "VX2052B connected to TCPIP0::h::3000::SOCKET successfully!\n"},
        {"two fields with a terminator: unsupported", unix_, "ASRL1::INSTR", "Maker,VX2052B\n", 4, 0, 0, {"*IDN?"},
         "VX2052B\n connected to ASRL1::INSTR successfully!\nDevice not supported!\n"},
        {"model matched case-sensitively", win, "TCPIP0::h::3000::SOCKET", "Maker,vx1052e,SN1,V1", 4, 0, 0, {"*IDN?"},
         "vx1052e connected to TCPIP0::h::3000::SOCKET successfully!\nDevice not supported!\n"},
        {"model untrimmed", win, "TCPIP0::h::3000::SOCKET", "Maker, VX1052E,SN1,V1", 4, 0, 0, {"*IDN?"},
         " VX1052E connected to TCPIP0::h::3000::SOCKET successfully!\nDevice not supported!\n"},
        {"serial on win10, unsupported: message order", win10, "ASRL3::INSTR", "Maker,XYZ,SN1,V1", 4, 0, 0,
         {"*IDN?", ":USBDelay ON"},
         "XYZ connected to ASRL3::INSTR successfully!\nSend :USBDelay ON\nDevice not supported!\n"},
        {"serial on win: no delay command", win, "ASRL3::INSTR", "Maker,VX1052E,SN1,V1", 2, 1, 0, {"*IDN?"},
         "VX1052E connected to ASRL3::INSTR successfully!\n"},
        {"serial on unix: no delay command", unix_, "ASRL3::INSTR", "Maker,VX1052E,SN1,V1", 2, 1, 0, {"*IDN?"},
         "VX1052E connected to ASRL3::INSTR successfully!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto session = std::make_unique<ScriptedSession>(c.resource);
        // The driver takes ownership of the session below, so this plain pointer is kept to look
        // at what was sent. It stays valid as long as dso holds the session, which it does to the
        // end of the loop body.
        ScriptedSession* s = session.get();
        // Identification runs inside the constructor, so both the reply and the console capture
        // must be in place before dso is made.
        s->replies.push_back(c.reply);
        console::Capture cap;
        Dso dso(std::move(session), c.host);
        EXPECT_EQ(dso.chnum, c.chnum);
        EXPECT_EQ(dso.connection_status, c.status);
        EXPECT_EQ(s->clears, c.clears);
        EXPECT_EQ(s->written, c.written);
        EXPECT_EQ(cap.out(), c.out);
        EXPECT_TRUE(dso.hasSession());  // kept open, supported or not
        EXPECT_EQ(dso.resource_name, std::string(c.resource));
        // The screen size and colour channels are set for unsupported models too, as this check
        // runs for every row.
        EXPECT_EQ(dso.screen_width, 800);
        EXPECT_EQ(dso.screen_height, 480);
        EXPECT_EQ(dso.color_channel, 3);
    }
}

// When the constructor throws there is no driver object left to inspect. The probe is shared with
// the session and outlives it, so it can still tell that the session was closed and destroyed and
// did not leak.
TEST(Identification, FailureThrowsAndLeavesTheDriverOffline) {
    struct Case {
        const char* what;
        std::vector<std::string> replies;
        bool clearFails;
        const char* says;
    } cases[] = {
        {"no reply within the time-out", {}, false, "timed out"},
        {"reply without a comma", {"VX1052E\n"}, false, "no comma"},
        {"empty reply", {""}, false, "no comma"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto probe = std::make_shared<Probe>();
        auto session = std::make_unique<ProbedSession>("USB0::0x4B56::0x0101::SN1::INSTR", probe);
        session->replies.assign(c.replies.begin(), c.replies.end());
        // The error must hold both texts: "Identification", which tells the step that failed, and
        // the reason for this case. The driver is made inside the lambda so that the throw comes
        // out of the call being checked.
        EXPECT_TRUE(throwsContaining<visa::Error>([&] { Dso dso(std::move(session), HostFacts{false, "pc", "10"}); },
                                                  {"Identification", c.says}));
        EXPECT_TRUE(probe->closed);
        EXPECT_TRUE(probe->destroyed);
    }

    // connect() on a driver that outlives the failure leaves it offline.
    Dso dso(nullptr, fixtures::unixHost());
    // Here the error comes out of connect() and not out of a constructor, so the driver survives
    // and its fields can be checked. They must equal those of a driver made without a session,
    // with no resource name left from the failed attempt.
    auto probe = std::make_shared<Probe>();
    auto session = std::make_unique<ProbedSession>("TCPIP0::h::3000::SOCKET", probe);
    session->failOnRead = 1;
    session->failWithTimeout = false;
    EXPECT_THROW(dso.connect(std::move(session)), visa::Error);
    EXPECT_FALSE(dso.hasSession());
    EXPECT_EQ(dso.connection_status, 0);
    EXPECT_EQ(dso.chnum, 4);
    EXPECT_FALSE(dso.resource_name);
    EXPECT_TRUE(probe->closed);
}

// The last character of the reply is dropped whatever it is, and the rest must be exactly "ON".
// "ON\n" leaves "ON", which is on. "ON" without a terminator leaves "O" and "ON\r\n" leaves
// "ON\r", so both read as off. An empty reply is off too and must not fail.
TEST(DisplayState, LastCharacterIsTheTerminator) {
    struct Case {
        const char* reply;
        bool on;
    } cases[] = {{"ON\n", true}, {"ON", false}, {"OFF\n", false}, {"ON\r\n", false}, {"", false}};
    fixtures::Connected c;
    for (const auto& k : cases) {
        c.s->replies.push_back(k.reply);
        EXPECT_EQ(c.dso->isChannelOn(3), k.on) << '"' << k.reply << '"';
        // The channel number goes into the command as given, counted from 1, unlike the record's
        // slots, which count from 0.
        EXPECT_EQ(c.s->written.back(), ":CHAN3:DISP?");
    }
}

// A value is the code times vdiv / steps_per_vdiv, for one sample in every step, starting with
// sample 0. With 1.0 V per division and 25 steps a code is worth 0.04, so step 4 on ten samples
// picks numbers 0, 4 and 8.
TEST(ConvertWaveform, ScalesSelectedSamplesInSinglePrecision) {
    Dso dso(nullptr, fixtures::unixHost());
    dso.record.steps_per_vdiv = 25;  // 8-bit data
    dso.record.vdiv[1] = 1.0;
    dso.record.iWave[1].assign(std::vector<std::int16_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, -200});
    // The quotient is formed in double precision and narrowed to float once. The exact comparisons
    // below need this same order, since other rounding could differ in the last bit.
    const float step = static_cast<float>(1.0 / 25);
    EXPECT_FLOAT_EQ(step, 0.04f);

    EXPECT_EQ(dso.record.convertWaveform(1, 4), (std::vector<float>{0.0f, 4 * step, 8 * step}));
    std::vector<float> all = dso.record.convertWaveform(1, 1);
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[9], -200.0f * step);
    EXPECT_EQ(dso.record.convertWaveform(1, 3).size(), 4u);  // samples 0, 3, 6, 9

    // File loads keep 32-bit values beyond the 16-bit range.
    dso.record.steps_per_vdiv = 100;
    dso.record.vdiv[0] = 0.5;
    dso.record.iWave[0].assign(std::vector<std::int32_t>{70000, -1, 3});
    // One code is worth 0.5 / 100 = 0.005 here. Step 2 picks samples 0 and 2 and skips the -1,
    // which gives about 350 and 0.015. A 16-bit store could not hold 70000, whose limit is 32767.
    EXPECT_EQ(dso.record.convertWaveform(0, 2), (std::vector<float>{70000.0f * static_cast<float>(0.005), 3.0f * 0.005f}));

    // A slot without samples converts to an empty result and is no error. A step of 0 would not
    // advance and is refused, and so is slot 4, as the slots are 0 to 3.
    EXPECT_TRUE(dso.record.convertWaveform(2, 1).empty());
    EXPECT_THROW(dso.record.convertWaveform(1, 0), std::invalid_argument);
    EXPECT_THROW(dso.record.convertWaveform(4, 1), std::out_of_range);
}
