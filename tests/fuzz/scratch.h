// A scratch file for the targets whose readers open files by name.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

// One scratch file per extension and process, removed at exit.
struct Scratch {
    std::string path;
    explicit Scratch(const char* extension) {
        const char* dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/korvane-fuzz-" + std::to_string(::getpid()) + extension;
    }
    ~Scratch() { std::remove(path.c_str()); }
};
