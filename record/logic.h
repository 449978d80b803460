// Logic channels of a record: one bit per channel per sample, packed as
// sigrok packs them (sample i takes `unitsize` bytes, channel k is bit
// bits[k] of them), so a file's logic chunks are the record's bytes as they
// stand. The bytes are shared and never change once read: a record copied to
// a view costs no copy of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct LogicBytes {
    std::unique_ptr<std::uint8_t[]> bytes;  // not zero-filled: every byte is read over
    std::size_t size = 0;
    explicit LogicBytes(std::size_t n) : bytes(new std::uint8_t[n > 0 ? n : 1]), size(n) {}
};

struct LogicChannels {
    std::vector<std::string> names;  // as the file names them
    std::vector<int> bits;           // each channel's bit within a sample
    std::size_t unitsize = 0;        // bytes per sample
    std::size_t samples = 0;
    double dt = 0;  // sample period, seconds
    double t0 = 0;  // time of sample 0, seconds
    std::shared_ptr<const LogicBytes> data;

    bool empty() const { return names.empty(); }
    std::size_t count() const { return names.size(); }
    const std::uint8_t* bytes() const { return data ? data->bytes.get() : nullptr; }
    // Channel k's level at sample i.
    bool level(std::size_t k, std::size_t i) const {
        const int b = bits[k];
        return (bytes()[i * unitsize + static_cast<std::size_t>(b / 8)] >> (b % 8)) & 1;
    }
    // The index of the channel named `name`, or -1.
    int find(const std::string& name) const {
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == name) return static_cast<int>(k);
        return -1;
    }
};
