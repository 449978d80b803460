// Definite-length block transfer: "#", a digit N, N digits of length L, L data
// bytes and one closing byte, read in bounded chunks into inBuffer.
#include "driver/dso.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "driver/console.h"
#include "driver/errors.h"
#include "driver/job.h"
#include "record/huge_pages.h"
#include "record/memory_budget.h"

namespace {

constexpr std::size_t kFirstRead = 20;
constexpr std::size_t kChunk = 100000;

}  // namespace

void Dso::releaseTransferBuffer() {
    if (inBuffer.capacity() > kKeptTransferBufferBytes) std::vector<char>().swap(inBuffer);
}

std::size_t Dso::readBlockPart(char* dst, std::size_t n) {
    try {
        std::size_t got = readBytes(dst, n);
        // A read that delivers nothing would make the countdown wait forever.
        if (got == 0 || got > n) throw visa::ConnectionClosedError("the instrument sent no data");
        return got;
    } catch (const std::exception& e) {
        // A broken transfer leaves the stream out of step: stop using the session.
        console::line("KeyboardInterrupt!");
        console::line(e.what());
        std::vector<char>().swap(inBuffer);
        if (keepSessionAfterTimeout && dynamic_cast<const visa::TimeoutError*>(&e)) {
            // Nothing came for a whole time-out: what was held is dropped and the
            // next command starts clean. A clear that fails too leaves it broken.
            bool cleared = false;
            try {
                clear();
                cleared = true;
            } catch (const std::exception&) {
            }
            if (cleared) throw;
        }
        dropSession();
        throw;
    }
}

namespace {

// The start of a block up to its complete length field, and its sizes.
struct BlockStart {
    std::string head;  // the bytes received so far, from the "#" on
    std::size_t hl = 0, total = 0;
};

// Reads the start of a block: handed over, or one counted read of 20 bytes,
// then `more` until the length field is complete.
template <class First, class More>
BlockStart readBlockStart(std::optional<std::string_view> trans_buf, First&& first, More&& more) {
    BlockStart b;
    if (trans_buf) {
        b.head.assign(trans_buf->data(), trans_buf->size());
    } else {
        b.head.resize(kFirstRead);
        b.head.resize(first(b.head.data(), kFirstRead));
    }
    // A short start may end inside the length field; fetch the rest of the 20.
    auto fill = [&](std::size_t n) {
        while (b.head.size() < n) {
            char chunk[kFirstRead];
            std::size_t want = std::max(n, kFirstRead) - b.head.size();
            b.head.append(chunk, more(chunk, std::min(want, sizeof chunk)));
        }
    };
    fill(2);
    const char digit = b.head[1];
    if (digit < '1' || digit > '9')
        throw ProtocolError(console::format("Block header error: length digit 0x%02X is not 1 to 9",
                                                 static_cast<unsigned char>(digit)));
    b.hl = 2 + static_cast<std::size_t>(digit - '0');
    fill(b.hl);
    std::size_t length = 0;
    for (std::size_t i = 2; i < b.hl; ++i) {
        if (b.head[i] < '0' || b.head[i] > '9')
            throw ProtocolError("Block header error: length field \"" + b.head.substr(2, b.hl - 2) +
                                     "\" is not a decimal number");
        length = length * 10 + static_cast<std::size_t>(b.head[i] - '0');
    }
    b.total = length + b.hl + 1;  // the closing byte counts
    return b;
}

}  // namespace

std::size_t Dso::receiveBlock(std::optional<std::string_view> trans_buf,
                              const std::function<char*(std::size_t, std::size_t)>& room) {
    auto first = [&](char* dst, std::size_t n) { return readBytes(dst, n); };
    auto more = [&](char* dst, std::size_t n) { return readBlockPart(dst, n); };
    BlockStart b = readBlockStart(trans_buf, first, more);
    const std::size_t total = b.total;
    headerlen = static_cast<int>(b.hl);
    // Bytes held past the end of the block belong to nothing we asked for.
    std::size_t have = std::min(b.head.size(), total);
    try {
        memory::require(static_cast<std::uint64_t>(total) * (1 + static_cast<std::uint64_t>(std::max(0, blocksToCome))),
                        "the capture");
    } catch (const memory::NotEnoughMemory&) {
        // Refused before anything is held: the block is read past, so the
        // session stays in step for the next command.
        drainBlock(have, total);
        throw;
    }

    // The buffer grows with what arrives, never to a length only claimed.
    std::memcpy(room(have, total), b.head.data(), have);
    b.head = std::string();

    console::line("Data transferring...  ");
    for (;;) {
        if (blockProgress_) blockProgress_(have, total);
        const std::size_t remaining = total - have;
        console::progress(console::format("%8zu\r", remaining));
        job::report({job::Progress::Stage::Block, 0, 0, 0, static_cast<long long>(have), static_cast<long long>(total)});
        if (remaining == 0) break;
        if (job::stopRequested()) {
            drainBlock(have, total);
            throw job::Stopped();
        }
        const std::size_t want = std::min(remaining, kChunk);
        char* buffer = room(have + want, total);
        have += readBlockPart(buffer + have, want);
    }
    return total;
}

void Dso::getBlockData(std::optional<std::string_view> trans_buf) {
    const std::size_t total = receiveBlock(trans_buf, [this](std::size_t n, std::size_t all) {
        // Room for the whole block once the budget granted it (address space
        // only: pages are touched as bytes land), so it is never moved. A
        // buffer kept from an earlier transfer is reused as it stands: each
        // byte is written before it is read.
        reserveOnHugePages(inBuffer, all);
        growOnHugePages(inBuffer, n, all);
        return inBuffer.data();
    });
    inBuffer.resize(total);  // a longer kept buffer ends where this block does
}

void Dso::skipBlock(std::optional<std::string_view> trans_buf) {
    try {
        auto read = [&](char* dst, std::size_t n) {
            std::size_t got = readBytes(dst, n);
            if (got == 0 || got > n) throw visa::ConnectionClosedError("the instrument sent no data");
            return got;
        };
        BlockStart b = readBlockStart(trans_buf, read, read);
        std::size_t have = std::min(b.head.size(), b.total);
        std::vector<char> sink(std::min(b.total - have, kChunk));
        while (have < b.total) have += read(sink.data(), std::min(b.total - have, sink.size()));
    } catch (const std::exception&) {
        // Not the block it claimed to be, or it stopped: drop whatever is still pending.
        try {
            clear();
        } catch (const std::exception&) {
        }
    }
}

void Dso::drainBlock(std::size_t have, std::size_t total) {
    // The instrument sends the whole block whatever we do; reading the rest
    // (each read bounded by the session's time-out) keeps the session in step
    // for the next command. A session about to be closed is not worth it.
    const job::Control* control = job::current();
    std::vector<char> sink(std::min(total - have, kChunk));
    while (have < total && !(control && control->abandoned())) {
        job::report({job::Progress::Stage::Draining, 0, 0, 0, static_cast<long long>(have),
                     static_cast<long long>(total)});
        have += readBlockPart(sink.data(), std::min(total - have, sink.size()));
    }
    releaseTransferBuffer();
}
