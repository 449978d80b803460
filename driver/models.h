// The family of supported models: the driver's one table of names. The
// simulator keeps its own copy (tools/sim/options.cpp), held to this one by a test.
#pragma once

#include <array>
#include <string>
#include <vector>

// Model names by group: groups 0 and 2 two-channel, 1 and 3 four-channel.
extern const std::array<std::vector<std::string>, 4> sModelList;

// Channels of a model of the family (2 or 4), 0 when the name is not one of them.
int modelChannels(const std::string& model);

// The input channels an instrument with `chnum` has: 4 when it says 4, else 2.
// Every place that offers or captures channels asks this one rule.
inline int inputChannels(int chnum) { return chnum == 4 ? 4 : 2; }
