// The USBTMC engine on arbitrary device behaviour, through its Transport seam.
// Every transfer the host receives comes from the input: a length byte, a flag
// byte (bit 0: the reply carries the tag the host expects, so the fuzzer gets
// past the tag check) and that many bytes. Control transfers take their reply
// the same way. When the input runs out the device falls silent (a time-out).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "driver/visa/session.h"
#include "driver/visa/usbtmc_protocol.h"
#include "driver/visa/usbtmc_session.h"

namespace {

using namespace visa::usbtmc;

class FuzzDevice : public Transport {
public:
    FuzzDevice(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

    Endpoints endpoints() const override { return {0, 0x81, 0x02, 64}; }
    void bulkOut(const std::uint8_t* data, std::size_t n, int) override {
        if (n >= 2) tag_ = data[1];
    }
    std::size_t bulkIn(std::uint8_t* buf, std::size_t n, int) override {
        std::size_t len = 0;
        bool fixTag = false;
        if (!next(len, fixTag)) throw visa::TimeoutError("device silent");
        len = std::min({len, n, static_cast<std::size_t>(end_ - p_)});
        std::memcpy(buf, p_, len);
        p_ += len;
        if (fixTag && len >= 3) {
            buf[1] = tag_;
            buf[2] = static_cast<std::uint8_t>(~tag_);
        }
        return len;
    }
    std::size_t controlIn(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t, std::uint8_t* data,
                          std::uint16_t length, int) override {
        std::size_t len = 0;
        bool unused = false;
        if (!next(len, unused)) throw visa::TimeoutError("device silent");
        len = std::min({len, static_cast<std::size_t>(length), static_cast<std::size_t>(end_ - p_)});
        std::memcpy(data, p_, len);
        p_ += len;
        return len;
    }
    void clearHalt(std::uint8_t) override {}
    void pause(int) override {}

private:
    bool next(std::size_t& len, bool& fixTag) {
        if (end_ - p_ < 2) return false;
        len = p_[0] * 4u;  // whole words reach the big transfers too
        fixTag = p_[1] & 1;
        p_ += 2;
        return true;
    }
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint8_t tag_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<UsbtmcSession> session;
    try {
        session = std::make_unique<UsbtmcSession>("USB0::0x4B56::0x0101::FUZZ::INSTR",
                                                  std::make_unique<FuzzDevice>(data, size), 50);
    } catch (const visa::Error&) {
        return 0;
    }
    char block[4096];
    const auto attempt = [](auto&& f) {
        try {
            f();
        } catch (const visa::Error&) {
        }
    };
    attempt([&] { session->write("*IDN?"); });
    attempt([&] { session->read(); });
    attempt([&] { session->readInto(block, 20); });
    attempt([&] { session->readInto(block, sizeof block); });
    attempt([&] { session->clear(); });
    attempt([&] { session->query(":ACQ1:STAT?"); });
    return 0;
}
