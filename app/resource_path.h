// The resource base directory: the installed data folder when the program runs
// installed, otherwise the current working directory made absolute.
#pragma once

#include <filesystem>
#include <string>

// The decision itself, with every input given (tests).
// Installed means: the binary sits in the install bin folder, or a
// share/korvane/res folder stands beside its folder (a moved installation).
std::filesystem::path resourceBaseDirFor(const std::filesystem::path& exeDir,
                                         const std::filesystem::path& cwd,
                                         const std::filesystem::path& installBinDir,
                                         const std::filesystem::path& installDataDir);

// The base directory for this process.
std::filesystem::path resourceBaseDir();

// The absolute path of a resource such as "res/license.txt".
std::string resource_path(const std::string& relative_path);
