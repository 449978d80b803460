// Small helpers for the panels' session state: a control's setting as a JSON
// value and back. A value missing, of the wrong kind or no longer offered
// leaves the control as it is, so an older or hand-edited session still opens.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QJsonValue>
#include <QLineEdit>

namespace panelstate {

// A choice by its text: stable across builds where its position may not be.
inline QJsonValue choice(const QComboBox* box) { return box->currentText(); }

// True when the box now shows `value` (or it is editable and took it).
inline bool restoreChoice(QComboBox* box, const QJsonValue& value) {
    if (!value.isString()) return false;
    const int at = box->findText(value.toString());
    if (at >= 0) {
        box->setCurrentIndex(at);
        return true;
    }
    if (!box->isEditable()) return false;
    box->setCurrentText(value.toString());
    return true;
}

inline void restoreCheck(QCheckBox* box, const QJsonValue& value) {
    if (value.isBool()) box->setChecked(value.toBool());
}

inline void restoreText(QLineEdit* edit, const QJsonValue& value) {
    if (value.isString()) edit->setText(value.toString());
}

}  // namespace panelstate
