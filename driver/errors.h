// The driver's errors. The console lines, -1 and "nothing" results that users
// and scripts see are made from these where a file load or a capture ends.
#pragma once

#include <stdexcept>
#include <string>

// The instrument answered something the driver cannot use.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file the readers cannot use; the text names the file and the place
// ("line N" or "header entry N").
class FormatError : public std::runtime_error {
public:
    FormatError(const std::string& file, const std::string& where, const std::string& what)
        : std::runtime_error(file + ": " + (where.empty() ? what : where + ": " + what)) {}
};

// A file turned down with one of the fixed console lines ("Not supported
// format!", "Format error!"): the load prints the text and reports -1.
class RejectedFile : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
