#pragma once

#include "options.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Where the instrument's replies go: one client connection.
class Link {
public:
    virtual ~Link() = default;
    // Sends all bytes; false when the client is gone.
    virtual bool send(const void* data, std::size_t size) = 0;
};

// The instrument's command interpreter. One command line in, replies out on the link.
class Instrument {
public:
    explicit Instrument(const Options& opt);

    enum class Outcome { Continue, Close };

    // `line` is one command without its line feed.
    Outcome handle(const std::string& line, Link& link);

    // A new client: status counters start again.
    void newConnection();

    const std::array<bool, 4>& display() const { return display_; }

private:
    Outcome sendWaveform(int ch, Link& link);
    Outcome sendScreen(Link& link);

    // Sends one definite-length block: its "#" header, then `payload` bytes,
    // `fill(n)` giving the next n of them chunk by chunk, then the closing
    // line feed, with the block faults applied.
    template <typename Fill>
    Outcome sendBlock(Link& link, uint64_t payload, Fill fill);

    const Options& opt_;
    std::array<bool, 4> display_;
    std::array<int, 4> polls_{{0, 0, 0, 0}};
    std::array<uint64_t, 4> records_{{0, 0, 0, 0}};  // records served per channel, for the faults
};

}  // namespace sim
