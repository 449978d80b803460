// The USB Test and Measurement Class message protocol: Bulk-OUT/Bulk-IN framing with
// bTag, end-of-message and padding; abort, clear and capabilities through class
// control requests. Written against a small transport so that a fake device can
// play the other side in tests; libusb supplies the real one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace visa::usbtmc {

// Message identifiers (first byte of a bulk header).
enum MsgId : std::uint8_t {
    kDevDepMsgOut = 1,
    kRequestDevDepMsgIn = 2,
    kDevDepMsgIn = 2,
};

// Class-specific control requests.
enum Request : std::uint8_t {
    kInitiateAbortBulkOut = 1,
    kCheckAbortBulkOutStatus = 2,
    kInitiateAbortBulkIn = 3,
    kCheckAbortBulkInStatus = 4,
    kInitiateClear = 5,
    kCheckClearStatus = 6,
    kGetCapabilities = 7,
};

// USBTMC_status values of the control replies.
enum Status : std::uint8_t {
    kStatusSuccess = 0x01,
    kStatusPending = 0x02,
    kStatusFailed = 0x80,
    kStatusTransferNotInProgress = 0x81,
};

// bmRequestType of the class requests: device-to-host, class, to the interface
// (clear, capabilities) or to an endpoint (aborts).
constexpr std::uint8_t kToInterface = 0xA1;
constexpr std::uint8_t kToEndpoint = 0xA2;

constexpr std::size_t kHeaderSize = 12;
// Empty reads without an end of message tolerated in a row while waiting for
// data, by the kernel driver's path and by ours alike.
constexpr int kMaxEmptyReads = 100;

struct Endpoints {
    std::uint8_t interfaceNumber = 0;
    std::uint8_t bulkIn = 0x81;   // address, direction bit set
    std::uint8_t bulkOut = 0x01;
    std::size_t maxPacketIn = 512;  // wMaxPacketSize of Bulk-IN
};

// One USBTMC interface of one device. Every call is bounded by timeoutMs and
// throws visa::TimeoutError when it runs out, ConnectionClosedError when the
// device is gone, visa::Error otherwise.
class Transport {
public:
    virtual ~Transport() = default;
    virtual Endpoints endpoints() const = 0;
    // Sends all of data as one bulk transfer.
    virtual void bulkOut(const std::uint8_t* data, std::size_t n, int timeoutMs) = 0;
    // Receives one bulk transfer of at most n bytes (ends at a short packet); returns the count.
    virtual std::size_t bulkIn(std::uint8_t* buf, std::size_t n, int timeoutMs) = 0;
    // A device-to-host control transfer; returns the bytes received.
    virtual std::size_t controlIn(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                  std::uint16_t index, std::uint8_t* data, std::uint16_t length,
                                  int timeoutMs) = 0;
    // CLEAR_FEATURE(ENDPOINT_HALT) on the endpoint with this address.
    virtual void clearHalt(std::uint8_t endpoint) = 0;
    // Waits between status polls; fakes return at once.
    virtual void pause(int ms);
};

struct Capabilities {
    bool valid = false;  // false when the device refused GET_CAPABILITIES
    std::uint16_t bcdUSBTMC = 0;
    std::uint8_t interfaceCaps = 0;  // bit 2 indicator pulse, bit 1 talk-only, bit 0 listen-only
    std::uint8_t deviceCaps = 0;     // bit 0 TermChar
    std::uint16_t bcdUSB488 = 0;
    std::uint8_t usb488InterfaceCaps = 0;
    std::uint8_t usb488DeviceCaps = 0;
};

// The host side of the protocol on one interface.
class Device {
public:
    explicit Device(Transport& transport);

    // Reads the capabilities; the first thing done on a new session.
    void open(int timeoutMs);
    // Sends data as one device-dependent message (EOM on its last transfer).
    void write(std::string_view data, int timeoutMs);
    // One REQUEST_DEV_DEP_MSG_IN for up to n bytes; returns what that request delivered
    // (possibly 0) and sets *eom when it ended a message.
    std::size_t readSome(char* dst, std::size_t n, int timeoutMs, bool* eom = nullptr);
    // Requests until end of message; the instrument's terminator is kept.
    std::string readMessage(int timeoutMs);
    // Device clear: INITIATE_CLEAR, CHECK_CLEAR_STATUS until done, then the Bulk-OUT halt cleared.
    void clear(int timeoutMs);

    const Capabilities& capabilities() const { return caps_; }
    // The bTag of the last bulk message sent (0 before any).
    std::uint8_t lastTag() const { return tag_; }

    // Largest payload asked for by one request of readMessage, and sent per Bulk-OUT message.
    static constexpr std::size_t kMaxTransfer = 256 * 1024;

private:
    std::uint8_t nextTag();
    void sendOut(const std::uint8_t* data, std::size_t n, std::uint8_t tag, int timeoutMs);
    std::size_t receive(char* dst, std::size_t n, std::uint8_t tag, int timeoutMs, bool* eom);
    void abortBulkIn(std::uint8_t tag, int timeoutMs);
    void abortQuietly(std::uint8_t tag, int timeoutMs);
    void abortBulkOut(std::uint8_t tag, int timeoutMs);
    void drainBulkIn(int timeoutMs);
    int pollLimit(int timeoutMs) const;

    Transport& t_;
    Endpoints ep_;
    Capabilities caps_;
    std::uint8_t tag_ = 0;
};

}  // namespace visa::usbtmc
