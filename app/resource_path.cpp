/*
 * Finds the directory that resources are read from and joins relative paths to it. resource_path
 * asks resourceBaseDir, which gathers the executable's folder and the working directory and leaves
 * the choice to resourceBaseDirFor. Nothing is cached, so each call follows a changed working
 * directory.
 */
#include "app/resource_path.h"

#include <system_error>

#ifndef KORVANE_INSTALL_DATA_DIR
#define KORVANE_INSTALL_DATA_DIR "/usr/local/share/korvane"
#endif
#ifndef KORVANE_INSTALL_BIN_DIR
#define KORVANE_INSTALL_BIN_DIR "/usr/local/bin"
#endif

namespace fs = std::filesystem;

namespace {

fs::path executableDir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe.parent_path();
}

// Compares the directories themselves, not their spelling, so a symlinked path still matches; a
// missing directory counts as different.
bool sameDir(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    bool same = fs::equivalent(a, b, ec);
    return !ec && same;
}

}  // namespace

fs::path resourceBaseDirFor(const fs::path& exeDir, const fs::path& cwd,
                            const fs::path& installBinDir, const fs::path& installDataDir) {
    if (!exeDir.empty()) {
        if (sameDir(exeDir, installBinDir)) return installDataDir;
        // From /opt/k/bin this gives /opt/k/share/korvane, accepted only if it holds a res folder.
        fs::path beside = (exeDir / ".." / "share" / "korvane").lexically_normal();
        std::error_code ec;
        if (fs::is_directory(beside / "res", ec)) return beside;
    }
    fs::path dir = fs::absolute(cwd).lexically_normal();
    // "/work/." normalises to "/work/"; drop the empty last element.
    if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
    return dir;
}

fs::path resourceBaseDir() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return resourceBaseDirFor(executableDir(), ec ? fs::path(".") : cwd, KORVANE_INSTALL_BIN_DIR,
                              KORVANE_INSTALL_DATA_DIR);
}

std::string resource_path(const std::string& relative_path) {
    return (resourceBaseDir() / relative_path).string();
}
