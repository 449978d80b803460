// The steps of start-up that come before any window: the licence text, the
// banner, and the resource manager with its list of resources.
#pragma once

#include <functional>
#include <memory>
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

}  // namespace startup
