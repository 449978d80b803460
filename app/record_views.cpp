#include "app/record_views.h"

#include <QScopedValueRollback>

#include "app/guard.h"

void RecordViews::add(View view) { views_.push_back(std::move(view)); }

void RecordViews::showRecord(const ShownRecord& shown) {
    // A record shown from inside a view's turn would reach the views before
    // that one after those behind it: not done (nothing does it).
    const QScopedValueRollback<bool> during(showing_, true);
    for (const View& v : views_) {
        if (v.showRecord) {
            if (handing) handing(v.name, true);
            guarded([&] { v.showRecord(shown); });
        }
        if (held_) {
            const auto [t0, t1] = *held_;
            held_.reset();
            handRange(t0, t1);
        }
    }
}

void RecordViews::showRange(double t0, double t1) {
    if (showing_) {
        held_ = std::make_pair(t0, t1);
        return;
    }
    handRange(t0, t1);
}

void RecordViews::handRange(double t0, double t1) {
    for (const View& v : views_) {
        if (!v.showRange) continue;
        if (handing) handing(v.name, false);
        guarded([&] { v.showRange(t0, t1); });
    }
}

std::vector<std::string> RecordViews::names() const {
    std::vector<std::string> out;
    for (const View& v : views_) out.push_back(v.name);
    return out;
}
