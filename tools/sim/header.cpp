/*
 * Builds the text header that describes one channel's record, as a list of "name,value" entries
 * and, on request, as one line joined by semicolons. Scale, position, label and sampling period
 * come from the shared channel setup, so they follow the simulated signal; the other values are
 * fixed or passed in. The list form lets a CSV writer set several channels side by side, entry by
 * entry.
 */
#include "header.h"

#include "signals.h"

#include <cstdio>

namespace sim {

// Gives exponent notation: 10.0 with two digits becomes "1.00E+01". Text beyond the buffer would
// be cut off, not overrun it.
std::string sci(double value, int digits) {
    char text[40];
    std::snprintf(text, sizeof text, "%.*E", digits, value);
    return text;
}

// Positions matter to callers as well: the CSV writer inserts at index 24 and treats the last
// entry as the closing label, so new entries must respect both.
std::vector<std::string> headerEntries(const std::string& format, int bits, int ch,
                                       long long points) {
    const ChannelSetup& s = channelSetup(ch);
    const std::string source = "CH" + std::to_string(ch);
    // No entry before its position may contain a name that the capture searches
    // for ("Source", "Vertical Units", ...), and none may hold ";" or "#".
    std::vector<std::string> e = {
        "Format," + format,                                   // 0
        "Memory Length," + std::to_string(points),            // 1
        "Record Start,0",                                     // 2
        "Trigger Index," + std::to_string(points / 2),        // 3
        "Trigger Level," + sci(0.0),                          // 4
        "Source," + source,                                   // 5
        "Vertical Units,V",                                   // 6
        "Coupling,DC",                                        // 7
        "Bandwidth Limit,Off",                                // 8
        std::string("Label,") + s.label,                      // 9
        "Probe Type,Voltage",                                 // 10
        "Probe Ratio," + sci(10.0),                           // 11
        "Vertical Scale," + sci(s.vdiv),                      // 12
        "Vertical Position," + sci(positionVolts(ch)),        // 13
        "Horizontal Units,S",                                 // 14
        "Horizontal Scale," + sci(kSecondsPerDiv),            // 15
        "Horizontal Position," + sci(0.0),                    // 16
        "Horizontal Mode,Main",                               // 17
        "Acquire Mode,Sample",                                // 18
        "Sampling Period," + sci(samplingPeriod(points), 6),  // 19
        "Trigger Source,CH1",                                 // 20
        "Trigger Slope,Rising",                               // 21
        "Firmware,V1.03.000",                                 // 22
        "Time,00:00:00",                                      // 23
    };
    // Two formats carry this entry, so the list has 26 entries for them and 25 for the others; its
    // length depends on the format, not on the channel.
    if (format == "3.0A" || format == "2.0EP") e.push_back("Data Bit," + std::to_string(bits));
    e.push_back("Waveform Data");
    return e;
}

// The last entry gets its semicolon too, so the text ends in "Waveform Data;". Nothing is escaped
// here.
std::string joinHeader(const std::vector<std::string>& entries) {
    std::string text;
    for (const std::string& entry : entries) text += entry + ";";
    return text;
}

}  // namespace sim
