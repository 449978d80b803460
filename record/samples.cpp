#include "record/samples.h"

#include <algorithm>
#include <mutex>

#include "record/huge_pages.h"

namespace {
constexpr std::size_t kMaxSpares = 4;
constexpr std::size_t kMaxSpareBytes = std::size_t(64) << 20;
struct Spares {
    std::mutex mutex;
    std::vector<std::vector<std::int16_t>> blocks;
};
// Never destroyed: a pool thread may let a record go after the exit handlers
// have run, and it must not find the spares freed beneath it.
Spares& spares() {
    static Spares* const s = new Spares;
    return *s;
}
}  // namespace

void keepSpareCodes(std::vector<std::int16_t>&& codes) {
    if (codes.empty() || codes.size() * sizeof(std::int16_t) > kMaxSpareBytes) return;
    Spares& s = spares();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.blocks.size() == kMaxSpares) s.blocks.erase(s.blocks.begin());
    s.blocks.push_back(std::move(codes));
}

std::vector<std::int16_t> takeSpareRoom(std::size_t words) {
    {
        Spares& s = spares();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto it = s.blocks.begin(); it != s.blocks.end(); ++it) {
            // A block of the same length as the record let go: the usual case in continuous capture.
            if (it->capacity() >= words && it->capacity() - words <= words / 8 + 64) {
                std::vector<std::int16_t> codes = std::move(*it);
                s.blocks.erase(it);
                return codes;
            }
        }
    }
    std::vector<std::int16_t> codes;
    reserveOnHugePages(codes, words);
    return codes;
}

std::vector<std::int16_t> takeSpareCodes(std::size_t n, std::size_t room) {
    {
        Spares& s = spares();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto it = s.blocks.begin(); it != s.blocks.end(); ++it) {
            if (it->size() == n) {
                std::vector<std::int16_t> codes = std::move(*it);
                s.blocks.erase(it);
                return codes;
            }
        }
    }
    std::vector<std::int16_t> codes;
    reserveOnHugePages(codes, std::min(n, room));
    return codes;
}
