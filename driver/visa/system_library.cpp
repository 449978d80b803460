/*
 * Loads a VISA library with dlopen, looks up its functions and presents it as a backend whose
 * sessions forward their work to it. One shared Library object holds the function pointers and the
 * resource manager handle; the backend and its sessions each keep a reference, so the manager
 * stays open until the last of them is gone. Only viOpenDefaultRM must exist at load time, while
 * other missing functions matter when an operation needs them. Status codes below VI_SUCCESS are
 * errors; those above it are successes that carry extra information.
 */
#include "driver/visa/system_library.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include <dlfcn.h>

#include "driver/visa/visa_abi.h"

namespace visa {
namespace {

using namespace abi;

// Resolved entry points; any of them may be missing.
struct Library {
    std::string path;
    viOpenDefaultRM_t openDefaultRM = nullptr;
    viFindRsrc_t findRsrc = nullptr;
    viFindNext_t findNext = nullptr;
    viOpen_t open = nullptr;
    viClose_t close = nullptr;
    viRead_t read = nullptr;
    viWrite_t write = nullptr;
    viClear_t clear = nullptr;
    viSetAttribute_t setAttribute = nullptr;
    viStatusDesc_t statusDesc = nullptr;
    // Stays VI_NULL until the manager has really been opened, so a load that fails halfway closes
    // nothing.
    ViSession rm = VI_NULL;

    // The handle is never closed: VISA libraries start threads and register
    // handlers that do not survive being unloaded; the process keeps it.
    ~Library() {
        // Runs when the last shared reference goes. A session closes its own handle in its
        // destructor body, before its reference is released, so the manager is closed after the
        // sessions.
        if (rm != VI_NULL && close) close(rm);
    }

    template <typename F>
    F need(F fn, const char* name) const {
        // Turns a missing function into an Error that names it, where calling the null pointer
        // would crash.
        if (!fn) throw Error("the system VISA library " + path + " has no " + name);
        return fn;
    }

    std::string describe(ViObject vi, ViStatus status) const {
        if (statusDesc) {
            // Zero-filled, so a library that reports success but writes nothing leaves text[0] at
            // 0 and the numeric form below is used.
            ViChar text[VI_FIND_BUFLEN + 1] = {};
            if (statusDesc(vi, status, text) >= VI_SUCCESS && text[0]) return text;
        }
        char code[40];
        // The cast shows the status as its bit pattern: -1 prints as 0xFFFFFFFF.
        std::snprintf(code, sizeof code, "VISA status 0x%08X", static_cast<unsigned>(status));
        return code;
    }
};

// Forwards each operation to the library, which does its own waiting. The time limit therefore
// reaches it through VI_ATTR_TMO_VALUE, and the deadline given to receiveSome is not used.
class LibrarySession : public Session {
public:
    LibrarySession(std::string name, std::shared_ptr<const Library> lib, ViSession vi)
        : Session(std::move(name)), lib_(std::move(lib)), vi_(vi) {}
    ~LibrarySession() override {
        // The status is dropped here because a destructor must not throw; closeTransport is the
        // path that reports a failed close.
        if (vi_ != VI_NULL && lib_->close) lib_->close(vi_);
    }

    void setTimeout(int ms) override {
        if (ms < 0) throw Error("timeout must not be negative: " + std::to_string(ms) + " ms");
        set(VI_ATTR_TMO_VALUE, static_cast<ViAttrState>(ms), "timeout");
        // Stored only after the library has accepted the value, so timeout_ms_ and the messages
        // built from it match what the library uses.
        Session::setTimeout(ms);
    }

    void setBaudRate(int baud) override {
        if (baud <= 0) throw Error("baud rate must be positive: " + std::to_string(baud));
        set(VI_ATTR_ASRL_BAUD, static_cast<ViAttrState>(baud), "baud rate");
    }

    void setReadTermination(std::optional<char> term) override {
        // The character is set before matching is switched on, so the library never matches
        // against an old one. Going through unsigned char keeps '\xFF' at 255 instead of
        // sign-extending it.
        if (term) set(VI_ATTR_TERMCHAR, static_cast<unsigned char>(*term), "read termination");
        set(VI_ATTR_TERMCHAR_EN, term ? VI_TRUE : VI_FALSE, "read termination");
        Session::setReadTermination(term);
    }

protected:
    void send(std::string_view bytes) override {
        auto fn = lib_->need(lib_->write, "viWrite");
        ensureOpen();
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        std::size_t left = bytes.size();
        while (left > 0) {
            ViUInt32 done = 0;
            // The library counts in 32 bits. A plain cast would turn a length of 4294967296 into
            // 0, so larger buffers go out in several steps.
            const ViUInt32 step = static_cast<ViUInt32>(std::min<std::size_t>(left, kMaxCount));
            check(fn(vi_, p, step, &done), "write");
            // A success that moves no bytes would otherwise repeat this loop forever.
            if (done == 0) throw Error("write made no progress on " + resource_name);
            p += done;
            // The cap keeps left from wrapping around to a huge value if the library reports more
            // than was asked.
            left -= std::min<std::size_t>(done, left);
        }
    }

    // The library ends a read at the end of a message (or the termination
    // character); a full buffer means more of the same message is waiting.
    Received receiveSome(char* dst, std::size_t n, Clock::time_point) override {
        auto fn = lib_->need(lib_->read, "viRead");
        ensureOpen();
        const ViUInt32 ask = static_cast<ViUInt32>(std::min<std::size_t>(n, kMaxCount));
        ViUInt32 got = 0;
        const ViStatus st = fn(vi_, reinterpret_cast<unsigned char*>(dst), ask, &got);
        check(st, "read");
        // VI_SUCCESS_MAX_CNT means the buffer filled first, so the message is reported as
        // unfinished; other successes end it. The count is capped so the caller never sees more
        // bytes than were requested.
        return {std::min<std::size_t>(got, ask), st != VI_SUCCESS_MAX_CNT};
    }

    void clearTransport() override {
        auto fn = lib_->need(lib_->clear, "viClear");
        ensureOpen();
        check(fn(vi_), "clear");
    }

    void closeTransport() override {
        if (vi_ == VI_NULL) return;
        const ViSession vi = vi_;
        // Cleared before the library is called: if the close fails and check throws, the
        // destructor will not close the handle a second time. The saved handle goes to check
        // because vi_ can no longer serve to look up the error text.
        vi_ = VI_NULL;
        if (lib_->close) check(lib_->close(vi), "close", vi);
    }

private:
    static constexpr std::size_t kMaxCount = std::numeric_limits<ViUInt32>::max();

    void ensureOpen() const {
        if (vi_ == VI_NULL) throw ConnectionClosedError("session closed: " + resource_name);
    }

    void set(ViAttr attr, ViAttrState value, const char* what) {
        auto fn = lib_->need(lib_->setAttribute, "viSetAttribute");
        ensureOpen();
        check(fn(vi_, attr, value), (std::string("setting the ") + what).c_str());
    }

    [[noreturn]] void timedOut(const char* what, const std::string& detail) const {
        throw TimeoutError(std::string(what) + " timed out after " + std::to_string(timeout_ms_) + " ms on " +
                           resource_name + ": " + detail);
    }

    // Returns quietly on success and on informational codes. Otherwise it picks the exception
    // type, so callers can tell a timeout and a lost connection from other failures. Without an
    // explicit vi, the session's own handle is used for the text.
    void check(ViStatus st, const char* what, ViObject vi = VI_NULL) const {
        if (st >= VI_SUCCESS) return;
        const std::string text = lib_->describe(vi != VI_NULL ? vi : vi_, st);
        if (st == VI_ERROR_TMO) timedOut(what, text);
        if (st == VI_ERROR_CONN_LOST) throw ConnectionClosedError(resource_name + ": " + text);
        throw Error(std::string(what) + " failed on " + resource_name + ": " + text);
    }

    std::shared_ptr<const Library> lib_;
    ViSession vi_;
};

class LibraryBackend : public Backend {
public:
    explicit LibraryBackend(std::shared_ptr<const Library> lib) : lib_(std::move(lib)) {}

    // The library decides what it can open.
    bool handles(const std::string&) const override { return true; }

    std::vector<std::string> list() override {
        auto find = lib_->need(lib_->findRsrc, "viFindRsrc");
        ViFindList found = VI_NULL;
        ViUInt32 count = 0;
        ViChar desc[VI_FIND_BUFLEN + 1] = {};
        // In VISA's pattern syntax "?" is one character and "*" repeats it, so this matches all
        // names.
        const ViStatus st = find(lib_->rm, "?*", &found, &count, desc);
        // VISA reports "nothing found" as an error, but here it is just an empty list.
        if (st == VI_ERROR_RSRC_NFOUND) return {};
        if (st < VI_SUCCESS) throw Error("listing resources failed: " + lib_->describe(lib_->rm, st));
        std::vector<std::string> names;
        if (count > 0) names.emplace_back(desc);
        // The search itself delivered the first name, so counting starts at 1: a count of 3 means
        // two more calls. A missing viFindNext or a failed call keeps the names gathered so far.
        for (ViUInt32 i = 1; i < count && lib_->findNext; ++i) {
            ViChar next[VI_FIND_BUFLEN + 1] = {};
            if (lib_->findNext(found, next) < VI_SUCCESS) break;
            names.emplace_back(next);
        }
        // The find list is a library object of its own and has to be released separately from the
        // resource manager.
        if (found != VI_NULL && lib_->close) lib_->close(found);
        return names;
    }

    std::unique_ptr<Session> open(const std::string& resource) override {
        auto fn = lib_->need(lib_->open, "viOpen");
        ViSession vi = VI_NULL;
        const ViStatus st = fn(lib_->rm, resource.c_str(), VI_NO_LOCK, 0, &vi);
        if (st < VI_SUCCESS) throw Error("cannot open " + resource + ": " + lib_->describe(lib_->rm, st));
        return std::make_unique<LibrarySession>(resource, lib_, vi);
    }

private:
    std::shared_ptr<const Library> lib_;
};

template <typename F>
void resolve(void* handle, const char* name, F& fn) {
    // dlsym gives null for an unknown name, which leaves the field empty for need() to report
    // later. F is deduced from the field, so the cast always fits the pointer it fills.
    fn = reinterpret_cast<F>(::dlsym(handle, name));
}

}  // namespace

std::unique_ptr<Backend> loadSystemLibrary(const std::string& pathOrName) {
    ::dlerror();
    // RTLD_LOCAL keeps the library's symbols from serving libraries loaded later. The dlerror()
    // call before this clears old errors, so the text read below belongs to this attempt.
    void* handle = ::dlopen(pathOrName.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        // dlerror() may return null, and a null pointer must not be added to a string.
        const char* why = ::dlerror();
        throw Error("cannot load the VISA library " + pathOrName + ": " + (why ? why : "unknown reason"));
    }
    auto lib = std::make_shared<Library>();
    lib->path = pathOrName;
    resolve(handle, "viOpenDefaultRM", lib->openDefaultRM);
    resolve(handle, "viFindRsrc", lib->findRsrc);
    resolve(handle, "viFindNext", lib->findNext);
    resolve(handle, "viOpen", lib->open);
    resolve(handle, "viClose", lib->close);
    resolve(handle, "viRead", lib->read);
    resolve(handle, "viWrite", lib->write);
    resolve(handle, "viClear", lib->clear);
    resolve(handle, "viSetAttribute", lib->setAttribute);
    resolve(handle, "viStatusDesc", lib->statusDesc);

    auto openRM = lib->need(lib->openDefaultRM, "viOpenDefaultRM");
    ViSession rm = VI_NULL;
    // There is no session or manager yet to ask about, so VI_NULL is passed for the error text.
    if (const ViStatus st = openRM(&rm); st < VI_SUCCESS)
        throw Error("the VISA library " + pathOrName + " gives no resource manager: " + lib->describe(VI_NULL, st));
    lib->rm = rm;
    return std::make_unique<LibraryBackend>(std::move(lib));
}

// Failure is an expected outcome here: each Error is swallowed, and a null result tells the caller
// that no library could be used.
std::unique_ptr<Backend> findSystemLibrary() {
    for (const char* name : kSystemLibraryNames) {
        try {
            return loadSystemLibrary(name);
        } catch (const Error&) {
            // Try the next name; without any, the built-in backends serve.
        }
    }
    return nullptr;
}

}  // namespace visa
