/*
 * Works out how much memory the process can still get and refuses a need beyond it before anything
 * is allocated. currentLimits gathers up to three figures from the system, tightest picks the
 * smallest, and require compares the need with it. A figure that cannot be read stays empty and
 * does not restrict anything.
 */
#include "record/memory_budget.h"

#include <unistd.h>
#if defined(__linux__)
#include <sys/resource.h>
#endif

#include <fstream>

namespace memory {

namespace {

// "Key:   value kB" of /proc/meminfo.
std::optional<std::uint64_t> meminfoBytes(const char* key) {
    std::ifstream in("/proc/meminfo");
    std::string name;
    std::uint64_t kb = 0;
    std::string unit;
    while (in >> name >> kb) {
        // Takes the rest of the line, so the next read starts at a key whether or not a unit
        // followed the number.
        std::getline(in, unit);
        if (name == key) return kb * 1024;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> numberIn(const std::string& path) {
    std::ifstream in(path);
    std::uint64_t v = 0;
    if (in >> v) return v;
    return std::nullopt;  // also "max": no limit
}

// One field of a cgroup's memory.stat.
std::uint64_t statField(const std::string& dir, const std::string& key) {
    std::ifstream in(dir + "/memory.stat");
    std::string name;
    std::uint64_t v = 0;
    while (in >> name >> v)
        if (name == key) return v;
    return 0;
}

// cgroup v2: the tightest limit of this process's group and its ancestors,
// less what each holds apart from page cache it can drop.
std::optional<std::uint64_t> cgroupLeft() {
    std::ifstream self("/proc/self/cgroup");
    std::string line, path;
    // The v2 entry starts with "0::", so "0::/a/b" gives the path "/a/b".
    while (std::getline(self, line))
        if (line.compare(0, 3, "0::") == 0) path = line.substr(3);
    if (path.empty()) return std::nullopt;
    std::optional<std::uint64_t> left;
    for (;;) {
        const std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
        if (const auto max = numberIn(dir + "/memory.max")) {
            const std::uint64_t current = numberIn(dir + "/memory.current").value_or(0);
            const std::uint64_t cache = statField(dir, "file");
            // Both differences are clamped at zero because the values are unsigned and would wrap.
            // With a limit of 1000, 700 in use and 300 of it cache, 400 is held and 600 is left.
            const std::uint64_t held = current > cache ? current - cache : 0;
            const std::uint64_t here = *max > held ? *max - held : 0;
            if (!left || here < *left) left = here;
        }
        // Tested after the reading, so the root is looked at too before the loop ends.
        if (path == "/" || path.empty()) break;
        const std::size_t slash = path.rfind('/');
        // Moves to the parent: "/a/b", then "/a", then "/".
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
    return left;
}

std::optional<std::uint64_t> addressSpaceLeft() {
#if defined(__linux__)
    rlimit rl{};
    if (::getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return std::nullopt;
    std::ifstream statm("/proc/self/statm");
    // The first number in statm is the total virtual size in pages, the quantity RLIMIT_AS limits.
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return std::nullopt;
    const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t limit = rl.rlim_cur;
    return limit > used ? limit - used : 0;
#else
    return std::nullopt;
#endif
}

std::string megabytes(std::uint64_t bytes, bool roundUp) {
    // 1500000 bytes read as 2 MB rounded up and as 1 MB rounded down.
    const std::uint64_t mb = (bytes + (roundUp ? 999999 : 0)) / 1000000;
    return std::to_string(mb) + " MB";
}

}  // namespace

Limits currentLimits() {
    Limits l;
    l.available = meminfoBytes("MemAvailable:");
    l.cgroupLeft = cgroupLeft();
    l.addressSpaceLeft = addressSpaceLeft();
    return l;
}

std::optional<Headroom> tightest(const Limits& limits) {
    std::optional<Headroom> h;
    auto consider = [&](const std::optional<std::uint64_t>& bytes, const char* name) {
        // On a tie the limit considered first keeps its name.
        if (bytes && (!h || *bytes < h->bytes)) h = Headroom{*bytes, name};
    };
    consider(limits.available, "available memory");
    consider(limits.cgroupLeft, "cgroup memory limit");
    consider(limits.addressSpaceLeft, "address-space limit");
    return h;
}

void require(std::uint64_t bytes, const std::string& subject, const Limits& limits) {
    const std::optional<Headroom> h = tightest(limits);
    // With no known limit everything passes, and a need equal to the headroom still fits.
    if (!h || bytes <= h->bytes) return;
    // The need rounded up and the headroom down, so the figures never read as if it fitted.
    throw NotEnoughMemory("Not enough memory for " + subject + ": it needs " + megabytes(bytes, true) +
                              ", the machine can give " + megabytes(h->bytes, false) + " (" + h->limit + ")",
                          bytes, h->bytes);
}

}  // namespace memory
