// Socket sessions against a peer that listens on 127.0.0.1 inside the test.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "driver/visa/socket_backend.h"
#include "driver/visa/stream_session.h"
#include "support/loopback_peer.h"
#include "support/throws.h"

namespace {

using namespace std::chrono_literals;

using loopback::Peer;
using loopback::recvLine;
using loopback::recvRest;
using loopback::sendAll;

// Opens a session on the peer's own resource name. Passing nullopt turns the read termination off,
// so replies keep their line feed; the default strips it, and most comparisons below rely on that.
std::unique_ptr<visa::Session> openTo(const Peer& peer, std::optional<char> term = '\n') {
    auto s = visa::openSocketSession(peer.resource());
    s->setReadTermination(term);
    return s;
}

TEST(SocketSession, ReassemblesSplitRepliesAndKeepsTheRestOfAPacket) {
    // Lives outside the inner block so that the check at the end runs after the session and the
    // peer are gone. The session is declared after the peer and so is destroyed first, which ends
    // the connection that recvRest is reading.
    std::string commands;
    {
        Peer peer([&](int fd) {
            commands += recvLine(fd);
            sendAll(fd, "MAKER,VX");
            // The pause makes it likely that the halves arrive in separate reads, so the query has
            // to go on reading until it meets the line feed.
            std::this_thread::sleep_for(50ms);
            sendAll(fd, "1052E,SN1,1.0\n");
            commands += recvLine(fd);
            sendAll(fd, "ON\nOFF\n");  // two replies in one packet
            commands += recvRest(fd);
        });
        auto s = openTo(peer);
        EXPECT_EQ(s->query("*IDN?"), "MAKER,VX1052E,SN1,1.0");
        EXPECT_EQ(s->query(":CHAN1:DISP?"), "ON");
        EXPECT_EQ(s->read(), "OFF");  // held from the earlier packet
        s->write(":USBDelay ON\n");
    }
    // One line feed per command, also for a command that carries its own.
    EXPECT_EQ(commands, "*IDN?\n:CHAN1:DISP?\n:USBDelay ON\n");
}

TEST(SocketSession, WithoutReadTerminationAReplyKeepsItsLineFeed) {
    Peer peer([](int fd) {
        recvLine(fd);
        sendAll(fd, "ON\n");
    });
    auto s = openTo(peer, std::nullopt);
    EXPECT_EQ(s->query(":CHAN1:DISP?"), "ON\n");
}

TEST(SocketSession, ReadsAMultiMegabyteBlockInPiecesAfterItsHeader) {
    std::string payload(5'000'000, '\0');
    // Bytes change with their position: index 1 gives 7919 >> 3 = 989, stored as 0xDD, and index 2
    // gives 1979, stored as 0xBB. The pattern repeats after 2048 bytes, which does not divide the
    // piece size of 100000, so a lost or repeated piece shows up. The value of a line feed occurs
    // in it too.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 7919) >> 3);
    // Adding 1'000'000'000 and cutting the leading 1 pads the length to nine digits: 5000000
    // becomes 1005000000, then 005000000. The block is 11 header characters, the payload and a
    // line feed, 5000012 bytes in all.
    const std::string block = "#9" + std::to_string(1'000'000'000 + payload.size()).substr(1) + payload + "\n";
    Peer peer([&](int fd) {
        recvLine(fd);
        sendAll(fd, "Format,2.0E;Source,CH1;\n" + block);  // header and block in one stream
    });
    auto s = openTo(peer);
    s->setTimeout(5000);
    // The query stops at the first line feed. Whatever part of the block was received along with
    // it has to stay held for the raw reads that follow.
    EXPECT_EQ(s->query(":ACQ1:MEM?"), "Format,2.0E;Source,CH1;");
    // A raw read may return less than asked for, so the test requires just one byte or more here.
    std::string got = s->readBytes(20);
    ASSERT_FALSE(got.empty());
    std::string piece(100000, '\0');
    while (got.size() < block.size()) {
        // The last request is cut to what is left, since asking beyond the block would wait for
        // bytes the peer does not send. After a first read of 20 bytes and 49 full pieces, 99992
        // bytes remain.
        const std::size_t want = std::min(piece.size(), block.size() - got.size());
        const std::size_t n = s->readInto(piece.data(), want);
        // A count of zero would keep this loop running for ever, hence an assertion that leaves
        // the test.
        ASSERT_GT(n, 0u);
        ASSERT_LE(n, want);
        got.append(piece, 0, n);
    }
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of five megabytes.
    EXPECT_TRUE(got == block) << "block differs after " << got.size() << " bytes";
}

TEST(SocketSession, SilentPeerTimesOutNamingTimeoutAndResource) {
    Peer peer([](int fd) {
        recvLine(fd);
        recvLine(fd);  // never answers; returns when the client goes
    });
    auto s = openTo(peer);
    s->setTimeout(200);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(throwsContaining<visa::TimeoutError>([&] { s->query("*IDN?"); }, {"200 ms", peer.resource()}));
    char c;
    // The session survives the first time-out: a second read waits again and reports a time-out,
    // not a closed connection.
    EXPECT_THROW(s->readInto(&c, 1), visa::TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // bounded, not a timing check
}

TEST(SocketSession, PeerClosingMidReplyRaisesConnectionClosed) {
    Peer peer([](int fd) {
        recvLine(fd);
        sendAll(fd, "MAKER,VX10");  // and goes away before the line feed
    });
    auto s = openTo(peer);
    // The ten characters that did arrive are not handed out as a reply, because their line feed is
    // missing.
    EXPECT_TRUE(throwsContaining<visa::ConnectionClosedError>([&] { s->query("*IDN?"); }, "connection closed by peer"));
}

TEST(SocketSession, RawReadsDeliverWhatCameThenReportTheClose) {
    Peer peer([](int fd) { sendAll(fd, "0123456789"); });
    auto s = openTo(peer);
    std::string got;
    char buf[100];
    try {
        // The exception is the sole way out of this loop. The ten bytes must be returned before
        // the close is reported, or got would come out short; an exception of another type would
        // fail the test.
        for (;;) got.append(buf, s->readInto(buf, sizeof buf));
    } catch (const visa::ConnectionClosedError&) {
    }
    EXPECT_EQ(got, "0123456789");
}

TEST(SocketSession, RefusedConnectionGivesTheSystemReason) {
    // A port that was just free: nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, which makes bind choose a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
    // Writes the chosen port back into the address in network byte order, which is why ntohs is
    // applied when the name is built.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    ::close(fd);
    const std::string name = "TCPIP0::127.0.0.1::" + std::to_string(ntohs(a.sin_port)) + "::SOCKET";
    // A refusal is not a time-out.
    EXPECT_TRUE((throwsContaining<visa::Error, visa::TimeoutError>([&] { visa::openSocketSession(name); },
                                                                   {"refused", name})));
}

TEST(SocketSession, ClearDropsHeldRepliesAndCloseEndsTheSession) {
    Peer peer([](int fd) {
        recvLine(fd);
        // Sends one reply more than was asked for. The query takes "1", and "stale" is left over
        // for clear() to drop.
        sendAll(fd, "1\nstale\n");
        recvLine(fd);
        sendAll(fd, "fresh\n");
        // Takes the "bye" line, so the handler does not return before the client has written it.
        recvLine(fd);
    });
    auto s = openTo(peer);
    EXPECT_EQ(s->query(":ACQ1:STAT?"), "1");
    // Without this the next query would return "stale" as the answer to its own command.
    s->clear();
    EXPECT_EQ(s->query("*IDN?"), "fresh");
    s->write("bye");
    s->closeIO();
    s->closeIO();  // twice is harmless
    EXPECT_THROW(s->write("*IDN?"), visa::ConnectionClosedError);
    EXPECT_THROW(s->read(), visa::ConnectionClosedError);
    EXPECT_THROW(s->setBaudRate(9600), visa::Error);  // not a serial session
}

TEST(SocketResourceName, ParsesHostAndPort) {
    // The board number may be missing or other than 0, letter case does not matter, the brackets
    // around an IPv6 address are removed, and the port stays text.
    struct Case {
        const char* name;
        const char* host;
        const char* port;
    } cases[] = {
        {"TCPIP0::192.168.1.20::3000::SOCKET", "192.168.1.20", "3000"},
        {"TCPIP::scope.lab::5025::SOCKET", "scope.lab", "5025"},
        {"TCPIP3::[fe80::1]::5025::SOCKET", "fe80::1", "5025"},
        {"tcpip0::localhost::1::socket", "localhost", "1"},
    };
    for (const auto& c : cases) {
        const auto a = visa::parseSocketResource(c.name);
        EXPECT_EQ(a.host, c.host) << c.name;
        EXPECT_EQ(a.port, c.port) << c.name;
    }
}

TEST(SocketResourceName, RejectsMalformedNames) {
    // In order: no port, an empty host, port 0, a port above 65535, a letter inside the port, the
    // wrong resource class, another interface type, and a board number that is not a digit.
    for (const char* name : {"TCPIP0::host::SOCKET", "TCPIP0::::5025::SOCKET", "TCPIP0::host::0::SOCKET",
                             "TCPIP0::host::65536::SOCKET", "TCPIP0::host::50x5::SOCKET",
                             "TCPIP0::host::5025::INSTR", "ASRL1::SOCKET", "TCPIPx::host::5025::SOCKET"})
        EXPECT_THROW(visa::parseSocketResource(name), visa::Error) << name;
}

}  // namespace
