// Helpers shared by the driver tests: blocks, headers and a session whose
// closing can be observed after the driver has released it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/console.h"
#include "driver/dso.h"
#include "support/header_builder.h"
#include "support/scripted_session.h"

namespace fixtures {

// "#", the digit count, the length, the payload and one closing byte.
inline std::string block(const std::string& payload, char closing = '\n') {
    return blockHeader(payload.size()) + payload + closing;
}

// Outlives the session, so tests can see what happened to a released one.
struct Probe {
    bool closed = false;
    bool destroyed = false;
};

class ProbedSession : public ScriptedSession {
public:
    explicit ProbedSession(std::string name, std::shared_ptr<Probe> probe)
        : ScriptedSession(std::move(name)), probe_(std::move(probe)) {}
    ~ProbedSession() override { probe_->destroyed = true; }

protected:
    void closeTransport() override {
        ScriptedSession::closeTransport();
        probe_->closed = true;
    }

private:
    std::shared_ptr<Probe> probe_;
};

inline HostFacts unixHost() { return {true, "bench", "6.1.0"}; }

// A driver connected to a supported two-channel model; `s` points at its session.
struct Connected {
    std::shared_ptr<Probe> probe = std::make_shared<Probe>();
    ProbedSession* s = nullptr;
    std::unique_ptr<Dso> dso;

    explicit Connected(const HostFacts& host = unixHost(),
                       const std::string& name = "TCPIP0::10.0.0.2::3000::SOCKET") {
        auto session = std::make_unique<ProbedSession>(name, probe);
        s = session.get();
        s->replies.push_back("Maker,VX1052E,SN0001,1.0");
        console::Capture quiet;
        dso = std::make_unique<Dso>(std::move(session), host);
        s->written.clear();
        s->readCount = 0;
    }
};

// A capture's header reply: the instrument's 24 entries, the data-bit entry
// when given, the closing entry, each followed by ";", then the tail.
inline std::string header(const std::string& format, const std::string& source,
                          std::optional<int> dataBits = std::nullopt, const std::string& tail = "\n",
                          const std::string& vdiv = "1.0E+00") {
    HeaderSpec spec;
    spec.format = format;
    spec.source = source;
    spec.vdiv = vdiv, spec.vpos = "-2.0E-01", spec.hpos = "5.0E-04", spec.dt = "1.0E-08";
    spec.dataBits = dataBits;
    spec.closing = "Closing";
    return headerReply(headerEntries(spec), tail);
}

}  // namespace fixtures
