/*
 * Answers the window's file questions with Qt's static modal dialogs, which block until closed and
 * return an empty name when cancelled.
 */
#include "app/dialogs/file_dialogs.h"

#include <QFileDialog>

QString FileDialogs::saveFileName(QWidget* parent, const QString& title, const QString& proposed,
                                  const QString& filter) {
    return QFileDialog::getSaveFileName(parent, title, proposed, filter);
}

QString FileDialogs::openFileName(QWidget* parent, const QString& title, const QString& dir,
                                  const QString& filter) {
    return QFileDialog::getOpenFileName(parent, title, dir, filter);
}
