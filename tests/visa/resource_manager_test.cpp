// How the resource manager picks a backend and gathers listings.
#include <gtest/gtest.h>

#include <string>

#include "driver/visa/resource_manager.h"
#include "support/scripted_session.h"
#include "support/throws.h"

namespace {

// A backend that claims names containing `key`, lists `names` (or fails), and
// records which names it was asked to open.
class FakeBackend : public visa::Backend {
public:
    // opened is held by reference and shared by all backends of one manager, so the vector must
    // outlive them.
    FakeBackend(std::string key, std::vector<std::string> names, bool failList, std::vector<std::string>& opened)
        : key_(std::move(key)), names_(std::move(names)), failList_(failList), opened_(opened) {}
    // A case-sensitive match anywhere in the name, so one name can be claimed by several backends.
    bool handles(const std::string& r) const override { return r.find(key_) != std::string::npos; }
    std::vector<std::string> list() override {
        if (failList_) throw visa::Error(key_ + " listing failed");
        return names_;
    }
    std::unique_ptr<visa::Session> open(const std::string& r) override {
        // The key prefix shows which backend was chosen, as in "USB:USB0::...".
        opened_.push_back(key_ + ":" + r);
        return std::make_unique<ScriptedSession>(r);
    }

private:
    std::string key_;
    std::vector<std::string> names_;
    bool failList_;
    std::vector<std::string>& opened_;
};

// Each flag makes that backend's list() throw; opening is unaffected.
struct Setup {
    bool socketFails = false, serialFails = false, usbFails = false;
};

// The order of the backends matters. "ASRL/dev/ttyUSB0::INSTR" contains both ASRL and USB, so the
// serial backend has to come before the USB one to win it.
std::unique_ptr<visa::ResourceManager> manager(std::vector<std::string>& opened, Setup s = {}) {
    std::vector<std::unique_ptr<visa::Backend>> b;
    // Lists no names, so the gathered results below come from the other two backends.
    b.push_back(std::make_unique<FakeBackend>("SOCKET", std::vector<std::string>{}, s.socketFails, opened));
    b.push_back(std::make_unique<FakeBackend>(
        "ASRL", std::vector<std::string>{"ASRL/dev/ttyS0::INSTR", "ASRL/dev/ttyUSB0::INSTR"}, s.serialFails, opened));
    b.push_back(std::make_unique<FakeBackend>(
        "USB", std::vector<std::string>{"USB0::0x4B56::0x0101::SN1::INSTR"}, s.usbFails, opened));
    return std::make_unique<visa::ResourceManager>(std::move(b));
}

TEST(ResourceManager, OpensByTheFirstBackendThatClaimsTheName) {
    std::vector<std::string> opened;
    auto rm = manager(opened);
    EXPECT_FALSE(rm->usingSystemLibrary());
    struct Case {
        const char* name;
        const char* by;
    } cases[] = {
        {"ASRL/dev/ttyUSB0::INSTR", "ASRL"},  // a USB serial adapter is a serial port
        {"TCPIP0::10.0.0.2::3000::SOCKET", "SOCKET"},
        {"USB0::0x4B56::0x0101::SN1::INSTR", "USB"},
    };
    for (const auto& c : cases) {
        // Emptied for each case so the comparison also proves that exactly one backend was asked.
        opened.clear();
        auto s = rm->open(c.name);
        EXPECT_EQ(s->resource_name, c.name);
        EXPECT_EQ(opened, std::vector<std::string>{std::string(c.by) + ":" + c.name});
    }
}

TEST(ResourceManager, GpibWithoutASystemLibraryFailsWithAClearText) {
    std::vector<std::string> opened;
    auto rm = manager(opened);
    EXPECT_TRUE(throwsContaining<visa::Error>([&] { rm->open("GPIB0::7::INSTR"); }, "GPIB needs a system VISA library"));
    // Has no SOCKET in it, so none of the three backends claims this TCPIP name.
    EXPECT_THROW(rm->open("TCPIP0::10.0.0.2::INSTR"), visa::Error);
    EXPECT_TRUE(opened.empty());
}

TEST(ResourceManager, ListingGathersBackendsAndFailsOnlyWhenAllFail) {
    std::vector<std::string> opened;
    const std::vector<std::string> all{"ASRL/dev/ttyS0::INSTR", "ASRL/dev/ttyUSB0::INSTR",
                                       "USB0::0x4B56::0x0101::SN1::INSTR"};
    EXPECT_EQ(manager(opened)->list("?*"), all);
    // The pattern has to match from the start of the name: ASRL/dev/ttyUSB0::INSTR contains USB
    // but is not listed.
    EXPECT_EQ(manager(opened)->list("USB?*"), std::vector<std::string>{"USB0::0x4B56::0x0101::SN1::INSTR"});
    // Only the serial listing fails here; its error is swallowed and the USB name still comes
    // through.
    EXPECT_EQ(manager(opened, {false, true, false})->list(),
              std::vector<std::string>{"USB0::0x4B56::0x0101::SN1::INSTR"});
    EXPECT_THROW(manager(opened, {true, true, true})->list(), visa::Error);
    // With no backends nothing has failed, so the result is an empty list and not an error.
    EXPECT_TRUE(visa::ResourceManager(std::vector<std::unique_ptr<visa::Backend>>{}).list().empty());
}

TEST(ResourceManager, DefaultManagerWorksWithOrWithoutASystemLibrary) {
    visa::ResourceManager rm;
    // An installed library would take over and make the results below depend on the machine.
    if (rm.usingSystemLibrary()) GTEST_SKIP() << "a system VISA library is installed here";
    EXPECT_NO_THROW(rm.list());
    // The serial backend answers, not the USB one.
    EXPECT_TRUE(throwsStartingWith<visa::Error>([&] { rm.open("ASRL/nonexistent/ttyUSB0::INSTR"); },
                                                "cannot open /nonexistent/ttyUSB0"));
    // Only the word GPIB is checked here; the fuller text is checked above with fake backends.
    EXPECT_TRUE(throwsContaining<visa::Error>([&] { rm.open("GPIB0::7::INSTR"); }, "GPIB"));
}

}  // namespace
