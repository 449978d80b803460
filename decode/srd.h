// The libsigrokdecode process state shared by the catalogue and the engine:
// the library may be initialised once per process (a second init after an exit
// crashes its embedded interpreter), so it is initialised on first use and never
// ended, and every call into it holds one lock.
#pragma once

#include <mutex>
#include <string>

namespace decode::detail {

// Held around every libsigrokdecode call; initialises the library on the first
// lock (throws decode::Error when it cannot start).
std::unique_lock<std::mutex> lockLibrary();
// The library's error messages since the last call, joined by "; " (its own
// log goes here instead of stderr).
std::string takeErrors();

}  // namespace decode::detail
