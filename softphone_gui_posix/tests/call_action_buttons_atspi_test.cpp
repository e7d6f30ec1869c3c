// A screen reader's view of the call action buttons: a child of this binary shows a call action bar
// under Xvfb with Qt's AT-SPI bridge on a private session bus, and pyatspi walks it, finds each
// button by its accessible name and presses it through its action; the child reports each click.
#include "child_process_test_support.h"
#include "command_test_support.h"

#include "Gui/Common/CallActionButton/CallActionButton.h"
#include "Gui/Common/CallActionToolButton.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

constexpr char peerVariable[] = "SOFTPHONE_ATSPI_PEER";

// The child's part: the buttons, their clicks on standard output, and an end after 25 s.
TEST(CallActionButtonsAtspiPeer, ShowTheButtons) {
    if (std::getenv(peerVariable) == nullptr)
        GTEST_SKIP() << "run by CallActionButtonsAtspi as its child";
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
    int argc = 1;
    char name[] = "atspi_peer";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("atspi_peer"));
    QWidget window;
    auto* row = new QHBoxLayout(&window);
    for (const char* caption : {"Merge calls", "Transfer"}) {
        auto* tool = new CallActionToolButton;
        tool->setText(QString::fromLatin1(caption));
        tool->setToolTipText(QString::fromLatin1(caption));
        QObject::connect(tool, &CallActionToolButton::callActionToolButtonClicked, tool, [caption] {
            std::printf("clicked %s\n", caption);
            std::fflush(stdout);
        });
        row->addWidget(tool);
    }
    auto* hold = new CallActionButton;
    hold->setToolTipText(QStringLiteral("Hold"));
    QObject::connect(hold, &CallActionButton::callActionButtonClicked, hold, [] {
        std::printf("clicked Hold\n");
        std::fflush(stdout);
    });
    row->addWidget(hold);
    window.show();
    QTimer::singleShot(25000, &application, &QCoreApplication::quit);
    QApplication::exec();
}

TEST(CallActionButtonsAtspi, AScreenReaderFindsAndPressesEachButton) {
    for (const char* program : {"/usr/bin/xvfb-run", "/usr/bin/dbus-run-session"})
        if (!krel_test::have_program(program))
            GTEST_SKIP() << program << " is missing (scripts/install-deps.sh)";
    if (std::system("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-pyatspi is missing (scripts/install-deps.sh)";
    char self[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(length, 0);
    const std::string walker = std::string(SOFTPHONE_SOURCE_DIR) + "/softphone_gui_posix/tests/peers/atspi_walk.py";
    // The child and the walker share the bus; the walker starts once the child has had time to
    // register with the accessibility bus.
    const std::string script = std::string(peerVariable) + "=1 " + krel_test::shell_quote(self) +
                               " --gtest_filter=CallActionButtonsAtspiPeer.ShowTheButtons & peer=$!; sleep 3; "
                               "/usr/bin/python3 " + krel_test::shell_quote(walker) +
                               " atspi_peer; sleep 1; kill $peer; wait $peer";
    const krel_test::command_result result =
        krel_test::run_command("/usr/bin/xvfb-run -a -s '-screen 0 1280x720x24' /usr/bin/dbus-run-session -- /bin/sh -c " +
                               krel_test::shell_quote(script) + " 2>&1");
    const std::string& out = result.output;
    for (const char* name : {"Merge calls", "Transfer", "Hold"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(out.find(std::string("button ") + name), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("clicked ") + name), std::string::npos) << out;
    }
}

} // namespace
