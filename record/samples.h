// A slot's samples. Captures keep the instrument's 16-bit codes (half the memory
// on 200 M-sample records); file loads may leave the 16-bit range and are kept
// at 32 bits. Readers see signed integers either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Code arrays of emptied slots are kept (up to four, each up to 64 MB) for the
// next capture of the same length: continuous capture then reuses pages
// instead of having the kernel clear fresh ones for every record.
void keepSpareCodes(std::vector<std::int16_t>&& codes);
// A kept array of exactly n codes (values unspecified), or else an empty one
// with room for up to `room` codes reserved but not touched: a record is
// grown as its samples arrive, never zero-filled to a length it only claims.
std::vector<std::int16_t> takeSpareCodes(std::size_t n, std::size_t room);
// A kept array with room for `words` codes and little more, as it stands (its
// codes unspecified), or else an empty one with that room reserved but not
// touched: a capture receives its block into it.
std::vector<std::int16_t> takeSpareRoom(std::size_t words);

class Samples {
public:
    std::size_t size() const { return wide_ ? w32_.size() : w16_.size(); }
    bool empty() const { return size() == 0; }
    bool isWide() const { return wide_; }
    std::int32_t operator[](std::size_t i) const { return wide_ ? w32_[i] : w16_[i]; }

    void clear() {
        keepSpareCodes(std::move(w16_));
        w16_ = {};
        w32_ = {};
        wide_ = false;
    }
    // Takes 16-bit codes (a capture).
    void assign(std::vector<std::int16_t>&& codes) {
        w32_ = {};
        keepSpareCodes(std::move(w16_));
        w16_ = std::move(codes);
        wide_ = false;
    }
    // Takes 32-bit values (a file load).
    void assign(std::vector<std::int32_t>&& values) {
        w16_ = {};
        w32_ = std::move(values);
        wide_ = true;
    }
    const std::vector<std::int16_t>& narrow() const { return w16_; }
    const std::vector<std::int32_t>& wide() const { return w32_; }
    std::vector<std::int16_t>& narrow() { return w16_; }
    std::vector<std::int32_t>& wide() { return w32_; }

    // Calls f(value) for samples 0, step, 2*step, ... without widening a copy.
    template <class F>
    void forEach(std::size_t step, F&& f) const {
        if (wide_) {
            for (std::size_t i = 0; i < w32_.size(); i += step) f(w32_[i]);
        } else {
            for (std::size_t i = 0; i < w16_.size(); i += step) f(static_cast<std::int32_t>(w16_[i]));
        }
    }

private:
    std::vector<std::int16_t> w16_;
    std::vector<std::int32_t> w32_;
    bool wide_ = false;
};
