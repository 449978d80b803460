// The line rules every session follows, whatever its transport: one line feed
// ends a command, the read termination ends a reply, bytes past a reply's end wait
// for the next read. Played on a transport that serves scripted transfers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "driver/visa/session.h"
#include "support/throws.h"

namespace {

class FakeTransport : public visa::Session {
public:
    explicit FakeTransport(Framing framing) : visa::Session("FAKE0::INSTR", framing) {}

    struct Transfer {
        std::string bytes;
        bool end = false;
    };
    std::deque<Transfer> transfers;
    std::string sent;
    std::vector<std::size_t> asked;
    int clears = 0;

protected:
    void send(std::string_view bytes) override { sent.append(bytes); }
    Received receiveSome(char* dst, std::size_t n, Clock::time_point) override {
        asked.push_back(n);
        if (transfers.empty()) throw visa::TimeoutError("read timed out");
        Transfer& t = transfers.front();
        const std::size_t k = std::min(n, t.bytes.size());
        std::memcpy(dst, t.bytes.data(), k);
        t.bytes.erase(0, k);
        const bool end = t.bytes.empty() && t.end;
        if (t.bytes.empty()) transfers.pop_front();
        return {k, end};
    }
    void clearTransport() override { ++clears; }
    void closeTransport() override {}
};

using Framing = visa::Session::Framing;

}  // namespace

TEST(SessionLineRules, WriteEndsEveryCommandWithOneLineFeed) {
    FakeTransport s(Framing::Stream);
    s.write("*IDN?");
    s.write(":USBDelay ON\n");  // carries its own: no empty command after it
    s.write("");
    EXPECT_EQ(s.sent, "*IDN?\n:USBDelay ON\n\n");
}

TEST(SessionLineRules, StreamReplyEndsAtTheTerminationAndKeepsTheRestForLater) {
    struct Case {
        const char* name;
        std::optional<char> term;
        std::vector<std::string> replies;
    };
    // Two replies in two transfers, split inside the first.
    const Case cases[] = {
        {"no termination: the line feed stays", std::nullopt, {"ON\n", "OFF\n"}},
        {"line feed termination is removed", '\n', {"ON", "OFF"}},
        {"another termination character", ';', {"O\nN", "OFF"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTransport s(Framing::Stream);
        s.setReadTermination(c.term);
        const char end = c.term.value_or('\n');
        s.transfers = {{"O"}, {c.term == ';' ? std::string("\nN;OFF;") : std::string("N\nOFF") + end}};
        for (const std::string& want : c.replies) EXPECT_EQ(s.read(), want);
    }
}

TEST(SessionLineRules, RawReadsServeHeldBytesFirstAndClearDropsThem) {
    FakeTransport s(Framing::Stream);
    s.transfers = {{"3\n#14abcd\n"}, {"next"}};
    EXPECT_EQ(s.read(), "3\n");
    EXPECT_EQ(s.readBytes(3), "#14");     // held from the reply's transfer
    EXPECT_EQ(s.readBytes(100), "abcd\n");  // the rest of what is held, no wait for more
    EXPECT_EQ(s.readBytes(100), "next");
    s.transfers = {{"stale\nfresh\n"}};
    EXPECT_EQ(s.read(), "stale\n");
    s.clear();
    EXPECT_EQ(s.clears, 1);
    EXPECT_THROW(s.readBytes(5), visa::TimeoutError);
}

TEST(SessionLineRules, MessageTransportEndsAReplyWhereTheTransportSays) {
    FakeTransport s(Framing::Messages);
    s.setReadTermination('\n');
    // A line feed inside a message does not end it; the last one is the termination.
    s.transfers = {{"A\nB", false}, {"\n", true}, {"", true}, {"C\n", true}};
    EXPECT_EQ(s.read(), "A\nB");
    EXPECT_EQ(s.read(), "");  // an empty message is an empty reply
    EXPECT_EQ(s.readBytes(10), "C\n");
}

TEST(SessionLineRules, EmptyMessagesAreAskedAgainABoundedNumberOfTimes) {
    FakeTransport s(Framing::Messages);
    s.transfers = {{"", true}, {"", true}, {"data", true}};
    EXPECT_EQ(s.readBytes(10), "data");
    for (int i = 0; i < 200; ++i) s.transfers.push_back({"", true});
    EXPECT_TRUE(throwsExactly<visa::Error>([&] { s.readBytes(10); },
                                           "FAKE0::INSTR: read: the device keeps sending empty replies"));
}

TEST(SessionLineRules, LongRepliesAreReceivedInGrowingSteps) {
    FakeTransport s(Framing::Messages);
    const std::string big(300 * 1024, 'x');
    s.transfers = {{big, true}};
    EXPECT_EQ(s.read(), big);
    ASSERT_GE(s.asked.size(), 2u);
    EXPECT_GT(s.asked.back(), s.asked.front());
}
