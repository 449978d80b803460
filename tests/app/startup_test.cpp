// Start-up before any window: licence and banner, the resource list and its
// warning, and where the resource files are looked up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/resource_path.h"
#include "app/startup.h"
#include "driver/console.h"
#include "driver/visa/resource_manager.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The second argument is the character, so this is a run of 77 hyphens. Both banner tests build
// their expected output from it.
const std::string kHyphens(77, '-');

TEST(Banner, LicenceHyphensAndBannerInOrder) {
    TempDir dir;
    fs::path licence = dir.path / "license.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before printBanner opens it. A named stream would still hold the text in its buffer.
    std::ofstream(licence) << "Korvane licence\nline two\n";
    console::Capture console;
    startup::printBanner(licence.string());
    // The licence ends in a line feed, so an empty line follows it; the banner too.
    EXPECT_EQ(console.out(), "Korvane licence\nline two\n\n" + kHyphens + "\nKorvane V1.03\n\n");
    EXPECT_EQ(console.err(), "");
}

TEST(Banner, UnreadableLicenceCostsOneErrorLine) {
    TempDir dir;
    // The two paths fail at different points: a missing file cannot be opened, while a folder on
    // Linux can often be opened and fails on the first read.
    for (fs::path licence : {dir.path / "missing.txt", dir.path /* a folder */}) {
        console::Capture console;
        startup::printBanner(licence.string());
        // The hyphens and the banner still come out, without the empty line that follows a
        // licence.
        EXPECT_EQ(console.out(), kHyphens + "\nKorvane V1.03\n\n") << licence;
        std::string err = console.err();
        EXPECT_NE(err.find(licence.string()), std::string::npos) << err;
        // Counting line feeds checks that the message is one line and that it is terminated.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// Stands in for the built-in backends. It claims any name and either returns the given list or
// throws from list(). Discovery needs no session, so open() just throws.
class ListingBackend : public visa::Backend {
public:
    ListingBackend(std::vector<std::string> names, bool fail) : names_(std::move(names)), fail_(fail) {}
    bool handles(const std::string&) const override { return true; }
    std::vector<std::string> list() override {
        if (fail_) throw visa::Error("listing failed");
        return names_;
    }
    std::unique_ptr<visa::Session> open(const std::string&) override {
        throw visa::Error("not here");
    }

private:
    std::vector<std::string> names_;
    bool fail_;
};

// The vector is filled with push_back because a braced list would have to copy the unique_ptr,
// which cannot be copied.
std::unique_ptr<visa::ResourceManager> managerListing(std::vector<std::string> names, bool fail) {
    std::vector<std::unique_ptr<visa::Backend>> backends;
    backends.push_back(std::make_unique<ListingBackend>(std::move(names), fail));
    return std::make_unique<visa::ResourceManager>(std::move(backends));
}

TEST(Discovery, WarningAndResources) {
    // Built-in backends only: the warning stands, their resources are still listed.
    {
        console::Capture console;
        // Discovery gets a function that makes the manager, not a finished manager, so an error
        // thrown while making it falls inside discoverResources. The last case depends on this.
        auto d = startup::discoverResources(
            [] { return managerListing({"ASRL1::INSTR", "USB0::19286::257::A::INSTR"}, false); });
        EXPECT_NE(d.manager, nullptr);
        EXPECT_EQ(d.resources, (std::vector<std::string>{"ASRL1::INSTR", "USB0::19286::257::A::INSTR"}));
        EXPECT_EQ(d.message, startup::kVisaWarning);
        EXPECT_EQ(console.out() + console.err(), "");  // the failure itself is not printed
    }
    // Listing fails: empty list, the manager stays for the main window.
    {
        console::Capture console;
        // The backend does hold a name here, so the empty result comes from the failed listing and
        // not from an empty list.
        auto d = startup::discoverResources([] { return managerListing({"ASRL1::INSTR"}, true); });
        EXPECT_NE(d.manager, nullptr);
        EXPECT_TRUE(d.resources.empty());
        EXPECT_EQ(d.message, startup::kVisaWarning);
        EXPECT_EQ(console.out() + console.err(), "");
    }
    // The whole layer fails: no manager.
    {
        console::Capture console;
        // The return type has to be spelled out: a lambda that just throws would be deduced to
        // return void and would not match the factory's type.
        auto d = startup::discoverResources(
            []() -> std::unique_ptr<visa::ResourceManager> { throw visa::Error("no layer"); });
        EXPECT_EQ(d.manager, nullptr);
        EXPECT_TRUE(d.resources.empty());
        EXPECT_EQ(d.message, startup::kVisaWarning);
        EXPECT_EQ(console.out() + console.err(), "");
    }
    EXPECT_EQ(std::string(startup::kVisaWarning),
              "Warning! Please find NI-VISA from National Instruments's website and manually "
              "install it before running this program.");
}

TEST(ResourcePath, InstalledOrWorkingDirectory) {
    TempDir dir;
    const fs::path prefix = dir.path / "prefix";
    const fs::path bin = prefix / "bin";
    const fs::path data = prefix / "share" / "korvane";
    fs::create_directories(bin);
    fs::create_directories(data / "res");
    // Neither of the two configured folders matches this one. What it keeps is the position of
    // share/korvane relative to bin, and that is enough to find its data.
    const fs::path moved = dir.path / "moved";  // an installation copied elsewhere
    fs::create_directories(moved / "bin");
    fs::create_directories(moved / "share" / "korvane" / "res");
    const fs::path build = dir.path / "build" / "app";
    fs::create_directories(build);
    const fs::path cwd = dir.path / "work";
    fs::create_directories(cwd);

    struct Case {
        const char* what;
        fs::path exeDir;
        fs::path expected;
    };
    // The second case names the same folder as bin once ".." is resolved, so comparing the raw
    // paths would miss it. The build folder has no share/korvane beside it, and an empty path says
    // nothing about the binary, so both fall back to the working directory.
    const Case cases[] = {
        {"installed", bin, data},
        {"installed, reached through ..", prefix / "share" / ".." / "bin", data},
        {"moved installation", moved / "bin", moved / "share" / "korvane"},
        {"build tree", build, cwd},
        {"unknown binary folder", fs::path(), cwd},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resourceBaseDirFor(c.exeDir, cwd, bin, data), c.expected) << c.what;

    // A working directory given as "." must come back absolute and without the dot, so that the
    // result still names the same folder if the process changes directory later.
    fs::path relative = resourceBaseDirFor(build, ".", bin, data);
    EXPECT_TRUE(relative.is_absolute());
    EXPECT_EQ(relative, fs::current_path().lexically_normal());
}

TEST(ResourcePath, JoinsTheRelativePath) {
    // Test binaries are not installed: resources come from the working directory.
    EXPECT_EQ(resource_path("res/license.txt"), (fs::current_path() / "res/license.txt").string());
}

}  // namespace
