#include "support/scripted_session.h"

#include <algorithm>
#include <cstring>

void ScriptedSession::write(std::string_view text) {
    if (closed) throw visa::ConnectionClosedError("session closed");
    written.emplace_back(text);
    lastWrite_ = std::string(text);
}

void ScriptedSession::countRead() {
    if (closed) throw visa::ConnectionClosedError("session closed");
    ++readCount;
    if (failOnRead && readCount == failOnRead) {
        if (failWithTimeout) throw visa::TimeoutError("read timed out after 5000 ms");
        throw visa::ConnectionClosedError("connection closed by the instrument");
    }
}

std::string ScriptedSession::read() {
    countRead();
    for (const auto& [cmd, reply] : fixedReplies)
        if (cmd == lastWrite_) return reply;
    if (replies.empty()) throw visa::TimeoutError("read timed out: no reply");
    std::string r = std::move(replies.front());
    replies.pop_front();
    return r;
}

std::size_t ScriptedSession::readInto(char* dst, std::size_t n) {
    readRequests.push_back(n);
    countRead();
    if (chunks.empty()) throw visa::TimeoutError("read timed out: no data");
    std::string& front = chunks.front();
    std::size_t k = std::min(n, front.size());
    std::memcpy(dst, front.data(), k);
    front.erase(0, k);
    if (front.empty()) chunks.pop_front();
    return k;
}

void ScriptedSession::serveBytes(const std::string& bytes, std::size_t piece) {
    for (std::size_t i = 0; i < bytes.size(); i += piece) chunks.push_back(bytes.substr(i, piece));
}
