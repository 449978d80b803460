// The capture sequences: the window, korvane-cli and the Python module capture
// with the very same steps.
#pragma once

#include <array>
#include <memory>

class Dso;
struct Record;

namespace capture {

// Four empty sample slots and no channel names.
void emptyRecord(Dso& dso);

// Raw-data capture: empties the record, switches on the display of every ticked
// channel that is off, then fetches each ticked channel in order 1..4 (3 and 4
// only when chnum is 4). Channels that are not ready are skipped by the driver.
// A stop request of the calling thread's job (driver/job.h) ends it between
// channels, status polls or chunk reads with job::Stopped, after one console line.
void captureRawChannels(Dso& dso, const std::array<bool, 4>& ticked, int chnum);

// Screen capture: empties the record, asks for the screen and decodes it into dso.im.
void captureScreen(Dso& dso);

// The record the driver has just filled, as a value of its own: the driver's
// record is moved out (it is emptied by the next capture anyway). Slots of
// codes go back to the spare pool when the last holder lets the record go.
std::shared_ptr<const Record> takeRecord(Dso& dso);
// An empty record for a load to fill, let go of the same way.
std::shared_ptr<Record> newRecord();

}  // namespace capture
