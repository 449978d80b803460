#include "driver/dso.h"

HostFacts currentHostFacts() { return {}; }
std::string classifyHost(const HostFacts&) { return "unix"; }

Dso::Dso(std::unique_ptr<visa::Session> session, const HostFacts& host) : osname(classifyHost(host)) {
    (void)session;
}
Dso::~Dso() = default;
