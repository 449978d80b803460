// The History dock: the records kept by the engine (time, source, length,
// label, a min/max thumbnail), pinned with a tick and labelled in place.
// Choosing a row shows that record in every view; Older and Newer step
// through them (Alt+Left, Alt+Right), Live (Alt+End) follows new records
// again. "viewing record 37 of 120" says where the window stands; continuous
// capture goes on into the history meanwhile. The budget is the memory the
// history may hold.
#pragma once

#include <QWidget>

class Acquisition;
class HistoryModel;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableView;

class HistoryPanel : public QWidget {
public:
    explicit HistoryPanel(QWidget* parent = nullptr);
    ~HistoryPanel() override;

    // Follows the engine's history and what it shows.
    void follow(Acquisition& acquisition);

    QTableView* table = nullptr;
    QPushButton* olderBtn = nullptr;
    QPushButton* newerBtn = nullptr;
    QPushButton* liveBtn = nullptr;
    QPushButton* exportBtn = nullptr;  // "Export pinned...": the window asks where
    QLabel* positionLabel = nullptr;  // "viewing record 37 of 120", "live: 120 records"
    QLabel* memoryLabel = nullptr;    // "1.2 GB of 5.8 GB"
    QSpinBox* budgetBox = nullptr;    // MB

    // Table columns.
    enum Column { Pin, Shape, Time, Source, Length, Label, Columns };

    // What positionLabel says: "viewing record 37 of 120" or "live: 120 records".
    static QString positionText(int position, int count, bool viewing);

private:
    void historyChanged();
    void viewingChanged();
    void showPosition();
    Acquisition* acquisition_ = nullptr;
    HistoryModel* model_ = nullptr;
    bool syncing_ = false;  // the table's current row set to what is on show, not by the user
};
