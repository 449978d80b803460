// What follows the record on show and the plot's visible time range, kept by
// the window in one listed order: every record change and every range change
// is handed to each view in turn, so the order never depends on which file
// connected first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acquisition/acquisition.h"

// The record on show, as the engine announced it.
struct ShownRecord {
    std::shared_ptr<const Record> record;  // empty for a screen image
    std::shared_ptr<const analysis::Summary> summary;
    Acquisition::Change change = Acquisition::Change::Loaded;

    // What the analysis views read: the record, or none for a screen image.
    std::shared_ptr<const Record> traces() const {
        return change == Acquisition::Change::Screen ? nullptr : record;
    }
};

class RecordViews {
public:
    struct View {
        std::string name;
        std::function<void(const ShownRecord&)> showRecord;   // empty: follows the range only
        std::function<void(double t0, double t1)> showRange;  // empty: follows the record only
    };

    // Appends a view: it is handed each change after those added before it.
    void add(View view);

    // Each view in order, each inside guarded(): one that fails leaves the
    // others their turn. A view that changes the visible range meanwhile (the
    // drawing does) has that range held and handed to every view as soon as it
    // returns, so the views after it read the new record on the view drawn.
    void showRecord(const ShownRecord& shown);
    void showRange(double t0, double t1);

    std::vector<std::string> names() const;

    // Seam for tests: called with a view's name, and whether it is a record
    // (true) or a range (false), right before that view is handed it.
    std::function<void(const std::string& name, bool record)> handing;

private:
    void handRange(double t0, double t1);

    std::vector<View> views_;
    bool showing_ = false;
    std::optional<std::pair<double, double>> held_;
};
