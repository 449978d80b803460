/*
 * Plots one figure per history record and sums those figures up in a line of statistics.
 * measureNew() looks for records without figures and hands them to job_; the delivery stores what
 * comes back and calls measureNew() again, until nothing is left to measure. redraw() reads the
 * kept figures in channels_ and math_, so another choice in a box costs no measuring. mathKey_
 * ties the figures in math_ to the expressions they were computed from. Until follow() has been
 * called nothing is measured or drawn, and setMath() just keeps its channels for later.
 */
#include "app/panels/trend_panel.h"

#include <QJsonObject>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "acquisition/acquisition.h"
#include "acquisition/latest_job.h"
#include "analysis/channel_values.h"
#include "app/guard.h"
#include "app/panels/panel_state.h"
#include "render/overlay_traces.h"
#include "render/waveform_plot.h"

TrendPanel::TrendPanel(QWidget* parent) : QWidget(parent) {
    job_ = std::make_unique<LatestJob<std::shared_ptr<const Result>>>(this);
    quantityBox = new QComboBox;
    for (const analysis::Quantity& q : analysis::quantities()) quantityBox->addItem(q.label);
    quantityBox->setCurrentIndex(6);  // Frequency
    channelBox = new QComboBox;
    channelBox->addItem("CH1");
    channelBox->setToolTip("The channels of the record on show, then the math channels");
    overBox = new QComboBox;
    overBox->addItems({"All records", "Pinned records"});
    overBox->setToolTip("The records the statistics are taken over");
    statsLabel = new QLabel;
    statsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    plot = new QCustomPlot;
    plot->setMinimumHeight(120);
    // The one graph of the plot: redraw() replaces its data and pen and relies on graph 0 being
    // there.
    plot->addGraph();
    plot->graph(0)->setLineStyle(QCPGraph::lsLine);
    plot->graph(0)->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, 4));
    plot->xAxis->setLabel("Record time (s)");

    auto* row = new QHBoxLayout;
    row->addWidget(quantityBox);
    row->addWidget(new QLabel("of"));
    row->addWidget(channelBox);
    row->addWidget(new QLabel("Statistics over"));
    row->addWidget(overBox);
    row->addWidget(statsLabel, 1);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(4, 4, 4, 4);
    box->addLayout(row);
    box->addWidget(plot, 1);
    // Connected after the boxes are filled, so filling them triggers no redraw().
    for (QComboBox* b : {quantityBox, channelBox, overBox})
        connect(b, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] { guarded([this] { redraw(); }); });
}

// Defined here because the header only declares LatestJob, and the unique_ptr needs the complete
// type to delete it.
TrendPanel::~TrendPanel() = default;

bool TrendPanel::busy() const { return job_->busy(); }

// Keeps a plain pointer, so the acquisition must outlive the panel's use of it. Records already in
// the history send no signal, hence the direct call of measureNew() at the end.
void TrendPanel::follow(Acquisition& acquisition) {
    acquisition_ = &acquisition;
    connect(&acquisition, &Acquisition::historyChanged, this, [this] { guarded([this] { measureNew(); }); });
    offerChannels(*acquisition.record());
    measureNew();
}

namespace {

// One line per channel: M1 with the text CH1*2 adds "M1=CH1*2" and a line feed. A changed name,
// text or order therefore gives a different key, and equal keys mean the figures in math_ still
// hold.
std::string keyOf(const TrendPanel::MathChannels& channels) {
    std::string key;
    for (const auto& [name, expression] : channels) key += name + "=" + expression.text() + "\n";
    return key;
}

}  // namespace

void TrendPanel::setMath(MathChannels channels) {
    const std::string key = keyOf(channels);
    if (key == mathKey_) return;
    mathChannels_ = std::move(channels);
    mathKey_ = key;
    // Figures of other expressions are of no use; a result still coming for them is dropped.
    math_.clear();
    // Without an acquisition there is no record to offer from; follow() calls offerChannels()
    // later, which reads mathChannels_ then.
    if (acquisition_) {
        offerChannels(*acquisition_->record());
        measureNew();
    }
}

// The record's analog channels, its logic channels, then the math channels;
// the channel chosen stays while it is offered.
void TrendPanel::offerChannels(const Record& record) {
    std::vector<std::string> names(record.ch_list.begin(), record.ch_list.end());
    names.insert(names.end(), record.logic.names.begin(), record.logic.names.end());
    for (const auto& m : mathChannels_) names.push_back(m.first);
    // A record without channels (a load refused) leaves the list as it was.
    if (names.empty() || names == offered_) return;
    offered_ = names;
    const QString chosen = channelBox->currentText();
    {
        // Clearing and refilling would emit a change for selections that exist only in passing,
        // each one causing a redraw.
        const QSignalBlocker quiet(channelBox);
        channelBox->clear();
        for (const std::string& n : names) channelBox->addItem(QString::fromStdString(n));
        // findText() gives -1 when the old channel is no longer offered; max() turns that into 0,
        // the first channel.
        channelBox->setCurrentIndex(std::max(0, channelBox->findText(chosen)));
    }
    // The blocker swallowed the signal, so a choice that really changed is drawn from here.
    if (channelBox->currentText() != chosen) redraw();
}

// The records not measured yet are measured beside the window, one job at a
// time: records that arrive meanwhile wait for the next one, so a stream of
// them never keeps a job from finishing. The figures of those gone from the
// history are let go.
void TrendPanel::measureNew() {
    const History& h = acquisition_->history();
    for (Measured* m : {&channels_, &math_})
        for (auto it = m->begin(); it != m->end();) it = h.find(it->first) ? std::next(it) : m->erase(it);
    // Nothing needs to be noted down for later: the running job's delivery calls measureNew()
    // again, which compares the history with the kept figures afresh.
    if (job_->busy()) {
        redraw();  // pins and drops show now; the figures when the job is done
        return;
    }
    // The shared pointer keeps the record alive for the worker even if the history drops it
    // meanwhile. The two flags are separate so that new expressions don't cause the record's own
    // channels to be measured again: after setMath() a known record is listed with channels false
    // and math true.
    struct Todo {
        long sequence;
        std::shared_ptr<const Record> record;
        bool channels, math;
    };
    std::vector<Todo> todo;
    for (const HistoryEntry& e : h.entries()) {
        const bool channels = !channels_.count(e.sequence);
        const bool math = !mathChannels_.empty() && !math_.count(e.sequence);
        if (channels || math) todo.push_back({e.sequence, e.record, channels, math});
    }
    // Comes before the check for work, since a pin or a dropped record changes the picture even
    // when nothing is left to measure.
    redraw();
    if (todo.empty()) return;
    // The worker gets copies of the expressions and their key and no pointer to the panel, so
    // setMath() may replace the members while it runs.
    job_->request(
        [todo = std::move(todo), expressions = mathChannels_, key = mathKey_](const std::atomic<bool>& cancelled) {
            auto out = std::make_shared<Result>();
            out->mathKey = key;
            for (const Todo& t : todo) {
                if (cancelled) break;
                const Record& r = *t.record;
                if (t.channels) {
                    // Creates the record's entry even if it has no channels. The entry is what
                    // marks a record as measured; without it measureNew() would ask for the same
                    // record again after every delivery.
                    Figures& f = out->channels[t.sequence];
                    for (std::size_t s = 0; s < r.channelCount(); ++s)
                        f[r.ch_list[s]] = {analysis::measure(r, static_cast<int>(s), 1), r.vunit[s]};
                    for (std::size_t k = 0; k < r.logic.count(); ++k)
                        f[r.logic.names[k]] = {analysis::measureLogic(r, static_cast<int>(k)), ""};
                }
                if (t.math) {
                    // Likewise made before any expression is tried, so a record on which all of
                    // them fail is not tried again until the expressions change.
                    Figures& f = out->math[t.sequence];
                    for (const auto& [name, expression] : expressions) {
                        // Inside the loop, so one failing expression leaves the others their
                        // figures.
                        try {
                            const ValueChannel v = math::evaluate(expression, r, name, math::Options{1, &cancelled});
                            f[name] = {analysis::measure(analysis::view(v), 1), v.unit};
                        } catch (const std::exception&) {
                            // A record the expression cannot be computed on has no figure of it.
                        }
                    }
                }
            }
            return std::shared_ptr<const Result>(std::move(out));
        },
        [this](std::shared_ptr<const Result> result) {
            guarded([&] {
                // Looked up anew: the history may have lost records while the worker ran, and
                // their figures are not stored.
                const History& h = acquisition_->history();
                for (const auto& [sequence, figures] : result->channels)
                    if (h.find(sequence)) channels_[sequence] = figures;
                // After a setMath() during the job the keys differ and the math figures are
                // dropped. The channel figures above don't depend on expressions and are kept
                // either way.
                if (result->mathKey == mathKey_)
                    for (const auto& [sequence, figures] : result->math)
                        if (h.find(sequence)) math_[sequence] = figures;
                // Draws the new figures and starts the next job if records or expressions came in
                // meanwhile; the chain ends when no record lacks figures.
                measureNew();
            });
        });
}

void TrendPanel::redraw() {
    if (!acquisition_) return;
    const History& h = acquisition_->history();
    // The constructor filled the box in the order of quantities(), so the box's index is also the
    // index there.
    const analysis::Quantity& q = analysis::quantities()[static_cast<std::size_t>(quantityBox->currentIndex())];
    const std::string channel = channelBox->currentText().toStdString();
    const bool pinnedOnly = overBox->currentIndex() == 1;
    points_.clear();
    analysis::RunningStats stats;
    std::string unit;
    // Time zero is the oldest entry, measured or not. Arrivals 2.5 s apart are drawn at 0 and 2.5;
    // once the first is dropped, the second moves to 0.
    const auto origin = h.entries().empty() ? std::chrono::system_clock::time_point() : h.entries().front().arrived;
    QVector<double> xs, ys;
    const std::vector<std::string>* names = nullptr;  // of the newest record holding the channel
    for (const HistoryEntry& e : h.entries()) {
        const Figure* f = nullptr;
        // math_ is searched last, so a math channel wins over a record channel of the same name.
        for (const Measured* m : {&channels_, &math_}) {
            const auto r = m->find(e.sequence);
            if (r == m->end()) continue;
            const auto c = r->second.find(channel);
            if (c != r->second.end()) f = &c->second;
        }
        if (!f) continue;
        if (e.record) names = &e.record->ch_list;
        const std::optional<double> v = analysis::reported(f->m, q);
        if (!v) continue;
        unit = f->unit;
        const double t = std::chrono::duration<double>(e.arrived - origin).count();
        points_.push_back({e.sequence, t, *v});
        xs << t;
        ys << *v;
        // The choice of pinned records narrows the statistics alone; the points of the others are
        // still drawn.
        if (!pinnedOnly || e.pinned) stats.add(*v);
    }
    // The true promises keys in ascending order, which rests on the history listing its records by
    // arrival.
    plot->graph(0)->setData(xs, ys, true);
    QColor colour = names ? plot::channelColour(channel, *names) : plot::channelColour(channel);
    // A math channel takes its colour from its place in the list, replacing the one chosen by
    // name.
    for (std::size_t i = 0; i < mathChannels_.size(); ++i)
        if (mathChannels_[i].first == channel) colour = plot::mathColour(static_cast<int>(i));
    plot->graph(0)->setPen(QPen(colour));
    plot->yAxis->setLabel(QString("%1 of %2").arg(q.label, channelBox->currentText()));
    plot->rescaleAxes();
    // Points of one value leave the axis the span it had, which may be that of
    // another quantity (4 Hz about a width of 500 us drew it at 0): a span of their own.
    if (!ys.isEmpty()) {
        const auto [low, high] = std::minmax_element(ys.cbegin(), ys.cend());
        if (*low == *high) {
            // One percent to either side: 1000 is shown from 990 to 1010. Zero has no percentage
            // to use and gets -1 to 1; fabs() keeps the range upright for negative values.
            const double half = *low != 0 ? std::fabs(*low) * 0.01 : 1.0;
            plot->yAxis->setRange(*low - half, *high + half);
        }
    }
    // Queued, so several redraws in one turn of the event loop are painted once.
    plot->replot(QCustomPlot::rpQueuedReplot);
    auto text = [&](std::optional<double> v) { return QString::fromStdString(analysis::formatValue(v, q.unit, unit)); };
    // Also reached with points on the plot, when the statistics are over pinned records and none
    // of those has a value.
    statsLabel->setText(stats.count() == 0 ? QString("no records measured")
                                           : QString("mean %1, min %2, max %3, \u03c3 %4, %5 record%6")
                                                 .arg(text(stats.mean()), text(stats.min()), text(stats.max()),
                                                      text(stats.stddev()))
                                                 .arg(stats.count())
                                                 .arg(stats.count() == 1 ? "" : "s"));
}

// ---- session state -------------------------------------------------------------

QJsonObject TrendPanel::sessionState() const {
    return {{"quantity", panelstate::choice(quantityBox)},
            {"channel", panelstate::choice(channelBox)},
            {"over", panelstate::choice(overBox)}};
}

void TrendPanel::restoreSessionState(const QJsonObject& state) {
    panelstate::restoreChoice(quantityBox, state.value("quantity"));
    panelstate::restoreChoice(channelBox, state.value("channel"));
    panelstate::restoreChoice(overBox, state.value("over"));
}
