// The session layer: one open connection to an instrument, whatever carries it.
// Every read and write is bounded by the session's timeout; a silent or vanished
// peer raises an error that says what happened instead of hanging.
//
// The line rules (a line feed ends a command, the read termination ends a reply)
// hold for every transport and live here, once; a backend supplies only the raw
// transfers: send(), receiveSome(), clearTransport(), closeTransport().
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace visa {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// No reply (or no room to send) within the session's timeout.
class TimeoutError : public Error {
public:
    using Error::Error;
};
// The peer closed the connection or the device went away.
class ConnectionClosedError : public Error {
public:
    using Error::Error;
};

// Default timeout of a session whose kind sets none: no wait is ever unbounded.
constexpr int kDefaultTimeoutMs = 2000;
// Longest reply read() assembles; the instruments' replies are far shorter.
constexpr std::size_t kMaxReplyBytes = std::size_t(1) << 20;

// True when s is not empty and holds only digits of the base (10 or 16).
bool allDigits(std::string_view s, int base = 10);

class Session {
public:
    using Clock = std::chrono::steady_clock;

    // How the transport shows where a reply ends.
    enum class Framing {
        Stream,    // a plain byte stream (socket, serial): a reply ends at its end character
        Messages,  // the transport marks the end of each message (USBTMC, a VISA library)
    };

    explicit Session(std::string resourceName, Framing framing = Framing::Messages)
        : resource_name(std::move(resourceName)), framing_(framing) {}
    virtual ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The name as the backend reports it.
    const std::string resource_name;

    // Sends one command with the line feed the instruments expect (none added when
    // the text already ends with one, so no empty command follows).
    void write(std::string_view text);
    // One reply. With a read termination set, the reply ends at that character,
    // which is removed; without one, it is returned as the instrument ended it
    // (a byte stream: up to and including the line feed).
    std::string read();
    // Receives up to n raw bytes straight into dst; returns the count (at least one
    // from a real transport). Bytes held past the end of an earlier reply come first.
    std::size_t readInto(char* dst, std::size_t n);
    // Device clear; bytes held from earlier replies are dropped.
    void clear();
    // Closes the connection; later operations fail with ConnectionClosedError.
    void closeIO();
    // Whether the other end has closed the connection (an instrument restarted
    // while the session was idle), seen without waiting, sending or taking a
    // byte. Transports that cannot tell say false.
    virtual bool peerGone() const { return false; }

    // Up to n raw bytes, at least one.
    std::string readBytes(std::size_t n);
    std::string query(std::string_view text) {
        write(text);
        return read();
    }

    // Settings applied after opening.
    virtual void setTimeout(int ms) { timeout_ms_ = ms; }
    int timeout() const { return timeout_ms_; }
    // Serial sessions only; other kinds refuse with an Error.
    virtual void setBaudRate(int baud);
    virtual void setReadTermination(std::optional<char> term) { read_termination_ = term; }
    std::optional<char> readTermination() const { return read_termination_; }

protected:
    // What one raw transfer delivered.
    struct Received {
        std::size_t size = 0;
        bool messageEnd = false;  // the transport marked the end of a message here
    };

    // The transport: sends every byte of `bytes` within the timeout.
    virtual void send(std::string_view bytes) = 0;
    // The transport: one transfer of up to n bytes into dst, waiting no later than
    // `until` for the first byte. Delivers nothing only when the transport ended an
    // empty message (or, from a test double, to play a broken transfer).
    virtual Received receiveSome(char* dst, std::size_t n, Clock::time_point until) = 0;
    virtual void clearTransport() = 0;
    virtual void closeTransport() = 0;

    // One reply before the termination rule: assembled from receiveSome() up to the
    // end character (stream) or the transport's end of message. Test doubles that
    // serve whole replies replace it.
    virtual std::string readMessage(Clock::time_point until);

    Clock::time_point deadline() const { return Clock::now() + std::chrono::milliseconds(timeout_ms_); }
    // Bytes received past the end of a reply, not yet handed out.
    std::size_t held() const { return rx_.size() - head_; }

    int timeout_ms_ = kDefaultTimeoutMs;
    std::optional<char> read_termination_;

private:
    // Receives one more transfer onto the held bytes.
    Received receiveHeld(Clock::time_point until);
    std::string takeHeld(std::size_t n);
    void dropHeld();

    const Framing framing_;
    std::vector<char> rx_;  // rx_[head_..] is held for the next read
    std::size_t head_ = 0;
};

}  // namespace visa
