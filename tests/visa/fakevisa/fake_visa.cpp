// A stand-in system VISA library for tests. It logs every call, serves
// messages that the test feeds in, and fails a call on request. Its numbers
// are written out here on purpose, independently of the session layer's own
// declarations, so a wrong constant there shows up as a failing test.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using Status = std::int32_t;
using U32 = std::uint32_t;
using AttrState = std::uintptr_t;

constexpr Status kSuccess = 0;
constexpr Status kTermChar = 0x3FFF0005;
constexpr Status kMaxCount = 0x3FFF0006;
// The unsigned literal has its top bit set, so the cast makes it negative. Error codes are
// therefore below zero, while kTermChar and kMaxCount stay positive and count as completed reads.
constexpr Status kTimeout = static_cast<Status>(0xBFFF0015u);
constexpr Status kNotFound = static_cast<Status>(0xBFFF0011u);
constexpr U32 kAttrTermChar = 0x3FFF0018;
constexpr U32 kAttrTermCharEn = 0x3FFF0038;

// One global instance backs every call, so logs, messages and an armed failure carry over from
// test to test until fakeVisaReset runs.
struct State {
    std::vector<std::string> log;
    // Owns the text that fakeVisaLog hands out as a bare pointer.
    std::string logText;
    std::deque<std::string> messages;  // each ends with END
    std::vector<std::string> resources{"GPIB0::7::INSTR", "ASRL1::INSTR", "USB0::0x4B56::0x0101::SN1::INSTR"};
    Status failNext = kSuccess;
    char termChar = '\n';
    bool termCharEnabled = false;
    U32 nextSession = 1000;
    // Index of the resource viFindNext returns next; viFindRsrc sets it to 1 because it has
    // already delivered entry 0.
    std::size_t findIndex = 0;
} g;

// Declared separately to carry the format attribute, which lets the compiler check each call's
// arguments against its format string.
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char* fmt, ...) {
    // vsnprintf cuts a longer line to 511 characters, so a long write appears shortened in the
    // log.
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    g.log.emplace_back(line);
}

// Returns the requested failure once.
bool failing(Status& st) {
    // Leaves st untouched when nothing is armed. Callers pass it uninitialised and may read it
    // only after a true result.
    if (g.failNext == kSuccess) return false;
    st = g.failNext;
    g.failNext = kSuccess;
    return true;
}

// Keeps each logged call on one line by spelling out line feeds. Other bytes pass unchanged, and a
// zero byte would end the text early at note's %s.
std::string escaped(const unsigned char* p, U32 n) {
    std::string s;
    for (U32 i = 0; i < n; ++i) {
        if (p[i] == '\n') s += "\\n";
        else s += static_cast<char>(p[i]);
    }
    return s;
}

}  // namespace

extern "C" {

// --- control, for the tests ---

const char* fakeVisaLog() {
    // Rebuilds the whole text on each call, so the returned pointer holds only until the next
    // fakeVisaLog, and calls logged later are not in it.
    g.logText.clear();
    for (const auto& l : g.log) g.logText += l + "\n";
    return g.logText.c_str();
}
// findIndex is left alone, since viFindRsrc sets it at the start of a listing.
void fakeVisaReset() {
    g.log.clear();
    g.messages.clear();
    g.failNext = kSuccess;
    g.termChar = '\n';
    g.termCharEnabled = false;
    g.nextSession = 1000;
    g.resources = {"GPIB0::7::INSTR", "ASRL1::INSTR", "USB0::0x4B56::0x0101::SN1::INSTR"};
}
// The explicit length lets a message contain zero bytes. With n = 0 the message is empty, and
// viRead then reports success with no bytes.
void fakeVisaFeed(const char* data, U32 n) { g.messages.emplace_back(data, n); }
// The failure waits for the next call that checks failing(). viOpenDefaultRM, viFindNext, viClose,
// viClear and viStatusDesc pass it by. Passing 0 disarms it.
void fakeVisaFailNext(Status st) { g.failNext = st; }
void fakeVisaSetResources(const char* const* names, U32 count) { g.resources.assign(names, names + count); }

// --- the library ---

Status viOpenDefaultRM(U32* vi) {
    note("viOpenDefaultRM");
    *vi = 1;
    return kSuccess;
}

Status viFindRsrc(U32 rm, const char* expr, U32* list, U32* count, char* desc) {
    // Logged before the failure check, as in the other calls, so a failed call still shows in the
    // log.
    note("viFindRsrc %u %s", rm, expr);
    Status st;
    if (failing(st)) return st;
    if (g.resources.empty()) return kNotFound;
    *list = 500;
    *count = static_cast<U32>(g.resources.size());
    // desc must have room for 256 bytes, terminator included.
    std::snprintf(desc, 256, "%s", g.resources[0].c_str());
    g.findIndex = 1;
    return kSuccess;
}

#ifndef FAKE_VISA_PARTIAL
// Absent, like viClear and viStatusDesc, when FAKE_VISA_PARTIAL is defined, so that build yields a
// library lacking these symbols. With the three default resources two calls succeed and the third
// returns kNotFound.
Status viFindNext(U32 list, char* desc) {
    note("viFindNext %u", list);
    if (g.findIndex >= g.resources.size()) return kNotFound;
    std::snprintf(desc, 256, "%s", g.resources[g.findIndex++].c_str());
    return kSuccess;
}
#endif

Status viOpen(U32 rm, const char* name, U32 mode, U32 timeout, U32* vi) {
    note("viOpen %u %s %u %u", rm, name, mode, timeout);
    Status st;
    if (failing(st)) return st;
    // A test gets a failed open by putting NOSUCH anywhere in the name. Failed opens use up no
    // session number, so the first success after a reset is still 1000.
    if (std::strstr(name, "NOSUCH")) return kNotFound;
    *vi = g.nextSession++;
    return kSuccess;
}

Status viClose(U32 vi) {
    note("viClose %u", vi);
    return kSuccess;
}

Status viSetAttribute(U32 vi, U32 attr, AttrState value) {
    note("viSetAttribute %u 0x%08X %llu", vi, attr, static_cast<unsigned long long>(value));
    Status st;
    if (failing(st)) return st;
    // Only these two attributes change how viRead behaves; any other is accepted and merely
    // logged.
    if (attr == kAttrTermChar) g.termChar = static_cast<char>(value);
    if (attr == kAttrTermCharEn) g.termCharEnabled = value != 0;
    return kSuccess;
}

Status viWrite(U32 vi, const unsigned char* buf, U32 count, U32* done) {
    note("viWrite %u %s", vi, escaped(buf, count).c_str());
    Status st;
    if (failing(st)) return st;
    *done = count;
    return kSuccess;
}

// Serves the front message: up to `count` bytes, ending early after the
// termination character when it is enabled.
Status viRead(U32 vi, unsigned char* buf, U32 count, U32* got) {
    note("viRead %u %u", vi, count);
    *got = 0;
    Status st;
    if (failing(st)) return st;
    // Times out at once rather than waiting, which keeps timeout tests quick.
    if (g.messages.empty()) return kTimeout;
    std::string& m = g.messages.front();
    // With "AB\nCD" queued and the termination character enabled, a read of 10 takes "AB\n" and
    // returns kTermChar, and the next takes "CD" and returns kSuccess. With it disabled, a read of
    // 2 takes "AB" and returns kMaxCount.
    std::size_t take = std::min<std::size_t>(count, m.size());
    bool term = false;
    if (g.termCharEnabled) {
        const void* hit = std::memchr(m.data(), g.termChar, take);
        if (hit) {
            take = static_cast<const char*>(hit) - m.data() + 1;
            term = true;
        }
    }
    std::memcpy(buf, m.data(), take);
    *got = static_cast<U32>(take);
    m.erase(0, take);
    const bool end = m.empty();
    // m refers into the queue, so it must not be used after this pop.
    if (end) g.messages.pop_front();
    // Takes precedence over the end of the message: "OK\n" returns kTermChar even though nothing
    // of it is left.
    if (term) return kTermChar;
    return end ? kSuccess : kMaxCount;
}

#ifndef FAKE_VISA_PARTIAL
Status viClear(U32 vi) {
    note("viClear %u", vi);
    g.messages.clear();
    return kSuccess;
}

Status viStatusDesc(U32, Status status, char* desc) {
    const char* text = status == kTimeout    ? "FAKE: timeout expired before the operation completed"
                       : status == kNotFound ? "FAKE: insufficient location information or resource not present"
                                             : "FAKE: some other failure";
    std::snprintf(desc, 256, "%s", text);
    return kSuccess;
}
#endif

}  // extern "C"
