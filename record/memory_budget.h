// A memory budget for records: before a capture or a load allocates its
// samples, what it needs is compared with what the machine can give, and a
// request that cannot fit is refused in one line naming both figures, before
// anything is touched, rather than running out half-way through (where the
// record on show would have to be given up to carry on).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace memory {

// What limits this process, in bytes; each absent when unknown or unlimited.
struct Limits {
    std::optional<std::uint64_t> available;         // MemAvailable: what the system can give without swapping
    std::optional<std::uint64_t> cgroupLeft;        // the memory cgroup's limit less what it holds that cannot be dropped
    std::optional<std::uint64_t> addressSpaceLeft;  // the address-space limit (ulimit -v) less the address space in use
};

// The limits as the host reports them now (Linux /proc and cgroup v2 files).
Limits currentLimits();

// The tightest of the limits, and its name in words; nothing when none is known.
struct Headroom {
    std::uint64_t bytes = 0;
    const char* limit = "";
};
std::optional<Headroom> tightest(const Limits& limits);

class NotEnoughMemory : public std::runtime_error {
public:
    NotEnoughMemory(const std::string& text, std::uint64_t needed, std::uint64_t available)
        : std::runtime_error(text), needed(needed), available(available) {}
    std::uint64_t needed, available;
};

// Throws NotEnoughMemory when `bytes` more than the process holds now cannot
// be given: "Not enough memory for <subject>: it needs 1600 MB, the machine
// can give 1100 MB (address-space limit)".
void require(std::uint64_t bytes, const std::string& subject, const Limits& limits = currentLimits());

}  // namespace memory
