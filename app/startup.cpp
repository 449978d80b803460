/*
 * Prints the licence and banner, lists the VISA resources and takes a session file out of the
 * arguments. The three steps share no state; an unreadable licence or a failed resource manager
 * ends in a message instead of stopping the start.
 */
#include "app/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>

#include "app/application.h"
#include "driver/console.h"
#include "driver/visa/resource_manager.h"
#include "files/session.h"

namespace startup {

const char* const kVisaWarning =
    "Warning! Please find NI-VISA from National Instruments's website and manually install it "
    "before running this program.";

namespace {

// The whole file, or false with errno describing why not.
bool readWholeFile(const std::string& path, std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    bool ok = !std::ferror(f);
    // fclose() may overwrite errno, and printBanner() still needs the reason the read failed.
    int err = errno;
    std::fclose(f);
    errno = err;
    return ok;
}

}  // namespace

void printBanner(const std::string& licensePath) {
    std::string licence;
    errno = 0;
    if (readWholeFile(licensePath, licence))
        console::line(licence);
    else
        console::error("Cannot read the licence text " + licensePath + ": " + std::strerror(errno));
    console::line(std::string(77, '-'));
    console::line(console::format("Korvane V%s\n", app::version));
}

Discovery discoverResources(
    const std::function<std::unique_ptr<visa::ResourceManager>()>& createManager) {
    Discovery d;
    try {
        // Stored before list() runs, so a manager whose listing throws is still returned, with no
        // resources and the warning.
        d.manager = createManager();
        if (!d.manager) throw std::runtime_error("no resource manager");
        d.resources = d.manager->list("?*");
        if (!d.manager->usingSystemLibrary()) d.message = kVisaWarning;
    } catch (const std::exception&) {
        // Not printed: the warning in the selection window says it.
        d.resources.clear();
        d.message = kVisaWarning;
    }
    return d;
}

std::optional<std::string> takeSessionArgument(int& argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::error_code error;
        // With the error code, a path that can't be examined counts as no file instead of
        // throwing.
        if (!files::isSessionName(arg) || !std::filesystem::is_regular_file(arg, error)) continue;
        // Closes the gap and keeps argv null-terminated: {korvane, a.korvane, -x} becomes
        // {korvane, -x, null} with argc 2.
        for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
        argv[--argc] = nullptr;
        return arg;
    }
    return std::nullopt;
}

}  // namespace startup
