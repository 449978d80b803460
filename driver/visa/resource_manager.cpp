#include "driver/visa/resource_manager.h"

namespace visa {

ResourceManager::ResourceManager() = default;
ResourceManager::ResourceManager(std::vector<std::unique_ptr<Backend>> backends)
    : backends_(std::move(backends)) {}
ResourceManager::~ResourceManager() = default;

std::unique_ptr<ResourceManager> ResourceManager::withLibrary(const std::string&) {
    throw Error("system VISA library support is not built yet");
}

std::vector<std::string> ResourceManager::list(const std::string&) {
    std::vector<std::string> names;
    for (auto& b : backends_)
        for (auto& n : b->list()) names.push_back(n);
    return names;
}

std::unique_ptr<Session> ResourceManager::open(const std::string& resource) {
    for (auto& b : backends_)
        if (b->handles(resource)) return b->open(resource);
    throw Error("no backend can open " + resource);
}

}  // namespace visa
