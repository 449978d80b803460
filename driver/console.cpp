/*
 * Sends console text to two replaceable streams, falling back to std::cout and std::cerr while
 * their pointers are null. One mutex covers both the pointers and each write, so a redirection
 * cannot land in the middle of a line. A Capture puts its own buffers in place and restores the
 * previous pointers when destroyed, so nested captures must end in reverse order.
 */
#include "driver/console.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <vector>

namespace console {
namespace {
std::ostream* g_out = nullptr;
std::ostream* g_err = nullptr;
std::mutex g_mutex;

std::ostream& out() { return g_out ? *g_out : std::cout; }
std::ostream& err() { return g_err ? *g_err : std::cerr; }
}  // namespace

void line(std::string_view text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    out() << text << '\n';
    out().flush();
}

void progress(std::string_view text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    out() << text;
    out().flush();
}

void error(std::string_view text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    err() << text << '\n';
    err().flush();
}

std::string vformat(const char* fmt, va_list args) {
    // Formatting consumes a va_list, so the first pass works on a copy and leaves args for a
    // second.
    va_list copy;
    va_copy(copy, args);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    // n leaves out the terminating null: 255 characters fit in small, while 256 take the second
    // pass with 257 bytes.
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), fmt, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string s = vformat(fmt, args);
    va_end(args);
    return s;
}

// The streams are borrowed and must outlive their use here; null restores the standard one.
void redirect(std::ostream* o, std::ostream* e) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_out = o;
    g_err = e;
}

struct Capture::Impl {
    std::ostringstream out, err;
    std::ostream* prevOut;
    std::ostream* prevErr;
};

Capture::Capture() : impl_(new Impl) {
    std::lock_guard<std::mutex> lock(g_mutex);
    impl_->prevOut = g_out;
    impl_->prevErr = g_err;
    g_out = &impl_->out;
    g_err = &impl_->err;
}

Capture::~Capture() {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_out = impl_->prevOut;
        g_err = impl_->prevErr;
    }
    delete impl_;
}

std::string Capture::out() const { return impl_->out.str(); }
std::string Capture::err() const { return impl_->err.str(); }

}  // namespace console
