// The model table and the data-width tables.
#include "driver/models.h"

#include "record/record.h"

// The position of a group carries meaning: modelChannels() derives the channel count from whether
// the index is even or odd, so two-channel groups must stay at index 0 or 2 and four-channel ones
// at 1 or 3. The group comments below count from 1, the indexes from 0.
const std::array<std::vector<std::string>, 4> sModelList = {{
    // Group 1: two channels.
    {"VX1052E", "VX1072E", "VX1102E", "VX1152E"},
    // Group 2: four channels.
    {"VX1054E", "VX1074E", "VX1104E", "VX1154E", "VX1204E", "VX1254E"},
    // Group 3: two channels.
    {"VX2052",   "VX2052B",  "VX2072",   "VX2072B",  "VX2102",   "VX2102B",  "VX2152",   "VX2152B",
     "VX2202",   "VX2202B",  "VX2252",   "VX2252B",  "VX2352",   "VX2352B",  "VX2502",   "VX2502B",
     "VX21002",  "VX21002B", "VX21502",  "VX21502B", "VX3052",   "VX3052B",  "VX3072",   "VX3072B",
     "VX3102",   "VX3102B",  "VX3152",   "VX3152B",  "VX3202",   "VX3202B",  "VX3252",   "VX3252B",
     "VX3352",   "VX3352B",  "VX3502",   "VX3502B",  "VX31002",  "VX31002B", "VX31502",  "VX31502B",
     "VX5052",   "VX5052B",  "VX5072",   "VX5072B",  "VX5102",   "VX5102B",  "VX5152",   "VX5152B",
     "VX5202",   "VX5202B",  "VX5252",   "VX5252B",  "VX5352",   "VX5352B",  "VX5502",   "VX5502B",
     "VX51002",  "VX51002B", "VX51502",  "VX51502B", "VX6052",   "VX6052B",  "VX6072",   "VX6072B",
     "VX6102",   "VX6102B",  "VX6152"},
    // Group 4: four channels.
    {"VX2054A",  "VX2054S",  "VX2074A",  "VX2074S",  "VX2104A",  "VX2104S",  "VX2154A",  "VX2154S",
     "VX2204A",  "VX2204S",  "VX2254A",  "VX2254S",  "VX2354A",  "VX2354S",  "VX2504A",  "VX2504S",
     "VX21004A", "VX21004S", "VX21504A", "VX21504S", "VX3054A",  "VX3054S",  "VX3074A",  "VX3074S",
     "VX3104A",  "VX3104S",  "VX3154A",  "VX3154S",  "VX3204A",  "VX3204S",  "VX3254A",  "VX3254S",
     "VX3354A",  "VX3354S",  "VX3504A",  "VX3504S",  "VX31004A", "VX31004S", "VX31504A", "VX31504S",
     "VX5054A",  "VX5054S",  "VX5074A",  "VX5074S",  "VX5104A",  "VX5104S",  "VX5154A",  "VX5154S",
     "VX5204A",  "VX5204S",  "VX5254A",  "VX5254S",  "VX5354A",  "VX5354S",  "VX5504A",  "VX5504S",
     "VX51004A", "VX51004S", "VX51504A", "VX51504S"},
}};

// Compares whole names exactly, so variants such as "VX2052" and "VX2052B" each need their own
// entry. "VX1104E" is found at g = 1, which is odd, and gives 4.
int modelChannels(const std::string& model) {
    for (std::size_t g = 0; g < sModelList.size(); ++g)
        for (const std::string& name : sModelList[g])
            if (name == model) return g % 2 == 0 ? 2 : 4;
    // Test for this 0 before using the result as a count: inputChannels() would turn it into 2.
    return 0;
}

// Steps per division are 25 * 2^(bits - 8); the centre code is 2^(bits - 1).
const std::array<int, 8> iStepPerDiv = {25, 50, 100, 200, 400, 800, 1600, 3200};
// Both tables share the index bits - 8 and must keep the same length. For 12 bits the index is 4:
// 400 steps per division around a centre code of 2048.
const std::array<int, 8> iAdcCenter = {128, 256, 512, 1024, 2048, 4096, 8192, 16384};
