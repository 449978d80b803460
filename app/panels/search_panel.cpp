// The Search panel (see the header).
#include "app/panels/search_panel.h"

#include <QJsonObject>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <qcustomplot.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "acquisition/acquisition.h"
#include "acquisition/latest_job.h"
#include "analysis/measure.h"
#include "app/guard.h"
#include "app/panels/panel_state.h"
#include "render/hit_marks.h"

namespace search = analysis::search;

namespace {

// The conditions the panel offers: every row of the table, the decoded one
// on the Decode panel's annotations.
std::vector<const search::ConditionInfo*> offered() {
    // The constructor fills conditionBox from this same list, so an index of the box is an index
    // here. row() and restoreSessionState depend on the two orders being equal.
    std::vector<const search::ConditionInfo*> rows;
    for (const auto& row : search::conditions()) rows.push_back(&row);
    return rows;
}

// Tooltips that enableFields puts on a disabled control in place of its own.
const char* const kLogicLevels = "A logic channel is high or low: it takes no level or hysteresis";
const char* const kDecodedChannels = "The decoded condition looks through the Decode panel's annotations, whatever "
                                     "channels they came from";
const char* const kDecodedHunt = "The decoded condition needs the Decode panel's decode: it does not stop or filter "
                                 "continuous capture";

// What the argument box offers for a row: its choices, or examples of its value.
QStringList choicesFor(const search::ConditionInfo& row) {
    const QString argument = row.argument;
    // An argument of only lower-case letters and bars is a list of words: "rising|falling" becomes
    // two choices. Any other character marks a pattern for a value, and examples are then offered
    // by the row's key. An empty argument counts as words and gives one empty choice.
    bool words = true;
    for (QChar c : argument) words = words && (c.isLower() || c == '|');
    if (words) return argument.split('|');
    const std::string key = row.key;
    if (key == "pulse") return {">1us", "<20ns", "20ns:50ns"};
    if (key == "glitch") return {"<20ns", "<5ns", "<1us"};
    if (key == "timeout") return {"1ms", "100us", "10ms"};
    if (key == "decoded") return {"*"};
    // A key without examples gets one empty choice; the box is editable, so the value can still be
    // typed.
    return {QString()};
}

// A time with as many decimals as tell samples `dt` apart: "-2.750002 ms".
QString timeText(double t, double dt) {
    // The floor of one sample, or 1e-15 without a sample time, keeps log10 away from zero. With t
    // = 0 and dt = 2 ns the magnitude is 2e-9, the exponent -9 and the text "0.000 ns".
    const double magnitude = std::max(std::fabs(t), dt > 0 ? dt : 1e-15);
    int exponent = static_cast<int>(std::floor(std::log10(magnitude) / 3)) * 3;
    // The prefix table runs from 1e-15 to 1 in steps of a thousand, so the exponent is held to it:
    // the index below stays within 0 to 5, and long times stay in seconds.
    exponent = std::clamp(exponent, -15, 0);
    static const char* const kPrefixes[] = {"f", "p", "n", "\u00b5", "m", ""};
    const double scale = std::pow(10.0, exponent);
    // For -2.750002 ms at dt = 2 ns the scale is 1e-3, scale / dt is 500000, its logarithm about
    // 5.7, and so six decimals are written. At least three are written, and at most twelve.
    const int decimals = dt > 0 ? std::clamp(static_cast<int>(std::ceil(std::log10(scale / dt))), 3, 12) : 3;
    return QString::number(t / scale, 'f', decimals) + " " + QString::fromUtf8(kPrefixes[(exponent + 15) / 3]) + "s";
}

}  // namespace

SearchPanel::SearchPanel(QWidget* parent) : QWidget(parent) {
    conditionBox = new QComboBox(this);
    for (const auto* row : offered()) conditionBox->addItem(row->label, QString(row->key));
    conditionBox->setToolTip("What to look for");
    argumentBox = new QComboBox(this);
    argumentBox->setEditable(true);
    argumentBox->setToolTip("The condition's value: a direction, a width (<20ns, >1us, 20ns:50ns) or a time");
    channelBox = new QComboBox(this);
    channelBox->setToolTip("The channel searched");
    auto edit = [this](const QString& placeholder, const QString& tip) {
        auto* e = new QLineEdit(this);
        e->setPlaceholderText(placeholder);
        e->setToolTip(tip);
        e->setMaximumWidth(90);
        return e;
    };
    levelEdit = edit("auto", "The level, in the channel's unit (empty: half way between its two levels)");
    lowEdit = edit("auto", "The band's lower level, in the channel's unit");
    highEdit = edit("auto", "The band's upper level, in the channel's unit");
    hysteresisEdit = edit("auto", "The band around each level that noise must cross to count (empty: from the noise)");
    timeEdit = edit("0", "For at least this long (window)");
    textEdit = edit("*", "The annotation's text: * any run of characters, ? one, any case (empty: any text)");
    textEdit->setMaximumWidth(160);
    polarityBox = new QComboBox(this);
    polarityBox->addItems({"either", "positive", "negative"});
    polarityBox->setToolTip("Pulses above the signal (positive) or below it (negative); a window left above or below");

    countLabel = new QLabel("No record", this);
    previousBtn = new QPushButton("Previous", this);
    nextBtn = new QPushButton("Next", this);
    previousBtn->setToolTip("The hit before the current one (Shift+F3)");
    nextBtn->setToolTip("The hit after the current one (F3)");
    stopBox = new QCheckBox("Stop when found", this);
    stopBox->setToolTip("Continuous capture goes on until a record holds a hit, then stops with it on show");
    keepBox = new QCheckBox("Keep only records with hits", this);
    keepBox->setToolTip("Record to folder saves only the records that hold a hit");

    hitList = new QTableWidget(0, 4, this);
    hitList->setHorizontalHeaderLabels({"Start", "End", "Polarity", "Value"});
    hitList->verticalHeader()->setVisible(false);
    hitList->setSelectionBehavior(QAbstractItemView::SelectRows);
    hitList->setSelectionMode(QAbstractItemView::SingleSelection);
    hitList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    hitList->horizontalHeader()->setStretchLastSection(true);

    auto* form = new QGridLayout;
    form->addWidget(conditionBox, 0, 0, 1, 2);
    form->addWidget(argumentBox, 0, 2, 1, 2);
    form->addWidget(new QLabel("on", this), 0, 4);
    form->addWidget(channelBox, 0, 5);
    // Label and field pairs run three to a row below the first row. The fourth pair, Hysteresis,
    // starts at column 6 and so lands in grid row 2, columns 0 and 1.
    int column = 0;
    auto labelled = [&](const char* text, QWidget* w) {
        form->addWidget(new QLabel(text, this), 1 + column / 6, column % 6);
        form->addWidget(w, 1 + column / 6, column % 6 + 1);
        column += 2;
    };
    labelled("Level", levelEdit);
    labelled("Low", lowEdit);
    labelled("High", highEdit);
    labelled("Hysteresis", hysteresisEdit);
    labelled("For", timeEdit);
    labelled("Polarity", polarityBox);
    labelled("Text", textEdit);
    auto* nav = new QHBoxLayout;
    nav->addWidget(previousBtn);
    nav->addWidget(nextBtn);
    nav->addWidget(countLabel, 1);
    nav->addWidget(stopBox);
    nav->addWidget(keepBox);
    auto* box = new QVBoxLayout(this);
    box->addLayout(form);
    box->addLayout(nav);
    box->addWidget(hitList, 1);

    auto* nextKey = new QAction("Next hit", this);
    nextKey->setShortcut(QKeySequence(Qt::Key_F3));
    // With the window context F3 also works while the focus is in another part of the window, such
    // as the plot.
    nextKey->setShortcutContext(Qt::WindowShortcut);
    auto* previousKey = new QAction("Previous hit", this);
    previousKey->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F3));
    previousKey->setShortcutContext(Qt::WindowShortcut);
    // An action's shortcut takes effect only once the action belongs to a widget.
    addAction(nextKey);
    addAction(previousKey);
    connect(nextKey, &QAction::triggered, this, [this] { guarded([this] { next(); }); });
    connect(previousKey, &QAction::triggered, this, [this] { guarded([this] { previous(); }); });
    connect(nextBtn, &QPushButton::clicked, this, [this] { guarded([this] { next(); }); });
    connect(previousBtn, &QPushButton::clicked, this, [this] { guarded([this] { previous(); }); });
    connect(hitList, &QTableWidget::cellClicked, this, [this](int row, int) {
        guarded([&] { goTo(static_cast<std::size_t>(row)); });
    });

    // Edits are searched once the typing pauses; choices at once.
    coalesce_ = new QTimer(this);
    // While the panel is active with a record, conditionChanged starts this timer for typed and
    // chosen values alike, and each start begins the interval again. Five edits 100 ms apart give
    // one search, 300 ms after the last.
    coalesce_->setSingleShot(true);
    coalesce_->setInterval(300);
    connect(coalesce_, &QTimer::timeout, this, [this] { guarded([this] { search(); }); });
    connect(conditionBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this, [this] {
        guarded([this] {
            const auto rows = offered();
            const auto* row = rows.at(static_cast<std::size_t>(std::max(0, conditionBox->currentIndex())));
            // Clearing and refilling the box would each report a new text and run conditionChanged
            // on a half-filled list. Blocked, they leave the single call below.
            const QSignalBlocker quiet(argumentBox);
            argumentBox->clear();
            argumentBox->addItems(choicesFor(*row));
            conditionChanged();
        });
    });
    // textEdited reports the user's typing and not setText, so filling a field from code does not
    // count as an edit.
    for (QLineEdit* e : {levelEdit, lowEdit, highEdit, hysteresisEdit, timeEdit, textEdit})
        connect(e, &QLineEdit::textEdited, this, [this] { guarded([this] { conditionChanged(); }); });
    connect(argumentBox, &QComboBox::currentTextChanged, this, [this] { guarded([this] { conditionChanged(); }); });
    for (QComboBox* b : {channelBox, polarityBox})
        connect(b, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
                [this] { guarded([this] { conditionChanged(); }); });
    for (QCheckBox* b : {stopBox, keepBox})
        connect(b, &QCheckBox::toggled, this, [this] { guarded([this] { updateHunt(); }); });

    job_ = std::make_unique<LatestJob<Outcome>>(this);
    // The controls' own tips are noted before the first enableFields, which replaces the tip of a
    // control it disables and takes it back from here later.
    for (QWidget* w : std::initializer_list<QWidget*>{levelEdit, lowEdit, highEdit, hysteresisEdit, channelBox, stopBox, keepBox})
        tips_.emplace_back(w, w->toolTip());

    // The first condition's choices and controls.
    argumentBox->addItems(choicesFor(*offered().front()));
    // Glitch is chosen at the start where the table has it, and the change refills the argument
    // box. If it is already the first row no signal comes, which is why the first row's choices
    // were filled in before.
    const int glitch = conditionBox->findData(QString("glitch"));
    if (glitch >= 0) conditionBox->setCurrentIndex(glitch);
    fillChannels();
    conditionChanged();
}

// The job goes first: nothing it still searches reaches a half-destroyed panel.
SearchPanel::~SearchPanel() { job_.reset(); }

// Only the address is kept, so the acquisition must live as long as this panel can change its
// hunt. Boxes ticked before this call are passed on now, since updateHunt does nothing without an
// acquisition.
void SearchPanel::huntWith(Acquisition& acquisition) {
    acquisition_ = &acquisition;
    updateHunt();
}

void SearchPanel::attach(QCustomPlot* plot) {
    plot_ = plot;
    marks_ = new plot::HitMarks(plot);
    // The panel may have been switched on or off before it got a plot, so the new marks take over
    // that state.
    marks_->setVisible(active_);
}

void SearchPanel::decodeWith(Decode source) {
    decode_ = std::move(source);
    decodeChanged();
}

void SearchPanel::decodeChanged() {
    // Only the decoded condition reads the annotations; a new decode leaves the hits of every
    // other condition as they are.
    if (active_ && record_ && decoded()) search();
}

void SearchPanel::setRecord(std::shared_ptr<const Record> record) {
    record_ = std::move(record);
    foundText_.clear();  // said of the record before
    // The channels come before the fields: a new list can move the choice from an analogue to a
    // logic channel, which decides whether the level fields apply. fillChannels blocks the box's
    // signals, so enableFields has to be called here.
    fillChannels();
    enableFields();
    if (!record_ || (record_->channelCount() == 0 && record_->logic.empty())) {
        job_->cancel();  // the hits of the record before are not this one's
        hits_.clear();
        current_.reset();
        showHits();
        countLabel->setText("No record");
        return;
    }
    // An inactive panel does not search each record that arrives; setActive searches the latest
    // one when the panel is switched on.
    if (active_) search();
}

void SearchPanel::setActive(bool on) {
    active_ = on;
    setVisible(on);
    if (marks_) {
        marks_->setVisible(on);
        if (plot_) plot_->replot(QCustomPlot::rpQueuedReplot);
    }
    // Listeners get an empty list when the panel goes off, though hits_ is kept. When it comes on
    // they first get the spans the marks still hold, and the search below then replaces them.
    emit hitsChanged(on ? marks_ ? marks_->spans() : std::vector<std::pair<double, double>>()
                        : std::vector<std::pair<double, double>>());
    if (on && record_) search();
}

// The pause before a search counts as busy too, so whoever waits for the hits does not take the
// old ones for the result of an edit just made.
bool SearchPanel::busy() const { return job_->busy() || coalesce_->isActive(); }

std::string SearchPanel::channel() const { return channelBox->currentText().toStdString(); }

const search::ConditionInfo& SearchPanel::row() const {
    // A box with nothing selected has index -1, which is read as the first row.
    return *offered().at(static_cast<std::size_t>(std::max(0, conditionBox->currentIndex())));
}

bool SearchPanel::decoded() const { return row().kind == search::Kind::Decoded; }

// Builds the condition from the argument and the enabled fields, then has it checked as a whole.
// It reads unit_ for the levels, and both callers, updateHunt and search, catch InvalidCondition
// around it.
search::Condition SearchPanel::condition() const {
    search::Condition c = search::conditionFrom(row(), argumentBox->currentText().toStdString());
    auto level = [&](QLineEdit* e, const char* what) -> std::optional<double> {
        const std::string text = e->text().trimmed().toStdString();
        // A disabled field keeps its text for later but gives no value: a level typed for an
        // analogue channel is left out once a logic channel is chosen.
        if (text.empty() || !e->isEnabled()) return std::nullopt;
        return search::parseValue(text, unit_, what);
    };
    c.level = level(levelEdit, "Level");
    c.low = level(lowEdit, "Low");
    c.high = level(highEdit, "High");
    c.hysteresis = level(hysteresisEdit, "Hysteresis");
    const std::string time = timeEdit->text().trimmed().toStdString();
    if (timeEdit->isEnabled() && !time.empty()) c.time = search::parseSeconds(time, "For");
    if (polarityBox->isEnabled()) c.polarity = search::parsePolarity(polarityBox->currentText().toStdString(), "Polarity");
    if (textEdit->isEnabled()) c.text = textEdit->text().trimmed().toStdString();
    search::check(c);
    return c;
}

void SearchPanel::fillChannels() {
    QStringList names;
    if (record_) {
        for (std::size_t s = 0; s < record_->channelCount(); ++s) names << QString::fromStdString(record_->ch_list[s]);
        for (const std::string& name : record_->logic.names) names << QString::fromStdString(name);
    }
    // Without a record the usual four names are offered, so a hunt can be set up before the first
    // capture.
    if (names.isEmpty()) names = QStringList{"CH1", "CH2", "CH3", "CH4"};
    QStringList had;
    for (int i = 0; i < channelBox->count(); ++i) had << channelBox->itemText(i);
    // Records of a continuous capture mostly bring the same channels. Leaving the box alone then
    // keeps the choice and does not send the hunt again for each record.
    if (had == names) return;
    const QString chosen = channelBox->currentText();
    const QSignalBlocker quiet(channelBox);
    channelBox->clear();
    channelBox->addItems(names);
    // The choice is kept by name, not by position. If the new record has no such channel, the box
    // stays on its first entry.
    if (names.contains(chosen)) channelBox->setCurrentText(chosen);
    // The box's signals were blocked, so the hunt is told here of a channel that may have changed.
    updateHunt();
}

// Returns the analogue slot and the logic index of the chosen channel, at most one of them 0 or
// more: {2, -1} is the third analogue channel, {-1, 0} the first logic one, {-1, -1} none.
// Analogue names are looked through first and win over an equal logic name.
std::pair<int, int> SearchPanel::chosen() const {
    if (!record_) return {-1, -1};
    const std::string name = channel();
    for (std::size_t s = 0; s < record_->channelCount(); ++s)
        if (record_->ch_list[s] == name) return {static_cast<int>(s), -1};
    return {-1, record_->logic.find(name)};
}

double SearchPanel::sampleDt() const {
    const auto [slot, logic] = chosen();
    if (slot >= 0) return analysis::timeBase(*record_, slot).dt;
    // Zero stands for no known sample time; timeText then writes three decimals.
    return logic >= 0 ? record_->logic.dt : 0;
}

void SearchPanel::conditionChanged() {
    enableFields();
    const search::ConditionInfo& r = row();
    const QString value = r.kind == search::Kind::Decoded ? QString("text") : QString(r.value);
    // The fourth column is headed by the condition's own value with a capital first letter, as
    // "text" becomes "Text". The table owns the new item and deletes the one it replaces.
    hitList->setHorizontalHeaderItem(3, new QTableWidgetItem(value.left(1).toUpper() + value.mid(1)));
    // The hunt is changed at once, so that a running capture does not go on with the old
    // condition. Only the panel's own search waits for the typing to pause.
    updateHunt();
    if (active_ && record_) coalesce_->start();
}

// A field that does not apply is disabled, and says why where the reason is
// not the condition itself (a logic channel's levels, the decoded condition's channel).
void SearchPanel::enableFields() {
    const search::ConditionInfo& r = row();
    const bool decodedRow = r.kind == search::Kind::Decoded;
    // The decoded condition takes no channel, so a logic channel left in the disabled box does not
    // count.
    const bool logic = !decodedRow && chosen().second >= 0;
    // Enables or disables a control and sets its tip: `why` while it is off and a reason is given,
    // otherwise the tip noted in the constructor.
    auto set = [this](QWidget* w, bool on, const char* why) {
        w->setEnabled(on);
        for (const auto& [widget, tip] : tips_)
            if (widget == w) w->setToolTip(on || !why ? tip : QString(why));
    };
    set(levelEdit, (r.params & search::kLevel) && !logic, logic ? kLogicLevels : nullptr);
    set(lowEdit, (r.params & search::kBand) && !logic, logic ? kLogicLevels : nullptr);
    set(highEdit, (r.params & search::kBand) && !logic, logic ? kLogicLevels : nullptr);
    set(hysteresisEdit, (r.params & search::kHysteresis) && !logic, logic ? kLogicLevels : nullptr);
    set(channelBox, !decodedRow, kDecodedChannels);
    set(stopBox, !decodedRow, kDecodedHunt);
    set(keepBox, !decodedRow, kDecodedHunt);
    timeEdit->setEnabled(r.params & search::kTime);
    polarityBox->setEnabled(r.params & search::kPolarity);
    textEdit->setEnabled(r.params & search::kText);
}

void SearchPanel::updateHunt() {
    if (!acquisition_) return;
    // The decoded condition disables both boxes without clearing them, so they can still be ticked
    // here. It is therefore tested on its own, and the hunt is taken away.
    if ((!stopBox->isChecked() && !keepBox->isChecked()) || decoded()) {
        acquisition_->setHunt(std::nullopt);
        return;
    }
    try {
        Acquisition::Hunt hunt;
        hunt.channel = channel();
        hunt.condition = condition();
        hunt.stop = stopBox->isChecked();
        hunt.keepOnlyHits = keepBox->isChecked();
        acquisition_->setHunt(std::move(hunt));
    } catch (const search::InvalidCondition&) {
        acquisition_->setHunt(std::nullopt);  // the count label says why once it searches
    }
}

void SearchPanel::search() {
    // Calls also come from setRecord, setActive and decodeChanged. The search below reads the
    // current fields, so an edit still waiting for its pause is covered and would only be searched
    // twice.
    coalesce_->stop();
    // Whatever runs is superseded: stopped, its result dropped.
    job_->cancel();
    if (!record_) return;
    const auto [slot, logic] = chosen();
    // No channel of the record has the chosen name. The decoded condition goes on, as it needs no
    // channel.
    if (slot < 0 && logic < 0 && !decoded()) return;
    // Set before condition() is called, which reads the level fields in this unit.
    unit_ = slot >= 0 ? record_->vunit[static_cast<std::size_t>(slot)] : std::string();  // a logic level has none
    search::Condition c;
    try {
        c = condition();
    } catch (const search::InvalidCondition& e) {
        showNothing(e.what());
        return;
    }
    // showHits formats the hits by the condition that was searched, which is noted here because
    // the box may have moved on by the time they arrive.
    shownRow_ = &search::infoOf(c);
    if (c.kind == search::Kind::Decoded) {
        searchDecoded(c);
        return;
    }
    countLabel->setText("Searching...");
    // The job holds its own share of the record and copies of the rest, and touches no member, so
    // setRecord may replace record_ while it runs. The second function passes the outcome to
    // finished.
    job_->request(
        [record = record_, slot = slot, logic = logic, c](const std::atomic<bool>& stop) {
            Outcome out;
            try {
                search::Options o;
                o.stop = &stop;
                // A slot below 0 means a logic index of 0 or more here, since the decoded
                // condition and a missing channel have returned already, so the cast below is
                // valid.
                out.result = slot >= 0 ? search::find(*record, slot, c, o)
                                       : search::find(record->logic, static_cast<std::size_t>(logic), c, o);
            } catch (const std::exception& e) {
                // The failure travels as text in the outcome; finished shows it instead of a
                // count.
                out.failure = e.what();
            }
            return out;
        },
        [this](Outcome outcome) { guarded([&] { finished(std::move(outcome)); }); });
}

// The Decode panel's annotations matched off the GUI thread; a decode still
// running is waited for (decodeChanged searches again when it ends).
void SearchPanel::searchDecoded(const search::Condition& c) {
    // Both functions of decode_ may be unset, so each is tested before its call; without a source
    // of annotations the list stays empty and the panel says there is no decode.
    if (decode_.running && decode_.running()) {
        showNothing("Waiting for the decode...");
        return;
    }
    std::vector<search::Annotation> annotations;
    if (decode_.annotations) annotations = decode_.annotations();
    if (annotations.empty()) {
        showNothing("No decode: decode the record in the Decode panel first");
        return;
    }
    // This has to come before the request, whose capture moves the annotations away.
    offerClasses(annotations);
    countLabel->setText("Searching...");
    job_->request(
        [annotations = std::move(annotations), c](const std::atomic<bool>& stop) {
            Outcome out;
            for (std::size_t i = 0; i < annotations.size(); ++i) {
                // The stop flag is read at index 0, 4096, 8192 and so on, which costs little and
                // still ends a long list early.
                if (i % 4096 == 0 && stop) break;
                if (auto h = search::annotationHit(c, annotations[i])) out.result.hits.push_back(std::move(*h));
            }
            // Hits in time order, as Next and Previous walk them (stacked decoders interleave).
            std::stable_sort(out.result.hits.begin(), out.result.hits.end(),
                             [](const search::Hit& a, const search::Hit& b) { return a.start < b.start; });
            return out;
        },
        [this](Outcome outcome) { guarded([&] { finished(std::move(outcome)); }); });
}

// The decode's classes as the argument's choices, beside "*" (what is typed stays).
void SearchPanel::offerClasses(const std::vector<search::Annotation>& annotations) {
    QStringList classes{"*"};
    std::set<std::string> seen;
    // insert tells whether the class is new, so each is offered once, in the order of first
    // appearance.
    for (const search::Annotation& a : annotations)
        if (seen.insert(a.cls).second) classes << QString::fromStdString(a.cls);
    QStringList had;
    for (int i = 0; i < argumentBox->count(); ++i) had << argumentBox->itemText(i);
    if (had == classes) return;
    // The refill would otherwise count as a change of condition and start another search from
    // within this one.
    const QSignalBlocker quiet(argumentBox);
    // Read before clear(), which also empties the text being edited.
    const QString typed = argumentBox->currentText();
    argumentBox->clear();
    argumentBox->addItems(classes);
    argumentBox->setCurrentText(typed);
}

void SearchPanel::showNothing(const QString& why) {
    hits_.clear();
    current_.reset();
    showHits();
    // Written last, because showHits puts its own count into the same label.
    countLabel->setText(why);
}

void SearchPanel::finished(Outcome outcome) {
    if (!outcome.failure.empty()) {
        hits_.clear();
        current_.reset();
        showHits();
        countLabel->setText(QString::fromStdString(outcome.failure));
        return;
    }
    hits_ = std::move(outcome.result.hits);
    // The index belonged to the list just replaced.
    current_.reset();
    showHits();
    // showFound set this flag when the found record's hits were not there yet. It works once, so
    // later searches leave the view where it is.
    if (zoomToFirst_ && !hits_.empty()) {
        zoomToFirst_ = false;
        goTo(0);
    }
}

void SearchPanel::showHits() {
    const std::size_t n = hits_.size();
    QString count = n == 0 ? QString("No hit") : n == 1 ? QString("1 hit") : QString("%1 hits").arg(n);
    if (!foundText_.isEmpty()) count = foundText_ + ": " + count;
    countLabel->setText(count);
    previousBtn->setEnabled(n > 0);
    nextBtn->setEnabled(n > 0);
    // The table lists at most kListedHits rows, while the count, the marks, Next and Previous
    // cover every hit.
    const int rows = static_cast<int>(std::min<std::size_t>(n, kListedHits));
    // Painting is held back while the rows are replaced, so a long list is drawn once and not cell
    // by cell.
    hitList->setUpdatesEnabled(false);
    hitList->clearContents();
    hitList->setRowCount(rows);
    const double dt = sampleDt();
    for (int i = 0; i < rows; ++i) {
        const search::Hit& h = hits_[static_cast<std::size_t>(i)];
        hitList->setItem(i, 0, new QTableWidgetItem(timeText(h.start, dt)));
        hitList->setItem(i, 1, new QTableWidgetItem(timeText(h.end, dt)));
        const bool text = shownRow_ && shownRow_->kind == search::Kind::Decoded;
        hitList->setItem(i, 2, new QTableWidgetItem(text ? "" : search::polarityName(h.polarity, shownRow_ ? shownRow_->kind : search::Kind::Pulse)));
        QString value;
        // Decoded hits show their text. Other conditions show a number, in seconds or in the
        // channel's unit as the row says, and a row whose value has an empty name leaves the cell
        // empty.
        if (text)
            value = QString::fromStdString(h.text);
        else if (shownRow_ && *shownRow_->value)
            value = QString::fromStdString(shownRow_->valueUnit == analysis::Unit::Seconds ? analysis::formatSi(h.value, "s")
                                                                                           : analysis::formatSi(h.value, unit_));
        hitList->setItem(i, 3, new QTableWidgetItem(value));
    }
    if (rows > 0)  // the times as wide as they are written, so none is cut off
        for (int column : {0, 1})
            hitList->setColumnWidth(column, hitList->fontMetrics().horizontalAdvance(hitList->item(0, column)->text()) + 24);
    hitList->setUpdatesEnabled(true);
    std::vector<std::pair<double, double>> spans;
    spans.reserve(n);
    for (const auto& h : hits_) spans.emplace_back(h.start, h.end);
    if (marks_) {
        marks_->setSpans(spans);
        // The spans come first, since the current index refers to the new list.
        marks_->setCurrent(current_);
        if (plot_) plot_->replot(QCustomPlot::rpQueuedReplot);
    }
    emit hitsChanged(spans);
}

void SearchPanel::next() {
    if (hits_.empty()) return;
    // After the current hit, or the first one after the middle of the view.
    std::size_t i = 0;
    if (current_) {
        // Wraps round: with three hits, index 2 is followed by 0.
        i = (*current_ + 1) % hits_.size();
    } else if (plot_) {
        const double centre = plot_->xAxis->range().center();
        // The binary search needs the hits in order of their start. With starts at 1, 2 and 3 ms
        // and the view centred on 2 ms it finds the one at 3 ms. Past the last start it gives 3,
        // and 3 % 3 leads back to the first.
        i = static_cast<std::size_t>(std::upper_bound(hits_.begin(), hits_.end(), centre,
                                                      [](double t, const search::Hit& h) { return t < h.start; }) -
                                     hits_.begin()) % hits_.size();
    }
    goTo(i);
}

void SearchPanel::previous() {
    if (hits_.empty()) return;
    std::size_t i = hits_.size() - 1;
    if (current_) {
        // Adding the size less one steps back without an unsigned value falling below zero: from
        // index 0 of three hits, (0 + 2) % 3 is 2, the last.
        i = (*current_ + hits_.size() - 1) % hits_.size();
    } else if (plot_) {
        const double centre = plot_->xAxis->range().center();
        const auto after = std::lower_bound(hits_.begin(), hits_.end(), centre,
                                            [](const search::Hit& h, double t) { return h.start < t; });
        // `after` is the first hit starting at or after the centre, so the one before it starts
        // strictly earlier: starts of 1, 2 and 3 ms with the centre at 2 ms give the hit at 1 ms.
        // If none is earlier, the last hit is taken.
        i = after == hits_.begin() ? hits_.size() - 1 : static_cast<std::size_t>(after - hits_.begin()) - 1;
    }
    goTo(i);
}

std::pair<double, double> SearchPanel::spanAround(const search::Hit& h) const {
    // The sample time gives a very short hit some surroundings: at 1 ns a 2 ns hit gets a view of
    // 40 ns instead of 10 ns, while a 1 us hit gets 5 us.
    const double dt = sampleDt();
    // The hit in the middle fifth of the view, at least forty samples wide.
    const double width = std::max((h.end - h.start) * 5, 40 * dt);
    const double centre = (h.start + h.end) / 2;
    return {centre - width / 2, centre + width / 2};
}

void SearchPanel::goTo(std::size_t i) {
    if (i >= hits_.size()) return;
    current_ = i;
    const search::Hit& h = hits_[i];
    const QString which = QString("Hit %1 of %2").arg(i + 1).arg(hits_.size());
    countLabel->setText(foundText_.isEmpty() ? which : foundText_ + ": " + which.toLower());
    // A hit beyond the listed rows has no row to select. The old selection is cleared, so that the
    // table does not point at another hit, and the plot still goes to the hit.
    if (i < static_cast<std::size_t>(hitList->rowCount())) {
        const QSignalBlocker quiet(hitList);
        hitList->selectRow(static_cast<int>(i));
        hitList->scrollToItem(hitList->item(static_cast<int>(i), 0));
    } else {
        hitList->clearSelection();
    }
    if (marks_) marks_->setCurrent(current_);
    const auto [t0, t1] = spanAround(h);
    // The panel does not move the plot's axis itself; it asks for the span and leaves the zoom to
    // whoever is connected.
    emit zoomRequested(t0, t1);
}

// Call this after setRecord has been given the found record, because setRecord clears foundText_.
// The first hit is shown by finished if the search is still to end, or right here if its hits are
// in.
void SearchPanel::showFound(long records, double seconds) {
    foundText_ = QString::fromStdString(search::foundText(records, seconds));
    countLabel->setText(foundText_);
    zoomToFirst_ = true;
    // The found record's own search may be done already.
    if (!job_->busy() && !hits_.empty()) {
        // The hits are here already, so the flag is taken back; left set, it would make the next
        // search jump to its first hit.
        zoomToFirst_ = false;
        showHits();
        goTo(0);
    }
}

// ---- session state -------------------------------------------------------------

QJsonObject SearchPanel::sessionState() const {
    // The condition is stored by its key, so it is found again even if the table's order changes.
    // The fields are stored as typed, disabled ones included, so an empty field stays empty.
    // restoreSessionState reads these same names.
    return {{"condition", conditionBox->currentData().toString()},
            {"argument", argumentBox->currentText()},
            {"channel", channelBox->currentText()},
            {"level", levelEdit->text()},
            {"low", lowEdit->text()},
            {"high", highEdit->text()},
            {"hysteresis", hysteresisEdit->text()},
            {"time", timeEdit->text()},
            {"polarity", panelstate::choice(polarityBox)},
            {"text", textEdit->text()},
            {"stopWhenFound", stopBox->isChecked()},
            {"keepOnlyHits", keepBox->isChecked()}};
}

// The condition first (it offers its own arguments), then its values; one
// search follows, with all of them.
void SearchPanel::restoreSessionState(const QJsonObject& state) {
    {
        const QSignalBlocker quiet(conditionBox);
        const int at = conditionBox->findData(state.value("condition").toString());
        // findData gives -1 for a key that is missing or unknown, and the present condition then
        // stays.
        if (at >= 0 && at != conditionBox->currentIndex()) {
            conditionBox->setCurrentIndex(at);
            // The condition box's own handler, which would refill the arguments, is blocked here,
            // so the same refill is done by hand.
            const QSignalBlocker quietArgument(argumentBox);
            argumentBox->clear();
            argumentBox->addItems(choicesFor(*offered().at(static_cast<std::size_t>(at))));
        }
    }
    {
        const QSignalBlocker quiet(argumentBox);
        panelstate::restoreChoice(argumentBox, state.value("argument"));
    }
    {
        const QSignalBlocker quiet(channelBox);
        panelstate::restoreChoice(channelBox, state.value("channel"));
    }
    // The text fields need no blocker, as they are connected to textEdited.
    panelstate::restoreText(levelEdit, state.value("level"));
    panelstate::restoreText(lowEdit, state.value("low"));
    panelstate::restoreText(highEdit, state.value("high"));
    panelstate::restoreText(hysteresisEdit, state.value("hysteresis"));
    panelstate::restoreText(timeEdit, state.value("time"));
    panelstate::restoreText(textEdit, state.value("text"));
    {
        const QSignalBlocker quiet(polarityBox);
        panelstate::restoreChoice(polarityBox, state.value("polarity"));
    }
    {
        const QSignalBlocker quietStop(stopBox), quietKeep(keepBox);
        panelstate::restoreCheck(stopBox, state.value("stopWhenFound"));
        panelstate::restoreCheck(keepBox, state.value("keepOnlyHits"));
    }
    // Does once what the blocked signals would have done one by one: sets the fields for the
    // restored condition, updates the hunt from the two check boxes, and starts the timer for a
    // single search if the panel is active with a record.
    conditionChanged();
}
