// The capture sequences, free of widgets so the window and the command-line
// tool capture with the very same steps.
#pragma once

#include <array>

class Dso;

namespace capture {

// Four empty sample slots and no channel names.
void emptyRecord(Dso& dso);

// Raw-data capture: empties the record, switches on the display of every ticked
// channel that is off, then fetches each ticked channel in order 1..4 (3 and 4
// only when chnum is 4). Channels that are not ready are skipped by the driver.
void captureRawChannels(Dso& dso, const std::array<bool, 4>& ticked, int chnum);

// Screen capture: empties the record, asks for the screen and decodes it into dso.im.
void captureScreen(Dso& dso);

}  // namespace capture
