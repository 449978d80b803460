/*
 * Holds the application-wide values with their start-up defaults until other code assigns them.
 */
#include "app/application.h"

#include "driver/resources.h"
#include "korvane_version.h"

namespace app {
const char* const version = KORVANE_VERSION;
visa::ResourceManager* resourceManager = nullptr;
int baud_rate = kDefaultBaudRate;
bool rememberLayout = false;
std::string sessionAtStart;
}  // namespace app
