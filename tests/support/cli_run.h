// Programs run as a user runs them from a shell, in a scratch folder of the
// test's own: the exit status, stdout and stderr kept apart.
#pragma once

#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>

#include "support/sim_process.h"
#include "support/temp_dir.h"

struct CliRun {
    int status = -1;  // the exit status; -1 when ended by a signal
    std::string out, err;
};

// A failure as korvane-cli reports one: exit status 1 and a single line on
// stderr holding `text` (at the line's start with `atStart`).
inline ::testing::AssertionResult failedWithOneLine(const CliRun& r, const std::string& text, bool atStart = false) {
    const auto at = r.err.find(text);
    if (r.status == 1 && std::count(r.err.begin(), r.err.end(), '\n') == 1 && r.err.back() == '\n' &&
        (atStart ? at == 0 : at != std::string::npos))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "status " << r.status << ", stderr \"" << r.err << "\", expected status 1 and one line "
                                         << (atStart ? "starting with" : "holding") << " \"" << text << "\"";
}

inline int lineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

class CliTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    std::string path(const std::string& name) const { return dir.filePath(QString::fromStdString(name)).toStdString(); }

    // A shell command run in the folder; its output goes to stdout.txt and stderr.txt there.
    CliRun shell(const std::string& command) {
        const std::string out = path("stdout.txt"), err = path("stderr.txt");
        const std::string cmd = "cd '" + dir.path().toStdString() + "' && " + command + " >'" + out + "' 2>'" + err + "'";
        CliRun r;
        const int raw = std::system(cmd.c_str());
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = readAll(out);
        r.err = readAll(err);
        return r;
    }

    // korvane-cli with these arguments; `before` runs first in the same shell (e.g. a ulimit).
    CliRun cli(const std::string& args, const std::string& before = "") {
        return shell(before + " '" + buildPath("tools/cli/korvane-cli") + "' " + args);
    }

    // A Python script (given as text) run in the folder by Debian's interpreter,
    // the one with numpy, h5py and scipy (not whichever is first on PATH).
    CliRun python(const std::string& script) {
        std::ofstream(path("check.py")) << script;
        return shell("/usr/bin/python3 check.py");
    }
};
