// Definite-length block transfer: "#", a digit N, N digits of length L, L data
// bytes and one closing byte, read in bounded chunks into inBuffer.
#include "driver/dso.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "driver/console.h"
#include "driver/errors.h"
#include "driver/huge_pages.h"
#include "driver/job.h"

std::vector<char> inBuffer;

namespace {

constexpr std::size_t kFirstRead = 20;
constexpr std::size_t kChunk = 100000;

}  // namespace

void releaseTransferBuffer() {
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
        dropSession();
        throw;
    }
}

void Dso::getBlockData(std::optional<std::string_view> trans_buf) {
    // The start of the block: handed over, or one counted read of 20 bytes.
    std::string head;
    if (trans_buf) {
        head.assign(trans_buf->data(), trans_buf->size());
    } else {
        head.resize(kFirstRead);
        head.resize(readBytes(head.data(), kFirstRead));
    }
    // A short start may end inside the length field; fetch the rest of the 20.
    auto fill = [&](std::size_t n) {
        while (head.size() < n) {
            char more[kFirstRead];
            std::size_t want = std::max(n, kFirstRead) - head.size();
            head.append(more, readBlockPart(more, std::min(want, sizeof more)));
        }
    };

    fill(2);
    const char digit = head[1];
    if (digit < '1' || digit > '9')
        throw ProtocolError(console::format("Block header error: length digit 0x%02X is not 1 to 9",
                                                 static_cast<unsigned char>(digit)));
    const std::size_t hl = 2 + static_cast<std::size_t>(digit - '0');
    fill(hl);
    std::size_t length = 0;
    for (std::size_t i = 2; i < hl; ++i) {
        if (head[i] < '0' || head[i] > '9')
            throw ProtocolError("Block header error: length field \"" + head.substr(2, hl - 2) +
                                     "\" is not a decimal number");
        length = length * 10 + static_cast<std::size_t>(head[i] - '0');
    }
    const std::size_t total = length + hl + 1;  // the closing byte counts
    headerlen = static_cast<int>(hl);

    // Sized once for the whole block: a 400 MB record is never regrown.
    // A buffer kept from a transfer of the same length is reused as it stands:
    // every byte of it is written again below.
    if (inBuffer.size() != total) resizeOnHugePages(inBuffer, total);
    // Bytes held past the end of the block belong to nothing we asked for.
    std::size_t have = std::min(head.size(), total);
    std::memcpy(inBuffer.data(), head.data(), have);
    head = std::string();

    console::line("Data transferring...  ");
    for (;;) {
        if (blockProgress_) blockProgress_(have);
        const std::size_t remaining = total - have;
        console::progress(console::format("%8zu\r", remaining));
        job::report({job::Progress::Stage::Block, 0, 0, 0, static_cast<long long>(have), static_cast<long long>(total)});
        if (remaining == 0) break;
        if (job::stopRequested()) {
            drainBlock(have, total);
            throw job::Stopped();
        }
        have += readBlockPart(inBuffer.data() + have, std::min(remaining, kChunk));
    }
}

void Dso::drainBlock(std::size_t have, std::size_t total) {
    // The instrument sends the whole block whatever we do; reading the rest
    // (each read bounded by the session's time-out) keeps the session in step
    // for the next command. A session about to be closed is not worth it.
    const job::Control* control = job::current();
    while (have < total && !(control && control->abandoned())) {
        job::report({job::Progress::Stage::Draining, 0, 0, 0, static_cast<long long>(have),
                     static_cast<long long>(total)});
        have += readBlockPart(inBuffer.data() + have, std::min(total - have, kChunk));
    }
    releaseTransferBuffer();
}
