// The record's description in files of values, and the defaults for others' files.
#include "files/record_meta.h"

#include "record/channel_header.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "driver/console.h"

namespace recordmeta {

namespace {

// describe() writes this name and version and parse() demands both unchanged, so altering either
// one makes parse() refuse the descriptions already saved.
constexpr const char* kFormat = "korvane-waveform";
constexpr int kFormatVersion = 1;

QString q(const std::string& s) { return QString::fromStdString(s); }

// The shortest text that reads back as the same double.
std::string exact(double v) {
    // to_chars adds no terminating zero, so the string is built from the end pointer it returns.
    char text[64];
    auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

// "2.000E-01", as the instrument writes its scales (to_chars: never the user's locale).
std::string sci(double v) {
    char text[64];
    auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::scientific, 3);
    std::string s(text, r.ptr);
    std::replace(s.begin(), s.end(), 'e', 'E');
    return s;
}

// Leaves 0 when the text holds no number. foreignVdiv() uses it to learn which value a rounded
// text really states.
double fromText(const std::string& t) {
    double v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
}

}  // namespace

std::size_t checkSavable(const std::string& path, const Record& r, bool logicToo) {
    // It throws every time, so the code after a failed check may rely on that check having passed.
    auto fail = [&](const std::string& why) { throw std::runtime_error("Failed to save " + path + ": " + why); };
    const std::size_t k = r.ch_list.size();
    // A record with logic channels only returns here, before the data width and header checks,
    // which concern analog channels. Its buffer must hold samples times unitsize bytes.
    if (k == 0 && logicToo && !r.logic.empty()) {
        if (!r.logic.data || r.logic.data->size < r.logic.samples * r.logic.unitsize) fail("its logic channels hold no samples");
        return 0;
    }
    if (k == 0) fail("there is no waveform data");
    // This bound has to come before the loop, which uses the channel number to index the fixed
    // slots of iWave and info.
    if (k > r.iWave.size()) fail(std::to_string(k) + " channels listed, at most 4 can be saved");
    if (std::find(iStepPerDiv.begin(), iStepPerDiv.end(), r.steps_per_vdiv.value_or(0)) == iStepPerDiv.end())
        fail("the record has no data width");
    const std::size_t n = r.iWave[0].size();
    for (std::size_t s = 0; s < k; ++s) {
        const std::string slot = "slot " + std::to_string(s) + " (" + r.ch_list[s] + ")";
        if (r.info[s].empty()) fail(slot + " has no header entries");
        if (r.iWave[s].size() != n)
            fail(slot + " has " + std::to_string(r.iWave[s].size()) + " samples, slot 0 has " + std::to_string(n));
    }
    return k;
}

// Expects a record that checkSavable() has accepted: it takes the data width and its position in
// iStepPerDiv for granted, and slot 0's length as that of every channel.
std::string describe(const Record& r, const Source& source, const std::vector<Attribute>& extra) {
    const auto width = std::find(iStepPerDiv.begin(), iStepPerDiv.end(), r.steps_per_vdiv.value_or(0));
    QJsonObject root;
    // Extras go in first. A JSON object keeps one value per key, so an extra that shares a name
    // with a fixed attribute such as "format" is replaced by the assignments below.
    for (const auto& a : extra) {
        if (const auto* t = std::get_if<std::string>(&a.value))
            root[q(a.name)] = q(*t);
        else if (const auto* i = std::get_if<long long>(&a.value))
            root[q(a.name)] = static_cast<double>(*i);
        else
            root[q(a.name)] = std::get<double>(a.value);
    }
    root["format"] = kFormat;
    root["format_version"] = kFormatVersion;
    root["model"] = q(source.model);
    root["resource"] = q(source.resource);
    root["saved"] = q(utcNow());
    // The position in the table gives the bits: the first entry is 8 and the eighth is 15. parse()
    // subtracts the 8 again before it calls setDataWidth().
    root["data_bits"] = 8 + static_cast<int>(width - iStepPerDiv.begin());
    root["mode"] = q(r.dataMode.value_or("Fast"));
    root["samples"] = static_cast<double>(r.iWave[0].size());
    QJsonArray channels;
    for (std::size_t s = 0; s < r.channelCount(); ++s) {
        QJsonObject c;
        c["name"] = q(r.ch_list[s]);
        c["unit"] = q(r.vunit[s]);
        // Doubles as text: JSON readers elsewhere may round numbers; these must not.
        c["vdiv"] = q(exact(r.vdiv[s]));
        c["vpos"] = q(exact(r.vpos[s]));
        c["hpos"] = q(exact(r.hpos[s]));
        c["dt"] = q(exact(r.dt[s]));
        // Stated for other readers; parse() does not read it back, since it follows from vdiv and
        // the data width.
        c["scale"] = static_cast<double>(valueScale(r, s));
        QJsonArray header;
        for (const auto& e : r.info[s]) header.append(q(e));
        c["header"] = header;
        channels.append(c);
    }
    root["channels"] = channels;
    return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
}

std::optional<Shape> parse(std::string_view text, std::string& why) {
    QJsonParseError error{};
    // The length is capped at 2^30 so that it fits the int QByteArray takes.
    const QJsonDocument doc =
        QJsonDocument::fromJson(QByteArray(text.data(), static_cast<int>(std::min<std::size_t>(text.size(), 1u << 30))), &error);
    auto refuse = [&](const std::string& reason) -> std::optional<Shape> {
        why = reason;
        return std::nullopt;
    };
    if (doc.isNull() || !doc.isObject()) return refuse("its Korvane description is not JSON");
    const QJsonObject root = doc.object();
    // A missing key or one of the wrong type reads as an empty text, 0 or an empty array, so the
    // checks here refuse it without testing for its presence. A missing data_bits, for example, is
    // reported as 0.
    if (root["format"].toString() != kFormat) return refuse("its Korvane description names another format");
    if (root["format_version"].toInt() != kFormatVersion)
        return refuse("its Korvane description is of format_version " + std::to_string(root["format_version"].toInt()));
    const int bits = root["data_bits"].toInt();
    if (bits < 8 || bits > 15) return refuse("its Korvane description gives data_bits " + std::to_string(bits));
    const QString mode = root["mode"].toString();
    if (mode != "Fast" && mode != "Detail") return refuse("its Korvane description gives mode \"" + mode.toStdString() + "\"");
    const QJsonArray channels = root["channels"].toArray();
    if (channels.isEmpty() || channels.size() > 4)
        return refuse("its Korvane description lists " + std::to_string(channels.size()) + " channels");

    Shape shape;
    Record& r = shape.record;
    shape.source = {root["model"].toString().toStdString(), root["resource"].toString().toStdString()};
    // Accepts only a text that is a number from start to end: "0.2" passes, "0.2V" stops early and
    // fails. A bare JSON number reads as an empty text and fails too. from_chars also understands
    // "inf" and "nan", hence the isfinite test.
    auto number = [](const QJsonValue& v, double& out) {
        const std::string t = v.toString().toStdString();
        auto res = std::from_chars(t.data(), t.data() + t.size(), out);
        return !t.empty() && res.ec == std::errc() && res.ptr == t.data() + t.size() && std::isfinite(out);
    };
    for (int s = 0; s < channels.size(); ++s) {
        const QJsonObject c = channels[s].toObject();
        const std::string name = c["name"].toString().toStdString();
        if (name.empty()) return refuse("its Korvane description has a channel without a name");
        ChannelHeader h;
        h.name = name;
        h.unit = c["unit"].toString().toStdString();
        // Positions may be zero or negative, but vdiv and dt must be above zero because they serve
        // as scale and sampling period.
        if (!number(c["vdiv"], h.vdiv) || !number(c["vpos"], h.vpos) || !number(c["hpos"], h.hpos) ||
            !number(c["dt"], h.dt) || !(h.vdiv > 0) || !(h.dt > 0))
            return refuse("its Korvane description gives channel " + name + " no usable scales");
        for (const auto& e : c["header"].toArray()) h.entries.push_back(e.toString().toStdString());
        if (h.entries.empty()) return refuse("its Korvane description gives channel " + name + " no header entries");
        // The order in the array decides the slot, matching the order in which describe() lists
        // the channels.
        r.setChannel(static_cast<std::size_t>(s), std::move(h));
    }
    r.setDataWidth(bits - 8);
    r.dataMode = mode.toStdString();
    // Without a sample count the default of -1 leaves points_num as it was.
    const double samples = root["samples"].toDouble(-1);
    if (samples >= 0) r.points_num = static_cast<long long>(samples);
    return shape;
}

// Spreading the largest magnitude over 4 divisions keeps the codes near 4 x 3200 = 12800 at most,
// well inside the 16-bit range foreignCodes() converts to.
double foreignVdiv(float largest) {
    const double target = static_cast<double>(largest) / 4;
    // Written as a negation so that NaN is caught along with zero; an all-zero channel gets 1 V
    // per division.
    if (!(target > 0)) return 1.0;
    // Four significant digits, rounded up so the largest value stays on screen.
    double v = target;
    // Rounding to four digits can fall below the target, so v is nudged up by 0.05% and rounded
    // again. With a largest value of 4.0016 the target is 1.0004, which rounds to 1.000 and is too
    // small; the next v, about 1.0009, rounds to 1.001 and is returned.
    for (int i = 0; i < 4; ++i) {
        const double shown = fromText(sci(v));
        if (shown >= target) return shown;
        v *= 1.0005;
    }
    return target;
}

void foreignRecord(Record& record, std::size_t n) {
    record.setDataWidth(kForeignWidth);
    record.points_num = static_cast<long long>(n);
    // One of the two modes parse() accepts, so a description made from this record passes its mode
    // check.
    record.dataMode = "Fast";
}

double foreignPeriod(double rate, std::size_t n) {
    const double dt = headers::soundValue(headers::kSamplingPeriod, 1.0 / rate);
    // Called only for its exception: the value is the horizontal position foreignChannel() will
    // store, and the result is not needed.
    headers::soundValue(headers::kHorizontalPosition, static_cast<double>(n) * dt / 2);
    return dt;
}

void foreignChannel(Record& r, std::size_t slot, const std::string& name, double vdiv, double dt, std::size_t n) {
    ChannelHeader h;
    h.name = name;
    h.unit = "V";
    h.vdiv = vdiv;
    h.vpos = 0;
    h.dt = dt;
    h.hpos = static_cast<double>(n) * dt / 2;  // t0 = 0
    // The entries repeat the fields set above and the width and mode from foreignRecord(), so
    // change them together. Ten divisions span the record: 1000 samples at 1 us give a horizontal
    // scale of 1e-4 and a position of 5e-4. sci() loses nothing on a vdiv that foreignVdiv() has
    // already rounded, while the times need exact().
    h.entries = {"Format,3.0A",
                 "Memory Length," + std::to_string(n),
                 "IntpDistance,0",
                 "Trigger Address,0",
                 "Trigger Level,0.000E+00",
                 "Source," + name,
                 "Vertical Units,V",
                 "Vertical Units Div,0",
                 "Vertical Units Extend Div,16",
                 "Label,",
                 "Probe Type,0",
                 "Probe Ratio,1.000E+00",
                 "Vertical Scale," + sci(vdiv),
                 "Vertical Position,0.000E+00",
                 "Horizontal Units,S",
                 "Horizontal Scale," + exact(static_cast<double>(n) * dt / 10),
                 "Horizontal Position," + exact(h.hpos),
                 "Horizontal Mode,Main",
                 "SincET Mode,Real Time",
                 "Sampling Period," + exact(dt),
                 "Horizontal Old Scale," + exact(static_cast<double>(n) * dt / 10),
                 "Horizontal Old Position,0.000E+00",
                 "Firmware,",
                 "Time,",
                 "Mode,Fast",
                 "Data Bit,15",
                 "Waveform Data"};
    r.setChannel(slot, std::move(h));
}

std::string rateText(std::uint64_t hz) {
    // As sigrok prints rates: the largest unit that leaves a whole number.
    const char* units[] = {"Hz", "kHz", "MHz", "GHz"};
    int u = 0;
    // 12500000 becomes 12500 kHz and stops there, because another division would leave a fraction.
    // The test for at least 1000 keeps 0 as "0 Hz", and the limit on u stays within the units.
    while (u < 3 && hz % 1000 == 0 && hz >= 1000) {
        hz /= 1000;
        ++u;
    }
    return std::to_string(hz) + " " + units[u];
}

std::int64_t utcMillis(int year, int month, int day, int hour, int minute, int second, int ms) {
    // tm counts years from 1900 and months from 0. timegm reads the fields as UTC and carries
    // excess days over, so 31 February 2026 comes out as 3 March.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + ms;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // gmtime_r fills the caller's own struct, so concurrent saves do not share a buffer as they
    // would with gmtime.
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

void noteRounding(double dt, std::uint64_t rate, const std::string& path) {
    // The tolerance absorbs floating-point error in the product. A dt of 3e-7 with a rate of
    // 3333333 gives 0.9999999, off by 1e-7, and prints the line.
    if (std::fabs(static_cast<double>(rate) * dt - 1.0) > 1e-12)
        console::line(console::format("Sample rate %.6g Hz rounded to %llu Hz in %s.", 1.0 / dt,
                                      static_cast<unsigned long long>(rate), path.c_str()));
}

std::optional<std::uint64_t> roundedRate(double dt) {
    // The negated comparison turns away NaN as well as zero and negative periods.
    if (!(dt > 0)) return std::nullopt;
    const double rate = std::round(1.0 / dt);
    // The limit lies just under 2^64, about 1.845e19, since converting a larger double to the
    // integer type is undefined; infinity fails it too. A period above 2 s rounds to a rate of 0,
    // not to an empty result.
    if (!(rate < 1.8e19)) return std::nullopt;
    return static_cast<std::uint64_t>(rate);
}

}  // namespace recordmeta
