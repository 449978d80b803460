// The session layer: one open connection to an instrument, whatever carries it.
// Every read and write is bounded by the session's timeout; a silent or vanished
// peer raises an error that says what happened instead of hanging.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

class Session {
public:
    explicit Session(std::string resourceName) : resource_name(std::move(resourceName)) {}
    virtual ~Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The name as the backend reports it.
    const std::string resource_name;

    // Sends one command; the backend appends the line feed the instruments expect
    // (none when the text already ends with one, so no empty command follows).
    virtual void write(std::string_view text) = 0;
    // One reply. With a read termination set, the reply ends at that character,
    // which is removed; without one, it is returned as the instrument ended it.
    virtual std::string read() = 0;
    // Receives up to n raw bytes (at least one) straight into dst; returns the count.
    virtual std::size_t readInto(char* dst, std::size_t n) = 0;
    // Device clear.
    virtual void clear() = 0;
    // Closes the connection; later operations fail with ConnectionClosedError.
    virtual void closeIO() = 0;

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
    int timeout_ms_ = kDefaultTimeoutMs;
    std::optional<char> read_termination_;
};

}  // namespace visa
