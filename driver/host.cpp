// Host classification: a few instrument and image details depend on the host.
#include "driver/dso.h"

#include <cctype>
#include <climits>

#ifdef _WIN32
#include <QSysInfo>
#else
#include <sys/utsname.h>
#endif

HostFacts currentHostFacts() {
    HostFacts facts;
#ifdef _WIN32
    facts.posix = false;
    facts.nodeName = QSysInfo::machineHostName().toStdString();
    facts.release = QSysInfo::productVersion().toStdString();
#else
    struct utsname u {};
    if (uname(&u) == 0) {
        facts.nodeName = u.nodename;
        facts.release = u.release;
    }
#endif
    return facts;
}

namespace {

// The whole number the release text starts with ("10", "6.1", " 8 "), if any.
// Saturates instead of overflowing on absurdly long digit runs.
std::optional<long> leadingWholeNumber(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        value = value > (LONG_MAX - 9) / 10 ? LONG_MAX : value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

}  // namespace

std::string classifyHost(const HostFacts& facts) {
    if (facts.posix) return facts.nodeName == "raspberrypi" ? "pi" : "unix";
    if (facts.release == "XP") return "win";
    // A release that is not a plain whole number ("8.1", "10.0.19045", "Vista")
    // is judged by the whole number it starts with; without one it is taken as
    // a current Windows.
    std::optional<long> major = leadingWholeNumber(facts.release);
    if (!major) return "win10";
    return *major >= 8 ? "win10" : "win";
}
