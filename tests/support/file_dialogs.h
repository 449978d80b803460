// File dialogs that answer with one fixed name (empty: cancelled) and record
// what the window asked them, so tests can drive Load and Save without a user.
#pragma once

#include <QString>

#include <vector>

#include "app/dialogs/file_dialogs.h"
#include "app/main_window.h"

struct FixedDialogs : FileDialogs {
    QString answer;
    struct Asked {
        QString title, start, filter;
    };
    std::vector<Asked> asked;

    QString saveFileName(QWidget*, const QString& title, const QString& proposed, const QString& filter) override {
        asked.push_back({title, proposed, filter});
        return answer;
    }
    QString openFileName(QWidget*, const QString& title, const QString& dir, const QString& filter) override {
        asked.push_back({title, dir, filter});
        return answer;
    }
};
