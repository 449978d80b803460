/*
 * Answers a session's reads from queues the test fills and records what is sent. Both read paths
 * pass through countRead before taking anything, so a scripted failure uses up no reply or chunk.
 * An empty queue gives a time-out, like a silent instrument.
 */
#include "support/scripted_session.h"

#include <algorithm>
#include <cstring>

void ScriptedSession::send(std::string_view bytes) {
    if (closed) throw visa::ConnectionClosedError("session closed");
    if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
    written.emplace_back(bytes);
    lastWrite_ = std::string(bytes);
}

void ScriptedSession::countRead() {
    if (closed) throw visa::ConnectionClosedError("session closed");
    ++readCount;
    // With 2, only the second read fails; 0 turns this off.
    if (failOnRead && readCount == failOnRead) {
        if (failWithTimeout) throw visa::TimeoutError("read timed out after 5000 ms");
        throw visa::ConnectionClosedError("connection closed by the instrument");
    }
}

std::string ScriptedSession::readMessage(Clock::time_point) {
    countRead();
    // Matched on the last command and not used up, so repeated polls get the same reply.
    for (const auto& [cmd, reply] : fixedReplies)
        if (cmd == lastWrite_) return reply;
    if (replies.empty()) throw visa::TimeoutError("read timed out: no reply");
    std::string r = std::move(replies.front());
    replies.pop_front();
    return r;
}

visa::Session::Received ScriptedSession::receiveSome(char* dst, std::size_t n, Clock::time_point) {
    readRequests.push_back(n);
    countRead();
    if (chunks.empty()) throw visa::TimeoutError("read timed out: no data");
    std::string& front = chunks.front();
    std::size_t k = std::min(n, front.size());
    std::memcpy(dst, front.data(), k);
    front.erase(0, k);
    if (front.empty()) chunks.pop_front();
    return {k, false};
}

void ScriptedSession::serveBytes(const std::string& bytes, std::size_t piece) {
    // 10 bytes in pieces of 4 queue 4, 4 and 2; piece must be positive or i never advances.
    for (std::size_t i = 0; i < bytes.size(); i += piece) chunks.push_back(bytes.substr(i, piece));
}
