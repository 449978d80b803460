/*
 * Holds arrived records in a deque in order of arrival and evicts them by size. Adding an entry,
 * changing the budget and moving the hold all end in trim(), which alone removes entries and hands
 * them back to the caller. A running byte total, raised in add() and lowered in trim(), is
 * compared with the budget. Lookup by sequence relies on entries being appended with rising
 * numbers, an order that erasing keeps.
 */
#include "analysis/history.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "analysis/summary.h"

std::uint64_t History::defaultBudget(const memory::Limits& limits, std::optional<std::uint64_t> physical) {
    if (!physical) {
        const long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGE_SIZE);
        if (pages > 0 && size > 0) physical = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
    }
    // Memory of 16 GiB gives 4 GiB; with the size neither passed in nor measurable the budget is 1
    // GiB.
    std::uint64_t budget = physical ? *physical / 4 : std::uint64_t{1} << 30;
    if (const auto free = memory::tightest(limits)) budget = std::min(budget, free->bytes);
    return budget;
}

std::size_t History::bytesOf(const Record& record, const analysis::Summary* summary) {
    std::size_t bytes = sizeof(Record);
    for (const Samples& s : record.iWave) bytes += s.size() * (s.isWide() ? 4 : 2);
    if (record.logic.data) bytes += record.logic.data->size;
    if (summary) bytes += summary->bytes();
    return bytes;
}

std::vector<HistoryEntry> History::add(HistoryEntry entry) {
    entry.sequence = next_++;
    // Stored once, so trim() later subtracts exactly what was added here.
    entry.bytes = bytesOf(*entry.record, entry.summary.get());
    bytes_ += entry.bytes;
    entries_.push_back(std::move(entry));
    return trim();
}

std::vector<HistoryEntry> History::setBudget(std::uint64_t bytes) {
    budget_ = bytes;
    return trim();
}

std::vector<HistoryEntry> History::trim() {
    std::vector<HistoryEntry> dropped;
    // The newest stays whatever it costs: it is the record on show when live.
    for (std::size_t i = 0; bytes_ > budget_ && i + 1 < entries_.size();) {
        HistoryEntry& e = entries_[i];
        if (e.pinned || e.sequence == held_) {
            ++i;
            continue;
        }
        bytes_ -= e.bytes;
        dropped.push_back(std::move(e));
        // The index stays put, since the erase moves the next entry into this position.
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return dropped;
}

std::optional<std::size_t> History::indexOf(long sequence) const {
    // Sequences rise along the deque: a binary search.
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), sequence,
                                     [](const HistoryEntry& e, long s) { return e.sequence < s; });
    // The search stops at the next higher number when the wanted one was dropped: with 1, 4 and 5
    // held, 3 lands on 4.
    if (it == entries_.end() || it->sequence != sequence) return std::nullopt;
    return static_cast<std::size_t>(it - entries_.begin());
}

const HistoryEntry* History::find(long sequence) const {
    const auto i = indexOf(sequence);
    return i ? &entries_[*i] : nullptr;
}

bool History::setPinned(long sequence, bool pinned) {
    const auto i = indexOf(sequence);
    if (!i) return false;
    // Unpinning drops nothing by itself; the entry can go at the next trim().
    entries_[*i].pinned = pinned;
    return true;
}

bool History::setLabel(long sequence, std::string label) {
    const auto i = indexOf(sequence);
    if (!i) return false;
    entries_[*i].label = std::move(label);
    return true;
}

std::vector<HistoryEntry> History::hold(std::optional<long> sequence) {
    // Set before trimming, so the entry held until now can be dropped at once.
    held_ = sequence;
    return trim();
}
