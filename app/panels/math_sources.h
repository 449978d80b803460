// What Measure and Spectrum can analyse instead of the current record: a
// reference (a record of its own) or a math channel (values). The window
// hands both panels the list whenever references or math channels change.
#pragma once

#include <QString>

#include <memory>
#include <vector>

#include "record/record.h"
#include "record/value_channel.h"

struct AnalysisSource {
    QString label;                                // "REF good.h5", "M1 = CH1-CH2"
    std::shared_ptr<const Record> record;         // a reference: each of its channels
    std::shared_ptr<const ValueChannel> values;   // a math channel
};
using AnalysisSources = std::vector<AnalysisSource>;
