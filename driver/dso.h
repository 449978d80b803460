// The instrument driver: binds a session, identifies the instrument, captures
// waveforms and screen images, reads and writes waveform files, and holds the
// most recent record. No widget code: the app reads and writes the fields.
#pragma once

#include <QImage>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/models.h"
#include "driver/screen.h"
#include "driver/visa/session.h"
#include "korvane_version.h"
#include "record/record.h"

// What the host classification looks at.
struct HostFacts {
    bool posix = true;        // POSIX host (else Windows)
    std::string nodeName;     // network node name
    std::string release;      // OS release text
};
HostFacts currentHostFacts();
// "pi", "unix", "win" or "win10".
std::string classifyHost(const HostFacts& facts);

// A waveform block is received into a buffer of its own whose payload becomes
// the record's codes (the next transfer takes a fresh one). A block read into
// the driver's inBuffer stays there: a big one is freed once used, one up to
// this size keeps its pages for the next transfer, which spares continuous
// capture the page faults.
inline constexpr std::size_t kKeptTransferBufferBytes = std::size_t(64) << 20;

// The driver fills its record (a capture or a file load) and hands it over
// whole when it is finished (capture::takeRecord); the next capture starts a
// fresh one.
class Dso {
public:
    // The record being filled: ch_list, iWave, points_num ... as documented.
    Record record;

    explicit Dso(std::unique_ptr<visa::Session> session = nullptr,
                 const HostFacts& host = currentHostFacts());
    ~Dso();

    // Identity and state.
    std::string osname;
    int chnum = 4;
    int connection_status = 0;
    std::optional<int> screen_width, screen_height, color_channel;
    std::string ver = KORVANE_VERSION;
    std::optional<std::string> resource_name;
    std::string model;  // as the identification named it; empty before that
    std::string idn;    // the identification reply as it came; empty before that

    // Record-wide, from the last block transfer.
    std::optional<int> headerlen;
    std::optional<QImage> im;

    // A time-out in the middle of a block clears the session (the bytes still
    // held are dropped) and keeps it open, instead of closing it: for scripts,
    // whose next command may well be answered. The window and korvane-cli close.
    bool keepSessionAfterTimeout = false;

    // Blocks of the running capture still to come after the one being read
    // (channels of one capture are as long as each other): the memory budget
    // asks for all of them at the first, so a capture that cannot fit is
    // refused before it holds anything.
    int blocksToCome = 0;

    // The 0.1 s wait between status polls; tests replace it.
    std::function<void(double seconds)> sleep;

    // Binding and identification.
    void connect(std::unique_ptr<visa::Session> session);
    bool hasSession() const { return session_ != nullptr; }
    visa::Session* session() const { return session_.get(); }

    // Session operations; each throws visa::Error when the driver is offline.
    void write(std::string_view text);
    std::string read();
    std::size_t readBytes(char* dst, std::size_t n);
    std::string query(std::string_view text);
    void clear();
    void closeIO();

    bool isChannelOn(int ch);

    // Block transfer into inBuffer; trans_buf holds the block's first bytes, if any.
    void getBlockData(std::optional<std::string_view> trans_buf = std::nullopt);
    // Slot index, -1 for a bad data width, nothing when never ready.
    std::optional<int> getRawData(int ch);
    int checkAcqState(int ch);

    // Decodes the run-length screen block in inBuffer into im.
    void ImageDecode();

    // The transfer buffer of the last block, from "#" to its closing byte: each
    // driver its own, so instruments captured from two threads never share one.
    std::vector<char> inBuffer;
    // Frees a transfer buffer bigger than kKeptTransferBufferBytes.
    void releaseTransferBuffer();
    // The colour lookup table of screen images, filled at construction.
    ColourTable lu_table_array;
    void generate_lut();

private:
    // Data width index of a captured header (slot > 0 follows slot 0); nothing when unusable.
    std::optional<int> dataWidth(const std::vector<std::string>& entries, std::size_t slot) const;

    std::unique_ptr<visa::Session> session_;
    visa::Session& requireSession();
    // Closes and releases the session: the offline state.
    void dropSession();
    // One follow-up read of a block; on failure drops to the offline state and rethrows.
    std::size_t readBlockPart(char* dst, std::size_t n);
    // After a stop mid-block: receives and drops bytes have..total of the block.
    void drainBlock(std::size_t have, std::size_t total);
    // Reads and drops a block nobody wants, so the next reply starts clean.
    void skipBlock(std::optional<std::string_view> trans_buf);
    // Receives one block (the memory budget asked first) into the buffer that
    // room(n, total) makes hold at least n bytes, keeping those before, and
    // returns; returns the block's total size. headerlen is set.
    std::size_t receiveBlock(std::optional<std::string_view> trans_buf,
                             const std::function<char*(std::size_t n, std::size_t total)>& room);
    // Told how many bytes of the buffer hold the block so far (of its total),
    // after each read, so a waveform is decoded while the rest is still arriving.
    std::function<void(std::size_t have, std::size_t total)> blockProgress_;
};
