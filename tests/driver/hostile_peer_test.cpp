// The driver against instruments that misbehave on a real loopback socket:
// blocks that claim more than they send, channels refused for their data
// width, and replies that never end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <sys/resource.h>

#include "driver/console.h"
#include "driver/dso.h"
#include "driver/visa/socket_backend.h"
#include "support/loopback_peer.h"
#include "support/throws.h"
#include "test_fixtures.h"

namespace {

using loopback::Peer;
using loopback::recvLine;
using loopback::sendAll;
using namespace std::chrono_literals;

// A socket session set up as the window sets one up, with a short timeout.
std::unique_ptr<visa::Session> openTo(const Peer& peer, int timeoutMs = 1000) {
    auto s = visa::openSocketSession(peer.resource());
    s->setReadTermination('\n');
    s->setTimeout(timeoutMs);
    return s;
}

std::unique_ptr<Dso> connectTo(const Peer& peer, int timeoutMs = 1000) {
    console::Capture quiet;
    auto dso = std::make_unique<Dso>(openTo(peer, timeoutMs), fixtures::unixHost());
    dso->sleep = nullptr;
    return dso;
}

// Answers "*IDN?" as a four-channel model.
void identify(int fd) {
    recvLine(fd);
    sendAll(fd, "Maker,VX2204A,SN0001,1.0\n");
}

// Answers ":HEAD ON", the status poll and the data query of one channel.
void serveChannel(int fd, const std::string& reply) {
    recvLine(fd);  // :HEAD ON
    recvLine(fd);  // :ACQn:STAT?
    sendAll(fd, "1\n");
    recvLine(fd);  // :ACQn:MEM?
    sendAll(fd, reply);
}

// Peak resident memory of this process so far, in MB.
double peakMb() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

TEST(HostilePeer, AChannelRefusedForItsDataWidthLeavesTheNextOneClean) {
    struct Case {
        const char* bits;
        bool blockInHeaderReply;
    } cases[] = {
        {"16", false},
        {"7", true},
        // Near the limit of a long: checked before anything is subtracted from it.
        {"-9223372036854775808", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        const std::string refused = fixtures::block(std::string(3000, '\x55'));
        std::string header = fixtures::header("3.0A", "CH1", 8, "\n");
        header.replace(header.find("Data Bit,8"), 10, std::string("Data Bit,") + c.bits);
        if (c.blockInHeaderReply) header += refused;
        Peer peer([&](int fd) {
            identify(fd);
            serveChannel(fd, header);
            if (!c.blockInHeaderReply) sendAll(fd, refused);
            serveChannel(fd, fixtures::header("3.0A", "CH2", 10) + fixtures::block(be16({1, -200, 300})));
            recvLine(fd);  // until the client goes
        });
        auto dso = connectTo(peer);
        console::Capture cap;
        EXPECT_EQ(dso->getRawData(1), -1);
        EXPECT_NE(cap.out().find("Data bit error!\n"), std::string::npos);
        ASSERT_EQ(dso->getRawData(2), 0) << cap.out();
        EXPECT_EQ(dso->record.ch_list, std::vector<std::string>{"CH2"});
        ASSERT_EQ(dso->record.iWave[0].size(), 3u);
        EXPECT_EQ(dso->record.iWave[0][1], -200);
    }
}

TEST(HostilePeer, ABlockClaimingAGigabyteCostsWhatArrivesNotWhatItClaims) {
    const double before = peakMb();
    Peer peer([&](int fd) {
        identify(fd);
        serveChannel(fd, fixtures::header("2.0E", "CH1") + "#9999999999" + std::string(1000, '\x01'));
        // and goes away
    });
    auto dso = connectTo(peer);
    console::Capture cap;
    EXPECT_THROW(dso->getRawData(1), visa::Error);
    EXPECT_NE(cap.out().find("KeyboardInterrupt!"), std::string::npos);
    // Zero-filled to its claim, the block and its codes took about 2 GB.
    EXPECT_LT(peakMb() - before, 200.0);
}

// Streams `piece` until the client goes away, pausing `gap` between pieces.
void streamForever(int fd, const std::string& piece, std::chrono::milliseconds gap) {
    while (sendAll(fd, piece)) std::this_thread::sleep_for(gap);
}

TEST(HostilePeer, RepliesThatNeverEndAreBoundedBySizeAndTime) {
    struct Case {
        const char* name;
        bool header;  // the header reply, else the identification
        std::string piece;
        std::chrono::milliseconds gap;
    } cases[] = {
        {"identification, fast", false, std::string(64 * 1024, 'x'), 0ms},
        {"identification, trickling", false, "xy", 20ms},
        {"header, fast", true, std::string(64 * 1024, ';'), 0ms},
        {"header, trickling", true, "Source,CH1;", 20ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer([&](int fd) {
            recvLine(fd);
            if (c.header) {
                sendAll(fd, "Maker,VX2204A,SN0001,1.0\n");
                serveChannel(fd, "");
            }
            streamForever(fd, c.piece, c.gap);
        });
        const auto start = std::chrono::steady_clock::now();
        // Too long or too late, whichever comes first on a busy machine.
        EXPECT_TRUE(throwsContaining<visa::Error>(
            [&] {
                auto dso = connectTo(peer, 500);
                console::Capture quiet;
                dso->getRawData(1);
            },
            ""));
        // Generous: the point is that it ends at all.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    }
}

}  // namespace
