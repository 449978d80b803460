// The header entries the instrument gives a channel, and the layouts fixtures
// put them in: a capture's header reply, a data block, an LSF file, a CSV file.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct HeaderSpec {
    std::string format = "2.0E";
    std::string source = "CH1";
    std::string unit = "V";
    std::string vdiv = "2.000E-01", vpos = "-4.000E-01", hpos = "1.000E-03", dt = "1.000E-06";
    std::optional<std::string> mode;  // "Mode,<mode>" after the 24 entries, as files and records hold it
    std::optional<int> dataBits;      // "Data Bit,<n>" (formats 3.0A and 2.0EP)
    std::string closing = "Waveform Data";
};

// The instrument's 24 entries (names at their documented positions), the mode
// and data-bit entries when given, and the closing entry.
inline std::vector<std::string> headerEntries(const HeaderSpec& s) {
    std::vector<std::string> h = {"Format," + s.format,
                                  "Memory Length,16",
                                  "IntpDistance,0",
                                  "Trigger Address,8",
                                  "Trigger Level,0.000E+00",
                                  "Source," + s.source,
                                  "Vertical Units," + s.unit,
                                  "Vertical Units Div,0",
                                  "Vertical Units Extend Div,16",
                                  "Label,",
                                  "Probe Type,0",
                                  "Probe Ratio,1.000E+01",
                                  "Vertical Scale," + s.vdiv,
                                  "Vertical Position," + s.vpos,
                                  "Horizontal Units,S",
                                  "Horizontal Scale,1.000E-04",
                                  "Horizontal Position," + s.hpos,
                                  "Horizontal Mode,Main",
                                  "SincET Mode,Real Time",
                                  "Sampling Period," + s.dt,
                                  "Horizontal Old Scale,1.000E-04",
                                  "Horizontal Old Position,0.000E+00",
                                  "Firmware,V1.23",
                                  "Time,10:00:00"};
    if (s.mode) h.push_back("Mode," + *s.mode);
    if (s.dataBits) h.push_back("Data Bit," + std::to_string(*s.dataBits));
    h.push_back(s.closing);
    return h;
}

// Entries each followed by ";", then `tail`: a capture's header reply (tail "\n").
inline std::string headerReply(const std::vector<std::string>& entries, const std::string& tail = "\n") {
    std::string text;
    for (const auto& e : entries) text += e + ";";
    return text + tail;
}

// Big-endian bytes of the given codes, as a capture's block carries them.
inline std::string be16(const std::vector<int>& codes) {
    std::string bytes;
    for (int c : codes) bytes += {static_cast<char>((c >> 8) & 0xFF), static_cast<char>(c & 0xFF)};
    return bytes;
}

// The header of a definite-length block: "#", the digit count, the length.
inline std::string blockHeader(std::size_t length) {
    const std::string digits = std::to_string(length);
    return "#" + std::to_string(digits.size()) + digits;
}

// An LSF file: the header reply, the block header, the sample bytes. The block
// header gives the sample bytes' length unless one is given.
inline std::string lsfBytes(const std::vector<std::string>& entries, const std::string& samples,
                            std::optional<std::string> header = std::nullopt) {
    return headerReply(entries) + header.value_or(blockHeader(samples.size())) + samples;
}

// The header lines of a CSV file with these channels, as the CSV writer lays
// them out (without their ",\r\n" endings): line 0 of the first channel, then
// each line's entries side by side, the closing entries each followed by ",,".
inline std::vector<std::string> csvHeaderLines(const std::vector<std::vector<std::string>>& channels) {
    std::vector<std::string> lines = channels.at(0);
    if (channels.size() == 1) return lines;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const bool closing = i + 1 == lines.size();
        lines[i] = "";
        for (std::size_t c = 0; c < channels.size(); ++c) {
            if (c > 0) lines[i] += closing ? ",," : ",";
            lines[i] += channels[c].at(i);
        }
        if (closing) lines[i] += ",";
    }
    return lines;
}

// A CSV file: header lines ending ",\r\n", then data lines ending "\r\n".
inline std::string csvText(const std::vector<std::string>& header, const std::vector<std::string>& data) {
    std::string text;
    for (const auto& line : header) text += line + ",\r\n";
    for (const auto& line : data) text += line + "\r\n";
    return text;
}
