// Finds and opens instrument resources by name. Prefers a system VISA library
// loaded at run time; without one, the built-in backends serve sockets, serial
// ports and USB instruments.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/visa/session.h"

namespace visa {

// One kind of transport, created by resource name.
class Backend {
public:
    virtual ~Backend() = default;
    // True when this backend opens names like `resource`.
    virtual bool handles(const std::string& resource) const = 0;
    // The resources it can see now (may be empty).
    virtual std::vector<std::string> list() = 0;
    // Opens `resource` or throws Error with a text the caller prints.
    virtual std::unique_ptr<Session> open(const std::string& resource) = 0;
};

class ResourceManager {
public:
    // The system VISA library when one loads, else the built-in backends.
    ResourceManager();
    // A system VISA library loaded from `libraryPath` (tests use a fake one).
    static std::unique_ptr<ResourceManager> withLibrary(const std::string& libraryPath);
    // Exactly these backends (tests).
    explicit ResourceManager(std::vector<std::unique_ptr<Backend>> backends);
    ~ResourceManager();

    // Resources matching a VISA pattern; Korvane always asks for "?*".
    std::vector<std::string> list(const std::string& pattern = "?*");
    // Opens `resource` or throws Error.
    std::unique_ptr<Session> open(const std::string& resource);
    // True when a system VISA library serves this manager.
    bool usingSystemLibrary() const { return system_library_; }

private:
    std::vector<std::unique_ptr<Backend>> backends_;
    bool system_library_ = false;
};

}  // namespace visa
