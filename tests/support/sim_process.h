// korvane-sim as a child process for end-to-end tests: started with the given
// options, its stdout kept in a file so the commands it received can be read.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class SimProcess {
public:
    explicit SimProcess(std::vector<std::string> args);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    int port() const { return port_; }
    const std::string& ptyPath() const { return pty_; }
    // "TCPIP0::127.0.0.1::<port>::SOCKET" or "ASRL<pty>::INSTR".
    std::string resource() const;
    // The commands received so far (needs --log), in order.
    std::vector<std::string> received() const;
    // The lines of its output so far that start with `prefix` ("fault ", with --log).
    std::vector<std::string> logLines(const std::string& prefix) const;
    // Forgets what was received so far.
    void clearLog();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string pty_;
    std::string outFile_;
    std::size_t logOffset_ = 0;
};

// The build's programs.
std::string buildPath(const std::string& relative);

// The files an instrument writes to its storage, made by the simulator in
// `folder` with its file options (e.g. "--points 3000"); 0 when all were made.
int makeInstrumentFiles(const std::string& folder, const std::string& options);
