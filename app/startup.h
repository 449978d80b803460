// The steps of start-up that come before any window: the licence text, the
// banner, and the resource manager with its list of resources.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace visa {
class ResourceManager;
}

namespace startup {

extern const char* const kVisaWarning;

// Prints the licence text followed by a line feed, 77 hyphens and the banner.
// A licence that cannot be read costs one line on the error console, nothing more.
void printBanner(const std::string& licensePath);

struct Discovery {
    std::unique_ptr<visa::ResourceManager> manager;  // null when its creation failed
    std::vector<std::string> resources;
    std::string message;  // the warning, or empty
};

// Creates the manager and lists "?*". The warning stands whenever no system
// VISA library serves; the built-in backends' resources are listed all the same.
// Only a failure of the whole layer leaves the list empty.
Discovery discoverResources(
    const std::function<std::unique_ptr<visa::ResourceManager>()>& createManager);

// `korvane FILE`: the first argument after the program's name that names an
// existing session file (*.korvane) is taken out of argv (argc lowered) and
// returned; every other argument is left, in order, for the windowing toolkit.
std::optional<std::string> takeSessionArgument(int& argc, char** argv);

}  // namespace startup
