#pragma once

#include <string>
#include <vector>

namespace sim {

// The instrument's own header of one channel's record: the 24 entries of every
// format, then "Data Bit,<n>" for "3.0A" and "2.0EP", then the closing label.
// Files add their mode entry at position 24.
std::vector<std::string> headerEntries(const std::string& format, int bits, int ch,
                                       long long points);

// Entries joined by ";" with the ";" that ends the last one, as the data query
// reply and the LSF file's first line carry them (without the line feed).
std::string joinHeader(const std::vector<std::string>& entries);

std::string sci(double value, int digits = 3);  // e.g. 1.000E+00

}  // namespace sim
