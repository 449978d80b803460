// The characters of HDF5's variable-length strings live in "global heap
// collections", and libhdf5 trusts a collection's object list when it first
// reads one: an object of size zero never advances its walk (the read spins
// for ever), an object past the collection's end or a string length that
// disagrees with its object is copied out of bounds. HeapCheck looks at the
// collections an attribute's strings name, in the file's own bytes, before
// libhdf5 is asked to read them.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hdf5heap {

class HeapCheck {
public:
    // fd reads the same file as the HDF5 file id, whose size it has.
    HeapCheck(hid_t file, int fd, std::uint64_t fileSize);

    // "" when libhdf5 can read the n variable-length strings of attr safely,
    // else what is wrong with them.
    std::string problem(hid_t attr, std::uint64_t n);

private:
    // Object sizes by index of the collection at addr, or why it cannot be read.
    struct Collection {
        std::map<std::uint32_t, std::uint64_t> sizes;
        std::string problem;
    };
    const Collection& collection(std::uint64_t addr);
    Collection walk(std::uint64_t addr) const;

    int fd_;
    std::uint64_t fileSize_;
    std::uint64_t base_ = 0;  // file offset of address 0 (the user block's size)
    std::size_t addrBytes_ = 8, lengthBytes_ = 8;
    std::string setup_;       // why the file's parameters are unknown, if they are
    std::map<std::uint64_t, Collection> seen_;
};

}  // namespace hdf5heap
