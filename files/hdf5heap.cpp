#include "files/hdf5heap.h"

#include <cstring>

#include <unistd.h>

namespace hdf5heap {

namespace {

// A stored variable-length string is its length (4 bytes), the address of
// its collection and its object's index there (4 bytes), little-endian.
constexpr const char* kReferenceTag = "korvane stored string reference";
constexpr std::uint64_t kAlign = 8;  // collections align their headers and objects to 8 bytes

std::uint64_t aligned(std::uint64_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

std::uint64_t decode(const unsigned char* p, std::size_t bytes) {
    std::uint64_t v = 0;
    for (std::size_t i = bytes; i-- > 0;) v = v << 8 | p[i];
    return v;
}

// libhdf5 turns stored strings into memory strings by a conversion path; a
// path from a stored string to our own opaque type of the same size that
// leaves the bytes alone gives the references as stored.
herr_t keepStored(hid_t src, hid_t dst, H5T_cdata_t* cdata, size_t, size_t, size_t, void*, void*, hid_t) {
    if (cdata->command != H5T_CONV_INIT) return 0;
    char* tag = H5Tget_tag(dst);
    const bool ours = tag && std::strcmp(tag, kReferenceTag) == 0;
    H5free_memory(tag);
    return ours && H5Tget_class(src) == H5T_STRING && H5Tget_size(src) == H5Tget_size(dst) ? 0 : -1;
}

bool registered() {
    static const bool done = [] {
        const hid_t src = H5Tcopy(H5T_C_S1);
        H5Tset_size(src, H5T_VARIABLE);
        const hid_t dst = H5Tcreate(H5T_OPAQUE, 16);
        H5Tset_tag(dst, kReferenceTag);
        const bool ok = H5Tregister(H5T_PERS_SOFT, "korvane stored references", src, dst, keepStored) >= 0;
        H5Tclose(src);
        H5Tclose(dst);
        return ok;
    }();
    return done;
}

bool readAt(int fd, std::uint64_t offset, unsigned char* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
        if (got <= 0) return false;
        out += got;
        offset += static_cast<std::uint64_t>(got);
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

HeapCheck::HeapCheck(hid_t file, int fd, std::uint64_t fileSize) : fd_(fd), fileSize_(fileSize) {
    const hid_t fcpl = H5Fget_create_plist(file);
    hsize_t userBlock = 0;
    if (fcpl < 0 || H5Pget_sizes(fcpl, &addrBytes_, &lengthBytes_) < 0 || H5Pget_userblock(fcpl, &userBlock) < 0 ||
        addrBytes_ < 1 || addrBytes_ > 8 || lengthBytes_ < 1 || lengthBytes_ > 8)
        setup_ = "the file's address sizes are unknown";
    base_ = userBlock;
    if (fcpl >= 0) H5Pclose(fcpl);
    if (setup_.empty() && !registered()) setup_ = "stored texts cannot be checked";
}

std::string HeapCheck::problem(hid_t attr, std::uint64_t n) {
    if (!setup_.empty()) return setup_;
    // libhdf5 sets aside length x character width for each text, zeroed,
    // before it looks at the characters.
    const hid_t type = H5Aget_type(attr);
    const hid_t base = type >= 0 ? H5Tget_super(type) : -1;
    const std::size_t width = base >= 0 ? H5Tget_size(base) : 0;
    if (base >= 0) H5Tclose(base);
    if (type >= 0) H5Tclose(type);
    if (width != 1) return "its characters are " + std::to_string(width) + " bytes wide";
    const std::size_t size = 4 + addrBytes_ + 4;
    if (n > fileSize_ / size) return "it names more texts than the file can hold";
    const hid_t mem = H5Tcreate(H5T_OPAQUE, size);
    H5Tset_tag(mem, kReferenceTag);
    std::vector<unsigned char> raw(n * size);
    const herr_t read = H5Aread(attr, mem, raw.data());
    H5Tclose(mem);
    if (read < 0) return "its stored texts cannot be read";
    for (std::uint64_t i = 0; i < n; ++i) {
        const unsigned char* ref = raw.data() + i * size;
        const std::uint64_t length = decode(ref, 4);
        const std::uint64_t addr = decode(ref + 4, addrBytes_);
        const auto index = static_cast<std::uint32_t>(decode(ref + 4 + addrBytes_, 4));
        if (addr == 0) continue;  // a null string, read without the heap
        const Collection& c = collection(addr);
        if (!c.problem.empty()) return c.problem;
        const auto obj = c.sizes.find(index);
        if (obj == c.sizes.end() || obj->second != length)
            return "the heap collection at address " + std::to_string(addr) + " does not hold a text it names";
    }
    return {};
}

const HeapCheck::Collection& HeapCheck::collection(std::uint64_t addr) {
    auto it = seen_.find(addr);
    if (it == seen_.end()) it = seen_.emplace(addr, walk(addr)).first;
    return it->second;
}

// The walk libhdf5 makes, refusing every step it would take on trust.
HeapCheck::Collection HeapCheck::walk(std::uint64_t addr) const {
    Collection c;
    const std::uint64_t header = aligned(4 + 1 + 3 + lengthBytes_);
    const std::uint64_t objectHeader = aligned(2 + 2 + 4 + lengthBytes_);
    const std::uint64_t offset = base_ + addr;
    unsigned char head[16] = {};
    if (offset < base_ || offset > fileSize_ || fileSize_ - offset < header || !readAt(fd_, offset, head, header) ||
        std::memcmp(head, "GCOL", 4) != 0 || head[4] != 1) {
        c.problem = "no heap collection at address " + std::to_string(addr);
        return c;
    }
    const std::uint64_t total = decode(head + 8, lengthBytes_);
    if (total < header || total > fileSize_ - offset) {
        c.problem = "the heap collection at address " + std::to_string(addr) + " runs past the end of the file";
        return c;
    }
    std::vector<unsigned char> heap(total);
    if (!readAt(fd_, offset, heap.data(), total)) {
        c.problem = "the heap collection at address " + std::to_string(addr) + " cannot be read";
        return c;
    }
    for (std::uint64_t p = header; p < total;) {
        if (total - p < objectHeader) break;  // too small for an object: free space
        const auto index = static_cast<std::uint32_t>(decode(&heap[p], 2));
        const std::uint64_t size = decode(&heap[p + 8], lengthBytes_);
        // Object 0 is the free space, its size counting its own header.
        const std::uint64_t need = index == 0 ? size : size > total ? total : objectHeader + aligned(size);
        if (need == 0 || need > total - p) {
            c.problem = "the heap collection at address " + std::to_string(addr) + " is damaged";
            return c;
        }
        if (index > 0) c.sizes[index] = size;
        p += need;
    }
    return c;
}

}  // namespace hdf5heap
