// korvane-cli render --math / --reference: what the window draws over and
// behind a record, drawn the window's way.
#include <QFileInfo>

#include "analysis/channel_values.h"
#include "analysis/summary.h"
#include "tools/cli/cli.h"

namespace cli {

void addReference(Overlays& o, std::shared_ptr<const Record> reference, const std::string& file) {
    plot::ReferenceTrace trace;
    trace.summary = std::make_shared<const analysis::Summary>(analysis::summarizeForDrawing(*reference));
    trace.record = std::move(reference);
    trace.name = QFileInfo(QString::fromStdString(file)).fileName().toStdString();
    o.references.push_back(std::move(trace));
}

void addMath(Overlays& o, ValueChannel values) {
    plot::MathTrace trace;
    auto shared = std::make_shared<const ValueChannel>(std::move(values));
    trace.summary = std::make_shared<const analysis::ValueSummary>(analysis::view(*shared));
    trace.values = std::move(shared);
    trace.colour = plot::mathColour(static_cast<int>(o.math.size()));
    o.math.push_back(std::move(trace));
}

}  // namespace cli
