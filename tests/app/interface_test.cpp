// The selection window: port.config parsing, resource filtering, the baud
// field, Select and Cancel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QCheckBox>

#include <fstream>
#include <sstream>

#include "app/dialogs/interface_window.h"
#include "app/main_window.h"
#include "driver/port_config.h"
#include "driver/resources.h"
#include "driver/console.h"
#include "support/qt_app.h"

namespace {

// Feeds the parser from memory, so the table below can hold line ends and blanks exactly, with no
// file on disk.
std::vector<std::string> entriesOf(const std::string& text) {
    std::istringstream in(text);
    return readPortConfigEntries(in);
}

// Runs both stages, parsing and then the filter. Entries are judged one at a time, so the rest
// keep their order, duplicates included.
std::vector<std::string> offeredOf(const std::string& text) {
    std::vector<std::string> offered;
    for (const auto& e : entriesOf(text))
        if (isOfferedEntry(e)) offered.push_back(e);
    return offered;
}

using Strings = std::vector<std::string>;

TEST(PortConfig, EntriesAndOfferedAddresses) {
    struct Case {
        const char* what;
        std::string text;
        Strings entries;
        Strings offered;
    };
    const Case cases[] = {
        {"comment, marker, one address", "# lab scopes\n[SOCKET]\n192.168.1.5:3000\n",
         {"192.168.1.5:3000"}, {"192.168.1.5:3000"}},
        {"trailing blanks and Windows line ends", "[SOCKET]\r\n  10.0.0.2:5025   \r\n",
         {"10.0.0.2:5025"}, {"10.0.0.2:5025"}},
        {"two and four dots are not offered", "[SOCKET]\nscope.lab.local:5025\n1.2.3.4.5:80\n",
         {"scope.lab.local:5025", "1.2.3.4.5:80"}, {}},
        {"lines before the marker are ignored", "hello\n9.9.9.9:1\n[SOCKET]\n1.2.3.4:1\n",
         {"1.2.3.4:1"}, {"1.2.3.4:1"}},
        {"a blank before # makes an entry", "[SOCKET]\n #1.2.3.4:7\n#5.6.7.8:9\n",
         {"#1.2.3.4:7"}, {"#1.2.3.4:7"}},
        {"a commented marker starts nothing", "#[SOCKET]\n1.2.3.4:1\n", {}, {}},
        {"blank lines give empty entries", "[SOCKET]\n\n   \nhost:1\n", {"", "", "host:1"}, {}},
        {"carriage returns alone end lines, last line unterminated",
         "[SOCKET]\r1.1.1.1:1\r2.2.2.2:2", {"1.1.1.1:1", "2.2.2.2:2"}, {"1.1.1.1:1", "2.2.2.2:2"}},
        {"tabs stay", "[SOCKET]\n\t1.2.3.4:5\t\n", {"\t1.2.3.4:5\t"}, {"\t1.2.3.4:5\t"}},
        {"a second marker is skipped, other brackets are entries", "[SOCKET]\nx [SOCKET]\n[OTHER]\n",
         {"[OTHER]"}, {}},
        {"no marker at all", "1.2.3.4:5\n", {}, {}},
        {"empty file", "", {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(entriesOf(c.text), c.entries) << c.what;
        EXPECT_EQ(offeredOf(c.text), c.offered) << c.what;
    }
}

// The text is split at colons and the first two pieces are used as they are: extra pieces are
// dropped, an empty port stays empty, and neither tab nor space is trimmed.
TEST(PortConfig, SocketResourceNames) {
    EXPECT_EQ(socketResourceName("192.168.1.5:3000"), "TCPIP0::192.168.1.5::3000::SOCKET");
    EXPECT_EQ(socketResourceName("1.2.3.4:5025:ignored:too"), "TCPIP0::1.2.3.4::5025::SOCKET");
    EXPECT_EQ(socketResourceName("1.2.3.4:"), "TCPIP0::1.2.3.4::::SOCKET");
    EXPECT_EQ(socketResourceName("\t1.2.3.4: 7"), "TCPIP0::\t1.2.3.4:: 7::SOCKET");
    // Without a colon there is no piece to use as the port. Such a text can still pass the
    // three-dot filter, so the window has to cope with this exception on a click.
    EXPECT_THROW(socketResourceName("1.2.3.4"), std::runtime_error);
}

// A selection window over a port.config written into a temporary folder.
struct Selection {
    // Declared first so that it is destroyed last: the folder outlasts the window that was given a
    // path in it.
    QTemporaryDir dir;
    std::unique_ptr<checkInterfaceWindow> window;
    // Members are initialised before the constructor body runs, so the capture is in place when
    // the body creates the window and the window prints.
    console::Capture console;

    Selection(const std::vector<std::string>& resources, const std::string& config,
              const QString& message = QString(), bool writeConfig = true) {
        QString path = dir.filePath("port.config");
        // Binary mode keeps the line ends unchanged on every platform. The stream is a temporary
        // that closes at the end of the statement, so the text is on disk before the window reads
        // it.
        if (writeConfig) std::ofstream(path.toStdString(), std::ios::binary) << config;
        window = std::make_unique<checkInterfaceWindow>(resources, message, path);
    }
    // Changing the current row does not emit itemClicked, so the signal is sent by hand. The row
    // counts the filtered list: with kResources, row 1 is the USB name at index 2.
    void click1(int row) {
        window->deviceSetLW1->setCurrentRow(row);
        emit window->deviceSetLW1->itemClicked(window->deviceSetLW1->item(row));
    }
    void click2(int row) {
        window->deviceSetLW2->setCurrentRow(row);
        emit window->deviceSetLW2->itemClicked(window->deviceSetLW2->item(row));
    }
    // Names emitted on launch_signal from now on.
    QStringList& recordLaunches() {
        // The window is the context object, so the connection ends with it. A second call on the
        // same fixture would connect again and record each name twice.
        QObject::connect(window.get(), &checkInterfaceWindow::launch_signal, window.get(),
                         [this](const QString& name) { launched << name; });
        return launched;
    }
    QStringList launched;
    QStringList tabNames() const {
        QStringList names;
        for (int i = 0; i < window->tabs->count(); ++i) names << window->tabs->tabText(i);
        return names;
    }
};

// Two of the four get through the window's filter, ASRL1 and the USB name with 0x4B56; the other
// two are printed but not listed.
const std::vector<std::string> kResources = {
    "ASRL1::INSTR", "USB0::0x1234::0x0001::X::INSTR", "USB0::0x4B56::0x0101::SN1::INSTR",
    "TCPIP0::10.0.0.9::inst0::INSTR"};

TEST(SelectionWindow, ConstructionPrintsAndOffers) {
    Selection s(kResources, "# scopes\n[SOCKET]\n192.168.1.5:3000\nscope.local:5025\n",
                "Warning! no library");
    EXPECT_EQ(s.console.out(),
              "port.config found!\n"
              "('ASRL1::INSTR', 'USB0::0x1234::0x0001::X::INSTR', "
              "'USB0::0x4B56::0x0101::SN1::INSTR', 'TCPIP0::10.0.0.9::inst0::INSTR')\n"
              "len= 4\n"
              "192.168.1.5:3000\n"
              "scope.local:5025\n");
    EXPECT_EQ(s.window->device1, (Strings{"ASRL1::INSTR", "USB0::0x4B56::0x0101::SN1::INSTR"}));
    EXPECT_EQ(s.window->deviceSetLW1->count(), 2);
    EXPECT_EQ(s.window->device2, (Strings{"192.168.1.5:3000"}));
    EXPECT_EQ(s.tabNames(), (QStringList{"VISA Resource", "Config File"}));
    EXPECT_EQ(s.window->windowTitle(), "Select Interface");
    EXPECT_TRUE(s.window->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(s.window->size(), QSize(300, 400));
    ASSERT_NE(s.window->messageLabel, nullptr);
    EXPECT_EQ(s.window->messageLabel->text(), "Warning! no library");
    EXPECT_EQ(s.window->messageLabel->palette().color(QPalette::WindowText), QColor(Qt::blue));
    EXPECT_TRUE(s.window->baudrateLineEdit->isHidden());
    EXPECT_FALSE(s.window->baudrateLineEdit->isEnabled());
    EXPECT_EQ(s.window->baudrateLineEdit->text(), "9600");
    EXPECT_EQ(s.window->selectedInterface, "");
    EXPECT_EQ(app::baud_rate, 9600);
}

TEST(SelectionWindow, NoConfigFileAndNoMessage) {
    Selection s({}, "", QString(), /*writeConfig=*/false);
    EXPECT_EQ(s.console.out(), "()\nlen= 0\n");
    EXPECT_EQ(s.tabNames(), QStringList{"VISA Resource"});
    EXPECT_EQ(s.window->messageLabel, nullptr);
}

TEST(SelectionWindow, SectionWithoutOfferedEntriesAddsNoTab) {
    Selection s({}, "[SOCKET]\n\nhost.lab:1\n");
    // The empty entry prints as the blank line after "len= 0". Neither entry has three dots, so
    // nothing is left to fill a second tab.
    EXPECT_EQ(s.console.out(), "port.config found!\n()\nlen= 0\n\nhost.lab:1\n");
    EXPECT_EQ(s.tabNames(), QStringList{"VISA Resource"});
    EXPECT_TRUE(s.window->device2.empty());
}

TEST(SelectionWindow, BaudFieldFollowsTheClickedEntry) {
    Selection s(kResources, "[SOCKET]\n192.168.1.5:3000\n");
    s.click1(0);  // serial
    EXPECT_EQ(s.window->selectedInterface, "ASRL1::INSTR");
    // isHidden tells whether the widget itself was hidden; isVisible would be false either way
    // here, as the window is not shown.
    EXPECT_FALSE(s.window->baudrateLineEdit->isHidden());
    EXPECT_FALSE(s.window->baudrate_Label->isHidden());
    EXPECT_TRUE(s.window->baudrateLineEdit->isEnabled());

    s.click1(1);  // USB
    EXPECT_EQ(s.window->selectedInterface, "USB0::0x4B56::0x0101::SN1::INSTR");
    EXPECT_TRUE(s.window->baudrateLineEdit->isHidden());
    EXPECT_TRUE(s.window->baudrate_Label->isHidden());
    EXPECT_FALSE(s.window->baudrateLineEdit->isEnabled());

    // Brings the field back first, so that the checks after the next click prove that the
    // configured address hid it.
    s.click1(0);
    s.click2(0);  // a configured address hides it as well
    EXPECT_EQ(s.window->selectedInterface, "TCPIP0::192.168.1.5::3000::SOCKET");
    EXPECT_TRUE(s.window->baudrateLineEdit->isHidden());
    EXPECT_FALSE(s.window->baudrateLineEdit->isEnabled());

    // Switching tabs changes nothing: Select emits the entry clicked last.
    s.window->tabs->setCurrentIndex(0);
    QStringList& launched = s.recordLaunches();
    s.window->selectBtn->click();
    EXPECT_EQ(launched, QStringList{"TCPIP0::192.168.1.5::3000::SOCKET"});
}

TEST(SelectionWindow, AddressWithoutPortKeepsThePreviousSelection) {
    Selection s(kResources, "[SOCKET]\n1.2.3.4\n");
    s.click1(0);
    s.click2(0);
    EXPECT_NE(s.console.err().find("1.2.3.4"), std::string::npos);
    EXPECT_EQ(s.window->selectedInterface, "ASRL1::INSTR");
    EXPECT_FALSE(s.window->baudrateLineEdit->isHidden());
}

TEST(SelectionWindow, SelectReadsTheBaudField) {
    struct Case {
        const char* text;
        bool accepted;
        int baud;
    };
    // Surrounding blanks are accepted, but the rest must be a whole number: 96OO ends in letters
    // and 9600.5 has a fraction, and neither is cut down to its leading digits.
    const Case cases[] = {
        {"19200", true, 19200}, {"  115200 ", true, 115200}, {"96OO", false, 0},
        {"abc", false, 0},      {"", false, 0},              {"9600.5", false, 0},
    };
    for (const Case& c : cases) {
        Selection s(kResources, "", QString(), false);
        // Select closes the window only when the text is accepted, and isVisible can show that
        // only if the window was open before.
        s.window->show();
        s.click1(0);
        // Differs from every row and from the default 9600, so finding 1 afterwards proves that
        // rejected text wrote nothing.
        app::baud_rate = 1;
        s.window->baudrateLineEdit->setText(c.text);
        QStringList& launched = s.recordLaunches();
        s.window->selectBtn->click();
        EXPECT_EQ(launched.count(), c.accepted ? 1 : 0) << c.text;
        EXPECT_EQ(s.window->isVisible(), !c.accepted) << c.text;
        if (c.accepted) {
            EXPECT_EQ(app::baud_rate, c.baud);
            EXPECT_EQ(launched, QStringList{"ASRL1::INSTR"});
        } else {
            EXPECT_EQ(app::baud_rate, 1) << c.text;
            EXPECT_FALSE(s.console.err().empty()) << c.text;
        }
    }
}

TEST(SelectionWindow, SelectWithNothingClickedEmitsEmptyName) {
    Selection s(kResources, "", QString(), false);
    QStringList& launched = s.recordLaunches();
    s.window->selectBtn->click();
    // One item holding an empty name, which is not the same as an empty list: the signal was
    // emitted once.
    EXPECT_EQ(launched, QStringList{""});
}

TEST(SelectionWindow, CancelOpensTheMainWindowOffline) {
    Selection s(kResources, "", QString(), false);
    QObject::connect(s.window.get(), &checkInterfaceWindow::launch_signal, s.window.get(),
                     &checkInterfaceWindow::start_waveform_window);
    s.window->show();
    // Picks a resource before cancelling; the title ending in "@ " then shows that its name was
    // not passed on.
    s.click1(0);
    s.window->cancelBtn->click();

    EXPECT_FALSE(s.window->isVisible());
    auto* main = qobject_cast<Window*>(s.window->mainWindow.data());
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->isVisible());
    EXPECT_EQ(main->windowTitle(), "Korvane V1.03 @ ");
    EXPECT_FALSE(main->captureBtn->isEnabled());
    EXPECT_EQ(main->dso->connection_status, 0);
    EXPECT_FALSE(main->dso->hasSession());
    for (QCheckBox* box : {main->ch1checkBox, main->ch2checkBox, main->ch3checkBox, main->ch4checkBox})
        ASSERT_NE(box, nullptr);
}

}  // namespace
