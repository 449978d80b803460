/*
 * Speaks the host side of USBTMC over a Transport: it frames commands, requests replies, checks
 * their headers and recovers from failed transfers. A read takes a request out and a reply in,
 * tied together by one tag. When a transfer times out it is aborted by that tag through control
 * requests, and for a reply the leftover input is drained too. Aborts and clear share a pattern:
 * initiate, then poll until the status is no longer pending or the poll limit is reached. The tag
 * counter is not locked, so calls on one Device must not overlap.
 */
#include "driver/visa/usbtmc_protocol.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>
#include <vector>

#include "driver/visa/session.h"

namespace visa::usbtmc {
namespace {

constexpr int kPollMs = 10;
// A drain reads at most this many transfers: an aborted device stops sending soon.
constexpr int kMaxDrainReads = 256;
constexpr std::size_t kDrainChunk = 64 * 1024;
// Replies of zero bytes without end of message tolerated in a row.
constexpr int kMaxEmptyReplies = 100;

// The session layer sits below the console module, so it formats its own texts.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Texts beyond 255 characters are cut to fit the buffer.
std::string fmt(const char* f, ...) {
    char buf[256];
    va_list args;
    va_start(args, f);
    std::vsnprintf(buf, sizeof buf, f, args);
    va_end(args);
    return buf;
}

// Rounds n up to a multiple of m, which must not be zero: a 12-byte header with 5 bytes of payload
// makes 17, rounded to 20 for m = 4.
std::size_t roundUp(std::size_t n, std::size_t m) { return (n + m - 1) / m * m; }

void putLe32(std::uint8_t* p, std::uint32_t v) {
    // Least significant byte first: 0x00040000 is stored as 00 00 04 00.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t getLe32(const std::uint8_t* p) {
    // The top byte is widened before the shift; as a plain int, a value of 0x80 or more would run
    // into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Shared by data messages and read requests. Byte 3 and bytes 9 to 11 stay zero, and the inverted
// tag lets the receiver check the tag: 0x01 goes with 0xFE.
void fillHeader(std::uint8_t* h, std::uint8_t msgId, std::uint8_t tag, std::uint32_t size, std::uint8_t attrs) {
    std::fill(h, h + kHeaderSize, 0);
    h[0] = msgId;
    h[1] = tag;
    h[2] = static_cast<std::uint8_t>(~tag);
    putLe32(h + 4, size);
    h[8] = attrs;
}

std::string statusText(const char* request, std::uint8_t status) {
    return fmt("USBTMC %s failed with status 0x%02X", request, status);
}

}  // namespace

void Transport::pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The endpoints are copied once, so the transport must know its real ones before a Device is built
// on it. Only a reference to the transport is kept, so it must outlive the Device.
Device::Device(Transport& transport) : t_(transport), ep_(transport.endpoints()) {
    // roundUp divides by this value, so zero cannot stay.
    if (ep_.maxPacketIn == 0) ep_.maxPacketIn = 64;
}

std::uint8_t Device::nextTag() {
    // Runs from 1 to 255 and then back to 1. Zero is skipped, as lastTag() uses it for "nothing
    // sent yet".
    tag_ = tag_ >= 255 ? 1 : static_cast<std::uint8_t>(tag_ + 1);
    return tag_;
}

// Polls kPollMs apart roughly fill the time-out: 2000 ms gives 200. Short time-outs still get ten,
// so 50 ms gives 10 and not 5.
int Device::pollLimit(int timeoutMs) const { return std::max(10, timeoutMs / kPollMs); }

void Device::open(int timeoutMs) {
    std::uint8_t c[24] = {};
    std::size_t got = 0;
    try {
        got = t_.controlIn(kToInterface, kGetCapabilities, 0, ep_.interfaceNumber, c, sizeof c, timeoutMs);
    } catch (const TimeoutError&) {
        throw;
    } catch (const ConnectionClosedError&) {
        throw;
    } catch (const Error&) {
        // A stalled request: the device works without telling us its capabilities.
        got = 0;
    }
    // Reset first, so that opening again does not keep old values.
    caps_ = Capabilities{};
    // The last byte used is c[15], hence 16. A short or refused answer is no error; it just leaves
    // caps_.valid false.
    if (got < 16 || c[0] != kStatusSuccess) return;
    caps_.valid = true;
    caps_.bcdUSBTMC = static_cast<std::uint16_t>(c[2] | (c[3] << 8));
    caps_.interfaceCaps = c[4];
    caps_.deviceCaps = c[5];
    caps_.bcdUSB488 = static_cast<std::uint16_t>(c[12] | (c[13] << 8));
    caps_.usb488InterfaceCaps = c[14];
    caps_.usb488DeviceCaps = c[15];
}

// After a time-out the device may hold part of the message, so the transfer is aborted before the
// time-out is reported. A failing abort does not hide that time-out, but a lost connection
// replaces it. Other send errors pass through without an abort.
void Device::sendOut(const std::uint8_t* data, std::size_t n, std::uint8_t tag, int timeoutMs) {
    try {
        t_.bulkOut(data, n, timeoutMs);
    } catch (const TimeoutError&) {
        try {
            abortBulkOut(tag, timeoutMs);
        } catch (const TimeoutError&) {
        } catch (const ConnectionClosedError&) {
            throw;
        } catch (const Error&) {
        }
        throw TimeoutError(fmt("could not send within %d ms", timeoutMs));
    }
}

void Device::write(std::string_view data, int timeoutMs) {
    std::size_t offset = 0;
    std::vector<std::uint8_t> buf;
    // The body runs at least once, so empty data still goes out as one message with EOM. 600000
    // bytes go out as 262144, 262144 and 75712, with EOM only on the last.
    do {
        std::size_t size = std::min(data.size() - offset, kMaxTransfer);
        bool last = offset + size == data.size();
        std::uint8_t tag = nextTag();
        // The zero padding to a multiple of 4 is not counted in the header's size, so the device
        // can tell it from data.
        buf.assign(roundUp(kHeaderSize + size, 4), 0);
        fillHeader(buf.data(), kDevDepMsgOut, tag, static_cast<std::uint32_t>(size), last ? 0x01 : 0x00);
        std::copy(data.begin() + offset, data.begin() + offset + size, buf.begin() + kHeaderSize);
        sendOut(buf.data(), buf.size(), tag, timeoutMs);
        offset += size;
    } while (offset < data.size());
}

std::size_t Device::readSome(char* dst, std::size_t n, int timeoutMs, bool* eom) {
    // The caller may get less than it asked for and must go by the returned count and *eom.
    n = std::min(n, kMaxTransfer);
    std::uint8_t tag = nextTag();
    std::uint8_t req[kHeaderSize];
    fillHeader(req, kRequestDevDepMsgIn, tag, static_cast<std::uint32_t>(n), 0);
    sendOut(req, sizeof req, tag, timeoutMs);
    try {
        return receive(dst, n, tag, timeoutMs, eom);
    } catch (const ConnectionClosedError&) {
        throw;
    } catch (const TimeoutError&) {
        abortQuietly(tag, timeoutMs);
        throw TimeoutError(fmt("no reply within %d ms", timeoutMs));
    } catch (const Error&) {
        abortQuietly(tag, timeoutMs);
        throw;
    }
}

// Timed out or answered out of turn: the transfer is aborted so that the next command
// starts on an empty pipe; the caller reports the original fault, unless the device is gone.
void Device::abortQuietly(std::uint8_t tag, int timeoutMs) {
    try {
        abortBulkIn(tag, timeoutMs);
    } catch (const ConnectionClosedError&) {
        throw;
    } catch (const Error&) {
    }
}

// Collects one reply in a buffer of its own, because header and padding must not reach dst.
// Nothing is copied to dst until the reply is complete and its header has passed the checks.
std::size_t Device::receive(char* dst, std::size_t n, std::uint8_t tag, int timeoutMs, bool* eom) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::size_t mps = ep_.maxPacketIn;
    std::vector<std::uint8_t> buf;
    std::size_t received = 0;
    std::size_t expected = 0;  // header plus payload, known once the header is in
    std::uint8_t attrs = 0;
    for (;;) {
        // Whole packets only, padding included: the transfer cannot overflow, and one
        // that fills the buffer exactly needs no zero-length packet to end it.
        std::size_t need = roundUp(expected ? expected : kHeaderSize + n, 4) - received;
        // With n = 100 and 64-byte packets, 112 bytes are needed and 128 asked for. If 40 arrive
        // and the header announces 30, expected becomes 42, so 44 - 40 = 4 are still needed and
        // one packet of 64 is asked for.
        std::size_t ask = roundUp(need, mps);
        buf.resize(received + ask);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        std::size_t got = t_.bulkIn(buf.data() + received, ask, static_cast<int>(std::max<long long>(1, left)));
        received += got;
        // The header may arrive in pieces. Once set, expected is at least 12 even for an empty
        // payload, so 0 can stand for "not known yet".
        if (!expected && received >= kHeaderSize) {
            const std::uint8_t* h = buf.data();
            if (h[0] != kDevDepMsgIn)
                throw Error(fmt("USBTMC reply has MsgID %u, expected %u", h[0], kDevDepMsgIn));
            if (h[1] != tag || h[2] != static_cast<std::uint8_t>(~tag))
                throw Error(fmt("USBTMC reply has bTag %u (inverse %u), expected %u", h[1], h[2], tag));
            std::uint32_t size = getLe32(h + 4);
            // This bound keeps the final copy inside dst, whatever length the device announces.
            if (size > n)
                throw Error(fmt("USBTMC reply announces %u bytes, more than the %zu asked for", size, n));
            expected = kHeaderSize + size;
            attrs = h[8];
        }
        if (expected && received >= expected) break;  // what is left over is padding
        // Tested only after the completeness check, so a reply that is finished right at the
        // deadline still counts.
        if (Clock::now() >= deadline)
            throw TimeoutError(fmt("USBTMC reply incomplete after %d ms (%zu bytes)", timeoutMs, received));
    }
    std::size_t size = expected - kHeaderSize;
    std::copy(buf.begin() + kHeaderSize, buf.begin() + expected, dst);
    if (eom) *eom = (attrs & 0x01) != 0;
    return size;
}

std::string Device::readMessage(int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // The whole message within one timeout, and no longer than a reply can be:
    // a device that never sets end of message must not be read for ever.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string out;
    bool eom = false;
    int empty = 0;
    while (!eom) {
        if (!out.empty() && Clock::now() >= deadline)
            throw TimeoutError(fmt("USBTMC message without end after %d ms (%zu bytes)", timeoutMs, out.size()));
        if (out.size() >= kMaxReplyBytes)
            throw Error(fmt("USBTMC message longer than %zu bytes without end", kMaxReplyBytes));
        std::size_t old = out.size();
        // Small first request: most replies are short, and big ones follow in large steps.
        std::size_t chunk = old == 0 ? 64 * 1024 : kMaxTransfer;
        // Grown by a full chunk so that readSome writes straight into the string, then cut back to
        // what arrived.
        out.resize(old + chunk);
        std::size_t got = readSome(out.data() + old, chunk, timeoutMs, &eom);
        out.resize(old + got);
        if (got == 0 && !eom && ++empty > kMaxEmptyReplies)
            throw Error("USBTMC device keeps sending empty replies without end of message");
    }
    return out;
}

void Device::drainBulkIn(int timeoutMs) {
    // Whatever is pending is already on its way: a silent pipe means nothing is.
    timeoutMs = std::min(timeoutMs, 1000);
    // A multiple of the packet size, so a full packet cannot overflow the transfer.
    std::vector<std::uint8_t> buf(roundUp(kDrainChunk, ep_.maxPacketIn));
    for (int i = 0; i < kMaxDrainReads; ++i) {
        std::size_t got;
        try {
            got = t_.bulkIn(buf.data(), buf.size(), timeoutMs);
        } catch (const TimeoutError&) {
            // Running out of time is the normal sign of an empty pipe; other errors go to the
            // caller.
            return;
        }
        if (got < buf.size()) return;  // a short packet ends what was pending
    }
}

void Device::abortBulkIn(std::uint8_t tag, int timeoutMs) {
    std::uint8_t r[2] = {};
    // The tag travels as the request's value and names the transfer to abort.
    std::size_t got = t_.controlIn(kToEndpoint, kInitiateAbortBulkIn, tag, ep_.bulkIn, r, sizeof r, timeoutMs);
    if (got < 1 || r[0] == kStatusFailed) return;  // nothing in progress
    if (r[0] == kStatusTransferNotInProgress) {    // another transfer, or data still queued
        drainBulkIn(timeoutMs);
        return;
    }
    if (r[0] != kStatusSuccess) throw Error(statusText("INITIATE_ABORT_BULK_IN", r[0]));
    // Drained before the first poll, since the device may have queued data that must be read out
    // before the abort can finish.
    drainBulkIn(timeoutMs);
    for (int i = 0, limit = pollLimit(timeoutMs); i < limit; ++i) {
        std::uint8_t s[8] = {};
        // s starts zeroed, so an answer without bytes leaves status 0, which is neither success
        // nor pending and ends in the Error below.
        t_.controlIn(kToEndpoint, kCheckAbortBulkInStatus, 0, ep_.bulkIn, s, sizeof s, timeoutMs);
        if (s[0] == kStatusSuccess) return;
        if (s[0] != kStatusPending) throw Error(statusText("CHECK_ABORT_BULK_IN_STATUS", s[0]));
        if (s[1] & 0x01)
            drainBulkIn(timeoutMs);
        else
            t_.pause(kPollMs);
    }
    throw TimeoutError("USBTMC abort of Bulk-IN did not complete");
}

void Device::abortBulkOut(std::uint8_t tag, int timeoutMs) {
    std::uint8_t r[2] = {};
    std::size_t got = t_.controlIn(kToEndpoint, kInitiateAbortBulkOut, tag, ep_.bulkOut, r, sizeof r, timeoutMs);
    if (got < 1 || r[0] != kStatusSuccess) return;  // nothing in progress
    for (int i = 0, limit = pollLimit(timeoutMs); i < limit; ++i) {
        std::uint8_t s[8] = {};
        t_.controlIn(kToEndpoint, kCheckAbortBulkOutStatus, 0, ep_.bulkOut, s, sizeof s, timeoutMs);
        if (s[0] == kStatusSuccess) {
            // The endpoint stays halted after an abort, and without this the next write would
            // stall.
            t_.clearHalt(ep_.bulkOut);
            return;
        }
        if (s[0] != kStatusPending) throw Error(statusText("CHECK_ABORT_BULK_OUT_STATUS", s[0]));
        t_.pause(kPollMs);
    }
    throw TimeoutError("USBTMC abort of Bulk-OUT did not complete");
}

void Device::clear(int timeoutMs) {
    std::uint8_t r[1] = {};
    std::size_t got = t_.controlIn(kToInterface, kInitiateClear, 0, ep_.interfaceNumber, r, sizeof r, timeoutMs);
    // Unlike a refused abort, a refused clear is an error, because the caller asked for it. An
    // empty answer shows as status 0x00.
    if (got < 1 || r[0] != kStatusSuccess) throw Error(statusText("INITIATE_CLEAR", r[0]));
    for (int i = 0, limit = pollLimit(timeoutMs); i < limit; ++i) {
        std::uint8_t s[2] = {};
        t_.controlIn(kToInterface, kCheckClearStatus, 0, ep_.interfaceNumber, s, sizeof s, timeoutMs);
        if (s[0] == kStatusSuccess) {
            // Done only once the device reports the clear finished; Bulk-OUT accepts commands
            // again after this.
            t_.clearHalt(ep_.bulkOut);
            return;
        }
        if (s[0] != kStatusPending) throw Error(statusText("CHECK_CLEAR_STATUS", s[0]));
        if (s[1] & 0x01)  // the device asks us to empty Bulk-IN
            drainBulkIn(timeoutMs);
        else
            t_.pause(kPollMs);
    }
    throw TimeoutError("USBTMC device clear did not complete");
}

}  // namespace visa::usbtmc
