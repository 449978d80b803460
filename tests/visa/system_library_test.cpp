// The system-library path, through a fake VISA library loaded by its path.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <dlfcn.h>

#include "driver/visa/resource_manager.h"
#include "driver/visa/system_library.h"
#include "support/throws.h"

namespace {

// The fake's control functions, reached in the copy the manager loaded.
struct Fake {
    // RTLD_NOLOAD finds a library only if it is loaded already, so the manager has to be created
    // first. The handle then refers to the same copy, and feeding or resetting it affects what the
    // manager's sessions see.
    explicit Fake(const char* path) {
        handle = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
        if (!handle) throw std::runtime_error("fake VISA library not loaded");
        // dlsym returns an untyped pointer, so the signatures written here must match those in the
        // fake library; the compiler cannot check them.
        log_ = reinterpret_cast<const char* (*)()>(::dlsym(handle, "fakeVisaLog"));
        reset = reinterpret_cast<void (*)()>(::dlsym(handle, "fakeVisaReset"));
        feed_ = reinterpret_cast<void (*)(const char*, std::uint32_t)>(::dlsym(handle, "fakeVisaFeed"));
        failNext = reinterpret_cast<void (*)(std::int32_t)>(::dlsym(handle, "fakeVisaFailNext"));
        setResources = reinterpret_cast<void (*)(const char* const*, std::uint32_t)>(
            ::dlsym(handle, "fakeVisaSetResources"));
    }
    ~Fake() { ::dlclose(handle); }  // drops only this reference
    std::string log() const { return log_(); }
    // Passes the length along with the data, so the message is not measured by a terminating zero.
    void feed(const std::string& m) const { feed_(m.data(), static_cast<std::uint32_t>(m.size())); }

    // The function pointers below can be called as long as this handle keeps the library loaded.
    void* handle;
    const char* (*log_)();
    void (*reset)();
    void (*feed_)(const char*, std::uint32_t);
    void (*failNext)(std::int32_t);
    void (*setResources)(const char* const*, std::uint32_t);
};

// Status codes are signed 32-bit values and failures have the top bit set, so they turn negative:
// 0xBFFF0015 becomes -1073807339.
constexpr std::int32_t kTimeout = static_cast<std::int32_t>(0xBFFF0015u);
constexpr std::int32_t kConnectionLost = static_cast<std::int32_t>(0xBFFF00A6u);
constexpr std::int32_t kOtherError = static_cast<std::int32_t>(0xBFFF0000u);

class SystemLibrary : public ::testing::Test {
protected:
    // The order matters. withLibrary loads the library, Fake then finds the loaded copy, and the
    // reset gives the test a fresh state, since that copy's state could otherwise carry over from
    // an earlier test.
    void SetUp() override {
        rm = visa::ResourceManager::withLibrary(KORVANE_FAKE_VISA);
        fake = std::make_unique<Fake>(KORVANE_FAKE_VISA);
        fake->reset();
    }
    // Declared before the fake and so destroyed after it, which means the manager outlives the
    // test's extra reference to the library.
    std::unique_ptr<visa::ResourceManager> rm;
    std::unique_ptr<Fake> fake;
};

TEST_F(SystemLibrary, ListsWhatTheLibraryFinds) {
    EXPECT_TRUE(rm->usingSystemLibrary());
    // In a VISA search expression ? stands for one character and * repeats what precedes it, so ?*
    // matches any name and ASRL?* those that begin with ASRL.
    EXPECT_EQ(rm->list("?*"), (std::vector<std::string>{"GPIB0::7::INSTR", "ASRL1::INSTR",
                                                         "USB0::0x4B56::0x0101::SN1::INSTR"}));
    EXPECT_EQ(rm->list("ASRL?*"), std::vector<std::string>{"ASRL1::INSTR"});
    fake->setResources(nullptr, 0);
    EXPECT_TRUE(rm->list().empty());  // "nothing found" is an empty list, not a failure
    // A real failure must stay distinct from the empty result above, so this one throws.
    fake->failNext(kOtherError);
    EXPECT_THROW(rm->list(), visa::Error);
}

TEST_F(SystemLibrary, SettingsAndTrafficGoThroughTheLibrary) {
    auto s = rm->open("TCPIP0::10.0.0.5::3000::SOCKET");
    EXPECT_EQ(s->resource_name, "TCPIP0::10.0.0.5::3000::SOCKET");
    s->setTimeout(5000);
    s->setReadTermination('\n');
    s->setBaudRate(19200);
    fake->feed("MAKER,VX1054E,SN1,1.0\n");
    EXPECT_EQ(s->query("*IDN?"), "MAKER,VX1054E,SN1,1.0");
    s->write(":USBDelay ON\n");
    fake->feed("#3004abcd\n");
    char buf[16];
    // The buffer has room for 16 bytes, but the message is 10 long: six header characters less
    // one, four data bytes and the line feed. Unlike query(), a raw read keeps that line feed.
    EXPECT_EQ(s->readInto(buf, sizeof buf), 10u);  // the termination ends the chunk
    EXPECT_EQ(std::string(buf, 10), "#3004abcd\n");
    s->clear();
    s->closeIO();
    s->closeIO();
    EXPECT_THROW(s->write("*IDN?"), visa::ConnectionClosedError);

    const std::string vi = "1000";
    // The whole log is compared, so an extra, missing or reordered call fails. Setting the
    // termination gives two attribute calls, the character 10 and then the switch 1. Each command
    // is written with one line feed, readInto passes on the caller's size of 16, and neither the
    // second closeIO() nor the refused write reaches the library.
    EXPECT_EQ(fake->log(),
              "viOpen 1 TCPIP0::10.0.0.5::3000::SOCKET 0 0\n"
              "viSetAttribute " + vi + " 0x3FFF001A 5000\n"
              "viSetAttribute " + vi + " 0x3FFF0018 10\n"
              "viSetAttribute " + vi + " 0x3FFF0038 1\n"
              "viSetAttribute " + vi + " 0x3FFF0021 19200\n"
              "viWrite " + vi + " *IDN?\\n\n"
              "viRead " + vi + " 65536\n"
              "viWrite " + vi + " :USBDelay ON\\n\n"
              "viRead " + vi + " 16\n"
              "viClear " + vi + "\n"
              "viClose " + vi + "\n");
}

TEST_F(SystemLibrary, LongRepliesAreJoinedAndWithoutTerminationKeepTheirEnd) {
    auto s = rm->open("ASRL1::INSTR");
    // That is 100001 bytes. With reads of 65536 the first call fills its buffer and the second
    // brings the other 34465, and the session has to join them.
    const std::string longReply = std::string(100000, 'x') + "\n";
    fake->feed(longReply);
    EXPECT_EQ(s->read(), longReply);  // two library reads, one reply
    s->setReadTermination(std::nullopt);
    // Passing nullopt sets the switch attribute to 0, so the library stops ending reads at the
    // termination character.
    EXPECT_NE(fake->log().find("0x3FFF0038 0\n"), std::string::npos) << fake->log();
}

TEST_F(SystemLibrary, ErrorsCarryTheLibrarysStatusText) {
    auto s = rm->open("USB0::0x4B56::0x0101::SN1::INSTR");
    s->setTimeout(250);
    // Nothing fed: the library times out.
    EXPECT_TRUE(throwsContaining<visa::TimeoutError>([&] { s->read(); }, {"FAKE: timeout expired", "250 ms"}));
    fake->failNext(kConnectionLost);
    EXPECT_THROW(s->write("*IDN?"), visa::ConnectionClosedError);
    // The session is still usable after the lost-connection status: the next call reaches the
    // library and reports the status that call returned.
    fake->failNext(kTimeout);
    char c;
    EXPECT_THROW(s->readInto(&c, 1), visa::TimeoutError);
    EXPECT_TRUE(throwsContaining<visa::Error>([&] { rm->open("USB0::NOSUCH::INSTR"); },
                                              "FAKE: insufficient location information"));
}

// Functions this library lacks do not prevent loading. Each gap shows when it is needed: listing
// stops after the first name, clear() fails and names viClear, and an error text falls back to the
// code.
TEST(SystemLibraryLoading, ALibraryMissingFunctionsServesWhatItHas) {
    auto rm = visa::ResourceManager::withLibrary(KORVANE_FAKE_VISA_PARTIAL);
    // Uses its own library path, so this test cannot share the fixture and has to load, attach and
    // reset in the same order itself.
    Fake fake(KORVANE_FAKE_VISA_PARTIAL);
    fake.reset();
    EXPECT_EQ(rm->list(), std::vector<std::string>{"GPIB0::7::INSTR"});  // no viFindNext: the first only
    auto s = rm->open("GPIB0::7::INSTR");
    fake.feed("MAKER,VX1054E,SN1,1.0\n");
    // No read termination was set on this session, so the line feed stays in the reply.
    EXPECT_EQ(s->query("*IDN?"), "MAKER,VX1054E,SN1,1.0\n");
    EXPECT_TRUE(throwsContaining<visa::Error>([&] { s->clear(); }, "viClear"));
    // No viStatusDesc: the status code stands in for its text.
    EXPECT_TRUE(throwsContaining<visa::TimeoutError>([&] { s->read(); }, "0xBFFF0015"));
}

TEST(SystemLibraryLoading, UnusableLibrariesAreRefusedWithAReason) {
    EXPECT_THROW(visa::ResourceManager::withLibrary("/nonexistent/libvisa.so"), visa::Error);
    // Loads, but is no VISA library.
    EXPECT_TRUE(throwsContaining<visa::Error>([] { visa::ResourceManager::withLibrary("libm.so.6"); }, "viOpenDefaultRM"));
    // The name with the version suffix is first in the list.
    EXPECT_STREQ(visa::kSystemLibraryNames[0], "libvisa.so.0");
}

}  // namespace
