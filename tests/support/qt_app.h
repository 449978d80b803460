// Widget tests need one QApplication in the process before the first widget.
#pragma once

#include <QApplication>

inline QApplication& qapp() {
    static int argc = 1;
    static char name[] = "korvane-test";
    static char* argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    return app;
}
