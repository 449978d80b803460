/*
 * Runs the simulator as a child with its standard output sent to a temporary file, and reads its
 * log back from there. The constructor waits for the first line, which gives the TCP port or the
 * serial path; what follows that line counts as log. received() and logLines() read the file anew
 * from logOffset_ on, and clearLog() only moves that offset. The destructor ends the child before
 * it removes the file.
 */
#include "support/sim_process.h"

#include "support/temp_dir.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

std::string buildPath(const std::string& relative) {
    const char* build = std::getenv("KORVANE_BUILD_DIR");
    return std::string(build ? build : ".") + "/" + relative;
}

int makeInstrumentFiles(const std::string& folder, const std::string& options) {
    // The folder is quoted so that blanks in it survive; the options are not, so the shell splits
    // "--points 3000" into two words.
    const std::string cmd = "'" + buildPath("tools/sim/korvane-sim") + "' files '" + folder + "' " + options + " >/dev/null";
    return std::system(cmd.c_str());
}

SimProcess::SimProcess(std::vector<std::string> args) {
    char tmpl[] = "/tmp/korvane-sim-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    outFile_ = tmpl;
    const std::string program = buildPath("tools/sim/korvane-sim");
    // Built before the fork, so the child only has to call dup2 and execv. The pointers lead into
    // program and args, which must stay unchanged until then; execv needs the closing null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fd, 1);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string out = readAll(outFile_);
        auto lf = out.find('\n');
        // Waiting for the line feed keeps a half-written port number from being parsed. "port
        // 5025" gives lf = 9, port_ = 5025 and logOffset_ = 10.
        if (lf != std::string::npos) {
            std::string first = out.substr(0, lf);
            if (first.rfind("port ", 0) == 0) port_ = std::stoi(first.substr(5));
            else if (first.rfind("pty ", 0) == 0) pty_ = first.substr(4);
            logOffset_ = lf + 1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("korvane-sim did not start: " + program);
}

SimProcess::~SimProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ::unlink(outFile_.c_str());
}

std::string SimProcess::resource() const {
    if (!pty_.empty()) return "ASRL" + pty_ + "::INSTR";
    return "TCPIP0::127.0.0.1::" + std::to_string(port_) + "::SOCKET";
}

std::vector<std::string> SimProcess::received() const {
    std::string out = readAll(outFile_).substr(logOffset_);
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("recv ", 0) == 0) lines.push_back(line.substr(5));
    return lines;
}

std::vector<std::string> SimProcess::logLines(const std::string& prefix) const {
    std::vector<std::string> lines;
    std::istringstream in(readAll(outFile_).substr(logOffset_));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    return lines;
}

void SimProcess::clearLog() { logOffset_ = readAll(outFile_).size(); }
