// Application-wide values, created once at start-up.
#pragma once

#include <string>

namespace visa {
class ResourceManager;
}  // namespace visa

namespace app {
extern const char* const version;                 // KORVANE_VERSION, e.g. "1.03"
extern visa::ResourceManager* resourceManager;    // null when its creation failed
extern int baud_rate;                             // serial sessions; set by the selection window
// Whether main windows restore and keep their layout (docks, size) in the
// user's settings; the program sets it, tests leave it off or point QSettings elsewhere.
extern bool rememberLayout;
// A session named on the command line (`korvane FILE`): the first main window
// opens it once it shows; empty when none.
extern std::string sessionAtStart;
}  // namespace app
