// A session over a byte stream held by a file descriptor (a TCP socket or a
// serial port). The descriptor is non-blocking; every wait goes through poll()
// and is bounded by the session's timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "driver/visa/session.h"

namespace visa {

class StreamSession : public Session {
public:
    // Takes ownership of `fd`, which must already be non-blocking.
    StreamSession(std::string resourceName, int fd);
    ~StreamSession() override;

    void write(std::string_view text) override;
    std::string read() override;
    std::size_t readInto(char* dst, std::size_t n) override;
    void clear() override;
    void closeIO() override;
    void setTimeout(int ms) override;

    // Bytes received but not yet handed out (test and diagnostic aid).
    std::size_t buffered() const { return rx_.size() - head_; }

protected:
    using Clock = std::chrono::steady_clock;

    // One non-blocking transfer; the result and errno as send()/recv() give them.
    virtual ssize_t sendSome(const char* data, std::size_t n) = 0;
    virtual ssize_t recvSome(char* data, std::size_t n) = 0;
    // Text of the ConnectionClosedError raised when the other end goes away.
    virtual std::string closedText() const = 0;

    // Drops everything received so far, held or still pending in the system.
    void discardInput();
    int fd() const { return fd_; }
    void ensureOpen() const;

private:
    Clock::time_point deadline() const;
    // Waits until the descriptor is ready for `events` or throws TimeoutError.
    void waitFor(short events, Clock::time_point until, const char* what);
    // Receives at least one more byte into the internal buffer.
    void fill(Clock::time_point until);
    // Turns a failed or empty transfer into the matching exception.
    [[noreturn]] void fail(ssize_t result, int err, const char* what);
    void consume(std::size_t n);

    int fd_;
    std::vector<char> rx_;  // rx_[head_..] is held for the next read
    std::size_t head_ = 0;
};

}  // namespace visa
