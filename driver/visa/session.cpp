#include "driver/visa/session.h"

namespace visa {

std::string Session::readBytes(std::size_t n) {
    std::string out(n, '\0');
    out.resize(readInto(out.data(), n));
    return out;
}

void Session::setBaudRate(int) {
    throw Error("baud rate applies to serial sessions only: " + resource_name);
}

}  // namespace visa
