// The libsigrokdecode process state shared by the catalogue and the engine:
// the library may be initialised once per process (a second init after an exit
// crashes its embedded interpreter), so it is initialised on first use and never
// ended, and every call into it holds one lock.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace decode::detail {

// Held around every libsigrokdecode call; initialises the library on the first
// lock (throws decode::Error when it cannot start).
std::unique_lock<std::mutex> lockLibrary();
// The first of the library's error messages since the last call, its first
// line only: a decoder that raises logs its exception, then its traceback,
// and does so again at each later call (its own log goes here, not to stderr).
std::string takeErrors();
// Called on the thread that logs it (the library's decoding thread too) at
// each error the library logs while it is set; set and cleared with the
// library locked. The engine marks there how far the decoders had got.
void onError(std::function<void()> hook);

}  // namespace decode::detail
