// A session that plays an instrument from a script: records every command sent
// and serves canned replies and byte blocks; can fail on the k-th read.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "driver/visa/session.h"

class ScriptedSession : public visa::Session {
public:
    explicit ScriptedSession(std::string name = "TCPIP0::127.0.0.1::3000::SOCKET")
        : visa::Session(std::move(name)) {}

    // Every command written, in order, without the line feed the session adds.
    std::vector<std::string> written;
    // Replies to read(), in order.
    std::deque<std::string> replies;
    // Raw bytes served to readInto(); each element is delivered by at most one read
    // (a short read when the caller asks for more than the element holds).
    std::deque<std::string> chunks;
    // Sizes asked of readInto(), in order.
    std::vector<std::size_t> readRequests;
    // Counts reads of both kinds from 1; the read numbered failOnRead throws.
    int failOnRead = 0;
    bool failWithTimeout = true;  // else a closed connection
    int readCount = 0;
    int clears = 0;
    bool closed = false;
    // Reply for a query of this exact command, used before `replies` (e.g. status polls).
    std::vector<std::pair<std::string, std::string>> fixedReplies;

    // Serves `bytes` as one block in pieces of at most `piece` bytes.
    void serveBytes(const std::string& bytes, std::size_t piece = 1 << 20);

protected:
    void send(std::string_view bytes) override;
    // Whole canned replies, as the instrument ended them.
    std::string readMessage(Clock::time_point until) override;
    Received receiveSome(char* dst, std::size_t n, Clock::time_point until) override;
    void clearTransport() override { ++clears; }
    void closeTransport() override { closed = true; }

private:
    void countRead();
    std::string lastWrite_;
};
