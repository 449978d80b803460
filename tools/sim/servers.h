#pragma once

#include "options.h"

namespace sim {

// Both serve until the process is ended; they return an exit status on a setup failure.
int runTcpServer(const Options& opt);
int runPtyServer(const Options& opt);

}  // namespace sim
