/*
 * Starts libsigrokdecode once for the process, serialises its callers behind one lock, and keeps
 * the first error it logs until a caller takes it.
 */
#include "decode/srd.h"

#include <libsigrokdecode/libsigrokdecode.h>

#include <cstdarg>
#include <cstdio>
#include <optional>

#include "decode/catalogue.h"

namespace decode::detail {
namespace {

std::mutex g_library;
// Separate from g_library, whose holder may be inside a library call when a message is logged; one
// mutex for both would deadlock.
std::mutex g_log;  // the log callback runs on the library's decoding threads too
std::optional<std::string> g_first;
std::function<void()> g_hook;

extern "C" int logToBuffer(void*, int level, const char* format, va_list args) {
    if (level > SRD_LOG_ERR) return SRD_OK;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> hold(g_log);
    if (!g_first) {
        std::string line = text;
        line = line.substr(0, line.find('\n'));
        while (!line.empty() && (line.back() == ';' || line.back() == ' ' || line.back() == '\r')) line.pop_back();
        g_first = line;
    }
    // Runs with g_log held, so a hook that calls takeErrors or onError would deadlock.
    if (g_hook) g_hook();
    return SRD_OK;
}

}  // namespace

std::unique_lock<std::mutex> lockLibrary() {
    std::unique_lock<std::mutex> hold(g_library);
    // The outcome is kept: after a failed start, each later call throws again without retrying.
    static int status = [] {
        srd_log_callback_set(logToBuffer, nullptr);
        srd_log_loglevel_set(SRD_LOG_ERR);
        return srd_init(nullptr);
    }();
    if (status != SRD_OK) throw Error(std::string("the protocol decoders cannot start: ") + srd_strerror(status));
    return hold;
}

std::string takeErrors() {
    std::lock_guard<std::mutex> hold(g_log);
    std::string out = g_first.value_or("");
    g_first.reset();
    return out;
}

void onError(std::function<void()> hook) {
    std::lock_guard<std::mutex> hold(g_log);
    g_hook = std::move(hook);
}

}  // namespace decode::detail
