// The plain-line console: log lines on stdout, progress counters that
// overwrite themselves with '\r', errors on stderr. Tests redirect it.
#pragma once

#include <cstdarg>
#include <ostream>
#include <string>
#include <string_view>

namespace console {

// Prints text followed by a line feed.
void line(std::string_view text);
// Prints text as it stands (no line feed added) and flushes: for "%8d\r" counters.
void progress(std::string_view text);
// Prints text and a line feed on the error console.
void error(std::string_view text);

// printf-style formatting into a std::string.
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* fmt, va_list args);

// Redirects the two streams (nullptr restores std::cout / std::cerr).
void redirect(std::ostream* out, std::ostream* err);

// RAII capture of both streams, for tests and for callers that need the text.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::string out() const;
    std::string err() const;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace console
