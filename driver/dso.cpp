// The driver object: construction, binding and identification, the session
// operations, the display-state query and the conversion of samples to volts.
#include "driver/dso.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "driver/console.h"
#include "driver/resources.h"

namespace {

bool contains(const std::string& text, std::string_view part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

// A given session is bound and identified here, so a failed identification leaves the constructor
// as an exception and no driver exists. Without a session the driver starts offline with four
// channels assumed.
Dso::Dso(std::unique_ptr<visa::Session> session, const HostFacts& host)
    : osname(classifyHost(host)) {
    sleep = [](double seconds) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    };
    if (session) {
        connect(std::move(session));
    } else {
        chnum = 4;
        connection_status = 0;
    }
    ver = KORVANE_VERSION;
    for (Samples& s : record.iWave) s.clear();
    record.ch_list.clear();
    for (auto& list : record.info) list.clear();
    generate_lut();
}

Dso::~Dso() = default;

// Replaces the current session by the given one; null changes nothing. When the clear, the write
// or the read fails, or the reply has no comma, the new session is released and a visa error is
// thrown, with the driver offline.
void Dso::connect(std::unique_ptr<visa::Session> session) {
    if (!session) return;
    session_ = std::move(session);
    resource_name = session_->resource_name;
    const std::string name = *resource_name;  // a copy: a failure below releases resource_name

    std::string reply;
    try {
        if ((contains(name, "USB") || contains(name, "GPIB")) && osname != "unix") clear();
        write("*IDN?");
        reply = read();
    } catch (const std::exception& e) {
        dropSession();
        const std::string text = "Identification of " + name + " failed: " + e.what();
        // A silent instrument stays a time-out for those who tell the kinds apart.
        if (dynamic_cast<const visa::TimeoutError*>(&e)) throw visa::TimeoutError(text);
        throw visa::Error(text);
    }
    // The model is the second comma field: in "MAKER,MODEL1,SN" the commas stand at 5 and 12, so
    // 12 - 5 - 1 = 6 characters are taken. With a single comma the rest of the reply is taken.
    std::size_t first = reply.find(',');
    if (first == std::string::npos) {
        dropSession();
        throw visa::Error("Identification of " + name + " failed: the reply \"" + reply +
                          "\" holds no model name (no comma)");
    }
    std::size_t second = reply.find(',', first + 1);
    std::string model = reply.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                            : second - first - 1);
    this->model = model;
    idn = reply;
    while (!idn.empty() && (idn.back() == '\n' || idn.back() == '\r')) idn.pop_back();

    console::line(console::format("%s connected to %s successfully!", model.c_str(), name.c_str()));
    if (osname == "win10" && isSerial(name)) {
        write(":USBDelay ON\n");  // the one command that carries its own line feed
        console::line("Send :USBDelay ON");
    }
    // Zero from modelChannels selects the unsupported branch. The session stays open there, so
    // connection_status 0 does not imply that hasSession() is false.
    if (int channels = modelChannels(model)) {
        chnum = channels;
        connection_status = 1;
    } else {
        chnum = 4;
        connection_status = 0;
        console::line("Device not supported!");
    }
    screen_width = 800;
    screen_height = 480;
    color_channel = 3;
}

// A std::exception from closeIO is swallowed so that the fields below are reset all the same.
// model, idn and chnum keep their last values.
void Dso::dropSession() {
    if (session_) {
        try {
            session_->closeIO();
        } catch (const std::exception&) {
            // Already broken; the session is released either way.
        }
    }
    session_.reset();
    resource_name.reset();
    connection_status = 0;
}

visa::Session& Dso::requireSession() {
    // The session operations below all pass through this check, so an offline driver throws
    // instead of dereferencing null.
    if (!session_) throw visa::ConnectionClosedError("No instrument session: the driver is offline");
    return *session_;
}

void Dso::write(std::string_view text) { requireSession().write(text); }
std::string Dso::read() { return requireSession().read(); }
std::size_t Dso::readBytes(char* dst, std::size_t n) { return requireSession().readInto(dst, n); }
std::string Dso::query(std::string_view text) { return requireSession().query(text); }
void Dso::clear() { requireSession().clear(); }
void Dso::closeIO() { requireSession().closeIO(); }

bool Dso::isChannelOn(int ch) {
    std::string reply = query(console::format(":CHAN%d:DISP?", ch));
    // The last character is the instrument's line terminator.
    if (!reply.empty()) reply.pop_back();
    // The pop has turned "ON\n" into "ON". Its empty check is needed because pop_back on an empty
    // string is undefined.
    return reply == "ON";
}
