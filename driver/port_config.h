// port.config: an optional list of network instrument addresses. Lines before
// a "[SOCKET]" line are ignored; every line after it is an address entry
// ("address:port"), except comments that start with "#" in the first column.
#pragma once

#include <istream>
#include <string>
#include <vector>

// Every entry of the socket section, spaces trimmed from both ends (tabs stay),
// blank lines included as empty entries. Lines end at LF, CR or CR LF.
std::vector<std::string> readPortConfigEntries(std::istream& in);

// An entry is offered only when it holds exactly three dots.
bool isOfferedEntry(const std::string& entry);

// "TCPIP0::<address>::<port>::SOCKET" from "address:port[:ignored...]".
// Throws std::runtime_error when the entry has no ":".
std::string socketResourceName(const std::string& entry);
