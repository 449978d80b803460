#include "driver/capture_sequence.h"

#include "driver/console.h"
#include "driver/dso.h"
#include "driver/job.h"
#include "driver/models.h"

namespace capture {

namespace {
// Runs a capture; a stop is announced once on the console and passed on.
template <class F>
void announcingStop(F&& f) {
    try {
        f();
    } catch (const job::Stopped&) {
        console::line("Capture stopped!");
        throw;
    }
}
}  // namespace

void emptyRecord(Dso& dso) {
    for (Samples& s : dso.record.iWave) s.clear();
    dso.record.ch_list.clear();
}

std::vector<int> captureRawChannels(Dso& dso, const std::array<bool, 4>& ticked, int chnum) {
    std::vector<int> notReady;
    emptyRecord(dso);
    const int last = inputChannels(chnum);
    int count = 0;
    for (int ch = 1; ch <= last; ++ch) count += ticked[ch - 1];
    announcingStop([&] {
        // The display state is asked only of ticked channels.
        for (int ch = 1; ch <= last; ++ch)
            if (ticked[ch - 1] && !dso.isChannelOn(ch)) dso.write(console::format(":CHAN%d:DISP ON", ch));
        struct Reset {
            int& n;
            ~Reset() { n = 0; }
        } reset{dso.blocksToCome};
        for (int ch = 1, index = 0; ch <= last; ++ch) {
            if (!ticked[ch - 1]) continue;
            job::throwIfStopped();
            job::report({job::Progress::Stage::Channel, ch, ++index, count, 0, 0});
            dso.blocksToCome = count - index;
            if (!dso.getRawData(ch)) notReady.push_back(ch);  // nothing: never became ready
        }
    });
    return notReady;
}

void captureScreen(Dso& dso) {
    emptyRecord(dso);
    announcingStop([&] {
        dso.write(":DISP:OUTP?");
        dso.getBlockData();
        dso.ImageDecode();
    });
    // The image is decoded: the block is not kept beside it, and the next
    // transfer takes a fresh buffer, as a waveform capture's does.
    std::vector<char>().swap(dso.inBuffer);
}

std::shared_ptr<Record> newRecord() {
    return std::shared_ptr<Record>(new Record, [](Record* r) {
        // clear() keeps code arrays for the next capture of the same length.
        for (Samples& s : r->iWave) s.clear();
        delete r;
    });
}

std::shared_ptr<const Record> takeRecord(Dso& dso) {
    std::shared_ptr<Record> record = newRecord();
    *record = std::move(dso.record);
    return record;
}

}  // namespace capture
