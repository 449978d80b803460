// A system VISA library, loaded at run time. Through it Korvane reaches every
// kind of resource the library serves, GPIB among them.
#pragma once

#include <memory>
#include <string>

#include "driver/visa/resource_manager.h"

namespace visa {

// The library names tried, in this order, by findSystemLibrary().
inline constexpr const char* kSystemLibraryNames[] = {"libvisa.so.0", "libvisa.so"};

// Loads the library at `pathOrName` (as dlopen finds it) and opens its default
// resource manager. Throws Error when either fails. The backend handles every
// name; an operation whose function the library lacks throws Error naming it.
std::unique_ptr<Backend> loadSystemLibrary(const std::string& pathOrName);

// The first of kSystemLibraryNames that loads, or nullptr.
std::unique_ptr<Backend> findSystemLibrary();

}  // namespace visa
