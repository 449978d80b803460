#include "driver/visa/session.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace visa {
namespace {

// Smallest receive of a reply; large enough that a reply line rarely needs a
// second transfer. Long replies grow in doubling steps.
constexpr std::size_t kReceiveChunk = 64 * 1024;
// Empty messages in a row tolerated before a read gives up.
constexpr int kMaxEmptyMessages = 100;

}  // namespace

bool allDigits(std::string_view s, int base) {
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [base](unsigned char c) {
        return base == 16 ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
    });
}

void Session::write(std::string_view text) {
    // The instruments end a command at a line feed; a command that already
    // carries its own must not get a second (an empty command to the instrument).
    if (!text.empty() && text.back() == '\n') {
        send(text);
        return;
    }
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    send(line);
}

std::string Session::read() {
    std::string reply = readMessage(deadline());
    if (read_termination_ && !reply.empty() && reply.back() == *read_termination_) reply.pop_back();
    return reply;
}

std::string Session::readMessage(Clock::time_point until) {
    const char end = read_termination_.value_or('\n');
    std::size_t scanned = 0;  // held bytes already searched for the end
    for (int empty = 0;;) {
        if (framing_ == Framing::Stream) {
            const char* begin = rx_.data() + head_;
            if (const void* hit = held() > scanned ? std::memchr(begin + scanned, end, held() - scanned) : nullptr)
                return takeHeld(static_cast<std::size_t>(static_cast<const char*>(hit) - begin) + 1);
            scanned = held();
        }
        // A reply that keeps arriving without its end is still bounded by one timeout.
        if (held() > 0 && Clock::now() >= until)
            throw TimeoutError("read timed out after " + std::to_string(timeout_ms_) + " ms on " + resource_name +
                               ": reply did not end");
        // And by its size. A message is handed out as far as it came; the rest
        // follows through readInto() (a header that runs on into its block).
        // A line that long is no reply at all: it is dropped.
        if (held() > kMaxReplyBytes) {
            if (framing_ == Framing::Messages) return takeHeld(held());
            dropHeld();
            throw Error("read on " + resource_name + ": reply longer than " + std::to_string(kMaxReplyBytes) +
                        " bytes without its end");
        }
        const Received r = receiveHeld(until);
        if (r.messageEnd) return takeHeld(held());
        if (r.size == 0 && ++empty > kMaxEmptyMessages)
            throw Error(resource_name + ": read: the device keeps sending empty replies");
    }
}

std::size_t Session::readInto(char* dst, std::size_t n) {
    if (n == 0) return 0;
    if (held() > 0) {
        const std::size_t got = std::min(n, held());
        std::memcpy(dst, rx_.data() + head_, got);
        head_ += got;
        if (head_ == rx_.size()) dropHeld();
        return got;
    }
    const auto until = deadline();
    for (int empty = 0;;) {
        const Received r = receiveSome(dst, n, until);
        // An empty message carries no bytes: ask again, a bounded number of times.
        if (r.size > 0 || !r.messageEnd) return std::min(r.size, n);
        if (++empty > kMaxEmptyMessages) throw Error(resource_name + ": read: the device keeps sending empty replies");
    }
}

std::string Session::readBytes(std::size_t n) {
    std::string out(n, '\0');
    out.resize(readInto(out.data(), n));
    return out;
}

void Session::clear() {
    clearTransport();
    dropHeld();
}

void Session::closeIO() {
    dropHeld();
    closeTransport();
}

void Session::setBaudRate(int) {
    throw Error("baud rate applies to serial sessions only: " + resource_name);
}

Session::Received Session::receiveHeld(Clock::time_point until) {
    // Keep the held bytes at the front so the buffer does not creep forward.
    if (head_ > 0 && head_ >= rx_.size() / 2) {
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    const std::size_t old = rx_.size();
    const std::size_t room = std::max(kReceiveChunk, held());
    rx_.resize(old + room);
    Received r;
    try {
        r = receiveSome(rx_.data() + old, room, until);
    } catch (...) {
        rx_.resize(old);
        throw;
    }
    rx_.resize(old + std::min(r.size, room));
    return r;
}

std::string Session::takeHeld(std::size_t n) {
    std::string out(rx_.data() + head_, n);
    head_ += n;
    if (head_ == rx_.size()) dropHeld();
    return out;
}

void Session::dropHeld() {
    rx_.clear();
    head_ = 0;
}

}  // namespace visa
