#include "driver/visa/usb_backend.h"

namespace visa {
namespace {
// Placeholder until the USBTMC transport lands: lists nothing, opens nothing.
class NoUsbBackend : public Backend {
public:
    bool handles(const std::string& r) const override { return r.find("USB") != std::string::npos; }
    std::vector<std::string> list() override { return {}; }
    std::unique_ptr<Session> open(const std::string& r) override {
        throw Error("USB instruments are not supported yet: " + r);
    }
};
}  // namespace
std::unique_ptr<Backend> makeUsbBackend() { return std::make_unique<NoUsbBackend>(); }
}  // namespace visa
