#include "record/samples.h"

#include <algorithm>
#include <mutex>

#include "record/huge_pages.h"

namespace {
constexpr std::size_t kMaxSpares = 4;
constexpr std::size_t kMaxSpareBytes = std::size_t(64) << 20;
std::mutex g_mutex;
std::vector<std::vector<std::int16_t>> g_spares;
}  // namespace

void keepSpareCodes(std::vector<std::int16_t>&& codes) {
    if (codes.empty() || codes.size() * sizeof(std::int16_t) > kMaxSpareBytes) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_spares.size() == kMaxSpares) g_spares.erase(g_spares.begin());
    g_spares.push_back(std::move(codes));
}

std::vector<std::int16_t> takeSpareRoom(std::size_t words) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto it = g_spares.begin(); it != g_spares.end(); ++it) {
            // A block of the same length as the record let go: the usual case in continuous capture.
            if (it->capacity() >= words && it->capacity() - words <= words / 8 + 64) {
                std::vector<std::int16_t> codes = std::move(*it);
                g_spares.erase(it);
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
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto it = g_spares.begin(); it != g_spares.end(); ++it) {
            if (it->size() == n) {
                std::vector<std::int16_t> codes = std::move(*it);
                g_spares.erase(it);
                return codes;
            }
        }
    }
    std::vector<std::int16_t> codes;
    reserveOnHugePages(codes, std::min(n, room));
    return codes;
}
