// Waveform capture: status polling, header layouts and data widths, sample
// decoding, handed-over block starts and the record it fills.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "driver/capture_sequence.h"
#include "driver/console.h"
#include "driver/dso.h"
#include "driver/job.h"
#include "driver/test_fixtures.h"
#include "record_fixtures.h"

using fixtures::block;
using fixtures::header;

namespace {

// Scripts one channel that is ready at once, with its header and block.
void scriptChannel(ScriptedSession& s, const std::string& headerText, const std::string& blockBytes) {
    // The order is that of the driver's queries: the status first, then the header, then the raw
    // block. The entries are appended, so calling this once per channel before the capture queues
    // several channels.
    s.replies.push_back("1\n");
    s.replies.push_back(headerText);
    s.serveBytes(blockBytes);
}

}  // namespace

TEST(AcqState, ReadyAtOnceDoesNotWait) {
    fixtures::Connected k;
    int sleeps = 0;
    // The driver waits through this replaceable function, so the tests count or record the waits
    // without spending the time.
    k.dso->sleep = [&](double) { ++sleeps; };
    // No line feed here, while other tests send "1\n": the status is understood either way.
    k.s->replies = {"1"};
    console::Capture cap;
    EXPECT_EQ(k.dso->checkAcqState(2), 0);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(k.s->written, (std::vector<std::string>{":ACQ2:STAT?"}));
    EXPECT_EQ(cap.out(), "state=1\n");
}

TEST(AcqState, ReadyAfterTwoPollsWaitsTwice) {
    fixtures::Connected k;
    std::vector<double> waits;
    k.dso->sleep = [&](double s) { waits.push_back(s); };
    k.s->replies = {"0\n", "0\n", "1\n"};
    EXPECT_EQ(k.dso->checkAcqState(1), 0);
    // One wait of 0.1 s follows each reply that says not ready. The third reply ends the polling.
    EXPECT_EQ(waits, (std::vector<double>{0.1, 0.1}));
}

TEST(AcqState, NeverReadyGivesUpAfter250QueriesAndFiveWarnings) {
    fixtures::Connected k;
    int sleeps = 0;
    k.dso->sleep = [&](double) { ++sleeps; };
    k.s->fixedReplies = {{":ACQ4:STAT?", "0"}};
    console::Capture cap;
    EXPECT_EQ(k.dso->getRawData(4), std::nullopt);
    EXPECT_EQ(sleeps, 250);
    EXPECT_EQ(k.s->readCount, 250);
    std::string expected = "Waiting CH4 data... \n";
    for (int w = 0; w < 5; ++w) {
        for (int i = 0; i < 50; ++i) expected += "state=0\n";
        expected += "Please check input signal!\n";
    }
    EXPECT_EQ(cap.out(), expected);
    // No data query, record untouched.
    EXPECT_EQ(k.s->written.size(), 251u);
    EXPECT_EQ(k.s->written.front(), ":HEAD ON");
    EXPECT_TRUE(k.dso->record.ch_list.empty());
    EXPECT_FALSE(k.dso->record.points_num);
}

TEST(AcqState, EmptyReplyIsAnError) {
    fixtures::Connected k;
    k.s->replies = {""};
    // An empty reply is not taken as "not ready", which would keep the polling going.
    EXPECT_THROW(k.dso->checkAcqState(1), std::runtime_error);
}

TEST(RawData, ReadyChannelMessagesCommandsAndRecord) {
    fixtures::Connected k;
    k.dso->sleep = [](double) { FAIL() << "no wait expected"; };
    std::vector<int> values(1000, 0);
    values[0] = -200;
    values[1] = 0x7FFF;
    values[2] = -0x8000;
    values[999] = 1;
    const std::string payload = be16(values);
    ASSERT_EQ(payload.substr(0, 2), std::string("\xFF\x38", 2));  // bytes 255, 56
    scriptChannel(*k.s, header("2.0E", "CH1"), block(payload));

    console::Capture cap;
    EXPECT_EQ(k.dso->getRawData(1), 0);
    EXPECT_EQ(cap.out(), "Waiting CH1 data... \nstate=1\n\nData transferring...  \n    1987\r       0\r");
    EXPECT_EQ(k.s->written, (std::vector<std::string>{":HEAD ON", ":ACQ1:STAT?", ":ACQ1:MEM?"}));
    EXPECT_EQ(k.dso->record.points_num, 1000);
    ASSERT_EQ(k.dso->record.iWave[0].size(), 1000u);
    EXPECT_FALSE(k.dso->record.iWave[0].isWide());
    EXPECT_EQ(k.dso->record.iWave[0][0], -200);
    EXPECT_EQ(k.dso->record.iWave[0][1], 32767);
    EXPECT_EQ(k.dso->record.iWave[0][2], -32768);
    EXPECT_EQ(k.dso->record.iWave[0][999], 1);
    EXPECT_EQ(k.dso->record.ch_list, (std::vector<std::string>{"CH1"}));
    EXPECT_DOUBLE_EQ(k.dso->record.dt[0], 1e-8);
    EXPECT_DOUBLE_EQ(k.dso->record.vdiv[0], 1.0);
    EXPECT_DOUBLE_EQ(k.dso->record.vpos[0], -0.2);
    EXPECT_DOUBLE_EQ(k.dso->record.hpos[0], 5e-4);
    EXPECT_EQ(k.dso->record.vunit[0], "V");
    EXPECT_EQ(k.dso->headerlen, 6);
}

TEST(RawData, CodesSplitAcrossReadsDecodeWhole) {
    // Codes are decoded as the block arrives; reads that end inside a code,
    // and a block bigger than one chunk, must give the same samples.
    std::vector<int> values(150001);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i * 7919 % 65536) - 32768;
    for (std::size_t piece : {std::size_t(7), std::size_t(100001), std::size_t(1) << 20}) {
        SCOPED_TRACE(piece);
        fixtures::Connected k;
        k.s->replies = {"1\n", header("2.0E", "CH1")};
        k.s->serveBytes(block(be16(values)), piece);
        console::Capture quiet;
        ASSERT_EQ(k.dso->getRawData(1), 0);
        ASSERT_EQ(k.dso->record.iWave[0].size(), values.size());
        for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(k.dso->record.iWave[0][i], values[i]) << i;
    }
}

TEST(RawData, OnlyTheSamplesOfABigRecordStayOnceDecoded) {
    // A big transfer buffer is freed; a small one is kept for the next record.
    Dso dso(nullptr, fixtures::unixHost());
    dso.inBuffer.resize(kKeptTransferBufferBytes + 2);
    dso.releaseTransferBuffer();
    EXPECT_EQ(dso.inBuffer.capacity(), 0u);
    dso.inBuffer.resize(2006);
    dso.releaseTransferBuffer();
    EXPECT_GE(dso.inBuffer.capacity(), 2006u);
}

TEST(RawData, HeaderLayoutsAndDataWidths) {
    struct Case {
        const char* format;
        std::optional<int> bits;
        std::size_t entries;
        std::optional<std::size_t> bitsAt;
        int steps, center;
    } cases[] = {
        {"3.0A", 10, 27, 25, 100, 512},
        {"3.0A", 8, 27, 25, 25, 128},
        {"3.0A", 15, 27, 25, 3200, 16384},
        {"2.0E", {}, 26, {}, 25, 128},
        {"2.0MA", {}, 26, {}, 25, 128},
        // Its list gets the file layout, but it is scaled by the 8-bit column.
        {"2.0EP", 12, 27, 25, 25, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.bits.value_or(0)));
        fixtures::Connected k;
        scriptChannel(*k.s, header(c.format, "CH1", c.bits), block(be16({1, 2})));
        console::Capture cap;
        ASSERT_EQ(k.dso->getRawData(1), 0);
        const auto& list = k.dso->record.info[0];
        ASSERT_EQ(list.size(), c.entries);
        EXPECT_EQ(list[0], "Format," + std::string(c.format));
        EXPECT_EQ(list[23], "Time,10:00:00");
        EXPECT_EQ(list[24], "Mode,Fast");
        if (c.bitsAt) {
            EXPECT_EQ(list[*c.bitsAt], "Data Bit," + std::to_string(*c.bits));
        }
        EXPECT_EQ(list.back(), "Closing");
        EXPECT_EQ(k.dso->record.steps_per_vdiv, c.steps);
        EXPECT_EQ(k.dso->record.adc_center, c.center);
    }
}

TEST(RawData, DataBitErrorLeavesTheChannelOut) {
    for (int bits : {16, 7, 0}) {
        SCOPED_TRACE(bits);
        fixtures::Connected k;
        k.dso->record.steps_per_vdiv = 400;
        k.dso->record.adc_center = 2048;
        scriptChannel(*k.s, header("3.0A", "CH2", bits), block(be16({1, 2})));
        console::Capture cap;
        EXPECT_EQ(k.dso->getRawData(2), -1);
        EXPECT_EQ(cap.out(), "Waiting CH2 data... \nstate=1\n\nData bit error!\n");
        EXPECT_EQ(k.dso->record.info[0].size(), 27u);  // the header list is kept
        EXPECT_TRUE(k.dso->record.ch_list.empty());
        EXPECT_EQ(k.dso->record.steps_per_vdiv, 400);
        EXPECT_EQ(k.dso->record.adc_center, 2048);
        // Its block is read past, so the next reply does not start with its samples.
        EXPECT_TRUE(k.s->chunks.empty());
        EXPECT_EQ(k.s->clears, 0);
    }
}

TEST(RawData, TwoChannelsFillSlotsInCaptureOrder) {
    fixtures::Connected k;
    // The second channel's own data-bit entry is ignored: the first one's width rules.
    scriptChannel(*k.s, header("3.0A", "CH1", 10), block(be16({5, 6, 7})));
    scriptChannel(*k.s, header("3.0A", "CH3", 12, "\n", "2.0E-01"), block(be16({-1, -2})));
    console::Capture cap;
    EXPECT_EQ(k.dso->getRawData(1), 0);
    EXPECT_EQ(k.dso->getRawData(3), 1);
    EXPECT_EQ(k.dso->record.ch_list, (std::vector<std::string>{"CH1", "CH3"}));
    EXPECT_EQ(k.dso->record.iWave[0].size(), 3u);
    EXPECT_EQ(k.dso->record.iWave[1][1], -2);
    EXPECT_EQ(k.dso->record.points_num, 2);  // the last channel sets it
    EXPECT_EQ(k.dso->record.steps_per_vdiv, 100);
    EXPECT_DOUBLE_EQ(k.dso->record.vdiv[1], 0.2);
    EXPECT_EQ(k.dso->record.info[1][25], "Data Bit,12");

    // A new capture starting at slot 0 empties every header list first.
    k.dso->record.ch_list.clear();
    scriptChannel(*k.s, header("2.0E", "CH2"), block(be16({9})));
    EXPECT_EQ(k.dso->getRawData(2), 0);
    EXPECT_EQ(k.dso->record.info[0][5], "Source,CH2");
    EXPECT_TRUE(k.dso->record.info[1].empty());
}

TEST(RawData, BlockStartInTheHeaderReplyIsHandedOverFromItsHash) {
    // Sample bytes that read as ";" and "#" must not disturb the header split.
    const std::string payload = be16({0x3B3B, 0x2323, -200, 0x3B00});
    const std::string bytes = block(payload);
    struct Case {
        const char* what;
        std::string before;  // what stands in front of "#" after the last ";"
        std::size_t inReply;  // block bytes that come with the header reply
        std::string after;   // bytes past the end of the block
    } cases[] = {
        {"one line feed", "\n", 9, ""},
        {"nothing", "", 9, ""},
        {"two characters", "\r\n", 9, ""},
        {"whole block", "\n", bytes.size(), ""},
        {"whole block and trailing bytes", "\n", bytes.size(), "\n\n"},
        {"only the hash", "\n", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::Connected k;
        k.s->replies.push_back("1\n");
        k.s->replies.push_back(header("2.0E", "CH1", {}, c.before + bytes.substr(0, c.inReply) + c.after));
        if (c.inReply < bytes.size()) k.s->serveBytes(bytes.substr(c.inReply));
        console::Capture cap;
        ASSERT_EQ(k.dso->getRawData(1), 0);
        EXPECT_EQ(k.dso->record.info[0].size(), 26u);
        EXPECT_EQ(k.dso->record.info[0][25], "Closing");
        ASSERT_EQ(k.dso->record.iWave[0].size(), 4u);
        EXPECT_EQ(k.dso->record.iWave[0][0], 0x3B3B);
        EXPECT_EQ(k.dso->record.iWave[0][1], 0x2323);
        EXPECT_EQ(k.dso->record.iWave[0][2], -200);
        EXPECT_EQ(k.dso->record.iWave[0][3], 0x3B00);
        EXPECT_TRUE(k.s->chunks.empty());
        if (c.inReply >= 20) {
            EXPECT_TRUE(k.s->readRequests.empty());
        }
    }
}

// The record a capture makes, for every header format and data width, block
// length (a header of odd and of even length before the codes; one read and
// many) and way the block arrives (after the header reply, or partly within
// it), is the instrument's codes and headers as they came.
TEST(RawData, EveryFormatWidthAndLengthGivesTheCodesAndHeadersAsSent) {
    struct Width {
        const char* format;
        std::optional<int> bits;  // the header's data-bit entry
        int steps, center;        // what the record is scaled by
    };
    std::vector<Width> widths;
    for (int bits = 8; bits <= 15; ++bits) widths.push_back({"3.0A", bits, iStepPerDiv[bits - 8], iAdcCenter[bits - 8]});
    widths.push_back({"2.0EP", 12, 25, 128});  // scaled as 8 bits whatever it says
    widths.push_back({"2.0E", std::nullopt, 25, 128});
    widths.push_back({"2.0MA", std::nullopt, 25, 128});
    // Payloads of 2000, 30002 and 300002 bytes: headers "#42000" (6 bytes),
    // "#530002" (7) and "#6300002" (8, and more than one chunk).
    const std::size_t lengths[] = {1000, 15001, 150001};
    for (const Width& w : widths) {
        for (std::size_t n : lengths) {
            for (bool inReply : {false, true}) {
                SCOPED_TRACE(std::string(w.format) + " bits " + std::to_string(w.bits.value_or(0)) + ", " +
                             std::to_string(n) + " samples" + (inReply ? ", block start in the reply" : ""));
                fixtures::Connected k;
                std::array<std::vector<int>, 2> codes;
                for (int c = 0; c < 2; ++c) {
                    codes[c].resize(n);
                    for (std::size_t i = 0; i < n; ++i)
                        codes[c][i] = static_cast<int>((i * 2897 + static_cast<std::size_t>(c) * 101) % 65536) - 32768;
                    codes[c][0] = -32768, codes[c][1] = 32767, codes[c][2] = 0;
                    const std::string bytes = block(be16(codes[c]));
                    const std::string name = "CH" + std::to_string(c + 1);
                    k.s->fixedReplies = {{":CHAN1:DISP?", "1"}, {":CHAN2:DISP?", "1"}};
                    k.s->replies.push_back("1\n");
                    const std::size_t early = inReply ? 13 : 0;  // bytes of the block that come with the reply
                    k.s->replies.push_back(header(w.format, name, w.bits, "\n" + bytes.substr(0, early)));
                    k.s->serveBytes(bytes.substr(early), c == 0 ? 7919 : std::size_t(1) << 20);
                }
                console::Capture quiet;
                ASSERT_TRUE(capture::captureRawChannels(*k.dso, {true, true, false, false}, k.dso->chnum).empty());
                std::shared_ptr<const Record> r = capture::takeRecord(*k.dso);
                ASSERT_EQ(r->ch_list, (std::vector<std::string>{"CH1", "CH2"}));
                EXPECT_EQ(r->points_num, static_cast<long long>(n));
                EXPECT_EQ(r->steps_per_vdiv, w.steps);
                EXPECT_EQ(r->adc_center, w.center);
                EXPECT_EQ(k.dso->headerlen, 2 + static_cast<int>(std::to_string(2 * n).size()));
                for (std::size_t c = 0; c < 2; ++c) {
                    SCOPED_TRACE(r->ch_list[c]);
                    EXPECT_EQ(r->info[c], captureHeader(w.format, r->ch_list[c], w.bits));
                    EXPECT_DOUBLE_EQ(r->vdiv[c], 1.0);
                    EXPECT_DOUBLE_EQ(r->vpos[c], -0.2);
                    EXPECT_DOUBLE_EQ(r->hpos[c], 5e-4);
                    EXPECT_DOUBLE_EQ(r->dt[c], 1e-8);
                    EXPECT_FALSE(r->iWave[c].isWide());
                    ASSERT_EQ(r->iWave[c].size(), n);
                    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(r->iWave[c][i], codes[c][i]) << i;
                }
                EXPECT_TRUE(k.s->chunks.empty());
            }
        }
    }
}

// A capture stopped in the middle of its block leaves the record handed on
// before it exactly as it was, and the capture after it makes a record of its own.
TEST(RawData, AStopMidBlockLeavesTheRecordBeforeItAsItWas) {
    fixtures::Connected k;
    k.s->fixedReplies = {{":CHAN1:DISP?", "1"}};
    auto serve = [&](int seed, std::size_t n) {
        std::vector<int> codes(n);
        for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<int>((i * 31 + static_cast<std::size_t>(seed)) % 4000) - 2000;
        k.s->replies.push_back("1\n");
        k.s->replies.push_back(header("2.0E", "CH1"));
        k.s->serveBytes(block(be16(codes)), 100000);
        return codes;
    };
    auto codesOf = [](const Record& r) {
        std::vector<int> out;
        for (std::size_t i = 0; i < r.iWave[0].size(); ++i) out.push_back(r.iWave[0][i]);
        return out;
    };
    const std::array<bool, 4> ch1{true, false, false, false};
    console::Capture quiet;
    // Small records too: their arrays go back to the spare pool when let go.
    for (std::size_t n : {std::size_t(300000), std::size_t(3000)}) {
        SCOPED_TRACE(n);
        const std::vector<int> first = serve(1, n);
        capture::captureRawChannels(*k.dso, ch1, k.dso->chnum);
        const std::shared_ptr<const Record> shown = capture::takeRecord(*k.dso);
        ASSERT_EQ(codesOf(*shown), first);

        serve(2, n);
        job::Control control;
        control.onProgress = [&](const job::Progress& p) {
            if (p.stage == job::Progress::Stage::Block && p.done > 0 && p.done < p.total) control.requestStop();
        };
        {
            job::Scope scope(control);
            EXPECT_THROW(capture::captureRawChannels(*k.dso, ch1, k.dso->chnum), job::Stopped);
        }
        EXPECT_EQ(codesOf(*shown), first);
        EXPECT_TRUE(k.s->chunks.empty());  // the rest of the block was read past

        const std::vector<int> third = serve(3, n);
        capture::captureRawChannels(*k.dso, ch1, k.dso->chnum);
        const std::shared_ptr<const Record> next = capture::takeRecord(*k.dso);
        EXPECT_EQ(codesOf(*next), third);
        EXPECT_EQ(codesOf(*shown), first);
    }
}

TEST(RawData, OddPayloadIsRejectedAfterSettingTheLength) {
    fixtures::Connected k;
    scriptChannel(*k.s, header("2.0E", "CH1"), block(std::string(2001, 'x')));
    console::Capture cap;
    EXPECT_THROW(k.dso->getRawData(1), std::runtime_error);
    EXPECT_EQ(k.dso->record.points_num, 1000);
    EXPECT_TRUE(k.dso->record.iWave[0].empty());
    EXPECT_EQ(k.dso->record.ch_list, (std::vector<std::string>{"CH1"}));
}

TEST(RawData, UnreadableHeadersPropagate) {
    struct Case {
        const char* what;
        std::string reply;
    } cases[] = {
        {"no Source entry", "Format,2.0E;Vertical Scale,1;Closing;\n"},
        {"non-numeric scale", header("2.0E", "CH1", {}, "\n", "abc")},
        {"non-numeric data bits", [] {
             // Called on the spot to build the reply. The 11 characters of "Data Bit,10" are
             // replaced by a value that is not a number.
             std::string h = header("3.0A", "CH1", 10);
             return h.replace(h.find("Data Bit,10"), 11, "Data Bit,ten");
         }()},
        {"no entries at all", "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::Connected k;
        k.s->replies = {"1\n", c.reply};
        console::Capture cap;
        EXPECT_THROW(k.dso->getRawData(1), std::runtime_error);
        // The header is parsed before the block is requested in raw reads, so none took place.
        EXPECT_TRUE(k.s->readRequests.empty());
    }
}

TEST(RawData, FailedTransferStopsTheCaptureOffline) {
    fixtures::Connected k;
    const std::string bytes = block(be16(std::vector<int>(1000, 1)));
    k.s->replies = {"1\n", header("2.0E", "CH1")};
    k.s->chunks = {bytes.substr(0, 20), bytes.substr(20)};
    k.s->failOnRead = 4;  // status, header, first 20 bytes, then the follow-up
    console::Capture cap;
    EXPECT_THROW(k.dso->getRawData(1), visa::TimeoutError);
    EXPECT_NE(cap.out().find("KeyboardInterrupt!\nread timed out after 5000 ms\n"), std::string::npos);
    EXPECT_FALSE(k.dso->hasSession());
    EXPECT_EQ(k.dso->connection_status, 0);
    EXPECT_TRUE(k.probe->closed);
    EXPECT_TRUE(k.dso->record.iWave[0].empty());
}
