/*
 * Keeps a list of math expressions and computes each over the record on show. Every edit and every
 * new record ends in recompute(), which hands copies of the expressions still to be done to a
 * LatestJob; compute() evaluates them and finished() puts the results back where the same text
 * still stands. A channel is named by its place in the list, so removing one renames those after
 * it and makes their values stale. Each result remembers its record, which is how values of an
 * older record are told apart.
 */
#include "app/panels/math_panel.h"

#include <QJsonObject>
#include <QJsonArray>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "acquisition/latest_job.h"
#include "analysis/channel_values.h"
#include "app/guard.h"

namespace {

// Places count from 0 and names from 1: index 0 is M1.
std::string nameOf(std::size_t index) { return "M" + std::to_string(index + 1); }

}  // namespace

MathPanel::MathPanel(QWidget* parent) : QWidget(parent) {
    expressionEdit = new QLineEdit;
    expressionEdit->setObjectName("mathExpression");
    expressionEdit->setPlaceholderText("CH1-CH2, CH1*CH2, lowpass(CH1, 1e6), d(CH1), avg(CH1, 16)");
    addBtn = new QPushButton("Add");
    applyBtn = new QPushButton("Apply");
    applyBtn->setToolTip("Replace the selected math channel's expression.");
    removeBtn = new QPushButton("Remove");
    list = new QListWidget;
    list->setObjectName("mathList");
    errorLabel = new QLabel;
    errorLabel->setObjectName("mathError");
    errorLabel->setWordWrap(true);
    errorLabel->setStyleSheet("color: #B00000");

    auto* row = new QHBoxLayout;
    row->addWidget(expressionEdit, 1);
    row->addWidget(addBtn);
    row->addWidget(applyBtn);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(removeBtn);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(errorLabel);
    layout->addWidget(list, 1);
    layout->addLayout(buttons);

    // Made before the signals are connected, because add(), replace() and remove() all reach it
    // through recompute().
    job_ = std::make_unique<LatestJob<Result>>(this);
    connect(addBtn, &QPushButton::clicked, this, [this] { guarded([this] { add(expressionEdit->text()); }); });
    connect(expressionEdit, &QLineEdit::returnPressed, this,
            [this] { guarded([this] { add(expressionEdit->text()); }); });
    connect(applyBtn, &QPushButton::clicked, this,
            [this] { guarded([this] { replace(list->currentRow(), expressionEdit->text()); }); });
    connect(removeBtn, &QPushButton::clicked, this, [this] { guarded([this] { remove(list->currentRow()); }); });
    connect(list, &QListWidget::currentRowChanged, this, [this](int row) {
        guarded([&] {
            // The chosen channel's text goes into the edit box, ready for Apply. The row is -1
            // when nothing is current.
            if (row >= 0 && row < static_cast<int>(channels_.size()))
                expressionEdit->setText(QString::fromStdString(channels_[static_cast<std::size_t>(row)].text));
        });
    });
    fill();
}

// The job goes first: nothing it still computes reaches a half-destroyed panel.
MathPanel::~MathPanel() { job_.reset(); }

bool MathPanel::busy() const { return job_->busy(); }

// A record without analog channels counts as none. Values from the earlier record stay in
// channels_, but valuesOf() leaves them out for any other record.
void MathPanel::setRecord(std::shared_ptr<const Record> record) {
    record_ = record && record->channelCount() > 0 ? std::move(record) : nullptr;
    recompute();
}

// A syntax error becomes the label's text and a failed() signal, and the caller gets nothing and
// must leave the list as it was. Other exceptions pass through.
std::optional<math::Expression> MathPanel::parse(const QString& text) {
    try {
        return math::Expression::parse(text.trimmed().toStdString());
    } catch (const math::Error& e) {
        errorLabel->setText(QString("\"%1\": %2").arg(text.trimmed(), QString::fromStdString(e.what())));
        emit failed(errorLabel->text());
        return std::nullopt;
    }
}

bool MathPanel::add(const QString& text) {
    if (static_cast<int>(channels_.size()) >= kMax) {
        errorLabel->setText(QString("At most %1 math channels: remove one first").arg(kMax));
        return false;
    }
    auto e = parse(text);
    if (!e) return false;
    errorLabel->clear();
    Channel c;
    // Taken before the expression is moved away. finished() later compares this text to decide
    // whether a result still belongs here.
    c.text = e->text();
    c.expression = std::move(e);
    channels_.push_back(std::move(c));
    fill();
    list->setCurrentRow(static_cast<int>(channels_.size()) - 1);
    // Ready for the next expression: selecting the new row put its text here.
    expressionEdit->clear();
    // Listeners hear of the new channel before it has values; another changed() follows when the
    // result comes.
    emit changed();
    recompute();
    return true;
}

bool MathPanel::replace(int index, const QString& text) {
    // With no row selected the index is -1, so Apply then adds a channel.
    if (index < 0 || index >= static_cast<int>(channels_.size())) return add(text);
    auto e = parse(text);
    if (!e) return false;
    errorLabel->clear();
    Channel& c = channels_[static_cast<std::size_t>(index)];
    // Clearing the whole channel drops the old values, error and record, so recompute() finds it
    // undone and no old result shows beside the new text.
    c = Channel{};
    c.text = e->text();
    c.expression = std::move(e);
    fill();
    emit changed();
    recompute();
    return true;
}

void MathPanel::remove(int index) {
    if (index < 0 || index >= static_cast<int>(channels_.size())) return;
    channels_.erase(channels_.begin() + index);
    errorLabel->clear();
    fill();
    emit changed();
    // The ones after it are named one lower now.
    recompute();
}

// In list order, but perhaps shorter than the list: channels that failed or are not yet computed
// for this record are left out.
std::vector<std::shared_ptr<const ValueChannel>> MathPanel::valuesOf(const Record* record) const {
    std::vector<std::shared_ptr<const ValueChannel>> out;
    for (const Channel& c : channels_)
        if (c.values && c.from.get() == record) out.push_back(c.values);
    return out;
}

// Every channel not yet computed from the current record under its current
// name, after the job still running (only the newest waits).
void MathPanel::recompute() {
    if (!record_) {
        job_->cancel();
        return;
    }
    Job job;
    job.record = record_;
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const Channel& c = channels_[i];
        // An error counts as done, so a failing expression is not tried again on the same record.
        // The name is compared because places shift: after M1 is removed, the former M2 stands at
        // index 0 with values named M2, and is computed again as M1.
        const bool done = c.from == record_ && (!c.error.isEmpty() || (c.values && c.values->name == nameOf(i)));
        if (!done) job.wanted.emplace_back(i, *c.expression);
    }
    if (job.wanted.empty()) {
        job_->cancel();
        return;
    }
    // One overtaken by a newer record runs to its end and is shown meanwhile, so
    // math channels keep up with continuous capture however long they take.
    const auto shown = [this](Result r) { guarded([&] { finished(std::move(r)); }); };
    job_->request([job = std::move(job)](const std::atomic<bool>& cancel) { return compute(job, &cancel); }, shown,
                  shown);
}

// Works from the Job alone and touches no panel state, so the list may be edited while it runs.
MathPanel::Result MathPanel::compute(const Job& job, const std::atomic<bool>* cancel) {
    Result r;
    r.record = job.record;
    for (const auto& [index, expression] : job.wanted) {
        Channel c;
        c.text = expression.text();
        c.expression = expression;
        c.from = job.record;
        try {
            auto values = std::make_shared<ValueChannel>(
                math::evaluate(expression, *job.record, nameOf(index), math::Options{0, cancel}));
            // The summary must be made before the next line moves values away.
            c.summary = std::make_shared<const analysis::ValueSummary>(analysis::view(*values));
            c.values = std::move(values);
        } catch (const math::Cancelled&) {
            // Channels finished before the cancel are still returned; the one in progress is
            // dropped.
            return r;
        } catch (const std::exception& e) {
            // The failure stays with this channel and the loop goes on to the others.
            c.error = QString::fromStdString(e.what());
        }
        r.channels.emplace_back(index, std::move(c));
    }
    return r;
}

void MathPanel::finished(Result r) {
    QStringList errors;
    for (auto& [index, c] : r.channels) {
        // Kept only while the channel still holds that expression at that place.
        if (index >= channels_.size() || channels_[index].text != c.text) continue;
        if (!c.error.isEmpty()) errors << QString("%1 = %2: %3").arg(QString::fromStdString(nameOf(index)),
                                                                     QString::fromStdString(c.text), c.error);
        // The result may come from an overtaken record. Its own from goes with it, so valuesOf()
        // does not give it out for the newer one and recompute() still counts it as undone.
        channels_[index] = std::move(c);
    }
    fill();
    if (!errors.isEmpty()) {
        errorLabel->setText(errors.join("\n"));
        emit failed(errors.join("; "));
    }
    if (!r.channels.empty()) emit changed();
}

void MathPanel::fill() {
    const int row = list->currentRow();
    // Clearing the list and restoring the row would fire currentRowChanged, and its handler would
    // overwrite the expression being typed whenever a result arrives.
    const QSignalBlocker quiet(list);
    list->clear();
    for (std::size_t i = 0; i < channels_.size(); ++i) {
        const Channel& c = channels_[i];
        QString line = QString("%1 = %2").arg(QString::fromStdString(nameOf(i)), QString::fromStdString(c.text));
        if (c.values) line += QString("  (%1)").arg(QString::fromStdString(c.values->unit));
        if (!c.error.isEmpty()) line += "  - " + c.error;
        list->addItem(line);
    }
    // Restored by number, not by channel: after a removal the next channel is selected, or none if
    // the last one went.
    if (row >= 0 && row < list->count()) list->setCurrentRow(row);
    applyBtn->setEnabled(!channels_.empty());
    removeBtn->setEnabled(!channels_.empty());
    addBtn->setEnabled(static_cast<int>(channels_.size()) < kMax);
}

// ---- session state -------------------------------------------------------------

QJsonObject MathPanel::sessionState() const {
    // The texts in order are enough, since names follow from places and values are computed again.
    QJsonArray expressions;
    for (const Channel& c : channels_) expressions.append(QString::fromStdString(c.text));
    return {{"expressions", expressions}};
}

// The expressions replace those there, each computed on the record on show.
void MathPanel::restoreSessionState(const QJsonObject& state) {
    const QJsonValue expressions = state.value("expressions");
    // A state without the array leaves the present channels alone. Restored texts go through
    // add(), so one that does not parse is reported and skipped, and those beyond kMax are
    // refused.
    if (!expressions.isArray()) return;
    while (!channels_.empty()) remove(static_cast<int>(channels_.size()) - 1);
    for (const QJsonValue& e : expressions.toArray())
        if (e.isString()) add(e.toString());
}

#include "moc_math_panel.cpp"
