#include "app/panels/trend_panel.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include <chrono>

#include "acquisition/acquisition.h"
#include "acquisition/latest_job.h"
#include "app/guard.h"
#include "render/waveform_plot.h"

TrendPanel::TrendPanel(QWidget* parent) : QWidget(parent) {
    job_ = std::make_unique<LatestJob<std::shared_ptr<const Measured>>>(this);
    quantityBox = new QComboBox;
    for (const analysis::Quantity& q : analysis::quantities()) quantityBox->addItem(q.label);
    quantityBox->setCurrentIndex(6);  // Frequency
    channelBox = new QComboBox;
    for (const char* name : {"CH1", "CH2", "CH3", "CH4"}) channelBox->addItem(name);
    overBox = new QComboBox;
    overBox->addItems({"All records", "Pinned records"});
    overBox->setToolTip("The records the statistics are taken over");
    statsLabel = new QLabel;
    statsLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    plot = new QCustomPlot;
    plot->setMinimumHeight(120);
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
    for (QComboBox* b : {quantityBox, channelBox, overBox})
        connect(b, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] { guarded([this] { redraw(); }); });
}

TrendPanel::~TrendPanel() = default;

bool TrendPanel::busy() const { return job_->busy(); }

void TrendPanel::follow(Acquisition& acquisition) {
    acquisition_ = &acquisition;
    connect(&acquisition, &Acquisition::historyChanged, this, [this] { guarded([this] { measureNew(); }); });
    measureNew();
}

// The records not measured yet are measured beside the window; the figures of
// those gone from the history are let go.
void TrendPanel::measureNew() {
    const History& h = acquisition_->history();
    for (auto it = measured_.begin(); it != measured_.end();)
        it = h.find(it->first) ? std::next(it) : measured_.erase(it);
    std::vector<std::pair<long, std::shared_ptr<const Record>>> todo;
    for (const HistoryEntry& e : h.entries())
        if (!measured_.count(e.sequence)) todo.emplace_back(e.sequence, e.record);
    if (todo.empty()) {
        redraw();
        return;
    }
    job_->request(
        [todo = std::move(todo)](const std::atomic<bool>& cancelled) {
            auto out = std::make_shared<Measured>();
            for (const auto& [sequence, record] : todo) {
                if (cancelled) break;
                Figures& f = (*out)[sequence];
                for (std::size_t s = 0; s < record->channelCount(); ++s)
                    f[record->ch_list[s]] = analysis::measure(*record, static_cast<int>(s), 1);
            }
            return std::shared_ptr<const Measured>(std::move(out));
        },
        [this](std::shared_ptr<const Measured> result) {
            guarded([&] {
                for (const auto& [sequence, figures] : *result) measured_[sequence] = figures;
                measureNew();
            });
        });
}

void TrendPanel::redraw() {
    if (!acquisition_) return;
    const History& h = acquisition_->history();
    const analysis::Quantity& q = analysis::quantities()[static_cast<std::size_t>(quantityBox->currentIndex())];
    const std::string channel = channelBox->currentText().toStdString();
    const bool pinnedOnly = overBox->currentIndex() == 1;
    points_.clear();
    analysis::RunningStats stats;
    std::string unit;
    const auto origin = h.entries().empty() ? std::chrono::system_clock::time_point() : h.entries().front().arrived;
    QVector<double> xs, ys;
    for (const HistoryEntry& e : h.entries()) {
        const auto m = measured_.find(e.sequence);
        if (m == measured_.end()) continue;
        const auto f = m->second.find(channel);
        if (f == m->second.end()) continue;
        const std::optional<double> v = analysis::reported(f->second, q);
        if (!v) continue;
        for (std::size_t s = 0; s < e.record->channelCount(); ++s)
            if (e.record->ch_list[s] == channel) unit = e.record->vunit[s];
        const double t = std::chrono::duration<double>(e.arrived - origin).count();
        points_.push_back({e.sequence, t, *v});
        xs << t;
        ys << *v;
        if (!pinnedOnly || e.pinned) stats.add(*v);
    }
    plot->graph(0)->setData(xs, ys, true);
    plot->graph(0)->setPen(QPen(plot::channelColour(channel)));
    plot->yAxis->setLabel(QString("%1 of %2").arg(q.label, channelBox->currentText()));
    plot->rescaleAxes();
    plot->replot(QCustomPlot::rpQueuedReplot);
    auto text = [&](std::optional<double> v) { return QString::fromStdString(analysis::formatValue(v, q.unit, unit)); };
    statsLabel->setText(stats.count() == 0 ? QString("no records measured")
                                           : QString("mean %1, min %2, max %3, \u03c3 %4, %5 record%6")
                                                 .arg(text(stats.mean()), text(stats.min()), text(stats.max()),
                                                      text(stats.stddev()))
                                                 .arg(stats.count())
                                                 .arg(stats.count() == 1 ? "" : "s"));
}
