// The USBTMC engine and its session against a fake device that speaks the
// protocol on packet level: framing, bTag checks, split replies, aborts, clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/visa/usbtmc_protocol.h"
#include "driver/visa/usbtmc_session.h"
#include "support/throws.h"

using namespace visa::usbtmc;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Bit 7 of an endpoint address gives the direction: 0x81 is endpoint 1 towards the host, 0x02 is
// endpoint 2 towards the device.
constexpr std::uint8_t kIn = 0x81, kOut = 0x02, kIface = 3;
// Packet size of the bulk endpoints. A packet with fewer bytes than this ends a transfer, and the
// packet counts in the tests below follow from it.
constexpr std::size_t kMps = 64;

// The setup fields of one control request, kept so that tests can check whom the host addressed
// and with which tag.
struct ControlCall {
    std::uint8_t type, request;
    std::uint16_t value, index, length;
};

// Plays a USBTMC device: answers each REQUEST_DEV_DEP_MSG_IN from `replies`, cut into
// packets of at most kMps bytes, and answers the class requests from scripted statuses.
class FakeDevice : public Transport {
public:
    // Device-side state, set by the tests.
    std::deque<std::string> replies;          // messages served, in order
    std::size_t maxPerTransfer = 1 << 30;     // the device's own limit per DEV_DEP_MSG_IN
    std::vector<std::size_t> split;           // packet sizes of the next reply transfer (rest in kMps)
    int silentRequests = 0;                   // requests left unanswered (the host times out)
    std::optional<std::uint8_t> tagOverride;  // corrupts the next reply header
    std::optional<std::uint8_t> inverseOverride;
    std::optional<std::uint8_t> msgIdOverride;
    std::optional<std::uint32_t> sizeOverride;
    std::string lateReply;                    // queued on INITIATE_ABORT_BULK_IN: data already in the FIFO
    int clearPendingPolls = 1;                // CHECK_CLEAR_STATUS answers PENDING this often
    std::uint8_t clearStatus = kStatusSuccess;
    bool stallCapabilities = false;
    bool outTimesOut = false;
    std::size_t endless = 0;  // when set: every request gets up to this many bytes, no message ever ends
    int delayMs = 0;          // each Bulk-IN transfer takes this long

    // What the host did.
    std::vector<Bytes> outTransfers;
    std::vector<std::string> commands;  // complete messages (EOM) received
    std::vector<std::uint32_t> requestSizes;
    std::vector<ControlCall> controls;
    std::vector<std::uint8_t> halts;
    std::deque<Bytes> packets;          // Bulk-IN FIFO
    int inTimeouts = 0;

    Endpoints endpoints() const override { return {kIface, kIn, kOut, kMps}; }

    void bulkOut(const std::uint8_t* data, std::size_t n, int) override {
        // Thrown before anything is recorded, so a write that timed out leaves no entry in
        // outTransfers.
        if (outTimesOut) throw visa::TimeoutError("bulk out timed out");
        outTransfers.emplace_back(data, data + n);
        // The size is little-endian in bytes 4 to 7 and counts the payload alone, without header
        // or padding.
        std::uint32_t size = data[4] | data[5] << 8 | data[6] << 16 | data[7] << 24;
        if (data[0] == kDevDepMsgOut) {
            partial_.append(reinterpret_cast<const char*>(data) + kHeaderSize, size);
            // Bit 0 of byte 8 marks the end of the message. Until it is set the parts gather in
            // partial_, so a command split over several transfers is recorded once; the exchange
            // empties the buffer for the next one.
            if (data[8] & 1) commands.push_back(std::exchange(partial_, {}));
        } else if (data[0] == kRequestDevDepMsgIn) {
            requestSizes.push_back(size);
            // Kept because an abort is accepted only for the tag of the latest request.
            lastRequestTag_ = data[1];
            if (silentRequests > 0) {
                --silentRequests;
                // The request stays open, so the abort the host sends after its time-out finds
                // something to abort.
                inFlight_ = true;
                return;
            }
            answer(data[1], size);
        }
    }

    std::size_t bulkIn(std::uint8_t* buf, std::size_t n, int) override {
        if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        // As a host controller does: whole packets until a short one or a full buffer.
        if (packets.empty()) {
            ++inTimeouts;
            // An empty FIFO fails at once whatever the time-out, so the tests do not wait for it.
            throw visa::TimeoutError("bulk in timed out");
        }
        std::size_t got = 0;
        while (!packets.empty()) {
            Bytes& p = packets.front();
            // A packet is handed over whole or not at all. The host's buffer therefore needs room
            // for full packets, not just for the bytes it still expects.
            if (got + p.size() > n) throw visa::Error("babble: packet overflows the host buffer");
            std::copy(p.begin(), p.end(), buf + got);
            got += p.size();
            bool shortPacket = p.size() < kMps;
            packets.pop_front();
            // A reply of 301 bytes becomes 316 with header and padding: four packets of 64 and one
            // of 60, which one call returns if the buffer is large enough. A short packet in the
            // middle ends the call, and the host has to read again.
            if (shortPacket || got == n) break;
        }
        return got;
    }

    std::size_t controlIn(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                          std::uint8_t* data, std::uint16_t length, int) override {
        // Recorded before the request is handled, so a request that stalls or is refused is in the
        // list as well.
        controls.push_back({type, request, value, index, length});
        std::fill(data, data + length, 0);
        switch (request) {
        case kGetCapabilities: {
            if (stallCapabilities) throw visa::Error("pipe stalled");
            // Versions are little-endian: 0x00, 0x01 at offsets 2 and 12 both read as 0x0100.
            // Offsets 4 and 5 hold the interface and device capabilities that the open test
            // expects, and the entries not listed are zero.
            const std::uint8_t caps[24] = {kStatusSuccess, 0, 0x00, 0x01, 0x04, 0x01, 0, 0, 0, 0, 0, 0,
                                           0x00, 0x01, 0x06, 0x0F};
            std::copy(caps, caps + std::min<std::size_t>(length, 24), data);
            return std::min<std::size_t>(length, 24);
        }
        case kInitiateAbortBulkIn:
            // Refuses the abort if no request is open or the tag is another one. A reply that was
            // already queued, even with a corrupt header, therefore gets this refusal.
            if (!inFlight_ || value != lastRequestTag_) {
                data[0] = kStatusFailed;
                return 2;
            }
            inFlight_ = false;
            if (!lateReply.empty()) {
                // Queued under the aborted tag, like data that was on its way when the host gave
                // up. The host has to read and discard it.
                queueTransfer(static_cast<std::uint8_t>(value), lateReply, true);
                lateReply.clear();
            }
            packets.push_back({});  // the short packet that ends the aborted transfer
            data[0] = kStatusSuccess;
            data[1] = static_cast<std::uint8_t>(value);
            return 2;
        case kCheckAbortBulkInStatus:
            // Reports pending as long as packets wait, and bit 0 of the second byte tells the host
            // that there is data to read. Polling without reading would not get to success.
            data[0] = packets.empty() ? kStatusSuccess : kStatusPending;
            data[1] = packets.empty() ? 0 : 1;
            return 8;
        case kInitiateAbortBulkOut:
            data[0] = kStatusSuccess;
            data[1] = static_cast<std::uint8_t>(value);
            return 2;
        case kCheckAbortBulkOutStatus:
            data[0] = kStatusSuccess;
            return 8;
        case kInitiateClear:
            data[0] = clearStatus;
            // Drops a half-received command but leaves the Bulk-IN packets alone; emptying them is
            // the host's part of the clear.
            partial_.clear();
            return 1;
        case kCheckClearStatus:
            // The first polls answer pending even with an empty FIFO; after that it depends on
            // waiting packets. With a count of 2 the third poll can succeed at the earliest,
            // provided the host has drained the FIFO by then.
            if (clearPendingPolls-- > 0) {
                data[0] = kStatusPending;
                data[1] = packets.empty() ? 0 : 1;
            } else {
                data[0] = packets.empty() ? kStatusSuccess : kStatusPending;
                data[1] = packets.empty() ? 0 : 1;
            }
            return 2;
        }
        throw visa::Error("unexpected control request");
    }

    void clearHalt(std::uint8_t ep) override { halts.push_back(ep); }
    // Does nothing, so waiting between status polls costs the tests no time.
    void pause(int) override {}

    std::vector<std::uint8_t> controlRequests() const {
        std::vector<std::uint8_t> r;
        for (auto& c : controls) r.push_back(c.request);
        return r;
    }

    // Puts one DEV_DEP_MSG_IN transfer into the FIFO, cut into packets.
    void queueTransfer(std::uint8_t tag, const std::string& payload, bool eom);

private:
    // Serves one request from the front message. What does not fit stays there for the next
    // request, and the message is removed once it is used up.
    void answer(std::uint8_t tag, std::uint32_t size) {
        if (endless) {
            queueTransfer(tag, std::string(std::min<std::size_t>(size, endless), 'x'), false);
            return;
        }
        if (replies.empty()) {
            inFlight_ = true;  // nothing to say: the host will time out
            return;
        }
        std::string& msg = replies.front();
        // The smallest of three limits counts: what the host asked for, what is left and what the
        // device sends at once. A 28-byte reply with a device limit of 10 goes out as 10, 10 and
        // 8, and the last part carries the end flag.
        std::size_t n = std::min<std::size_t>({size, msg.size(), maxPerTransfer});
        std::string chunk = msg.substr(0, n);
        msg.erase(0, n);
        bool eom = msg.empty();
        if (eom) replies.pop_front();
        queueTransfer(tag, chunk, eom);
    }

    std::string partial_;
    std::uint8_t lastRequestTag_ = 0;
    // True while a request is open that the device has not answered.
    bool inFlight_ = false;
};

// The overrides and the split sizes apply to one transfer and are reset here, so the reply after a
// corrupted one is well formed again.
void FakeDevice::queueTransfer(std::uint8_t tag, const std::string& payload, bool eom) {
    Bytes t(kHeaderSize, 0);
    t[0] = msgIdOverride.value_or(kDevDepMsgIn);
    t[1] = tagOverride.value_or(tag);
    // Formed from the real tag even if the tag byte is overridden, so a wrong tag also disagrees
    // with its inverse.
    t[2] = inverseOverride.value_or(static_cast<std::uint8_t>(~tag));
    std::uint32_t size = sizeOverride.value_or(static_cast<std::uint32_t>(payload.size()));
    for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    t[8] = eom ? 1 : 0;
    t.insert(t.end(), payload.begin(), payload.end());
    while (t.size() % 4) t.push_back(0xAA);  // padding the host must ignore
    msgIdOverride.reset();
    tagOverride.reset();
    inverseOverride.reset();
    sizeOverride.reset();
    std::size_t at = 0;
    for (std::size_t i = 0; at < t.size(); ++i) {
        // Takes the listed sizes first and full packets after them. A 40-byte transfer with a
        // split of 7 and 5 goes out as 7, 5 and 28, so the header itself arrives in two packets.
        std::size_t len = std::min(i < split.size() ? split[i] : kMps, t.size() - at);
        packets.emplace_back(t.begin() + at, t.begin() + at + len);
        at += len;
    }
    // A transfer that ends on a packet boundary is closed by a zero-length packet.
    if (packets.back().size() == kMps) packets.push_back({});
    split.clear();
}

// A session on a fake device the test keeps a handle to.
struct Rig {
    // Not owned: the session holds the device, so the pointer is good as long as the session keeps
    // it.
    FakeDevice* dev;
    std::unique_ptr<UsbtmcSession> session;
    Rig() {
        auto d = std::make_unique<FakeDevice>();
        dev = d.get();
        // The constructor reads the capabilities, so controls already has one entry when a test
        // begins. The time-out is 500 ms.
        session = std::make_unique<UsbtmcSession>("USB0::0x4B56::0x0101::SN1::INSTR", std::move(d), 500);
    }
};

// Builds the expected twelve bytes apart from the code under test: id, tag, inverted tag, a zero,
// the size with its low byte first, attributes, termination character and two zeros.
Bytes header(std::uint8_t id, std::uint8_t tag, std::uint32_t size, std::uint8_t attrs, std::uint8_t termChar = 0) {
    return {id, tag, static_cast<std::uint8_t>(~tag), 0,
            static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8),
            static_cast<std::uint8_t>(size >> 16), static_cast<std::uint8_t>(size >> 24),
            attrs, termChar, 0, 0};
}

}  // namespace

TEST(UsbtmcFraming, WriteSendsOneHeaderTheCommandWithLineFeedAndZeroPadding) {
    // The wire size is the 12-byte header, the text and its line feed, rounded up to a multiple of
    // four. "A" needs 14 and takes 16, "ABC" fits 16 exactly, "ABCD" needs 17 and takes 20.
    struct Case {
        std::string text;
        std::size_t wireSize;
    } cases[] = {{"A", 16}, {"ABC", 16}, {"ABCD", 20}, {"*IDN?", 20}, {"ABCDEFG", 20}, {"ABCDEFGH", 24}};
    for (const auto& c : cases) {
        // A new session for each case starts the tags at 1 again, which the expected header relies
        // on.
        Rig rig;
        rig.session->write(c.text);
        ASSERT_EQ(rig.dev->outTransfers.size(), 1u) << c.text;
        const Bytes& t = rig.dev->outTransfers[0];
        std::string payload = c.text + "\n";
        // The size field leaves the padding out: 2 for "A", although four bytes follow the header.
        Bytes expect = header(kDevDepMsgOut, 1, static_cast<std::uint32_t>(payload.size()), 0x01);
        expect.insert(expect.end(), payload.begin(), payload.end());
        expect.resize(c.wireSize, 0);
        EXPECT_EQ(t, expect) << c.text;
    }
}

TEST(UsbtmcFraming, CommandThatEndsInLineFeedGetsNoSecondOne) {
    Rig rig;
    rig.session->write(":USBDelay ON\n");
    EXPECT_EQ(rig.dev->commands, std::vector<std::string>{":USBDelay ON\n"});
}

TEST(UsbtmcFraming, BTagCyclesOneTo255SkippingZeroWithItsInverse) {
    Rig rig;
    std::vector<int> tags;
    // Two writes more than there are tags: the first 255 use 1 to 255, the 256th starts again at 1
    // and the last one uses 2.
    for (int i = 0; i < 257; ++i) rig.session->write("X");
    for (const Bytes& t : rig.dev->outTransfers) {
        ASSERT_EQ(static_cast<std::uint8_t>(t[1] ^ t[2]), 0xFF);
        tags.push_back(t[1]);
    }
    EXPECT_EQ(tags[0], 1);
    EXPECT_EQ(tags[254], 255);
    EXPECT_EQ(tags[255], 1);
    EXPECT_EQ(tags[256], 2);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), 0), 0);
}

TEST(UsbtmcFraming, LargeWriteIsOneHeaderPerMessageAndSplitOnlyAboveTheTransferLimit) {
    Rig rig;
    std::string big(5000, 'x');
    rig.session->write(big);
    ASSERT_EQ(rig.dev->outTransfers.size(), 1u);
    // The 5000 characters and the line feed make 5001 bytes, padded to 5004.
    EXPECT_EQ(rig.dev->outTransfers[0].size(), 12u + 5004u);
    EXPECT_EQ(rig.dev->commands.back(), big + "\n");

    // With the line feed this is 11 bytes over the limit, so it takes two transfers. They are
    // entries 1 and 2, because entry 0 is the write above.
    std::string huge(Device::kMaxTransfer + 10, 'y');
    rig.session->write(huge);
    ASSERT_EQ(rig.dev->outTransfers.size(), 3u);
    EXPECT_EQ(rig.dev->outTransfers[1][8], 0x00);  // no EOM on the first part
    EXPECT_EQ(rig.dev->outTransfers[2][8], 0x01);
    EXPECT_EQ(rig.dev->commands.back(), huge + "\n");
}

TEST(UsbtmcFraming, RequestHeaderAsksForTheSizeWithoutTermChar) {
    Rig rig;
    rig.dev->replies = {"0123456789"};
    rig.session->readBytes(20);
    ASSERT_EQ(rig.dev->outTransfers.size(), 1u);
    // Attributes of zero mean that the device is not asked to stop at a termination character; the
    // reply ends by its end flag or the requested size.
    EXPECT_EQ(rig.dev->outTransfers[0], header(kRequestDevDepMsgIn, 1, 20, 0x00));
}

struct ReplyCase {
    const char* name;
    std::string reply;
    std::vector<std::size_t> split;  // packet sizes of the first reply transfer
    std::size_t maxPerTransfer;
    std::size_t expectedRequests;
};

// Makes GoogleTest show the case by its name instead of dumping the bytes of the structure.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class UsbtmcReplies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(UsbtmcReplies, ReadReturnsTheWholeMessageWithItsTerminator) {
    const ReplyCase& c = GetParam();
    Rig rig;
    // The second message acts as a probe: bytes left over from the first would spoil it.
    rig.dev->replies = {c.reply, "NEXT\n"};
    rig.dev->split = c.split;
    rig.dev->maxPerTransfer = c.maxPerTransfer;
    rig.session->write("*IDN?");
    EXPECT_EQ(rig.session->read(), c.reply);
    // Counted before the second read, which adds a request of its own. The write does not count
    // here.
    EXPECT_EQ(rig.dev->requestSizes.size(), c.expectedRequests);
    // Nothing of the first reply (padding included) leaks into the next one.
    EXPECT_EQ(rig.session->read(), "NEXT\n");
    EXPECT_TRUE(rig.dev->packets.empty());
}

const std::string kIdn = "VENDOR,VX1104E,SN0001,1.0.3\n";

// The 116-byte reply and its header fill two packets of 64 exactly. With a split of 12, 5 and 3
// the first transfer brings the header alone, and short ones follow, so the host must go by the
// size in the header and not stop at a short packet. A device limit of 10 makes the 28 bytes take
// three requests.
INSTANTIATE_TEST_SUITE_P(
    Shapes, UsbtmcReplies,
    ::testing::Values(
        ReplyCase{"OneShortPacket", kIdn, {}, 1u << 30, 1},
        ReplyCase{"SeveralFullPackets", std::string(300, 'w') + "\n", {}, 1u << 30, 1},
        ReplyCase{"ExactPacketMultipleNeedsNoZeroLengthPacket", std::string(116, 'e'), {}, 1u << 30, 1},
        ReplyCase{"HeaderAloneThenDataInShortTransfers", kIdn, {12, 5, 3}, 1u << 30, 1},
        ReplyCase{"HeaderItselfSplit", kIdn, {7, 5}, 1u << 30, 1},
        ReplyCase{"EndOfMessageAcrossRequests", kIdn, {}, 10, 3},
        ReplyCase{"EmptyMessage", "", {}, 1u << 30, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbtmcReads, ReadBytesReturnsWhatOneRequestDeliveredAndTheRestFollows) {
    Rig rig;
    // The block is 112 bytes long: 11 of header, 100 of data and a line feed. The first call takes
    // 20 and the second gets the other 92, although it asks for 1000.
    std::string block = "#9000000100" + std::string(100, 'd') + "\n";
    rig.dev->replies = {block};
    std::string first = rig.session->readBytes(20);
    EXPECT_EQ(first, block.substr(0, 20));
    std::string rest = rig.session->readBytes(1000);
    EXPECT_EQ(first + rest, block);
    EXPECT_EQ(rig.dev->requestSizes, (std::vector<std::uint32_t>{20, 1000}));
}

TEST(UsbtmcReads, ZeroLengthPacketAfterAnExactFitIsHarmless) {
    Rig rig;
    std::string exact(116, 'x');  // header and payload fill two packets exactly
    rig.dev->replies = {exact, "NEXT\n"};
    // The exact fit leaves a zero-length packet behind the data. The next read must not take it
    // for a reply header.
    EXPECT_EQ(rig.session->readBytes(116), exact);
    EXPECT_EQ(rig.session->read(), "NEXT\n");
}

TEST(UsbtmcReads, ReadBytesSkipsEmptyMessages) {
    Rig rig;
    rig.dev->replies = {"", "abc"};
    // An empty message does not end the call; it sends another request and returns the first bytes
    // that come.
    EXPECT_EQ(rig.session->readBytes(8), "abc");
}

TEST(UsbtmcReads, AMessageThatNeverEndsIsBoundedInSizeAndTime) {
    {
        // Fast: read() hands out what came once it is as long as a reply can be;
        // the rest of the message would follow through readBytes.
        Rig rig;
        rig.dev->endless = std::size_t(1) << 20;
        try {
            const std::string reply = rig.session->read();
            // Whole transfers are added, so the reply may run past the limit; the upper bound
            // shows that reading stops soon after it.
            EXPECT_GE(reply.size(), visa::kMaxReplyBytes);
            EXPECT_LT(reply.size(), 4 * visa::kMaxReplyBytes);
        } catch (const visa::TimeoutError&) {
            // A busy machine may reach the timeout first.
        }
        // Works on the same fake device without the session. Where read() hands out the part it
        // has, readMessage() throws on a message that grows too long.
        Device device(*rig.dev);
        EXPECT_THROW(device.readMessage(500), visa::Error);
    }
    {
        // Slow: bytes keep coming, each within the timeout, but the reply as a whole gets one.
        Rig rig;
        // A transfer takes 20 ms, far below the 500 ms time-out, so a limit per transfer would not
        // trigger. A limit on the whole reply is reached after about 25 transfers, some 1600
        // bytes, long before the size limit could help.
        rig.dev->endless = 64;
        rig.dev->delayMs = 20;
        EXPECT_THROW(rig.session->read(), visa::TimeoutError);
        Device device(*rig.dev);
        EXPECT_THROW(device.readMessage(100), visa::TimeoutError);
    }
}

TEST(UsbtmcReads, ReadTerminationWhenSetIsRemoved) {
    Rig rig;
    rig.session->setReadTermination('\n');
    rig.dev->replies = {"ON\n"};
    EXPECT_EQ(rig.session->read(), "ON");
}

struct BadHeaderCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the case list capture nothing.
    void (*corrupt)(FakeDevice&);
};

void PrintTo(const BadHeaderCase& c, std::ostream* os) { *os << c.name; }

class UsbtmcBadHeaders : public ::testing::TestWithParam<BadHeaderCase> {};

TEST_P(UsbtmcBadHeaders, AreAnErrorNotAHangAndTheNextQueryWorks) {
    Rig rig;
    // The corrupted header goes out with "STALE", which uses that message up. The query at the end
    // must get "GOOD" and no remains of the first.
    rig.dev->replies = {"STALE\n", "GOOD\n"};
    GetParam().corrupt(*rig.dev);
    rig.session->write("*IDN?");
    // An error, not reported as a time-out.
    EXPECT_TRUE((throwsContaining<visa::Error, visa::TimeoutError>([&] { rig.session->read(); },
                                                                   "USB0::0x4B56::0x0101::SN1::INSTR")));
    // The device has already answered, so it refuses the abort, and the host ends there without
    // asking for the abort's status.
    EXPECT_EQ(rig.dev->controlRequests().back(), kInitiateAbortBulkIn);
    EXPECT_EQ(rig.session->query("*IDN?"), "GOOD\n");
}

// The read request carries tag 2, after the write with tag 1, so 77 does not match, and neither
// does an inverse of 0x00, which should be 0xFD. The last case claims more bytes than were
// requested; trusting that size would leave the host waiting for data that does not come.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbtmcBadHeaders,
    ::testing::Values(
        BadHeaderCase{"WrongTag", [](FakeDevice& d) { d.tagOverride = 77; }},
        BadHeaderCase{"WrongInverse", [](FakeDevice& d) { d.inverseOverride = 0x00; }},
        BadHeaderCase{"WrongMsgId", [](FakeDevice& d) { d.msgIdOverride = 1; }},
        BadHeaderCase{"MoreThanAskedFor", [](FakeDevice& d) { d.sizeOverride = 0x7FFFFFFF; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbtmcAbort, TimedOutReadAbortsBulkInDrainsTheLateReplyAndTheNextQueryIsClean) {
    Rig rig;
    rig.dev->silentRequests = 1;
    rig.dev->lateReply = "LATE REPLY\n";  // arrives while the host gives up
    rig.dev->replies = {"1\n"};
    rig.session->write(":ACQ1:STAT?");
    // The exact text is checked: resource, operation and the session's time-out. The fake device
    // fails at once, so the 500 ms are reported, not waited for.
    EXPECT_TRUE(throwsExactly<visa::TimeoutError>([&] { rig.session->read(); },
                                                  "USB0::0x4B56::0x0101::SN1::INSTR: read: no reply within 500 ms"));

    // The last outgoing transfer is the read request, not the command before it, and the abort has
    // to carry this request's tag.
    const std::uint8_t readTag = rig.dev->outTransfers.back()[1];
    auto& calls = rig.dev->controls;
    auto initiate = std::find_if(calls.begin(), calls.end(),
                                 [](const ControlCall& c) { return c.request == kInitiateAbortBulkIn; });
    ASSERT_NE(initiate, calls.end());
    EXPECT_EQ(initiate->type, kToEndpoint);
    EXPECT_EQ(initiate->value, readTag);
    EXPECT_EQ(initiate->index, kIn);
    // The sequence ends with a status check, because the host polls and reads until the late reply
    // and the closing short packet are gone.
    EXPECT_EQ(rig.dev->controlRequests().back(), kCheckAbortBulkInStatus);
    EXPECT_TRUE(rig.dev->packets.empty());

    // A late reply that was not drained would be taken as the answer to this query.
    EXPECT_EQ(rig.session->query(":ACQ1:STAT?"), "1\n");
}

TEST(UsbtmcAbort, TimedOutWriteAbortsBulkOutAndClearsItsHalt) {
    Rig rig;
    rig.dev->outTimesOut = true;
    EXPECT_THROW(rig.session->write("*IDN?"), visa::TimeoutError);
    auto req = rig.dev->controlRequests();
    EXPECT_EQ(req, (std::vector<std::uint8_t>{kGetCapabilities, kInitiateAbortBulkOut, kCheckAbortBulkOutStatus}));
    // Entry 0 is the capability request from opening. The abort names tag 1, the one the failed
    // write had used, and the OUT endpoint as its index.
    EXPECT_EQ(rig.dev->controls[1].value, 1);
    EXPECT_EQ(rig.dev->controls[1].index, kOut);
    EXPECT_EQ(rig.dev->halts, std::vector<std::uint8_t>{kOut});
}

TEST(UsbtmcClear, ClearWithAPendingReplyDrainsBulkInThenClearsTheOutHalt) {
    Rig rig;
    rig.dev->replies = {"OK\n"};
    rig.session->write(":DISP:OUTP?");
    // The reply to a request whose answer was never read waits in the FIFO.
    rig.dev->queueTransfer(9, std::string(500, 'p'), true);
    rig.dev->clearPendingPolls = 2;
    rig.session->clear();
    EXPECT_TRUE(rig.dev->packets.empty());
    auto req = rig.dev->controlRequests();
    EXPECT_EQ(std::count(req.begin(), req.end(), kInitiateClear), 1);
    // Two polls are answered with pending by the script and at least one more is needed to see
    // success.
    EXPECT_GE(std::count(req.begin(), req.end(), kCheckClearStatus), 3);
    EXPECT_EQ(rig.dev->controls.back().index, kIface);
    EXPECT_EQ(rig.dev->halts, std::vector<std::uint8_t>{kOut});
    // "OK" was still waiting in the device, as the first command had not been followed by a read
    // request. Getting it whole shows that nothing of the drained transfer was left.
    EXPECT_EQ(rig.session->query("*IDN?"), "OK\n");
}

TEST(UsbtmcClear, RefusedClearIsAnError) {
    Rig rig;
    rig.dev->clearStatus = kStatusFailed;
    EXPECT_THROW(rig.session->clear(), visa::Error);
    // A refused clear stops at once; the OUT endpoint's halt is not touched.
    EXPECT_TRUE(rig.dev->halts.empty());
}

TEST(UsbtmcOpen, CapabilitiesAreReadOnOpenAndAStallIsTolerated) {
    Rig rig;
    ASSERT_EQ(rig.dev->controls.size(), 1u);
    EXPECT_EQ(rig.dev->controls[0].request, kGetCapabilities);
    EXPECT_EQ(rig.dev->controls[0].type, kToInterface);
    EXPECT_EQ(rig.dev->controls[0].index, kIface);
    EXPECT_EQ(rig.dev->controls[0].length, 24);
    const Capabilities& caps = rig.session->capabilities();
    EXPECT_TRUE(caps.valid);
    // The bytes 0x00, 0x01 are put together with the low byte first.
    EXPECT_EQ(caps.bcdUSBTMC, 0x0100);
    EXPECT_EQ(caps.interfaceCaps, 0x04);
    EXPECT_EQ(caps.deviceCaps, 0x01);
    EXPECT_EQ(caps.bcdUSB488, 0x0100);

    auto d = std::make_unique<FakeDevice>();
    // Set before the device is handed over, because the session's constructor already asks for the
    // capabilities.
    d->stallCapabilities = true;
    d->replies = {"hello\n"};
    UsbtmcSession s("USB0::1::2::INSTR", std::move(d), 500);
    // A stalled request leaves the capabilities marked as not valid, and the session still answers
    // queries.
    EXPECT_FALSE(s.capabilities().valid);
    EXPECT_EQ(s.query("*IDN?"), "hello\n");
}

TEST(UsbtmcOpen, ClosedSessionRefusesEveryOperation) {
    Rig rig;
    // Closing leaves the session object in place, so later calls are still allowed and report the
    // closed connection by an exception.
    rig.session->closeIO();
    EXPECT_THROW(rig.session->write("*IDN?"), visa::ConnectionClosedError);
    EXPECT_THROW(rig.session->read(), visa::ConnectionClosedError);
    EXPECT_THROW(rig.session->readBytes(4), visa::ConnectionClosedError);
    EXPECT_THROW(rig.session->clear(), visa::ConnectionClosedError);
}
