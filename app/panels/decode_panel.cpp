/*
 * Turns the user's choice of decoder, stacked decoder, channels, options and threshold into a
 * decode::Request, and shows the annotations that come back in a filtered table and on a plot
 * track. DecodeJobs fetches the request through requestFor and answers by signals; batches wait in
 * incoming_, and a timer moves them in slices into items_. Table model, sort order and track read
 * that one vector by index, so it grows at its end and is emptied inside a model reset. A new run
 * or record calls abandon before clearResults, so that no queued batch lands in the emptied list.
 * Choices need the catalogue, which loads late; a session restored earlier waits in pendingState_.
 */
#include "app/panels/decode_panel.h"

#include <QAbstractTableModel>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSortFilterProxyModel>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <qcustomplot.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "acquisition/decode_jobs.h"
#include "analysis/measure.h"
#include "app/guard.h"
#include "app/panels/decode_track.h"
#include "render/waveform_plot.h"

// The annotations as a table: start, length, decoder, class and text.
class DecodePanel::Model : public QAbstractTableModel {
public:
    // Keeps a pointer to the panel's vector, not a copy, so a change to the vector reaches the
    // views only when it is announced through appended or reset.
    Model(const std::vector<decode::Annotation>* items, QObject* parent) : QAbstractTableModel(parent), items_(items) {}

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(items_->size());
    }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 5; }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
        static const char* names[] = {"Start", "Length", "Decoder", "Class", "Text"};
        return section >= 0 && section < 5 ? QString(names[section]) : QVariant();
    }
    QVariant data(const QModelIndex& index, int role) const override {
        // An index past the end gets an empty value, since the vector can be shorter than the row
        // an index was made for.
        if (!index.isValid() || static_cast<std::size_t>(index.row()) >= items_->size()) return {};
        const decode::Annotation& a = (*items_)[static_cast<std::size_t>(index.row())];
        // The cell shows the first text alone; the tooltip joins them all, so the longer or
        // shorter wordings can still be read.
        if (role == Qt::ToolTipRole) {
            QStringList texts;
            for (const auto& t : a.texts) texts << QString::fromStdString(t);
            return texts.join(" | ");
        }
        if (role == Qt::TextAlignmentRole && index.column() < 2) return int(Qt::AlignRight | Qt::AlignVCenter);
        if (role != Qt::DisplayRole) return {};
        switch (index.column()) {
            case 0: return QString::fromStdString(analysis::formatSi(a.start, "s"));
            case 1: return QString::fromStdString(analysis::formatSi(a.end - a.start, "s"));
            case 2: return QString::fromStdString(a.decoder);
            case 3: return QString::fromStdString(a.cls);
            default: return text(a);
        }
    }
    static QString text(const decode::Annotation& a) {
        return a.texts.empty() ? QString() : QString::fromStdString(a.texts.front());
    }
    // Whether any text, the class or the decoder of row `row` holds `needle`.
    bool matches(int row, const QString& needle) const {
        // Takes a row of items_, not of the sorted table, and doesn't check its range.
        const decode::Annotation& a = (*items_)[static_cast<std::size_t>(row)];
        auto has = [&](const std::string& s) { return QString::fromStdString(s).contains(needle, Qt::CaseInsensitive); };
        // A class or decoder by its whole name ("rx-data" is not rx-data-bits); the texts by any part.
        auto named = [&](const std::string& s) { return QString::fromStdString(s).compare(needle, Qt::CaseInsensitive) == 0; };
        return named(a.cls) || named(a.decoder) || std::any_of(a.texts.begin(), a.texts.end(), has);
    }
    // Call it after the new items are at the end of the vector, with the size from before. With
    // first = 2000 and 3500 items now, rows 2000 to 3499 are announced. If nothing was added it
    // returns, because an insertion needs at least one row.
    void appended(std::size_t first) {
        if (items_->size() <= first) return;
        beginInsertRows(QModelIndex(), static_cast<int>(first), static_cast<int>(items_->size()) - 1);
        endInsertRows();
    }
    // The change has to run between begin and end: the views drop their indexes and row counts
    // around it, and would otherwise keep rows of a vector already emptied.
    void reset(const std::function<void()>& change) {
        beginResetModel();
        change();
        endResetModel();
    }

private:
    const std::vector<decode::Annotation>* items_;
};

namespace {

// A role box's item data: the analog slot, or this plus the logic channel's index.
constexpr int kLogicItem = 1000;

// The list's filter (the needle in any text, the class or the decoder) and
// order (by start: the decoders report an annotation when it ends, so a long
// one comes after the short ones inside it).
class Filter : public QSortFilterProxyModel {
public:
    using QSortFilterProxyModel::QSortFilterProxyModel;
    // An unset accepts lets all rows through, but before is called unchecked, so it must be set
    // before the filter sorts. Both get rows of the source model, which are indexes into items_.
    std::function<bool(int row)> accepts;
    std::function<bool(int a, int b)> before;
    void refilter() { invalidateFilter(); }

protected:
    bool filterAcceptsRow(int row, const QModelIndex&) const override { return !accepts || accepts(row); }
    bool lessThan(const QModelIndex& a, const QModelIndex& b) const override { return before(a.row(), b.row()); }
};

// Builds the track's rows from the bottom layer up: the rows a decoder declares, then one more,
// under the decoder's name, for the classes that none of them lists. With five classes and rows
// holding {0, 1} and {3}, the extra row gets {2, 4}, so those annotations have a row too.
std::vector<DecodeTrack::RowSpec> rowsOf(const decode::Stack& stack) {
    std::vector<DecodeTrack::RowSpec> rows;
    for (const decode::Layer& layer : stack) {
        const decode::DecoderInfo& d = decode::describe(layer.decoder);
        std::vector<bool> placed(d.annotations.size());
        for (const decode::AnnotationRow& r : d.rows) {
            rows.push_back({QString::fromStdString(r.desc), d.id, r.classes});
            for (int c : r.classes)
                if (c >= 0 && static_cast<std::size_t>(c) < placed.size()) placed[static_cast<std::size_t>(c)] = true;
        }
        std::vector<int> rest;
        for (std::size_t c = 0; c < placed.size(); ++c)
            if (!placed[c]) rest.push_back(static_cast<int>(c));
        if (!rest.empty()) rows.push_back({QString::fromStdString(d.name), d.id, rest});
    }
    return rows;
}

// The editor must be one that buildOptions made, a combo box or else a line edit; the static_cast
// relies on that. Typed text is trimmed, so stray blanks don't count as a change from the default.
QString optionText(const QWidget* editor) {
    if (const auto* box = qobject_cast<const QComboBox*>(editor)) return box->currentText();
    return static_cast<const QLineEdit*>(editor)->text().trimmed();
}

}  // namespace

// The widgets are made without a parent and get one when the layouts that hold them are installed.
// The track goes into no layout here, which is why ownTrack_ remembers it for the destructor.
DecodePanel::DecodePanel(QWidget* parent) : QWidget(parent) {
    decoderBox = new QComboBox;
    decoderBox->setToolTip("The protocol decoder that reads the channels.");
    decoderBox->setMinimumContentsLength(8);
    decoderBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    stackedBox = new QComboBox;
    stackedBox->setToolTip("A decoder that reads what the first one decodes (e.g. a flash chip's commands on SPI).");
    stackedBox->setMinimumContentsLength(8);
    stackedBox->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    thresholdEdit = new QLineEdit;
    thresholdEdit->setPlaceholderText("auto");
    thresholdEdit->setMaximumWidth(90);
    thresholdEdit->setToolTip("Where a channel turns from low to high, in its unit: V, or LOW:HIGH for a band of "
                              "hysteresis. Empty: half way between each channel's two levels, with 10 % of the swing "
                              "either side.");
    decodeBtn = new QPushButton("Decode");
    decodeBtn->setToolTip("Decode the record; each new record is then decoded too.");
    cancelBtn = new QPushButton("Cancel");
    cancelBtn->setEnabled(false);
    progress = new QProgressBar;
    // The bar counts in thousandths, the scale that received and finish write.
    progress->setRange(0, 1000);
    progress->setTextVisible(false);
    progress->setMaximumWidth(70);
    status = new QLabel;
    // A long message is cut at the panel's edge (its whole text in the tooltip), never widening the window.
    status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    status->setTextInteractionFlags(Qt::TextSelectableByMouse);
    filterEdit = new QLineEdit;
    filterEdit->setPlaceholderText("Search the annotations");
    filterEdit->setClearButtonEnabled(true);

    model_ = new Model(&items_, this);
    auto* filter = new Filter(this);
    filter->setSourceModel(model_);
    // Reads the search field afresh for each row, so a new needle takes effect with the next
    // refilter and needs no copy.
    filter->accepts = [this](int row) {
        const QString needle = filterEdit->text().trimmed();
        return needle.isEmpty() || model_->matches(row, needle);
    };
    // Equal starts fall back to the order of arrival, so the order is total and doesn't shift as
    // rows are added: rows 4 and 7 with the same first stay 4, then 7.
    filter->before = [this](int a, int b) {
        const decode::Annotation &x = items_[static_cast<std::size_t>(a)], &y = items_[static_cast<std::size_t>(b)];
        return x.first != y.first ? x.first < y.first : a < b;
    };
    // The column number has no effect on the order, since lessThan compares rows alone. Once this
    // has been called, the proxy sorts rows in as they arrive.
    filter->sort(0);
    filter_ = filter;
    list = new QTableView;
    list->setModel(filter_);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->verticalHeader()->hide();
    list->verticalHeader()->setDefaultSectionSize(18);
    list->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    list->horizontalHeader()->setStretchLastSection(true);
    list->setWordWrap(false);
    list->setToolTip("Click an annotation to zoom the plot to it.");
    // Low enough for the dock to share a 1280 x 800 screen with the plot; it scrolls.
    list->setMinimumHeight(36);

    track = new DecodeTrack;
    ownTrack_ = track;

    // One row for the choice, the buttons and the outcome; under it the roles
    // and options (scrolled) beside the list: the dock is wide and low.
    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel("Decoder"));
    top->addWidget(decoderBox);
    top->addWidget(new QLabel("Stacked"));
    top->addWidget(stackedBox);
    top->addWidget(new QLabel("Threshold"));
    top->addWidget(thresholdEdit);
    top->addWidget(decodeBtn);
    top->addWidget(cancelBtn);
    top->addWidget(progress);
    top->addWidget(status, 1);
    roleGrid_ = new QGridLayout;
    optionGrid_ = new QGridLayout;
    auto* optionsArea = new QWidget;
    auto* optionsBox = new QVBoxLayout(optionsArea);
    optionsBox->setContentsMargins(0, 0, 4, 0);
    optionsBox->addLayout(roleGrid_);
    optionsBox->addLayout(optionGrid_);
    optionsBox->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setWidget(optionsArea);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMinimumHeight(40);
    auto* found = new QVBoxLayout;
    found->addWidget(filterEdit);
    found->addWidget(list, 1);
    auto* below = new QHBoxLayout;
    below->addWidget(scroll, 2);
    below->addLayout(found, 3);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    found->setSpacing(2);
    layout->addLayout(top);
    layout->addLayout(below, 1);

    // A single shot of 0 ms fires once the event loop gets round to it. Each slice of annotations
    // is thus a turn of its own, with painting and input handled in between.
    drain_ = new QTimer(this);
    drain_->setSingleShot(true);
    drain_->setInterval(0);
    connect(drain_, &QTimer::timeout, this, [this] { guarded([this] { drain(); }); });
    jobs_ = new DecodeJobs(this);
    connect(jobs_, &DecodeJobs::received, this,
            [this](std::vector<decode::Annotation> batch, std::uint64_t done, std::uint64_t total) {
                guarded([&] { received(std::move(batch), done, total); });
            });
    connect(jobs_, &DecodeJobs::ended, this,
            [this](std::vector<decode::Annotation> batch, bool stopped, const QString& failure) {
                guarded([&] { ended(std::move(batch), stopped, failure); });
            });
    // The jobs call back for the settings, so the request holds what the widgets say at that
    // moment. The record isn't needed as an argument because the role boxes already list its
    // channels.
    jobs_->requestFor = [this](const Record&) { return request(); };
    connect(jobs_, &DecodeJobs::starting, this, [this](const decode::Request& q) { guarded([&] { started(q); }); });
    // A refused request never reaches finish, so finished is emitted here; whoever waits for the
    // signal would otherwise hang.
    connect(jobs_, &DecodeJobs::refused, this, [this](const QString& message) {
        guarded([&] {
            fail(message);
            emit finished();
        });
    });
    connect(jobs_, &DecodeJobs::catalogueLoaded, this,
            [this](const std::vector<decode::DecoderInfo>* all, const QString& failure) {
                guarded([&] {
                    // A null list means that loading failed. catalogue_ then stays as it was, and
                    // a session still waiting in pendingState_ is kept.
                    if (!all) {
                        fail(failure);
                        emit finished();
                        return;
                    }
                    loaded(all);
                });
            });
    filterDelay_ = new QTimer(this);
    filterDelay_->setSingleShot(true);
    filterDelay_->setInterval(200);
    connect(filterDelay_, &QTimer::timeout, this, [filter] { guarded([&] { filter->refilter(); }); });
    // Typing runs the filter once it pauses: a long list is not searched per key.
    connect(filterEdit, &QLineEdit::textChanged, this, [this] { filterDelay_->start(); });
    connect(decoderBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this] { guarded([this] { decoderChosen(); }); });
    connect(stackedBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this] { guarded([this] { stackedChosen(); }); });
    connect(decodeBtn, &QPushButton::clicked, this, [this] { guarded([this] { jobs_->ask(); }); });
    connect(cancelBtn, &QPushButton::clicked, this, [this] { guarded([this] { cancel(); }); });
    // The table's rows are sorted and filtered while items_ is in order of arrival, so the index
    // is mapped back first: the top row may well be item 7.
    auto pick = [this](const QModelIndex& index) {
        guarded([&] {
            const QModelIndex source = filter_->mapToSource(index);
            if (source.isValid()) showItem(static_cast<std::size_t>(source.row()));
        });
    };
    connect(list, &QTableView::clicked, this, pick);
    connect(list, &QTableView::activated, this, pick);
    connect(track, &DecodeTrack::clicked, this, [this](std::size_t item) {
        guarded([&] {
            showItem(item);
            // The item may be filtered out of the table. The mapped index is then invalid, and the
            // plot moves without a row being selected.
            const QModelIndex at = filter_->mapFromSource(model_->index(static_cast<int>(item), 0));
            if (at.isValid()) list->selectRow(at.row());
        });
    });
    hide();
}

// A decode still running stops after its chunk on its own thread; what it
// sends afterwards goes nowhere. The jobs go first.
DecodePanel::~DecodePanel() {
    // As a child of the panel it would otherwise be deleted by the QObject base, after the panel's
    // own members are gone, while its callbacks still refer to them.
    delete jobs_;
    // A track that was given a parent is left for that parent to delete.
    if (ownTrack_ && !ownTrack_->parent()) delete ownTrack_.data();
}

void DecodePanel::attach(QCustomPlot* plot) {
    plot_ = plot;
    track->attach(plot);
}

void DecodePanel::setRecord(std::shared_ptr<const Record> record) {
    // What was decoded belongs to the record before: the running decode and its results go.
    abandon();
    record_ = std::move(record);
    clearResults();
    // Refills the role boxes by channel name, so the choices carry over to a record that has
    // channels of the same names.
    fillChannels();
    // What the status said was of the record before (or of none): a decode
    // this record starts says its own.
    if (!record_) {
        status->setText("No record");
    } else if (catalogue_) {
        // Takes away the red and the tooltip that an earlier fail may have left.
        status->setStyleSheet(QString());
        status->setToolTip(QString());
        status->setText("Pick the channels and Decode.");
    }
    // Comes last because it may start a decode: request reads the role boxes, which must list this
    // record's channels by then, and the message of that decode must replace the one set above.
    jobs_->setRecord(record_);
}

void DecodePanel::setActive(bool on) {
    active_ = on;
    setVisible(on);
    track->setOn(on);
    if (!on) {
        // Noted before abandon clears running_, because the jobs are told below whether a decode
        // was cut short. The annotations that had already arrived stay in the list, as
        // clearResults isn't called.
        const bool cutShort = running_;
        if (cutShort) {
            abandon();
            status->setText("cancelled: the panel was closed");
        }
        jobs_->setOff(cutShort);
        return;
    }
    if (!catalogue_ && !jobs_->loading()) status->setText("loading the decoders\u2026");
    jobs_->setOn();
}

// running_ holds until finish, so the panel counts as busy while the last annotations are still
// moving into the list, even though the jobs are done.
bool DecodePanel::busy() const { return running_ || jobs_->loading(); }

void DecodePanel::loaded(const std::vector<decode::DecoderInfo>* all) {
    // Must be set before decoderChosen below, which returns at once without a catalogue.
    catalogue_ = all;
    {
        // Clearing and filling the box changes its index and would run decoderChosen midway; it is
        // called once by hand when the list is complete.
        const QSignalBlocker quiet(decoderBox);
        decoderBox->clear();
        for (const decode::DecoderInfo& d : *all) {
            // A decoder that doesn't read logic can't be the bottom layer. It may still turn up in
            // stackedBox, which is filled from the whole catalogue.
            if (!d.takesLogic()) continue;
            decoderBox->addItem(QString::fromStdString(d.id + "  " + d.name), QString::fromStdString(d.id));
            decoderBox->setItemData(decoderBox->count() - 1, QString::fromStdString(d.longname + "\n" + d.desc),
                                    Qt::ToolTipRole);
        }
        const int uart = decoderBox->findData("uart");
        decoderBox->setCurrentIndex(uart >= 0 ? uart : 0);
    }
    decoderChosen();
    status->setText(record_ ? "Pick the channels and Decode." : "No record");
    // Waits until the boxes are filled, because applyState looks the decoders up in them. The
    // state is cleared before it is applied, since sessionState returns a pending one in place of
    // the live settings.
    if (pendingState_) {
        const QJsonObject state = *pendingState_;
        pendingState_.reset();
        applyState(state);
    }
    emit finished();
}

// Returns false if the decoder is unknown, or if the stacked one is unknown or can't read the
// first one's output. In the second case the first decoder has already been switched, with its
// roles and options reset.
bool DecodePanel::choose(const std::string& decoder, const std::string& stacked) {
    const int at = decoderBox->findData(QString::fromStdString(decoder));
    if (at < 0) return false;
    decoderBox->setCurrentIndex(at);
    decoderChosen();  // also when it was already chosen: the roles and options start anew
    // Entry 0 is "(none)", so an empty name chooses no stacked decoder.
    const int on = stacked.empty() ? 0 : stackedBox->findData(QString::fromStdString(stacked));
    if (on < 0) return false;
    stackedBox->setCurrentIndex(on);
    return true;
}

// Starts the setup anew for the chosen decoder: fills the list of decoders that can stack on it,
// sets the default channels, then rebuilds role boxes and option editors. Channels and options set
// before are lost.
void DecodePanel::decoderChosen() {
    if (!catalogue_ || decoderBox->currentIndex() < 0) return;
    const decode::DecoderInfo& d = decode::describe(decoderBox->currentData().toString().toStdString());
    {
        const QSignalBlocker quiet(stackedBox);
        stackedBox->clear();
        stackedBox->addItem("(none)", QString());
        for (const decode::DecoderInfo& up : *catalogue_) {
            // A decoder fits when at least one of its inputs is among the outputs of the chosen
            // one.
            const bool fits = std::any_of(up.inputs.begin(), up.inputs.end(), [&](const std::string& in) {
                return std::find(d.outputs.begin(), d.outputs.end(), in) != d.outputs.end();
            });
            if (fits) stackedBox->addItem(QString::fromStdString(up.id + "  " + up.name), QString::fromStdString(up.id));
        }
    }
    // Roles in order take CH1, CH2, ...: the required ones, or the first of a
    // decoder whose channels are all optional.
    wanted_.clear();
    int next = 1;
    for (const decode::ChannelInfo& c : d.channels)
        if (c.required) wanted_[c.id] = QString("CH%1").arg(next++);
    if (wanted_.empty() && !d.channels.empty()) wanted_[d.channels.front().id] = "CH1";
    buildRoles();
    buildOptions();
}

// The editors of both layers are made again, so values entered for the first decoder go back to
// their defaults as well.
void DecodePanel::stackedChosen() { buildOptions(); }

// Replaces the labels and boxes with a pair for each channel of the decoder. Old widgets go by
// deleteLater, so one that is still handling an event isn't destroyed under it, while roleBoxes is
// cleared at once so that nothing reads them again.
void DecodePanel::buildRoles() {
    for (auto& [role, box] : roleBoxes) box->deleteLater();
    roleBoxes.clear();
    // takeAt hands the layout item over, so it is deleted here; the widget inside is separate.
    // Boxes already marked above are marked twice, which Qt allows.
    while (QLayoutItem* item = roleGrid_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    const decode::DecoderInfo& d = decode::describe(decoderBox->currentData().toString().toStdString());
    int k = 0;
    for (const decode::ChannelInfo& c : d.channels) {
        auto* label = new QLabel(QString::fromStdString(c.id) + (c.required ? "*" : ""));
        label->setToolTip(QString::fromStdString(c.name + ": " + c.desc) + (c.required ? " (required)" : " (optional)"));
        auto* box = new QComboBox;
        box->setToolTip(label->toolTip());
        const std::string role = c.id;
        // activated fires for a user's choice only, so refilling the boxes doesn't overwrite
        // wanted_. Picking "-" stores an empty name, which also keeps fillChannels from matching
        // the role by name.
        connect(box, QOverload<int>::of(&QComboBox::activated), this, [this, box, role] {
            guarded([&] { wanted_[role] = box->currentData().toInt() >= 0 ? box->currentText() : QString(); });
        });
        roleBoxes[c.id] = box;
        roleGrid_->addWidget(label, k / 2, (k % 2) * 2);
        roleGrid_->addWidget(box, k / 2, (k % 2) * 2 + 1);
        ++k;
    }
    fillChannels();
}

// Each role's list holds the record's channels; the channel wanted for it is
// chosen when the record has it.
void DecodePanel::fillChannels() {
    for (auto& [role, box] : roleBoxes) {
        const QSignalBlocker quiet(box);
        box->clear();
        box->addItem("-", -1);
        if (record_) {
            // An item's data tells the kinds apart: "-" is -1, analog slot 2 is 2, and logic
            // channel 3 is 1003. This holds as long as there are no more than 1000 analog slots.
            for (std::size_t s = 0; s < record_->channelCount(); ++s)
                box->addItem(QString::fromStdString(record_->ch_list[s]), static_cast<int>(s));
            // Logic channels after the analog ones, decoded as they are.
            for (std::size_t k = 0; k < record_->logic.count(); ++k)
                box->addItem(QString::fromStdString(record_->logic.names[k]), kLogicItem + static_cast<int>(k));
        }
        // wanted_ is read and never changed here. A channel this record lacks stays wanted, and is
        // chosen again when a later record has it.
        const auto want = wanted_.find(role);
        int at = want == wanted_.end() || want->second.isEmpty() ? -1 : box->findText(want->second);
        // Another program's channels are often named for their role (SCL, SDA): such a channel plays it.
        if (at < 0 && want != wanted_.end() && !want->second.isEmpty())
            at = box->findText(QString::fromStdString(role), Qt::MatchFixedString);
        // With no match at is -1, which becomes entry 0, the "-".
        box->setCurrentIndex(std::max(at, 0));
    }
}

// Sets the channel by name, whether or not the record has it yet; until it does, the box falls
// back to a channel named like the role, or to "-".
void DecodePanel::setRole(const std::string& role, const QString& channel) {
    wanted_[role] = channel;
    fillChannels();
}

// Makes the option editors for the chosen decoder and the stacked one, all holding their defaults.
// optionEditors[0] belongs to the first decoder and [1] to the stacked one, the numbering that
// request, setOption and a saved session rely on.
void DecodePanel::buildOptions() {
    while (QLayoutItem* item = optionGrid_->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    optionEditors.clear();
    std::vector<std::string> layers = {decoderBox->currentData().toString().toStdString()};
    if (stackedBox->currentIndex() > 0) layers.push_back(stackedBox->currentData().toString().toStdString());
    int row = 0;
    for (const std::string& id : layers) {
        const decode::DecoderInfo& d = decode::describe(id);
        std::map<std::string, QWidget*> editors;
        if (!d.options.empty()) {
            auto* title = new QLabel(QString("<b>%1 options</b>").arg(QString::fromStdString(d.name).toHtmlEscaped()));
            optionGrid_->addWidget(title, row++, 0, 1, 4);
        }
        int k = 0;
        for (const decode::OptionInfo& o : d.options) {
            auto* label = new QLabel(QString::fromStdString(o.id));
            const char* type = o.type == decode::OptionInfo::Type::Integer ? "an integer"
                               : o.type == decode::OptionInfo::Type::Real  ? "a number"
                                                                           : "text";
            label->setToolTip(QString::fromStdString(o.desc) + QString(" (%1; default %2)").arg(type, QString::fromStdString(o.defaultValue)));
            QWidget* editor = nullptr;
            if (!o.values.empty()) {
                auto* box = new QComboBox;
                for (const std::string& v : o.values) box->addItem(QString::fromStdString(v));
                box->setCurrentText(QString::fromStdString(o.defaultValue));
                editor = box;
            } else {
                auto* edit = new QLineEdit(QString::fromStdString(o.defaultValue));
                edit->setMinimumWidth(60);
                editor = edit;
            }
            editor->setToolTip(label->toolTip());
            editors[o.id] = editor;
            optionGrid_->addWidget(label, row + k / 2, (k % 2) * 2);
            optionGrid_->addWidget(editor, row + k / 2, (k % 2) * 2 + 1);
            ++k;
        }
        // Moves past the lines just filled, two options to a line and rounded up: three options
        // take two lines, none takes none.
        row += (k + 1) / 2;
        // Added even when the decoder has no options, so that the position in the vector stays the
        // layer's number.
        optionEditors.push_back(std::move(editors));
    }
}

// An unknown layer or option is ignored, so a saved session may name options that a decoder
// doesn't have. A value missing from a combo box's list leaves its choice as it was.
void DecodePanel::setOption(int layer, const std::string& id, const QString& value) {
    if (layer < 0 || static_cast<std::size_t>(layer) >= optionEditors.size()) return;
    const auto it = optionEditors[static_cast<std::size_t>(layer)].find(id);
    if (it == optionEditors[static_cast<std::size_t>(layer)].end()) return;
    if (auto* box = qobject_cast<QComboBox*>(it->second))
        box->setCurrentText(value);
    else
        static_cast<QLineEdit*>(it->second)->setText(value);
}

// The settings as a request; throws decode::InvalidRequest naming what is wrong.
decode::Request DecodePanel::request() const {
    decode::Request q;
    std::vector<std::string> layers = {decoderBox->currentData().toString().toStdString()};
    if (stackedBox->currentIndex() > 0) layers.push_back(stackedBox->currentData().toString().toStdString());
    for (std::size_t k = 0; k < layers.size(); ++k) {
        decode::Layer layer{layers[k], {}};
        // Only what differs from the decoder's own default is passed on.
        if (k < optionEditors.size())
            for (const decode::OptionInfo& o : decode::describe(layers[k]).options) {
                const auto it = optionEditors[k].find(o.id);
                if (it == optionEditors[k].end()) continue;
                // Compared as text, not as numbers: with a default of "1", an entry of "1.0"
                // counts as different and is passed on.
                const std::string value = optionText(it->second).toStdString();
                if (value != o.defaultValue) layer.options.emplace_back(o.id, value);
            }
        q.stack.push_back(std::move(layer));
    }
    decode::checkStack(q.stack);
    const decode::DecoderInfo& bottom = decode::describe(layers.front());
    std::vector<std::string> roles;
    for (const decode::ChannelInfo& c : bottom.channels) {
        roles.push_back(c.id);
        const auto box = roleBoxes.find(c.id);
        if (box == roleBoxes.end()) continue;
        // -1 leaves the role out of the request, a value from kLogicItem up is a logic channel
        // after subtracting it (1003 is channel 3), and the rest are analog slots.
        const int item = box->second->currentData().toInt();
        if (item >= kLogicItem) q.channels.emplace_back(c.id, decode::Line::logicChannel(item - kLogicItem));
        else if (item >= 0) q.channels.emplace_back(c.id, item);
    }
    if (q.channels.empty())
        throw decode::InvalidRequest(bottom.id + " reads no channel: pick the record's channel for " + decode::joined(roles));
    const std::string threshold = thresholdEdit->text().trimmed().toStdString();
    // An empty field and "auto" both leave the request's threshold as it was constructed.
    if (!threshold.empty() && threshold != "auto") q.threshold = decode::parseThreshold(threshold);
    q.chunk = chunk;
    return q;
}

void DecodePanel::decode() { jobs_->decodeNow(); }

// Runs when the jobs announce a decode, whether it came from the button, a new record or decode.
// What is left of an earlier run goes first; the track then gets the new stack's rows, after
// clearResults has taken its old ones away.
void DecodePanel::started(const decode::Request& q) {
    abandon();
    clearResults();
    track->setRows(rowsOf(q.stack), &items_);
    running_ = true;
    cancelBtn->setEnabled(true);
    progress->setValue(0);
    status->setStyleSheet(QString());
    status->setToolTip(QString());
    status->setText("decoding\u2026");
}

void DecodePanel::received(std::vector<decode::Annotation> batch, std::uint64_t done, std::uint64_t total) {
    queue(batch);
    // Multiplying before dividing keeps the fraction: 250 of 1000 samples gives 250 thousandths,
    // where done / total would be 0. A total of zero shows a full bar instead of dividing by it.
    progress->setValue(total ? static_cast<int>(done * 1000 / total) : 1000);
}

// Only notes how the run ended; drain calls finish once the queue is empty, so the final count
// covers every annotation. The timer is started here too, because queue leaves it alone for an
// empty batch.
void DecodePanel::ended(std::vector<decode::Annotation> batch, bool stopped, const QString& failure) {
    queue(batch);
    ending_ = Ending{stopped, failure};
    drain_->start();
}

void DecodePanel::queue(std::vector<decode::Annotation>& batch) {
    if (batch.empty()) return;
    // The queue is reused from the start when all of it has been taken; otherwise the batch goes
    // behind what is still waiting. Starting a timer that is already pending just restarts it, so
    // batches don't pile up extra turns.
    if (incomingAt_ == incoming_.size()) {
        incoming_.clear();
        incomingAt_ = 0;
    }
    incoming_.insert(incoming_.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    drain_->start();
}

// Moves up to 2000 waiting annotations per turn, which bounds the work done on the GUI thread at a
// time: 4500 take three turns, of 2000, 2000 and 500.
void DecodePanel::drain() {
    constexpr std::size_t kSlice = 2000;
    const std::size_t n = std::min(kSlice, incoming_.size() - incomingAt_);
    if (n) {
        // The size before the insertion is the index of the first new item, which the model and
        // the track need to add just the new ones.
        const std::size_t first = items_.size();
        const auto from = incoming_.begin() + static_cast<long>(incomingAt_);
        items_.insert(items_.end(), std::make_move_iterator(from), std::make_move_iterator(from + static_cast<long>(n)));
        incomingAt_ += n;
        model_->appended(first);
        track->add(first);
    }
    // The rest comes before the ending: finishing now would report a count that leaves out what is
    // still queued.
    if (incomingAt_ < incoming_.size()) {
        drain_->start();
        return;
    }
    if (ending_) {
        finish();
        return;
    }
    status->setText(QString("decoding\u2026 %1 annotations").arg(QLocale().toString(qulonglong(items_.size()))));
}

// Needs ending_ to be set. It is copied and cleared, and running_ dropped, before finished is
// emitted, so a receiver that starts another decode finds the panel idle. A failure takes
// precedence over a stop, and the annotations found so far stay listed.
void DecodePanel::finish() {
    const Ending e = *ending_;
    ending_.reset();
    running_ = false;
    cancelBtn->setEnabled(false);
    const QString count = QLocale().toString(qulonglong(items_.size()));
    if (!e.failure.isEmpty())
        fail(e.failure);
    else if (e.stopped)
        status->setText(QString("cancelled: %1 annotations").arg(count));
    else {
        progress->setValue(1000);
        status->setText(QString("%1 annotations").arg(count));
    }
    emit finished();
}

// Drops the run at once: queued annotations, a noted ending and the pending timer go, and finished
// is not emitted. What is already in items_ stays; callers that want an empty list call
// clearResults next.
void DecodePanel::abandon() {
    jobs_->cancel();
    running_ = false;
    cancelBtn->setEnabled(false);
    incoming_.clear();
    incomingAt_ = 0;
    ending_.reset();
    drain_->stop();
}

// The vector is emptied inside the model's reset, and the track loses its rows right after, so
// neither is left with indexes of removed items.
void DecodePanel::clearResults() {
    model_->reset([this] { items_.clear(); });
    track->setRows({}, &items_);
    progress->setValue(0);
}

// Unlike abandon, this lets the run end in the usual way: the jobs still report ended, the queue
// drains, and finish gives the count. If the jobs are done and only the queue is left, there is
// nothing to stop.
void DecodePanel::cancel() {
    if (!running_ || !jobs_->running()) return;
    jobs_->stop();
    status->setText("cancelling\u2026");
    cancelBtn->setEnabled(false);
}

// The red stays until the next decode starts or a record is set with the catalogue loaded.
void DecodePanel::fail(const QString& message) {
    status->setStyleSheet("color: #b00000");
    status->setText(message);
    status->setToolTip(message);
    emit failed(message);
}

// Counts the rows that pass the filter, which can be fewer than the annotations decoded.
int DecodePanel::listedRows() const { return filter_->rowCount(); }

// item is an index into items_, not a row of the table. Without a plot attached, or with an index
// past the end, nothing happens.
void DecodePanel::showItem(std::size_t item) {
    if (!plot_ || item >= items_.size()) return;
    const decode::Annotation& a = items_[item];
    // The annotation in the middle third of the view; a point as wide as 20 samples.
    double span = a.end - a.start;
    // Written as a negation so that NaN is caught along with zero and negative lengths. Without a
    // record the width is 1 µs.
    if (!(span > 0)) span = !record_ ? 1e-6 : record_->channelCount() ? record_->dt[0] * 20 : record_->logic.dt * 20;
    // One span is added on either side: an annotation from 10 ms to 12 ms shows 8 ms to 14 ms.
    plot::showTimes(*plot_, a.start - span, a.start + 2 * span);
    plot_->replot();
}

// ---- session state -------------------------------------------------------------

QJsonObject DecodePanel::sessionState() const {
    if (pendingState_) return *pendingState_;
    // With nothing to save the object is empty, and restoreSessionState ignores a state that has
    // no "decoder" key.
    if (!catalogue_ || decoderBox->currentIndex() < 0) return {};
    QJsonObject roles;
    // Saves the wanted names, not the boxes' current choice, so a channel that this record lacks
    // isn't lost from the session.
    for (const auto& [role, channel] : wanted_) roles.insert(QString::fromStdString(role), channel);
    QJsonArray options;
    for (const auto& layer : optionEditors) {
        QJsonObject values;
        for (const auto& [id, editor] : layer) values.insert(QString::fromStdString(id), optionText(editor));
        options.append(values);
    }
    return {{"decoder", decoderBox->currentData().toString()},
            {"stacked", stackedBox->currentIndex() > 0 ? stackedBox->currentData().toString() : QString()},
            {"roles", roles},
            {"options", options},
            {"threshold", thresholdEdit->text()},
            {"decoding", jobs_->asked()}};
}

// The decoder list loads off the GUI thread the first time the panel opens:
// until it has, the setup waits (and is what a save writes).
void DecodePanel::restoreSessionState(const QJsonObject& state) {
    if (!state.contains("decoder")) return;
    if (!catalogue_) {
        pendingState_ = state;
        return;
    }
    applyState(state);
}

void DecodePanel::applyState(const QJsonObject& state) {
    // Has to come first: choosing the decoders resets the roles and rebuilds the option editors,
    // which would wipe out anything restored before it. If it fails, the rest of the state is not
    // applied.
    if (!choose(state.value("decoder").toString().toStdString(), state.value("stacked").toString().toStdString())) {
        fail(QString("The session's decoder %1 is not installed").arg(state.value("decoder").toString()));
        return;
    }
    const QJsonObject roles = state.value("roles").toObject();
    // Replaces just the roles that the state names; the others keep the defaults that
    // decoderChosen gave them.
    for (auto it = roles.begin(); it != roles.end(); ++it) wanted_[it.key().toStdString()] = it.value().toString();
    fillChannels();
    const QJsonArray options = state.value("options").toArray();
    for (int layer = 0; layer < options.size(); ++layer) {
        const QJsonObject values = options[layer].toObject();
        for (auto it = values.begin(); it != values.end(); ++it)
            setOption(layer, it.key().toStdString(), it.value().toString());
    }
    thresholdEdit->setText(state.value("threshold").toString());
    // Comes last, so that a decode started from here on finds roles, options and threshold all
    // restored.
    if (state.value("decoding").toBool()) jobs_->arm();
}

#include "moc_decode_panel.cpp"
