// The records that arrived (captures, continuous capture, loads), kept within
// a memory budget so the one that showed the fault can be gone back to. The
// records are immutable and shared: keeping one costs no copy of its samples.
// When the budget is passed the oldest unpinned entries go first; pinned ones
// never roll off, and neither does the newest (the one on show when live) nor
// the one being viewed, so what is held stays within the budget plus those.
// Plain C++: one thread (the engine's) owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/memory_budget.h"
#include "record/record.h"

namespace analysis {
struct Summary;
}  // namespace analysis

struct HistoryEntry {
    enum class Source { Instrument, File };
    long sequence = 0;  // 1, 2, ... in order of arrival, never reused
    std::chrono::system_clock::time_point arrived;
    Source kind = Source::Instrument;
    std::string source;  // "VX2204A at TCPIP0::...", or the file's path
    std::shared_ptr<const Record> record;
    std::shared_ptr<const analysis::Summary> summary;
    bool pinned = false;
    std::string label;  // free text
    std::size_t bytes = 0;  // what keeping it holds: samples, logic bytes, summary

    // The instrument's header of each slot, as the record carries it.
    const std::array<std::vector<std::string>, 4>& header() const { return record->info; }
};

class History {
public:
    // A quarter of the machine's memory, at most what it can give now.
    static std::uint64_t defaultBudget(const memory::Limits& limits = memory::currentLimits(),
                                       std::optional<std::uint64_t> physical = std::nullopt);
    // What a record and its summary hold in memory.
    static std::size_t bytesOf(const Record& record, const analysis::Summary* summary);

    explicit History(std::uint64_t budget = defaultBudget()) : budget_(budget) {}

    // Adds an entry (its sequence and bytes are set here) and returns the
    // entries dropped to keep within the budget, for the caller to let go of
    // where freeing them stalls nothing.
    std::vector<HistoryEntry> add(HistoryEntry entry);
    // A new budget; the entries dropped to keep within it.
    std::vector<HistoryEntry> setBudget(std::uint64_t bytes);
    std::uint64_t budget() const { return budget_; }
    std::uint64_t bytes() const { return bytes_; }

    // Oldest first.
    const std::deque<HistoryEntry>& entries() const { return entries_; }
    std::size_t size() const { return entries_.size(); }
    // The position (0 = oldest) of an entry, or none when it is not (or no longer) held.
    std::optional<std::size_t> indexOf(long sequence) const;
    const HistoryEntry* find(long sequence) const;

    // Each returns false when the entry is not held.
    bool setPinned(long sequence, bool pinned);
    bool setLabel(long sequence, std::string label);
    // The entry being viewed, kept while it is (none: live). Leaving it may
    // drop entries: the returned ones.
    std::vector<HistoryEntry> hold(std::optional<long> sequence);

private:
    std::vector<HistoryEntry> trim();

    std::uint64_t budget_;
    std::uint64_t bytes_ = 0;
    long next_ = 1;
    std::optional<long> held_;
    std::deque<HistoryEntry> entries_;
};
