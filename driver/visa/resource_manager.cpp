#include "driver/visa/resource_manager.h"

#include <fnmatch.h>

#include "driver/visa/serial_backend.h"
#include "driver/visa/socket_backend.h"
#include "driver/visa/system_library.h"
#include "driver/visa/usb_backend.h"

namespace visa {

ResourceManager::ResourceManager() {
    if (auto lib = findSystemLibrary()) {
        backends_.push_back(std::move(lib));
        system_library_ = true;
        return;
    }
    // Checked in this order: "ASRL/dev/ttyUSB0::INSTR" is a serial port, not USB.
    backends_.push_back(makeSocketBackend());
    backends_.push_back(makeSerialBackend());
    backends_.push_back(makeUsbBackend());
}

ResourceManager::ResourceManager(std::vector<std::unique_ptr<Backend>> backends)
    : backends_(std::move(backends)) {}

ResourceManager::~ResourceManager() = default;

std::unique_ptr<ResourceManager> ResourceManager::withLibrary(const std::string& libraryPath) {
    std::vector<std::unique_ptr<Backend>> backends;
    backends.push_back(loadSystemLibrary(libraryPath));
    auto rm = std::make_unique<ResourceManager>(std::move(backends));
    rm->system_library_ = true;
    return rm;
}

std::vector<std::string> ResourceManager::list(const std::string& pattern) {
    std::vector<std::string> names;
    std::string firstError;
    std::size_t failed = 0;
    for (auto& b : backends_) {
        try {
            for (auto& n : b->list())
                // VISA patterns use the same ?, * and [...] as file names; names
                // are compared without regard to case, as VISA does.
                if (pattern == "?*" || ::fnmatch(pattern.c_str(), n.c_str(), FNM_CASEFOLD) == 0)
                    names.push_back(std::move(n));
        } catch (const std::exception& e) {
            // One kind of port that cannot be searched must not hide the others.
            if (failed++ == 0) firstError = e.what();
        }
    }
    if (failed > 0 && failed == backends_.size()) throw Error("cannot list resources: " + firstError);
    return names;
}

std::unique_ptr<Session> ResourceManager::open(const std::string& resource) {
    for (auto& b : backends_)
        if (b->handles(resource)) return b->open(resource);
    if (resource.find("GPIB") != std::string::npos)
        throw Error("GPIB needs a system VISA library; none was found (" + resource + ")");
    throw Error("no backend can open " + resource);
}

}  // namespace visa
