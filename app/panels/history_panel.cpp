/*
 * Shows the engine's history as a table and passes clicks, ticks, labels and the budget back to
 * the engine as calls. The model holds only sequence numbers and looks the entry up at each read,
 * so a cell shows what the engine holds now. A history change first syncs the model's rows and
 * then updates the position, because the row on show is looked up among those rows. The panel
 * moves the table's current row itself, so the shared syncing_ flag tells such moves from a user's
 * choice. The controls do nothing until follow() has connected them.
 */
#include "app/panels/history_panel.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "acquisition/acquisition.h"
#include "analysis/summary.h"
#include "app/guard.h"
#include "render/waveform_plot.h"

namespace {

constexpr int kThumbWidth = 64, kThumbHeight = 20;

// Decimal units. Kilobytes are rounded to the nearest by adding half before the integer division:
// 499 bytes give "0 kB", 500 give "1 kB", and 1 234 567 give "1.2 MB".
QString bytesText(std::uint64_t bytes) {
    if (bytes < 1000 * 1000) return QString("%1 kB").arg((bytes + 500) / 1000);
    if (bytes < 1000ULL * 1000 * 1000) return QString("%1 MB").arg(static_cast<double>(bytes) / 1e6, 0, 'f', 1);
    return QString("%1 GB").arg(static_cast<double>(bytes) / 1e9, 0, 'f', 2);
}

// "2 x 1 000 000": channels by samples.
QString lengthText(const Record& r) {
    // A stated points_num wins over the stored sizes. value_or() evaluates its argument even when
    // the value is set, so the channel count must be tested before iWave[0] is touched: a record
    // with logic lines alone has no analog channel to read.
    const long long points = r.points_num.value_or(r.channelCount() > 0 ? static_cast<long long>(r.iWave[0].size())
                                                                        : static_cast<long long>(r.logic.samples));
    QString n = QString::number(points);
    // Spaces go in from the right, so the positions still to come do not shift: 1000000 becomes
    // "1000 000" at i = 4, then "1 000 000" at i = 1. Stopping above 0 keeps a space from leading
    // a number of three or six digits.
    for (int i = n.size() - 3; i > 0; i -= 3) n.insert(i, QChar(' '));
    const std::size_t channels = r.channelCount() + r.logic.count();
    return channels > 1 ? QString("%1 x %2").arg(channels).arg(n) : n;
}

// Each analog channel's lowest and highest code per column, from the summary
// (a few dozen entries per column, whatever the length).
QPixmap thumbnail(const HistoryEntry& e) {
    // Two passes per channel: the first gathers the columns and the overall range, the second
    // draws, because no column can be scaled before the range is known. An entry without a summary
    // gives a plain white pixmap.
    QPixmap pixmap(kThumbWidth, kThumbHeight);
    pixmap.fill(Qt::white);
    const Record& r = *e.record;
    if (!e.summary) return pixmap;
    QPainter p(&pixmap);
    for (std::size_t s = 0; s < r.channelCount(); ++s) {
        const analysis::ChannelSummary& cs = e.summary->channels[s];
        const std::size_t n = cs.count();
        if (n == 0) continue;
        std::vector<analysis::MinMax> columns(kThumbWidth);
        analysis::MinMax all;
        for (int x = 0; x < kThumbWidth; ++x) {
            // The last sample of a column is one before the first of the next, so columns of a
            // long record leave no gap: with 1000 samples column 0 takes 0 to 14 and column 1
            // takes 15 to 30.
            const std::size_t first = n * static_cast<std::size_t>(x) / kThumbWidth;
            const std::size_t last = std::max(first, n * static_cast<std::size_t>(x + 1) / kThumbWidth - 1);
            columns[static_cast<std::size_t>(x)] = cs.range(r.iWave[s], first, std::min(last, n - 1));
            all.add(columns[static_cast<std::size_t>(x)]);
        }
        if (all.empty()) continue;
        // At least 1, so a flat trace, where hi equals lo, does not divide by zero; it is drawn
        // along the bottom row.
        const double span = std::max(1, all.hi - all.lo);
        // Pixel rows grow downwards, so the lowest code lands on row 19 and the highest on row 0.
        // With codes from -100 to 100, code 0 gives 19 - 9 = row 10. Each channel fills the height
        // by its own range, so heights do not compare between channels.
        auto y = [&](std::int32_t v) { return kThumbHeight - 1 - static_cast<int>((v - all.lo) * (kThumbHeight - 1) / span); };
        p.setPen(plot::channelColour(r.ch_list[s], r.ch_list));
        for (int x = 0; x < kThumbWidth; ++x) {
            const analysis::MinMax& m = columns[static_cast<std::size_t>(x)];
            if (!m.empty()) p.drawLine(x, y(m.lo), x, y(m.hi));
        }
    }
    return pixmap;
}

}  // namespace

// The engine's entries as rows, oldest first. Rows are inserted and removed
// as entries come and go, so a label being typed survives new records.
class HistoryModel : public QAbstractTableModel {
public:
    explicit HistoryModel(QObject* parent) : QAbstractTableModel(parent) {}
    // Set by HistoryPanel::follow(). Until then entry() returns null and the cells are empty;
    // sync() uses it unchecked, so it must be set first.
    Acquisition* acquisition = nullptr;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : static_cast<int>(rows_.size());
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : HistoryPanel::Columns;
    }
    // Null for a row out of range or when there is no engine yet, and callers test for it. The
    // pointer leads into the engine's history, so use it at once and do not keep it across calls
    // that may change the history.
    const HistoryEntry* entry(int row) const {
        if (row < 0 || row >= static_cast<int>(rows_.size()) || !acquisition) return nullptr;
        return acquisition->history().find(rows_[static_cast<std::size_t>(row)]);
    }
    // A binary search, which needs rows_ in ascending order. With rows 3, 5, 9, sequence 5 gives
    // row 1 and sequence 4, which is absent, gives -1.
    int rowOf(long sequence) const {
        const auto it = std::lower_bound(rows_.begin(), rows_.end(), sequence);
        return it != rows_.end() && *it == sequence ? static_cast<int>(it - rows_.begin()) : -1;
    }

    QVariant data(const QModelIndex& index, int role) const override {
        const HistoryEntry* e = entry(index.row());
        if (!e) return {};
        switch (index.column()) {
            case HistoryPanel::Pin:
                if (role == Qt::CheckStateRole) return e->pinned ? Qt::Checked : Qt::Unchecked;
                if (role == Qt::DisplayRole) return QString::number(e->sequence);
                if (role == Qt::ToolTipRole) return QString("Pinned records never roll off the history");
                return {};
            case HistoryPanel::Shape:
                if (role == Qt::DecorationRole) return thumb(*e);
                return {};
            case HistoryPanel::Time:
                if (role == Qt::DisplayRole) {
                    // The arrival time is taken as milliseconds since the Unix epoch and shown in
                    // local time.
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e->arrived.time_since_epoch());
                    return QDateTime::fromMSecsSinceEpoch(ms.count()).toString("HH:mm:ss.zzz");
                }
                return {};
            case HistoryPanel::Source: {
                const QString whole = QString::fromStdString(e->source);
                if (role == Qt::ToolTipRole) return whole;
                if (role != Qt::DisplayRole) return {};
                // For a file the cell has just its name; the tooltip above gives the whole source.
                return e->kind == HistoryEntry::Source::File ? QFileInfo(whole).fileName() : whole;
            }
            case HistoryPanel::Length:
                if (role == Qt::DisplayRole) return lengthText(*e->record);
                if (role == Qt::TextAlignmentRole) return int(Qt::AlignRight | Qt::AlignVCenter);
                return {};
            case HistoryPanel::Label:
                if (role == Qt::DisplayRole || role == Qt::EditRole) return QString::fromStdString(e->label);
                if (role == Qt::ToolTipRole) return QString("Free text: double-click to write");
                return {};
        }
        return {};
    }
    // Edits go straight to the engine, as the model has no copy of the pin or the label. No
    // dataChanged is emitted here: the rows are refreshed by sync().
    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        const HistoryEntry* e = entry(index.row());
        if (!e) return false;
        if (index.column() == HistoryPanel::Pin && role == Qt::CheckStateRole) {
            acquisition->setPinned(e->sequence, value.toInt() == Qt::Checked);
            return true;
        }
        if (index.column() == HistoryPanel::Label && role == Qt::EditRole) {
            acquisition->setLabel(e->sequence, value.toString());
            return true;
        }
        return false;
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        Qt::ItemFlags f = QAbstractTableModel::flags(index);
        if (index.column() == HistoryPanel::Pin) f |= Qt::ItemIsUserCheckable;
        if (index.column() == HistoryPanel::Label) f |= Qt::ItemIsEditable;
        return f;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
        // In the order of HistoryPanel::Column, one name for each column before Columns. A new
        // column needs its name at the same place here, as well as a case in data().
        static const char* names[] = {"Pin", "", "Time", "Source", "Length", "Label"};
        return section >= 0 && section < HistoryPanel::Columns ? QString(names[section]) : QVariant();
    }

    // The rows made to match the engine's entries: gone ones removed, new ones
    // appended, the rest refreshed.
    void sync() {
        // The sequences must come out ascending, since both the search for gone rows and the one
        // for new rows are binary.
        std::vector<long> now;
        for (const HistoryEntry& e : acquisition->history().entries()) now.push_back(e.sequence);
        // From the last row to the first, so removing one does not shift the rows still to be
        // checked. Each removal is announced on its own, because the gone rows need not be
        // neighbours: a pinned record may stay between them.
        for (int row = static_cast<int>(rows_.size()) - 1; row >= 0; --row) {
            const long s = rows_[static_cast<std::size_t>(row)];
            if (std::binary_search(now.begin(), now.end(), s)) continue;
            beginRemoveRows(QModelIndex(), row, row);
            rows_.erase(rows_.begin() + row);
            thumbs_.remove(s);
            endRemoveRows();
        }
        // Whatever is above the last kept sequence is new. With rows 4, 5, 6 and the engine at 5,
        // 6, 7, 8, row 4 has just gone, last is 6, and 7 and 8 are appended. An empty table takes
        // everything above 0.
        const long last = rows_.empty() ? 0 : rows_.back();
        const auto fresh = std::upper_bound(now.begin(), now.end(), last);
        if (fresh != now.end()) {
            const int first = static_cast<int>(rows_.size());
            // Qt wants the inclusive number of the last new row, hence the -1; two new entries
            // after two rows are rows 2 to 3.
            beginInsertRows(QModelIndex(), first, first + static_cast<int>(now.end() - fresh) - 1);
            rows_.insert(rows_.end(), fresh, now.end());
            endInsertRows();
        }
        // Pins and labels may have changed in rows that stayed, so the whole table is refreshed.
        // An empty one is left out, as its last row would be -1.
        if (!rows_.empty())
            emit dataChanged(index(0, HistoryPanel::Pin), index(static_cast<int>(rows_.size()) - 1, HistoryPanel::Label));
    }

private:
    // Draws a thumbnail the first time its cell is asked for and keeps it by sequence, so
    // repainting and scrolling do not go through the summary again. sync() drops it together with
    // the row.
    QPixmap thumb(const HistoryEntry& e) const {
        auto it = thumbs_.find(e.sequence);
        if (it == thumbs_.end()) it = thumbs_.insert(e.sequence, thumbnail(e));
        return *it;
    }
    std::vector<long> rows_;
    // Mutable because data() is const and still fills it.
    mutable QHash<long, QPixmap> thumbs_;
};

// position counts from 1 and is ignored when live.
QString HistoryPanel::positionText(int position, int count, bool viewing) {
    if (viewing) return QString("viewing record %1 of %2").arg(position).arg(count);
    return count == 1 ? QString("live: 1 record") : QString("live: %1 records").arg(count);
}

// Builds and lays out the widgets only; their signals are connected in follow(), once there is an
// engine to call.
HistoryPanel::HistoryPanel(QWidget* parent) : QWidget(parent) {
    model_ = new HistoryModel(this);
    table = new QTableView;
    table->setObjectName("historyTable");
    table->setModel(model_);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    // A single click chooses the record, so writing a label takes a double click or the edit key.
    table->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    table->verticalHeader()->hide();
    table->verticalHeader()->setDefaultSectionSize(kThumbHeight + 4);
    table->setIconSize(QSize(kThumbWidth, kThumbHeight));
    table->horizontalHeader()->setStretchLastSection(true);
    table->setColumnWidth(Pin, 64);
    table->setColumnWidth(Shape, kThumbWidth + 12);
    table->setColumnWidth(Time, 96);
    table->setColumnWidth(Source, 150);
    table->setColumnWidth(Length, 110);

    olderBtn = new QPushButton("< Older");
    olderBtn->setToolTip("The record before the one on show (Alt+Left)");
    newerBtn = new QPushButton("Newer >");
    newerBtn->setToolTip("The record after the one on show (Alt+Right)");
    liveBtn = new QPushButton("Live");
    liveBtn->setToolTip("Back to the newest record, following new ones as they come (Alt+End)");
    exportBtn = new QPushButton("Export pinned...");
    exportBtn->setToolTip("The pinned records into one folder as Record to folder writes them (HDF5), "
                          "their labels in the files and in index.csv");
    positionLabel = new QLabel;
    positionLabel->setObjectName("historyPosition");
    QFont bold = positionLabel->font();
    bold.setBold(true);
    positionLabel->setFont(bold);
    memoryLabel = new QLabel;
    budgetBox = new QSpinBox;
    budgetBox->setRange(1, 1 << 30);
    budgetBox->setSuffix(" MB");
    budgetBox->setToolTip("Memory the history may hold; the oldest unpinned records go first beyond it");

    auto* row = new QHBoxLayout;
    row->addWidget(olderBtn);
    row->addWidget(newerBtn);
    row->addWidget(liveBtn);
    row->addWidget(positionLabel, 1);
    row->addWidget(exportBtn);
    row->addWidget(memoryLabel);
    row->addWidget(new QLabel("Budget"));
    row->addWidget(budgetBox);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(4, 4, 4, 4);
    box->addLayout(row);
    box->addWidget(table, 1);
}

HistoryPanel::~HistoryPanel() = default;

// Call it once: a second call would connect every signal again and each click would act twice. The
// engine is kept by address and must outlive its use here.
void HistoryPanel::follow(Acquisition& acquisition) {
    acquisition_ = &acquisition;
    model_->acquisition = &acquisition;
    {
        const QSignalBlocker quiet(budgetBox);
        // Whole megabytes, rounded down, and capped at the box's own maximum before the narrowing
        // to int. The signal is blocked so that showing the budget is not taken for setting it.
        budgetBox->setValue(static_cast<int>(std::min<std::uint64_t>(acquisition.history().budget() / 1000000, 1 << 30)));
    }
    connect(&acquisition, &Acquisition::historyChanged, this, [this] { guarded([this] { historyChanged(); }); });
    connect(&acquisition, &Acquisition::viewingChanged, this, [this] { guarded([this] { viewingChanged(); }); });
    connect(olderBtn, &QPushButton::clicked, this, [this] { guarded([this] { acquisition_->step(-1); }); });
    connect(newerBtn, &QPushButton::clicked, this, [this] { guarded([this] { acquisition_->step(+1); }); });
    connect(liveBtn, &QPushButton::clicked, this, [this] { guarded([this] { acquisition_->live(); }); });
    connect(budgetBox, QOverload<int>::of(&QSpinBox::valueChanged), this, [this](int mb) {
        // Widened before the multiplication: 3000 MB is 3 000 000 000 bytes, more than a 32-bit
        // int holds.
        guarded([&] { acquisition_->setHistoryBudget(static_cast<std::uint64_t>(mb) * 1000000); });
    });
    // A row the user makes current is chosen (click or keys in the table).
    connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                guarded([&] {
                    // Without the syncing_ test, a row made current by showPosition() would come
                    // back as the user's choice and take the window out of live.
                    if (syncing_ || !current.isValid()) return;
                    if (const HistoryEntry* e = model_->entry(current.row())) acquisition_->choose(e->sequence);
                });
            });
    historyChanged();
}

void HistoryPanel::historyChanged() {
    {
        // Removing the current row makes Qt move the current index to a neighbour, which must not
        // count as a choice. The flag returns to its earlier value at the end of the block, also
        // when an exception leaves it.
        const QScopedValueRollback<bool> quiet(syncing_, true);
        model_->sync();
    }
    memoryLabel->setText(QString("%1 of %2").arg(bytesText(acquisition_->history().bytes()),
                                                  bytesText(acquisition_->history().budget())));
    showPosition();
}

void HistoryPanel::viewingChanged() { showPosition(); }

// The row on show is the current one; live, the newest, kept in sight.
void HistoryPanel::showPosition() {
    const History& h = acquisition_->history();
    const auto viewing = acquisition_->viewing();
    const int count = static_cast<int>(h.size());
    const auto at = viewing ? h.indexOf(*viewing) : std::optional<std::size_t>();
    positionLabel->setText(positionText(at ? static_cast<int>(*at) + 1 : count, count, viewing.has_value()));
    liveBtn->setEnabled(viewing.has_value());
    exportBtn->setEnabled(std::any_of(h.entries().begin(), h.entries().end(), [](const HistoryEntry& e) { return e.pinned; }));
    // When live, at is empty and Older works as soon as there is a record. Newer needs a viewed
    // record with another after it: at index 119 of 120 it is off.
    olderBtn->setEnabled(count > 0 && (!at || *at > 0));
    newerBtn->setEnabled(at && static_cast<int>(*at) + 1 < count);
    // rowOf() searches the model's rows, so they must be synced by now. The result is -1 for an
    // empty history or a record without a row, and then the selection stays as it is.
    const int row = viewing ? model_->rowOf(*viewing) : count - 1;
    if (row < 0) return;
    // A label being written keeps its row while new records come.
    const QWidget* focus = QApplication::focusWidget();
    // The open label editor is a child of the viewport, so focus inside it means typing. The text
    // and the buttons are already up to date at this point.
    if (focus && table->viewport()->isAncestorOf(focus)) return;
    const QScopedValueRollback<bool> quiet(syncing_, true);
    const QModelIndex index = model_->index(row, Time);
    if (table->currentIndex().row() != row)
        table->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    if (!viewing) table->scrollToBottom();
}
