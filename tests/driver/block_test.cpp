// Definite-length block transfer: sizes, chunking, short reads, handed-over
// starts, malformed headers and a failing follow-up read.
#include <gtest/gtest.h>

#include "driver/console.h"
#include "driver/dso.h"
#include "driver/test_fixtures.h"

using fixtures::block;

namespace {

std::string payloadOf(std::size_t n) {
    std::string p(n, '\0');
    // The factor 7 is odd, so the bytes pass through all 256 values before they repeat, and a
    // piece that is lost, doubled or out of place shows up. Byte 1 is 10, a line feed, which must
    // not end a read early.
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>(i * 7 + 3);
    return p;
}

std::string countdown(const std::vector<std::size_t>& counts) {
    std::string s = "Data transferring...  \n";
    // The count is right-aligned to eight columns and ends in a carriage return, so on a terminal
    // the next one overwrites it.
    for (std::size_t c : counts) s += console::format("%8zu\r", c);
    return s;
}

}  // namespace

TEST(BlockReader, SizesChunksAndHandOvers) {
    struct Case {
        const char* what;
        std::size_t payload;
        std::size_t piece;                  // size of the pieces the instrument delivers
        std::optional<std::size_t> handed;  // bytes handed over from the header reply
        std::vector<std::size_t> requests;
        std::vector<std::size_t> counts;
        int headerlen;
    };
    const std::size_t big = 1 << 30;
    const std::vector<Case> cases = {
        {"N=3, L=600: one read after the first 20", 600, big, {}, {20, 586}, {586, 0}, 5},
        {"over 100000: full chunks then the rest", 250000, big, {}, {20, 100000, 100000, 49989},
         {249989, 149989, 49989, 0}, 8},
        {"a multiple of 100000 ends with a full chunk", 200011, big, {}, {20, 100000, 100000},
         {200000, 100000, 0}, 8},
        {"short reads ask for the rest", 600, 300, {}, {20, 586, 306, 6}, {586, 306, 6, 0}, 5},
        {"handed-over start: no 20-byte read", 600, big, std::size_t{50}, {556}, {556, 0}, 5},
        {"handed-over exact block: no read at all", 600, big, std::size_t{606}, {}, {0}, 5},
        {"handed-over start ending inside the length field", 600, big, std::size_t{3}, {17, 586}, {586, 0}, 5},
        {"tiny block shorter than the first request", 2, big, {}, {20}, {0}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::Connected k;
        const std::string bytes = block(payloadOf(c.payload));
        std::optional<std::string> handed;
        if (c.handed) {
            handed = bytes.substr(0, *c.handed);
            k.s->serveBytes(bytes.substr(*c.handed), c.piece);
        } else {
            k.s->serveBytes(bytes, c.piece);
        }
        console::Capture cap;
        if (handed)
            k.dso->getBlockData(std::string_view(*handed));
        else
            k.dso->getBlockData();
        EXPECT_EQ(k.s->readRequests, c.requests);
        EXPECT_EQ(cap.out(), countdown(c.counts));
        EXPECT_EQ(k.dso->headerlen, c.headerlen);
        EXPECT_TRUE(std::string(k.dso->inBuffer.begin(), k.dso->inBuffer.end()) == bytes);
        EXPECT_TRUE(k.s->chunks.empty());
    }
}

TEST(BlockReader, BytesPastTheEndOfTheBlockAreDropped) {
    fixtures::Connected k;
    const std::string bytes = block(payloadOf(40));
    console::Capture cap;
    k.dso->getBlockData(bytes + "\n;extra");  // nothing served: a wait would time out
    EXPECT_TRUE(k.s->readRequests.empty());
    EXPECT_EQ(cap.out(), countdown({0}));
    EXPECT_TRUE(std::string(k.dso->inBuffer.begin(), k.dso->inBuffer.end()) == bytes);
}

TEST(BlockReader, MalformedHeadersFailBeforeTheTransfer) {
    // In turn: a digit count of zero, a digit count that is no digit, and a space and a letter
    // inside the length itself.
    const char* cases[] = {"#0\n", "#A600xxxxxxxxxxxxxxxxxxxx", "#3 60xxxxxxxxxxxxxxxx", "#36x0xxxxxxxxxxxxxxxxxx"};
    for (const char* head : cases) {
        SCOPED_TRACE(head);
        fixtures::Connected k;
        k.s->serveBytes(head);
        console::Capture cap;
        EXPECT_THROW(k.dso->getBlockData(), std::runtime_error);
        EXPECT_EQ(cap.out(), "");
        EXPECT_TRUE(k.dso->hasSession());
    }
}

// Up to the header, an error simply passes through: nothing is printed and the connection stays
// usable. The next test covers the reads after it, where a failure ends the connection.
TEST(BlockReader, FailedFirstReadPropagatesAndKeepsTheSession) {
    fixtures::Connected k;
    k.s->failOnRead = 1;
    console::Capture cap;
    EXPECT_THROW(k.dso->getBlockData(), visa::TimeoutError);
    EXPECT_EQ(cap.out(), "");
    EXPECT_TRUE(k.dso->hasSession());
    EXPECT_EQ(k.dso->connection_status, 1);
}

TEST(BlockReader, FailedFollowUpReadDropsToOfflineAndThrows) {
    struct Case {
        const char* what;
        bool timeout;
        bool emptyRead;
        const char* text;
    } cases[] = {
        {"time-out", true, false, "read timed out after 5000 ms"},
        {"closed connection", false, false, "connection closed by the instrument"},
        {"a read that delivers nothing", true, true, "the instrument sent no data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fixtures::Connected k;
        const std::string bytes = block(payloadOf(600));
        k.s->chunks.push_back(bytes.substr(0, 20));
        if (c.emptyRead) {
            k.s->chunks.push_back("");
        } else {
            k.s->chunks.push_back(bytes.substr(20));
            k.s->failOnRead = 2;
            k.s->failWithTimeout = c.timeout;
        }
        console::Capture cap;
        EXPECT_THROW(k.dso->getBlockData(), visa::Error);
        EXPECT_EQ(cap.out(), countdown({586}) + "KeyboardInterrupt!\n" + c.text + "\n");
        EXPECT_TRUE(k.probe->closed);
        EXPECT_TRUE(k.probe->destroyed);
        EXPECT_FALSE(k.dso->hasSession());
        EXPECT_EQ(k.dso->connection_status, 0);
        EXPECT_EQ(k.dso->inBuffer.capacity(), 0u);
        // Later commands fail cleanly instead of touching a released session.
        EXPECT_THROW(k.dso->write(":DISP:OUTP?"), visa::Error);
        EXPECT_THROW(k.dso->getBlockData(), visa::Error);
    }
}

TEST(BlockReader, ATimeOutMidBlockClearsAndKeepsTheSessionWhenAsked) {
    // For scripts: the same lines, the session cleared rather than closed. A
    // connection that went away still closes it.
    for (const bool timeout : {true, false}) {
        SCOPED_TRACE(timeout ? "time-out" : "closed connection");
        fixtures::Connected k;
        k.dso->keepSessionAfterTimeout = true;
        const std::string bytes = block(payloadOf(600));
        k.s->chunks.push_back(bytes.substr(0, 20));
        k.s->chunks.push_back(bytes.substr(20));
        k.s->failOnRead = 2;
        k.s->failWithTimeout = timeout;
        console::Capture cap;
        EXPECT_THROW(k.dso->getBlockData(), visa::Error);
        EXPECT_EQ(cap.out(), countdown({586}) + "KeyboardInterrupt!\n" +
                                 (timeout ? "read timed out after 5000 ms" : "connection closed by the instrument") + "\n");
        EXPECT_EQ(k.dso->hasSession(), timeout);
        if (timeout) EXPECT_EQ(k.s->clears, 1);  // (a closed one is released: not looked at)
        EXPECT_EQ(k.probe->closed, !timeout);
        EXPECT_EQ(k.dso->inBuffer.capacity(), 0u);
    }
}
